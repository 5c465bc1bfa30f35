// The fuzz target: salvages arbitrary bytes in memory with the standard and the
// recovering reader, and encodes what each yields. A Quarnel::support::Failure is how bad
// input is meant to end; any other exception, a crash or a sanitizer report is a
// bug. Beyond that the target checks what must hold for every input:
//  - where the input's chunk boundaries fall changes nothing: the same bytes cut
//    into small chunks give the same output, the same failure and the same end
//    state;
//  - the writer never hands out an empty chunk;
//  - the output is a prefix-consistent encoding: the standard reader decodes
//    from it the common header and every read written whole, as they were
//    salvaged (reads with negative counts or cut short excepted, since their
//    encoding is not meant to read back the same);
//  - a clean salvage is a fixed point: reading its output again, with the same
//    reader, and encoding it gives the same bytes (for the recovering reader only
//    where every later read's name covers the prefix, since a shorter name is
//    matched against bytes that the encoder replaces by padding).
//  - salvaging the same bytes from a file (the road of the tool: the input read
//    in windows, its bytes copied file to file into a replaced output) writes
//    exactly what the in-memory salvage handed out, and fails the same way.
// A broken check prints the input in hex and aborts, which libFuzzer and the
// replay test both report.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Broken.hpp"
#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/File.hpp"

namespace {

using namespace Quarnel::Sequence;
using Quarnel::support::BEReader;
using Quarnel::support::BEWriter;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::Failure;
using Quarnel::support::Lazy;

using fuzzcheck::broken;

// The input as one chunk, or cut into pieces of `piece` bytes.
ChunkedBytes chunks(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  ChunkedBytes out;
  for (std::size_t at = 0; at < size; at += piece)
    out.append(ByteString::copy({data + at, std::min(piece, size - at)}));
  return out;
}

enum class Reader { Standard, Recovering };

struct Outcome {
  std::string bytes;    // everything the writer handed out
  std::string failure;  // the failure that ended the encoding, empty when none
  std::string end;      // the reader's final position, or the failure taking it raised
  // Clean: no failure, and every read holds all of its bases and quality values.
  bool clean = false;
  // Every read after the first has a name at least as long as the prefix.
  bool namesCoverPrefix = true;
  // The encodings of the common header and of the reads salvaged before any
  // failure, each on its own, up to the first read that cannot read back the same.
  std::string header;
  std::vector<std::string> reads;
  std::int64_t readsExpected = 0;  // what a standard reader of the output decodes

  bool operator==(const Outcome& o) const {
    return bytes == o.bytes && failure == o.failure && end == o.end;
  }
};

std::string encoded(const std::function<void(BEWriter&)>& encode) {
  std::string bytes;
  for (const ByteString& c : Quarnel::support::encodeToChunks(encode)) bytes.append(c.view());
  return bytes;
}

// The pieces of a salvaged file whose encoding must read back the same.
void recordPieces(const SFF& file, Outcome& out) {
  const CommonHeader& h = file.common_header;
  try {
    if (h.key_length() < 0 || h.flow_length() < 0) return;
    out.header = encoded([&](BEWriter& w) { h.put(w); });
    out.readsExpected = std::max<std::int64_t>(h.num_reads(), 0);
    for (const ReadBlock& b : file.read_blocks) {
      const ReadHeader& rh = b.read_header();
      const std::int64_t n = rh.num_bases();
      if (rh.name_length() < 0 || n < 0 || b.bases().size() != n || b.quality().size() != n) break;
      out.reads.push_back(encoded([&](BEWriter& w) { RBI{h.flow_length(), b}.put(w); }));
    }
  } catch (const Failure&) {
    // the reads up to the failure are recorded
  }
}

Outcome& finish(const Lazy<BEReader>& rest, Outcome& out) {
  try {
    out.end = std::to_string(rest.get().position());
  } catch (const Failure& e) {
    out.end = std::string("failure: ") + e.message();
  }
  return out;
}

// The standard reader finds in the output what the salvage wrote.
void checkPrefixConsistent(const Outcome& out, const char* reader) {
  if (out.header.empty()) return;
  // A failure can leave even the header's last buffered bytes unwritten.
  if (out.bytes.size() < out.header.size()) {
    if (out.header.compare(0, out.bytes.size(), out.bytes) != 0)
      broken(std::string(reader) + ": the output is not a prefix of the common header");
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(out.bytes.data());
  BEReader r(chunks(data, out.bytes.size(), out.bytes.size() ? out.bytes.size() : 1));
  try {
    const SFF again = SFF::get(r).value;
    const std::string header = encoded([&](BEWriter& w) { again.common_header.put(w); });
    if (header != out.header) broken(std::string(reader) + ": the output's common header differs");
    const std::int64_t n =
        std::min<std::int64_t>(out.readsExpected, static_cast<std::int64_t>(out.reads.size()));
    auto it = again.read_blocks.begin();
    for (std::int64_t k = 0; k < n; ++k, ++it) {
      const std::string read = encoded([&](BEWriter& w) {
        RBI{again.common_header.flow_length(), *it}.put(w);
      });
      if (read != out.reads[static_cast<std::size_t>(k)])
        broken(std::string(reader) + ": read " + std::to_string(k + 1) +
               " of the output reads back differently");
    }
  } catch (const Failure& e) {
    broken(std::string(reader) + ": the output does not read back: " + e.message());
  }
}

Outcome salvage(const ChunkedBytes& input, Reader reader) {
  Outcome out;
  Lazy<BEReader> rest(BEReader{});
  try {
    Decoded<SFF> decoded = [&]() -> Decoded<SFF> {
      if (reader == Reader::Standard) return SFF::get(BEReader(input));
      Decoded<RSFF> recovered = RSFF::get(BEReader(input));
      return {recovered.value.unRecovered(), recovered.rest};
    }();
    rest = decoded.rest;
    const SFF& file = decoded.value;
    BEWriter w([&out](const ByteString& c) {
      if (c.empty()) broken("the writer handed out an empty chunk");
      out.bytes.append(c.view());
    });
    try {
      file.put(w);  // keeps the reads, for the checks below
      w.finish();
      out.clean = true;
    } catch (const Failure& e) {
      out.failure = e.message();
    }
    recordPieces(file, out);
    if (!out.failure.empty()) return finish(rest, out);
    std::size_t prefix = 0;
    std::int64_t k = 0;
    for (auto it = file.read_blocks.begin(); it != std::default_sentinel; ++it, ++k) {
      const ReadBlock& b = *it;
      const std::int64_t n = std::max<std::int64_t>(b.read_header().num_bases(), 0);
      if (b.bases().size() != n || b.quality().size() != n) out.clean = false;
      const std::size_t nameSize = b.read_header().read_name().size();
      if (k == 0)
        prefix = std::min<std::size_t>(nameSize, 4);
      else if (nameSize < prefix)
        out.namesCoverPrefix = false;
    }
  } catch (const Failure& e) {
    out.failure = e.message();
  }
  return finish(rest, out);
}

const char* name(Reader reader) {
  return reader == Reader::Standard ? "standard reader" : "recovering reader";
}

// A scratch directory of this process, in memory where the system has one.
class Scratch {
 public:
  Scratch() {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir_ = base / ("sffsalvage-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path file(const char* name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// The salvage of the same bytes from a file, as the tool and convert write it.
void checkFromFile(const std::uint8_t* data, std::size_t size, Reader reader,
                   const Outcome& inMemory) {
  static const Scratch scratch;
  // One input file, rewritten in place: an input not read to its end stays
  // held, and the same file keeps the one entry of the table of open files.
  static const std::string in = scratch.file("in").string();
  std::ofstream(in, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const std::string out = in + (reader == Reader::Standard ? ".out" : "_recovered");
  std::string failure;
  try {
    if (reader == Reader::Standard) {
      convert(in);
    } else {
      writeSFF(out, recoverSFF(in));
    }
  } catch (const Failure& e) {
    failure = e.message();
  }
  std::ifstream written(out, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(written), {}};
  std::filesystem::remove(out);
  if (failure != inMemory.failure || bytes != inMemory.bytes)
    broken(std::string(name(reader)) + ": salvaging from a file differs (failure \"" + failure +
           "\" vs \"" + inMemory.failure + "\", " + std::to_string(bytes.size()) + " vs " +
           std::to_string(inMemory.bytes.size()) + " bytes)");
}

void check(const std::uint8_t* data, std::size_t size, Reader reader) {
  const Outcome whole = salvage(chunks(data, size, size ? size : 1), reader);

  // Cut where a cheap hash of the bytes says, so that each input gets its own cut.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  const std::size_t piece = 1 + h % 23;
  const Outcome cut = salvage(chunks(data, size, piece), reader);
  if (!(cut == whole))
    broken(std::string(name(reader)) + ": cutting the input into " + std::to_string(piece) +
           "-byte chunks changed the result (failure \"" + whole.failure + "\" vs \"" +
           cut.failure + "\", end " + whole.end + " vs " + cut.end + ", " +
           std::to_string(whole.bytes.size()) + " vs " + std::to_string(cut.bytes.size()) +
           " bytes written)");

  checkPrefixConsistent(whole, name(reader));
  checkFromFile(data, size, reader, whole);

  if (!whole.clean) return;
  if (reader == Reader::Recovering && !whole.namesCoverPrefix) return;
  const auto* encoded = reinterpret_cast<const std::uint8_t*>(whole.bytes.data());
  const Outcome again = salvage(chunks(encoded, whole.bytes.size(), whole.bytes.size()), reader);
  if (!again.failure.empty() || again.bytes != whole.bytes)
    broken(std::string(name(reader)) + ": a clean salvage is not a fixed point (again: failure \"" +
           again.failure + "\", " + std::to_string(again.bytes.size()) + " vs " +
           std::to_string(whole.bytes.size()) + " bytes)");
}

// The 20-byte probe over the start of the input: every field decodes or fails
// with a Failure, and it refuses to be encoded.
void probe(const std::uint8_t* data, std::size_t size) {
  BEReader r(chunks(data, size, size ? size : 1));
  auto [p, rest] = PartialReadHeader::get(r);
  try {
    (void)p._pread_header_lenght();
    (void)p._pname_length();
    (void)p._pnum_bases();
    (void)p._pclip_qual_left();
    (void)p._pclip_qual_right();
    (void)p._clip_adapter_left();
    (void)p._pclip_adapter_right();
    (void)p._pread_name();
    (void)rest.get().position();
  } catch (const Failure&) {
  }
  try {
    BEWriter w([](const ByteString&) { broken("PartialReadHeader::put handed out a chunk"); });
    p.put(w);
  } catch (const Failure&) {
    return;
  }
  broken("PartialReadHeader::put did not fail");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Tiny windows and batches: inputs of a few KiB take every road that large
  // files take (windows read ahead, spans not read in, batches written behind).
  static const bool tiny = [] {
    Quarnel::support::setIOSizes(
        {.window = 256, .readAhead = 4, .batch = 1024, .copyBelow = 512, .writeBehind = 2});
    return true;
  }();
  (void)tiny;
  fuzzcheck::setInput("SalvageFuzz", data, size);
  try {
    check(data, size, Reader::Standard);
    check(data, size, Reader::Recovering);
    probe(data, size);
  } catch (const std::exception& e) {
    broken(std::string("an exception other than Quarnel::support::Failure: ") + e.what());
  } catch (...) {
    broken("an exception of unknown type");
  }
  return 0;
}

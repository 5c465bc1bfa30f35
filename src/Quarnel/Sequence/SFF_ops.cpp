#include "Quarnel/Sequence/SFF_ops.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/Failure.hpp"

namespace Quarnel::Sequence {

using support::BEReader;
using support::BEWriter;
using support::ByteString;
using support::ChunkedBytes;

// ---- Base and flow positions -----------------------------------------------

std::int64_t baseToFlowPos(const ReadBlock& block, std::int64_t n) {
  if (n <= 0) return 0;
  const ByteString& index = block.flow_index();
  const std::size_t taken =
      static_cast<std::uint64_t>(n) < index.size() ? static_cast<std::size_t>(n) : index.size();
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < taken; ++k) sum += index[k];
  return sum;
}

// ---- Trimming ----------------------------------------------------------------

namespace {

// The first n bytes, then all but the first `drop` of those; counts of 0 or
// less take nothing and drop nothing.
ByteString cut(const ByteString& s, std::int64_t take, std::int64_t drop) {
  const ByteString taken = take <= 0 ? ByteString() : s.take(static_cast<std::uint64_t>(take));
  return drop <= 0 ? taken : taken.drop(static_cast<std::uint64_t>(drop));
}

}  // namespace

ReadBlock trimFromTo(std::int64_t from, std::int64_t to, const ReadBlock& block) {
  const std::int64_t flowsFrom = baseToFlowPos(block, from);
  const std::int64_t flowsTo = baseToFlowPos(block, to);
  return ReadBlock(block.read_header(), cut(block.flow_data(), 2 * flowsTo, 2 * flowsFrom),
                   cut(block.flow_index(), to, from), block.bases().take(to).drop(from),
                   block.quality().take(to).drop(from));
}

ReadBlock trim(const ReadBlock& block) {
  const ReadHeader& header = block.read_header();
  // The subtraction wraps in 16 bits: a left clip of -32768 gives 32767.
  const auto from =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(header.clip_qual_left()) - 1u);
  return trimFromTo(std::int64_t{from}, std::int64_t{header.clip_qual_right()}, block);
}

// ---- Flow values -------------------------------------------------------------

namespace detail {
void throwOddFlowgram() {
  throw support::Failure("odd flowgram length?!");
}
}  // namespace detail

support::Generator<std::int16_t> unpackFlows(ByteString bytes) {
  // `bytes` lives in this frame, so dec may walk a view of it.
  for (std::int16_t v : dec(bytes.span())) co_yield v;
}

support::Generator<std::int16_t> flowgram(const ReadBlock& block) {
  return unpackFlows(block.flow_data());
}

// ---- Reads as sequence records -------------------------------------------------

std::uint8_t toLowerLatin1(std::uint8_t b) {
  if ((b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xDE && b != 0xD7)) return b + 0x20;
  return b;
}

std::uint8_t toUpperLatin1(std::uint8_t b) {
  if ((b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) return b - 0x20;
  if (b == 0xB5) return 0x9C;
  if (b == 0xFF) return 0x78;
  return b;
}

namespace {

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(toLowerLatin1(static_cast<std::uint8_t>(c)));
  return s;
}

// The bases at 1-based positions max(cql, 1) to min(cqr, n) upper-cased, all
// others lower-cased, in a string of their own.
ByteString caseMapped(const ChunkedBytes& bases, std::int64_t cql, std::int64_t cqr) {
  const std::int64_t n = bases.size();
  const std::int64_t upperEnd = cqr <= 0 ? 0 : std::min(cqr, n);
  const std::int64_t upperBegin = std::clamp<std::int64_t>(cql - 1, 0, upperEnd);
  return ByteString::make(static_cast<std::size_t>(n), [&](std::uint8_t* out) {
    std::int64_t i = 0;
    for (const ByteString& chunk : bases.chunks()) {
      for (std::uint8_t b : chunk.span()) {
        out[i] = (i >= upperBegin && i < upperEnd) ? toUpperLatin1(b) : toLowerLatin1(b);
        ++i;
      }
    }
  });
}

}  // namespace

support::Generator<Seq<Nuc>> sffToSequence(SFF file) {
  const CommonHeader header = file.common_header;
  auto it = file.read_blocks.begin();
  std::optional<std::string> lowerKey;  // made when the first read needs it
  for (; it != std::default_sentinel; ++it) {
    const ReadBlock block = *it;
    const ReadHeader& h = block.read_header();
    const std::int16_t cql = h.clip_qual_left(), cqr = h.clip_qual_right();
    const std::string name =
        h.read_name().str() + " qclip: " + std::to_string(cql) + ".." + std::to_string(cqr);
    const ByteString mapped = caseMapped(block.bases(), cql, cqr);
    const std::int64_t kl = header.key_length();
    const std::size_t keyPart = kl <= 0 ? 0 : std::min<std::size_t>(kl, mapped.size());
    if (!lowerKey) lowerKey = lowered(header.key().str());
    if (lowered(mapped.take(keyPart).str()) != *lowerKey) {
      throw support::Failure("Couldn't match key in sequence " + name + " (" +
                             mapped.take(keyPart).str() + " vs. " + header.key().str() + ")!");
    }
    co_yield Seq<Nuc>(ChunkedBytes(ByteString::copy(name)), ChunkedBytes(mapped.drop(keyPart)),
                      block.quality().drop(kl));
  }
}

// ---- Text dumps --------------------------------------------------------------

namespace {

// Text written as it is, whatever width or fill the stream has been given.
void put(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Plain decimal whatever the stream's flags and locale: a dump's numbers never
// come out in hex or with thousands separators.
void putInt(std::ostream& out, std::int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.write(digits, end - digits);
}

void putText(std::ostream& out, const ChunkedBytes& s) {
  for (const ByteString& chunk : s.chunks()) {
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size()));
  }
}

// Unsigned byte values in decimal, one space between them.
void putNumbers(std::ostream& out, const ChunkedBytes& s) {
  bool first = true;
  for (const ByteString& chunk : s.chunks()) {
    for (std::uint8_t b : chunk.span()) {
      if (!first) put(out, " ");
      first = false;
      putInt(out, b);
    }
  }
}

// Each value is taken before the text in front of it is written, so an odd
// flowgram's text stops right after the last complete pair's value, or right
// before the "[" when there is none.
void putFlowValues(std::ostream& out, const ByteString& flowData) {
  auto values = unpackFlows(flowData);
  auto it = values.begin();
  if (it == values.end()) {
    put(out, "[]");
    return;
  }
  put(out, "[");
  putInt(out, *it);
  for (++it; it != values.end(); ++it) {
    put(out, ",");
    putInt(out, *it);
  }
  put(out, "]");
}

}  // namespace

void show(std::ostream& out, const CommonHeader& h) {
  put(out, "Common Header:\n\n");
  put(out, "    index_off:\t");
  putInt(out, h.index_offset());
  put(out, "\tindex_len:\t");
  putInt(out, h.index_length());
  put(out, "\n    num_reads:\t");
  putInt(out, h.num_reads());
  put(out, "\n    key_len:\t");
  putInt(out, h.key_length());
  put(out, "\tflow_len:\t");
  putInt(out, h.flow_length());
  put(out, "\n    format\t:");
  putInt(out, h.flowgram_fmt());
  put(out, "\n    flow\t:");
  putText(out, ChunkedBytes(h.flow()));
  put(out, "\n    key\t:");
  putText(out, ChunkedBytes(h.key()));
  put(out, "\n    \n");
}

void show(std::ostream& out, const ReadHeader& h) {
  put(out, "    Read Header:\n");
  put(out, "        name_len:\t");
  putInt(out, h.name_length());
  put(out, "\n        num_bases:\t");
  putInt(out, h.num_bases());
  put(out, "\n        clip_qual:\t");
  putInt(out, h.clip_qual_left());
  put(out, "...");
  putInt(out, h.clip_qual_right());
  put(out, "\n        clip_adap:\t");
  putInt(out, h.clip_adapter_left());
  put(out, "...");
  putInt(out, h.clip_adapter_right());
  put(out, "\n        read name:\t");
  putText(out, ChunkedBytes(h.read_name()));
  put(out, "\n        \n");
}

void show(std::ostream& out, const ReadBlock& block) {
  show(out, block.read_header());
  put(out, "     flowgram:\t");
  putFlowValues(out, block.flow_data());
  put(out, "\n     index:\t");
  putNumbers(out, ChunkedBytes(block.flow_index()));
  put(out, "\n     bases:\t");
  putText(out, block.bases());
  put(out, "\n     quality:\t");
  putNumbers(out, block.quality());
  put(out, "\n     \n");
}

void show(std::ostream& out, const SFF& file) {
  show(out, file.common_header);
  put(out, "Read Blocks:\n\n");
  for (const ReadBlock& block : file.read_blocks) show(out, block);
}

// ---- Round-trip self-check ---------------------------------------------------

void test(const std::string& path, std::ostream& out) {
  const SFF file = readSFF(path);
  const SFF kept{file.common_header, file.read_blocks.take(2)};
  show(out, kept);
  put(out, "\n");
  put(out, "\n");
  const ChunkedBytes encoding(support::encodeToChunks([&](BEWriter& w) { kept.put(w); }));
  const SFF decoded = SFF::get(BEReader(encoding)).value;
  show(out, decoded);
  put(out, "\n");
}

}  // namespace Quarnel::Sequence

// The writers: writeSFF, writeSFFPrime with its read count patched afterwards,
// and convert, on files held as values and on what the readers decode.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFFTestUtil.hpp"
#include "RealFiles.hpp"
#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using namespace Quarnel::Sequence;
using namespace sfftest;
using Quarnel::support::BEReader;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::Lazy;
using testutil::be32;
using testutil::bytes;
using testutil::chunked;
using testutil::failureOf;
using testutil::readFile;
using testutil::RealFile;
using testutil::realFiles;
using testutil::tooFewBytes;
using testutil::writeFile;
using testutil::zeros;

// ---- Writers ----------------------------------------------------------------------

// A read held as values, equal to what fixture::readBlock stores; its bases and
// quality come in two chunks.
ReadBlock valueBlock(std::string_view name, std::size_t flows, std::string_view bases) {
  const Read r = fixtureRead(name, flows, bases);
  auto twoChunks = [](const std::string& s) {
    return s.size() > 1 ? chunked(s, {s.size() / 2}) : chunked(s);
  };
  return ReadBlock(
      ReadHeader(static_cast<std::int16_t>(name.size()), r.num_bases, 5, 0, 0, 0, bytes(name)),
      bytes(r.flow_data), bytes(r.flow_index), twoChunks(r.bases), twoChunks(r.quality));
}

// A file held as values. Its index fields are not 0, which the writers must not copy.
SFF valueFile(std::int32_t numReads, std::vector<ReadBlock> blocks,
              const std::string& flow = "TACG", const std::string& key = "TCAG") {
  return SFF{CommonHeader(12345, 678, numReads, static_cast<std::int16_t>(key.size()),
                          static_cast<std::int16_t>(flow.size()), 1, bytes(flow), bytes(key)),
             ReadBlocks(std::move(blocks))};
}

std::string withReadCount(std::string file, std::int32_t count) {
  return file.replace(20, 4, be32(count));
}

TEST(WriteSFF, RecordsHeldAsValues) {
  // The 2024-byte file: 400 flows and a 4-byte key (a 440-byte header), one read
  // with a 14-byte name (32 header bytes), 800 flowgram bytes and 250 bases
  // (1550 data bytes and 2 of padding).
  std::string bases250;
  for (int i = 0; i < 250; ++i) bases250 += "ACGT"[i % 4];
  std::string flow400;
  for (int i = 0; i < 100; ++i) flow400 += "TACG";
  struct Case {
    const char* what;
    std::function<SFF()> file;
    std::string expected;  // as writeSFF writes it
    std::int32_t blocks;
  };
  const std::vector<Case> cases = {
      {"no read blocks, 5 announced", [] { return valueFile(5, {}); }, header(5), 0},
      {"3 read blocks, 10 announced",
       [] {
         return valueFile(
             10, {valueBlock(nameOf(1), kFlows, "ACG"), valueBlock(nameOf(2), kFlows, "ACGTACGT"),
                  valueBlock(nameOf(3), kFlows, "ACGTA")});
       },
       header(10) + block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT") +
           block(nameOf(3), "ACGTA"),
       3},
      {"the 2024-byte file",
       [&] { return valueFile(7, {valueBlock("E3MFGYR02JWQ7T", 400, bases250)}, flow400, "TCAG"); },
       fixture::commonHeader(7, flow400, "TCAG") +
           fixture::readBlock("E3MFGYR02JWQ7T", 400, bases250),
       1},
  };
  ASSERT_EQ(cases[2].expected.size(), 2024u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = scratchDir();
    writeSFF((dir / "plain").string(), c.file());
    EXPECT_EQ(escaped(readFile(dir / "plain")), escaped(c.expected));
    EXPECT_EQ(writeSFFPrime((dir / "prime").string(), c.file()), c.blocks);
    EXPECT_EQ(escaped(readFile(dir / "prime")), escaped(withReadCount(c.expected, c.blocks)));
  }
}

TEST(WriteSFF, RecoveredFileIsRewrittenWithoutItsIndex) {
  const std::string reads = block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT");
  const std::string index = ".mft1.00" + be32(0) + be32(0);
  const std::string input =
      fixture::commonHeader(2, "TACG", "TCAG",
                            static_cast<std::int64_t>(kHeaderSize + reads.size()),
                            static_cast<std::int32_t>(index.size())) +
      reads + index;
  // Index offset and index length 0, and no index.
  const std::string expected = header(2) + reads;
  const fs::path in = scratchFile("in.sff", input);
  writeSFF(in.string() + "_recovered", recoverSFF(in.string()));
  EXPECT_EQ(escaped(readFile(in.string() + "_recovered")), escaped(expected));
  EXPECT_EQ(writeSFFPrime(in.string() + "_prime", recoverSFF(in.string())), 2);
  EXPECT_EQ(escaped(readFile(in.string() + "_prime")), escaped(expected));
}

TEST(Convert, WritesPathDotOutWithoutTheIndex) {
  const std::string reads = block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT");
  const std::string index = ".mft1.00" + be32(0) + be32(0);
  const fs::path in = scratchFile(
      "in.sff", fixture::commonHeader(2, "TACG", "TCAG",
                                      static_cast<std::int64_t>(kHeaderSize + reads.size()),
                                      static_cast<std::int32_t>(index.size())) +
                    reads + index);
  writeFile(in.string() + ".out", "an older file");
  convert(in.string());
  EXPECT_EQ(escaped(readFile(in.string() + ".out")), escaped(header(2) + reads));
}

// How each writer is run on the road to its output: the recovering reader's
// record to writeSFF or writeSFFPrime, and convert, which reads for itself.
struct WriterRoad {
  const char* name;
  std::function<void(const std::string& in)> run;
  std::string suffix;  // of the output path
};
const std::vector<WriterRoad>& writerRoads() {
  static const std::vector<WriterRoad> roads = {
      {"writeSFF", [](const std::string& in) { writeSFF(in + "_recovered", recoverSFF(in)); },
       "_recovered"},
      {"writeSFFPrime",
       [](const std::string& in) { writeSFFPrime(in + "_recovered", recoverSFF(in)); },
       "_recovered"},
      {"convert", [](const std::string& in) { convert(in); }, ".out"},
  };
  return roads;
}

TEST(WriteSFF, FailureKeepsWhatWasHandedOut) {
  // Three reads of 48 bytes after the 40-byte header. writeSFF (and convert) keep the
  // chunks handed out before the failure, never what waited in the buffer: the
  // 31 fixed header bytes before the flow characters, the header's padding before
  // read 1, a read's padding before the next read. writeSFFPrime finishes the
  // header and every block on a writer of its own, and leaves the count unpatched.
  const std::string full =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG") + block(nameOf(3), "ACG");
  struct Case {
    const char* what;
    std::string input, failure, kept, keptByPrime;
  };
  const std::vector<Case> cases = {
      {"wrong magic number", "abcd" + full.substr(4),
       "Incorrect magic number - got 61626364, expected 2e736666", "", ""},
      {"input ending inside the key", full.substr(0, 37), tooFewBytes(39), full.substr(0, 35),
       full.substr(0, 35)},
      {"input ending inside read 1's flowgram", full.substr(0, 40 + 24 + 3), tooFewBytes(72),
       full.substr(0, 39), full.substr(0, 40)},
      {"input ending inside read 3's flowgram", full.substr(0, 136 + 24 + 3), tooFewBytes(168),
       full.substr(0, 129), full.substr(0, 136)},
      // Read 2 is delivered with one base and no quality, and written so; read 3
      // fails in the padding skip.
      {"input ending inside read 2's bases", full.substr(0, 88 + 24 + 8 + 3 + 1), tooFewBytes(136),
       full.substr(0, 124), full.substr(0, 124) + zeros(7)},
  };
  for (const auto& c : cases) {
    for (const auto& road : writerRoads()) {
      SCOPED_TRACE(std::string(c.what) + ", " + road.name);
      const fs::path in = scratchFile("in.sff", c.input);
      const std::string out = in.string() + road.suffix;
      writeFile(out, "an older file of that name");
      EXPECT_EQ(failureOf([&] { road.run(in.string()); }), c.failure);
      ASSERT_TRUE(fs::exists(out));
      const bool prime = std::string_view(road.name) == "writeSFFPrime";
      EXPECT_EQ(escaped(readFile(out)), escaped(prime ? c.keptByPrime : c.kept));
    }
  }
}

TEST(WriteSFF, AFailureToWriteWhatWasHandedOutComesBeforeTheDecodingFailure) {
  const std::string cut =
      (header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG")).substr(0, 40 + 48 + 24 + 3);
  for (const auto& road : writerRoads()) {
    SCOPED_TRACE(road.name);
    const fs::path in = scratchFile("in.sff", cut);
    fs::create_symlink("/dev/full", in.string() + road.suffix);
    EXPECT_EQ(failureOf([&] { road.run(in.string()); }),
              in.string() + road.suffix + ": write: resource exhausted (No space left on device)");
  }
}

TEST(WriteSFF, MissingInputTouchesNoOutput) {
  for (const auto& road : writerRoads()) {
    SCOPED_TRACE(road.name);
    const fs::path dir = scratchDir();
    const std::string in = (dir / "missing.sff").string();
    const std::string message = in + ": openBinaryFile: does not exist (No such file or directory)";
    EXPECT_EQ(failureOf([&] { road.run(in); }), message);
    EXPECT_FALSE(fs::exists(in + road.suffix));
    writeFile(in + road.suffix, "an older file of that name");
    EXPECT_EQ(failureOf([&] { road.run(in); }), message);
    EXPECT_EQ(readFile(in + road.suffix), "an older file of that name");
  }
}

TEST(WriteSFF, FailedOpenNamesTheOperation) {
  const fs::path dir = scratchDir();
  struct Case {
    const char* what;
    std::string path, detail;
  };
  const std::vector<Case> cases = {
      {"missing directory", (dir / "none" / "out.sff").string(),
       "does not exist (No such file or directory)"},
      {"a directory", dir.string(), "inappropriate type (Is a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf([&] { writeSFF(c.path, valueFile(0, {})); }),
              c.path + ": openBinaryFile: " + c.detail);
    EXPECT_EQ(failureOf([&] { writeSFFPrime(c.path, valueFile(0, {})); }),
              c.path + ": openFile: " + c.detail);
  }
}

TEST(WriteSFF, OutputStillOpenForReadingIsRefusedAndKept) {
  const std::string contents = header(2) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG");
  const std::string in = scratchFile("in.sff", contents).string();
  SFF f = recoverSFF(in);
  (void)*f.read_blocks.begin();  // read 1 taken; the input is not read to its end
  EXPECT_EQ(failureOf([&] { writeSFF(in, f); }),
            in + ": openBinaryFile: resource busy (file is locked)");
  EXPECT_EQ(failureOf([&] { writeSFFPrime(in, f); }),
            in + ": openFile: resource busy (file is locked)");
  EXPECT_EQ(readFile(in), contents);

  // The tool's road with the paths x_recovered and x: x_recovered is written in full
  // (its last read's padding is never read, so it stays locked), then the output of
  // x is that same file.
  const fs::path dir = scratchDir();
  const std::string x = (dir / "x").string();
  writeFile(x, contents);
  writeFile(x + "_recovered", contents);
  writeSFF(x + "_recovered_recovered", recoverSFF(x + "_recovered"));
  EXPECT_EQ(readFile(x + "_recovered_recovered"), contents);
  EXPECT_EQ(failureOf([&] { writeSFF(x + "_recovered", recoverSFF(x)); }),
            x + "_recovered: openBinaryFile: resource busy (file is locked)");
  EXPECT_EQ(readFile(x + "_recovered"), contents);

  // An input read to its end (its last read is cut short, so the reader meets the
  // end of the file) is closed and may be written again.
  const std::string cut = contents.substr(0, contents.size() - 10);
  const std::string y = scratchFile("y.sff", cut).string();
  SFF g = recoverSFF(y);
  for (const ReadBlock& b : g.read_blocks) (void)b;
  writeSFF(y, g);
  EXPECT_EQ(readFile(y), cut + zeros(7));  // read 2 without quality values, and its padding
}

TEST(WriteSFFPrime, WriteReadsCountingWritesAndCountsEveryBlock) {
  const fs::path dir = scratchDir();
  {
    Quarnel::support::OutputFile out((dir / "three").string(), "openFile");
    EXPECT_EQ(writeReadsCounting(out, 4,
                                 ReadBlocks({valueBlock(nameOf(1), kFlows, "ACG"),
                                             valueBlock(nameOf(2), kFlows, ""),
                                             valueBlock(nameOf(3), kFlows, "ACGTA")})),
              3);
    out.close();
  }
  EXPECT_EQ(escaped(readFile(dir / "three")),
            escaped(block(nameOf(1), "ACG") + block(nameOf(2), "") + block(nameOf(3), "ACGTA")));
  {
    Quarnel::support::OutputFile out((dir / "none").string(), "openFile");
    EXPECT_EQ(writeReadsCounting(out, 4, ReadBlocks()), 0);
    out.close();
  }
  EXPECT_EQ(readFile(dir / "none"), "");
}

TEST(WriteSFF, WritersHoldOnlyABoundedNumberOfReads) {
  // A file whose reads are made on demand, each in a buffer of its own watched
  // through a weak pointer. The output gathers at most IOV_MAX chunks before it
  // writes them, and every read's data are chunks of their own, so at most IOV_MAX
  // earlier reads may still be alive when the next one is made: far fewer than
  // the file holds.
  constexpr int kReads = 3 * IOV_MAX;
  using Writer = std::function<void(const std::string&, SFF)>;
  for (const auto& [name, writer] : std::vector<std::pair<const char*, Writer>>{
           {"writeSFF", [](const std::string&p, SFF f) { writeSFF(p, f); }},
           {"writeSFFPrime", [](const std::string&p, SFF f) { writeSFFPrime(p, f); }}}) {
    SCOPED_TRACE(name);
    struct Watch {
      std::vector<std::weak_ptr<std::uint8_t[]>> reads;
      std::size_t mostAlive = 0;
    };
    auto watch = std::make_shared<Watch>();
    ReadBlocks reads(std::int64_t{kReads}, BEReader(),
                     [watch](std::int64_t k, BEReader in) -> Decoded<ReadBlock> {
                       std::size_t alive = 0;
                       for (const auto& w : watch->reads) alive += w.expired() ? 0 : 1;
                       watch->mostAlive = std::max(watch->mostAlive, alive);
                       const Read r = read(nameOf(static_cast<int>(k % 10)), "ACG");
                       const std::string data = r.flow_data + r.flow_index + r.bases + r.quality;
                       std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[data.size()]);
                       std::memcpy(buffer.get(), data.data(), data.size());
                       watch->reads.push_back(buffer);
                       const ByteString all(buffer, buffer.get(), data.size());
                       return {
                           ReadBlock(ReadHeader(8, 3, 5, 0, 0, 0, bytes(r.name)), all.slice(0, 8),
                                     all.slice(8, 3), ChunkedBytes(all.slice(11, 3)),
                                     ChunkedBytes(all.slice(14, 3))),
                           Lazy<BEReader>(in)};
                     });
    const std::string out = (scratchDir() / "out.sff").string();
    writer(out, SFF{CommonHeader(0, 0, kReads, 4, 4, 1, bytes("TACG"), bytes("TCAG")),
                    std::move(reads)});
    EXPECT_EQ(watch->reads.size(), static_cast<std::size_t>(kReads));
    EXPECT_LE(watch->mostAlive, static_cast<std::size_t>(IOV_MAX));
    std::string expected = header(kReads);
    for (int i = 1; i <= kReads; ++i) expected += block(nameOf(i % 10), "ACG");
    EXPECT_TRUE(readFile(out) == expected);
  }
}

// ---- Real files -------------------------------------------------------------------

// The tool's road over each real file: the recovering reader's record to
// writeSFF. Up to the first index the output is the input as stored, with the
// index fields zeroed; past one, only its size is tabled.
class SFFRealFileSalvage : public ::testing::TestWithParam<RealFile> {};

TEST_P(SFFRealFileSalvage, FailsAndWritesWhereTheTableSays) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  const RealFile& f = GetParam();
  const std::string out = (scratchDir() / "out.sff").string();
  const std::string failure = f.salvageFailure == 0 ? "" : tooFewBytes(f.salvageFailure);
  try {
    writeSFF(out, recoverSFF(path));
    EXPECT_EQ(failure, "");
  } catch (const Quarnel::support::Failure& e) {
    EXPECT_EQ(e.message(), failure);
  }
  const std::string written = readFile(out);
  EXPECT_EQ(static_cast<std::int64_t>(written.size()), f.salvageBytes);
  if (f.indexOffset == 0 || f.salvageBytes <= f.indexOffset) {
    std::string expected = readFile(path).substr(0, static_cast<std::size_t>(f.salvageBytes));
    if (expected.size() >= 20) std::fill(expected.begin() + 8, expected.begin() + 20, '\0');
    EXPECT_TRUE(written == expected) << "the output differs from the input as stored";
  }
}

INSTANTIATE_TEST_SUITE_P(Testdata, SFFRealFileSalvage, ::testing::ValuesIn(realFiles()),
                         [](const auto& info) { return testutil::testName(info.param); });

TEST(Readers, AnInputIsClosedOnceNothingCanReadItAnyMore) {
  // Ten thousand opens, each dropped at a different point of reading: none
  // keeps a descriptor once the records, readers and reads holding it are gone.
  const std::string contents =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACGT") + block(nameOf(3), "A");
  const std::string p = scratchFile("in.sff", contents).string();
  struct Road {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Road> roads = {
      {"readSFF, nothing decoded", [&] { readSFF(p); }},
      {"readSFF, first read taken", [&] { (void)*readSFF(p).read_blocks.begin(); }},
      {"recoverSFF, every read taken",
       [&] {
         for (const ReadBlock& b : recoverSFF(p).read_blocks) (void)b;
       }},
      {"a read outliving its file", [&] {
         const ReadBlock kept = [&] {
           SFF f = readSFF(p);
           auto it = f.read_blocks.begin();
           ++it;
           return *it;
         }();
         EXPECT_EQ(readOf(kept), read(nameOf(2), "ACGT"));
       }}};
  const std::size_t before = testutil::openDescriptors();
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    for (int i = 0; i < 10000; ++i) road.run();
    EXPECT_EQ(testutil::openDescriptors(), before);
  }
  // The inputs dropped before their end still refuse writing.
  EXPECT_EQ(failureOf([&] { writeSFF(p, valueFile(0, {})); }),
            p + ": openBinaryFile: resource busy (file is locked)");
}

}  // namespace

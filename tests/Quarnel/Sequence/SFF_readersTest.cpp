// The readers: the standard reader, which decodes every read where it stands,
// the sequence of decoders under it, and the recovering reader, which finds each
// read after the first by its header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFFTestUtil.hpp"
#include "Quarnel/support/Failure.hpp"
#include "RealFiles.hpp"
#include "TestUtil.hpp"

namespace {

using namespace Quarnel::Sequence;
using namespace sfftest;
using Quarnel::support::BEReader;
using Quarnel::support::ByteString;
using Quarnel::support::Lazy;
using testutil::be16;
using testutil::be32;
using testutil::bytes;
using testutil::chunked;
using testutil::failureOf;
using testutil::RealFile;
using testutil::realFilesWhere;
using testutil::TempDir;
using testutil::tooFewBytes;
using testutil::writeFile;
using testutil::zeros;

// An input of the given chunks, laid end to end: hands out the rest of the
// chunk that holds the offset asked for, and fails when asked for an offset at
// or past their end: shows that a reader never looks past them.
class Tripwire final : public Quarnel::support::ChunkSource {
 public:
  explicit Tripwire(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  ByteString read(std::int64_t offset) override {
    std::int64_t start = 0;
    for (const std::string& chunk : chunks_) {
      const auto size = static_cast<std::int64_t>(chunk.size());
      if (offset < start + size) return bytes(chunk.substr(static_cast<std::size_t>(offset - start)));
      start += size;
    }
    throw Quarnel::support::Failure("read past the bytes it needed");
  }

 private:
  std::vector<std::string> chunks_;
};

// ---- Standard reader -----------------------------------------------------------------

TEST(SFFStandardReader, DecodesEveryReadWhereItStands) {
  TempDir dir;
  // Header padding of 6, 2 and 0 bytes; data padding of 7, 0 and 0.
  const std::string input =
      smallFile(3, {block("r1", "ACG"), block("read02", "ACGTACGT"), block("read0003", "")});
  for (const auto& d : decodeEveryWay(input, dir)) {
    SCOPED_TRACE(d.how);
    const CommonHeader& h = d.sff.common_header;
    EXPECT_EQ(h.index_offset(), 0);
    EXPECT_EQ(h.index_length(), 0);
    EXPECT_EQ(h.num_reads(), 3);
    EXPECT_EQ(h.key_length(), 4);
    EXPECT_EQ(h.flow_length(), 4);
    EXPECT_EQ(h.flowgram_fmt(), 1);
    EXPECT_EQ(h.flow().str(), kFlow);
    EXPECT_EQ(h.key().str(), kKey);
    ASSERT_EQ(d.sff.read_blocks.size(), 3);
    expectRead(readAt(d.sff, 1), "r1", "ACG");
    expectRead(readAt(d.sff, 2), "read02", "ACGTACGT");
    expectRead(readAt(d.sff, 3), "read0003", "");
  }
}

TEST(SFFStandardReader, GetLeavesTheReaderAfterTheLastReadsPadding) {
  const std::string twoReads = smallFile(2, {block("r1", "ACG"), block("r2", "ACGTA")});
  auto [file, rest] = SFF::get(BEReader(bytes(twoReads + kMarker)));
  BEReader r = rest.get();
  EXPECT_EQ(r.position(), static_cast<std::int64_t>(twoReads.size()));
  EXPECT_EQ(r.i16(), kMarkerValue);
  expectRead(readAt(file, 2), "r2", "ACGTA");

  // With no reads, right after the common header.
  BEReader r0 = SFF::get(BEReader(bytes(smallFile(0, {}) + kMarker))).rest.get();
  EXPECT_EQ(r0.position(), 40);
  EXPECT_EQ(r0.i16(), kMarkerValue);
}

TEST(SFFStandardReader, AZeroOrNegativeCountReadsNothingAfterTheHeader) {
  TempDir dir;
  for (std::int32_t n : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(n);
    const std::string header = smallFile(n, {});
    for (const auto& d : decodeEveryWay(header, dir)) {
      SCOPED_TRACE(d.how);
      EXPECT_EQ(d.sff.read_blocks.size(), 0);
      EXPECT_TRUE(d.sff.read_blocks.begin() == std::default_sentinel);
      EXPECT_EQ(d.sff.common_header.num_reads(), n);
    }
    // Bytes that follow are never asked for.
    auto [file, rest] =
        SFF::get(BEReader(std::make_shared<Tripwire>(std::vector<std::string>{header})));
    EXPECT_EQ(file.read_blocks.size(), 0);
    EXPECT_EQ(rest.get().position(), 40);
  }
}

TEST(SFFStandardReader, ACountBeyondTheStoredReadsFailsAtTheFileLengthPlus2) {
  TempDir dir;
  const std::string input = smallFile(3, {block("r1", "ACG"), block("r2", "AC")});
  ASSERT_EQ(input.size(), 128u);
  for (const auto& d : decodeEveryWay(input, dir)) {
    SCOPED_TRACE(d.how);
    EXPECT_EQ(d.sff.read_blocks.size(), 3);
    expectRead(readAt(d.sff, 1), "r1", "ACG");
    expectRead(readAt(d.sff, 2), "r2", "AC");
    EXPECT_EQ(failureOf([&] { readAt(d.sff, 3); }), tooFewBytes(130));
  }
}

TEST(SFFStandardReader, NeverReadsPastTheLastReadsQualityValues) {
  TempDir dir;
  const std::string input = smallFile(2, {block("r1", "ACG"), block("r2", "ACG")});
  const std::string noLastPadding = input.substr(0, input.size() - 7);
  const std::string index = ".srt" + be32(8) + "any index bytes";

  for (const std::string& bytesPresent : {input + index, noLastPadding}) {
    for (const auto& d : decodeEveryWay(bytesPresent, dir)) {
      SCOPED_TRACE(d.how + ", " + std::to_string(bytesPresent.size()) + " bytes");
      ASSERT_EQ(d.sff.read_blocks.size(), 2);
      expectRead(readAt(d.sff, 1), "r1", "ACG");
      expectRead(readAt(d.sff, 2), "r2", "ACG");
    }
  }
  // Neither the last read's padding nor what follows it is ever asked for.
  const SFF file =
      SFF::get(BEReader(std::make_shared<Tripwire>(std::vector<std::string>{noLastPadding}))).value;
  for (const auto& b : file.read_blocks) EXPECT_EQ(b.quality().size(), 3);
  expectRead(readAt(file, 2), "r2", "ACG");
}

TEST(SFFStandardReader, AFileCutInsideTheLastReadsBasesOrQualityGivesShorterStrings) {
  TempDir dir;
  // Read 2's flow index lies at 120-122, its bases at 123-125, its quality at 126-128.
  const std::string input = smallFile(2, {block("r1", "ACG"), block("r2", "ACG")});
  const std::string quality = "\x14\x15\x16";
  struct Case {
    std::size_t cut;
    std::string bases, quality;
  };
  const Case cases[] = {
      {129, "ACG", quality}, {127, "ACG", quality.substr(0, 1)}, {126, "ACG", ""}, {124, "A", ""},
      {123, "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& d : decodeEveryWay(input.substr(0, c.cut), dir)) {
      SCOPED_TRACE(d.how + ", cut at " + std::to_string(c.cut));
      expectRead(readAt(d.sff, 1), "r1", "ACG");
      const ReadBlock last = readAt(d.sff, 2);
      EXPECT_EQ(last.read_header().num_bases(), 3);
      EXPECT_EQ(last.flow_index().str(), "\1\1\1");
      EXPECT_EQ(last.bases().str(), c.bases);
      EXPECT_EQ(last.quality().str(), c.quality);
    }
  }
}

TEST(SFFStandardReader, AReadThatCannotBeDecodedFailsWithEveryLaterRead) {
  TempDir dir;
  // Blocks at 40, 88 and 136, 48 bytes each: header 24, flowgram 8, flow index,
  // bases and quality 3 each, padding 7.
  const std::string input =
      smallFile(3, {block("r1", "ACG"), block("r2", "ACG"), block("r3", "ACG")});
  struct Case {
    const char* what;
    std::size_t cut;
    int failingRead;
    std::int64_t position;
  };
  const Case cases[] = {
      // A short padding fails the next read, not the one it belongs to.
      {"read 1's padding cut", 85, 2, 88},          {"read 2's name cut", 105, 2, 106},
      {"read 2's header padding cut", 110, 2, 112}, {"read 2's flowgram cut", 115, 2, 120},
      {"read 3's flow index cut", 169, 3, 171},
  };
  const char* names[] = {"r1", "r2", "r3"};
  for (const auto& c : cases) {
    for (const auto& d : decodeEveryWay(input.substr(0, c.cut), dir)) {
      SCOPED_TRACE(std::string(c.what) + ", " + d.how);
      const std::string expected = tooFewBytes(c.position);
      // The last read first: it needs the end of every read before it.
      EXPECT_EQ(failureOf([&] { readAt(d.sff, 3); }), expected);
      for (int k = 1; k < c.failingRead; ++k) expectRead(readAt(d.sff, k), names[k - 1], "ACG");
      for (int k = c.failingRead; k <= 3; ++k)
        EXPECT_EQ(failureOf([&] { readAt(d.sff, k); }), expected) << "read " << k;
      EXPECT_EQ(d.sff.read_blocks.size(), 3);
    }
  }
}

TEST(SFFStandardReader, ReadPaddingComesFromTheDeclaredFlowAndBaseCounts) {
  struct Case {
    const char* what;
    std::int64_t flows, numBases;  // the stored base count, as 32 bits
    std::size_t padBytes;
    std::int64_t position;  // after the block and its padding
  };
  const Case cases[] = {
      {"F 100, N 50: 350, 2 bytes", 100, 50, 2, 24 + 350 + 2},
      {"F 4, N 0: 8, none", 4, 0, 0, 32},
      // The flowgram read of -4 bytes moves the position back by 4: 28 bytes taken.
      {"F -2, N 0: -4, 4 bytes", -2, 0, 4, 24},
      // Three reads of -1 bytes; 8 - 3 = 5 gives 3 bytes: 35 bytes taken.
      {"F 4, N 0xFFFFFFFF: 5, 3 bytes", 4, 0xFFFFFFFF, 3, 24 + 8 - 3 + 3},
      {"F 4, N 0x80000000: 8 - 3 x 2^31, none", 4, 0x80000000, 0, 32 - 3 * (std::int64_t{1} << 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t n = static_cast<std::int32_t>(c.numBases);
    const std::size_t flowBytes = static_cast<std::size_t>(std::max<std::int64_t>(2 * c.flows, 0));
    const std::size_t perBase = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    const std::string blockBytes = readHeaderFields(24, 2, c.numBases) + "r1" + zeros(6) +
                                   pattern(flowBytes + 3 * perBase) +
                                   std::string(c.padBytes, '\xEE');

    auto [b, rest] = getReadBlock(c.flows, BEReader(bytes(blockBytes + kMarker)));
    EXPECT_EQ(b.read_header().num_bases(), n);
    EXPECT_EQ(b.flow_data().size(), flowBytes);
    EXPECT_EQ(b.flow_index().size(), perBase);
    EXPECT_EQ(b.bases().size(), static_cast<std::int64_t>(perBase));
    EXPECT_EQ(b.quality().size(), static_cast<std::int64_t>(perBase));
    BEReader r = rest.get();
    EXPECT_EQ(r.position(), c.position);
    EXPECT_EQ(r.i16(), kMarkerValue);

    if (c.padBytes > 0) {
      // The padding is taken whole, by whoever reads on.
      auto [b2, shortPad] =
          getReadBlock(c.flows, BEReader(bytes(blockBytes.substr(0, blockBytes.size() - 1))));
      EXPECT_EQ(b2.read_header().read_name().str(), "r1");
      EXPECT_EQ(failureOf([&] { shortPad.get(); }), tooFewBytes(c.position));
    }
  }
}

TEST(SFFStandardReader, ANegativeFlowCountInTheHeaderGivesEmptyFlowgrams) {
  TempDir dir;
  // Flow count 0xFFFE (-2): no flow characters, 7 header padding bytes; each read
  // then has no flowgram and, for N = 0, 4 padding bytes.
  const std::string input = headerFields(2, 40, 4, 0xFFFE) + kKey + zeros(7) +
                            readHeaderFields(24, 2, 0) + "r1" + zeros(6) + zeros(4) +
                            readHeaderFields(24, 2, 0) + "r2" + zeros(6) + zeros(4);
  for (const auto& d : decodeEveryWay(input, dir)) {
    SCOPED_TRACE(d.how);
    EXPECT_EQ(d.sff.common_header.flow_length(), -2);
    ASSERT_EQ(d.sff.read_blocks.size(), 2);
    for (int k = 1; k <= 2; ++k) {
      const ReadBlock b = readAt(d.sff, k);
      EXPECT_EQ(b.read_header().read_name().str(), "r" + std::to_string(k));
      EXPECT_TRUE(b.flow_data().empty());
    }
  }
}

TEST(SFFStandardReader, AnEmptyFileFailsAtItsFirstUseNotAtOpen) {
  TempDir dir;
  for (const auto& d : decodeEveryWay("", dir)) {
    SCOPED_TRACE(d.how);
    EXPECT_EQ(failureOf([&] { d.sff.read_blocks.size(); }), tooFewBytes(4));
    EXPECT_EQ(failureOf([&] { *d.sff.read_blocks.begin(); }), tooFewBytes(4));
    EXPECT_EQ(failureOf([&] { d.sff.common_header.num_reads(); }), tooFewBytes(4));
    EXPECT_EQ(failureOf([&] { d.sff.common_header.key(); }), tooFewBytes(4));
  }
}

TEST(SFFStandardReader, AMissingFileFailsAtOnce) {
  TempDir dir;
  const std::string path = (dir / "absent.sff").string();
  EXPECT_EQ(failureOf([&] { readSFF(path); }),
            path + ": openBinaryFile: does not exist (No such file or directory)");
}

TEST(SFFStandardReader, AHugeBaseCountInASmallInputFailsAtItsDeclaredEnd) {
  TempDir dir;
  // Claims 2,000,000,000 bases; the flow index is the first exact read that lacks them.
  const std::string input =
      smallFile(1, {}) + readHeaderFields(24, 2, 2000000000) + "r1" + zeros(6) + pattern(8 + 100);
  for (const auto& d : decodeEveryWay(input, dir)) {
    SCOPED_TRACE(d.how);
    EXPECT_EQ(failureOf([&] { readAt(d.sff, 1); }), tooFewBytes(40 + 24 + 8 + 2000000000));
  }
}

// ---- decodeInSequence -----------------------------------------------------------------

// A decoder of one 16-bit value.
Decoded<std::int16_t> i16At(BEReader in) {
  const std::int16_t v = in.i16();
  return {v, Lazy<BEReader>(std::move(in))};
}

TEST(SFFDecodeInSequence, DecodesEachValueOnFirstUseInOrderAndOncePerIteration) {
  std::vector<int> ran;
  std::vector<std::function<Decoded<std::int16_t>(BEReader)>> decoders;
  for (int k = 1; k <= 3; ++k)
    decoders.push_back([&ran, k](BEReader in) {
      ran.push_back(k);
      return i16At(std::move(in));
    });
  auto [values, rest] = decodeInSequence<std::int16_t>(
      decoders, BEReader(bytes(be16(11) + be16(22) + be16(33) + be16(44))));
  EXPECT_EQ(values.size(), 3);
  EXPECT_TRUE(ran.empty());

  auto first = values.begin();
  auto second = first;
  ++second;
  EXPECT_EQ(*second, 22);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(*first, 11);  // a copy of the iterator shares what it decoded
  EXPECT_EQ(*second, 22);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // The sequence holds no value: a new iteration decodes afresh.
  EXPECT_EQ(*values.begin(), 11);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 1}));

  // The state after the last decoder.
  ran.clear();
  BEReader r = rest.get();
  EXPECT_EQ(r.position(), 6);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.i16(), 44);
}

TEST(SFFDecodeInSequence, AnEmptyListLeavesTheState) {
  BEReader r(bytes(be16(7) + be16(8)));
  EXPECT_EQ(r.i16(), 7);
  auto [values, rest] = decodeInSequence<std::int16_t>({}, r);
  EXPECT_EQ(values.size(), 0);
  BEReader after = rest.get();
  EXPECT_EQ(after.position(), 2);
  EXPECT_EQ(after.i16(), 8);
}

TEST(SFFDecodeInSequence, MovingPastTheEndDecodesNothingMore) {
  // One value announced, more input behind it: stepping past the end stays there.
  auto [values, rest] = decodeInSequence<std::int16_t>({i16At}, BEReader(bytes(be16(1) + be16(2))));
  auto it = values.begin();
  ++it;
  ++it;
  EXPECT_TRUE(it == std::default_sentinel);
  EXPECT_EQ(rest.get().position(), 2);
}

TEST(SFFDecodeInSequence, AFailedValueFailsEveryLaterOneAndLeavesTheEarlierOnes) {
  auto [values, rest] = decodeInSequence<std::int16_t>(
      Lazy<std::int64_t>(3), [](std::int64_t, BEReader in) { return i16At(std::move(in)); },
      BEReader(bytes(be16(5) + "x")));
  auto it = values.begin();
  EXPECT_EQ(*it, 5);
  ++it;
  EXPECT_EQ(failureOf([&] { *it; }), tooFewBytes(4));
  ++it;  // moving on never raises
  EXPECT_EQ(failureOf([&] { *it; }), tooFewBytes(4));
  ++it;
  EXPECT_TRUE(it == std::default_sentinel);
  EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(4));
}

TEST(SFFDecodeInSequence, ALongSequenceOfLazyHeadersResolvesAndFreesWithoutDeepRecursion) {
  // Headers whose fields are never used: 100000 of them must neither overflow the
  // stack when the final position is asked for nor when they are freed.
  constexpr std::int64_t kHeaders = 100000;
  const std::string one = readHeaderFields(24, 2, 1) + "ab" + zeros(6);
  std::string input;
  for (std::int64_t k = 0; k < kHeaders; ++k) input += one;
  const auto decode = [](std::int64_t, BEReader in) { return ReadHeader::get(std::move(in)); };
  {
    auto [headers, rest] = decodeInSequence<ReadHeader>(kHeaders, decode, BEReader(bytes(input)));
    for (auto it = headers.begin(); it != std::default_sentinel; ++it) (void)*it;
    EXPECT_EQ(rest.get().position(), kHeaders * 24);
  }
  {
    auto [headers, rest] = decodeInSequence<ReadHeader>(kHeaders, decode, BEReader(bytes(input)));
    auto it = headers.begin();
    for (std::int64_t k = 1; k < kHeaders; ++k) ++it;
  }  // freed with the last state still to compute
}

// ---- Both readers: where the chunks fall ---------------------------------------------

// All that a salvage shows of a file: each read's fields and data up to the
// failure that ends them, the state after the last read, and the encoding, with
// the bytes handed out before any failure.
std::string everything(const SFF& file, const Lazy<BEReader>& rest) {
  std::string out;
  try {
    for (auto it = file.read_blocks.begin(); it != std::default_sentinel; ++it) {
      const ReadBlock b = *it;
      const ReadHeader& h = b.read_header();
      for (std::int64_t v :
           {std::int64_t{h.name_length()}, std::int64_t{h.num_bases()},
            std::int64_t{h.clip_qual_left()}, std::int64_t{h.clip_qual_right()},
            std::int64_t{h.clip_adapter_left()}, std::int64_t{h.clip_adapter_right()}})
        out += std::to_string(v) + " ";
      for (const std::string& data : {h.read_name().str(), b.flow_data().str(),
                                      b.flow_index().str(), b.bases().str(), b.quality().str()})
        out += "| " + escaped(data) + " ";
      out += "\n";
    }
    out += "ends at " + std::to_string(rest.get().position()) + "\n";
  } catch (const Quarnel::support::Failure& e) {
    out += "fails: " + e.message() + "\n";
  }
  std::string handed, failure;
  Quarnel::support::BEWriter w([&handed](const ByteString& c) { handed += c.view(); });
  try {
    file.put(w);
    w.finish();
  } catch (const Quarnel::support::Failure& e) {
    failure = e.message();
  }
  return out + "writes " + escaped(handed) + " and " + (failure.empty() ? "ends" : failure);
}

TEST(SFFReaders, WhereTheChunksFallChangesNothingForAnyRead) {
  // A read that lies whole in one chunk is decoded where it lies; cut into small
  // chunks it is decoded field by field. Both give the same reads, the same state
  // after them and the same encoding, for reads out of the ordinary as well.
  using fixture::ReadBlock;
  struct Case {
    const char* what;
    std::function<void(ReadBlock&)> change;
    bool dirtyPadding = false;
  };
  const std::vector<Case> cases = {
      {"a plain read", [](ReadBlock&) {}},
      {"a header padding that is not zero", [](ReadBlock& b) { b.header.padByte = 'x'; }},
      {"a header longer than its name needs",
       [](ReadBlock& b) { b.header.padding = b.header.paddingSize() + 8; }},
      {"a header length that leaves out the padding",
       [](ReadBlock& b) { b.header.headerLength = 16 + 8; }},
      {"a header length short of the name", [](ReadBlock& b) { b.header.headerLength = 12; }},
      {"no name", [](ReadBlock& b) { b.header.nameLength = 0; }},
      {"a negative name length", [](ReadBlock& b) { b.header.nameLength = -2; }},
      {"no bases", [](ReadBlock& b) { b = fixture::read("IJKL0002", kFlows, ""); }},
      {"a negative base count", [](ReadBlock& b) { b.header.numBases = -1; }},
      {"a base count past the end", [](ReadBlock& b) { b.header.numBases = 1 << 20; }},
      {"a block padding that is not zero", [](ReadBlock&) {}, true},
  };
  for (const Case& c : cases) {
    ReadBlock middle = fixture::read("IJKL0002", kFlows, "ACGTA");
    c.change(middle);
    std::string second = middle.bytes();
    if (c.dirtyPadding) second.back() = '\x7f';
    const std::string whole =
        header(3) + block("IJKL0001", "ACGTACGT") + second + block("IJKL0003", "ACG");
    const std::size_t secondEnds =
        kHeaderSize + block("IJKL0001", "ACGTACGT").size() + second.size();
    for (std::size_t size : {whole.size(), secondEnds, secondEnds - 3}) {
      const std::string input = whole.substr(0, size);
      for (const bool recovering : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + " bytes, " +
                     (recovering ? "recovering" : "standard") + " reader");
        const auto salvage = [&](BEReader r) {
          if (!recovering) {
            const Decoded<SFF> d = SFF::get(std::move(r));
            return everything(d.value, d.rest);
          }
          const Decoded<RSFF> d = RSFF::get(std::move(r));
          return everything(d.value.unRecovered(), d.rest);
        };
        const std::string byteByByte = salvage(BEReader(chunked(input, every(1, input.size()))));
        EXPECT_EQ(salvage(BEReader(bytes(input))), byteByByte);
        EXPECT_EQ(salvage(BEReader(chunked(input, every(29, input.size())))), byteByByte);
      }
    }
  }
}

// ---- Real files with an index before a read ----------------------------------------

class SFFRealFileWithAnIndexBeforeARead : public ::testing::TestWithParam<RealFile> {};

TEST_P(SFFRealFileWithAnIndexBeforeARead, TheStandardReaderFailsWhereTheIndexStands) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  SFF file = readSFF(path);
  ASSERT_EQ(file.read_blocks.size(), GetParam().reads);
  for (int k = 1; k <= GetParam().reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k));
    if (k <= GetParam().standardReads) {
      EXPECT_EQ(readAt(file, k).read_header().read_name().size(), 14u);  // E3MFGYR02 names
    } else {
      EXPECT_EQ(failureOf([&] { readAt(file, k); }), tooFewBytes(GetParam().standardFailure));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IndexBetweenReads, SFFRealFileWithAnIndexBeforeARead,
                         ::testing::ValuesIn(realFilesWhere([](const RealFile& f) {
                           return f.standardFailure != 0;
                         })),
                         [](const auto& info) { return testName(info.param); });

// ---- The recovering reader ----------------------------------------------------------

SFF recoverBytes(const std::string& file, const std::vector<std::size_t>& cuts = {}) {
  BEReader r(chunked(file, cuts));
  return RSFF::get(r).value.unRecovered();
}

// Takes the reads in order: the first ones must equal `delivered`; when `failure` is
// given, every later read must raise it, else there must be no more.
void expectReads(const SFF& f, std::int64_t count, const std::vector<Read>& delivered,
                 const std::string& failure = {}) {
  ASSERT_EQ(f.read_blocks.size(), count);
  auto it = f.read_blocks.begin();
  for (std::size_t i = 0; i < delivered.size(); ++i, ++it) {
    ASSERT_TRUE(it != std::default_sentinel) << "read " << i + 1;
    EXPECT_EQ(readOf(*it), delivered[i]) << "read " << i + 1;
  }
  if (failure.empty()) {
    EXPECT_TRUE(it == std::default_sentinel);
    return;
  }
  ASSERT_TRUE(it != std::default_sentinel) << "no read left to fail";
  for (std::size_t k = delivered.size() + 1; it != std::default_sentinel; ++it, ++k)
    EXPECT_EQ(failureOf([&] { (void)*it; }), failure) << "read " << k;
}

// The same bytes recovered from memory in several chunkings (1-byte chunks
// included), then from a file.
void forEachSource(const std::string& file, const std::function<void(const SFF&)>& check) {
  for (const auto& cuts : {std::vector<std::size_t>{}, every(1, file.size()), every(7, file.size()),
                           every(20, file.size())}) {
    SCOPED_TRACE("in memory, " + describe(cuts));
    check(recoverBytes(file, cuts));
  }
  SCOPED_TRACE("from a file");
  check(recoverSFF(scratchFile("in.sff", file).string()));
}

TEST(RecoverSFF, WellFormedFileGivesEveryRead) {
  // Paddings of 7, 0 and 1 bytes.
  const std::string reads =
      block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT") + block(nameOf(3), "ACGTA");
  const std::vector<Read> expected = {read(nameOf(1), "ACG"), read(nameOf(2), "ACGTACGT"),
                                      read(nameOf(3), "ACGTA")};
  // An index that holds what looks like one more read, which must not be read.
  const std::string index = ".mft1.00" + be32(0) + block(nameOf(4), "ACG");
  struct Case {
    const char* what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"nothing after the last read", header(3) + reads},
      {"the last read's padding missing", header(3) + reads.substr(0, reads.size() - 1)},
      {"an index after the reads",
       fixture::commonHeader(3, "TACG", "TCAG",
                             static_cast<std::int64_t>(kHeaderSize + reads.size()),
                             static_cast<std::int32_t>(index.size())) +
           reads + index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forEachSource(c.file, [&](const SFF& f) { expectReads(f, 3, expected); });
  }
  SFF f = recoverBytes(cases[2].file);
  EXPECT_EQ(f.common_header.index_offset(), static_cast<std::int64_t>(kHeaderSize + reads.size()));
  EXPECT_EQ(f.common_header.index_length(), static_cast<std::int32_t>(index.size()));
}

TEST(RecoverSFF, ReadCountBelowTwoGivesExactlyTheFirstRead) {
  const std::string reads = block(nameOf(1), "ACG") + block(nameOf(2), "ACG");
  for (std::int64_t numReads : {1LL, 0LL, -1LL, 0x80000000LL}) {
    SCOPED_TRACE("num_reads stored as " + std::to_string(numReads));
    const auto n = static_cast<std::int32_t>(numReads);
    forEachSource(header(n) + reads, [&](const SFF& f) {
      EXPECT_EQ(f.common_header.num_reads(), n);
      expectReads(f, 1, {read(nameOf(1), "ACG")});
    });
    // The input ends after the common header: the read's header length is missing.
    forEachSource(header(n), [&](const SFF& f) { expectReads(f, 1, {}, tooFewBytes(42)); });
  }
}

TEST(RecoverSFF, MoreReadsAnnouncedThanPresent) {
  const std::string first = header(3) + block(nameOf(1), "ACG");  // 88 bytes
  struct Case {
    const char* what;
    std::string file;
    Read last;
    std::int64_t failure;
  };
  const std::string padded = block(nameOf(2), "ACG");         // 7 bytes of padding
  const std::string unpadded = block(nameOf(2), "ACGTACGT");  // none
  const std::vector<Case> cases = {
      // The probe is empty, and its own reader needs 2 bytes for the header length.
      {"ends right after the last read's padding", first + padded, read(nameOf(2), "ACG"), 2},
      {"ends right after a read without padding", first + unpadded, read(nameOf(2), "ACGTACGT"), 2},
      // The padding skip fails where the padding would have ended.
      {"the last read's padding missing", first + padded.substr(0, padded.size() - 7),
       read(nameOf(2), "ACG"), 136},
      {"the last read's padding cut short", first + padded.substr(0, padded.size() - 4),
       read(nameOf(2), "ACG"), 136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forEachSource(c.file, [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), c.last}, tooFewBytes(c.failure));
    });
  }
}

TEST(RecoverSFF, BytesBetweenReadsAreSkippedAndStillCounted) {
  struct Case {
    const char* what;
    std::string garbage;
  };
  const std::vector<Case> cases = {
      {"13 'x' bytes", std::string(13, 'x')},
      {"7 zero bytes", zeros(7)},
      {"one 0xFF byte", "\xFF"},
      {"a header whose name does not start with IJKL", probe(24, 4, "IJKx") + "1234"},
      {"a whole read of another run", block("MNOP0001", "ACGTA")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = header(3) + block(nameOf(1), "ACG") + c.garbage +
                             block(nameOf(2), "ACGTACGT") + block(nameOf(3), "ACGTA");
    forEachSource(file, [&](const SFF& f) {
      expectReads(f, 3,
                  {read(nameOf(1), "ACG"), read(nameOf(2), "ACGTACGT"), read(nameOf(3), "ACGTA")});
    });
    // Read 3 cut inside its flowgram: the position counts the skipped bytes.
    const std::size_t read3 = kHeaderSize + 48 + c.garbage.size() + 56;
    forEachSource(file.substr(0, read3 + 24 + 3), [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), read(nameOf(2), "ACGTACGT")},
                  tooFewBytes(static_cast<std::int64_t>(read3 + 24 + 8)));
    });
  }
}

TEST(RecoverSFF, InputEndingInsideTheFlowgramOrFlowIndexOfALaterRead) {
  // Three reads of 48 bytes each (24 header bytes, 8 flowgram bytes, 3 flow index
  // bytes, 3 bases, 3 quality values, 7 padding bytes).
  const std::string file =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG") + block(nameOf(3), "ACG");
  for (std::size_t k : {2, 3}) {
    const std::size_t data = kHeaderSize + 48 * (k - 1) + 24;  // read k's flowgram
    std::vector<Read> before;
    for (std::size_t i = 1; i < k; ++i) before.push_back(read(nameOf(static_cast<int>(i)), "ACG"));
    for (std::size_t kept : {0, 1, 7}) {
      SCOPED_TRACE("read " + std::to_string(k) + ", " + std::to_string(kept) + " flowgram bytes");
      forEachSource(file.substr(0, data + kept), [&](const SFF& f) {
        expectReads(f, 3, before, tooFewBytes(static_cast<std::int64_t>(data + 8)));
      });
    }
    for (std::size_t kept : {0, 2}) {
      SCOPED_TRACE("read " + std::to_string(k) + ", " + std::to_string(kept) + " flow index bytes");
      forEachSource(file.substr(0, data + 8 + kept), [&](const SFF& f) {
        expectReads(f, 3, before, tooFewBytes(static_cast<std::int64_t>(data + 8 + 3)));
      });
    }
  }
}

TEST(RecoverSFF, InputEndingInsideBasesOrQuality) {
  const std::string file =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG") + block(nameOf(3), "ACGTA");
  const std::size_t data2 = kHeaderSize + 48 + 24 + 8 + 3;  // read 2's bases
  const std::size_t data3 = kHeaderSize + 96 + 24 + 8 + 5;  // read 3's bases
  // The last read: delivered with what is there, no failure.
  for (std::size_t kept = 0; kept < 10; ++kept) {
    SCOPED_TRACE("read 3 keeps " + std::to_string(kept) + " bytes of bases and quality");
    Read last = read(nameOf(3), "ACGTA");
    last.bases = last.bases.substr(0, std::min<std::size_t>(kept, 5));
    last.quality = last.quality.substr(0, kept > 5 ? kept - 5 : 0);
    forEachSource(file.substr(0, data3 + kept), [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), read(nameOf(2), "ACG"), last});
    });
  }
  // A read that is not the last: delivered short; the next one fails in the padding
  // skip, where read 2's padding would have ended.
  for (std::size_t kept = 0; kept < 6; ++kept) {
    SCOPED_TRACE("read 2 keeps " + std::to_string(kept) + " bytes of bases and quality");
    Read second = read(nameOf(2), "ACG");
    second.bases = second.bases.substr(0, std::min<std::size_t>(kept, 3));
    second.quality = second.quality.substr(0, kept > 3 ? kept - 3 : 0);
    forEachSource(file.substr(0, data2 + kept), [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), second}, tooFewBytes(kHeaderSize + 96));
    });
  }
}

TEST(RecoverSFF, FirstReadNameSetsThePrefix) {
  // After read 1 stands a decoy read, then read 2, whose name always matches. The
  // decoy is read 2 when its name matches the prefix, else it is skipped.
  struct Case {
    const char* what;
    std::string first, decoy;
    bool decoyAccepted;
  };
  const std::string E = "\xE9\x80\xFFZ";
  const std::vector<Case> cases = {
      {"2-byte first name", "AB", "ABZZ", true},
      {"2-byte first name, decoy differs in its second byte", "AB", "AXZZ", false},
      {"1-byte first name", "A", "Aqqq", true},
      {"empty first name: the empty prefix matches all", "", "zzzz", true},
      {"long first name: 4 bytes compared", "ABCDEF", "ABCDzz", true},
      {"long first name, decoy differs in its fourth byte", "ABCDEF", "ABCzzz", false},
      {"letter case differs", "abcd", "ABCD", false},
      {"bytes of 0x80 and above", E, E + "9", true},
      {"the top bit of the first byte differs", E, "\x69\x80\xFFZ9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string second = c.first + "R2";
    const std::string file =
        header(2) + block(c.first, "ACG") + block(c.decoy, "TTGG") + block(second, "ACG");
    forEachSource(file, [&](const SFF& f) {
      expectReads(
          f, 2,
          {read(c.first, "ACG"), c.decoyAccepted ? read(c.decoy, "TTGG") : read(second, "ACG")});
    });
  }
}

TEST(RecoverSFF, NegativeFlowLength) {
  // Flow length stored as 0xFFFE (-2): flowgrams are empty, each moves the position
  // back by 4, and the padding is (3N - 4) mod 8, taken as 0 to 7.
  const std::string common =
      fixture::CommonHeader{
          .numReads = 4, .flow = "", .headerLength = 40, .flowLength = 0xFFFE, .padding = 7}
          .bytes();  // 42 bytes, position 40
  // The fixture read without a flowgram, clip values 5, 6, 7, 8, and `padding` bytes after it.
  auto negativeBlock = [](std::string_view name, std::string_view bases, std::size_t padding) {
    fixture::ReadBlock b = fixture::read(name, 0, bases);
    b.header.clipQualRight = 6;
    b.header.clipAdapterLeft = 7;
    b.header.clipAdapterRight = 8;
    b.padding = padding;
    return b.bytes();
  };
  // N = 0: -4 gives 4 bytes; N = 4: 8 gives none; N = 1: -1 gives 1.
  const std::string file = common + negativeBlock(nameOf(1), "", 4) +
                           negativeBlock(nameOf(2), "ACGT", 0) + negativeBlock(nameOf(3), "A", 1);
  const std::vector<Read> reads = {fixtureRead(nameOf(1), 0, ""), fixtureRead(nameOf(2), 0, "ACGT"),
                                   fixtureRead(nameOf(3), 0, "A")};
  // Four reads announced, the last padding byte missing: read 4 fails where that
  // padding would have ended, 2 + 3 x 4 below the file offset.
  forEachSource(file.substr(0, file.size() - 1), [&](const SFF& f) {
    EXPECT_EQ(f.common_header.flow_length(), -2);
    expectReads(f, 4, reads, tooFewBytes(static_cast<std::int64_t>(file.size()) - 14));
  });
}

TEST(RecoverSFF, DamagedFirstReadIsDeliveredAsDecodedAndSetsThePrefix) {
  // Read 1's header length is stored as 0 instead of 24: its 2 padding bytes are not
  // skipped and its data are read 2 bytes early. A decoy named QQQQ0001 follows,
  // then read 2.
  std::string first = block("IJKL01", "ACG");
  first.replace(0, 2, be16(0));
  const std::string file = header(2) + first + block("QQQQ0001", "ACG") + block("IJKL02", "ACG");
  const std::string data = file.substr(kHeaderSize + 22);
  Read damaged = read("IJKL01", "ACG");
  damaged.flow_data = data.substr(0, 8);
  damaged.flow_index = data.substr(8, 3);
  damaged.bases = data.substr(11, 3);
  damaged.quality = data.substr(14, 3);
  forEachSource(file, [&](const SFF& f) { expectReads(f, 2, {damaged, read("IJKL02", "ACG")}); });
}

TEST(RecoverSFF, ReadsAreCountedFirstAndDecodedInOrderOnDemand) {
  // Read 1 is cut inside its flowgram: counting the reads decodes none of them.
  SFF cut = recoverBytes(header(5) + block(nameOf(1), "ACG").substr(0, 27));
  EXPECT_EQ(cut.read_blocks.size(), 5);
  EXPECT_EQ(failureOf([&] { (void)*cut.read_blocks.begin(); }), tooFewBytes(kHeaderSize + 24 + 8));

  // Read 2 is cut: moving on to read 3 without using reads 1 and 2 still decodes
  // them first, so read 3 raises read 2's failure and read 1 stays usable.
  SFF f = recoverBytes(header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG").substr(0, 30));
  auto it = f.read_blocks.begin();
  ++it;
  ++it;
  EXPECT_EQ(failureOf([&] { (void)*it; }), tooFewBytes(kHeaderSize + 48 + 24 + 8));
  EXPECT_EQ(readOf(*f.read_blocks.begin()), read(nameOf(1), "ACG"));

  // A wrong magic number surfaces when the reads are counted.
  SFF bad = recoverBytes("abcd" + header(1).substr(4) + block(nameOf(1), "ACG"));
  EXPECT_EQ(failureOf([&] { bad.read_blocks.size(); }),
            "Incorrect magic number - got 61626364, expected 2e736666");
}

TEST(RecoverSFF, OpeningReadsNothing) {
  // recoverSFF returns before a byte is read: what the file holds when the reads are
  // first used is what they are decoded from.
  const fs::path p = scratchFile("in.sff", "not an SFF file");
  SFF f = recoverSFF(p.string());
  writeFile(p, header(1) + block(nameOf(1), "ACG"));
  expectReads(f, 1, {read(nameOf(1), "ACG")});

  // An empty file opens; the magic number is missing when the header is first used.
  SFF empty = recoverSFF(scratchFile("empty.sff", "").string());
  EXPECT_EQ(failureOf([&] { empty.read_blocks.size(); }), tooFewBytes(4));

  const std::string missing = (scratchDir() / "missing.sff").string();
  EXPECT_EQ(failureOf([&] { recoverSFF(missing); }),
            missing + ": openBinaryFile: does not exist (No such file or directory)");
}

// A file: each call hands out a fresh copy of the rest of the segment the
// offset lies in, watched through a weak pointer.
class SegmentFile final : public Quarnel::support::ChunkSource {
 public:
  explicit SegmentFile(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  ByteString read(std::int64_t offset) override {
    std::int64_t start = 0;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      const auto size = static_cast<std::int64_t>(segments_[s].size());
      if (offset < start + size) {
        const std::string rest = segments_[s].substr(static_cast<std::size_t>(offset - start));
        std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[rest.size()]);
        std::memcpy(buffer.get(), rest.data(), rest.size());
        handedOut.emplace_back(s, buffer);
        return ByteString(buffer, buffer.get(), rest.size());
      }
      start += size;
    }
    return {};
  }
  std::optional<std::int64_t> sizeUpTo(std::int64_t) override {
    std::int64_t n = 0;
    for (const auto& s : segments_) n += static_cast<std::int64_t>(s.size());
    return n;
  }
  // The segments of which some handed-out buffer is still alive.
  std::set<std::size_t> alive() const {
    std::set<std::size_t> out;
    for (const auto& [s, w] : handedOut)
      if (!w.expired()) out.insert(s);
    return out;
  }
  std::vector<std::pair<std::size_t, std::weak_ptr<std::uint8_t[]>>> handedOut;

 private:
  std::vector<std::string> segments_;
};

TEST(RecoverSFF, IteratingAHeldFileKeepsOnlyTheCurrentReadsInput) {
  // The common header, then one read per segment.
  constexpr int kReads = 6;
  std::vector<std::string> segments = {header(kReads)};
  for (int i = 1; i <= kReads; ++i) segments.push_back(block(nameOf(i), "ACG"));
  auto file = std::make_shared<SegmentFile>(segments);
  const SFF f = RSFF::get(BEReader(file)).value.unRecovered();

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("iteration " + std::to_string(pass));
    auto it = f.read_blocks.begin();
    for (int k = 1; k <= kReads; ++k, ++it) {
      SCOPED_TRACE("at read " + std::to_string(k));
      const ReadBlock b = *it;
      EXPECT_EQ(readOf(b), read(nameOf(k), "ACG"));
      // The common header's own segment, and this read's.
      EXPECT_EQ(file->alive(), (std::set<std::size_t>{0, static_cast<std::size_t>(k)}));
    }
  }
}

TEST(RecoverSFF, AReadStaysValidAfterTheIteratorMovesOn) {
  const SFF f =
      RSFF::get(BEReader(bytes(header(2) + block(nameOf(1), "ACG") + block(nameOf(2), "ACGT"))))
          .value.unRecovered();
  auto it = f.read_blocks.begin();
  const ReadBlock& first = *it;
  ++it;
  ++it;
  EXPECT_TRUE(it == std::default_sentinel);
  EXPECT_EQ(readOf(first), read(nameOf(1), "ACG"));
}

void expectSameReads(const SFF& a, const SFF& b) {
  ASSERT_EQ(a.read_blocks.size(), b.read_blocks.size());
  auto it = a.read_blocks.begin();
  std::int64_t k = 1;
  for (const ReadBlock& want : b.read_blocks) {
    ASSERT_EQ(readOf(*it), readOf(want)) << "read " << k;
    ++it;
    ++k;
  }
}

TEST(RecoverSFF, RealFilesGiveTheReadsOfTheStandardReader) {
  // Files whose reads stand where the header says and whose every read name begins
  // like the first one; the larger files span several chunks of input.
  int found = 0;
  for (const RealFile& f : realFilesWhere(
           [](const RealFile& f) { return f.namesSharePrefix && f.standardFailure == 0; })) {
    const std::string path = testutil::testdata(f.name);
    if (path.empty()) continue;
    ++found;
    SCOPED_TRACE(f.name);
    expectSameReads(recoverSFF(path), readSFF(path));
  }
  if (found == 0) TESTDATA_ABSENT() << "no real SFF file under " SFFSALVAGE_TESTDATA;
}

TEST(RecoverSFF, RealIndexBetweenReadsIsSearchedLikeAnyDamage) {
  // The reads of E3MFGYR02_random_10_reads.sff with the 764-byte index between
  // reads 5 and 6. The index's manifest text holds the read names: the probe at
  // byte 9452, "un>\n</manifest>\nE3MF", passes (header length 0x756E, name length
  // 0x3E0A), and the flowgram that would follow its 30062 bytes runs past the end.
  SKIP_WITHOUT_TESTDATA(damaged, "E3MFGYR02_index_in_middle.sff");
  SKIP_WITHOUT_TESTDATA(plain, "E3MFGYR02_random_10_reads.sff");
  SFF recovered = recoverSFF(damaged);
  SFF standard = readSFF(plain);
  std::vector<Read> firstFive;
  for (const ReadBlock& b : standard.read_blocks)
    if (firstFive.size() < 5) firstFive.push_back(readOf(b));
  expectReads(recovered, 10, firstFive, tooFewBytes(9452 + 0x756E + 800));
}

// ---- Streams ---------------------------------------------------------------------------

// Writes `data` into the FIFO `fifo` on a thread of its own once a reader has it
// open, giving up after some seconds without one. SIGPIPE is blocked on that
// thread, so that a reader that goes early fails its write rather than ending
// the test.
class FifoWriter {
 public:
  FifoWriter(const fs::path& fifo, std::string data)
      : thread_([fifo, data = std::move(data)] {
          sigset_t pipe;
          ::sigemptyset(&pipe);
          ::sigaddset(&pipe, SIGPIPE);
          ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          int fd = -1;
          for (int i = 0; i < 3000 && fd < 0; ++i) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) ::usleep(10000);
          }
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, 0);
          for (std::string_view rest = data; !rest.empty();) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
          }
          ::close(fd);
        }) {}
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  ~FifoWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// What one iteration over a file gives: its header's fields, its reads, and
// the failure that ended it, if one did.
struct Pass {
  std::int32_t numReads = 0;
  std::string flow, key;
  std::int64_t count = 0;
  std::vector<Read> reads;
  std::string failure;
  bool operator==(const Pass&) const = default;
};

Pass passOver(const SFF& f) {
  Pass p;
  try {
    p.numReads = f.common_header.num_reads();
    p.flow = f.common_header.flow().str();
    p.key = f.common_header.key().str();
    p.count = f.read_blocks.size();
    for (auto it = f.read_blocks.begin(); it != std::default_sentinel; ++it)
      p.reads.push_back(readOf(*it));
  } catch (const std::exception& e) {
    p.failure = Quarnel::support::messageOf(e);
  }
  return p;
}

// Where two passes part, for a failure's message.
std::string difference(const Pass& got, const Pass& want) {
  if (got.reads.size() != want.reads.size() || got.failure != want.failure)
    return std::to_string(got.reads.size()) + " reads and failure \"" + got.failure +
           "\", expected " + std::to_string(want.reads.size()) + " reads and failure \"" +
           want.failure + "\"";
  for (std::size_t i = 0; i < got.reads.size(); ++i)
    if (!(got.reads[i] == want.reads[i])) return "read " + std::to_string(i + 1) + " differs";
  return "the header or the read count differs";
}

TEST(ReadersOfAStream, EveryIterationGivesTheReadsOfTheSameBytesInAFile) {
  // A stream is read once, as it comes: a second iteration must find its bytes
  // again. Both readers, on inputs of many chunks with a read longer than a
  // chunk, damaged or not, and on real files.
  ::alarm(300);  // the writer or a reader that waits for ever ends the test
  std::string reads;
  for (int i = 1; i <= 3000; ++i) {
    reads += block(nameOf(i), pattern(300, 'A'));
    if (i == 1500) reads += block(nameOf(9999), std::string(400'000, 'G'));
  }
  const std::string whole = header(3001) + reads;
  // Another run's read and stray bytes in the middle, and one read more
  // announced, the input cut inside its flowgram.
  const std::size_t middle = reads.size() / 2;
  const std::string damaged = header(3002) + reads.substr(0, middle) + block("ijkl0009", "ACGT") +
                              std::string("\xff\x00\x13stray", 8) + reads.substr(middle) +
                              block(nameOf(3002), "ACG").substr(0, 30);
  struct Input {
    std::string what, bytes;
  };
  std::vector<Input> inputs = {{"well formed", whole}, {"damaged", damaged}};
  for (const char* name : {"Fasting_Example.sff", "E3MFGYR02_index_in_middle.sff"}) {
    SKIP_WITHOUT_TESTDATA(path, name);
    inputs.push_back({name, testutil::readFile(path)});
  }
  struct Reader {
    const char* what;
    SFF (*open)(const std::string&);
  };
  for (const Reader& reader : {Reader{"readSFF", readSFF}, Reader{"recoverSFF", recoverSFF}}) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(std::string(reader.what) + ", " + in.what);
      const fs::path dir = scratchDir();
      testutil::writeFile(dir / "file.sff", in.bytes);
      const Pass want = passOver(reader.open((dir / "file.sff").string()));
      ASSERT_EQ(::mkfifo((dir / "fifo.sff").c_str(), 0600), 0);
      FifoWriter writer(dir / "fifo.sff", in.bytes);
      const SFF stream = reader.open((dir / "fifo.sff").string());
      for (int pass = 1; pass <= 2; ++pass) {
        const Pass got = passOver(stream);
        EXPECT_TRUE(got == want) << "pass " << pass << ": " << difference(got, want);
      }
    }
  }
  ::alarm(0);
}

}  // namespace

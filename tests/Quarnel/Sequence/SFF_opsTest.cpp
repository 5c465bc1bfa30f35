/*
 * Tests read-level operations on parsed flowgram files: mapping base positions to flow positions
 * through the per-base flow index, and cutting a read block to a base range while sharing its
 * storage. They also cover packing and unpacking big-endian 16-bit flow values, turning each read
 * into a sequence record whose key prefix is checked and whose quality-clipped part is upper case,
 * and writing text dumps of headers and blocks. Many results are lazy ranges, so several tests pin
 * down exactly when a deferred failure surfaces. The self-check `test` is compared against dumps
 * that dumpFromBytes rebuilds straight from a file's bytes: the file's dump, a blank line, then
 * the dump with the index fields zeroed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "Quarnel/Sequence/SFF_ops.hpp"
#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using namespace Quarnel::Sequence;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::BEReader;
using Quarnel::support::BEWriter;
using testutil::bytes;
using testutil::failureOf;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Each value is truncated to a char, so 200 becomes the byte 0xC8; this gives bytes that a string
// literal would mangle or end at.
std::string byteString(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Arguments go name length, base count, quality clip left and right, adapter clip left and right,
// then the name, the order the dump prints them; the name length is taken from the name so the two
// agree.
ReadHeader header(std::int16_t cql = 0, std::int16_t cqr = 0, std::string_view name = "r1",
                  std::int32_t numBases = 0) {
  return ReadHeader(static_cast<std::int16_t>(name.size()), numBases, cql, cqr, 0, 0, bytes(name));
}

// Only the flow index is set; the position functions read nothing else, so flow data, bases and
// quality stay empty.
ReadBlock withIndex(std::string index) {
  return ReadBlock(header(), {}, bytes(index), {}, {});
}

// Iterating to the end forces every element of a lazy range, so any deferred failure is raised
// inside collect.
template <class Range>
std::vector<std::int16_t> collect(Range&& values) {
  std::vector<std::int16_t> out;
  for (std::int16_t v : values) out.push_back(v);
  return out;
}

// ---- Base and flow positions -----------------------------------------------

TEST(FlowPositions, BaseToFlowPosSumsTheIndexBytesUnsigned) {
  struct Case {
    std::string index;
    std::int64_t n;
    std::int64_t expected;
  };
  const std::string bigBytes = byteString({200, 100});
  const std::string withZero = byteString({1, 0, 2});
  // The result is the sum of the first n index bytes read unsigned, with n clamped to the index
  // length and n ≤ 0 giving 0: {200, 100} gives 200 for n = 1 and 300 for any n ≥ 2. A zero byte
  // adds nothing, so bases 1 and 2 of {1, 0, 2} share flow 1.
  for (const Case& c : std::vector<Case>{{"", 0, 0},
                                         {"", 5, 0},
                                         {"", -1, 0},
                                         {bigBytes, 1, 200},
                                         {bigBytes, 2, 300},
                                         {bigBytes, 1000, 300},
                                         {bigBytes, std::numeric_limits<std::int64_t>::max(), 300},
                                         {bigBytes, 0, 0},
                                         {bigBytes, -5, 0},
                                         {withZero, 1, 1},
                                         {withZero, 2, 1},
                                         {withZero, 3, 3}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(baseToFlowPos(withIndex(c.index), c.n), c.expected);
  }
}

TEST(FlowPositions, GenericCountsKeepTheirLow64BitsAsTwosComplement) {
  const ReadBlock block = withIndex(byteString({200, 100, 7, 9}));
  // A count of any integer type is cut to its low 64 bits and read as signed: 2^63 and 2^64 - 1
  // turn negative and give 0, 2^64 + 3 becomes 3 (200 + 100 + 7 = 307), and uint8 255 is clamped
  // to the four bases (316).
  EXPECT_EQ(baseToFlowPos(block, std::uint64_t{1} << 63), 0);  // reads as negative
  EXPECT_EQ(baseToFlowPos(block, std::numeric_limits<std::uint64_t>::max()), 0);
  EXPECT_EQ(baseToFlowPos(block, (UInt128{1} << 64) + 3), 307);
  EXPECT_EQ(baseToFlowPos(block, -((Int128{1} << 64) - 2)), 300);  // low bits: 2
  EXPECT_EQ(baseToFlowPos(block, std::int8_t{-1}), 0);
  EXPECT_EQ(baseToFlowPos(block, std::uint8_t{255}), 316);
  EXPECT_EQ(baseToFlowPos(block, 1u), 200);
  EXPECT_EQ(baseToFlowPos(block, short{2}), 300);
}

TEST(FlowPositions, FlowToBasePosStopsAtTheFirstSumNotBelowF) {
  const ReadBlock withZero = withIndex(byteString({1, 0, 2}));  // sums 0, 1, 1, 3
  const ReadBlock empty = withIndex("");
  struct Case {
    const ReadBlock* block;
    long f;
    std::int64_t expected;
  };
  // The result is the least k whose sum of the first k index bytes is at least f, or the index
  // length plus one when there is none: for {1, 0, 2}, f = 2 first meets sum 3 at k = 3, and f = 4
  // gives 4. Any f ≤ 0 gives 0.
  for (const Case& c : std::vector<Case>{{&withZero, -7, 0},
                                         {&withZero, 0, 0},
                                         {&withZero, 1, 1},
                                         {&withZero, 2, 3},
                                         {&withZero, 3, 3},
                                         {&withZero, 4, 4},
                                         {&withZero, 1000, 4},
                                         {&empty, 0, 0},
                                         {&empty, -1, 0},
                                         {&empty, 1, 1},
                                         {&empty, 99, 1}}) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(flowToBasePos(*c.block, c.f), c.expected);
  }
  // It undoes baseToFlowPos for bases with a non-zero index byte, and finds the
  // first base of a run that shares one flow.
  const ReadBlock block = withIndex(byteString({1, 2, 0, 1, 3, 1, 0, 2, 1, 1}));
  // Flow positions here are 1, 3, 3, 4, 7, 8, 8, 10, 11, 12; bases 3 and 7 repeat the flow of the
  // base before, so the inverse lands on that earlier base, k - 1.
  for (std::int64_t k = 1; k <= 10; ++k) {
    const std::int64_t expected = (k == 3 || k == 7) ? k - 1 : k;
    EXPECT_EQ(flowToBasePos(block, baseToFlowPos(block, k)), expected) << k;
  }
}

TEST(FlowPositions, FlowToBasePosSumsWrapInTheArgumentsType) {
  // int8: sums 0, 100, -56, all below 127.
  EXPECT_EQ(flowToBasePos(withIndex(byteString({100, 100})), std::int8_t{127}), 3);
  // uint8: 0, 200, 144 (wrapped); 150 stops at 200.
  EXPECT_EQ(flowToBasePos(withIndex(byteString({200, 200})), std::uint8_t{150}), 1);
  // A byte of 200 is -56 as an int8, so the sums fall: 0, -56.
  EXPECT_EQ(flowToBasePos(withIndex(byteString({200})), std::int8_t{1}), 2);
  // Wide types do not wrap.
  EXPECT_EQ(flowToBasePos(withIndex(byteString({100, 100})), Int128{127}), 2);
  EXPECT_EQ(flowToBasePos(withIndex(byteString({255, 255})), UInt128{510}), 2);
}

// ---- Trimming ----------------------------------------------------------------

// Ten bases with flow positions 1, 3, 3, 4, 7, 8, 8, 10, 11, 12 and twelve flows
// whose values are 1..12, so the kept flows can be read off the bytes.
class Trimming : public ::testing::Test {
 protected:
  // Concatenates the big-endian 16-bit values first..last, so the value f sits in bytes 2(f-1) and
  // 2f-1 of the flow data.
  static std::string flows(int first, int last) {
    std::string s;
    for (int f = first; f <= last; ++f) s += testutil::be16(f);
    return s;
  }
  const std::string index = byteString({1, 2, 0, 1, 3, 1, 0, 2, 1, 1});
  // Bases and quality in several chunks, so cuts fall inside and between them.
  const ChunkedBytes bases = testutil::chunked("ACGTACGTAC", {3, 4, 8});
  const ChunkedBytes quality =
      testutil::chunked(byteString({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), {5});
  // The header's left clip 5 and right clip 100 matter only to trim; trimFromTo takes its bounds
  // explicitly.
  const ReadBlock block{header(5, 100, "read", 10), bytes(flows(1, 12)), bytes(index), bases,
                        quality};
};

TEST_F(Trimming, KeepsTheBasesAndTheFlowsBetweenTheirFlowPositions) {
  struct Case {
    std::int64_t from, to;
    std::string flowData, index, bases, quality;
  };
  const std::string none;
  // trimFromTo(from, to) keeps bases from+1..to, with both bounds clamped to 0..10, and the flows
  // after from's flow position through to's: for 3..7 that is bases TACG and flows 4..8, since
  // base 3 sits on flow 3 and base 7 on flow 8. An empty or reversed range keeps nothing.
  for (const Case& c : std::vector<Case>{
           {3, 7, flows(4, 8), byteString({1, 3, 1, 0}), "TACG", byteString({13, 14, 15, 16})},
           {0, 10, flows(1, 12), index, "ACGTACGTAC",
            byteString({10, 11, 12, 13, 14, 15, 16, 17, 18, 19})},
           {-9, 2, flows(1, 3), byteString({1, 2}), "AC", byteString({10, 11})},
           {8, 1000, flows(11, 12), byteString({1, 1}), "AC", byteString({18, 19})},
           // The first kept base shares its flow with the last base cut off.
           {1, 3, flows(2, 3), byteString({2, 0}), "CG", byteString({11, 12})},
           {2, 3, none, byteString({0}), "G", byteString({12})},
           {0, 0, none, none, none, none},
           {5, -1, none, none, none, none},
           {7, 7, none, none, none, none},
           {7, 3, none, none, none, none},
       }) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.to));
    const ReadBlock t = trimFromTo(c.from, c.to, block);
    EXPECT_EQ(t.flow_data().str(), c.flowData);
    EXPECT_EQ(t.flow_index().str(), c.index);
    EXPECT_EQ(t.bases().str(), c.bases);
    EXPECT_EQ(t.quality().str(), c.quality);
    // The header still describes the untrimmed read.
    EXPECT_EQ(t.read_header().num_bases(), 10);
    EXPECT_EQ(t.read_header().clip_qual_right(), 100);
    EXPECT_EQ(t.read_header().read_name().str(), "read");
  }
}

TEST_F(Trimming, SharesTheInputsStorage) {
  const ReadBlock t = trimFromTo(std::int64_t{3}, std::int64_t{7}, block);
  // Three dropped flows are six bytes, so the kept flow data begins six bytes into the original;
  // the index, bases and quality likewise point into the input's own chunks.
  EXPECT_EQ(t.flow_data().data(), block.flow_data().data() + 6);
  EXPECT_EQ(t.flow_index().data(), block.flow_index().data() + 3);
  EXPECT_EQ(t.bases().chunks().front().data(), bases.chunks()[1].data());  // ACG|T|ACGT|AC
  EXPECT_EQ(t.quality().chunks().front().data(), quality.chunks()[0].data() + 3);
}

TEST_F(Trimming, AFlowgramShorterThanTheIndexImpliesIsOnlyShortenedByTheDrop) {
  // Trimming drops the leading flows by byte count and then takes what remains up to the end flow:
  // with only flows 1..5, the 3..7 cut keeps 4 and 5, and the 7..10 cut, which starts after flow
  // 8, keeps none.
  const ReadBlock shortFlows(block.read_header(), bytes(flows(1, 5)), bytes(index), bases, quality);
  EXPECT_EQ(trimFromTo(std::int64_t{3}, std::int64_t{7}, shortFlows).flow_data().str(),
            flows(4, 5));
  EXPECT_EQ(trimFromTo(std::int64_t{7}, std::int64_t{10}, shortFlows).flow_data().str(), "");
}

TEST_F(Trimming, GenericBoundsKeepTheirLow64Bits) {
  // Each bound is cut to its low 64 bits like the counts above: 2^64 + 2 is 2, and 2^63 reads as
  // negative, so from is clamped to 0.
  const ReadBlock t = trimFromTo((UInt128{1} << 64) + 2, std::uint8_t{3}, block);
  EXPECT_EQ(t.bases().str(), "G");
  EXPECT_EQ(trimFromTo(std::uint64_t{1} << 63, 4, block).bases().str(), "ACGT");  // from < 0
}

TEST_F(Trimming, TrimKeepsTheQualityClippedBases) {
  struct Case {
    std::int16_t cql, cqr;
    std::string bases;
  };
  // trim keeps bases from the left clip through the right clip, as trimFromTo(left - 1, right)
  // with the clips read as signed 16-bit values: 5..100 keeps bases 5..10 and 3..7 keeps GTACG. A
  // right clip of 0 keeps nothing.
  for (const Case& c : std::vector<Case>{{5, 100, "ACGTAC"},
                                         {3, 7, "GTACG"},
                                         {0, 2, "AC"},
                                         {1, 10, "ACGTACGTAC"},
                                         {4, 0, ""},
                                         {7, 5, ""},
                                         {1, -1, ""},  // stored as 65535
                                         // 16-bit wrap: from = -32768 - 1 = 32767, past every base.
                                         {std::numeric_limits<std::int16_t>::min(), 10, ""}}) {
    SCOPED_TRACE(std::to_string(c.cql) + ".." + std::to_string(c.cqr));
    const ReadBlock clipped(header(c.cql, c.cqr, "read", 10), block.flow_data(), block.flow_index(),
                            bases, quality);
    EXPECT_EQ(trim(clipped).bases().str(), c.bases);
  }
}

// ---- Flow values -------------------------------------------------------------

TEST(FlowValues, DecPairsByteValuesHighFirst) {
  // dec combines each pair as high·256 + low in 16 bits: {0x12, 0x34} is 4660 and {0xFF, 0xFF} is
  // -1. In the wrapping case 1·256 + 256 = 512, and 256·256 = 65536 wraps to 0.
  EXPECT_EQ(collect(dec(std::vector<std::int16_t>{})), std::vector<std::int16_t>{});
  EXPECT_EQ(collect(dec(std::vector<std::int16_t>{0x12, 0x34})), std::vector<std::int16_t>{4660});
  EXPECT_EQ(collect(dec(std::vector<std::int16_t>{0xFF, 0xFF, 0x80, 0, 0x7F, 0xFF})),
            (std::vector<std::int16_t>{-1, -32768, 32767}));
  // Values outside 0..255 wrap in 16 bits.
  EXPECT_EQ(collect(dec(std::vector<std::int16_t>{1, 256, 256, 0})),
            (std::vector<std::int16_t>{512, 0}));
}

TEST(FlowValues, AnOddCountFailsOnlyAfterTheCompletePairs) {
  // A lone value has no complete pair, so even begin() raises the odd-length failure.
  EXPECT_EQ(failureOf([] { dec(std::vector<std::int16_t>{7}).begin(); }), "odd flowgram length?!");

  // With three values the first pair, 18·256 + 52 = 4660, is produced, and the failure comes only
  // on advancing to the unpaired 86.
  auto values = dec(std::vector<std::int16_t>{18, 52, 86});
  auto it = values.begin();
  ASSERT_NE(it, values.end());
  EXPECT_EQ(*it, 4660);
  EXPECT_EQ(failureOf([&] { ++it; }), "odd flowgram length?!");

  // A consumer that stops early never sees the failure.
  auto lazy = unpackFlows(bytes(byteString({0, 1, 0})));
  EXPECT_EQ(*lazy.begin(), 1);
}

TEST(FlowValues, UnpackAndPackAreInverse) {
  // 0x012C is 300 and 0x8000 is -32768; packing writes each value high byte first.
  const std::string packed = byteString({0xFF, 0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x01, 0x2C});
  const std::vector<std::int16_t> values{-1, -32768, 32767, 300};
  EXPECT_EQ(collect(unpackFlows(bytes(packed))), values);
  EXPECT_EQ(packFlows(values).str(), packed);
  EXPECT_EQ(packFlows(std::vector<std::int16_t>{-1, 300, -32768}).str(),
            byteString({0xFF, 0xFF, 0x01, 0x2C, 0x80, 0x00}));
  EXPECT_EQ(packFlows(std::vector<std::int16_t>{}).str(), "");
  EXPECT_EQ(packFlows(unpackFlows(bytes(packed))).str(), packed);

  // Every value survives the round trip.
  std::vector<std::int16_t> all;
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
  EXPECT_EQ(collect(unpackFlows(packFlows(all))), all);
}

TEST(FlowValues, PackingAnOddFlowgramMakesNoByteString) {
  // packFlows consumes its whole input to build the string, so the odd length surfaces and no
  // string is returned.
  EXPECT_EQ(failureOf([] {
              packFlows(unpackFlows(bytes(byteString({1, 2, 3}))));
            }),
            "odd flowgram length?!");
}

TEST(FlowValues, FlowgramDecodesTheBlocksFlowData) {
  // 0x0065 is 101 and 0xFFFD is -3; the block's index, bases and quality are not read.
  const ReadBlock block(header(), bytes(byteString({0x00, 0x65, 0xFF, 0xFD})), {}, {}, {});
  EXPECT_EQ(collect(flowgram(block)), (std::vector<std::int16_t>{101, -3}));
  EXPECT_EQ(collect(flowgram(withIndex(""))), std::vector<std::int16_t>{});
}

TEST(FlowValues, MergeSplitsWithTheQuotientTowardsMinusInfinity) {
  // Each value becomes a floor quotient by 256 and a remainder in 0..255: 300 is 1, 44, and -257
  // is -2, 255 since -2·256 + 255 = -257. fromIntegral keeps the low 8 bits as unsigned, so -2 is
  // 254.
  EXPECT_EQ(collect(merge(std::vector<std::int16_t>{300, -1, -32768, 32767, -257})),
            (std::vector<std::int16_t>{1, 44, -1, 255, -128, 0, 127, 255, -2, 255}));
  EXPECT_EQ(fromIntegral(-2), 254);
  EXPECT_EQ(fromIntegral(-128), 128);
  EXPECT_EQ(fromIntegral(255), 255);
}

// ---- Reads as sequence records -------------------------------------------------

SFF fileOf(std::string_view key, std::vector<ReadBlock> reads) {
  return SFF{CommonHeader(0, 0, static_cast<std::int32_t>(reads.size()),
                          static_cast<std::int16_t>(key.size()), 4, 1, bytes("TACG"), bytes(key)),
             ReadBlocks(std::move(reads))};
}

// Quality bytes count up from 1, so each record's quality shows which bases it kept; bases split
// after three bytes and quality after two, so the key cut falls inside a chunk.
ReadBlock readOf(std::string_view name, std::int16_t cql, std::int16_t cqr, std::string bases) {
  std::string quality;
  for (std::size_t i = 0; i < bases.size(); ++i) quality.push_back(static_cast<char>(i + 1));
  return ReadBlock(ReadHeader(static_cast<std::int16_t>(name.size()),
                              static_cast<std::int32_t>(bases.size()), cql, cqr, 0, 0, bytes(name)),
                   {}, {}, testutil::chunked(bases, {std::min<std::size_t>(3, bases.size())}),
                   testutil::chunked(quality, {std::min<std::size_t>(2, quality.size())}));
}

std::string qualities(int from, int to) {
  std::string q;
  for (int i = from; i <= to; ++i) q.push_back(static_cast<char>(i));
  return q;
}

TEST(ReadsAsRecords, KeyCaseAndQualityClip) {
  struct Case {
    const char* what;
    std::string key;
    std::int16_t cql, cqr;
    std::string bases, header, residues, quality, failure;
  };
  // Residues are the bases after the key, upper case inside the 1-based clip left..right and lower
  // case outside, with both clips read as signed: 5..8 on TCAGGATTACA gives GATT then aca. The key
  // is compared without regard to case against the first bases, and a mismatch message shows those
  // bases already in their clip case. A right clip of 0 or -1 makes every base lower case, and
  // quality always starts after the key.
  for (const Case& c : std::vector<Case>{
           {"clip inside", "TCAG", 5, 8, "TCAGGATTACA", "ABC qclip: 5..8", "GATTaca",
            qualities(5, 11), ""},
           {"key mismatch before the clip", "TCAG", 5, 8, "TGAGGATTACA", "", "", "",
            "Couldn't match key in sequence ABC qclip: 5..8 (tgag vs. TCAG)!"},
           {"all upper", "TCAG", 1, 11, "TCAGGATTACA", "ABC qclip: 1..11", "GATTACA",
            qualities(5, 11), ""},
           {"key mismatch in upper case", "TCAG", 1, 11, "TGAGGATTACA", "", "", "",
            "Couldn't match key in sequence ABC qclip: 1..11 (TGAG vs. TCAG)!"},
           {"stored key in lower case", "tcag", 1, 11, "TCAGGA", "ABC qclip: 1..11", "GA",
            qualities(5, 6), ""},
           {"right clip 0", "TCAG", 1, 0, "TCAGGA", "ABC qclip: 1..0", "ga", qualities(5, 6), ""},
           {"right clip 65535", "TCAG", 1, -1, "TCAGGA", "ABC qclip: 1..-1", "ga", qualities(5, 6),
            ""},
           {"left past right", "TCAG", 10, 5, "TCAGGATTACA", "ABC qclip: 10..5", "gattaca",
            qualities(5, 11), ""},
           {"right past the end", "TCAG", 6, 99, "TCAGGATTACA", "ABC qclip: 6..99", "gATTACA",
            qualities(5, 11), ""},
           {"left clip 32768", "TCAG", -32768, 6, "TCAGGATTACA", "ABC qclip: -32768..6", "GAttaca",
            qualities(5, 11), ""},
           {"no key", "", 0, 0, "TCAG", "ABC qclip: 0..0", "tcag", qualities(1, 4), ""},
           {"ISO 8859-1 case", "TCAG", 5, 5, "TCAG\xFF\xC9", "ABC qclip: 5..5", "x\xE9",
            qualities(5, 6), ""},
           {"key across the clip start", "TCAG", 3, 11, "TGAGGA", "", "", "",
            "Couldn't match key in sequence ABC qclip: 3..11 (tgAG vs. TCAG)!"},
           {"fewer bases than the key", "TCAG", 1, 2, "TC", "", "", "",
            "Couldn't match key in sequence ABC qclip: 1..2 (TC vs. TCAG)!"},
       }) {
    SCOPED_TRACE(c.what);
    auto records = sffToSequence(fileOf(c.key, {readOf("ABC", c.cql, c.cqr, c.bases)}));
    if (!c.failure.empty()) {
      // A mismatch in the first read is raised by begin() itself, because begin() produces the
      // first record.
      EXPECT_EQ(failureOf([&] { records.begin(); }), c.failure);
      continue;
    }
    auto it = records.begin();
    ASSERT_NE(it, records.end());
    EXPECT_EQ(seqheader(*it).str(), c.header);
    EXPECT_EQ(seqdata(*it).str(), c.residues);
    ASSERT_TRUE(hasqual(*it));
    EXPECT_EQ(seqqual(*it).str(), c.quality);
    ++it;
    EXPECT_EQ(it, records.end());
  }
}

TEST(ReadsAsRecords, KeyMismatchMessageKeepsEveryByte) {
  // Zero bytes in the name, the key part and the key go into the message as
  // they are; what() stops at the first of them.
  using namespace std::string_literals;
  auto records = sffToSequence(fileOf("TC\0G"s, {readOf("r\0x"s, 1, 6, "T\0AGGA"s)}));
  const std::string expected =
      "Couldn't match key in sequence r\0x qclip: 1..6 (T\0AG vs. TC\0G)!"s;
  try {
    records.begin();
    ADD_FAILURE() << "the key mismatch was not raised";
  } catch (const Quarnel::support::Failure& e) {
    EXPECT_EQ(e.message(), expected);
    EXPECT_STREQ(e.what(), "Couldn't match key in sequence r");
  }
}

TEST(ReadsAsRecords, RecordsComeOneAtATimeAndShareTheQuality) {
  const ReadBlock good = readOf("r1", 1, 6, "TCAGAC");
  auto records = sffToSequence(fileOf("TCAG", {good, readOf("", 1, 6, "TTTTAC"), good}));
  // The first record is usable before the second read is examined; that read's mismatch surfaces
  // only on ++it.
  auto it = records.begin();
  EXPECT_EQ(seqdata(*it).str(), "AC");
  // The record's quality points into the read's quality: the chunks are "\1\2" and "\3\4\5\6", and
  // dropping the four key bytes starts the record two bytes into the second chunk.
  EXPECT_EQ(seqqual(*it).chunks().front().data(), good.quality().chunks()[1].data() + 2);
  // An empty name leaves the header starting with the blank.
  EXPECT_EQ(failureOf([&] { ++it; }),
            "Couldn't match key in sequence  qclip: 1..6 (TTTT vs. TCAG)!");

  auto none = sffToSequence(fileOf("TCAG", {}));
  EXPECT_EQ(none.begin(), none.end());
}

// A read is decoded only when its record is asked for.
TEST(ReadsAsRecords, ReadsAreDecodedOnlyWhenTheirRecordIsAskedFor) {
  // The header announces two reads, but only one follows, plus the two-byte start of a second read
  // header; SFF::get still succeeds because the reads are parsed on demand.
  const std::string file = fixture::commonHeader(2, "TACG", "TCAG") +
                           fixture::readBlock("r1", 4, "TCAGA") + testutil::be16(24);
  Quarnel::support::BEReader r{bytes(file)};
  auto records = sffToSequence(SFF::get(r).value);
  auto it = records.begin();
  // The fixture read has clips 5..0, so no base is upper case and the single base after the key
  // shows as "a".
  EXPECT_EQ(seqheader(*it).str(), "r1 qclip: 5..0");
  EXPECT_EQ(seqdata(*it).str(), "a");
  // Advancing needs the second read's header, which runs past the end of the file; the failure
  // text is what testutil::tooFewBytes gives for file.size() + 2.
  EXPECT_EQ(failureOf([&] { ++it; }), testutil::tooFewBytes(file.size() + 2));
}

TEST(ReadsAsRecords, Latin1CaseMappingKeepsTheLow8Bits) {
  for (int b = 0; b < 256; ++b) {
    const auto u = static_cast<std::uint8_t>(b);
    // Upper-case Latin-1 letters are A-Z and 0xC0-0xDE without the multiplication sign 0xD7; lower
    // case mirrors this 0x20 higher, without the division sign 0xF7.
    const bool upperLetter = (b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xDE && b != 0xD7);
    const bool lowerLetter = (b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xFE && b != 0xF7);
    EXPECT_EQ(toLowerLatin1(u), upperLetter ? b + 0x20 : b) << b;
    // The micro sign and y with diaeresis have upper forms outside Latin-1 (U+039C and U+0178),
    // and only their low 8 bits, 0x9C and 0x78, are kept.
    const int upper = lowerLetter ? b - 0x20 : b == 0xB5 ? 0x9C : b == 0xFF ? 0x78 : b;
    EXPECT_EQ(toUpperLatin1(u), upper) << b;
  }
}

// ---- Text dumps --------------------------------------------------------------

const std::string kCommonDump =
    "Common Header:\n\n"
    "    index_off:\t-5\tindex_len:\t764\n"
    "    num_reads:\t2\n"
    "    key_len:\t4\tflow_len:\t-1\n"
    "    format\t:255\n"
    "    flow\t:TA\xE9G\n"
    "    key\t:TCAG\n"
    "    \n";

// A locale facet that groups digits with commas; the formatting test imbues it to show that dumps
// ignore the stream's settings.
struct GroupThousands : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

// The dump prints fields exactly as stored: signed numbers, and flow and key bytes written raw,
// even with a flow count of -1 beside four flow characters.
CommonHeader commonHeader() {
  return CommonHeader(-5, 764, 2, 4, -1, 255, bytes("TA\xE9G"), bytes("TCAG"));
}

// The name holds a NUL and a newline, the right adapter clip is 300 beside three bases, and the
// index and quality have bytes above 127, so the dump shows every field written unescaped, with
// index and quality as unsigned numbers.
ReadBlock dumpedBlock() {
  return ReadBlock(ReadHeader(3, 3, 5, -1, 0, 300, bytes("r\0\n"sv)),
                   bytes(byteString({0x00, 0x65, 0xFF, 0xFD, 0x80, 0x00})),
                   bytes(byteString({1, 0, 200})), testutil::chunked("AC\xFF", {1}),
                   testutil::chunked(byteString({0, 40, 255}), {2}));
}

// The "s" suffix keeps the bytes after the name's embedded NUL; the read name line ends with the
// name's own newline followed by the line's.
const std::string kBlockDump =
    "    Read Header:\n"
    "        name_len:\t3\n"
    "        num_bases:\t3\n"
    "        clip_qual:\t5...-1\n"
    "        clip_adap:\t0...300\n"
    "        read name:\tr\0\n\n"
    "        \n"
    "     flowgram:\t[101,-3,-32768]\n"
    "     index:\t1 0 200\n"
    "     bases:\tAC\xFF\n"
    "     quality:\t0 40 255\n"
    "     \n"s;

TEST(Dumps, RecordsAreWrittenFieldByFieldUnescaped) {
  // Confirms the literal kept its final newline, which it would lose if it were cut at the
  // embedded NUL.
  ASSERT_EQ(kBlockDump.back(), '\n');
  EXPECT_EQ(show(commonHeader()), kCommonDump);
  EXPECT_EQ(show(dumpedBlock()), kBlockDump);
  // A read header's dump is exactly the block dump up to the flowgram line.
  EXPECT_EQ(show(dumpedBlock().read_header()),
            kBlockDump.substr(0, kBlockDump.find("     flowgram")));

  // An empty block keeps every label and line, with empty brackets for the flowgram.
  const ReadBlock empty(ReadHeader(0, 0, 0, 0, 0, 0, {}), {}, {}, {}, {});
  EXPECT_EQ(show(empty),
            "    Read Header:\n        name_len:\t0\n        num_bases:\t0\n"
            "        clip_qual:\t0...0\n        clip_adap:\t0...0\n        read name:\t\n        \n"
            "     flowgram:\t[]\n     index:\t\n     bases:\t\n     quality:\t\n     \n");
}

TEST(Dumps, AFileIsItsHeaderThenItsReads) {
  // With no reads the dump ends at the "Read Blocks:" heading; each block follows with no
  // separator.
  EXPECT_EQ(show(SFF{commonHeader(), ReadBlocks()}), kCommonDump + "Read Blocks:\n\n");
  EXPECT_EQ(show(SFF{commonHeader(), ReadBlocks({dumpedBlock(), dumpedBlock()})}),
            kCommonDump + "Read Blocks:\n\n" + kBlockDump + kBlockDump);
}

TEST(Dumps, ListsAndPrecedence) {
  // Blocks in a list are joined by a comma placed after each block's final newline.
  EXPECT_EQ(showList(std::vector<ReadBlock>{dumpedBlock(), dumpedBlock()}, "!"),
            "[" + kBlockDump + "," + kBlockDump + "]!");
  EXPECT_EQ(showList(std::vector<ReadHeader>{}, "tail"), "[]tail");
  // Precedence never parenthesizes a common header; the tail is simply appended.
  EXPECT_EQ(showsPrec(11, commonHeader(), "x"), kCommonDump + "x");
  EXPECT_EQ(showsPrec(0, commonHeader(), ""), kCommonDump);
}

// The text before a failing field is out when the failure is raised.
TEST(Dumps, TextBeforeAFailureStands) {
  std::ostringstream out;
  const ReadBlock odd(ReadHeader(0, 0, 0, 0, 0, 0, {}), bytes(byteString({0x00, 0x65, 0xFF})), {},
                      {}, {});
  // The dump writes to the stream as it goes, so the complete value 101 is already out when the
  // unpaired byte fails.
  EXPECT_EQ(failureOf([&] { show(out, odd); }), "odd flowgram length?!");
  EXPECT_TRUE(out.str().ends_with("     flowgram:\t[101")) << out.str();

  std::ostringstream single;
  const ReadBlock one(ReadHeader(0, 0, 0, 0, 0, 0, {}), bytes("\x01"), {}, {}, {});
  EXPECT_EQ(failureOf([&] { show(single, one); }), "odd flowgram length?!");
  EXPECT_TRUE(single.str().ends_with("     flowgram:\t")) << single.str();

  // A header decoded from nothing fails at its first field.
  std::ostringstream cut;
  Quarnel::support::BEReader r{ByteString()};
  const SFF file = SFF::get(r).value;
  EXPECT_EQ(failureOf([&] { show(cut, file); }), testutil::tooFewBytes(4));
  // Only the heading and the first label precede the failure.
  EXPECT_EQ(cut.str(), "Common Header:\n\n    index_off:\t");
}

// ---- Round-trip self-check ---------------------------------------------------

// The dump of a well-formed file's common header and first `reads` reads, made
// straight from the file's bytes, with the length the encoder gives them.
struct Expected {
  std::string dump;
  // Bytes the encoder would produce for the common header and the dumped reads, each section
  // including its testutil::pad8 padding; the copy's failure offsets are derived from it.
  std::int64_t encodedLength = 0;
};

Expected dumpFromBytes(const std::string& f, int reads, bool indexZeroed) {
  // u reads n bytes big-endian at a file offset; s16 and s32 reinterpret them as signed, matching
  // how the dump prints header numbers.
  auto u = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(f[at + i]);
    return v;
  };
  auto s16 = [&](std::size_t at) { return std::to_string(static_cast<std::int16_t>(u(at, 2))); };
  auto s32 = [&](std::size_t at) { return std::to_string(static_cast<std::int32_t>(u(at, 4))); };
  auto padded = [](std::uint64_t n) { return static_cast<std::int64_t>(n + testutil::pad8(n)); };
  // The common header stores the index offset at 8 (8 bytes), index length at 16, read count at
  // 20, header length at 24, key length at 26, flow count at 28, format at 30, flow characters
  // from 31 and the key right after them.
  const std::uint64_t keyLength = u(26, 2), flows = u(28, 2);
  Expected e;
  e.dump = "Common Header:\n\n    index_off:\t" +
           (indexZeroed ? "0" : std::to_string(static_cast<std::int64_t>(u(8, 8)))) +
           "\tindex_len:\t" + (indexZeroed ? "0" : s32(16)) + "\n    num_reads:\t" + s32(20) +
           "\n    key_len:\t" + s16(26) + "\tflow_len:\t" + s16(28) +
           "\n    format\t:" + std::to_string(u(30, 1)) + "\n    flow\t:" + f.substr(31, flows) +
           "\n    key\t:" + f.substr(31 + flows, keyLength) + "\n    \n" + "Read Blocks:\n\n";
  // The encoder's common header is 31 fixed bytes plus flow and key characters, padded; reading
  // starts at the header length stored at offset 24, not at this computed length.
  e.encodedLength = padded(31 + flows + keyLength);
  std::size_t at = u(24, 2);
  for (int k = 0; k < reads; ++k) {
    // Each read header stores its own length at +0, name length at +2, base count at +4 (4 bytes),
    // quality clips at +8 and +10, adapter clips at +12 and +14, and the name from +16.
    const std::uint64_t headerLength = u(at, 2), nameLength = u(at + 2, 2), n = u(at + 4, 4);
    e.dump += "    Read Header:\n        name_len:\t" + s16(at + 2) + "\n        num_bases:\t" +
              s32(at + 4) + "\n        clip_qual:\t" + s16(at + 8) + "..." + s16(at + 10) +
              "\n        clip_adap:\t" + s16(at + 12) + "..." + s16(at + 14) +
              "\n        read name:\t" + f.substr(at + 16, nameLength) + "\n        \n";
    // The data section follows: two bytes per flow of flowgram, then n index bytes, n bases and n
    // quality bytes, padded together.
    at += headerLength;
    std::string values, index, quality;
    for (std::uint64_t i = 0; i < flows; ++i) {
      values += (i ? "," : "") + s16(at + 2 * i);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      index += (i ? " " : "") + std::to_string(u(at + 2 * flows + i, 1));
      quality += (i ? " " : "") + std::to_string(u(at + 2 * flows + 2 * n + i, 1));
    }
    e.dump += "     flowgram:\t[" + values + "]\n     index:\t" + index + "\n     bases:\t" +
              f.substr(at + 2 * flows + n, n) + "\n     quality:\t" + quality + "\n     \n";
    // The expected encoded size uses 16 plus the name, padded, rather than the stored header
    // length that is used to walk the file.
    e.encodedLength += padded(16 + nameLength) + padded(2 * flows + 3 * n);
    at += padded(2 * flows + 3 * n);
  }
  return e;
}

// Returns whatever test wrote before any failure; without a failure pointer an exception counts as
// a test failure, otherwise its message is handed back for comparison.
std::string runTest(const std::string& path, std::string* failure = nullptr) {
  std::ostringstream out;
  try {
    test(path, out);
  } catch (const std::exception& e) {
    if (!failure)
      ADD_FAILURE() << "unexpected failure: " << Quarnel::support::messageOf(e);
    else
      *failure = Quarnel::support::messageOf(e);
  }
  return out.str();
}

TEST(SelfCheck, AOneReadFileDumpsTheSameTwiceButForTheIndex) {
  SKIP_WITHOUT_TESTDATA(path, "qiime_test.sff");
  const std::string file = testutil::readFile(path);
  // The read-count field at offset 20 must be 1 for the expected output to cover the whole file.
  ASSERT_EQ(file.substr(20, 4), testutil::be32(1));
  // A one-read file produces both dumps in full, the second with index offset and length 0, and
  // each is followed by a newline.
  EXPECT_EQ(runTest(path),
            dumpFromBytes(file, 1, false).dump + "\n\n" + dumpFromBytes(file, 1, true).dump + "\n");
}

// The decoded copy expects the file's read count but holds two reads.
TEST(SelfCheck, AFileOfMoreThanTwoReadsFailsAtTheCopysThirdRead) {
  SKIP_WITHOUT_TESTDATA(path, "E3MFGYR02_random_10_reads.sff");
  const std::string file = testutil::readFile(path);
  // Both passes dump two reads; the copy then fails two bytes past its encoded length, where a
  // third read header's first field would be, so the trailing newline never appears.
  const Expected first = dumpFromBytes(file, 2, false), second = dumpFromBytes(file, 2, true);
  std::string failure;
  EXPECT_EQ(runTest(path, &failure), first.dump + "\n\n" + second.dump);
  EXPECT_EQ(failure, testutil::tooFewBytes(second.encodedLength + 2));
}

TEST(SelfCheck, MadeUpFiles) {
  testutil::TempDir dir;
  const std::string twoReads = fixture::commonHeader(5, "TACG", "TCAG") +
                               fixture::readBlock("r1", 4, "TCAGA") +
                               fixture::readBlock("r2", 4, "TCAGCC");
  struct Case {
    std::string name, bytes, output, failure;
  };
  // twoReads announces five reads, so its expected dumps stop after the second read.
  const Expected five = dumpFromBytes(twoReads, 2, true);
  const std::string readOne = fixture::readBlock("r1", 4, "TCAGA");
  const std::string two = fixture::commonHeader(2, "TACG", "TCAG", 1234, 56) + readOne +
                          fixture::readBlock("r2", 4, "TCAGCC");
  const std::string twoDumps =
      dumpFromBytes(two, 2, false).dump + "\n\n" + dumpFromBytes(two, 2, true).dump + "\n";
  // The second read's flowgram starts after the 40-byte padded common header (31 + 4 + 4 = 39),
  // the first read and the second read's 24-byte header; its four flows need 8 bytes, so a cut 3
  // bytes in fails at secondFlowgram + 8.
  const std::size_t secondFlowgram = 40 + readOne.size() + 24;
  // Dropping the last six bytes removes only the second read's trailing padding (2·4 + 3·6 = 26,
  // padded to 32), and the output is unchanged; bytes after the last read are ignored.
  for (const Case& c : std::vector<Case>{
           {"empty", "", "Common Header:\n\n    index_off:\t", testutil::tooFewBytes(4)},
           {"no-reads", fixture::commonHeader(0, "TACG", "TCAG", 77, 9),
            dumpFromBytes(fixture::commonHeader(0, "TACG", "TCAG", 77, 9), 0, false).dump + "\n\n" +
                dumpFromBytes(fixture::commonHeader(0, "TACG", "TCAG"), 0, true).dump + "\n",
            ""},
           {"negative-count", fixture::commonHeader(-1, "TACG", "TCAG"),
            dumpFromBytes(fixture::commonHeader(-1, "TACG", "TCAG"), 0, false).dump + "\n\n" +
                dumpFromBytes(fixture::commonHeader(-1, "TACG", "TCAG"), 0, true).dump + "\n",
            ""},
           // Only the first two reads are read from the file: a damaged third one
           // goes unnoticed, and the copy fails where its third read would start.
           {"third-read-damaged", twoReads + "\xFF\xFF garbage", five.dump + "\n\n" + five.dump,
            testutil::tooFewBytes(five.encodedLength + 2)},
           // Two reads announced and held: the dumps differ only on the index line.
           {"two-reads", two, twoDumps, ""},
           {"last-padding-missing", two.substr(0, two.size() - 6), twoDumps, ""},
           {"index-and-garbage-after", two + "\xFF\xFF" + std::string(100, 'x'), twoDumps, ""},
           // A read cut inside its flowgram fails as a whole, before its dump starts.
           {"cut-in-second-flowgram", two.substr(0, secondFlowgram + 3),
            dumpFromBytes(two, 1, false).dump, testutil::tooFewBytes(secondFlowgram + 8)},
       }) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / c.name).string();
    testutil::writeFile(path, c.bytes);
    std::string failure;
    // Both the partial output and the failure text are compared; an empty failure means test
    // finished normally.
    EXPECT_EQ(runTest(path, &failure), c.output);
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(Dumps, NumbersAndTextIgnoreTheStreamsFormatting) {
  std::ostringstream out;
  // The locale groups digits and the stream is set to hex, explicit plus signs, width 30 and fill
  // '*'; the dump must come out identical, so none of these settings may reach the numbers or the
  // text.
  out.imbue(std::locale(out.getloc(), new GroupThousands));
  out << std::hex << std::showpos << std::setw(30) << std::setfill('*');
  show(out, commonHeader());
  EXPECT_EQ(out.str(), kCommonDump);
}

TEST(SelfCheck, LeavesNoDescriptorOpen) {
  testutil::TempDir dir;
  const std::string path = (dir / "two.sff").string();
  testutil::writeFile(path, fixture::commonHeader(2, "TACG", "TCAG") +
                                fixture::readBlock("r1", 4, "TCAGA") +
                                fixture::readBlock("r2", 4, "TCAGCC"));
  // Descriptors are counted before and after ten thousand runs; a file handle kept by any run
  // would raise the count.
  const std::size_t before = testutil::openDescriptors();
  for (int i = 0; i < 10000; ++i) {
    std::ostringstream out;
    test(path, out);
  }
  EXPECT_EQ(testutil::openDescriptors(), before);
}

TEST(SelfCheck, AFailedOpenWritesNothing) {
  testutil::TempDir dir;
  const std::string missing = (dir / "missing.sff").string();
  std::string failure;
  // A file that cannot be opened leaves the output empty, and the message gives the path, the
  // operation and the system's error text.
  EXPECT_EQ(runTest(missing, &failure), "");
  EXPECT_EQ(failure, missing + ": openBinaryFile: does not exist (No such file or directory)");
}

}  // namespace

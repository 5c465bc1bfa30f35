// The SFF records, the header decoders, the standard reader, the encoders, the
// read-header finder, the recovering reader and the writers: byte fixtures
// written out here, and the real files of the shared test data.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "TestUtil.hpp"
#include "support/Failure.hpp"

namespace {

using Quarnel::Sequence::CommonHeader;
using Quarnel::Sequence::Decoded;
using Quarnel::Sequence::decodeInSequence;
using Quarnel::Sequence::getReadBlock;
using Quarnel::Sequence::PartialReadHeader;
using Quarnel::Sequence::RBI;
using Quarnel::Sequence::ReadBlock;
using Quarnel::Sequence::ReadBlocks;
using Quarnel::Sequence::ReadHeader;
using Quarnel::Sequence::readSFF;
using Quarnel::Sequence::RSFF;
using Quarnel::Sequence::SFF;
using support::BEReader;
using support::Lazy;
using support::BEWriter;
using support::ByteString;
using support::ChunkedBytes;
using testutil::be16;
using testutil::be32;
using testutil::be64;
using testutil::bytes;
using testutil::failureOf;
using testutil::joined;
using testutil::sizes;
using testutil::TempDir;
using testutil::tooFewBytes;
using testutil::zeros;

using Sizes = std::vector<std::size_t>;

// Two bytes placed right after what a decoder should consume, to see where it stopped.
const std::string kMarker = "\xAB\xCD";
constexpr std::int16_t kMarkerValue = static_cast<std::int16_t>(0xABCD);

const std::string kFlow = "TACG";
const std::string kKey = "TCAG";

// The 31 fixed bytes of a common header, every field as given (the header length too).
std::string headerFields(std::int64_t numReads, std::int64_t headerLength, std::int64_t keyLength,
                         std::int64_t flowLength, std::uint8_t fmt = 1,
                         std::int64_t indexOffset = 0, std::int64_t indexLength = 0) {
  return fixture::CommonHeader{.numReads = numReads,
                               .indexOffset = indexOffset,
                               .indexLength = indexLength,
                               .flowgramFormat = fmt,
                               .headerLength = headerLength,
                               .keyLength = keyLength,
                               .flowLength = flowLength}
      .fixed();
}

// The 16 fixed bytes of a read header, every field as given.
std::string readHeaderFields(std::int64_t headerLength, std::int64_t nameLength,
                             std::int64_t numBases, std::int64_t clipQualLeft = 5,
                             std::int64_t clipQualRight = 0, std::int64_t clipAdapterLeft = 0,
                             std::int64_t clipAdapterRight = 0) {
  return fixture::ReadHeader{.numBases = numBases,
                             .clipQualLeft = clipQualLeft,
                             .clipQualRight = clipQualRight,
                             .clipAdapterLeft = clipAdapterLeft,
                             .clipAdapterRight = clipAdapterRight,
                             .headerLength = headerLength,
                             .nameLength = nameLength}
      .fixed();
}

std::string flowChars(std::size_t n) {
  return fixture::flowChars(n, kFlow);
}

// n distinct-looking bytes (so that a shifted or reordered copy shows).
std::string pattern(std::size_t n, char first = 'a') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(first + i % 23);
  return out;
}

// A file of 4 flows (TACG) and key TCAG: a 40-byte common header, then the blocks.
std::string smallFile(std::int32_t numReads, const std::vector<std::string>& blocks) {
  std::string out = fixture::commonHeader(numReads, kFlow, kKey);
  for (const auto& b : blocks) out += b;
  return out;
}
std::string block(std::string_view name, std::string_view bases) {
  return fixture::readBlock(name, 4, bases);
}

// Checks a decoded read against the block fixture::readBlock(name, 4, bases) stores.
void expectRead(const ReadBlock& b, std::string_view name, std::string_view bases) {
  const std::string fixture = block(name, bases);
  const std::size_t n = bases.size();
  const std::size_t data = 16 + name.size() + testutil::pad8(16 + name.size());
  const ReadHeader& h = b.read_header();
  EXPECT_EQ(h.name_length(), static_cast<std::int16_t>(name.size()));
  EXPECT_EQ(h.num_bases(), static_cast<std::int32_t>(n));
  EXPECT_EQ(h.clip_qual_left(), 5);
  EXPECT_EQ(h.clip_qual_right(), 0);
  EXPECT_EQ(h.clip_adapter_left(), 0);
  EXPECT_EQ(h.clip_adapter_right(), 0);
  EXPECT_EQ(h.read_name().view(), name);
  EXPECT_EQ(b.flow_data().view(), fixture.substr(data, 8));
  EXPECT_EQ(b.flow_index().view(), fixture.substr(data + 8, n));
  EXPECT_EQ(b.bases().str(), bases);
  EXPECT_EQ(b.quality().str(), fixture.substr(data + 8 + 2 * n, n));
}

// Read k (from 1); using it decodes reads 1 to k - 1 first.
ReadBlock readAt(const SFF& file, int k) {
  auto it = file.read_blocks.begin();
  for (int i = 1; i < k; ++i) ++it;
  return *it;
}

struct DecodedWay {
  std::string how;
  SFF sff;
};

// The standard reader over the same bytes in three ways: in memory in one
// chunk, in memory in 5-byte chunks (so that fields straddle chunk boundaries),
// and from a file through readSFF.
std::vector<DecodedWay> decodeEveryWay(const std::string& input, const TempDir& dir) {
  std::vector<DecodedWay> out;
  out.push_back({"one chunk", SFF::get(BEReader(bytes(input))).value});
  std::vector<std::size_t> cuts;
  for (std::size_t c = 5; c < input.size(); c += 5) cuts.push_back(c);
  out.push_back({"5-byte chunks", SFF::get(BEReader(testutil::chunked(input, cuts))).value});
  const auto path = dir / "input.sff";
  testutil::writeFile(path, input);
  out.push_back({"readSFF", readSFF(path.string())});
  return out;
}

// Hands out the given chunks, then fails when asked for more: shows that a
// reader never looks past them.
class Tripwire final : public support::ChunkSource {
 public:
  explicit Tripwire(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  ByteString read(std::int64_t) override {
    if (next_ == chunks_.size()) throw support::Failure("read past the bytes it needed");
    return bytes(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

struct Encoded {
  std::vector<ByteString> chunks;  // handed out before the end or the failure
  std::string failure;             // "" when the encoding finished
};

Encoded encodeCatching(const std::function<void(BEWriter&)>& encode) {
  Encoded out;
  BEWriter w([&out](const ByteString& c) { out.chunks.push_back(c); });
  try {
    encode(w);
    w.finish();
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

std::string magicMessage(std::string_view got) {
  return "Incorrect magic number - got " + std::string(got) + ", expected 2e736666";
}

// ---- Common header decoder ------------------------------------------------------

TEST(SFFCommonHeaderGet, AWrongMagicNumberIsShownAsPaddedLowerCaseHex) {
  struct Case {
    std::string magic;
    std::string shown;
  };
  const Case cases[] = {
      {"abcd", "61626364"},
      {std::string("\0\0\0\1", 4), "       1"},
      {"\xFF\xFF\xFF\xFE", "fffffffe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Only the four bytes: the magic check comes before the version is read.
    const CommonHeader h = CommonHeader::get(BEReader(bytes(c.magic))).value;
    EXPECT_EQ(failureOf([&] { h.num_reads(); }), magicMessage(c.shown));
  }
}

TEST(SFFCommonHeaderGet, AnUnsupportedVersionIsShownInSignedDecimal) {
  struct Case {
    std::int64_t version;
    std::string shown;
  };
  for (const auto& c : {Case{2, "2"}, Case{0xFFFFFFFF, "-1"}, Case{0, "0"}}) {
    SCOPED_TRACE(c.shown);
    const CommonHeader h = CommonHeader::get(BEReader(bytes(".sff" + be32(c.version)))).value;
    EXPECT_EQ(failureOf([&] { h.index_offset(); }),
              "Unexpected version - got " + c.shown + ", supported are: 1");
  }
}

TEST(SFFCommonHeaderGet, AWrongMagicNumberSurfacesAtEveryUseAndNotBefore) {
  const std::string input =
      "abcd" + fixture::commonHeader(1, kFlow, kKey).substr(4) + block("r1", "ACG");
  auto [h, rest] = CommonHeader::get(BEReader(bytes(input)));  // reads nothing yet
  const std::string expected = magicMessage("61626364");
  EXPECT_EQ(failureOf([&] { h.num_reads(); }), expected);
  EXPECT_EQ(failureOf([&] { h.num_reads(); }), expected);
  EXPECT_EQ(failureOf([&] { h.index_offset(); }), expected);
  EXPECT_EQ(failureOf([&] { h.flow(); }), expected);
  EXPECT_EQ(failureOf([&] { rest.get(); }), expected);

  // The same inside a whole file: building the SFF does not fail, its uses do.
  SFF file = SFF::get(BEReader(bytes(input))).value;
  EXPECT_EQ(failureOf([&] { file.read_blocks.size(); }), expected);
  EXPECT_EQ(failureOf([&] { *file.read_blocks.begin(); }), expected);
  EXPECT_EQ(failureOf([&] { file.common_header.key(); }), expected);
}

// A well-formed 40-byte header (F = K = 4) cut at every length: each field is
// usable when the steps up to it lie inside the cut, and otherwise fails at the
// end of the first step that does not, also after later and earlier uses.
TEST(SFFCommonHeaderGet, ShortInputFailsAtTheEndOfTheFirstMissingStep) {
  const std::string full = fixture::commonHeader(7, kFlow, kKey, 0x0102030405060708, 99);
  ASSERT_EQ(full.size(), 40u);
  // Where each step ends: magic, version, index offset, index length, number of
  // reads, header length, key length, flow count, format, flow, key, padding.
  const std::int64_t stepEnds[] = {4, 8, 16, 20, 24, 26, 28, 30, 31, 35, 39, 40};

  struct Use {
    const char* field;
    std::int64_t end;  // the end of the last step it needs
    std::function<std::string(const CommonHeader&, const Lazy<BEReader>&)> value;
  };
  const std::vector<Use> uses = {
      {"index_offset", 16,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.index_offset()); }},
      {"index_length", 20,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.index_length()); }},
      {"num_reads", 24,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.num_reads()); }},
      {"key_length", 28,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.key_length()); }},
      {"flow_length", 30,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.flow_length()); }},
      {"flowgram_fmt", 31,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.flowgram_fmt()); }},
      {"flow", 35, [](const CommonHeader& h, const Lazy<BEReader>&) { return h.flow().str(); }},
      {"key", 39, [](const CommonHeader& h, const Lazy<BEReader>&) { return h.key().str(); }},
      {"position after", 40,
       [](const CommonHeader&, const Lazy<BEReader>& rest) {
         return std::to_string(rest.get().position());
       }},
  };
  const std::vector<std::string> values = {
      "72623859790382856", "99", "7", "4", "4", "1", "TACG", "TCAG", "40"};

  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE("input of " + std::to_string(cut) + " bytes");
    const auto missing =
        std::find_if(std::begin(stepEnds), std::end(stepEnds),
                     [&](std::int64_t e) { return e > static_cast<std::int64_t>(cut); });
    const std::int64_t firstMissing = missing == std::end(stepEnds) ? 0 : *missing;
    auto [h, rest] = CommonHeader::get(BEReader(bytes(full.substr(0, cut))));
    auto check = [&](std::size_t i) {
      SCOPED_TRACE(uses[i].field);
      if (uses[i].end <= static_cast<std::int64_t>(cut)) {
        EXPECT_EQ(uses[i].value(h, rest), values[i]);
      } else {
        EXPECT_EQ(failureOf([&] { uses[i].value(h, rest); }), tooFewBytes(firstMissing));
      }
    };
    // The last field first, then from the first on: a failure never spoils the
    // fields before it.
    for (std::size_t i = uses.size(); i-- > 0;) check(i);
    for (std::size_t i = 0; i < uses.size(); ++i) check(i);
  }
}

TEST(SFFCommonHeaderGet, PaddingSkipFollowsTheStoredHeaderLengthIn16Bits) {
  struct Case {
    const char* what;
    std::int64_t headerLength, flowLength;
    std::size_t flowBytes, padBytes;  // as stored after the 31 fixed bytes (the key has 4)
    std::int64_t position;            // after the header
  };
  const Case cases[] = {
      {"440 with 400 flows skips 5", 440, 400, 400, 5, 440},
      {"exactly 31 + F + K skips nothing", 39, 4, 4, 0, 39},
      // The next block starts at offset 39 while the position says 0.
      {"0 moves the position back by 39", 0, 4, 4, 0, 0},
      {"0x8000 wraps to a 32729-byte skip", 0x8000, 4, 4, 32729, 32768},
      // Nothing is read for the flow, and 6 bytes are skipped: 41 bytes, position 40.
      {"flow count 0xFFFF reads no flow", 40, 0xFFFF, 0, 6, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Padding bytes are never checked, so they are not zero here.
    const std::string header = headerFields(1, c.headerLength, 4, c.flowLength) +
                               flowChars(c.flowBytes) + kKey + std::string(c.padBytes, '\xEE');
    auto [h, rest] = CommonHeader::get(BEReader(bytes(header + kMarker)));
    EXPECT_EQ(h.flow().str(), flowChars(c.flowBytes));
    EXPECT_EQ(h.key().str(), kKey);
    BEReader r = rest.get();
    EXPECT_EQ(r.position(), c.position);
    EXPECT_EQ(r.i16(), kMarkerValue);

    // Without the marker, the next read's failure counts from the same position.
    BEReader bare = CommonHeader::get(BEReader(bytes(header))).rest.get();
    EXPECT_EQ(failureOf([&] { bare.i16(); }), tooFewBytes(c.position + 2));
  }
}

TEST(SFFCommonHeaderGet, AShortPaddingFailsOnlyThePositionAfterTheHeader) {
  // 0x8000 with F = K = 4 asks for 32729 padding bytes; one is missing.
  auto [h, rest] =
      CommonHeader::get(BEReader(bytes(headerFields(1, 0x8000, 4, 4) + kFlow + kKey + zeros(32728))));
  EXPECT_EQ(h.key().str(), kKey);
  EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(32768));
  EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(32768));
  EXPECT_EQ(h.flow().str(), kFlow);
}

TEST(SFFCommonHeaderGet, FieldsHoldTheStoredBitsWithTheirSign) {
  const std::string input = headerFields(0xFFFFFFFF, 40, 0x8000, 0x8001, 0xFF,
                                         std::numeric_limits<std::int64_t>::min(), 0xFFFFFFFF);
  const CommonHeader h = CommonHeader::get(BEReader(bytes(input))).value;
  EXPECT_EQ(h.index_offset(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(h.index_length(), -1);
  EXPECT_EQ(h.num_reads(), -1);
  EXPECT_EQ(h.key_length(), -32768);
  EXPECT_EQ(h.flow_length(), -32767);
  EXPECT_EQ(h.flowgram_fmt(), 255);
  // Negative lengths read nothing: the strings are empty, not a failure.
  EXPECT_TRUE(h.flow().empty());
  EXPECT_TRUE(h.key().empty());
}

// ---- Read header decoder ----------------------------------------------------------

TEST(SFFReadHeaderGet, PaddingSkipFollowsTheStoredReadHeaderLength) {
  struct Case {
    const char* what;
    std::int64_t headerLength, nameLength;
    std::string name;
    std::size_t padBytes;
    std::int64_t position;
  };
  const Case cases[] = {
      {"24 with a 2-byte name skips 6", 24, 2, "r1", 6, 24},
      {"18 with a 2-byte name skips nothing", 18, 2, "r1", 0, 18},
      {"0 moves the position back by 18", 0, 2, "r1", 0, 0},
      // d = 16 - 15 = 1: 17 bytes taken, position 16.
      {"name length 0xFFFF reads no name", 16, 0xFFFF, "", 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string header =
        readHeaderFields(c.headerLength, c.nameLength, 3, 1, -1, 0x1234, 0x8000) + c.name +
        std::string(c.padBytes, '\xEE');
    auto [h, rest] = ReadHeader::get(BEReader(bytes(header + kMarker)));
    EXPECT_EQ(h.name_length(), static_cast<std::int16_t>(c.nameLength));
    EXPECT_EQ(h.num_bases(), 3);
    EXPECT_EQ(h.clip_qual_left(), 1);
    EXPECT_EQ(h.clip_qual_right(), -1);
    EXPECT_EQ(h.clip_adapter_left(), 0x1234);
    EXPECT_EQ(h.clip_adapter_right(), -32768);
    EXPECT_EQ(h.read_name().str(), c.name);
    BEReader r = rest.get();
    EXPECT_EQ(r.position(), c.position);
    EXPECT_EQ(r.i16(), kMarkerValue);
  }
}

TEST(SFFReadHeaderGet, FieldsAreDecodedOnUseAndKeepTheirValuesAfterAFailure) {
  // Only the first 8 bytes: the header length, name length and base count.
  auto [h, cut] = ReadHeader::get(BEReader(bytes(readHeaderFields(24, 2, 0x80000000).substr(0, 8))));
  EXPECT_EQ(h.num_bases(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(failureOf([&] { h.clip_qual_left(); }), tooFewBytes(10));
  EXPECT_EQ(failureOf([&] { h.read_name(); }), tooFewBytes(10));
  EXPECT_EQ(failureOf([&] { cut.get(); }), tooFewBytes(10));
  EXPECT_EQ(h.name_length(), 2);

  // Name present, padding cut: only the position after the header fails.
  auto [h2, noPad] = ReadHeader::get(BEReader(bytes(readHeaderFields(24, 2, 3) + "r1" + zeros(5))));
  EXPECT_EQ(h2.read_name().str(), "r1");
  EXPECT_EQ(failureOf([&] { noPad.get(); }), tooFewBytes(24));
  EXPECT_EQ(h2.clip_adapter_right(), 0);

  // A name cut short fails at the name's end.
  const ReadHeader h3 =
      ReadHeader::get(BEReader(bytes(readHeaderFields(32, 14, 3) + "E3MFGYR"))).value;
  EXPECT_EQ(h3.clip_adapter_right(), 0);
  EXPECT_EQ(failureOf([&] { h3.read_name(); }), tooFewBytes(30));
}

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
  auto [values, rest] =
      decodeInSequence<std::int16_t>(decoders, BEReader(bytes(be16(11) + be16(22) + be16(33) + be16(44))));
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

// ---- Encoders ---------------------------------------------------------------------

TEST(SFFCommonHeaderPut, HeaderLengthAndPaddingComeFromTheLengthFields) {
  struct Case {
    const char* what;
    std::int16_t flowLength, keyLength;
    std::size_t flowBytes, keyBytes;  // the strings held
    std::int64_t headerLength;        // as written
    std::size_t padding;
    Sizes chunks;
  };
  const Case cases[] = {
      {"400 flows, key 4", 400, 4, 400, 4, 440, 5, {31, 400, 4, 5}},
      {"800 flows, key 4", 800, 4, 800, 4, 840, 5, {31, 800, 4, 5}},
      {"nothing: no hand-out inside", 0, 0, 0, 0, 32, 1, {32}},
      {"flow count -1, empty flow: 41 bytes", -1, 4, 0, 4, 40, 6, {31, 4, 6}},
      {"32767 flows wraps to 0x8028", 32767, 4, 0, 4, 0x8028, 6, {31, 4, 6}},
      {"a longer flow string is written whole", 4, 4, 6, 4, 40, 1, {31, 6, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flow = flowChars(c.flowBytes);
    const std::string key = kKey.substr(0, c.keyBytes);
    // The index fields held are not written: no index follows.
    CommonHeader h(12345, 678, 3, c.keyLength, c.flowLength, 0xFE, bytes(flow), bytes(key));
    const auto chunks = support::encodeToChunks([&](BEWriter& w) { h.put(w); });
    EXPECT_EQ(joined(chunks), headerFields(3, c.headerLength, c.keyLength, c.flowLength, 0xFE) +
                                  flow + key + zeros(c.padding));
    EXPECT_EQ(sizes(chunks), c.chunks);
  }
}

TEST(SFFCommonHeaderPut, IndexOffsetAndLengthAreWrittenAsZero) {
  const std::string stored =
      fixture::commonHeader(10, flowChars(400), kKey, /*indexOffset=*/12345, /*indexLength=*/678);
  const CommonHeader h = CommonHeader::get(BEReader(bytes(stored))).value;
  ASSERT_EQ(h.index_offset(), 12345);
  ASSERT_EQ(h.index_length(), 678);
  std::string expected = stored;
  std::fill(expected.begin() + 8, expected.begin() + 20, '\0');
  EXPECT_EQ(joined(support::encodeToChunks([&](BEWriter& w) { h.put(w); })), expected);
}

TEST(SFFReadHeaderPut, ReadHeaderLengthAndPaddingComeFromTheNameLength) {
  struct Case {
    std::int16_t nameLength;
    std::size_t nameBytes;
    std::int64_t headerLength;
    std::size_t padding;
    Sizes chunks;
  };
  const Case cases[] = {
      {14, 14, 32, 2, {16, 14, 2}},
      {16, 16, 32, 0, {16, 16}},
      {0, 0, 16, 0, {16}},
      {-1, 0, 16, 1, {17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name length " + std::to_string(c.nameLength));
    const std::string name = pattern(c.nameBytes, 'A');
    ReadHeader h(c.nameLength, -1, 5, -1, 0x1234, -32768, bytes(name));
    const auto chunks = support::encodeToChunks([&](BEWriter& w) { h.put(w); });
    EXPECT_EQ(joined(chunks),
              readHeaderFields(c.headerLength, c.nameLength, 0xFFFFFFFF, 5, -1, 0x1234, -32768) +
                  name + zeros(c.padding));
    EXPECT_EQ(sizes(chunks), c.chunks);
  }
}

TEST(SFFRBIPut, FillAndPaddingComeFromTheFlowAndBaseCounts) {
  struct Case {
    const char* what;
    std::int64_t flows;
    std::int32_t numBases;
    std::size_t flowDataBytes, perBaseBytes;  // as held
    std::size_t fill, padding;
  };
  const Case cases[] = {
      {"F 400, N 250: 1550", 400, 250, 800, 250, 0, 2},
      {"F 100, N 50: 350", 100, 50, 200, 50, 0, 2},
      {"F 4, N 0: 8", 4, 0, 8, 0, 0, 0},
      {"F -2, N 0: -4", -2, 0, 0, 0, 0, 4},
      {"F 4, N -1: 5", 4, -1, 8, 0, 0, 3},
      {"a short flowgram is zero-filled", 400, 250, 780, 250, 20, 2},
      {"a long flowgram is written whole", 400, 250, 820, 250, 0, 2},
      // Padding from 8 + 3 x 10 = 38, whatever the strings hold.
      {"a trimmed read is written as held", 4, 10, 8, 3, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flowData = pattern(c.flowDataBytes);
    const std::string flowIndex = std::string(c.perBaseBytes, '\1');
    const std::string bases = pattern(c.perBaseBytes, 'A');
    const std::string quality = pattern(c.perBaseBytes, '\x20');
    ReadBlock b(ReadHeader(2, c.numBases, 5, 0, 0, 0, bytes("r1")), bytes(flowData),
                bytes(flowIndex), testutil::chunked(bases), testutil::chunked(quality));
    const auto chunks = support::encodeToChunks([&](BEWriter& w) { RBI{c.flows, b}.put(w); });
    EXPECT_EQ(joined(chunks), readHeaderFields(24, 2, c.numBases) + "r1" + zeros(6) + flowData +
                                  zeros(c.fill) + flowIndex + bases + quality + zeros(c.padding));
  }
}

// One read of 250 bases after a 400-flow header, as a fresh writer hands it out.
TEST(SFFPut, AWholeFileGoesOutAsBufferPartsAndUncopiedStrings) {
  const std::string flow = flowChars(400);
  const std::string name = "E3MFGYR02JWQ7T";
  const ByteString flowgram = bytes(pattern(800));
  const ByteString flowIndex = bytes(std::string(250, '\1'));
  const ByteString bases1 = bytes(pattern(100, 'A')), bases2 = bytes(pattern(150, 'A'));
  const ByteString quality = bytes(pattern(250, '\x20'));
  ReadBlock b(ReadHeader(14, 250, 5, 240, 0, 0, bytes(name)), flowgram, flowIndex,
              ChunkedBytes(std::vector<ByteString>{bases1, bases2}), ChunkedBytes(quality));
  const ByteString flowBytes = bytes(flow), keyBytes = bytes(kKey);
  SFF file{CommonHeader(12345, 678, 1, 4, 400, 1, flowBytes, keyBytes),
           ReadBlocks(std::vector<ReadBlock>{b})};

  const auto chunks = support::encodeToChunks([&](BEWriter& w) { file.put(w); });
  EXPECT_EQ(sizes(chunks), (Sizes{31, 400, 4, 21, 14, 2, 800, 250, 100, 150, 250, 2}));
  EXPECT_EQ(joined(chunks), fixture::commonHeader(1, flow, kKey) +
                                readHeaderFields(32, 14, 250, 5, 240) + name + zeros(2) +
                                flowgram.str() + flowIndex.str() + bases1.str() + bases2.str() +
                                quality.str() + zeros(2));
  ASSERT_EQ(chunks.size(), 12u);
  // Byte strings go out as they are held, uncopied.
  EXPECT_EQ(chunks[1].data(), flowBytes.data());
  EXPECT_EQ(chunks[2].data(), keyBytes.data());
  EXPECT_EQ(chunks[6].data(), flowgram.data());
  EXPECT_EQ(chunks[7].data(), flowIndex.data());
  EXPECT_EQ(chunks[8].data(), bases1.data());
  EXPECT_EQ(chunks[9].data(), bases2.data());
  EXPECT_EQ(chunks[10].data(), quality.data());
}

TEST(SFFPut, TheReadCountIsWrittenAsHeldAndEveryBlockFollows) {
  std::vector<ReadBlock> blocks;
  for (const char* name : {"r1", "r2", "r3"})
    blocks.emplace_back(ReadHeader(2, 3, 5, 0, 0, 0, bytes(name)), bytes(pattern(8)),
                        bytes("\1\1\1"), testutil::chunked("ACG"),
                        testutil::chunked("\x14\x15\x16"));
  SFF file{CommonHeader(0, 0, 10, 4, 4, 1, bytes(kFlow), bytes(kKey)), ReadBlocks(blocks)};
  const std::string out = joined(support::encodeToChunks([&](BEWriter& w) { file.put(w); }));
  ASSERT_EQ(out.size(), 40u + 3 * 48);
  EXPECT_EQ(out.substr(20, 4), be32(10));
  EXPECT_EQ(out.substr(40 + 2 * 48 + 16, 2), "r3");
}

TEST(SFFPut, ARoundTripGivesTheInputWithoutItsIndex) {
  TempDir dir;
  const std::string reads = block("r1", "ACG") + block("read02", "ACGTACGT") +
                            block("read0003", "") + block("r4", pattern(40, 'A'));
  const std::string input =
      fixture::commonHeader(4, kFlow, kKey, 40 + static_cast<std::int64_t>(reads.size()), 16) +
      reads + ".srt" + be32(4) + "12345678";
  std::string expected = input.substr(0, 40 + reads.size());
  std::fill(expected.begin() + 8, expected.begin() + 20, '\0');
  for (const auto& d : decodeEveryWay(input, dir)) {
    SCOPED_TRACE(d.how);
    EXPECT_EQ(joined(support::encodeToChunks([&](BEWriter& w) { d.sff.put(w); })), expected);
  }
}

TEST(SFFPut, ReaderOnlyRecordsRefuseAndAppendNothing) {
  struct Case {
    const char* message;
    std::function<void(BEWriter&)> put;
  };
  const RSFF rsff(SFF{CommonHeader(0, 0, 0, 0, 0, 1, {}, {}), ReadBlocks()});
  const PartialReadHeader probe(24, 2, 3, 5, 0, 0, 0, bytes("r1ab"));
  const Case cases[] = {
      {"You should not serialize an RSFF", [&](BEWriter& w) { rsff.put(w); }},
      {"You should not serialize a PartialReadHeader", [&](BEWriter& w) { probe.put(w); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<ByteString> chunks;
    BEWriter w([&chunks](const ByteString& chunk) { chunks.push_back(chunk); });
    w.i32(7);
    EXPECT_EQ(failureOf([&] { c.put(w); }), c.message);
    EXPECT_TRUE(chunks.empty());
    w.finish();
    EXPECT_EQ(joined(chunks), be32(7));
  }
}

TEST(SFFRBIGet, AlwaysFails) {
  BEReader r(bytes(block("r1", "ACG")));
  EXPECT_THROW(RBI::get(r), support::Failure);
  EXPECT_THROW(RBI::get(r), support::Failure);
}

// What reaches the output before a failure ends the encoding of a decoded file:
// bytes still in the writer's buffer are lost.
TEST(SFFPut, AFailingCommonHeaderLosesWhatWasNotHandedOut) {
  const std::string fields = headerFields(1, 440, 4, 400);
  const std::string flow = flowChars(400);
  struct Case {
    const char* what;
    std::string input;
    std::string failure;
    Sizes chunks;
  };
  const Case cases[] = {
      {"wrong magic number",
       "abcd" + fields.substr(4) + flow + kKey + zeros(5),
       magicMessage("61626364"),
       {}},
      {"flow cut short: the 31 bytes are lost too",
       fields + flow.substr(0, 100),
       tooFewBytes(431),
       {}},
      {"key cut short", fields + flow + "TC", tooFewBytes(435), {31, 400}},
      {"padding cut short: read 1 fails",
       fields + flow + kKey + zeros(2),
       tooFewBytes(440),
       {31, 400, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SFF file = SFF::get(BEReader(bytes(c.input))).value;
    const Encoded out = encodeCatching([&](BEWriter& w) { file.put(w); });
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_EQ(sizes(out.chunks), c.chunks);
    EXPECT_EQ(joined(out.chunks), c.input.substr(0, joined(out.chunks).size()));
  }
}

TEST(SFFPut, AFailingReadKeepsThePreviousReadUpToItsQualityValues) {
  // Blocks at 40, 88 and 136; each read's quality ends 41 bytes into its block.
  const std::string input =
      smallFile(3, {block("r1", "ACG"), block("r2", "ACG"), block("r3", "ACG")});
  struct Case {
    const char* what;
    std::size_t cut;
    std::int64_t position;
    std::size_t kept;
  };
  const Case cases[] = {
      {"read 1's padding cut", 85, 88, 81},
      {"read 2's flowgram cut", 115, 120, 81},
      {"read 3's flow index cut", 169, 171, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SFF file = SFF::get(BEReader(bytes(input.substr(0, c.cut)))).value;
    const Encoded out = encodeCatching([&](BEWriter& w) { file.put(w); });
    EXPECT_EQ(out.failure, tooFewBytes(c.position));
    EXPECT_EQ(joined(out.chunks), input.substr(0, c.kept));
  }
}

// ---- Real files --------------------------------------------------------------------

// The offset of the first byte where a and b differ, or -1 (kept small in failure output).
std::int64_t firstDifference(const std::string& a, const std::string& b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return -1;
  return ia - a.begin();
}

std::string testName(std::string name) {
  name = name.substr(0, name.rfind(".sff"));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

struct RealFile {
  const char* name;
  std::int64_t reads;
  std::size_t readsEnd;  // the end of the last read's padding
};
void PrintTo(const RealFile& f, std::ostream* os) {
  *os << f.name;
}

class SFFRealFileRoundTrip : public ::testing::TestWithParam<RealFile> {};

TEST_P(SFFRealFileRoundTrip, PutGivesTheInputUpToTheLastReadWithTheIndexFieldsZero) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  const std::string input = testutil::readFile(path);
  ASSERT_GE(input.size(), GetParam().readsEnd);
  std::string expected = input.substr(0, GetParam().readsEnd);
  std::fill(expected.begin() + 8, expected.begin() + 20, '\0');

  SFF held = readSFF(path);
  EXPECT_EQ(held.read_blocks.size(), GetParam().reads);
  const std::string out = joined(support::encodeToChunks([&](BEWriter& w) { held.put(w); }));
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(firstDifference(out, expected), -1);

  SFF once = readSFF(path);
  const std::string moved =
      joined(support::encodeToChunks([&](BEWriter& w) { std::move(once).put(w); }));
  EXPECT_EQ(firstDifference(moved, expected), -1);
}

INSTANTIATE_TEST_SUITE_P(ReadsWhereTheHeaderSays, SFFRealFileRoundTrip,
                         ::testing::Values(RealFile{"E3MFGYR02_random_10_reads.sff", 10, 16824},
                                           RealFile{"E3MFGYR02_no_manifest.sff", 10, 16824},
                                           RealFile{"E3MFGYR02_alt_index_at_end.sff", 10, 16824},
                                           RealFile{"greek.sff", 24, 65040},
                                           RealFile{"paired.sff", 20, 53376},
                                           RealFile{"invalid_greek_E3MFGYR02.sff", 24, 65040},
                                           RealFile{"invalid_paired_E3MFGYR02.sff", 20, 53376},
                                           RealFile{"MID4_GLZRM4E04_rnd30.sff", 30, 78680},
                                           RealFile{"Fasting_Example.sff", 1339, 2207136},
                                           RealFile{"qiime_test.sff", 1, 1504},
                                           RealFile{"rawlib.sff", 1419, 1445336}),
                         [](const auto& info) { return testName(info.param.name); });

struct MisplacedIndex {
  const char* name;
  int goodReads;  // decoded before the index is taken for a read
  std::int64_t position;
};
void PrintTo(const MisplacedIndex& f, std::ostream* os) {
  *os << f.name;
}

class SFFRealFileWithAnIndexBeforeARead : public ::testing::TestWithParam<MisplacedIndex> {};

TEST_P(SFFRealFileWithAnIndexBeforeARead, TheStandardReaderFailsWhereTheIndexStands) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  SFF file = readSFF(path);
  ASSERT_EQ(file.read_blocks.size(), 10);
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE("read " + std::to_string(k));
    if (k <= GetParam().goodReads) {
      EXPECT_EQ(readAt(file, k).read_header().read_name().size(), 14u);
    } else {
      EXPECT_EQ(failureOf([&] { readAt(file, k); }), tooFewBytes(GetParam().position));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    IndexBetweenReads, SFFRealFileWithAnIndexBeforeARead,
    ::testing::Values(MisplacedIndex{"E3MFGYR02_alt_index_at_start.sff", 0, 27457},
                      MisplacedIndex{"E3MFGYR02_index_at_start.sff", 0, 26684},
                      MisplacedIndex{"E3MFGYR02_alt_index_in_middle.sff", 5, 35921},
                      MisplacedIndex{"E3MFGYR02_index_in_middle.sff", 5, 35148}),
    [](const auto& info) { return testName(info.param.name); });

}  // namespace

// ---- The read-header finder, the recovering reader and the writers ----------------

namespace recovery {
namespace {

namespace fs = std::filesystem;
using namespace Quarnel::Sequence;
using testutil::be16;
using testutil::be32;
using testutil::be64;
using testutil::bytes;
using testutil::chunked;
using testutil::failureOf;
using testutil::pad8;
using testutil::readFile;
using testutil::tooFewBytes;
using testutil::writeFile;
using testutil::zeros;

// ---- Fixtures ---------------------------------------------------------------------

// Bytes as escaped text, so that failures show binary fields readably.
std::string escaped(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// What a read holds, for comparisons.
struct Read {
  std::string name;
  std::int32_t num_bases;
  std::string flow_data, flow_index, bases, quality;
  bool operator==(const Read&) const = default;
};
void PrintTo(const Read& r, std::ostream* os) {
  *os << "{name \"" << escaped(r.name) << "\", num_bases " << r.num_bases << ", flow_data \""
      << escaped(r.flow_data) << "\", flow_index \"" << escaped(r.flow_index) << "\", bases \""
      << escaped(r.bases) << "\", quality \"" << escaped(r.quality) << "\"}";
}

Read readOf(const ReadBlock& b) {
  return {b.read_header().read_name().str(),
          b.read_header().num_bases(),
          b.flow_data().str(),
          b.flow_index().str(),
          b.bases().str(),
          b.quality().str()};
}

// The read that fixture::readBlock stores: flow values 100, 101, ..., flow index 1
// per base, quality 20, 21, ...
Read fixtureRead(std::string_view name, std::size_t flows, std::string_view bases) {
  const fixture::ReadBlock b = fixture::read(name, flows, bases);
  return {b.header.name, static_cast<std::int32_t>(b.header.numBases),
          b.flowgram,    b.flowIndex,
          b.bases,       b.quality};
}

// The files below have 4 flows and a 4-byte key: a 40-byte common header.
constexpr std::size_t kFlows = 4;
constexpr std::size_t kHeaderSize = 40;
std::string header(std::int32_t numReads) {
  return fixture::commonHeader(numReads, "TACG", "TCAG");
}
// A read of 4 flows: a 24-byte read header for names of 1 to 8 bytes, then
// 8 + 3 x N data bytes and their padding (7 bytes for N = 3, none for N = 8).
std::string block(std::string_view name, std::string_view bases) {
  return fixture::readBlock(name, kFlows, bases);
}
Read read(std::string_view name, std::string_view bases) {
  return fixtureRead(name, kFlows, bases);
}
std::string nameOf(int i) {
  return "IJKL000" + std::to_string(i);
}

// A read header as stored: the fixed fields (clip values 5, 6, 7, 8), the name and
// zero padding to a multiple of 8.
std::string readHeaderBytes(std::string_view name, std::int32_t numBases = 3) {
  return fixture::ReadHeader{.name = std::string(name),
                             .numBases = numBases,
                             .clipQualLeft = 5,
                             .clipQualRight = 6,
                             .clipAdapterLeft = 7,
                             .clipAdapterRight = 8}
      .bytes();
}

// The first 20 bytes of a candidate read header: its two lengths, zero for the number
// of bases and the clip values, and four name bytes.
std::string probe(std::int64_t headerLength, std::int64_t nameLength, std::string_view name4) {
  return fixture::ReadHeader{.name = std::string(name4),
                             .clipQualLeft = 0,
                             .headerLength = headerLength,
                             .nameLength = nameLength,
                             .padding = 0}
      .bytes();
}

std::vector<std::size_t> every(std::size_t n, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = n; at < size; at += n) cuts.push_back(at);
  return cuts;
}

// Ways to cut `size` bytes into chunks: whole, in chunks of several fixed sizes (1
// byte included), cut once at every offset, and with a 1-byte chunk at every offset.
std::vector<std::vector<std::size_t>> manyChunkings(std::size_t size) {
  std::vector<std::vector<std::size_t>> out{{}};
  for (std::size_t n : {1, 2, 3, 5, 8, 13, 19, 20, 21}) out.push_back(every(n, size));
  for (std::size_t c = 1; c < size; ++c) out.push_back({c});
  for (std::size_t c = 1; c + 1 < size; ++c) out.push_back({c, c + 1});
  return out;
}

std::string describe(const std::vector<std::size_t>& cuts) {
  std::string out = "chunks cut at {";
  for (std::size_t c : cuts) out += std::to_string(c) + " ";
  return out + "}";
}

// A directory of its own for each use, under one removed when the process ends.
fs::path scratchDir() {
  static testutil::TempDir root;
  static int next = 0;
  fs::path dir = root / std::to_string(++next);
  fs::create_directory(dir);
  return dir;
}
fs::path scratchFile(std::string_view name, std::string_view contents) {
  fs::path p = scratchDir() / name;
  writeFile(p, contents);
  return p;
}

// ---- namePrefix and namePrefixMatches ---------------------------------------------

TEST(NamePrefix, FirstFourBytesOfTheName) {
  struct Case {
    std::string name, prefix;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"A", "A"},
      {"ABC", "ABC"},
      {"ABCD", "ABCD"},
      {"E3MFGYR02JWQ7T", "E3MF"},
      {std::string("\xFF\x80\0z9", 5), std::string("\xFF\x80\0z", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.name));
    EXPECT_EQ(namePrefix(bytes(c.name)), c.prefix);
  }
}

TEST(NamePrefix, MatchesComparesOnlyThePairsThatExist) {
  struct Case {
    std::string name, prefix;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"XYZW", "", true},  // an empty prefix matches every name
      {"", "", true},
      {"", "ABCD", true},  // no pair to compare
      {"ABCD", "ABC", true},
      {"ABCx", "ABC", true},  // a 3-character prefix leaves the fourth byte free
      {"ABxD", "ABC", false},
      {"xBCD", "ABC", false},
      {"ABCD", "ABCD", true},
      {"ABCE", "ABCD", false},
      {"abcd", "ABCD", false},  // no case folding
      {"ABcd", "ABCD", false},
      {"AB", "ABCD", true},  // a name shorter than the prefix: its pairs only
      {"AX", "ABCD", false},
      {"ABCDx", "ABCDy", true},                        // never more than 4 bytes
      {"\xE9\x80\x01\xFF", "\xE9\x80\x01\xFF", true},  // bytes of 0x80 and above as bytes
      {"\x69\x80\x01\xFF", "\xE9\x80\x01\xFF", false},
      {"\xE9\x80\x01\x7F", "\xE9\x80\x01\xFF", false},
      {std::string("A\0C", 3), std::string("A\0C", 3), true},
      {std::string("A\0C", 3), "A", true},
      {std::string("A\0C", 3), std::string("A\1C", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + escaped(c.name) + "\", prefix \"" + escaped(c.prefix) + "\"");
    EXPECT_EQ(namePrefixMatches(bytes(c.name), c.prefix), c.matches);
  }
}

// ---- PartialReadHeader ------------------------------------------------------------

// The probe's fields in order, each with the offset just past it.
struct ProbeField {
  const char* name;
  std::int64_t end;
  std::function<std::int64_t(const PartialReadHeader&)> get;
};
const std::vector<ProbeField>& probeFields() {
  static const std::vector<ProbeField> fields = {
      {"_pread_header_lenght", 2,
       [](const PartialReadHeader& p) { return p._pread_header_lenght(); }},
      {"_pname_length", 4, [](const PartialReadHeader& p) { return p._pname_length(); }},
      {"_pnum_bases", 8, [](const PartialReadHeader& p) { return p._pnum_bases(); }},
      {"_pclip_qual_left", 10, [](const PartialReadHeader& p) { return p._pclip_qual_left(); }},
      {"_pclip_qual_right", 12, [](const PartialReadHeader& p) { return p._pclip_qual_right(); }},
      {"_clip_adapter_left", 14, [](const PartialReadHeader& p) { return p._clip_adapter_left(); }},
      {"_pclip_adapter_right", 16,
       [](const PartialReadHeader& p) { return p._pclip_adapter_right(); }},
      {"_pread_name", 20,
       [](const PartialReadHeader& p) {
         return static_cast<std::int64_t>(p._pread_name().size());
       }},
  };
  return fields;
}

// Distinct values in every field, some with the top bit set; the name length (2)
// is shorter than the four name bytes the probe always takes.
const std::string kProbe = be16(0x8001) + be16(2) + be32(0xFFFFFFFE) + be16(0x0102) + be16(0x0304) +
                           be16(0xFF00) + be16(0x7FFF) + "AB\x80\xFF" + "rest";

TEST(PartialReadHeaderGet, FieldsInOrderAndTheStateAfterTwentyBytes) {
  auto [p, rest] = PartialReadHeader::get(BEReader(bytes(kProbe)));
  EXPECT_EQ(p._pread_header_lenght(), -32767);
  EXPECT_EQ(p._pname_length(), 2);
  EXPECT_EQ(p._pnum_bases(), -2);
  EXPECT_EQ(p._pclip_qual_left(), 0x0102);
  EXPECT_EQ(p._pclip_qual_right(), 0x0304);
  EXPECT_EQ(p._clip_adapter_left(), -256);
  EXPECT_EQ(p._pclip_adapter_right(), 0x7FFF);
  EXPECT_EQ(p._pread_name().str(), "AB\x80\xFF");  // four bytes, whatever the name length
  BEReader r = rest.get();
  EXPECT_EQ(r.position(), 20);
  EXPECT_EQ(r.upTo(10).str(), "rest");
}

TEST(PartialReadHeaderGet, WindowCutShortFailsPastTheFirstMissingField) {
  for (std::size_t n = 0; n < 20; ++n) {
    // Where the first field that does not fit in n bytes ends.
    std::int64_t firstMissing = 0;
    for (const auto& f : probeFields())
      if (f.end > static_cast<std::int64_t>(n)) {
        firstMissing = f.end;
        break;
      }
    for (const auto& f : probeFields()) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + f.name + " used first");
      const PartialReadHeader p = PartialReadHeader::get(BEReader(bytes(kProbe.substr(0, n)))).value;
      if (f.end <= static_cast<std::int64_t>(n)) {
        EXPECT_NO_THROW(f.get(p));
      } else {
        EXPECT_EQ(failureOf([&] { f.get(p); }), tooFewBytes(firstMissing));
        EXPECT_EQ(failureOf([&] { f.get(p); }), tooFewBytes(firstMissing));  // and again
      }
    }
    auto rest = PartialReadHeader::get(BEReader(bytes(kProbe.substr(0, n)))).rest;
    EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(firstMissing)) << n << " bytes";
  }
}

// ---- findReadHeader ---------------------------------------------------------------

struct Found {
  ReadHeader header;
  std::int64_t position;  // of the input's reader afterwards
  std::string rest;       // what the input holds after that
};

// The finder as the recovering reader runs it: the first 20 bytes of `input` are the
// window, taken from the same reader, so positions count from the input's first byte.
Found findIn(std::string_view prefix, const std::string& input,
             const std::vector<std::size_t>& cuts = {}) {
  BEReader r(chunked(input, cuts));
  ChunkedBytes window = r.upTo(20);
  auto [h, rest] = findReadHeader(prefix, window, r);
  r = rest.get();
  const std::int64_t position = r.position();
  return {h, position, r.upTo(static_cast<std::int64_t>(input.size())).str()};
}

TEST(FindReadHeader, WindowThatPassesAtOnceTakesOnlyTheRestOfTheHeader) {
  // A 9-byte name: 25 header bytes padded to 32, so 12 come after the window.
  const std::string input = readHeaderBytes("IJKL0001x", 77) + "after";
  Found f = findIn("IJKL", input);
  EXPECT_EQ(f.position, 32);
  EXPECT_EQ(f.rest, "after");
  EXPECT_EQ(f.header.name_length(), 9);
  EXPECT_EQ(f.header.num_bases(), 77);
  EXPECT_EQ(f.header.clip_qual_left(), 5);
  EXPECT_EQ(f.header.clip_qual_right(), 6);
  EXPECT_EQ(f.header.clip_adapter_left(), 7);
  EXPECT_EQ(f.header.clip_adapter_right(), 8);
  EXPECT_EQ(f.header.read_name().str(), "IJKL0001x");
}

TEST(FindReadHeader, HeaderLengthNameLengthAndNameTests) {
  // Each candidate window is followed by a header that passes (its name is the
  // prefix followed by "v") and "tail". No window straddling the two passes, so
  // the finder accepts either the candidate (at 0) or the header after it (at 20).
  struct Case {
    const char* what;
    std::string prefix, candidate;
    std::string acceptedName;  // the candidate's name when it passes, else empty
    std::int64_t headerLength;
  };
  const std::string E = "\xE9\x80\xFF\x01";
  const std::vector<Case> cases = {
      {"h = 19", "ABCD", probe(19, 4, "ABCD"), "", 0},
      {"h = 20: nothing is read after the window", "ABCD", probe(20, 4, "ABCD"), "ABCD", 20},
      {"h = 24", "ABCD", probe(24, 4, "ABCD"), "ABCD", 24},
      {"h = 0x7FFF", "ABCD", probe(0x7FFF, 4, "ABCD"), "ABCD", 0x7FFF},
      {"h = 0xFFFF (-1)", "ABCD", probe(0xFFFF, 4, "ABCD"), "", 0},
      {"h = 0x8000", "ABCD", probe(0x8000, 4, "ABCD"), "", 0},
      {"h = 0", "ABCD", probe(0, 4, "ABCD"), "", 0},
      {"name length 0, empty prefix", "", probe(24, 0, zeros(4)), "", 0},
      {"name length 0x8000, empty prefix", "", probe(24, 0x8000, zeros(4)), "", 0},
      {"name length 0xFFFF (-1), empty prefix", "", probe(24, 0xFFFF, zeros(4)), "", 0},
      {"name length 1, empty prefix", "", probe(24, 1, "zzzz"), "z", 24},
      {"3-character prefix, fourth byte free", "ABC", probe(24, 4, "ABCx"), "ABCx", 24},
      {"3-character prefix, third byte differs", "ABC", probe(24, 4, "ABxx"), "", 0},
      {"name length 2: the 2 bytes after the name match too", "ABCD", probe(24, 2, "ABCD"), "AB",
       24},
      {"name length 2: a byte after the name differs", "ABCD", probe(24, 2, "ABCx"), "", 0},
      {"letter case differs", "ABCD", probe(24, 4, "abcd"), "", 0},
      {"bytes of 0x80 and above", E, probe(24, 4, E), E, 24},
      {"top bit of the first byte differs", E, probe(24, 4, "\x69\x80\xFF\x01"), "", 0},
      {"1-character prefix of 0xE9", "\xE9", probe(24, 4, "\xE9zzz"), "\xE9zzz", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string next = readHeaderBytes(c.prefix + "v");  // 24 bytes
    const std::string input = c.candidate + next + "tail";
    Found f = findIn(c.prefix, input);
    if (!c.acceptedName.empty()) {
      EXPECT_EQ(f.header.read_name().str(), c.acceptedName);
      EXPECT_EQ(f.header.num_bases(), 0);
      EXPECT_EQ(f.position, c.headerLength);
      EXPECT_EQ(f.rest,
                input.substr(std::min(static_cast<std::size_t>(c.headerLength), input.size())));
    } else {
      EXPECT_EQ(f.header.read_name().str(), c.prefix + "v");
      EXPECT_EQ(f.header.num_bases(), 3);
      EXPECT_EQ(f.position, 44);
      EXPECT_EQ(f.rest, "tail");
    }
  }
}

TEST(FindReadHeader, StrayBytesBeforeAHeaderInEveryChunking) {
  // Name "ABCD123": 23 bytes padded to 24. Its 'A' is the only one from the header on.
  const std::string target = readHeaderBytes("ABCD123", 3);
  struct Stray {
    const char* what;
    char byte;
    std::string prefix;
  };
  // Zero and 0xFF bytes fail the header length; 'x' and 'A' (the prefix's first
  // character, so every window is looked at closely) fail only the name.
  const std::vector<Stray> strays = {
      {"zero bytes", '\0', "ABCD"}, {"0xFF bytes", '\xFF', "ABCD"}, {"'x' bytes", 'x', "ABCD"},
      {"'A' bytes", 'A', "ABCD"},   {"zero bytes", '\0', ""},       {"0xFF bytes", '\xFF', ""},
  };
  for (const auto& s : strays) {
    for (std::size_t k : {0, 1, 2, 3, 7, 19, 20, 21, 39, 40, 41, 64}) {
      const std::string input = std::string(k, s.byte) + target + "tail";
      for (const auto& cuts : manyChunkings(input.size())) {
        SCOPED_TRACE(std::string(s.what) + ", prefix \"" + s.prefix +
                     "\", k = " + std::to_string(k) + ", " + describe(cuts));
        Found f = findIn(s.prefix, input, cuts);
        EXPECT_EQ(f.position, static_cast<std::int64_t>(k) + 24);
        EXPECT_EQ(f.rest, "tail");
        EXPECT_EQ(f.header.read_name().str(), "ABCD123");
        EXPECT_EQ(f.header.num_bases(), 3);
        if (HasFailure()) return;  // one broken chunking says enough
      }
    }
  }
}

TEST(FindReadHeader, EndOfInputShrinksTheWindowUntilAFieldIsMissing) {
  // The input ends with m bytes that begin like a plausible header (header length
  // 24, name length 4, then 'x' bytes) after zero bytes that fail every window. The
  // first window to pass the first tests starts there and lacks the field that
  // ends past its m bytes; with fewer than 2 bytes left nothing passes.
  const std::string tail = be16(24) + be16(4) + std::string(16, 'x');
  struct Case {
    std::size_t m;
    std::int64_t position;
  };
  const std::vector<Case> cases = {
      {0, 2},   {1, 2},   {2, 4},   {3, 4},   {4, 8},   {7, 8},   {8, 10},  {9, 10},
      {10, 12}, {11, 12}, {12, 14}, {13, 14}, {14, 16}, {15, 16}, {16, 20}, {19, 20},
  };
  for (const auto& c : cases) {
    for (std::size_t total : {20, 21, 50}) {
      const std::string input = zeros(total - c.m) + tail.substr(0, c.m);
      for (const auto& cuts : {std::vector<std::size_t>{}, every(1, total), every(7, total)}) {
        SCOPED_TRACE("m = " + std::to_string(c.m) + ", " + std::to_string(total) + " bytes, " +
                     describe(cuts));
        EXPECT_EQ(failureOf([&] { findIn("ABCD", input, cuts); }), tooFewBytes(c.position));
      }
    }
  }
  // A window of fewer than 2 bytes fails at once.
  EXPECT_EQ(failureOf([] { findIn("ABCD", ""); }), tooFewBytes(2));
  EXPECT_EQ(failureOf([] { findIn("", std::string(1, '\x7F')); }), tooFewBytes(2));
  // Nothing passes at all: at most 20.
  EXPECT_EQ(failureOf([] { findIn("ABCD", std::string(45, 'x')); }), tooFewBytes(20));
}

TEST(FindReadHeader, AcceptedHeaderCutShortFailsOnlyWhereAMissingFieldIsUsed) {
  // Three stray bytes, then a header with a 14-byte name (30 bytes, padded to 32)
  // of which only `kept` bytes are there. Failures count from the header's first byte.
  const std::string full = readHeaderBytes("ABCDEFGHIJKLMN", 9);
  struct Case {
    std::size_t kept;
    std::int64_t nameFailure;  // 0: the name is there
  };
  const std::vector<Case> cases = {
      {20, 30}, {25, 30}, {29, 30}, {30, 0}, {31, 0},  // the padding is never looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " header bytes");
    Found f = findIn("ABCD", "xyz" + full.substr(0, c.kept));
    EXPECT_EQ(f.position, 3 + 32);  // the up-to read counts its full 12 bytes
    EXPECT_EQ(f.rest, "");
    EXPECT_EQ(f.header.name_length(), 14);
    EXPECT_EQ(f.header.num_bases(), 9);
    EXPECT_EQ(f.header.clip_adapter_right(), 8);
    if (c.nameFailure != 0) {
      EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(c.nameFailure));
      EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(c.nameFailure));
      EXPECT_EQ(f.header.clip_qual_left(), 5);  // fields before it stay usable
    } else {
      EXPECT_EQ(f.header.read_name().str(), "ABCDEFGHIJKLMN");
    }
  }
}

TEST(FindReadHeader, NameRunningPastTheHeaderLengthFailsWhereTheInputGoesOn) {
  // Header length 24 but name length 10: the name would end at 26, beyond the 24
  // bytes the header is decoded from, although the input holds them.
  const std::string candidate =
      be16(24) + be16(10) + be32(3) + be16(5) + be16(6) + be16(7) + be16(8) + "ABCDEFGH";
  Found f = findIn("ABCD", "xyz" + candidate + "IJKLMNOP");
  EXPECT_EQ(f.position, 3 + 24);
  EXPECT_EQ(f.rest, "IJKLMNOP");
  EXPECT_EQ(f.header.name_length(), 10);
  EXPECT_EQ(f.header.num_bases(), 3);
  EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(26));
}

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
      // The window is empty, and its own reader needs 2 bytes for the header length.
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
  const std::string common = fixture::CommonHeader{.numReads = 4,
                                                    .flow = "",
                                                    .headerLength = 40,
                                                    .flowLength = 0xFFFE,
                                                    .padding = 7}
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

// A file that can be read again at any offset: each call hands out a fresh
// copy of the rest of the segment the offset lies in, watched through a weak pointer.
class SegmentFile final : public support::ChunkSource {
 public:
  explicit SegmentFile(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  ByteString read(std::int64_t offset) override {
    std::int64_t start = 0;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      const auto size = static_cast<std::int64_t>(segments_[s].size());
      if (offset < start + size) {
        const std::string piece = segments_[s].substr(static_cast<std::size_t>(offset - start));
        std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[piece.size()]);
        std::memcpy(buffer.get(), piece.data(), piece.size());
        handedOut.emplace_back(s, buffer);
        return ByteString(buffer, buffer.get(), piece.size());
      }
      start += size;
    }
    return {};
  }
  bool rereadable() const override { return true; }
  std::optional<std::int64_t> size() override {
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
  const SFF f = RSFF::get(BEReader(bytes(header(2) + block(nameOf(1), "ACG") +
                                         block(nameOf(2), "ACGT"))))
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
  // Every read name of these files begins like the first one; the larger files
  // span several chunks of input.
  int found = 0;
  for (const char* name : {"E3MFGYR02_random_10_reads.sff", "MID4_GLZRM4E04_rnd30.sff",
                           "Fasting_Example.sff", "rawlib.sff"}) {
    const std::string path = testutil::testdata(name);
    if (path.empty()) continue;
    ++found;
    SCOPED_TRACE(name);
    expectSameReads(recoverSFF(path), readSFF(path));
  }
  if (found == 0) GTEST_SKIP() << "no real SFF file under " SFFSALVAGE_TESTDATA;
}

TEST(RecoverSFF, RealIndexBetweenReadsIsSearchedLikeAnyDamage) {
  // The reads of E3MFGYR02_random_10_reads.sff with the 764-byte index between
  // reads 5 and 6. The index's manifest text holds the read names: the window at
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
  // (its last read's padding is never read, so it stays open), then the output of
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
    support::OutputFile out((dir / "three").string(), "openFile");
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
    support::OutputFile out((dir / "none").string(), "openFile");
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
                       return {ReadBlock(ReadHeader(8, 3, 5, 0, 0, 0, bytes(r.name)),
                                         all.slice(0, 8), all.slice(8, 3),
                                         ChunkedBytes(all.slice(11, 3)),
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

}  // namespace
}  // namespace recovery

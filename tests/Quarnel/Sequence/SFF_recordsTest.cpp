// The SFF records: the header decoders, whose fields are decoded on first use,
// the encoders of every record and of whole files, and the read block that is
// never decoded alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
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
using Quarnel::support::BEWriter;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::Lazy;
using testutil::be32;
using testutil::failureOf;
using testutil::joined;
using testutil::RealFile;
using testutil::realFiles;
using testutil::realFilesWhere;
using testutil::sizes;
using testutil::TempDir;
using testutil::tooFewBytes;
using testutil::zeros;

struct Encoded {
  std::vector<ByteString> chunks;  // handed out before the end or the failure
  std::string failure;             // "" when the encoding finished
};

// Runs encode on a writer whose sink appends each handed-out chunk to chunks. finish is reached
// only when encode returns, so after a throw any bytes still waiting in the writer's buffer never
// reach chunks. Any std::exception is caught and its message kept, which lets a test check the
// partial output and the failure together.
Encoded encodeCatching(const std::function<void(BEWriter&)>& encode) {
  Encoded out;
  BEWriter w([&out](const ByteString& c) { out.chunks.push_back(c); });
  try {
    encode(w);
    w.finish();
  } catch (const std::exception& e) {
    out.failure = Quarnel::support::messageOf(e);
  }
  return out;
}

// Builds the expected failure text for a wrong magic number; got is the hex the decoder shows, for
// example "61626364" for the input "abcd".
std::string magicMessage(std::string_view got) {
  return "Incorrect magic number - got " + std::string(got) + ", expected 2e736666";
}

// ---- Common header decoder ------------------------------------------------------

TEST(SFFCommonHeaderGet, AWrongMagicNumberIsShownAsPaddedLowerCaseHex) {
  struct Case {
    std::string magic;
    std::string shown;
  };
  // The string built with an explicit length of 4 keeps its three zero bytes. Its expected text
  // shows that leading zeros are printed as spaces, padding the hex to 8 characters.
  const Case cases[] = {
      {"abcd", "61626364"},
      {std::string("\0\0\0\1", 4), "       1"},
      {"\xFF\xFF\xFF\xFE", "fffffffe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Only the four bytes: the magic check comes before the version is read.
    const CommonHeader h = CommonHeader::get(BEReader(bytes(c.magic))).value;
    // get succeeds on only four bytes; the magic failure appears when a field is first used.
    EXPECT_EQ(failureOf([&] { h.num_reads(); }), magicMessage(c.shown));
  }
}

TEST(SFFCommonHeaderGet, AnUnsupportedVersionIsShownInSignedDecimal) {
  struct Case {
    std::int64_t version;
    std::string shown;
  };
  // The version is read as a signed 32-bit value, so the stored bits 0xFFFFFFFF show as -1. Both 0
  // and 2 are refused.
  for (const auto& c : {Case{2, "2"}, Case{0xFFFFFFFF, "-1"}, Case{0, "0"}}) {
    SCOPED_TRACE(c.shown);
    // Only the magic number and the version.
    const std::string input = fixture::CommonHeader{.version = c.version}.fixed().substr(0, 8);
    const CommonHeader h = CommonHeader::get(BEReader(bytes(input))).value;
    EXPECT_EQ(failureOf([&] { h.index_offset(); }),
              "Unexpected version - got " + c.shown + ", supported are: 1");
  }
}

TEST(SFFCommonHeaderGet, AWrongMagicNumberSurfacesAtEveryUseAndNotBefore) {
  const std::string input =
      "abcd" + fixture::commonHeader(1, kFlow, kKey).substr(4) + block("r1", "ACG");
  // Nothing is read here: the header's fields and the position after it are both decoded on first
  // use.
  auto [h, rest] = CommonHeader::get(BEReader(bytes(input)));  // reads nothing yet
  const std::string expected = magicMessage("61626364");
  EXPECT_EQ(failureOf([&] { h.num_reads(); }), expected);
  // A second use gives the same message, so the failure is kept and not replaced by a later error.
  EXPECT_EQ(failureOf([&] { h.num_reads(); }), expected);
  EXPECT_EQ(failureOf([&] { h.index_offset(); }), expected);
  EXPECT_EQ(failureOf([&] { h.flow(); }), expected);
  // The reader after the header needs the header decoded first, so it fails with the same magic
  // message.
  EXPECT_EQ(failureOf([&] { rest.get(); }), expected);

  // The same inside a whole file: building the SFF does not fail, its uses do.
  SFF file = SFF::get(BEReader(bytes(input))).value;
  // Building the SFF succeeds. Its read blocks depend on the header, so their count and their
  // first element fail with the header's error.
  EXPECT_EQ(failureOf([&] { file.read_blocks.size(); }), expected);
  EXPECT_EQ(failureOf([&] { *file.read_blocks.begin(); }), expected);
  EXPECT_EQ(failureOf([&] { file.common_header.key(); }), expected);
}

// A well-formed 40-byte header (F = K = 4) cut at every length: each field is
// usable when the steps up to it lie inside the cut, and otherwise fails at the
// end of the first step that does not, also after later and earlier uses.
TEST(SFFCommonHeaderGet, ShortInputFailsAtTheEndOfTheFirstMissingStep) {
  // Seven reads, flow and key of four characters each, index offset 0x0102030405060708 and index
  // length 99. The offset's decimal form is the first entry of values.
  const std::string full = fixture::commonHeader(7, kFlow, kKey, 0x0102030405060708, 99);
  // 31 fixed bytes plus 4 flow and 4 key bytes give 39, padded to 40.
  ASSERT_EQ(full.size(), 40u);
  // Where each step ends: magic, version, index offset, index length, number of
  // reads, header length, key length, flow count, format, flow, key, padding.
  const std::int64_t stepEnds[] = {4, 8, 16, 20, 24, 26, 28, 30, 31, 35, 39, 40};

  struct Use {
    const char* field;
    std::int64_t end;  // the end of the last step it needs
    std::function<std::string(const CommonHeader&, const Lazy<BEReader>&)> value;
  };
  // Each use names the end of the last step it depends on, which can lie past the field's own
  // bytes: key_length needs the steps up to 28, and flow_length those up to 30.
  const std::vector<Use> uses = {
      {"index_offset", 16,
       [](const CommonHeader& h, const Lazy<BEReader>&) {
         return std::to_string(h.index_offset());
       }},
      {"index_length", 20,
       [](const CommonHeader& h, const Lazy<BEReader>&) {
         return std::to_string(h.index_length());
       }},
      {"num_reads", 24,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.num_reads()); }},
      {"key_length", 28,
       [](const CommonHeader& h, const Lazy<BEReader>&) { return std::to_string(h.key_length()); }},
      {"flow_length", 30,
       [](const CommonHeader& h, const Lazy<BEReader>&) {
         return std::to_string(h.flow_length());
       }},
      {"flowgram_fmt", 31,
       [](const CommonHeader& h, const Lazy<BEReader>&) {
         return std::to_string(h.flowgram_fmt());
       }},
      {"flow", 35, [](const CommonHeader& h, const Lazy<BEReader>&) { return h.flow().str(); }},
      {"key", 39, [](const CommonHeader& h, const Lazy<BEReader>&) { return h.key().str(); }},
      {"position after", 40,
       [](const CommonHeader&, const Lazy<BEReader>& rest) {
         return std::to_string(rest.get().position());
       }},
  };
  // In the order of uses. "40" is the position after the padding.
  const std::vector<std::string> values = {
      "72623859790382856", "99", "7", "4", "4", "1", "TACG", "TCAG", "40"};

  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE("input of " + std::to_string(cut) + " bytes");
    // The first step whose end lies beyond the cut. A cut of 17 bytes, for example, gives 20, the
    // end of the index length.
    const auto missing =
        std::find_if(std::begin(stepEnds), std::end(stepEnds),
                     [&](std::int64_t e) { return e > static_cast<std::int64_t>(cut); });
    // The value is 0 only for the full 40 bytes, where every use succeeds and firstMissing is
    // never compared.
    const std::int64_t firstMissing = missing == std::end(stepEnds) ? 0 : *missing;
    auto [h, rest] = CommonHeader::get(BEReader(bytes(full.substr(0, cut))));
    auto check = [&](std::size_t i) {
      SCOPED_TRACE(uses[i].field);
      // A failing field reports the end of the first short step, not its own end. With a cut of
      // 10, key (end 39) fails with tooFewBytes(16), the end of the index offset, because steps
      // are decoded in order.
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
  // The position after the header equals the stored header length read as an unsigned 16-bit
  // value, whatever was consumed. 440 - (31 + 400 + 4) leaves 5 bytes to skip. 0 gives a skip of
  // -39. 0x8000 is 32768, and 32768 - 39 = 32729. Flow count 0xFFFF counts as -1, so 40 - (31 - 1
  // + 4) = 6 bytes are skipped.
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
    // The marker after the header shows where the next record would start reading.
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
  auto [h, rest] = CommonHeader::get(
      BEReader(bytes(headerFields(1, 0x8000, 4, 4) + kFlow + kKey + zeros(32728))));
  EXPECT_EQ(h.key().str(), kKey);
  // The input ends at 31 + 4 + 4 + 32728 = 32767, one short of 32768. rest fails on each call,
  // while the key and flow, which lie before the padding, remain usable.
  EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(32768));
  EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(32768));
  EXPECT_EQ(h.flow().str(), kFlow);
}

// Each field returns the stored bits in its own width and sign: 0x8000 in 16 bits reads back as
// -32768 and 0x8001 as -32767, while the 8-bit format reads 255.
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
  // The read header is 16 fixed bytes plus the name, and the stored header length sets the
  // position after it. 24 - (16 + 2) leaves 6 to skip, and 0 gives a skip of -18.
  const Case cases[] = {
      {"24 with a 2-byte name skips 6", 24, 2, "r1", 6, 24},
      {"18 with a 2-byte name skips nothing", 18, 2, "r1", 0, 18},
      {"0 moves the position back by 18", 0, 2, "r1", 0, 0},
      // d = 16 - 15 = 1: 17 bytes taken, position 16.
      {"name length 0xFFFF reads no name", 16, 0xFFFF, "", 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // After the two lengths come the base count 3 and the four clip values. 0x8000 in the last
    // 16-bit field reads back as -32768.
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
  auto [h, cut] =
      ReadHeader::get(BEReader(bytes(readHeaderFields(24, 2, 0x80000000).substr(0, 8))));
  // 0x80000000 in the 32-bit base count reads back as the smallest int32.
  EXPECT_EQ(h.num_bases(), std::numeric_limits<std::int32_t>::min());
  // The clip fields need bytes 8 to 10, so they fail at 10. The name and the position after the
  // header fail at that same step end.
  EXPECT_EQ(failureOf([&] { h.clip_qual_left(); }), tooFewBytes(10));
  EXPECT_EQ(failureOf([&] { h.read_name(); }), tooFewBytes(10));
  EXPECT_EQ(failureOf([&] { cut.get(); }), tooFewBytes(10));
  // name_length was decoded before the failure and still returns its value.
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

// ---- Encoders ---------------------------------------------------------------------

TEST(SFFCommonHeaderPut, HeaderLengthAndPaddingComeFromTheLengthFields) {
  // The written header length is 31 + flow count + key length, rounded up to a multiple of 8,
  // taken from the length fields and not from the strings. 435 becomes 440 with 5 padding bytes.
  // 31 becomes 32 with 1. 31 - 1 + 4 = 34 becomes 40, yet only 35 bytes precede the 6 zeros. 31 +
  // 32767 + 4 = 32802 becomes 32808 = 0x8028 in 16 bits.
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
    const auto chunks = Quarnel::support::encodeToChunks([&](BEWriter& w) { h.put(w); });
    EXPECT_EQ(joined(chunks), headerFields(3, c.headerLength, c.keyLength, c.flowLength, 0xFE) +
                                  flow + key + zeros(c.padding));
    // The fixed fields leave as one buffered chunk, each held string as a chunk of its own, and
    // the padding last. With no strings, the fixed part and the padding merge into one 32-byte
    // chunk.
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
  // Bytes 8 to 20 hold the 8-byte index offset and the 4-byte index length.
  std::fill(expected.begin() + 8, expected.begin() + 20, '\0');
  EXPECT_EQ(joined(Quarnel::support::encodeToChunks([&](BEWriter& w) { h.put(w); })), expected);
}

// The length is 16 + name length rounded up to 8: 14 gives 32 with padding 2, 0 gives 16, and -1
// gives 15, so 16 with one zero byte. With an empty name, the fixed fields and the padding leave
// as one 17-byte chunk.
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
    // The base count -1 is written as the bits 0xFFFFFFFF.
    ReadHeader h(c.nameLength, -1, 5, -1, 0x1234, -32768, bytes(name));
    const auto chunks = Quarnel::support::encodeToChunks([&](BEWriter& w) { h.put(w); });
    EXPECT_EQ(joined(chunks),
              readHeaderFields(c.headerLength, c.nameLength, 0xFFFFFFFF, 5, -1, 0x1234, -32768) +
                  name + zeros(c.padding));
    EXPECT_EQ(sizes(chunks), c.chunks);
  }
}

// The data part is 2 bytes per flow plus 3 per base (flow index, base, quality), padded to a
// multiple of 8. 800 + 750 = 1550 pads 2. 8 pads 0. 2 × -2 = -4 pads 4, up to 0. 8 - 3 = 5 pads 3.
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
    // A flowgram shorter than 2 × flows bytes is zero-filled up to it (780 + 20). A longer one is
    // written whole. The padding is still computed from the counts.
    const std::string flowData = pattern(c.flowDataBytes);
    const std::string flowIndex = std::string(c.perBaseBytes, '\1');
    const std::string bases = pattern(c.perBaseBytes, 'A');
    const std::string quality = pattern(c.perBaseBytes, '\x20');
    ReadBlock b(ReadHeader(2, c.numBases, 5, 0, 0, 0, bytes("r1")), bytes(flowData),
                bytes(flowIndex), testutil::chunked(bases), testutil::chunked(quality));
    // RBI pairs a flow count with the block, so the flowgram's fill comes from this count and not
    // from any header.
    const auto chunks = Quarnel::support::encodeToChunks([&](BEWriter& w) { RBI{c.flows, b}.put(w); });
    EXPECT_EQ(joined(chunks), readHeaderFields(24, 2, c.numBases) + "r1" + zeros(6) + flowData +
                                  zeros(c.fill) + flowIndex + bases + quality + zeros(c.padding));
  }
}

TEST(SFFRBIPut, ADecodedReadPutWithAnotherFlowCountIsFilledOrCutAsAnyOther) {
  // A decoded read whose stored bytes are its encoding may go out as stored;
  // with another flow count it is written field by field like a read made by hand.
  const SFF file = SFF::get(BEReader(bytes(smallFile(1, {block("r1", "ACG")})))).value;
  const ReadBlock decoded = *file.read_blocks.begin();
  // made rebuilds the read from the decoded fields, so it carries no stored bytes of its own.
  const ReadBlock made(decoded.read_header(), decoded.flow_data(), decoded.flow_index(),
                       decoded.bases(), decoded.quality());
  // For every flow count, the decoded read and the rebuilt one write the same bytes. With 4, the
  // file's own flow count, the output is the stored block.
  for (std::int64_t flows : {2, 4, 6}) {
    SCOPED_TRACE(flows);
    const auto put = [&](const ReadBlock& b) {
      return joined(Quarnel::support::encodeToChunks([&](BEWriter& w) { RBI{flows, b}.put(w); }));
    };
    EXPECT_EQ(put(decoded), put(made));
  }
  EXPECT_EQ(joined(Quarnel::support::encodeToChunks([&](BEWriter& w) {
              RBI{4, decoded}.put(w);
            })),
            block("r1", "ACG"));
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

  const auto chunks = Quarnel::support::encodeToChunks([&](BEWriter& w) { file.put(w); });
  // 21 is the header's 5 padding bytes merged in the buffer with the read header's 16 fixed bytes.
  // The read header length is 16 + 14 rounded up to 32, leaving 2 padding bytes. The data part,
  // 800 + 3 × 250 = 1550, is padded by 2.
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
  const std::string out = joined(Quarnel::support::encodeToChunks([&](BEWriter& w) { file.put(w); }));
  // Each block takes 16 + 2 rounded up to 24 for its header and 8 + 3 × 3 = 17 rounded up to 24
  // for its data, so 48 bytes. The count at offset 20 is the held 10, not the 3 blocks written.
  ASSERT_EQ(out.size(), 40u + 3 * 48);
  EXPECT_EQ(out.substr(20, 4), be32(10));
  // The third block starts at 40 + 96, and its name lies 16 bytes in.
  EXPECT_EQ(out.substr(40 + 2 * 48 + 16, 2), "r3");
}

TEST(SFFPut, ARoundTripGivesTheInputWithoutItsIndex) {
  TempDir dir;
  const std::string reads = block("r1", "ACG") + block("read02", "ACGTACGT") +
                            block("read0003", "") + block("r4", pattern(40, 'A'));
  // The index offset points just past the reads, and the index length 16 covers the 16 trailing
  // bytes, which put does not write.
  const std::string input =
      fixture::commonHeader(4, kFlow, kKey, 40 + static_cast<std::int64_t>(reads.size()), 16) +
      reads + ".srt" + be32(4) + "12345678";
  std::string expected = input.substr(0, 40 + reads.size());
  std::fill(expected.begin() + 8, expected.begin() + 20, '\0');
  // Every decoding way must put out the same bytes.
  for (const auto& d : decodeEveryWay(input, dir)) {
    SCOPED_TRACE(d.how);
    EXPECT_EQ(joined(Quarnel::support::encodeToChunks([&](BEWriter& w) { d.sff.put(w); })), expected);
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
    // Buffered before the refused put. The refusal throws before anything reaches the sink, and
    // the 7 still leaves on finish.
    w.i32(7);
    EXPECT_EQ(failureOf([&] { c.put(w); }), c.message);
    EXPECT_TRUE(chunks.empty());
    w.finish();
    EXPECT_EQ(joined(chunks), be32(7));
  }
}

// RBI::get throws on each call, even on a well-formed block.
TEST(SFFRBIGet, AlwaysFails) {
  BEReader r(bytes(block("r1", "ACG")));
  EXPECT_THROW(RBI::get(r), Quarnel::support::Failure);
  EXPECT_THROW(RBI::get(r), Quarnel::support::Failure);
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
  // A flow cut short fails at 31 + 400 = 431 with nothing out, so the flow is decoded before the
  // buffered 31 fixed bytes are handed out. With the key cut short, the flow string going out
  // first pushes those fixed bytes ahead of it. The key goes out, but its padding never does.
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
    // Whatever got out must be a prefix of the input.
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
  // Cut 85 lies in read 1's padding, which ends at 88, so 40 + 41 = 81 bytes are kept. Cut 115
  // lies in read 2's flowgram (112 to 120); read 1's padding, still buffered, is lost, so 81
  // again. Cut 169 lies in read 3's flow index (168 to 171); 88 + 41 = 129 bytes are kept, so read
  // 3's header and its complete flowgram do not get out either.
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
  // mismatch with both ends stops at the shorter string's end. If one string is a prefix of the
  // other, the result is the shorter length, not -1.
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return -1;
  return ia - a.begin();
}

class SFFRealFileRoundTrip : public ::testing::TestWithParam<RealFile> {};

TEST_P(SFFRealFileRoundTrip, PutGivesTheInputUpToTheLastReadWithTheIndexFieldsZero) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  const std::string input = testutil::readFile(path);
  ASSERT_GE(input.size(), GetParam().readsEnd);
  std::string expected = input.substr(0, GetParam().readsEnd);
  // The index offset and length are expected as zero, and anything past the last read is dropped.
  std::fill(expected.begin() + 8, expected.begin() + 20, '\0');

  SFF held = readSFF(path);
  EXPECT_EQ(held.read_blocks.size(), GetParam().reads);
  const std::string out = joined(Quarnel::support::encodeToChunks([&](BEWriter& w) { held.put(w); }));
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(firstDifference(out, expected), -1);

  // A fresh decoding put through an rvalue must give the same bytes as the held one.
  SFF once = readSFF(path);
  const std::string moved =
      joined(Quarnel::support::encodeToChunks([&](BEWriter& w) { std::move(once).put(w); }));
  EXPECT_EQ(firstDifference(moved, expected), -1);
}

// Only the table rows whose standardFailure is 0.
INSTANTIATE_TEST_SUITE_P(ReadsWhereTheHeaderSays, SFFRealFileRoundTrip,
                         ::testing::ValuesIn(realFilesWhere([](const RealFile& f) {
                           return f.standardFailure == 0;
                         })),
                         [](const auto& info) { return testName(info.param); });

// The table's figures against the files, and the common header decoded from them.
class SFFRealFileHeader : public ::testing::TestWithParam<RealFile> {};

// Checks the file size, read count, flow count, the flow string's length and the index fields
// against the table row. Every file is expected to have the key TCAG and format 1.
TEST_P(SFFRealFileHeader, HoldsTheFiguresOfTheTable) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), GetParam().bytes);
  const CommonHeader h = readSFF(path).common_header;
  EXPECT_EQ(h.num_reads(), GetParam().reads);
  EXPECT_EQ(h.flow_length(), GetParam().flows);
  EXPECT_EQ(h.flow().size(), static_cast<std::size_t>(GetParam().flows));
  EXPECT_EQ(h.key().str(), "TCAG");
  EXPECT_EQ(h.flowgram_fmt(), 1);
  EXPECT_EQ(h.index_offset(), GetParam().indexOffset);
  EXPECT_EQ(h.index_length(), GetParam().indexLength);
}

INSTANTIATE_TEST_SUITE_P(Testdata, SFFRealFileHeader, ::testing::ValuesIn(realFiles()),
                         [](const auto& info) { return testName(info.param); });

}  // namespace

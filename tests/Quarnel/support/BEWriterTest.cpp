/*
 * Tests how BEWriter turns values into chunks for a sink. Integers and zero runs are copied into a
 * buffer of kBuf bytes, and the filled part is handed out when a value does not fit, when a byte
 * string or chunked string comes next, or at finish. Byte strings themselves pass through without
 * being copied. Recorder captures each chunk together with a snapshot of its bytes, and encode
 * runs a body and then finish. The cases check chunk sizes, joined bytes and shared storage, and
 * they check that skipped values take the same buffer room as the values they stand for.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using Quarnel::support::BEWriter;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using testutil::be16;
using testutil::be32;
using testutil::be64;
using testutil::bytes;
using testutil::zeros;

constexpr std::size_t kBuf = BEWriter::kBufferSize;
// Pins the buffer size at compile time; every boundary case below is written in terms of kBuf.
static_assert(kBuf == 32752);

// Records every chunk the writer hands out, with its bytes as they were at that
// moment, so a chunk that changes afterwards shows up.
struct Recorder {
  std::vector<ByteString> chunks;
  // Snapshots taken at hand-out time; if the writer later reused space it had already handed out,
  // expectUnchanged would see the chunk's bytes differ from these.
  std::vector<std::string> atHandOut;

  BEWriter::Sink sink() {
    // Captures this, so the Recorder must stay at the same address while a writer can still call
    // the sink.
    return [this](const ByteString& c) {
      chunks.push_back(c);
      atHandOut.push_back(c.str());
    };
  }
  std::vector<std::size_t> sizes() const { return testutil::sizes(chunks); }
  std::string joined() const { return testutil::joined(chunks); }
  void expectUnchanged() const {
    for (std::size_t i = 0; i < chunks.size(); ++i)
      EXPECT_EQ(chunks[i].str(), atHandOut[i])
          << "chunk " << i << " changed after it was handed out";
  }
};

// Runs `encode` on a fresh writer, then the final hand-out.
Recorder encode(const std::function<void(BEWriter&)>& encode) {
  Recorder rec;
  BEWriter w(rec.sink());
  encode(w);
  // Hands out whatever is still in the buffer; without this call those bytes are dropped, as the
  // destroyed-writer test shows.
  w.finish();
  return rec;
}

TEST(BEWriter, HandOutRules) {
  struct Case {
    const char* name;
    std::function<void(BEWriter&)> encode;
    std::vector<std::size_t> sizes;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nothing hands out nothing", [](BEWriter&) {}, {}, ""},
      {"integers are copied into one chunk",
       [](BEWriter& w) {
         w.u8(0xAB);
         // 1 + 2 + 4 + 8 = 15 bytes, all in one buffer, so a single chunk comes out at finish.
         w.i16(-2);
         w.i32(0x01020304);
         w.i64(-1);
       },
       {15},
       "\xAB" + be16(-2) + be32(0x01020304) + be64(-1)},
      {"sign bits and extremes",
       [](BEWriter& w) {
         w.i16(-32768);
         w.i32(-2147483647 - 1);
         w.i64(0x0102030405060708LL);
       },
       {14},
       be16(0x8000) + be32(0x80000000) + be64(0x0102030405060708LL)},
      {"a byte string follows the filled part",
       [](BEWriter& w) {
         w.i16(1);
         w.bytes(bytes("name"));
         w.i16(2);
       },
       {2, 4, 2},
       be16(1) + "name" + be16(2)},
      {"a byte string first has no filled part before it",
       [](BEWriter& w) {
         w.bytes(bytes("ab"));
         w.bytes(bytes("cd"));
         w.u8(9);
       },
       {2, 2, 1},
       "abcd\x09"},
      {"an empty byte string hands out nothing",
       [](BEWriter& w) {
         w.i16(1);
         w.bytes(ByteString());
         w.i16(2);
       },
       {4},
       be16(1) + be16(2)},
      {"an empty chunked string still hands out the filled part",
       [](BEWriter& w) {
         w.i16(1);
         w.chunks(ChunkedBytes());
         w.i16(2);
       },
       {2, 2},
       be16(1) + be16(2)},
      {"an empty chunked string first hands out nothing",
       [](BEWriter& w) {
         w.chunks(ChunkedBytes());
         w.i16(2);
       },
       {2},
       be16(2)},
      {"a chunked string hands out its chunks as they are",
       [](BEWriter& w) {
         w.i32(7);
         // The expected sizes 2 and 3 are the chunked string's own chunks, handed out as they are
         // between the two filled parts.
         w.chunks(testutil::chunked("abcde", {2}));
         w.u8(1);
       },
       {4, 2, 3, 1},
       be32(7) + "abcde\x01"},
      {"zero runs of zero or less append nothing",
       [](BEWriter& w) {
         w.zeros(0);
         w.zeros(-3);
       },
       {},
       ""},
      {"an i32 that does not fit hands out the filled part",
       [](BEWriter& w) {
         // This leaves 2 bytes of room; the i32 needs 4, so the kBuf - 2 filled bytes leave first
         // and the i32 starts a fresh buffer.
         w.zeros(kBuf - 2);
         w.i32(-1);
       },
       {kBuf - 2, 4},
       zeros(kBuf - 2) + be32(-1)},
      {"an i64 one byte short of room",
       [](BEWriter& w) {
         w.zeros(kBuf - 7);
         w.i64(5);
       },
       {kBuf - 7, 8},
       zeros(kBuf - 7) + be64(5)},
      {"an i16 that fits exactly fills the buffer",
       [](BEWriter& w) {
         w.zeros(kBuf - 2);
         w.i16(0x0102);
       },
       {kBuf},
       zeros(kBuf - 2) + be16(0x0102)},
      {"a full buffer is handed out at the next byte",
       [](BEWriter& w) {
         // A buffer filled exactly is not handed out until another byte arrives; here finish sends
         // that byte as a 1-byte chunk.
         w.zeros(kBuf - 2);
         w.i16(0x0102);
         w.u8(3);
       },
       {kBuf, 1},
       zeros(kBuf - 2) + be16(0x0102) + "\x03"},
      {"a zero run crosses buffers",
       [](BEWriter& w) {
         w.i16(0x0102);
         // The first buffer takes 2 + (kBuf - 2) bytes and the second takes kBuf, which leaves
         // 2kBuf + 3 - (kBuf - 2) - kBuf = 5 zeros for finish.
         w.zeros(2 * kBuf + 3);
       },
       {kBuf, kBuf, 5},
       be16(0x0102) + zeros(2 * kBuf + 3)},
      {"a byte string at a full buffer leaves no empty chunk",
       [](BEWriter& w) {
         w.zeros(kBuf);
         // The full buffer leaves before "x", so no zero-length chunk is produced between them.
         w.bytes(bytes("x"));
         w.u8(1);
       },
       {kBuf, 1, 1},
       zeros(kBuf) + "x\x01"},
      // Handing out k bytes does not give their space back: the buffer is full
      // after kBuf - k more bytes.
      {"handed-out space is not reused",
       [](BEWriter& w) {
         w.i32(0x0A0B0C0D);
         w.bytes(bytes("x"));
         w.zeros(kBuf - 4 - 2);
         // Used space is 4 + 1 + (kBuf - 6) = kBuf - 1 of the buffer, so only 1 byte is left; the
         // i32 does not fit and the kBuf - 6 zeros are handed out.
         w.i32(-1);
       },
       {4, 1, kBuf - 6, 4},
       be32(0x0A0B0C0D) + "x" + zeros(kBuf - 6) + be32(-1)},
      {"handed-out space is not reused by zeros either",
       [](BEWriter& w) {
         w.i32(0x0A0B0C0D);
         w.chunks(ChunkedBytes());
         // Only kBuf - 4 zeros fit after the handed-out i32, so the last 1 spills into a new
         // buffer.
         w.zeros(kBuf - 4 + 1);
       },
       {4, kBuf - 4, 1},
       be32(0x0A0B0C0D) + zeros(kBuf - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec = encode(c.encode);
    EXPECT_EQ(rec.sizes(), c.sizes);
    EXPECT_TRUE(rec.joined() == c.bytes);  // no dump of 64 KiB strings on failure
    // No zero-length chunk is ever passed to the sink.
    for (std::size_t s : rec.sizes()) EXPECT_GT(s, 0u);
    rec.expectUnchanged();
  }
}

TEST(BEWriter, ByteStringsAreHandedOutUncopied) {
  ByteString name = bytes("read-name");
  ByteString a = bytes("ab"), b = bytes("cde");
  Recorder rec = encode([&](BEWriter& w) {
    w.i16(1);
    w.bytes(name);
    w.chunks(ChunkedBytes({a, b}));
  });
  // i16 (2), the name (9), then the chunked string's two chunks (2 and 3).
  ASSERT_EQ(rec.sizes(), (std::vector<std::size_t>{2, 9, 2, 3}));
  EXPECT_EQ(rec.chunks[1].data(), name.data());
  EXPECT_EQ(rec.chunks[2].data(), a.data());
  EXPECT_EQ(rec.chunks[3].data(), b.data());
}

TEST(BEWriter, ChunksLeaveAsSoonAsTheyAreHandedOut) {
  Recorder rec;
  BEWriter w(rec.sink());
  w.i32(1);
  EXPECT_TRUE(rec.chunks.empty());
  w.bytes(bytes("xy"));
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{4, 2}));
  w.zeros(kBuf);  // 4 + kBuf does not fit: the first kBuf - 4 leave with the buffer
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{4, 2, kBuf - 4}));
  w.finish();
  // The 4 zeros that did not fit stay buffered until finish.
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{4, 2, kBuf - 4, 4}));
  rec.expectUnchanged();
}

TEST(BEWriter, BytesInTheBufferAtAFailureAreNeverHandedOut) {
  Recorder rec;
  // The writer is destroyed while the exception unwinds, without finish. Only chunks already
  // handed out reach the sink: the i32, flushed before "name", and "name" itself.
  EXPECT_THROW(
      {
        BEWriter w(rec.sink());
        w.i32(0x11223344);
        w.bytes(bytes("name"));
        w.i16(0x5566);  // still in the buffer when the failure comes
        w.zeros(3);
        throw Quarnel::support::Failure("read failed");
      },
      Quarnel::support::Failure);
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(rec.joined(), be32(0x11223344) + "name");
}

TEST(BEWriter, AWriterDestroyedWithoutFinishDropsItsBuffer) {
  Recorder rec;
  {
    BEWriter w(rec.sink());
    w.zeros(kBuf + 10);
  }
  // The first full buffer leaves when the overflow arrives; the 10 bytes left in the buffer are
  // dropped with the writer.
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{kBuf}));
}

TEST(BEWriter, SkippedValuesTakeTheRoomOfTheValuesTheyStandFor) {
  // Fields put one by one, then a string and a padding, against the same fields
  // skipped and handed out inside one string: wherever the buffer stands, the
  // bytes handed out before the end are the same, and so are those after.
  const std::string name = "NAME";
  const std::string fields = be16(24) + be16(4) + be32(7) + be16(1) + be16(2) + be16(3) + be16(4);
  // The fields take 16 bytes and the padding 4, so rooms from 0 to 40 cover values that do not
  // fit, fit exactly, and fit with space to spare.
  for (std::size_t room = 0; room <= 40; ++room) {
    SCOPED_TRACE("room left in the buffer: " + std::to_string(room));
    Recorder putOne, skipped;
    BEWriter a(putOne.sink()), b(skipped.sink());
    for (BEWriter* w : {&a, &b}) w->zeros(static_cast<std::int64_t>(kBuf - room));
    a.i16(24), a.i16(4), a.i32(7), a.i16(1), a.i16(2), a.i16(3), a.i16(4);
    a.bytes(bytes(name));
    a.zeros(4);
    a.bytes(bytes("DATA"));
    a.zeros(5);
    // skipValues takes the widths of the fields written to a; their bytes then go out inside the
    // single string below.
    b.skipValues({2, 2, 4, 2, 2, 2, 2});
    b.skipZeros(4);
    b.bytes(bytes(fields + name + zeros(4) + "DATA"));
    b.zeros(5);
    // Compared before finish as well, so the chunks handed out mid-stream must match, not only the
    // final bytes.
    EXPECT_EQ(putOne.joined(), skipped.joined());
    a.finish();
    b.finish();
    EXPECT_EQ(putOne.joined(), skipped.joined());
  }
}

TEST(BEWriter, EncodeToChunksGathersTheChunksInOrder) {
  // Runs the body on a writer, finishes it, and returns every handed-out chunk in the order it was
  // handed out.
  std::vector<ByteString> chunks = Quarnel::support::encodeToChunks([](BEWriter& w) {
    w.i16(1);
    w.bytes(bytes("abc"));
    w.u8(2);
  });
  EXPECT_EQ(testutil::sizes(chunks), (std::vector<std::size_t>{2, 3, 1}));
  EXPECT_EQ(testutil::joined(chunks), be16(1) + "abc\x02");
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using Quarnel::support::BEReader;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using testutil::be16;
using testutil::be32;
using testutil::be64;
using testutil::bytes;
using testutil::failureOf;
using testutil::tooFewBytes;

// An input cut into the given chunks: hands out the rest of the chunk that
// holds the offset asked for, and records every offset asked for.
class ListSource final : public Quarnel::support::ChunkSource {
 public:
  explicit ListSource(std::vector<ByteString> chunks) : chunks_(std::move(chunks)) {}
  ByteString read(std::int64_t offset) override {
    asked.push_back(offset);
    EXPECT_GE(offset, 0);
    std::int64_t start = 0;
    for (const ByteString& chunk : chunks_) {
      const auto size = static_cast<std::int64_t>(chunk.size());
      if (offset < start + size) return chunk.drop(static_cast<std::size_t>(offset - start));
      start += size;
    }
    return {};
  }
  // The offsets asked for, each once.
  std::set<std::int64_t> offsetsAsked() const { return {asked.begin(), asked.end()}; }
  std::vector<std::int64_t> asked;

 private:
  std::vector<ByteString> chunks_;
};

// A file: read at any offset in chunks of `chunk` bytes from there, and tells
// its size; it records every offset asked for.
class SizedSource final : public Quarnel::support::ChunkSource {
 public:
  SizedSource(std::string contents, std::size_t chunk)
      : contents_(std::move(contents)), chunk_(chunk) {}
  ByteString read(std::int64_t offset) override {
    asked.push_back(offset);
    const auto at = static_cast<std::size_t>(offset);
    if (at >= contents_.size()) return {};
    return bytes(std::string_view(contents_).substr(at, chunk_));
  }
  std::optional<std::int64_t> sizeUpTo(std::int64_t) override { return std::int64_t(contents_.size()); }
  std::vector<std::int64_t> asked;

 private:
  std::string contents_;
  std::size_t chunk_;
};

// `s` cut into chunks of `size` bytes (one chunk when size is 0).
std::vector<ByteString> cut(std::string_view s, std::size_t size) {
  std::vector<ByteString> out;
  if (size == 0) size = s.size() + 1;
  for (std::size_t at = 0; at < s.size(); at += size) out.push_back(bytes(s.substr(at, size)));
  return out;
}

std::string str(const ChunkedBytes& c) {
  return c.str();
}

// How the input is cut and where it comes from; every read must behave the same.
struct Chunking {
  const char* name;
  std::size_t size;  // 0: the whole input in one chunk
  bool fromSource;   // read through a ChunkSource rather than from memory
};

void PrintTo(const Chunking& c, std::ostream* os) {
  *os << c.name;
}

class EveryChunking : public ::testing::TestWithParam<Chunking> {
 protected:
  BEReader reader(std::string_view input) const {
    std::vector<ByteString> chunks = cut(input, GetParam().size);
    if (GetParam().fromSource) return BEReader(std::make_shared<ListSource>(std::move(chunks)));
    return BEReader(ChunkedBytes(std::move(chunks)));
  }
};

INSTANTIATE_TEST_SUITE_P(
    Reader, EveryChunking,
    ::testing::Values(Chunking{"MemoryWhole", 0, false}, Chunking{"Memory1", 1, false},
                      Chunking{"Memory3", 3, false}, Chunking{"Memory7", 7, false},
                      Chunking{"SourceWhole", 0, true}, Chunking{"Source1", 1, true},
                      Chunking{"Source5", 5, true}),
    [](const ::testing::TestParamInfo<Chunking>& info) { return std::string(info.param.name); });

TEST_P(EveryChunking, IntegersAreBigEndianWithTheirSignBits) {
  struct Case {
    int width;
    std::int64_t expected;
    std::string input;
  };
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {1, 0xFF, "\xFF"},
      {1, 0x80, "\x80"},
      {2, -32768, be16(0x8000)},
      {2, -1, be16(0xFFFF)},
      {2, 32767, be16(0x7FFF)},
      {2, 256, be16(0x0100)},
      {2, 1, be16(0x0001)},
      {4, i32min, be32(0x80000000)},
      {4, -1, be32(0xFFFFFFFF)},
      {4, 2147483647, be32(0x7FFFFFFF)},
      {4, 32768, be32(0x00008000)},  // a 16-bit sign bit inside a 32-bit value
      {4, 0x01020304, be32(0x01020304)},
      {8, i64min, be64(i64min)},
      {8, -1, be64(-1)},
      {8, std::numeric_limits<std::int64_t>::max(), be64(std::numeric_limits<std::int64_t>::max())},
      {8, 2147483648LL, be64(2147483648LL)},  // a 32-bit sign bit inside a 64-bit value
      {8, 0x0102030405060708LL, be64(0x0102030405060708LL)},
  };
  // One input holding every case back to back, so the values fall across
  // chunk boundaries at every alignment.
  std::string input;
  for (const Case& c : cases) input += c.input;
  BEReader r = reader(input);
  std::int64_t position = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " at byte " + std::to_string(position));
    std::int64_t got = 0;
    switch (c.width) {
      case 1:
        got = r.u8();
        break;
      case 2:
        got = r.i16();
        break;
      case 4:
        got = r.i32();
        break;
      case 8:
        got = r.i64();
        break;
    }
    EXPECT_EQ(got, c.expected);
    position += c.width;
    EXPECT_EQ(r.position(), position);
  }
  EXPECT_EQ(failureOf([&] { r.u8(); }), tooFewBytes(position + 1));
}

TEST_P(EveryChunking, ExactReadsReturnTheBytesAndAdvance) {
  BEReader r = reader("0123456789");
  EXPECT_EQ(r.exact(3).str(), "012");
  EXPECT_EQ(r.exact(5).str(), "34567");
  EXPECT_EQ(r.position(), 8);
  EXPECT_EQ(r.exact(2).str(), "89");
  EXPECT_EQ(r.position(), 10);
}

TEST_P(EveryChunking, FailedReadReportsThePositionAfterItAndLeavesTheReaderAsItWas) {
  struct Case {
    const char* name;
    std::int64_t before;  // bytes read first
    std::function<void(BEReader&)> read;
    std::int64_t failedAt;
  };
  const std::vector<Case> cases = {
      {"u8 at the end", 8, [](BEReader& r) { r.u8(); }, 9},
      {"i16 one byte short", 7, [](BEReader& r) { r.i16(); }, 9},
      {"i32 three bytes short", 7, [](BEReader& r) { r.i32(); }, 11},
      {"i32 at the end", 8, [](BEReader& r) { r.i32(); }, 12},
      {"i64 one byte short", 1, [](BEReader& r) { r.i64(); }, 9},
      {"exact one byte short", 0, [](BEReader& r) { r.exact(9); }, 9},
      {"exact in the middle", 5, [](BEReader& r) { r.exact(4); }, 9},
      {"exact of a huge count", 3, [](BEReader& r) { r.exact(1LL << 40); }, 3 + (1LL << 40)},
      {"skip", 6, [](BEReader& r) { r.skip(4); }, 10},
  };
  const std::string input = "abcdefgh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BEReader r = reader(input);
    r.exact(c.before);
    EXPECT_EQ(failureOf([&] { c.read(r); }), tooFewBytes(c.failedAt));
    EXPECT_EQ(r.position(), c.before);
    EXPECT_EQ(r.exact(8 - c.before).str(), input.substr(static_cast<std::size_t>(c.before)));
  }
}

TEST_P(EveryChunking, UpToReadTakesWhatIsThereAndStillAdvancesByTheCount) {
  BEReader r = reader("abcde");
  EXPECT_EQ(str(r.upTo(2)), "ab");
  EXPECT_EQ(r.position(), 2);
  EXPECT_EQ(str(r.upTo(10)), "cde");
  EXPECT_EQ(r.position(), 12);
  EXPECT_EQ(str(r.upTo(3)), "");
  EXPECT_EQ(r.position(), 15);
  // Later failures count the full sizes asked for.
  EXPECT_EQ(failureOf([&] { r.exact(1); }), tooFewBytes(16));
}

TEST_P(EveryChunking, CountsOfZeroOrLessTakeNothingAndMoveThePositionByTheCount) {
  struct Op {
    const char* name;
    std::function<std::int64_t(BEReader&, std::int64_t)> apply;  // size of what came back
  };
  const std::vector<Op> ops = {
      {"exact", [](BEReader& r, std::int64_t n) { return std::int64_t(r.exact(n).size()); }},
      {"upTo", [](BEReader& r, std::int64_t n) { return r.upTo(n).size(); }},
      {"skip",
       [](BEReader& r, std::int64_t n) {
         r.skip(n);
         return std::int64_t(0);
       }},
  };
  for (const Op& op : ops) {
    for (std::int64_t n : {0, -1, -7}) {
      SCOPED_TRACE(std::string(op.name) + "(" + std::to_string(n) + ")");
      BEReader r = reader("abcd");
      r.i16();
      EXPECT_EQ(op.apply(r, n), 0);
      EXPECT_EQ(r.position(), 2 + n);
      EXPECT_EQ(r.i16(), 0x6364);  // "cd": nothing was taken
      EXPECT_EQ(r.position(), 4 + n);
      EXPECT_EQ(failureOf([&] { r.exact(1); }), tooFewBytes(5 + n));
    }
  }
}

TEST_P(EveryChunking, SkipDiscardsBytes) {
  BEReader r = reader("abcdefgh");
  r.skip(3);
  EXPECT_EQ(r.u8(), 'd');
  r.skip(4);
  EXPECT_EQ(r.position(), 8);
  EXPECT_EQ(r.exact(0).str(), "");
}

TEST_P(EveryChunking, ContiguousAndConsumeWalkTheInputInPlace) {
  const std::string input = "the quick brown fox";
  BEReader r = reader(input);
  EXPECT_EQ(r.u8(), 't');
  r.skip(2);
  std::string seen;
  for (;;) {
    const ByteString here = r.contiguous();
    if (here.empty()) break;
    if (GetParam().size != 0) {
      EXPECT_LE(here.size(), GetParam().size);
    }
    std::size_t k = std::min<std::size_t>(here.size(), 2);
    seen.append(reinterpret_cast<const char*>(here.data()), k);
    r.consume(k);
  }
  EXPECT_EQ(seen, input.substr(3));
  EXPECT_EQ(r.position(), std::int64_t(input.size()));
  EXPECT_TRUE(r.contiguous().empty());
}

TEST_P(EveryChunking, CopiesOfAReaderReadIndependently) {
  BEReader a = reader("abcdef");
  a.u8();
  BEReader b = a;
  EXPECT_EQ(a.exact(4).str(), "bcde");
  EXPECT_EQ(b.i16(), 0x6263);
  EXPECT_EQ(b.position(), 3);
  EXPECT_EQ(a.position(), 5);
  EXPECT_EQ(str(b.upTo(10)), "def");
}

TEST(BEReader, AnEmptyReaderFailsAtItsFirstRead) {
  BEReader r;
  EXPECT_EQ(r.position(), 0);
  EXPECT_EQ(str(r.upTo(4)), "");
  EXPECT_EQ(failureOf([&] { r.i32(); }), tooFewBytes(8));
}

TEST(BEReader, ReadsInsideOneChunkShareItsStorage) {
  ByteString a = bytes("0123"), b = bytes("456789");
  BEReader r(ChunkedBytes({a, b}));
  r.u8();
  EXPECT_EQ(r.exact(2).data(), a.data() + 1);
  EXPECT_EQ(r.exact(3).str(), "345");  // across the boundary: a copy, but the right bytes
  EXPECT_EQ(r.exact(2).data(), b.data() + 2);
  EXPECT_EQ(r.contiguous().data(), b.data() + 4);
  ChunkedBytes rest = r.upTo(10);
  ASSERT_EQ(rest.chunks().size(), 1u);
  EXPECT_EQ(rest.chunks()[0].data(), b.data() + 4);

  // A read that starts exactly where a chunk starts shares that chunk too.
  BEReader atBoundary(ChunkedBytes({a, b}));
  atBoundary.exact(4);
  EXPECT_EQ(atBoundary.exact(2).data(), b.data());
  EXPECT_EQ(atBoundary.i16(), 0x3637);

  // A skip past a chunk lands inside the chunk that holds its target, and
  // shares it.
  ByteString c = bytes("abcdef");
  BEReader skipped(ChunkedBytes({a, b, c}));
  skipped.skip(12);
  EXPECT_EQ(skipped.exact(2).data(), c.data() + 2);
  EXPECT_EQ(skipped.position(), 14);
}

TEST(BEReader, UpToReadAcrossChunksHandsBackTheInputChunksUncopied) {
  ByteString a = bytes("abc"), b = bytes("de"), c = bytes("fgh");
  BEReader r(ChunkedBytes({a, b, c}));
  r.u8();
  ChunkedBytes got = r.upTo(6);
  ASSERT_EQ(got.chunks().size(), 3u);
  EXPECT_EQ(got.chunks()[0].data(), a.data() + 1);
  EXPECT_EQ(got.chunks()[1].data(), b.data());
  EXPECT_EQ(got.chunks()[2].data(), c.data());
  EXPECT_EQ(got.str(), "bcdefg");
}

TEST(BEReader, ASourceIsAskedForChunksOnlyAsReadingNeedsThem) {
  auto source = std::make_shared<ListSource>(cut("abcdef", 2));
  BEReader r(source);
  EXPECT_TRUE(source->asked.empty());
  EXPECT_EQ(r.i16(), 0x6162);
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(r.exact(2).str(), "cd");
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{0, 2}));
  // Reading exactly to the last byte does not look past it.
  EXPECT_EQ(str(r.upTo(2)), "ef");
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{0, 2, 4}));
  // One byte more finds the end, once.
  EXPECT_EQ(failureOf([&] { r.u8(); }), tooFewBytes(7));
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{0, 2, 4, 6}));
  EXPECT_EQ(failureOf([&] { r.u8(); }), tooFewBytes(7));
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{0, 2, 4, 6}));
}

TEST(BEReader, EachReadAsksForNoMoreChunksThanItCovers) {
  struct Case {
    const char* name;
    std::function<void(BEReader&)> read;
    std::set<std::int64_t> offsets;  // of the chunks asked for; 6 is the end
  };
  const std::vector<Case> cases = {
      {"exact to the last byte", [](BEReader& r) { r.exact(6); }, {0, 2, 4}},
      {"skip to the last byte", [](BEReader& r) { r.skip(6); }, {0, 2, 4}},
      {"i32 over two chunks", [](BEReader& r) { r.i32(); }, {0, 2}},
      {"upTo past the end", [](BEReader& r) { r.upTo(7); }, {0, 2, 4, 6}},
      {"failed exact", [](BEReader& r) { (void)failureOf([&] { r.exact(7); }); }, {0, 2, 4, 6}},
      {"contiguous", [](BEReader& r) { r.contiguous(); }, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ListSource>(cut("abcdef", 2));
    BEReader r(source);
    c.read(r);
    EXPECT_EQ(source->offsetsAsked(), c.offsets);
  }
}

TEST(BEReader, CopiesReadASourceOnTheirOwnAndSeeTheSameBytesAtTheSamePositions) {
  auto source = std::make_shared<ListSource>(cut("abcdef", 2));
  BEReader a(source);
  a.u8();
  BEReader b = a;
  // The reader ahead reads to the end and finds it...
  EXPECT_EQ(a.exact(5).str(), "bcdef");
  EXPECT_EQ(failureOf([&] { a.u8(); }), tooFewBytes(7));
  // ...and the one behind reads the same bytes at the same positions, asking
  // the source again for the chunks it reaches: none was kept for it.
  source->asked.clear();
  EXPECT_EQ(b.position(), 1);
  EXPECT_EQ(b.i16(), 0x6263);
  EXPECT_EQ(b.position(), 3);
  EXPECT_EQ(b.exact(3).str(), "def");
  EXPECT_EQ(b.position(), 6);
  EXPECT_EQ(failureOf([&] { b.u8(); }), tooFewBytes(7));
  EXPECT_EQ(source->offsetsAsked(), (std::set<std::int64_t>{2, 4, 6}));
}

// A file whose bytes past the first four cannot be read.
class BrokenSource final : public Quarnel::support::ChunkSource {
 public:
  ByteString read(std::int64_t offset) override {
    if (offset < 4) return bytes(std::string_view("abcd").substr(static_cast<std::size_t>(offset)));
    throw Quarnel::support::Failure("input.sff: read: hardware fault (Input/output error)");
  }
};

TEST(BEReader, ASourceFailureReachesTheReadThatNeedsTheChunkAndStaysRaised) {
  auto source = std::make_shared<BrokenSource>();
  BEReader r(source);
  EXPECT_EQ(r.i32(), 0x61626364);
  const std::string message = "input.sff: read: hardware fault (Input/output error)";
  EXPECT_EQ(failureOf([&] { r.u8(); }), message);
  // The input must not look as if it ended where the read failed.
  EXPECT_EQ(failureOf([&] { r.u8(); }), message);
  EXPECT_EQ(r.position(), 4);
}

TEST(BEReader, AFailedReadLeavesTheReaderAsItWas) {
  const std::vector<std::pair<const char*, std::function<void(BEReader&)>>> reads = {
      {"i32", [](BEReader& r) { r.i32(); }},
      {"i64", [](BEReader& r) { r.i64(); }},
      {"exact", [](BEReader& r) { r.exact(5); }},
      {"skip", [](BEReader& r) { r.skip(5); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    BEReader r(ChunkedBytes(cut("abcdef", 2)));
    r.skip(3);
    EXPECT_FALSE(failureOf([&] { read(r); }).empty());
    EXPECT_EQ(r.position(), 3);
    EXPECT_EQ(r.exact(3).str(), "def");
  }
}

TEST(BEReader, AReaderLeftBehindOnAFileHoldsOnlyItsOwnChunk) {
  auto source = std::make_shared<SizedSource>("abcdefgh", 2);
  BEReader start(source);
  EXPECT_EQ(start.u8(), 'a');
  BEReader ahead = start;
  EXPECT_EQ(ahead.exact(6).str(), "bcdefg");
  // The reader behind reads the same chunks again when it gets there: it kept
  // none past its own.
  source->asked.clear();
  EXPECT_EQ(start.exact(3).str(), "bcd");
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(start.position(), 4);
}

TEST(BEReader, SkippingOnAFileGoesStraightToTheTarget) {
  auto source = std::make_shared<SizedSource>(std::string(100, 'x') + "yz", 4);
  BEReader r(source);
  r.u8();
  source->asked.clear();
  r.skip(99);
  EXPECT_EQ(r.u8(), 'y');
  EXPECT_EQ(source->asked, (std::vector<std::int64_t>{100}));
  // Asking for more than the file holds fails at once, from its size.
  source->asked.clear();
  EXPECT_EQ(failureOf([&] { r.skip(1000); }), tooFewBytes(1101));
  EXPECT_EQ(failureOf([&] { r.exact(1000); }), tooFewBytes(1101));
  EXPECT_TRUE(source->asked.empty());
}

}  // namespace

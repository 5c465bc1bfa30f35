/*
 * Tests BEReader, a big-endian reader over chunked bytes, running most cases under seven ways of
 * cutting the same input: held in memory or pulled from a ChunkSource, whole or in 1-, 3-, 5- or
 * 7-byte chunks. Every read must then behave the same wherever the chunk boundaries fall. The
 * tests pin down how integers are decoded, how a failed read reports the position just past its
 * end and leaves the reader as it was, and how upTo, skip and deferSkip move the position by the
 * full count asked. They also check that sources are asked for chunks only when a read needs them,
 * which reads share chunk storage, and that a pending reader is computed at its first use and
 * again at each use while its state keeps failing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "support/BEReader.hpp"
#include "support/Failure.hpp"

namespace {

using support::BEReader;
using support::ByteString;
using support::ChunkedBytes;
using testutil::be16;
using testutil::be32;
using testutil::be64;
using testutil::bytes;
using testutil::failureOf;
using testutil::tooFewBytes;

// Hands out the given chunks one per call and records how often it was asked.
class ListSource final : public support::ChunkSource {
 public:
  explicit ListSource(std::vector<ByteString> chunks) : chunks_(std::move(chunks)) {}
  // Hands out the stored chunks in order, then returns an empty ByteString; the tests treat that
  // empty chunk as the end of the input.
  ByteString next() override {
    ++asked;
    // The reader must remember that the input ended; the tests expect this count to stay 0.
    if (ended) ++askedAfterEnd;
    if (given_ == chunks_.size()) {
      ended = true;
      return {};
    }
    return chunks_[given_++];
  }
  int asked = 0;
  int askedAfterEnd = 0;
  bool ended = false;

 private:
  std::vector<ByteString> chunks_;
  std::size_t given_ = 0;
};

// `s` cut into chunks of `size` bytes (one chunk when size is 0).
std::vector<ByteString> cut(std::string_view s, std::size_t size) {
  std::vector<ByteString> out;
  // A size one past the input length makes the loop run once, giving a single chunk.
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

// Called by gtest to print the parameter in failure messages.
void PrintTo(const Chunking& c, std::ostream* os) {
  *os << c.name;
}

class EveryChunking : public ::testing::TestWithParam<Chunking> {
 protected:
  // Builds a reader over the input cut as the current parameter says, either from memory or
  // through a ListSource.
  BEReader reader(std::string_view input) const {
    std::vector<ByteString> chunks = cut(input, GetParam().size);
    if (GetParam().fromSource) return BEReader(std::make_shared<ListSource>(std::move(chunks)));
    return BEReader(ChunkedBytes(std::move(chunks)));
  }
};

// The name lambda gives each instance its own test name, such as
// Reader/EveryChunking.SkipDiscardsBytes/Memory3.
INSTANTIATE_TEST_SUITE_P(
    Reader, EveryChunking,
    ::testing::Values(Chunking{"MemoryWhole", 0, false}, Chunking{"Memory1", 1, false},
                      Chunking{"Memory3", 3, false}, Chunking{"Memory7", 7, false},
                      Chunking{"SourceWhole", 0, true}, Chunking{"Source1", 1, true},
                      Chunking{"Source5", 5, true}),
    [](const ::testing::TestParamInfo<Chunking>& info) { return std::string(info.param.name); });

// u8 comes back unsigned, so 0xFF reads as 255. i16, i32 and i64 sign-extend into the int64
// result, so be16(0xFFFF) reads as -1.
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
  // Two 1-byte, five 2-byte, five 4-byte and five 8-byte values make a 72-byte input.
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
  // One byte past the 72 read fails, and the failure reports 73: the position the read would have
  // ended at.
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

// The reported position is before plus the size asked. For example, an i32 read at byte 7 reports
// 11 even though only one byte remains.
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
    // Moves the reader to the case's start position before the failing read.
    r.exact(c.before);
    EXPECT_EQ(failureOf([&] { c.read(r); }), tooFewBytes(c.failedAt));
    EXPECT_EQ(r.position(), c.before);
    // After the failure, everything from the old position on can still be read in full.
    EXPECT_EQ(r.exact(8 - c.before).str(), input.substr(static_cast<std::size_t>(c.before)));
  }
}

// upTo returns only the bytes that exist but moves the position by the whole count. Reading "cde"
// with upTo(10) leaves the position at 12, not 5.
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

// Zero and negative counts take no bytes but still move the position by the count. After i16 at
// position 2, skip(-7) gives -5, and i16 still reads "cd". Afterwards the position is -3, so
// exact(1) fails at -2.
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
      {"deferSkip",
       [](BEReader& r, std::int64_t n) {
         r.deferSkip(n);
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

// skip(3) lands on 'd'. After u8 the position is 4, and skip(4) reaches the end at 8.
TEST_P(EveryChunking, SkipDiscardsBytes) {
  BEReader r = reader("abcdefgh");
  r.skip(3);
  EXPECT_EQ(r.u8(), 'd');
  r.skip(4);
  EXPECT_EQ(r.position(), 8);
  // A zero-length read at the very end succeeds with empty bytes.
  EXPECT_EQ(r.exact(0).str(), "");
}

// After i16 the position is 2. deferSkip(3) is taken only when u8 runs, so u8 reads 'f' at index 5
// and leaves the position at 6.
TEST_P(EveryChunking, DeferredSkipIsTakenAtTheNextRead) {
  BEReader r = reader("abcdefgh");
  r.i16();
  r.deferSkip(3);
  EXPECT_EQ(r.u8(), 'f');
  EXPECT_EQ(r.position(), 6);

  // A second deferSkip takes the first one before owing its own.
  BEReader s = reader("abcdefgh");
  s.deferSkip(1);
  // The two owed skips add up to 3, so exact(2) reads indices 3 and 4.
  s.deferSkip(2);
  EXPECT_EQ(s.exact(2).str(), "de");
  EXPECT_EQ(s.position(), 5);
}

// An owed skip past the end fails where the skip would end: position 2 plus 5 gives 7. That is
// reported in place of the read's own end, and every later read fails the same way.
TEST_P(EveryChunking, DeferredSkipFailsAtTheNextReadWhereTheSkipWouldEndAndAgainLater) {
  BEReader r = reader("abcd");
  r.i16();
  BEReader before = r;
  r.deferSkip(5);  // owing more than is left fails only when a read comes
  EXPECT_EQ(failureOf([&] { r.u8(); }), tooFewBytes(7));
  EXPECT_EQ(failureOf([&] { r.exact(1); }), tooFewBytes(7));
  EXPECT_EQ(failureOf([&] { r.upTo(1); }), tooFewBytes(7));
  // The copy made before deferSkip is untouched by the failures of the original.
  EXPECT_EQ(before.u8(), 'c');

  // A skip that succeeds is taken even when the read after it fails.
  BEReader s = reader("abcdef");
  s.deferSkip(2);
  // The skip to 2 is taken, then exact(10) fails at 2 + 10 = 12. Reading resumes from position 2,
  // not from 0.
  EXPECT_EQ(failureOf([&] { s.exact(10); }), tooFewBytes(12));
  EXPECT_EQ(s.exact(4).str(), "cdef");
  EXPECT_EQ(s.position(), 6);
}

// contiguous returns the bytes left in the current chunk, never more than one chunk, and consume
// moves past part of them. Taking at most 2 bytes per step makes consumes end both inside and at
// the ends of chunks.
TEST_P(EveryChunking, ContiguousAndConsumeWalkTheInputInPlace) {
  const std::string input = "the quick brown fox";
  BEReader r = reader(input);
  EXPECT_EQ(r.u8(), 't');
  r.deferSkip(2);  // contiguous() takes an owed skip first
  std::string seen;
  for (;;) {
    std::span<const std::uint8_t> here = r.contiguous();
    if (here.empty()) break;
    if (GetParam().size != 0) {
      EXPECT_LE(here.size(), GetParam().size);
    }
    std::size_t k = std::min<std::size_t>(here.size(), 2);
    seen.append(reinterpret_cast<const char*>(here.data()), k);
    r.consume(k);
  }
  // 't' was read and two bytes were skipped, so the walk sees the input from index 3 on.
  EXPECT_EQ(seen, input.substr(3));
  EXPECT_EQ(r.position(), std::int64_t(input.size()));
  EXPECT_TRUE(r.contiguous().empty());
}

// a and b start at position 1. Each then advances only its own position and keeps its own view of
// the input.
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

// A default reader has no bytes. upTo(4) still moves it to 4, so i32 then fails at 4 + 4 = 8.
TEST(BEReader, AnEmptyReaderFailsAtItsFirstRead) {
  BEReader r;
  EXPECT_EQ(r.position(), 0);
  EXPECT_EQ(str(r.upTo(4)), "");
  EXPECT_EQ(failureOf([&] { r.i32(); }), tooFewBytes(8));
}

// u8 reads '0'. exact(2) gives "12", pointing into a at offset 1. "345" spans a and b, so it is
// copied. "67" and the contiguous span point into b at offsets 2 and 4.
TEST(BEReader, ReadsInsideOneChunkShareItsStorage) {
  ByteString a = bytes("0123"), b = bytes("456789");
  BEReader r(ChunkedBytes({a, b}));
  r.u8();
  EXPECT_EQ(r.exact(2).data(), a.data() + 1);
  EXPECT_EQ(r.exact(3).str(), "345");  // across the boundary: a copy, but the right bytes
  EXPECT_EQ(r.exact(2).data(), b.data() + 2);
  EXPECT_EQ(r.contiguous().data(), b.data() + 4);
  // Only "89" remains, returned as a single chunk viewing b.
  ChunkedBytes rest = r.upTo(10);
  ASSERT_EQ(rest.chunks().size(), 1u);
  EXPECT_EQ(rest.chunks()[0].data(), b.data() + 4);

  // A read that starts exactly where a chunk starts shares that chunk too.
  BEReader atBoundary(ChunkedBytes({a, b}));
  // Reading all of a leaves the reader at the start of b, so the next read shares b from its first
  // byte.
  atBoundary.exact(4);
  EXPECT_EQ(atBoundary.exact(2).data(), b.data());
  // "67" as big-endian 16 bits is 0x3637.
  EXPECT_EQ(atBoundary.i16(), 0x3637);
}

// After u8, upTo(6) covers "bc" from a, all of b and "fg" from c. Each piece is a view into its
// input chunk.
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

// The source holds "ab", "cd" and "ef", and each read fetches only the chunk it reaches.
TEST(BEReader, ASourceIsAskedForChunksOnlyAsReadingNeedsThem) {
  auto source = std::make_shared<ListSource>(cut("abcdef", 2));
  BEReader r(source);
  EXPECT_EQ(source->asked, 0);
  EXPECT_EQ(r.i16(), 0x6162);
  EXPECT_EQ(source->asked, 1);
  EXPECT_EQ(r.exact(2).str(), "cd");
  EXPECT_EQ(source->asked, 2);
  // Reading exactly to the last byte does not look past it.
  EXPECT_EQ(str(r.upTo(2)), "ef");
  EXPECT_EQ(source->asked, 3);
  EXPECT_FALSE(source->ended);
  // One byte more finds the end, once.
  EXPECT_EQ(failureOf([&] { r.u8(); }), tooFewBytes(7));
  EXPECT_EQ(source->asked, 4);
  // A second failing read does not ask the ended source again, and it reports the same position: 6
  // + 1.
  EXPECT_EQ(failureOf([&] { r.u8(); }), tooFewBytes(7));
  EXPECT_EQ(source->askedAfterEnd, 0);
}

// Each case starts from a fresh source of three 2-byte chunks. A read that must prove the input
// ended needs a fourth ask. deferSkip fetches nothing until a read follows it.
TEST(BEReader, EachReadAsksForNoMoreChunksThanItCovers) {
  struct Case {
    const char* name;
    std::function<void(BEReader&)> read;
    int asked;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"exact to the last byte", [](BEReader& r) { r.exact(6); }, 3, false},
      {"skip to the last byte", [](BEReader& r) { r.skip(6); }, 3, false},
      {"i32 over two chunks", [](BEReader& r) { r.i32(); }, 2, false},
      {"upTo past the end", [](BEReader& r) { r.upTo(7); }, 4, true},
      {"failed exact", [](BEReader& r) { (void)failureOf([&] { r.exact(7); }); }, 4, true},
      {"contiguous", [](BEReader& r) { r.contiguous(); }, 1, false},
      {"deferSkip alone", [](BEReader& r) { r.deferSkip(6); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ListSource>(cut("abcdef", 2));
    BEReader r(source);
    c.read(r);
    EXPECT_EQ(source->asked, c.asked);
    EXPECT_EQ(source->ended, c.ended);
  }
}

// b is copied before either reader fetches anything. Chunks fetched through a still serve b, so b
// reads all six bytes with no further asks.
TEST(BEReader, CopiesShareTheChunksAlreadyReadFromASource) {
  auto source = std::make_shared<ListSource>(cut("abcdef", 2));
  BEReader a(source);
  BEReader b = a;
  EXPECT_EQ(a.exact(6).str(), "abcdef");
  EXPECT_EQ(source->asked, 3);
  EXPECT_EQ(b.exact(6).str(), "abcdef");
  EXPECT_EQ(source->asked, 3);
}

// Fails on its second call, and every call after it.
class BrokenSource final : public support::ChunkSource {
 public:
  // The first call gives four bytes, and every call after it throws.
  ByteString next() override {
    if (++asked == 1) return bytes("abcd");
    throw support::Failure("input.sff: read: hardware fault (Input/output error)");
  }
  int asked = 0;
};

TEST(BEReader, ASourceFailureReachesTheReadThatNeedsTheChunkAndStaysRaised) {
  auto source = std::make_shared<BrokenSource>();
  BEReader r(source);
  EXPECT_EQ(r.i32(), 0x61626364);
  const std::string message = "input.sff: read: hardware fault (Input/output error)";
  // The source's own failure message reaches the read, not a too-few-bytes failure.
  EXPECT_EQ(failureOf([&] { r.u8(); }), message);
  // The input must not look as if it ended where the read failed.
  EXPECT_EQ(failureOf([&] { r.u8(); }), message);
  // The failed reads leave the position after the four bytes that did arrive.
  EXPECT_EQ(r.position(), 4);
}

// A pending state that counts how often it is computed.
class CountingState final : public support::PendingState {
 public:
  explicit CountingState(std::function<BEReader()> compute) : compute_(std::move(compute)) {}
  // Counts each computation, so the tests can see when the pending reader is resolved.
  BEReader resolve() override {
    ++calls;
    return compute_();
  }
  int calls = 0;

 private:
  std::function<BEReader()> compute_;
};

// A reader over the input that has already skipped n bytes, so its position starts at n.
BEReader after(std::string_view input, std::int64_t n) {
  BEReader r(bytes(input));
  r.skip(n);
  return r;
}

// The computed reader starts at position 2. i16 reads "cd" = 0x6364, and later reads reuse the
// computed reader without computing it again.
TEST(BEReader, PendingReaderIsComputedAtItsFirstUseOnly) {
  auto state = std::make_shared<CountingState>([] { return after("abcdef", 2); });
  BEReader r = BEReader::pending(state);
  EXPECT_EQ(state->calls, 0);
  EXPECT_EQ(r.i16(), 0x6364);
  EXPECT_EQ(state->calls, 1);
  EXPECT_EQ(r.position(), 4);
  EXPECT_EQ(r.exact(2).str(), "ef");
  EXPECT_EQ(state->calls, 1);
}

// Even position() and deferSkip resolve the state, so each use below computes it exactly once.
TEST(BEReader, PendingReaderComputesBeforeEveryKindOfUse) {
  const std::vector<std::pair<const char*, std::function<void(BEReader&)>>> uses = {
      {"position", [](BEReader& r) { r.position(); }},
      {"u8", [](BEReader& r) { r.u8(); }},
      {"exact", [](BEReader& r) { r.exact(1); }},
      {"upTo", [](BEReader& r) { r.upTo(1); }},
      {"skip", [](BEReader& r) { r.skip(1); }},
      {"deferSkip", [](BEReader& r) { r.deferSkip(1); }},
      {"contiguous", [](BEReader& r) { r.contiguous(); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    auto state = std::make_shared<CountingState>([] { return after("abcdef", 2); });
    BEReader r = BEReader::pending(state);
    use(r);
    EXPECT_EQ(state->calls, 1);
  }
}

// The computed reader is at 1 and owes a skip of 2. u8 takes the skip first, reads 'd' at index 3,
// and leaves the position at 4.
TEST(BEReader, PendingReaderTakesTheSkipItsStateOwes) {
  auto state = std::make_shared<CountingState>([] {
    BEReader r = after("abcdef", 1);
    r.deferSkip(2);
    return r;
  });
  BEReader r = BEReader::pending(state);
  EXPECT_EQ(r.u8(), 'd');
  EXPECT_EQ(r.position(), 4);

  // An owed skip that fails surfaces at every read, with the state computed once.
  auto shortState = std::make_shared<CountingState>([] {
    BEReader r = after("abcd", 2);
    r.deferSkip(5);
    return r;
  });
  BEReader s = BEReader::pending(shortState);
  EXPECT_EQ(failureOf([&] { s.u8(); }), tooFewBytes(7));
  EXPECT_EQ(failureOf([&] { s.exact(1); }), tooFewBytes(7));
  EXPECT_EQ(shortState->calls, 1);
}

// A state that throws is not remembered as computed. Each of the three uses computes it again and
// fails with the state's message.
TEST(BEReader, PendingReaderWhoseStateFailsFailsAgainAtEveryUse) {
  auto state =
      std::make_shared<CountingState>([]() -> BEReader { throw support::Failure("header broke"); });
  BEReader r = BEReader::pending(state);
  EXPECT_EQ(failureOf([&] { r.u8(); }), "header broke");
  EXPECT_EQ(failureOf([&] { r.exact(2); }), "header broke");
  EXPECT_EQ(failureOf([&] { r.position(); }), "header broke");
  EXPECT_EQ(state->calls, 3);
}

}  // namespace

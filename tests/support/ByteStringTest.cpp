/*
 * Tests ByteString, whose slices view a shared buffer, and ChunkedBytes, a sequence of ByteString
 * chunks whose size is a signed 64-bit count. The ByteString tests check that copying keeps every
 * byte value, including NUL and 0xFF, that slicing is clamped and keeps the buffer alive, and that
 * equality compares contents. The ChunkedBytes tests check that empty chunks are dropped, that
 * contents and equality ignore where chunks are cut, that flatten shares a lone chunk and copies
 * several, and that take and drop clamp any count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "TestUtil.hpp"
#include "support/ByteString.hpp"
#include "support/ChunkedBytes.hpp"

namespace {

using support::ByteString;
using support::ChunkedBytes;
using testutil::bytes;

// With this as a length, offset plus length would overflow size_t, so slice must clamp without
// adding them.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(ByteString, CopyOwnsItsBytesAndKeepsEveryByteValue) {
  // Built with an explicit length of 4, so the NUL byte stays in the string.
  std::string source("a\0b\xff", 4);
  ByteString b = ByteString::copy(source);
  source[0] = 'X';  // the copy must not see later changes to its source
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.view(), std::string_view("a\0b\xff", 4));
  EXPECT_EQ(b[1], 0u);
  EXPECT_EQ(b[3], 0xFFu);
  EXPECT_NE(static_cast<const void*>(b.data()), static_cast<const void*>(source.data()));
}

TEST(ByteString, EmptyStringsAreEmptyWhereverTheyComeFrom) {
  // slice(3, 1) on "abc" starts at the end, so it is empty.
  for (const ByteString& b : {ByteString(), ByteString::copy(""), bytes("abc").slice(3, 1)}) {
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.str(), "");
    EXPECT_EQ(b, ByteString());
  }
}

TEST(ByteString, SliceSharesTheBufferInsteadOfCopying) {
  ByteString b = bytes("hello world");
  ByteString s = b.slice(6, 5);
  EXPECT_EQ(s.str(), "world");
  EXPECT_EQ(s.data(), b.data() + 6);
  // drop and take also return views, at the cut point and at the start.
  EXPECT_EQ(b.drop(3).data(), b.data() + 3);
  EXPECT_EQ(b.take(4).data(), b.data());
  // A slice of a slice still points into the first buffer.
  EXPECT_EQ(s.slice(1, 2).data(), b.data() + 7);
}

TEST(ByteString, SliceKeepsTheBufferAliveAfterTheOriginalIsGone) {
  ByteString s;
  {
    ByteString b = bytes("temporary buffer");
    // Only the slice refers to the buffer once b goes out of scope, and the slice alone keeps it
    // alive.
    s = b.slice(10, 6);
  }
  EXPECT_EQ(s.str(), "buffer");
}

TEST(ByteString, SliceIsClampedToTheString) {
  struct Case {
    std::size_t offset, length;
    std::string expected;
  };
  const ByteString b = bytes("hello world");
  // An offset past the end gives an empty slice, and a length is cut to what remains. slice(5,
  // kMax) is " world".
  for (const Case& c : std::vector<Case>{
           {0, 11, "hello world"},
           {0, 100, "hello world"},
           {6, 100, "world"},
           {10, 5, "d"},
           {11, 1, ""},
           {20, 3, ""},
           {3, 0, ""},
           {0, kMax, "hello world"},  // offset + length must not wrap around
           {5, kMax, " world"},
           {kMax, kMax, ""},
       }) {
    SCOPED_TRACE("slice(" + std::to_string(c.offset) + ", " + std::to_string(c.length) + ")");
    ByteString s = b.slice(c.offset, c.length);
    EXPECT_EQ(s.str(), c.expected);
    EXPECT_EQ(s.size(), c.expected.size());
  }
  EXPECT_EQ(b.drop(6).str(), "world");
  EXPECT_EQ(b.drop(100).str(), "");
  EXPECT_EQ(b.take(5).str(), "hello");
  EXPECT_EQ(b.take(100).str(), "hello world");
}

TEST(ByteString, SliceOfASliceIsClampedToTheSliceNotTheBuffer) {
  // Clamping uses the 3-byte slice, so slice(1, 100) is "lo" and does not reach into " world".
  ByteString s = bytes("hello world").slice(2, 3);  // "llo"
  EXPECT_EQ(s.slice(1, 100).str(), "lo");
  EXPECT_EQ(s.drop(3).str(), "");
  EXPECT_EQ(s.take(10).str(), "llo");
}

TEST(ByteString, EqualityComparesContentsNotStorage) {
  EXPECT_EQ(bytes("world"), bytes("hello world").drop(6));
  EXPECT_FALSE(bytes("world") == bytes("World"));
  EXPECT_FALSE(bytes("ab") == bytes("abc"));
}

TEST(ChunkedBytes, EmptyChunksAreNeverStored) {
  // Two of the four inputs are empty, one built directly and one by dropping all of "xyz", so only
  // "ab" and "c" are stored.
  ChunkedBytes fromList({bytes("ab"), ByteString(), bytes("c"), bytes("xyz").drop(3)});
  EXPECT_EQ(fromList.chunks().size(), 2u);
  EXPECT_EQ(fromList.size(), 3);
  EXPECT_EQ(fromList.str(), "abc");

  ChunkedBytes fromOne{ByteString()};
  EXPECT_TRUE(fromOne.chunks().empty());
  EXPECT_TRUE(fromOne.empty());

  ChunkedBytes appended;
  appended.append(ByteString());
  appended.append(bytes("q"));
  appended.append(bytes(""));
  EXPECT_EQ(appended.chunks().size(), 1u);
  EXPECT_EQ(appended.str(), "q");
}

TEST(ChunkedBytes, ChunksShareTheGivenStorage) {
  ByteString a = bytes("abc"), b = bytes("defg");
  ChunkedBytes c({a, b});
  ASSERT_EQ(c.chunks().size(), 2u);
  EXPECT_EQ(c.chunks()[0].data(), a.data());
  EXPECT_EQ(c.chunks()[1].data(), b.data());
}

TEST(ChunkedBytes, SizeIsSigned64BitBeyondFourGiB) {
  static_assert(std::is_same_v<decltype(ChunkedBytes().size()), std::int64_t>);
  // 5000 views of one 1 MiB buffer: 5 GiB of contents, 1 MiB of memory.
  const ByteString mib = ByteString::copy(std::string(1 << 20, 'x'));
  ChunkedBytes big;
  for (int i = 0; i < 5000; ++i) big.append(mib);
  EXPECT_EQ(big.size(), 5000LL << 20);
  EXPECT_FALSE(big.empty());
}

TEST(ChunkedBytes, ContentsDoNotDependOnChunkBoundaries) {
  const std::string text = "abcdefgh";
  const ChunkedBytes whole = testutil::chunked(text);
  for (const std::vector<std::size_t>& cuts :
       std::vector<std::vector<std::size_t>>{{}, {1}, {4}, {1, 2, 3, 4, 5, 6, 7}, {0, 3, 3, 8}}) {
    ChunkedBytes c = testutil::chunked(text, cuts);
    EXPECT_EQ(c.str(), text);
    EXPECT_EQ(c.size(), 8);
    EXPECT_EQ(c.flatten().str(), text);
    EXPECT_EQ(c, whole);
  }
  // Different contents stay unequal whatever their chunk boundaries.
  EXPECT_FALSE(testutil::chunked("abc", {1}) == testutil::chunked("abd", {2}));
}

TEST(ChunkedBytes, FlattenSharesASingleChunkAndCopiesSeveral) {
  ByteString only = bytes("single");
  EXPECT_EQ(ChunkedBytes(only).flatten().data(), only.data());

  ByteString a = bytes("ab"), b = bytes("cd");
  ByteString joined = ChunkedBytes({a, b}).flatten();
  EXPECT_EQ(joined.str(), "abcd");
  EXPECT_NE(joined.data(), a.data());

  EXPECT_TRUE(ChunkedBytes().flatten().empty());
  EXPECT_EQ(ChunkedBytes().str(), "");
}

TEST(ChunkedBytes, TakeAndDropAreClampedAndShareTheChunks) {
  // Negative counts take nothing and drop nothing. Counts beyond the 8 bytes take everything and
  // drop everything.
  const ChunkedBytes c = testutil::chunked("abcdefgh", {3, 5});  // abc|de|fgh
  struct Case {
    std::int64_t n;
    const char* taken;
    const char* dropped;
  };
  for (const Case& k :
       std::vector<Case>{{std::numeric_limits<std::int64_t>::min(), "", "abcdefgh"},
                         {-1, "", "abcdefgh"},
                         {0, "", "abcdefgh"},
                         {2, "ab", "cdefgh"},
                         {3, "abc", "defgh"},
                         {4, "abcd", "efgh"},
                         {8, "abcdefgh", ""},
                         {9, "abcdefgh", ""},
                         {std::numeric_limits<std::int64_t>::max(), "abcdefgh", ""}}) {
    SCOPED_TRACE(k.n);
    EXPECT_EQ(c.take(k.n).str(), k.taken);
    EXPECT_EQ(c.take(k.n).size(), static_cast<std::int64_t>(std::string(k.taken).size()));
    EXPECT_EQ(c.drop(k.n).str(), k.dropped);
    EXPECT_EQ(c.drop(k.n).size(), static_cast<std::int64_t>(std::string(k.dropped).size()));
  }
  // A cut inside a chunk views that chunk's bytes.
  EXPECT_EQ(c.take(4).chunks().back().data(), c.chunks()[1].data());
  EXPECT_EQ(c.drop(4).chunks().front().data(), c.chunks()[1].data() + 1);
}

TEST(ChunkedBytes, FlattenedCopyOutlivesItsChunks) {
  ByteString flat;
  {
    ChunkedBytes c({bytes("left "), bytes("right")});
    // Two chunks make flatten copy into a new buffer, which stays valid after c and its chunks are
    // gone.
    flat = c.flatten();
  }
  EXPECT_EQ(flat.str(), "left right");
}

}  // namespace

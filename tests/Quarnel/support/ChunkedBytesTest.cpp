// The chunked byte string: chunks shared, never empty, and contents that do not
// depend on where the chunks are cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"

namespace {

using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using testutil::bytes;

TEST(ChunkedBytes, EmptyChunksAreNeverStored) {
  // Four inputs: "ab", a default empty string, "c", and `drop(3)` of a 3-byte string, which is
  // empty. Only the two non-empty ones become chunks, 3 bytes in all.
  ChunkedBytes fromList({bytes("ab"), ByteString(), bytes("c"), bytes("xyz").drop(3)});
  EXPECT_EQ(fromList.chunks().size(), 2u);
  // `size()` is a signed 64-bit count, compared here with a plain int literal.
  EXPECT_EQ(fromList.size(), 3);
  EXPECT_EQ(fromList.str(), "abc");

  // The braced single string goes through the one-chunk constructor, and an empty one yields no
  // chunk at all.
  ChunkedBytes fromOne{ByteString()};
  EXPECT_TRUE(fromOne.chunks().empty());
  EXPECT_TRUE(fromOne.empty());

  // `append` skips empty strings too: of three appends only "q" is stored.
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
  // Each chunk points at the bytes of the string it was given, so nothing was copied on
  // construction.
  EXPECT_EQ(c.chunks()[0].data(), a.data());
  EXPECT_EQ(c.chunks()[1].data(), b.data());
}

TEST(ChunkedBytes, SizeIsSigned64BitBeyondFourGiB) {
  // Checked at compile time: the declared return type of `size()` must be exactly `std::int64_t`.
  static_assert(std::is_same_v<decltype(ChunkedBytes().size()), std::int64_t>);
  // 5000 views of one 1 MiB buffer: 5 GiB of contents, 1 MiB of memory.
  const ByteString mib = ByteString::copy(std::string(1 << 20, 'x'));
  ChunkedBytes big;
  // Every append adds another view of the same buffer. 5000 × 2^20 = 5,242,880,000 bytes exceeds
  // 2^32 = 4,294,967,296, so a 32-bit count would wrap.
  for (int i = 0; i < 5000; ++i) big.append(mib);
  // `5000LL` makes the shift 64-bit; `5000 << 20` in int would overflow.
  EXPECT_EQ(big.size(), 5000LL << 20);
  EXPECT_FALSE(big.empty());
}

TEST(ChunkedBytes, ContentsDoNotDependOnChunkBoundaries) {
  const std::string text = "abcdefgh";
  const ChunkedBytes whole = testutil::chunked(text);
  for (const std::vector<std::size_t>& cuts :
       std::vector<std::vector<std::size_t>>{{}, {1}, {4}, {1, 2, 3, 4, 5, 6, 7}, {0, 3, 3, 8}}) {
    // The cut lists include none, one, a cut before every byte, and one with cuts at both ends of
    // the 8-byte text plus a repeated 3.
    ChunkedBytes c = testutil::chunked(text, cuts);
    EXPECT_EQ(c.str(), text);
    EXPECT_EQ(c.size(), 8);
    EXPECT_EQ(c.flatten().str(), text);
    // Equality holds between differently cut values with the same contents.
    EXPECT_EQ(c, whole);
  }
  // The contents differ only in the last byte, and the cuts differ as well, so only the contents
  // decide.
  EXPECT_FALSE(testutil::chunked("abc", {1}) == testutil::chunked("abd", {2}));
}

TEST(ChunkedBytes, FlattenSharesASingleChunkAndCopiesSeveral) {
  ByteString only = bytes("single");
  // With exactly one chunk, `flatten` returns that chunk itself, at the same data pointer.
  EXPECT_EQ(ChunkedBytes(only).flatten().data(), only.data());

  ByteString a = bytes("ab"), b = bytes("cd");
  // With two chunks, `flatten` joins them into a new buffer, whose pointer differs from the first
  // chunk's.
  ByteString joined = ChunkedBytes({a, b}).flatten();
  EXPECT_EQ(joined.str(), "abcd");
  EXPECT_NE(joined.data(), a.data());

  EXPECT_TRUE(ChunkedBytes().flatten().empty());
  EXPECT_EQ(ChunkedBytes().str(), "");
}

TEST(ChunkedBytes, TakeAndDropAreClampedAndShareTheChunks) {
  const ChunkedBytes c = testutil::chunked("abcdefgh", {3, 5});  // abc|de|fgh
  struct Case {
    std::int64_t n;
    const char* taken;
    const char* dropped;
  };
  // Negative counts, down to the int64 minimum, clamp to 0: take gives nothing and drop keeps
  // everything. Counts above 8, up to the int64 maximum, clamp to the full size.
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
  // `take(4)` is "abc" plus "d"; that last piece starts at the second chunk "de". `drop(4)` starts
  // with "e", one byte into that same chunk.
  EXPECT_EQ(c.drop(4).chunks().front().data(), c.chunks()[1].data() + 1);
}

TEST(ChunkedBytes, FlattenedCopyOutlivesItsChunks) {
  ByteString flat;
  {
    ChunkedBytes c({bytes("left "), bytes("right")});
    // Only `flat` remains after the brace. Because two chunks are joined by copying, it does not
    // depend on the buffers `c` held.
    flat = c.flatten();
  }
  EXPECT_EQ(flat.str(), "left right");
}

}  // namespace

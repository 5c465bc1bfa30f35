/*
 * Tests the shared-buffer byte string. `copy` and `make` give a string a buffer of its own.
 * `slice`, `drop` and `take` view the same buffer, clamped to the string they are taken from.
 * Equality compares contents, and an empty result holds no buffer. `adjacent` rejoins two
 * neighbouring views of one buffer without copying. Each test builds strings through `bytes` or
 * the factory functions and compares data pointers and `storage()` to tell shared bytes from
 * copied ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/ByteString.hpp"

namespace {

using Quarnel::support::ByteString;
using testutil::bytes;

// Used as an offset and a length where adding offset and length would wrap around `std::size_t`.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(ByteString, CopyOwnsItsBytesAndKeepsEveryByteValue) {
  // Built with an explicit length of 4, so the embedded NUL and the last byte are kept.
  // Constructing from a C string would stop at the NUL.
  std::string source("a\0b\xff", 4);
  ByteString b = ByteString::copy(source);
  source[0] = 'X';  // the copy must not see later changes to its source
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.view(), std::string_view("a\0b\xff", 4));
  // `operator[]` yields unsigned byte values: the NUL reads 0 and the last byte 255, compared with
  // unsigned literals.
  EXPECT_EQ(b[1], 0u);
  EXPECT_EQ(b[3], 0xFFu);
  // Different data pointers show that `copy` allocated a buffer of its own instead of viewing the
  // source.
  EXPECT_NE(static_cast<const void*>(b.data()), static_cast<const void*>(source.data()));
}

TEST(ByteString, EmptyStringsAreEmptyWhereverTheyComeFrom) {
  // Three routes to empty: default construction, a copy of an empty string, and `slice(3, 1)` of a
  // 3-byte string, whose offset equals the size and so clamps to nothing.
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
  // The slice starts six bytes into the same buffer, so its pointer is the original's plus 6, not
  // a new allocation.
  EXPECT_EQ(s.data(), b.data() + 6);
  EXPECT_EQ(b.drop(3).data(), b.data() + 3);
  EXPECT_EQ(b.take(4).data(), b.data());
  // A slice of a slice still points into the first buffer.
  EXPECT_EQ(s.slice(1, 2).data(), b.data() + 7);
}

TEST(ByteString, SliceKeepsTheBufferAliveAfterTheOriginalIsGone) {
  ByteString s;
  {
    ByteString b = bytes("temporary buffer");
    // `b` is destroyed at the closing brace. `s` still reads "buffer" afterwards because the slice
    // holds its own share of the buffer's storage.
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
  // Each case is traced against the 11-byte "hello world". `{6, 100}` leaves 11 − 6 = 5 bytes,
  // "world". `{5, kMax}` must give " world": a sum 5 + kMax wraps to 4, and an end at 4 before the
  // start at 5 would give nothing. An offset past the end, as in `{20, 3}`, gives the empty
  // string.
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
    // Labels any failure inside the loop with the arguments of the case being checked.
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
  ByteString s = bytes("hello world").slice(2, 3);  // "llo"
  // The clamp bound is the slice's 3 bytes, not the buffer's 11. `slice(1, 100)` gives "lo", not
  // "lo world".
  EXPECT_EQ(s.slice(1, 100).str(), "lo");
  EXPECT_EQ(s.drop(3).str(), "");
  EXPECT_EQ(s.take(10).str(), "llo");
}

TEST(ByteString, EqualityComparesContentsNotStorage) {
  // The left side owns "world" in its own buffer; the right side views bytes 6 to 10 of another
  // buffer.
  EXPECT_EQ(bytes("world"), bytes("hello world").drop(6));
  EXPECT_FALSE(bytes("world") == bytes("World"));
  // A proper prefix is unequal: the sizes differ even though the first two bytes match.
  EXPECT_FALSE(bytes("ab") == bytes("abc"));
}

TEST(ByteString, MakeFillsABufferOfItsOwn) {
  int calls = 0;
  // `make` hands the callback a pointer to a fresh buffer of the requested size to fill. `calls`
  // counts how often the callback runs.
  const ByteString b = ByteString::make(4, [&calls](std::uint8_t* out) {
    ++calls;
    for (std::uint8_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>('w' + i);
  });
  EXPECT_EQ(b.str(), "wxyz");
  EXPECT_NE(b.storage(), nullptr);
  // The fill callback runs exactly once for a non-empty string.
  EXPECT_EQ(calls, 1);
  // An empty string needs no buffer: nothing is filled.
  const ByteString none = ByteString::make(0, [&calls](std::uint8_t*) { ++calls; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.storage(), nullptr);
  // `calls` is still 1: for size 0 the callback was never invoked.
  EXPECT_EQ(calls, 1);
}

TEST(ByteString, SlicesKeepTheirBufferAndEmptyOnesKeepNone) {
  const ByteString b = bytes("hello world");
  // `storage()` identifies the owning buffer, and every non-empty view shares the original's.
  EXPECT_EQ(b.slice(3, 4).storage(), b.storage());
  EXPECT_EQ(b.drop(10).storage(), b.storage());
  // An empty slice does not hold a large buffer alive.
  EXPECT_EQ(b.slice(4, 0).storage(), nullptr);
  // `drop(11)` of an 11-byte string is empty, so it holds no storage either.
  EXPECT_EQ(b.drop(11).storage(), nullptr);
}

TEST(ByteString, AdjacentJoinsOnlyNeighboursInOneBuffer) {
  const ByteString b = bytes("abcdefgh");
  const ByteString other = bytes("defgh");
  struct Case {
    const char* what;
    ByteString first, second;
    std::optional<std::string> joined;
  };
  // Each case gives first, second and the expected join, or nullopt for a refusal. "neighbours":
  // bytes 0–2 end where bytes 3–4 start, giving "abcde". "overlapping": 0–3 and 3–4 both hold byte
  // 3, so it is refused. In "the same bytes in another buffer", `other` holds "defgh" like `b`'s
  // tail, but only `b` itself is followed. An empty operand joins with anything, even a view of
  // `other`.
  const std::vector<Case> cases = {
      {"neighbours", b.slice(0, 3), b.slice(3, 2), "abcde"},
      {"neighbours to the end", b.slice(2, 4), b.drop(6), "cdefgh"},
      {"a gap between them", b.slice(0, 3), b.slice(4, 2), std::nullopt},
      {"overlapping", b.slice(0, 4), b.slice(3, 2), std::nullopt},
      {"in the wrong order", b.slice(3, 2), b.slice(0, 3), std::nullopt},
      {"the same bytes in another buffer", b.slice(0, 3), other.slice(0, 2), std::nullopt},
      {"an empty second", b.slice(1, 2), ByteString(), "bc"},
      {"an empty first", ByteString(), other.slice(1, 2), "ef"},
      {"both empty", ByteString(), ByteString(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ByteString> joined = ByteString::adjacent(c.first, c.second);
    // `ASSERT` stops the case here, so the dereference of `c.joined` below runs only when both
    // sides agree that a join exists.
    ASSERT_EQ(joined.has_value(), c.joined.has_value());
    if (!joined) continue;
    EXPECT_EQ(joined->str(), *c.joined);
    // No byte is copied: the result starts where the non-empty one starts.
    if (!joined->empty()) {
      EXPECT_EQ(joined->data(), c.first.empty() ? c.second.data() : c.first.data());
    }
  }
}

}  // namespace

// The byte-order layer: big-endian loads and stores of 16, 32 and 64 bits, with
// their sign bits, at any alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/Endian.hpp"

namespace {

using testutil::be16;
using testutil::be32;
using testutil::be64;

// Fills the bytes around each stored value, so a load that reads, or a store that writes, outside
// its width meets bytes that are not part of the case.
constexpr std::uint8_t kGuard = 0xA5;

// One row of the table: the width in bytes, the big-endian bytes, and the value those bytes must
// load as.
struct Case {
  std::size_t width;
  std::string stored;  // most significant byte first
  std::int64_t value;  // as the signed integer of that width
};

// Function-local static: the table is built on first use and shared by every test below.
const std::vector<Case>& cases() {
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  // Top-bit cases show sign extension. `be16(0x8000)` is 32768 − 65536 = −32768, and
  // `be16(0xFFFE)` is 65534 − 65536 = −2. `be64(0x80000000)` sets only bit 31, so in 64 bits it
  // stays positive at 2147483648.
  static const std::vector<Case> all = {
      {2, be16(0), 0},
      {2, be16(1), 1},
      {2, be16(0x0100), 256},
      {2, be16(0x7FFF), 32767},
      {2, be16(0x8000), -32768},
      {2, be16(0xFFFE), -2},
      {2, be16(0xFFFF), -1},
      {4, be32(0x01020304), 0x01020304},
      {4, be32(0x00008000), 32768},  // a 16-bit sign bit inside a 32-bit value
      {4, be32(0x7FFFFFFF), 2147483647},
      {4, be32(0x80000000), i32min},
      {4, be32(0xFFFFFFFF), -1},
      {8, be64(0x0102030405060708), 0x0102030405060708},
      {8, be64(0x80000000), 2147483648},  // a 32-bit sign bit inside a 64-bit value
      {8, be64(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {8, be64(i64min), i64min},
      {8, be64(-1), -1},
  };
  return all;
}

// `stored` at offset `at` of a buffer of guard bytes.
std::vector<std::uint8_t> placed(const std::string& stored, std::size_t at) {
  // Sized so that 3 guard bytes follow the value, and `at` guard bytes precede it.
  std::vector<std::uint8_t> buffer(at + stored.size() + 3, kGuard);
  // Iterator arithmetic takes a signed difference, hence the cast of the unsigned offset.
  std::copy(stored.begin(), stored.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return buffer;
}

// Routes a width to the pointer overloads of the signed loads. The result widens to int64 keeping
// the sign, and any width other than 2 or 4 takes the 64-bit load.
std::int64_t load(std::size_t width, const std::uint8_t* p) {
  switch (width) {
    case 2:
      return Quarnel::support::loadI16(p);
    case 4:
      return Quarnel::support::loadI32(p);
    default:
      return Quarnel::support::loadI64(p);
  }
}
// The same dispatch through fixed-extent span overloads, so both entry points are covered by one
// table.
std::int64_t loadSpan(std::size_t width, const std::uint8_t* p) {
  switch (width) {
    case 2:
      return Quarnel::support::loadI16(std::span<const std::uint8_t, 2>(p, 2));
    case 4:
      return Quarnel::support::loadI32(std::span<const std::uint8_t, 4>(p, 4));
    default:
      return Quarnel::support::loadI64(std::span<const std::uint8_t, 8>(p, 8));
  }
}
// The unsigned `loadBE<N>` template for the same widths, returning the raw bits without sign
// extension.
std::uint64_t loadUnsigned(std::size_t width, const std::uint8_t* p) {
  switch (width) {
    case 2:
      return Quarnel::support::loadBE<2>(p);
    case 4:
      return Quarnel::support::loadBE<4>(p);
    default:
      return Quarnel::support::loadBE<8>(p);
  }
}
// Narrows the case's value to the width's signed type before storing. Every table value fits its
// width, for example −32768 in int16.
void store(std::size_t width, std::uint8_t* p, std::int64_t v) {
  switch (width) {
    case 2:
      return Quarnel::support::storeI16(std::span<std::uint8_t, 2>(p, 2), static_cast<std::int16_t>(v));
    case 4:
      return Quarnel::support::storeI32(std::span<std::uint8_t, 4>(p, 4), static_cast<std::int32_t>(v));
    default:
      return Quarnel::support::storeI64(std::span<std::uint8_t, 8>(p, 8), v);
  }
}

TEST(Endian, LoadsReadTheMostSignificantByteFirstWithTheSignBit) {
  for (const Case& c : cases()) {
    // Offsets 1 and 3 place 2-, 4- and 8-byte values off their natural alignment.
    for (std::size_t at : {0, 1, 3}) {  // aligned or not
      SCOPED_TRACE(std::to_string(c.width) + " bytes for " + std::to_string(c.value) +
                   " at offset " + std::to_string(at));
      const auto buffer = placed(c.stored, at);
      EXPECT_EQ(load(c.width, buffer.data() + at), c.value);
      EXPECT_EQ(loadSpan(c.width, buffer.data() + at), c.value);
      // The same bits without the sign.
      const std::uint64_t mask =
          c.width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * c.width)) - 1;
      // The mask keeps the low 8 × width bits: width 2 gives 0xFFFF, so −2 becomes 0xFFFE. Width 8
      // uses all ones, since shifting a 64-bit 1 by 64 is undefined.
      EXPECT_EQ(loadUnsigned(c.width, buffer.data() + at),
                static_cast<std::uint64_t>(c.value) & mask);
    }
  }
}

TEST(Endian, StoresWriteExactlyTheirWidthMostSignificantByteFirst) {
  for (const Case& c : cases()) {
    for (std::size_t at : {0, 1, 3}) {
      SCOPED_TRACE(std::to_string(c.width) + " bytes for " + std::to_string(c.value) +
                   " at offset " + std::to_string(at));
      // Starts as guard bytes only. After the store it must equal `placed(stored, at)`, which has
      // the same guards around the same bytes.
      std::vector<std::uint8_t> buffer(at + c.width + 3, kGuard);
      store(c.width, buffer.data() + at, c.value);
      EXPECT_EQ(buffer, placed(c.stored, at));  // the guard bytes around are untouched
    }
  }
}

TEST(Endian, AStoreKeepsTheLowBytesOfAWiderValue) {
  std::array<std::uint8_t, 4> out{};
  // `storeBE<2>` keeps the low two bytes of a wider argument: 0x12345678 gives 0x56 0x78, and
  // 0xFFFFFFFFFFFF0102 gives 0x01 0x02.
  Quarnel::support::storeBE<2>(out.data(), 0x12345678);
  Quarnel::support::storeBE<2>(out.data() + 2, 0xFFFFFFFFFFFF0102);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x56, 0x78, 0x01, 0x02}));
}

// Loads are constexpr: the magic number, known at compile time.
constexpr std::array<std::uint8_t, 4> kMagic{0x2E, 0x73, 0x66, 0x66};
// Evaluated by the compiler, so this line fails to build unless `loadBE` is usable in a constant
// expression. The four bytes, most significant first, form 0x2E736666.
static_assert(Quarnel::support::loadBE<4>(kMagic.data()) == 0x2E736666);

}  // namespace

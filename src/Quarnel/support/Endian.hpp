// Big-endian loads and stores of 16-, 32- and 64-bit integers over byte spans:
// the one place the format's byte order is written down. Shifts, not casts, so
// the host's byte order and alignment never matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace Quarnel::support {

// The unsigned value of the first `Width` bytes of `p`, most significant first.
template <std::size_t Width>
constexpr std::uint64_t loadBE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < Width; ++i) v = (v << 8) | p[i];
  return v;
}

inline std::int16_t loadI16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(loadBE<2>(p)));
}
inline std::int32_t loadI32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(loadBE<4>(p)));
}
inline std::int64_t loadI64(const std::uint8_t* p) {
  return static_cast<std::int64_t>(loadBE<8>(p));
}
inline std::int16_t loadI16(std::span<const std::uint8_t, 2> s) {
  return loadI16(s.data());
}
inline std::int32_t loadI32(std::span<const std::uint8_t, 4> s) {
  return loadI32(s.data());
}
inline std::int64_t loadI64(std::span<const std::uint8_t, 8> s) {
  return loadI64(s.data());
}

// Writes the low `Width` bytes of v at `p`, most significant first.
template <std::size_t Width>
constexpr void storeBE(std::uint8_t* p, std::uint64_t v) {
  for (std::size_t i = Width; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

inline void storeI16(std::span<std::uint8_t, 2> s, std::int16_t v) {
  storeBE<2>(s.data(), static_cast<std::uint16_t>(v));
}
inline void storeI32(std::span<std::uint8_t, 4> s, std::int32_t v) {
  storeBE<4>(s.data(), static_cast<std::uint32_t>(v));
}
inline void storeI64(std::span<std::uint8_t, 8> s, std::int64_t v) {
  storeBE<8>(s.data(), static_cast<std::uint64_t>(v));
}

}  // namespace Quarnel::support

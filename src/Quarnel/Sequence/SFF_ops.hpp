// Operations on the reads of an SFF file: flow positions, flow values,
// trimming, reads as sequence records, text dumps of the records and a
// round-trip self-check. None of them is on the salvage road; they are offered
// to other callers of the library.
#pragma once

#include <concepts>
#include <cstdint>
#include <iostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SeqData.hpp"
#include "Quarnel/support/Generator.hpp"

namespace Quarnel::Sequence {

// ---- Integers of any width -------------------------------------------------

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Every integer type, the 128-bit ones included (the standard's std::integral
// leaves those out in strict mode); bool is not a count.
template <class T>
concept AnyInteger =
    (std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>) ||
    std::same_as<std::remove_cv_t<T>, Int128> || std::same_as<std::remove_cv_t<T>, UInt128>;

// The low 64 bits of n, read as two's complement.
template <AnyInteger T>
constexpr std::int64_t lowInt64(T n) {
  if constexpr (std::same_as<T, UInt128> || std::same_as<T, Int128>) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<UInt128>(n)));
  } else {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(n));
  }
}

namespace detail {
template <class T>
struct UnsignedOfT {
  using type = std::make_unsigned_t<T>;
};
template <>
struct UnsignedOfT<Int128> {
  using type = UInt128;
};
template <>
struct UnsignedOfT<UInt128> {
  using type = UInt128;
};
template <class T>
using UnsignedOf = typename UnsignedOfT<std::remove_cv_t<T>>::type;
}  // namespace detail

// ---- Base and flow positions -----------------------------------------------

// The flow position of base n: the sum of the first n flow-index bytes
// (unsigned), 0 for n <= 0.
std::int64_t baseToFlowPos(const ReadBlock& block, std::int64_t n);

template <AnyInteger T>
std::int64_t baseToFlowPos(const ReadBlock& block, T n) {
  return baseToFlowPos(block, lowInt64(n));
}

// The number of running flow-index sums (0 first) that are below f before the
// first that is not; m + 1 when all are. The sums are formed in T and wrap as
// T does: with T = int8_t the index 100, 100 gives 0, 100, -56.
template <AnyInteger T>
std::int64_t flowToBasePos(const ReadBlock& block, T f) {
  using U = detail::UnsignedOf<T>;
  const support::ByteString& index = block.flow_index();
  T sum = 0;
  std::int64_t passed = 0;
  for (std::size_t k = 0;; ++k) {
    if (!(sum < f)) return passed;
    ++passed;
    if (k == index.size()) return passed;
    // Wrapping addition: unsigned arithmetic, then back to T (modular since C++20).
    sum = static_cast<T>(
        static_cast<U>(static_cast<U>(sum) + static_cast<U>(static_cast<T>(index[k]))));
  }
}

// ---- Trimming ----------------------------------------------------------------

// Bases from + 1 to `to` (counted from 1) with their flow-index bytes and
// quality values, and the flows after base from's flow up to base to's. Every
// part is a slice of the block's own storage; the read header is kept as it
// is, so it still describes the untrimmed read.
ReadBlock trimFromTo(std::int64_t from, std::int64_t to, const ReadBlock& block);

template <AnyInteger F, AnyInteger T>
ReadBlock trimFromTo(F from, T to, const ReadBlock& block) {
  return trimFromTo(lowInt64(from), lowInt64(to), block);
}

// The quality-clipped bases clip_qual_left to clip_qual_right.
ReadBlock trim(const ReadBlock& block);

// ---- Flow values -------------------------------------------------------------

// Flow values of byte values taken in pairs, high byte first, on demand. An
// unpaired last element fails with "odd flowgram length?!" when the consumer
// steps past the last complete pair.
template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::int16_t>
    support::Generator<std::int16_t> dec(R byteValues);

// The flow values of a block's flowgram, and of any byte string.
support::Generator<std::int16_t> flowgram(const ReadBlock& block);
support::Generator<std::int16_t> unpackFlows(support::ByteString bytes);

// For each value v: floor(v / 256), then v - 256 * floor(v / 256), on demand.
template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::int16_t>
    support::Generator<std::int16_t> merge(R values);

// The low 8 bits.
constexpr std::uint8_t fromIntegral(std::int16_t v) {
  return static_cast<std::uint8_t>(v);
}

// Two bytes per value, big-endian. The whole sequence is taken first, so an
// odd flowgram's failure leaves no byte string.
template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::int16_t> support::ByteString
packFlows(R&& values);

// ---- Reads as sequence records -------------------------------------------------

// One nucleotide record per read, in file order, each made (and its read's key
// checked) when the consumer steps onto it. Header: the name, " qclip: " and the
// clip points; residues: the bases after the key, the quality-clipped ones in
// upper case and the rest in lower case (ISO 8859-1); quality: the read's own
// quality bytes after the key. A read that does not start with the key, in
// either case, fails with "Couldn't match key in sequence ...".
support::Generator<Seq<Nuc>> sffToSequence(SFF file);

// ISO 8859-1 case mapping of one byte, kept to 8 bits (upper-casing B5 gives
// 9C and FF gives 78, the low bytes of U+039C and U+0178).
std::uint8_t toLowerLatin1(std::uint8_t b);
std::uint8_t toUpperLatin1(std::uint8_t b);

// ---- Text dumps --------------------------------------------------------------

// Each dump is written front to back: a field is evaluated only when the dump
// reaches it, so the text before a failing field is already in `out` when its
// failure is raised.
void show(std::ostream& out, const CommonHeader& header);
void show(std::ostream& out, const ReadHeader& header);
void show(std::ostream& out, const ReadBlock& block);
void show(std::ostream& out, const SFF& file);

template <class T>
concept SFFRecord = std::same_as<T, CommonHeader> || std::same_as<T, ReadHeader> ||
    std::same_as<T, ReadBlock> || std::same_as<T, SFF>;

template <SFFRecord T>
std::string show(const T& record) {
  std::ostringstream out;
  show(out, record);
  return std::move(out).str();
}

// A record's text is never parenthesised: the precedence is ignored.
template <SFFRecord T>
std::string showsPrec(int /*precedence*/, const T& record, std::string_view following) {
  return show(record) + std::string(following);
}

template <std::ranges::input_range R>
requires SFFRecord<std::ranges::range_value_t<R>>
void showList(std::ostream& out, R&& records) {
  out << '[';
  bool first = true;
  for (const auto& record : records) {
    if (!first) out << ',';
    first = false;
    show(out, record);
  }
  out << ']';
}

template <std::ranges::input_range R>
requires SFFRecord<std::ranges::range_value_t<R>> std::string showList(R&& records,
                                                                       std::string_view following) {
  std::ostringstream out;
  showList(out, std::forward<R>(records));
  out << following;
  return std::move(out).str();
}

// ---- Round-trip self-check ---------------------------------------------------

// Dumps the file's common header and first two reads, encodes that, decodes
// the encoding again and dumps the result.
void test(const std::string& path, std::ostream& out = std::cout);

// ---- Template definitions ----------------------------------------------------

namespace detail {
[[noreturn]] void throwOddFlowgram();
}

template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::int16_t>
    support::Generator<std::int16_t> dec(R byteValues) {
  auto it = std::ranges::begin(byteValues);
  const auto end = std::ranges::end(byteValues);
  while (it != end) {
    const std::int16_t x = *it;
    ++it;
    if (it == end) detail::throwOddFlowgram();
    const std::int16_t y = *it;
    ++it;
    // x * 256 + y modulo 2^16, read as two's complement.
    co_yield static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<std::uint16_t>(x) * 256u + static_cast<std::uint16_t>(y)));
  }
}

namespace detail {
// floor(v / 256): an arithmetic shift rounds towards minus infinity.
constexpr std::int16_t highPart(std::int16_t v) {
  return static_cast<std::int16_t>(v >> 8);
}
// v - 256 * floor(v / 256), always 0..255.
constexpr std::int16_t lowPart(std::int16_t v) {
  return static_cast<std::int16_t>(v - 256 * highPart(v));
}
}  // namespace detail

template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::int16_t>
    support::Generator<std::int16_t> merge(R values) {
  for (std::int16_t v : values) {
    co_yield detail::highPart(v);
    co_yield detail::lowPart(v);
  }
}

template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::int16_t> support::ByteString
packFlows(R&& values) {
  std::string bytes;
  for (std::int16_t v : values) {
    bytes.push_back(static_cast<char>(fromIntegral(detail::highPart(v))));
    bytes.push_back(static_cast<char>(fromIntegral(detail::lowPart(v))));
  }
  return support::ByteString::copy(bytes);
}

}  // namespace Quarnel::Sequence

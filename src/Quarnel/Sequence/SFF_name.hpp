// 454 read names: base-36 numbers written with their own digit alphabet
// (letters first, then decimal digits), and the decoder that takes a name apart
// into run date and time, plate region and x/y position.
//
// A name is decoded at once as far as telling whether it is well formed; the
// numbers inside are computed when a field is first used. A field that cannot be
// computed (the location of a name of 8 or 9 characters) raises its failure at
// every use, while the other fields of the same record stay usable.
//
// Standard failures, kept apart from support::Failure (a std::runtime_error):
// combining an empty digit string raises support::EmptyListError, the placeholder
// encoders support::NotImplemented, an index outside b36 std::out_of_range.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/Lazy.hpp"

namespace Quarnel::Sequence {



// ---- Base-36 digits and numbers ---------------------------------------------

// The digit alphabet: entry i is the digit of value i, so "A" is 0 and "0" is 26.
// Indexing outside 0..35 raises std::out_of_range instead of reading past the table.
class DigitTable {
 public:
  constexpr char operator[](std::int64_t i) const {
    if (i < 0 || i >= 36) throw std::out_of_range("b36: index " + std::to_string(i));
    return digits_[static_cast<std::size_t>(i)];
  }
  static constexpr std::size_t size() { return 36; }

 private:
  static constexpr std::array<char, 36> digits_{
      'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R',
      'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
};
inline constexpr DigitTable b36;

// The value of one digit, or nullopt for any other character (lower case and
// every character above 255 included).
std::optional<int> decCh(char32_t c);

// The number the digits spell, most significant first, in signed 64-bit
// arithmetic that wraps (13 digits or more give the value modulo 2^64); nullopt
// when any byte is not a digit. An empty string gives a value that raises
// support::EmptyListError when used.
std::optional<support::Lazy<std::int64_t>> decode36(const support::ByteString& digits);

// The digits of n, most significant first, with no leading "A": 0 gives the
// empty string. A negative n fails with "encode36: negative number " and n.
support::ByteString encode36(std::int64_t n);

// ---- Read names -------------------------------------------------------------

// A decoded read name. Nothing is checked; copies share the fields' cells.
class ReadName {
 public:
  using Triple = std::array<std::int64_t, 3>;

  ReadName(support::Lazy<Triple> date, support::Lazy<Triple> time, support::Lazy<std::int64_t> region,
           support::Lazy<std::int64_t> x_loc, support::Lazy<std::int64_t> y_loc)
      : date_(std::move(date)),
        time_(std::move(time)),
        region_(std::move(region)),
        x_loc_(std::move(x_loc)),
        y_loc_(std::move(y_loc)) {}

  // Year, month, day.
  Triple date() const { return date_.get(); }
  // Hour, minute, second.
  Triple time() const { return time_.get(); }
  std::int64_t region() const { return region_.get(); }
  std::int64_t x_loc() const { return x_loc_.get(); }
  std::int64_t y_loc() const { return y_loc_.get(); }

 private:
  support::Lazy<Triple> date_;
  support::Lazy<Triple> time_;
  support::Lazy<std::int64_t> region_;
  support::Lazy<std::int64_t> x_loc_;
  support::Lazy<std::int64_t> y_loc_;
};

// v mod r1, (v div r1) mod r2, ..., and last the final quotient: one more number
// than there are radices (floor division). A radix of 0 raises std::domain_error.
std::vector<std::int64_t> divMods(std::int64_t v, std::span<const std::int64_t> radices);

// A timestamp: year, month, day, hour, minute, second, with no calendar check;
// nullopt when a byte is not a digit.
std::optional<support::Lazy<std::array<std::int64_t, 6>>> decodeDate(const support::ByteString& digits);

// A location: (x, y) = (v div 4096, v mod 4096); nullopt when a byte is not a digit.
std::optional<support::Lazy<std::pair<std::int64_t, std::int64_t>>> decodeLocation(const support::ByteString& digits);

// Characters 1-6 the timestamp, 7 ignored, 8-9 the region in decimal (an optional
// sign, then digits up to the first other character), 10 on the location.
// nullopt for a malformed timestamp, region or location, and for names of 7
// characters or fewer. Names of 8 or 9 characters have a location that fails.
std::optional<ReadName> decodeReadName(const support::ByteString& name);

// "ReadName {date = (Y,M,D), time = (h,m,s), region = R, x_loc = X, y_loc = Y}",
// in parentheses when d is 11 or more, followed by `following`.
std::string showsPrec(int d, const ReadName& r, std::string_view following);
std::string show(const ReadName& r);
// "[" the records separated by ",", "]", then `following`.
std::string showList(std::span<const ReadName> rs, std::string_view following);

// Placeholders for the encoders, never written: each raises support::NotImplemented
// when its result is used.
support::Lazy<support::ByteString> encodeReadName(const ReadName& r);
support::ByteString encodeDate(const ReadName::Triple& date, const ReadName::Triple& time);
support::ByteString encodeRegion(std::int64_t region);
support::ByteString encodeLocation(std::int64_t x_loc, std::int64_t y_loc);

}  // namespace Quarnel::Sequence

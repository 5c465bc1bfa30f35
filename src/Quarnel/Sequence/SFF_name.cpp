/*
 * Decodes the fields packed into a read name and renders a decoded name as text. decodeReadName
 * splits the name by position: the first six characters are a base-36 timestamp, characters 8 and
 * 9 hold a decimal region, and everything after the ninth character is a base-36 location.
 * decode36 turns each base-36 run into one number, and divMods breaks that number into mixed-radix
 * digits for the date and the location. A character outside its alphabet gives nullopt at once,
 * while an empty digit run yields a value that fails only when read.
 */
#include "Quarnel/Sequence/SFF_name.hpp"

#include <algorithm>
#include <stdexcept>

#include "Quarnel/support/Failure.hpp"

namespace Quarnel::Sequence {

using support::ByteString;
using support::EmptyListError;
using support::Failure;
using support::Lazy;
using support::NotImplemented;

namespace {

using Triple = ReadName::Triple;

[[noreturn]] void notImplemented(const char* what) {
  throw support::NotImplemented(std::string(what) + ": not implemented");
}

// An optional sign, then decimal digits up to the first other character.
std::optional<std::int64_t> readDecimal(std::string_view s) {
  // A sign with no digit after it, or no digit at the start, gives nullopt; "12ab" gives 12 and
  // "-7" gives -7.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const std::size_t first = i;
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  if (i == first) return std::nullopt;
  return negative ? -v : v;
}

void appendTriple(std::string& out, const Triple& t) {
  out += '(' + std::to_string(t[0]) + ',' + std::to_string(t[1]) + ',' + std::to_string(t[2]) + ')';
}

}  // namespace

// Letters come before digits: 'A' to 'Z' are 0 to 25 and '0' to '9' are 26 to 35. Any other
// character, lower case included, has no value.
std::optional<int> decCh(char32_t c) {
  if (c >= U'A' && c <= U'Z') return static_cast<int>(c - U'A');
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0') + 26;
  return std::nullopt;
}

std::optional<Lazy<std::int64_t>> decode36(const ByteString& digits) {
  std::uint64_t v = 0;  // unsigned, so that long strings wrap instead of overflowing
  // Example: "BA" is 1 * 36 + 0 = 36. A character outside decCh's alphabet ends the decoding with
  // nullopt before any value is built.
  for (std::uint8_t b : digits.span()) {
    const std::optional<int> d = decCh(char32_t{b});
    if (!d) return std::nullopt;
    v = v * 36 + static_cast<std::uint64_t>(*d);
  }
  // Checked after the loop, so an empty string still counts as a parse; its value raises
  // EmptyListError only when forced.
  if (digits.empty()) {
    return Lazy<std::int64_t>::defer(
        []() -> std::int64_t { throw support::EmptyListError("decode36: empty digit string"); });
  }
  return Lazy<std::int64_t>(static_cast<std::int64_t>(v));
}

ByteString encode36(std::int64_t n) {
  // The digit loop below would never reach a zero quotient.
  if (n < 0) throw support::Failure("encode36: negative number " + std::to_string(n));
  std::string digits;
  // Digits come out least significant first and are reversed below; n = 0 produces no digit,
  // giving an empty string.
  for (; n > 0; n /= 36) digits.push_back(b36[n % 36]);
  std::reverse(digits.begin(), digits.end());
  return ByteString::copy(digits);
}

// Returns the remainders by each radix in order, then the last quotient, so the output has one
// more entry than radices. The division is floored: divMods(-7, {3}) first gets q = -2, m = -1,
// then adjusts to {2, -3}.
std::vector<std::int64_t> divMods(std::int64_t v, std::span<const std::int64_t> radices) {
  std::vector<std::int64_t> out;
  out.reserve(radices.size() + 1);
  for (const std::int64_t r : radices) {
    if (r == 0) throw std::domain_error("divMods: divide by zero");
    std::int64_t q = 0;
    std::int64_t m = 0;
    if (r == -1) {
      // v / -1 overflows for the smallest v; negate with wrap-around instead.
      q = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v));
    } else {
      q = v / r;
      m = v % r;
      if (m != 0 && (m < 0) != (r < 0)) {  // round towards minus infinity
        --q;
        m += r;
      }
    }
    out.push_back(m);
    v = q;
  }
  out.push_back(v);
  return out;
}

std::optional<Lazy<std::array<std::int64_t, 6>>> decodeDate(const ByteString& digits) {
  const auto v = decode36(digits);
  if (!v) return std::nullopt;
  return v->map([](std::int64_t n) {
    // Example: n = 61 splits into s = 1, min = 1 and zeros above, giving {2000, 0, 0, 0, 1, 1}.
    static constexpr std::array<std::int64_t, 5> radices{60, 60, 24, 32, 13};
    const std::vector<std::int64_t> p = divMods(n, radices);  // s, min, h, day, month, years
    return std::array<std::int64_t, 6>{p[5] + 2000, p[4], p[3], p[2], p[1], p[0]};
  });
}

std::optional<Lazy<std::pair<std::int64_t, std::int64_t>>> decodeLocation(
    const ByteString& digits) {
  const auto v = decode36(digits);
  if (!v) return std::nullopt;
  return v->map([](std::int64_t n) {
    static constexpr std::array<std::int64_t, 1> radices{4096};
    const std::vector<std::int64_t> p = divMods(n, radices);
    // x_loc is the quotient and y_loc the remainder: n = 4098 gives x 1, y 2.
    return std::pair<std::int64_t, std::int64_t>{p[1], p[0]};
  });
}

std::optional<ReadName> decodeReadName(const ByteString& name) {
  // Any of the first six characters outside A to Z and 0 to 9 rejects the whole name.
  const auto stamp = decodeDate(name.take(6));
  if (!stamp) return std::nullopt;
  // Character 7 is skipped unseen; the region is at most characters 8 and 9.
  const std::optional<std::int64_t> region = readDecimal(name.slice(7, 2).view());
  // readDecimal needs a digit, after an optional sign, at character 8. A one-digit region stops at
  // the first non-digit.
  if (!region) return std::nullopt;
  // Everything after character 9 is the location. An empty rest is accepted, and fails only when
  // x_loc or y_loc is read.
  const auto location = decodeLocation(name.drop(9));
  if (!location) return std::nullopt;
  // Date and time both come from the one lazy stamp: the year, month and day triple, then the
  // hour, minute and second triple.
  return ReadName(stamp->map([](const auto& t) {
    return Triple{t[0], t[1], t[2]};
  }),
                  stamp->map([](const auto& t) {
                    return Triple{t[3], t[4], t[5]};
                  }),
                  *region, location->map([](const auto& xy) { return xy.first; }),
                  location->map([](const auto& xy) { return xy.second; }));
}

std::string showsPrec(int d, const ReadName& r, std::string_view following) {
  std::string out;
  // Parenthesised only at precedence 11 or more.
  if (d >= 11) out += '(';
  out += "ReadName {date = ";
  appendTriple(out, r.date());
  out += ", time = ";
  appendTriple(out, r.time());
  out += ", region = " + std::to_string(r.region());
  out += ", x_loc = " + std::to_string(r.x_loc());
  out += ", y_loc = " + std::to_string(r.y_loc());
  out += '}';
  if (d >= 11) out += ')';
  out += following;
  return out;
}

std::string show(const ReadName& r) {
  return showsPrec(0, r, "");
}

// Each element is shown at precedence 0, so none gets parentheses, and `following` comes after the
// closing bracket.
std::string showList(std::span<const ReadName> rs, std::string_view following) {
  std::string out = "[";
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (i > 0) out += ',';
    out += showsPrec(0, rs[i], "");
  }
  out += ']';
  out += following;
  return out;
}

Lazy<ByteString> encodeReadName(const ReadName&) {
  return Lazy<ByteString>::defer([]() -> ByteString { notImplemented("encodeReadName"); });
}

ByteString encodeDate(const Triple&, const Triple&) {
  notImplemented("encodeDate");
}

ByteString encodeRegion(std::int64_t) {
  notImplemented("encodeRegion");
}

ByteString encodeLocation(std::int64_t, std::int64_t) {
  notImplemented("encodeLocation");
}

}  // namespace Quarnel::Sequence

// Base-36 numbers and 454 read names: the digit alphabet, the number codec, the
// timestamp and location decoders, read-name decoding and its text form.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/Sequence/SFF_name.hpp"
#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using Quarnel::support::ByteString;
using Quarnel::support::EmptyListError;
using Quarnel::support::NotImplemented;
using Quarnel::Sequence::b36;
using Quarnel::Sequence::decCh;
using Quarnel::Sequence::decode36;
using Quarnel::Sequence::decodeDate;
using Quarnel::Sequence::decodeLocation;
using Quarnel::Sequence::decodeReadName;
using Quarnel::Sequence::divMods;
using Quarnel::Sequence::encode36;
using Quarnel::Sequence::encodeDate;
using Quarnel::Sequence::encodeLocation;
using Quarnel::Sequence::encodeReadName;
using Quarnel::Sequence::encodeRegion;
using Quarnel::Sequence::ReadName;
using Quarnel::Sequence::show;
using Quarnel::Sequence::showList;
using Quarnel::Sequence::showsPrec;
using testutil::bytes;
using Triple = ReadName::Triple;

// kMin and kMax are the edges of the 64-bit range; the base-36 cases use them for wrapped decodes,
// and the text form uses kMin as a minimum with no positive counterpart.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The exact text every EmptyListError in these tests carries, whichever decoder deferred the empty
// digit string.
const std::string kEmptyList = "decode36: empty digit string";
// The expected text form of "FC6QC4E01DAMRT": record syntax, with the date and time as tuples that
// have no spaces inside.
const std::string kStandardText =
    "ReadName {date = (2008,7,3), time = (14,25,42), region = 1, x_loc = 1234, y_loc = 567}";

// The message of the failure of type E that `f` raises; any other exception
// escapes and fails the test.
template <class E, class F>
std::string failureOf(F f) {
  try {
    f();
  } catch (const E& e) {
    // Failure types are read through message(), which keeps the whole text, and other exceptions
    // through what(); the if constexpr keeps message() from being named for types that lack it.
    if constexpr (std::is_base_of_v<Quarnel::support::Failure, E>) {
      return e.message();
    } else {
      return e.what();
    }
  }
  // Reached only when f returned normally; the empty string then never equals an expected message,
  // so the comparison fails as well.
  ADD_FAILURE() << "expected a failure, none was raised";
  return "";
}

// Throws logic_error rather than asserting, so a name that unexpectedly fails to decode stops the
// test and names itself instead of leaving an empty optional to be read.
ReadName decoded(const std::string& name) {
  std::optional<ReadName> r = decodeReadName(bytes(name));
  if (!r) throw std::logic_error("test setup: " + name + " did not decode");
  return *r;
}

// ---- Base-36 digits and numbers -----------------------------------------------

TEST(Base36, DigitValues) {
  // Characters above 255 whose low byte is a digit must not pass for it.
  const std::vector<std::pair<char32_t, std::optional<int>>> cases = {
      {U'A', 0},
      {U'Z', 25},
      {U'0', 26},
      {U'9', 35},
      {U'a', std::nullopt},
      {U'z', std::nullopt},
      {U'-', std::nullopt},
      {U' ', std::nullopt},
      {U'\xC1', std::nullopt},
      {U'@', std::nullopt},
      {U'[', std::nullopt},
      {U'/', std::nullopt},
      {U':', std::nullopt},
      {U'\0', std::nullopt},
      {U'\u0141', std::nullopt},      // low byte 'A'
      {U'\u0130', std::nullopt},      // low byte '0'
      {U'\u0239', std::nullopt},      // low byte '9'
      {U'\uFF21', std::nullopt},      // fullwidth A
      {U'\U0001005A', std::nullopt},  // low byte 'Z', above the 16-bit range
      {char32_t{0xFFFFFFFF}, std::nullopt},
  };
  for (const auto& [c, want] : cases)
    EXPECT_EQ(decCh(c), want) << "character code " << static_cast<std::uint32_t>(c);
  // Every alphabet index maps back to its own value through decCh, so b36 and decCh agree on all
  // 36 digits.
  for (std::int64_t i = 0; i < 36; ++i) EXPECT_EQ(decCh(b36[i]), static_cast<int>(i));
  // b36 is bounds-checked on both sides: one past the end and a negative index both throw
  // out_of_range.
  EXPECT_THROW((void)b36[36], std::out_of_range);
  EXPECT_THROW((void)b36[-1], std::out_of_range);
}

TEST(Base36, Decode) {
  // Digits run most significant first with A as zero, so leading A's vanish ("AAAB" is 1). Worked:
  // "FC6QC4" is F=5, C=2, 6=32, Q=16, C=2, 4=30, and 5·36^5 + 2·36^4 + 32·36^3 + 16·36^2 + 2·36 +
  // 30 = 307203942. Past 12 digits the value is kept modulo 2^64 and read as signed.
  const std::vector<std::pair<std::string, std::int64_t>> present = {
      {"B", 1},
      {"BA", 36},
      {"9", 35},
      {"99", 1295},
      {"AAAB", 1},
      {"A", 0},
      {"FC6QC4", 307203942},
      {"999999999999", 4738381338321616895},   // 36^12 - 1, the largest exact 12 digits
      {"9999999999999", 4561031516192243711},  // 36^13 - 1 modulo 2^64
      {"B8CZASTDCOIOH", kMax},
      {"B8CZASTDCOION", kMin + 5},  // 2^63 + 5 wraps to a negative value
  };
  for (const auto& [digits, want] : present) {
    auto v = decode36(bytes(digits));
    ASSERT_TRUE(v) << digits;
    EXPECT_EQ(v->get(), want) << digits;
  }
  // One bad character anywhere makes the whole decode absent, even after a long run of valid
  // zeros; lower case, separators, a trailing blank and a non-ASCII byte all count as bad.
  for (const std::string digits : {"b", "B-A", "BA ", "\xC1", "AAAAAAAAAAAAAAz"}) {
    EXPECT_FALSE(decode36(bytes(digits))) << digits;
  }
}

TEST(Base36, DecodeEmptyIsPresentButFailsAtEveryUse) {
  auto v = decode36(bytes(""));
  ASSERT_TRUE(v);
  EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { v->get(); }), kEmptyList);
  // The second call shows the failure is raised afresh at each use, not once and then forgotten.
  EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { v->get(); }), kEmptyList);
}

// 0 encodes as the empty string, not "A", and 1296 = 36^2 needs three digits, "BAA".
TEST(Base36, Encode) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {{0, ""},
                                                                   {1, "B"},
                                                                   {35, "9"},
                                                                   {36, "BA"},
                                                                   {1295, "99"},
                                                                   {1296, "BAA"},
                                                                   {kMax, "B8CZASTDCOIOH"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(encode36(n).str(), want) << n;
}

// 1..50000 covers every length up to four digits; 36^12 - 1 and 36^12 are the last 12-digit and
// the first 13-digit values.
TEST(Base36, EncodeThenDecodeGivesTheNumberBack) {
  std::vector<std::int64_t> ns;
  for (std::int64_t n = 1; n <= 50000; ++n) ns.push_back(n);
  for (std::int64_t n :
       {std::int64_t{4738381338321616895}, std::int64_t{4738381338321616896}, kMax})
    ns.push_back(n);
  for (std::int64_t n : ns) {
    auto v = decode36(encode36(n));
    ASSERT_TRUE(v) << n;
    ASSERT_EQ(v->get(), n);
  }
  // 0 has no digits at all, and no digits cannot be combined.
  auto zero = decode36(encode36(0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { zero->get(); }), kEmptyList);
}

// Negative input is refused with a Failure naming the number, including the minimum, whose
// magnitude does not fit in 64 bits.
TEST(Base36, EncodeRefusesNegativeNumbers) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-1, "encode36: negative number -1"},
      {-5, "encode36: negative number -5"},
      {kMin, "encode36: negative number -9223372036854775808"}};
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(failureOf<Quarnel::support::Failure>([n] { encode36(n); }), want);
  }
}

// ---- Timestamps, locations and divMods ----------------------------------------

TEST(DivMods, FloorRemaindersThenTheFinalQuotient) {
  // Each radix in turn splits off a floor remainder and passes the quotient on, and the final
  // quotient comes last. Worked: 100 with {60, 60} is 100 = 1·60 + 40, then 1 = 0·60 + 1, giving
  // {40, 1, 0}; with no radices the input comes back alone.
  struct Case {
    std::int64_t v;
    std::vector<std::int64_t> radices;
    std::vector<std::int64_t> want;
  };
  // Floor division with a negative radix: 7 by -2 has quotient floor(-3.5) = -4 and remainder 7 -
  // 8 = -1; -7 by -2 has quotient 3 and remainder -1.
  const std::vector<Case> cases = {
      {100, {60, 60}, {40, 1, 0}},
      {100, {}, {100}},
      {-1, {60}, {59, -1}},  // the remainder takes the sign of the radix
      {7, {-2}, {-1, -4}},
      {-7, {-2}, {-1, 3}},
      {kMin, {-1}, {0, kMin}},  // the quotient wraps around
      {kMin, {4096}, {0, kMin / 4096}},
  };
  for (const auto& c : cases) EXPECT_EQ(divMods(c.v, c.radices), c.want) << c.v;
  const std::vector<std::int64_t> zero{60, 0};
  // A zero radix raises domain_error even when it comes after a radix that succeeded.
  EXPECT_EQ(failureOf<std::domain_error>([&] { divMods(100, zero); }), "divMods: divide by zero");
}

TEST(DecodeDate, YearMonthDayHourMinuteSecond) {
  using Stamp = std::array<std::int64_t, 6>;
  // The cases fit peeling seconds and minutes by 60, hours by 24, the day by 32 and the month by
  // 13, then adding 2000 to what is left: 307203942 ("FC6QC4") gives 42 s, 25 min, 14 h, day 3,
  // month 7 and 8 + 2000 = 2008.
  const std::vector<std::pair<std::string, Stamp>> cases = {
      {"999999", {2060, 7, 10, 5, 45, 35}},
      {"AAAAAA", {2000, 0, 0, 0, 0, 0}},
      {"FC6QC4", {2008, 7, 3, 14, 25, 42}},
      {"9999999", {4180, 3, 16, 15, 21, 35}},                       // no plausibility check
      {"B8CZASTDCOION", {-256615361383, 0, 27, 8, 29, 57}},  // wrapped: negative
      {"", {}},                                                     // present, but fails when used
  };
  for (const auto& [digits, want] : cases) {
    auto d = decodeDate(bytes(digits));
    ASSERT_TRUE(d) << digits;
    // The empty string decodes to a present stamp whose get() fails, so its empty expected value
    // is never compared.
    if (digits.empty()) {
      EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { d->get(); }), kEmptyList);
    } else {
      EXPECT_EQ(d->get(), want) << digits;
    }
  }
  // As with decode36, an invalid digit makes the date absent at once rather than failing later.
  EXPECT_FALSE(decodeDate(bytes("fC6QC4")));
  EXPECT_FALSE(decodeDate(bytes("FC6QC-")));
}

TEST(DecodeLocation, XAndYFromOneNumber) {
  using XY = std::pair<std::int64_t, std::int64_t>;
  // x and y come from one base-36 number as n div 4096 and n mod 4096: "DAMRT" is 5055031 =
  // 1234·4096 + 567. The wrapped case is -2^63 + 5, whose floor quotient is -2^51 with remainder
  // 5.
  const std::vector<std::pair<std::string, XY>> cases = {
      {"DAMRT", {1234, 567}},
      {"A", {0, 0}},
      {"9", {0, 35}},
      {"B8CZASTDCOION", {-2251799813685248, 5}},  // a wrapped, negative number: floor division
  };
  for (const auto& [digits, want] : cases) {
    auto xy = decodeLocation(bytes(digits));
    ASSERT_TRUE(xy) << digits;
    EXPECT_EQ(xy->get(), want) << digits;
  }
  EXPECT_FALSE(decodeLocation(bytes("DAMRt")));
  auto empty = decodeLocation(bytes(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { empty->get(); }), kEmptyList);
}

// ---- Read names ---------------------------------------------------------------

TEST(DecodeReadName, StandardName) {
  // The name splits into a six-digit timestamp, a seventh character, a two-character region and
  // the rest as the location.
  const ReadName r = decoded("FC6QC4E01DAMRT");
  EXPECT_EQ(r.date(), (Triple{2008, 7, 3}));
  EXPECT_EQ(r.time(), (Triple{14, 25, 42}));
  EXPECT_EQ(r.region(), 1);
  EXPECT_EQ(r.x_loc(), 1234);
  EXPECT_EQ(r.y_loc(), 567);
  EXPECT_EQ(show(r), kStandardText);
}

TEST(DecodeReadName, SeventhCharacterIsNeverExamined) {
  for (const char c : {'x', 'a', ' ', '-', '\0', '\xFF'}) {
    std::string name = "FC6QC4E01DAMRT";
    name[6] = c;
    EXPECT_EQ(show(decoded(name)), kStandardText) << "character code " << +c;
  }
}

TEST(DecodeReadName, Region) {
  // The region is read as a signed decimal prefix of characters 8 and 9: "1A" stops at the letter,
  // a leading + or - is accepted, and "-0" is 0. In "FC6QC4E123" the region is "12" and the
  // location is only "3".
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"FC6QC4E1ADAMRT", 1}, {"FC6QC4E-1DAMRT", -1}, {"FC6QC4E+1DAMRT", 1}, {"FC6QC4E99DAMRT", 99},
      {"FC6QC4E-0DAMRT", 0}, {"FC6QC4E123", 12},  // the region reader stops at character 9
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(decoded(name).region(), want) << name;
  // '3' has digit value 29 because '0' is 26, and x_loc is then 0.
  EXPECT_EQ(decoded("FC6QC4E123").y_loc(), 29);  // "3" is the location
}

TEST(DecodeReadName, MalformedNamesAreAbsent) {
  // A name is absent when either base-36 part has a bad digit, when the region does not start with
  // a digit after an optional sign, or when the name has fewer than eight characters.
  for (const std::string name : {
           "fC6QC4E01DAMRT",  // lower case in the timestamp
           "FC6QC4E01DAMRt",  // lower case in the location
           "FC6QC4EA1DAMRT",  // region without a leading digit
           "FC6QC4E 1DAMRT",
           "FC6QC4E-ADAMRT",
           "FC6QC4E+",
           "FC6QC4E01DA-RT",  // a location character that is not a digit
           "FC6QC4E",         // 7 characters
           "9999999",
           "AAAAAA",
           "",
       }) {
    EXPECT_FALSE(decodeReadName(bytes(name))) << name;
  }
}

TEST(DecodeReadName, NamesOf8Or9CharactersHaveALocationThatFailsAtEveryUse) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {{"FC6QC4E0", 0},
                                                                   {"FC6QC4E01", 1}};
  for (const auto& [name, region] : cases) {
    const ReadName r = decoded(name);
    // The copy carries the same deferred failure: y_loc through the copy fails just like x_loc on
    // the original, on every use.
    const ReadName copy = r;
    for (int use = 0; use < 2; ++use) {
      EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { r.x_loc(); }), kEmptyList) << name;
      EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { copy.y_loc(); }), kEmptyList) << name;
    }
    // Only the location is deferred; the date, time and region still read normally.
    EXPECT_EQ(r.date(), (Triple{2008, 7, 3})) << name;
    EXPECT_EQ(r.time(), (Triple{14, 25, 42})) << name;
    EXPECT_EQ(r.region(), region) << name;
    // show reads the location too, so the whole text form fails rather than printing part of the
    // record.
    EXPECT_EQ(failureOf<Quarnel::support::EmptyListError>([&] { show(r); }), kEmptyList) << name;
  }
}

// ---- Text form ----------------------------------------------------------------

TEST(ReadNameText, PrecedenceAndFollowingText) {
  // Precedence above 10 wraps the record in parentheses, as for a constructor application; the
  // trailing string goes after, outside them.
  const ReadName r = decoded("FC6QC4E01DAMRT");
  EXPECT_EQ(showsPrec(0, r, ""), kStandardText);
  EXPECT_EQ(showsPrec(10, r, "!"), kStandardText + "!");
  EXPECT_EQ(showsPrec(11, r, "!"), "(" + kStandardText + ")!");
  EXPECT_EQ(showsPrec(12, r, ""), "(" + kStandardText + ")");
}

TEST(ReadNameText, NegativeNumbersAreNeverParenthesized) {
  // Even at precedence 11 each negative field is printed bare, the 64-bit minimum included.
  const ReadName r(Triple{-1, 0, 12}, Triple{0, -2, 0}, -3, -4, kMin);
  EXPECT_EQ(showsPrec(11, r, ""),
            "(ReadName {date = (-1,0,12), time = (0,-2,0), region = -3, x_loc = -4, "
            "y_loc = -9223372036854775808})");
}

TEST(ReadNameText, List) {
  const ReadName a = decoded("FC6QC4E01DAMRT");
  const ReadName b(Triple{1, 2, 3}, Triple{4, 5, 6}, 7, 8, 9);
  const std::vector<ReadName> none;
  const std::vector<ReadName> two{a, b};
  // An empty list prints as "[]" before the tail; elements are joined by a comma with no space.
  EXPECT_EQ(showList(none, "tail"), "[]tail");
  EXPECT_EQ(
      showList(two, "tail"),
      "[" + kStandardText +
          ",ReadName {date = (1,2,3), time = (4,5,6), region = 7, x_loc = 8, y_loc = 9}]tail");
}

// ---- Encoders that were never written -----------------------------------------

TEST(ReadNameEncoders, FailWhenUsed) {
  // encodeReadName defers its failure into the value, where get() raises it, while encodeDate,
  // encodeRegion and encodeLocation raise NotImplemented at the call itself.
  const auto encoded = encodeReadName(decoded("FC6QC4E01DAMRT"));  // nothing fails yet
  EXPECT_EQ(failureOf<Quarnel::support::NotImplemented>([&] { encoded.get(); }),
            "encodeReadName: not implemented");
  EXPECT_EQ(failureOf<Quarnel::support::NotImplemented>([] {
              encodeDate({2008, 7, 3}, {14, 25, 42});
            }),
            "encodeDate: not implemented");
  EXPECT_EQ(failureOf<Quarnel::support::NotImplemented>([] { encodeRegion(1); }),
            "encodeRegion: not implemented");
  EXPECT_EQ(failureOf<Quarnel::support::NotImplemented>([] { encodeLocation(1234, 567); }),
            "encodeLocation: not implemented");
}

}  // namespace

// The read-header finder: the name prefix and its test, the 20-byte probe, and
// the search for a plausible read header byte after byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFFTestUtil.hpp"
#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using namespace Quarnel::Sequence;
using namespace sfftest;
using Quarnel::support::BEReader;
using Quarnel::support::ChunkedBytes;
using testutil::be16;
using testutil::bytes;
using testutil::chunked;
using testutil::failureOf;
using testutil::tooFewBytes;
using testutil::zeros;

// ---- namePrefix and namePrefixMatches ---------------------------------------------

TEST(NamePrefix, FirstFourBytesOfTheName) {
  struct Case {
    std::string name, prefix;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"A", "A"},
      {"ABC", "ABC"},
      {"ABCD", "ABCD"},
      {"E3MFGYR02JWQ7T", "E3MF"},
      {std::string("\xFF\x80\0z9", 5), std::string("\xFF\x80\0z", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.name));
    EXPECT_EQ(namePrefix(bytes(c.name)), c.prefix);
  }
}

TEST(NamePrefix, MatchesComparesOnlyThePairsThatExist) {
  struct Case {
    std::string name, prefix;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"XYZW", "", true},  // an empty prefix matches every name
      {"", "", true},
      {"", "ABCD", true},  // no pair to compare
      {"ABCD", "ABC", true},
      {"ABCx", "ABC", true},  // a 3-character prefix leaves the fourth byte free
      {"ABxD", "ABC", false},
      {"xBCD", "ABC", false},
      {"ABCD", "ABCD", true},
      {"ABCE", "ABCD", false},
      {"abcd", "ABCD", false},  // no case folding
      {"ABcd", "ABCD", false},
      {"AB", "ABCD", true},  // a name shorter than the prefix: its pairs only
      {"AX", "ABCD", false},
      {"ABCDx", "ABCDy", true},                        // never more than 4 bytes
      {"\xE9\x80\x01\xFF", "\xE9\x80\x01\xFF", true},  // bytes of 0x80 and above as bytes
      {"\x69\x80\x01\xFF", "\xE9\x80\x01\xFF", false},
      {"\xE9\x80\x01\x7F", "\xE9\x80\x01\xFF", false},
      {std::string("A\0C", 3), std::string("A\0C", 3), true},
      {std::string("A\0C", 3), "A", true},
      {std::string("A\0C", 3), std::string("A\1C", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + escaped(c.name) + "\", prefix \"" + escaped(c.prefix) + "\"");
    EXPECT_EQ(namePrefixMatches(bytes(c.name), c.prefix), c.matches);
  }
}

// ---- PartialReadHeader ------------------------------------------------------------

// The probe's fields in order, each with the offset just past it.
struct ProbeField {
  const char* name;
  std::int64_t end;
  std::function<std::int64_t(const PartialReadHeader&)> get;
};
const std::vector<ProbeField>& probeFields() {
  static const std::vector<ProbeField> fields = {
      {"_pread_header_lenght", 2,
       [](const PartialReadHeader& p) { return p._pread_header_lenght(); }},
      {"_pname_length", 4, [](const PartialReadHeader& p) { return p._pname_length(); }},
      {"_pnum_bases", 8, [](const PartialReadHeader& p) { return p._pnum_bases(); }},
      {"_pclip_qual_left", 10, [](const PartialReadHeader& p) { return p._pclip_qual_left(); }},
      {"_pclip_qual_right", 12, [](const PartialReadHeader& p) { return p._pclip_qual_right(); }},
      {"_clip_adapter_left", 14, [](const PartialReadHeader& p) { return p._clip_adapter_left(); }},
      {"_pclip_adapter_right", 16,
       [](const PartialReadHeader& p) { return p._pclip_adapter_right(); }},
      {"_pread_name", 20,
       [](const PartialReadHeader& p) {
         return static_cast<std::int64_t>(p._pread_name().size());
       }},
  };
  return fields;
}

// Distinct values in every field, some with the top bit set; the name length (2)
// is shorter than the four name bytes the probe always takes.
const std::string kProbe = fixture::ReadHeader{.name = "AB\x80\xFF",
                                               .numBases = 0xFFFFFFFE,
                                               .clipQualLeft = 0x0102,
                                               .clipQualRight = 0x0304,
                                               .clipAdapterLeft = 0xFF00,
                                               .clipAdapterRight = 0x7FFF,
                                               .headerLength = 0x8001,
                                               .nameLength = 2,
                                               .padding = 0}
                               .bytes() +
                           "rest";

TEST(PartialReadHeaderGet, FieldsInOrderAndTheStateAfterTwentyBytes) {
  auto [p, rest] = PartialReadHeader::get(BEReader(bytes(kProbe)));
  EXPECT_EQ(p._pread_header_lenght(), -32767);
  EXPECT_EQ(p._pname_length(), 2);
  EXPECT_EQ(p._pnum_bases(), -2);
  EXPECT_EQ(p._pclip_qual_left(), 0x0102);
  EXPECT_EQ(p._pclip_qual_right(), 0x0304);
  EXPECT_EQ(p._clip_adapter_left(), -256);
  EXPECT_EQ(p._pclip_adapter_right(), 0x7FFF);
  EXPECT_EQ(p._pread_name().str(), "AB\x80\xFF");  // four bytes, whatever the name length
  BEReader r = rest.get();
  EXPECT_EQ(r.position(), 20);
  EXPECT_EQ(r.upTo(10).str(), "rest");
}

TEST(PartialReadHeaderGet, ProbeCutShortFailsPastTheFirstMissingField) {
  for (std::size_t n = 0; n < 20; ++n) {
    // Where the first field that does not fit in n bytes ends.
    std::int64_t firstMissing = 0;
    for (const auto& f : probeFields())
      if (f.end > static_cast<std::int64_t>(n)) {
        firstMissing = f.end;
        break;
      }
    for (const auto& f : probeFields()) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + f.name + " used first");
      const PartialReadHeader p =
          PartialReadHeader::get(BEReader(bytes(kProbe.substr(0, n)))).value;
      if (f.end <= static_cast<std::int64_t>(n)) {
        EXPECT_NO_THROW(f.get(p));
      } else {
        EXPECT_EQ(failureOf([&] { f.get(p); }), tooFewBytes(firstMissing));
        EXPECT_EQ(failureOf([&] { f.get(p); }), tooFewBytes(firstMissing));  // and again
      }
    }
    auto rest = PartialReadHeader::get(BEReader(bytes(kProbe.substr(0, n)))).rest;
    EXPECT_EQ(failureOf([&] { rest.get(); }), tooFewBytes(firstMissing)) << n << " bytes";
  }
}

// ---- findReadHeader ---------------------------------------------------------------

struct Found {
  ReadHeader header;
  std::int64_t position;  // of the input's reader afterwards
  std::string rest;       // what the input holds after that
};

// The finder as the recovering reader runs it: the first 20 bytes of `input` are the
// probe, taken from the same reader, so positions count from the input's first byte.
Found findIn(std::string_view prefix, const std::string& input,
             const std::vector<std::size_t>& cuts = {}) {
  BEReader r(chunked(input, cuts));
  ChunkedBytes probe = r.upTo(20);
  auto [h, rest] = findReadHeader(prefix, probe, r);
  r = rest.get();
  const std::int64_t position = r.position();
  return {h, position, r.upTo(static_cast<std::int64_t>(input.size())).str()};
}

TEST(FindReadHeader, ProbeThatPassesAtOnceTakesOnlyTheRestOfTheHeader) {
  // A 9-byte name: 25 header bytes padded to 32, so 12 come after the probe.
  const std::string input = readHeaderBytes("IJKL0001x", 77) + "after";
  Found f = findIn("IJKL", input);
  EXPECT_EQ(f.position, 32);
  EXPECT_EQ(f.rest, "after");
  EXPECT_EQ(f.header.name_length(), 9);
  EXPECT_EQ(f.header.num_bases(), 77);
  EXPECT_EQ(f.header.clip_qual_left(), 5);
  EXPECT_EQ(f.header.clip_qual_right(), 6);
  EXPECT_EQ(f.header.clip_adapter_left(), 7);
  EXPECT_EQ(f.header.clip_adapter_right(), 8);
  EXPECT_EQ(f.header.read_name().str(), "IJKL0001x");
}

TEST(FindReadHeader, HeaderLengthNameLengthAndNameTests) {
  // Each candidate probe is followed by a header that passes (its name is the
  // prefix followed by "v") and "tail". No probe straddling the two passes, so
  // the finder accepts either the candidate (at 0) or the header after it (at 20).
  struct Case {
    const char* what;
    std::string prefix, candidate;
    std::string acceptedName;  // the candidate's name when it passes, else empty
    std::int64_t headerLength;
  };
  const std::string E = "\xE9\x80\xFF\x01";
  const std::vector<Case> cases = {
      {"h = 19", "ABCD", probe(19, 4, "ABCD"), "", 0},
      {"h = 20: nothing is read after the probe", "ABCD", probe(20, 4, "ABCD"), "ABCD", 20},
      {"h = 24", "ABCD", probe(24, 4, "ABCD"), "ABCD", 24},
      {"h = 0x7FFF", "ABCD", probe(0x7FFF, 4, "ABCD"), "ABCD", 0x7FFF},
      {"h = 0xFFFF (-1)", "ABCD", probe(0xFFFF, 4, "ABCD"), "", 0},
      {"h = 0x8000", "ABCD", probe(0x8000, 4, "ABCD"), "", 0},
      {"h = 0", "ABCD", probe(0, 4, "ABCD"), "", 0},
      {"name length 0, empty prefix", "", probe(24, 0, zeros(4)), "", 0},
      {"name length 0x8000, empty prefix", "", probe(24, 0x8000, zeros(4)), "", 0},
      {"name length 0xFFFF (-1), empty prefix", "", probe(24, 0xFFFF, zeros(4)), "", 0},
      {"name length 1, empty prefix", "", probe(24, 1, "zzzz"), "z", 24},
      {"3-character prefix, fourth byte free", "ABC", probe(24, 4, "ABCx"), "ABCx", 24},
      {"3-character prefix, third byte differs", "ABC", probe(24, 4, "ABxx"), "", 0},
      {"name length 2: the 2 bytes after the name match too", "ABCD", probe(24, 2, "ABCD"), "AB",
       24},
      {"name length 2: a byte after the name differs", "ABCD", probe(24, 2, "ABCx"), "", 0},
      {"letter case differs", "ABCD", probe(24, 4, "abcd"), "", 0},
      {"bytes of 0x80 and above", E, probe(24, 4, E), E, 24},
      {"top bit of the first byte differs", E, probe(24, 4, "\x69\x80\xFF\x01"), "", 0},
      {"1-character prefix of 0xE9", "\xE9", probe(24, 4, "\xE9zzz"), "\xE9zzz", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string next = readHeaderBytes(c.prefix + "v");  // 24 bytes
    const std::string input = c.candidate + next + "tail";
    Found f = findIn(c.prefix, input);
    if (!c.acceptedName.empty()) {
      EXPECT_EQ(f.header.read_name().str(), c.acceptedName);
      EXPECT_EQ(f.header.num_bases(), 0);
      EXPECT_EQ(f.position, c.headerLength);
      EXPECT_EQ(f.rest,
                input.substr(std::min(static_cast<std::size_t>(c.headerLength), input.size())));
    } else {
      EXPECT_EQ(f.header.read_name().str(), c.prefix + "v");
      EXPECT_EQ(f.header.num_bases(), 3);
      EXPECT_EQ(f.position, 44);
      EXPECT_EQ(f.rest, "tail");
    }
  }
}

TEST(FindReadHeader, StrayBytesBeforeAHeaderInEveryChunking) {
  // Name "ABCD123": 23 bytes padded to 24. Its 'A' is the only one from the header on.
  const std::string target = readHeaderBytes("ABCD123", 3);
  struct Stray {
    const char* what;
    char byte;
    std::string prefix;
  };
  // Zero and 0xFF bytes fail the header length; 'x' and 'A' (the prefix's first
  // character, so every probe is looked at closely) fail only the name.
  const std::vector<Stray> strays = {
      {"zero bytes", '\0', "ABCD"}, {"0xFF bytes", '\xFF', "ABCD"}, {"'x' bytes", 'x', "ABCD"},
      {"'A' bytes", 'A', "ABCD"},   {"zero bytes", '\0', ""},       {"0xFF bytes", '\xFF', ""},
  };
  for (const auto& s : strays) {
    for (std::size_t k : {0, 1, 2, 3, 7, 19, 20, 21, 39, 40, 41, 64}) {
      const std::string input = std::string(k, s.byte) + target + "tail";
      for (const auto& cuts : manyChunkings(input.size())) {
        SCOPED_TRACE(std::string(s.what) + ", prefix \"" + s.prefix +
                     "\", k = " + std::to_string(k) + ", " + describe(cuts));
        Found f = findIn(s.prefix, input, cuts);
        EXPECT_EQ(f.position, static_cast<std::int64_t>(k) + 24);
        EXPECT_EQ(f.rest, "tail");
        EXPECT_EQ(f.header.read_name().str(), "ABCD123");
        EXPECT_EQ(f.header.num_bases(), 3);
        if (HasFailure()) return;  // one broken chunking says enough
      }
    }
  }
}

TEST(FindReadHeader, NearMissesBeforeAHeaderAtEveryOffset) {
  // Stray bytes full of the prefix's first one or two characters ("AB" pairs, a
  // lone "A"), and a whole-name match whose header length fails: each near miss
  // is looked at and refused, and the header is found wherever it starts.
  const std::string target = readHeaderBytes("ABCD123", 3);
  const std::string decoy = probe(19, 4, "ABCD");
  const std::string filler = "ABAxBABBA\x01" "AB\xFF\xFF" "AAB";
  for (std::size_t k = 0; k < 90; ++k) {
    std::string stray;
    while (stray.size() < k) stray += filler;
    stray.resize(k);
    if (k >= 40) stray.replace(k - 30, decoy.size(), decoy);
    const std::string input = stray + target + "tail";
    for (const auto& cuts :
         {std::vector<std::size_t>{}, every(7, input.size()), every(17, input.size())}) {
      SCOPED_TRACE("k = " + std::to_string(k) + ", " + describe(cuts));
      Found f = findIn("ABCD", input, cuts);
      EXPECT_EQ(f.position, static_cast<std::int64_t>(k) + 24);
      EXPECT_EQ(f.rest, "tail");
      EXPECT_EQ(f.header.read_name().str(), "ABCD123");
      if (HasFailure()) return;
    }
  }
}

TEST(FindReadHeader, EndOfInputShrinksTheProbeUntilAFieldIsMissing) {
  // The input ends with m bytes that begin like a plausible header (header length
  // 24, name length 4, then 'x' bytes) after zero bytes that fail every probe. The
  // first probe to pass the first tests starts there and lacks the field that
  // ends past its m bytes; with fewer than 2 bytes left nothing passes.
  const std::string tail = be16(24) + be16(4) + std::string(16, 'x');
  struct Case {
    std::size_t m;
    std::int64_t position;
  };
  const std::vector<Case> cases = {
      {0, 2},   {1, 2},   {2, 4},   {3, 4},   {4, 8},   {7, 8},   {8, 10},  {9, 10},
      {10, 12}, {11, 12}, {12, 14}, {13, 14}, {14, 16}, {15, 16}, {16, 20}, {19, 20},
  };
  for (const auto& c : cases) {
    for (std::size_t total : {20, 21, 50}) {
      const std::string input = zeros(total - c.m) + tail.substr(0, c.m);
      for (const auto& cuts : {std::vector<std::size_t>{}, every(1, total), every(7, total)}) {
        SCOPED_TRACE("m = " + std::to_string(c.m) + ", " + std::to_string(total) + " bytes, " +
                     describe(cuts));
        EXPECT_EQ(failureOf([&] { findIn("ABCD", input, cuts); }), tooFewBytes(c.position));
      }
    }
  }
  // A probe of fewer than 2 bytes fails at once.
  EXPECT_EQ(failureOf([] { findIn("ABCD", ""); }), tooFewBytes(2));
  EXPECT_EQ(failureOf([] { findIn("", std::string(1, '\x7F')); }), tooFewBytes(2));
  // Nothing passes at all: at most 20.
  EXPECT_EQ(failureOf([] { findIn("ABCD", std::string(45, 'x')); }), tooFewBytes(20));
}

TEST(FindReadHeader, AcceptedHeaderCutShortFailsOnlyWhereAMissingFieldIsUsed) {
  // Three stray bytes, then a header with a 14-byte name (30 bytes, padded to 32)
  // of which only `kept` bytes are there. Failures count from the header's first byte.
  const std::string full = readHeaderBytes("ABCDEFGHIJKLMN", 9);
  struct Case {
    std::size_t kept;
    std::int64_t nameFailure;  // 0: the name is there
  };
  const std::vector<Case> cases = {
      {20, 30}, {25, 30}, {29, 30}, {30, 0}, {31, 0},  // the padding is never looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " header bytes");
    Found f = findIn("ABCD", "xyz" + full.substr(0, c.kept));
    EXPECT_EQ(f.position, 3 + 32);  // the up-to read counts its full 12 bytes
    EXPECT_EQ(f.rest, "");
    EXPECT_EQ(f.header.name_length(), 14);
    EXPECT_EQ(f.header.num_bases(), 9);
    EXPECT_EQ(f.header.clip_adapter_right(), 8);
    if (c.nameFailure != 0) {
      EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(c.nameFailure));
      EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(c.nameFailure));
      EXPECT_EQ(f.header.clip_qual_left(), 5);  // fields before it stay usable
    } else {
      EXPECT_EQ(f.header.read_name().str(), "ABCDEFGHIJKLMN");
    }
  }
}

TEST(FindReadHeader, NameRunningPastTheHeaderLengthFailsWhereTheInputGoesOn) {
  // Header length 24 but name length 10: the name would end at 26, beyond the 24
  // bytes the header is decoded from, although the input holds them.
  const std::string candidate = fixture::ReadHeader{.name = "ABCDEFGH",
                                                    .numBases = 3,
                                                    .clipQualLeft = 5,
                                                    .clipQualRight = 6,
                                                    .clipAdapterLeft = 7,
                                                    .clipAdapterRight = 8,
                                                    .headerLength = 24,
                                                    .nameLength = 10,
                                                    .padding = 0}
                                    .bytes();
  Found f = findIn("ABCD", "xyz" + candidate + "IJKLMNOP");
  EXPECT_EQ(f.position, 3 + 24);
  EXPECT_EQ(f.rest, "IJKLMNOP");
  EXPECT_EQ(f.header.name_length(), 10);
  EXPECT_EQ(f.header.num_bases(), 3);
  EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(26));
}

}  // namespace

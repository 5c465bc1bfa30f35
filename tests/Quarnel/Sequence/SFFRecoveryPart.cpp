// The read-header probe and finder, the recovering reader, and the writers.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "TestUtil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Quarnel::Sequence;
using testutil::be16;
using testutil::be32;
using testutil::be64;
using testutil::bytes;
using testutil::chunked;
using testutil::failureOf;
using testutil::pad8;
using testutil::readFile;
using testutil::tooFewBytes;
using testutil::writeFile;
using testutil::zeros;

// ---- Fixtures ---------------------------------------------------------------------

// Bytes as escaped text, so that failures show binary fields readably.
std::string escaped(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// What a read holds, for comparisons.
struct Read {
  std::string name;
  std::int32_t num_bases;
  std::string flow_data, flow_index, bases, quality;
  bool operator==(const Read&) const = default;
};
void PrintTo(const Read& r, std::ostream* os) {
  *os << "{name \"" << escaped(r.name) << "\", num_bases " << r.num_bases << ", flow_data \""
      << escaped(r.flow_data) << "\", flow_index \"" << escaped(r.flow_index) << "\", bases \""
      << escaped(r.bases) << "\", quality \"" << escaped(r.quality) << "\"}";
}

Read readOf(const ReadBlock& b) {
  return {b.read_header().read_name().str(),
          b.read_header().num_bases(),
          b.flow_data().str(),
          b.flow_index().str(),
          b.bases().str(),
          b.quality().str()};
}

// The read that testutil::readBlock stores: flow values 100, 101, ..., flow index 1
// per base, quality 20, 21, ...
Read fixtureRead(std::string_view name, std::size_t flows, std::string_view bases) {
  Read r{
      std::string(name), static_cast<std::int32_t>(bases.size()), "", "", std::string(bases), ""};
  for (std::size_t i = 0; i < flows; ++i) r.flow_data += be16(static_cast<std::int64_t>(100 + i));
  r.flow_index = std::string(bases.size(), '\1');
  for (std::size_t i = 0; i < bases.size(); ++i) r.quality += static_cast<char>(20 + i % 20);
  return r;
}

// The files below have 4 flows and a 4-byte key: a 40-byte common header.
constexpr std::size_t kFlows = 4;
constexpr std::size_t kHeaderSize = 40;
std::string header(std::int32_t numReads) {
  return testutil::commonHeader(numReads, "TACG", "TCAG");
}
// A read of 4 flows: a 24-byte read header for names of 1 to 8 bytes, then
// 8 + 3 x N data bytes and their padding (7 bytes for N = 3, none for N = 8).
std::string block(std::string_view name, std::string_view bases) {
  return testutil::readBlock(name, kFlows, bases);
}
Read read(std::string_view name, std::string_view bases) {
  return fixtureRead(name, kFlows, bases);
}
std::string nameOf(int i) {
  return "IJKL000" + std::to_string(i);
}

// A read header as stored: the fixed fields (clip values 5, 6, 7, 8), the name and
// zero padding to a multiple of 8.
std::string readHeaderBytes(std::string_view name, std::int32_t numBases = 3) {
  const std::size_t h = 16 + name.size();
  return be16(static_cast<std::int64_t>(h + pad8(h))) +
         be16(static_cast<std::int64_t>(name.size())) + be32(numBases) + be16(5) + be16(6) +
         be16(7) + be16(8) + std::string(name) + zeros(pad8(h));
}

// The first 20 bytes of a candidate read header: its two lengths, zero for the number
// of bases and the clip values, and four name bytes.
std::string probe(std::int64_t headerLength, std::int64_t nameLength, std::string_view name4) {
  return be16(headerLength) + be16(nameLength) + be32(0) + zeros(8) + std::string(name4);
}

std::vector<std::size_t> every(std::size_t n, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = n; at < size; at += n) cuts.push_back(at);
  return cuts;
}

// Ways to cut `size` bytes into chunks: whole, in chunks of several fixed sizes (1
// byte included), cut once at every offset, and with a 1-byte chunk at every offset.
std::vector<std::vector<std::size_t>> manyChunkings(std::size_t size) {
  std::vector<std::vector<std::size_t>> out{{}};
  for (std::size_t n : {1, 2, 3, 5, 8, 13, 19, 20, 21}) out.push_back(every(n, size));
  for (std::size_t c = 1; c < size; ++c) out.push_back({c});
  for (std::size_t c = 1; c + 1 < size; ++c) out.push_back({c, c + 1});
  return out;
}

std::string describe(const std::vector<std::size_t>& cuts) {
  std::string out = "chunks cut at {";
  for (std::size_t c : cuts) out += std::to_string(c) + " ";
  return out + "}";
}

// A directory of its own for each use, under one removed when the process ends.
fs::path scratchDir() {
  static testutil::TempDir root;
  static int next = 0;
  fs::path dir = root / std::to_string(++next);
  fs::create_directory(dir);
  return dir;
}
fs::path scratchFile(std::string_view name, std::string_view contents) {
  fs::path p = scratchDir() / name;
  writeFile(p, contents);
  return p;
}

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
const std::string kProbe = be16(0x8001) + be16(2) + be32(0xFFFFFFFE) + be16(0x0102) + be16(0x0304) +
                           be16(0xFF00) + be16(0x7FFF) + "AB\x80\xFF" + "rest";

TEST(PartialReadHeaderGet, FieldsInOrderAndTheStateAfterTwentyBytes) {
  BEReader r(bytes(kProbe));
  PartialReadHeader p = PartialReadHeader::get(r);
  EXPECT_EQ(p._pread_header_lenght(), -32767);
  EXPECT_EQ(p._pname_length(), 2);
  EXPECT_EQ(p._pnum_bases(), -2);
  EXPECT_EQ(p._pclip_qual_left(), 0x0102);
  EXPECT_EQ(p._pclip_qual_right(), 0x0304);
  EXPECT_EQ(p._clip_adapter_left(), -256);
  EXPECT_EQ(p._pclip_adapter_right(), 0x7FFF);
  EXPECT_EQ(p._pread_name().str(), "AB\x80\xFF");  // four bytes, whatever the name length
  EXPECT_EQ(r.position(), 20);
  EXPECT_EQ(r.upTo(10).str(), "rest");
}

TEST(PartialReadHeaderGet, WindowCutShortFailsPastTheFirstMissingField) {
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
      BEReader r(bytes(kProbe.substr(0, n)));
      PartialReadHeader p = PartialReadHeader::get(r);
      if (f.end <= static_cast<std::int64_t>(n)) {
        EXPECT_NO_THROW(f.get(p));
      } else {
        EXPECT_EQ(failureOf([&] { f.get(p); }), tooFewBytes(firstMissing));
        EXPECT_EQ(failureOf([&] { f.get(p); }), tooFewBytes(firstMissing));  // and again
      }
    }
    BEReader r(bytes(kProbe.substr(0, n)));
    PartialReadHeader p = PartialReadHeader::get(r);
    EXPECT_EQ(failureOf([&] { r.position(); }), tooFewBytes(firstMissing)) << n << " bytes";
  }
}

// ---- findReadHeader ---------------------------------------------------------------

struct Found {
  ReadHeader header;
  std::int64_t position;  // of the input's reader afterwards
  std::string rest;       // what the input holds after that
};

// The finder as the recovering reader runs it: the first 20 bytes of `input` are the
// window, taken from the same reader, so positions count from the input's first byte.
Found findIn(std::string_view prefix, const std::string& input,
             const std::vector<std::size_t>& cuts = {}) {
  BEReader r(chunked(input, cuts));
  ChunkedBytes window = r.upTo(20);
  ReadHeader h = findReadHeader(prefix, window, r);
  const std::int64_t position = r.position();
  return {h, position, r.upTo(static_cast<std::int64_t>(input.size())).str()};
}

TEST(FindReadHeader, WindowThatPassesAtOnceTakesOnlyTheRestOfTheHeader) {
  // A 9-byte name: 25 header bytes padded to 32, so 12 come after the window.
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
  // Each candidate window is followed by a header that passes (its name is the
  // prefix followed by "v") and "tail". No window straddling the two passes, so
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
      {"h = 20: nothing is read after the window", "ABCD", probe(20, 4, "ABCD"), "ABCD", 20},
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
  // character, so every window is looked at closely) fail only the name.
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

TEST(FindReadHeader, EndOfInputShrinksTheWindowUntilAFieldIsMissing) {
  // The input ends with m bytes that begin like a plausible header (header length
  // 24, name length 4, then 'x' bytes) after zero bytes that fail every window. The
  // first window to pass the first tests starts there and lacks the field that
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
  // A window of fewer than 2 bytes fails at once.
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
  const std::string candidate =
      be16(24) + be16(10) + be32(3) + be16(5) + be16(6) + be16(7) + be16(8) + "ABCDEFGH";
  Found f = findIn("ABCD", "xyz" + candidate + "IJKLMNOP");
  EXPECT_EQ(f.position, 3 + 24);
  EXPECT_EQ(f.rest, "IJKLMNOP");
  EXPECT_EQ(f.header.name_length(), 10);
  EXPECT_EQ(f.header.num_bases(), 3);
  EXPECT_EQ(failureOf([&] { f.header.read_name(); }), tooFewBytes(26));
}

// ---- The recovering reader ----------------------------------------------------------

SFF recoverBytes(const std::string& file, const std::vector<std::size_t>& cuts = {}) {
  BEReader r(chunked(file, cuts));
  return RSFF::get(r).unRecovered();
}

// Takes the reads in order: the first ones must equal `delivered`; when `failure` is
// given, every later read must raise it, else there must be no more.
void expectReads(const SFF& f, std::int64_t count, const std::vector<Read>& delivered,
                 const std::string& failure = {}) {
  ASSERT_EQ(f.read_blocks.size(), count);
  auto it = f.read_blocks.begin();
  for (std::size_t i = 0; i < delivered.size(); ++i, ++it) {
    ASSERT_TRUE(it != std::default_sentinel) << "read " << i + 1;
    EXPECT_EQ(readOf(*it), delivered[i]) << "read " << i + 1;
  }
  if (failure.empty()) {
    EXPECT_TRUE(it == std::default_sentinel);
    return;
  }
  ASSERT_TRUE(it != std::default_sentinel) << "no read left to fail";
  for (std::size_t k = delivered.size() + 1; it != std::default_sentinel; ++it, ++k)
    EXPECT_EQ(failureOf([&] { (void)*it; }), failure) << "read " << k;
}

// The same bytes recovered from memory in several chunkings (1-byte chunks
// included), then from a file.
void forEachSource(const std::string& file, const std::function<void(const SFF&)>& check) {
  for (const auto& cuts : {std::vector<std::size_t>{}, every(1, file.size()), every(7, file.size()),
                           every(20, file.size())}) {
    SCOPED_TRACE("in memory, " + describe(cuts));
    check(recoverBytes(file, cuts));
  }
  SCOPED_TRACE("from a file");
  check(recoverSFF(scratchFile("in.sff", file).string()));
}

TEST(RecoverSFF, WellFormedFileGivesEveryRead) {
  // Paddings of 7, 0 and 1 bytes.
  const std::string reads =
      block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT") + block(nameOf(3), "ACGTA");
  const std::vector<Read> expected = {read(nameOf(1), "ACG"), read(nameOf(2), "ACGTACGT"),
                                      read(nameOf(3), "ACGTA")};
  // An index that holds what looks like one more read, which must not be read.
  const std::string index = ".mft1.00" + be32(0) + block(nameOf(4), "ACG");
  struct Case {
    const char* what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"nothing after the last read", header(3) + reads},
      {"the last read's padding missing", header(3) + reads.substr(0, reads.size() - 1)},
      {"an index after the reads",
       testutil::commonHeader(3, "TACG", "TCAG",
                              static_cast<std::int64_t>(kHeaderSize + reads.size()),
                              static_cast<std::int32_t>(index.size())) +
           reads + index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forEachSource(c.file, [&](const SFF& f) { expectReads(f, 3, expected); });
  }
  SFF f = recoverBytes(cases[2].file);
  EXPECT_EQ(f.common_header.index_offset(), static_cast<std::int64_t>(kHeaderSize + reads.size()));
  EXPECT_EQ(f.common_header.index_length(), static_cast<std::int32_t>(index.size()));
}

TEST(RecoverSFF, ReadCountBelowTwoGivesExactlyTheFirstRead) {
  const std::string reads = block(nameOf(1), "ACG") + block(nameOf(2), "ACG");
  for (std::int64_t numReads : {1LL, 0LL, -1LL, 0x80000000LL}) {
    SCOPED_TRACE("num_reads stored as " + std::to_string(numReads));
    const auto n = static_cast<std::int32_t>(numReads);
    forEachSource(header(n) + reads, [&](const SFF& f) {
      EXPECT_EQ(f.common_header.num_reads(), n);
      expectReads(f, 1, {read(nameOf(1), "ACG")});
    });
    // The input ends after the common header: the read's header length is missing.
    forEachSource(header(n), [&](const SFF& f) { expectReads(f, 1, {}, tooFewBytes(42)); });
  }
}

TEST(RecoverSFF, MoreReadsAnnouncedThanPresent) {
  const std::string first = header(3) + block(nameOf(1), "ACG");  // 88 bytes
  struct Case {
    const char* what;
    std::string file;
    Read last;
    std::int64_t failure;
  };
  const std::string padded = block(nameOf(2), "ACG");         // 7 bytes of padding
  const std::string unpadded = block(nameOf(2), "ACGTACGT");  // none
  const std::vector<Case> cases = {
      // The window is empty, and its own reader needs 2 bytes for the header length.
      {"ends right after the last read's padding", first + padded, read(nameOf(2), "ACG"), 2},
      {"ends right after a read without padding", first + unpadded, read(nameOf(2), "ACGTACGT"), 2},
      // The padding skip fails where the padding would have ended.
      {"the last read's padding missing", first + padded.substr(0, padded.size() - 7),
       read(nameOf(2), "ACG"), 136},
      {"the last read's padding cut short", first + padded.substr(0, padded.size() - 4),
       read(nameOf(2), "ACG"), 136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forEachSource(c.file, [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), c.last}, tooFewBytes(c.failure));
    });
  }
}

TEST(RecoverSFF, BytesBetweenReadsAreSkippedAndStillCounted) {
  struct Case {
    const char* what;
    std::string garbage;
  };
  const std::vector<Case> cases = {
      {"13 'x' bytes", std::string(13, 'x')},
      {"7 zero bytes", zeros(7)},
      {"one 0xFF byte", "\xFF"},
      {"a header whose name does not start with IJKL", probe(24, 4, "IJKx") + "1234"},
      {"a whole read of another run", block("MNOP0001", "ACGTA")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = header(3) + block(nameOf(1), "ACG") + c.garbage +
                             block(nameOf(2), "ACGTACGT") + block(nameOf(3), "ACGTA");
    forEachSource(file, [&](const SFF& f) {
      expectReads(f, 3,
                  {read(nameOf(1), "ACG"), read(nameOf(2), "ACGTACGT"), read(nameOf(3), "ACGTA")});
    });
    // Read 3 cut inside its flowgram: the position counts the skipped bytes.
    const std::size_t read3 = kHeaderSize + 48 + c.garbage.size() + 56;
    forEachSource(file.substr(0, read3 + 24 + 3), [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), read(nameOf(2), "ACGTACGT")},
                  tooFewBytes(static_cast<std::int64_t>(read3 + 24 + 8)));
    });
  }
}

TEST(RecoverSFF, InputEndingInsideTheFlowgramOrFlowIndexOfALaterRead) {
  // Three reads of 48 bytes each (24 header bytes, 8 flowgram bytes, 3 flow index
  // bytes, 3 bases, 3 quality values, 7 padding bytes).
  const std::string file =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG") + block(nameOf(3), "ACG");
  for (std::size_t k : {2, 3}) {
    const std::size_t data = kHeaderSize + 48 * (k - 1) + 24;  // read k's flowgram
    std::vector<Read> before;
    for (std::size_t i = 1; i < k; ++i) before.push_back(read(nameOf(static_cast<int>(i)), "ACG"));
    for (std::size_t kept : {0, 1, 7}) {
      SCOPED_TRACE("read " + std::to_string(k) + ", " + std::to_string(kept) + " flowgram bytes");
      forEachSource(file.substr(0, data + kept), [&](const SFF& f) {
        expectReads(f, 3, before, tooFewBytes(static_cast<std::int64_t>(data + 8)));
      });
    }
    for (std::size_t kept : {0, 2}) {
      SCOPED_TRACE("read " + std::to_string(k) + ", " + std::to_string(kept) + " flow index bytes");
      forEachSource(file.substr(0, data + 8 + kept), [&](const SFF& f) {
        expectReads(f, 3, before, tooFewBytes(static_cast<std::int64_t>(data + 8 + 3)));
      });
    }
  }
}

TEST(RecoverSFF, InputEndingInsideBasesOrQuality) {
  const std::string file =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG") + block(nameOf(3), "ACGTA");
  const std::size_t data2 = kHeaderSize + 48 + 24 + 8 + 3;  // read 2's bases
  const std::size_t data3 = kHeaderSize + 96 + 24 + 8 + 5;  // read 3's bases
  // The last read: delivered with what is there, no failure.
  for (std::size_t kept = 0; kept < 10; ++kept) {
    SCOPED_TRACE("read 3 keeps " + std::to_string(kept) + " bytes of bases and quality");
    Read last = read(nameOf(3), "ACGTA");
    last.bases = last.bases.substr(0, std::min<std::size_t>(kept, 5));
    last.quality = last.quality.substr(0, kept > 5 ? kept - 5 : 0);
    forEachSource(file.substr(0, data3 + kept), [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), read(nameOf(2), "ACG"), last});
    });
  }
  // A read that is not the last: delivered short; the next one fails in the padding
  // skip, where read 2's padding would have ended.
  for (std::size_t kept = 0; kept < 6; ++kept) {
    SCOPED_TRACE("read 2 keeps " + std::to_string(kept) + " bytes of bases and quality");
    Read second = read(nameOf(2), "ACG");
    second.bases = second.bases.substr(0, std::min<std::size_t>(kept, 3));
    second.quality = second.quality.substr(0, kept > 3 ? kept - 3 : 0);
    forEachSource(file.substr(0, data2 + kept), [&](const SFF& f) {
      expectReads(f, 3, {read(nameOf(1), "ACG"), second}, tooFewBytes(kHeaderSize + 96));
    });
  }
}

TEST(RecoverSFF, FirstReadNameSetsThePrefix) {
  // After read 1 stands a decoy read, then read 2, whose name always matches. The
  // decoy is read 2 when its name matches the prefix, else it is skipped.
  struct Case {
    const char* what;
    std::string first, decoy;
    bool decoyAccepted;
  };
  const std::string E = "\xE9\x80\xFFZ";
  const std::vector<Case> cases = {
      {"2-byte first name", "AB", "ABZZ", true},
      {"2-byte first name, decoy differs in its second byte", "AB", "AXZZ", false},
      {"1-byte first name", "A", "Aqqq", true},
      {"empty first name: the empty prefix matches all", "", "zzzz", true},
      {"long first name: 4 bytes compared", "ABCDEF", "ABCDzz", true},
      {"long first name, decoy differs in its fourth byte", "ABCDEF", "ABCzzz", false},
      {"letter case differs", "abcd", "ABCD", false},
      {"bytes of 0x80 and above", E, E + "9", true},
      {"the top bit of the first byte differs", E, "\x69\x80\xFFZ9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string second = c.first + "R2";
    const std::string file =
        header(2) + block(c.first, "ACG") + block(c.decoy, "TTGG") + block(second, "ACG");
    forEachSource(file, [&](const SFF& f) {
      expectReads(
          f, 2,
          {read(c.first, "ACG"), c.decoyAccepted ? read(c.decoy, "TTGG") : read(second, "ACG")});
    });
  }
}

TEST(RecoverSFF, NegativeFlowLength) {
  // Flow length stored as 0xFFFE (-2): flowgrams are empty, each moves the position
  // back by 4, and the padding is (3N - 4) mod 8, taken as 0 to 7.
  const std::string common = ".sff" + be32(1) + be64(0) + be32(0) + be32(4) + be16(40) + be16(4) +
                             be16(0xFFFE) + "\x01" + "TCAG" + zeros(7);  // 42 bytes, position 40
  auto negativeBlock = [](std::string_view name, std::string_view bases, std::size_t padding) {
    std::string quality;
    for (std::size_t i = 0; i < bases.size(); ++i) quality += static_cast<char>(20 + i % 20);
    return readHeaderBytes(name, static_cast<std::int32_t>(bases.size())) +
           std::string(bases.size(), '\1') + std::string(bases) + quality + zeros(padding);
  };
  // N = 0: -4 gives 4 bytes; N = 4: 8 gives none; N = 1: -1 gives 1.
  const std::string file = common + negativeBlock(nameOf(1), "", 4) +
                           negativeBlock(nameOf(2), "ACGT", 0) + negativeBlock(nameOf(3), "A", 1);
  const std::vector<Read> reads = {fixtureRead(nameOf(1), 0, ""), fixtureRead(nameOf(2), 0, "ACGT"),
                                   fixtureRead(nameOf(3), 0, "A")};
  // Four reads announced, the last padding byte missing: read 4 fails where that
  // padding would have ended, 2 + 3 x 4 below the file offset.
  forEachSource(file.substr(0, file.size() - 1), [&](const SFF& f) {
    EXPECT_EQ(f.common_header.flow_length(), -2);
    expectReads(f, 4, reads, tooFewBytes(static_cast<std::int64_t>(file.size()) - 14));
  });
}

TEST(RecoverSFF, DamagedFirstReadIsDeliveredAsDecodedAndSetsThePrefix) {
  // Read 1's header length is stored as 0 instead of 24: its 2 padding bytes are not
  // skipped and its data are read 2 bytes early. A decoy named QQQQ0001 follows,
  // then read 2.
  std::string first = block("IJKL01", "ACG");
  first.replace(0, 2, be16(0));
  const std::string file = header(2) + first + block("QQQQ0001", "ACG") + block("IJKL02", "ACG");
  const std::string data = file.substr(kHeaderSize + 22);
  Read damaged = read("IJKL01", "ACG");
  damaged.flow_data = data.substr(0, 8);
  damaged.flow_index = data.substr(8, 3);
  damaged.bases = data.substr(11, 3);
  damaged.quality = data.substr(14, 3);
  forEachSource(file, [&](const SFF& f) { expectReads(f, 2, {damaged, read("IJKL02", "ACG")}); });
}

TEST(RecoverSFF, ReadsAreCountedFirstAndDecodedInOrderOnDemand) {
  // Read 1 is cut inside its flowgram: counting the reads decodes none of them.
  SFF cut = recoverBytes(header(5) + block(nameOf(1), "ACG").substr(0, 27));
  EXPECT_EQ(cut.read_blocks.size(), 5);
  EXPECT_EQ(failureOf([&] { (void)*cut.read_blocks.begin(); }), tooFewBytes(kHeaderSize + 24 + 8));

  // Read 2 is cut: moving on to read 3 without using reads 1 and 2 still decodes
  // them first, so read 3 raises read 2's failure and read 1 stays usable.
  SFF f = recoverBytes(header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG").substr(0, 30));
  auto it = f.read_blocks.begin();
  ++it;
  ++it;
  EXPECT_EQ(failureOf([&] { (void)*it; }), tooFewBytes(kHeaderSize + 48 + 24 + 8));
  EXPECT_EQ(readOf(*f.read_blocks.begin()), read(nameOf(1), "ACG"));

  // A wrong magic number surfaces when the reads are counted.
  SFF bad = recoverBytes("abcd" + header(1).substr(4) + block(nameOf(1), "ACG"));
  EXPECT_EQ(failureOf([&] { bad.read_blocks.size(); }),
            "Incorrect magic number - got 61626364, expected 2e736666");
}

TEST(RecoverSFF, OpeningReadsNothing) {
  // recoverSFF returns before a byte is read: what the file holds when the reads are
  // first used is what they are decoded from.
  const fs::path p = scratchFile("in.sff", "not an SFF file");
  SFF f = recoverSFF(p.string());
  writeFile(p, header(1) + block(nameOf(1), "ACG"));
  expectReads(f, 1, {read(nameOf(1), "ACG")});

  // An empty file opens; the magic number is missing when the header is first used.
  SFF empty = recoverSFF(scratchFile("empty.sff", "").string());
  EXPECT_EQ(failureOf([&] { empty.read_blocks.size(); }), tooFewBytes(4));

  const std::string missing = (scratchDir() / "missing.sff").string();
  EXPECT_EQ(failureOf([&] { recoverSFF(missing); }),
            missing + ": openBinaryFile: does not exist (No such file or directory)");
}

TEST(RecoverSFF, IteratingARecoveredFileKeepsOnlyTheCurrentReadsInput) {
  // Each segment of the file (the common header, then one read each) in a buffer of
  // its own, watched through a weak pointer; nobody but the reads holds them.
  constexpr int kReads = 6;
  std::vector<std::string> segments = {header(kReads)};
  for (int i = 1; i <= kReads; ++i) segments.push_back(block(nameOf(i), "ACG"));
  std::vector<std::weak_ptr<std::uint8_t[]>> watched;
  SFF f = [&] {
    ChunkedBytes input;
    for (const auto& segment : segments) {
      std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[segment.size()]);
      std::memcpy(buffer.get(), segment.data(), segment.size());
      watched.push_back(buffer);
      input.append(ByteString(buffer, buffer.get(), segment.size()));
    }
    BEReader r(input);
    return RSFF::get(r).unRecovered();
  }();

  auto it = std::exchange(f.read_blocks, ReadBlocks()).begin();
  for (int k = 1; k <= kReads; ++k, ++it) {
    SCOPED_TRACE("at read " + std::to_string(k));
    EXPECT_EQ(readOf(*it), read(nameOf(k), "ACG"));
    EXPECT_FALSE(watched[static_cast<std::size_t>(k)].expired());
    for (int j = 1; j < k; ++j)
      EXPECT_TRUE(watched[static_cast<std::size_t>(j)].expired())
          << "read " << j << " is still held";
  }
}

void expectSameReads(const SFF& a, const SFF& b) {
  ASSERT_EQ(a.read_blocks.size(), b.read_blocks.size());
  auto it = a.read_blocks.begin();
  std::int64_t k = 1;
  for (const ReadBlock& want : b.read_blocks) {
    ASSERT_EQ(readOf(*it), readOf(want)) << "read " << k;
    ++it;
    ++k;
  }
}

TEST(RecoverSFF, RealFilesGiveTheReadsOfTheStandardReader) {
  // Every read name of these files begins like the first one; the larger files
  // span several chunks of input.
  int found = 0;
  for (const char* name : {"E3MFGYR02_random_10_reads.sff", "MID4_GLZRM4E04_rnd30.sff",
                           "Fasting_Example.sff", "rawlib.sff"}) {
    const std::string path = testutil::testdata(name);
    if (path.empty()) continue;
    ++found;
    SCOPED_TRACE(name);
    expectSameReads(recoverSFF(path), readSFF(path));
  }
  if (found == 0) GTEST_SKIP() << "no real SFF file under " SFFSALVAGE_TESTDATA;
}

TEST(RecoverSFF, RealIndexBetweenReadsIsSearchedLikeAnyDamage) {
  // The reads of E3MFGYR02_random_10_reads.sff with the 764-byte index between
  // reads 5 and 6. The index's manifest text holds the read names: the window at
  // byte 9452, "un>\n</manifest>\nE3MF", passes (header length 0x756E, name length
  // 0x3E0A), and the flowgram that would follow its 30062 bytes runs past the end.
  SKIP_WITHOUT_TESTDATA(damaged, "E3MFGYR02_index_in_middle.sff");
  SKIP_WITHOUT_TESTDATA(plain, "E3MFGYR02_random_10_reads.sff");
  SFF recovered = recoverSFF(damaged);
  SFF standard = readSFF(plain);
  std::vector<Read> firstFive;
  for (const ReadBlock& b : standard.read_blocks)
    if (firstFive.size() < 5) firstFive.push_back(readOf(b));
  expectReads(recovered, 10, firstFive, tooFewBytes(9452 + 0x756E + 800));
}

// ---- Writers ----------------------------------------------------------------------

// A read held as values, equal to what testutil::readBlock stores; its bases and
// quality come in two chunks.
ReadBlock valueBlock(std::string_view name, std::size_t flows, std::string_view bases) {
  const Read r = fixtureRead(name, flows, bases);
  auto twoChunks = [](const std::string& s) {
    return s.size() > 1 ? chunked(s, {s.size() / 2}) : chunked(s);
  };
  return ReadBlock(
      ReadHeader(static_cast<std::int16_t>(name.size()), r.num_bases, 5, 0, 0, 0, bytes(name)),
      bytes(r.flow_data), bytes(r.flow_index), twoChunks(r.bases), twoChunks(r.quality));
}

// A file held as values. Its index fields are not 0, which the writers must not copy.
SFF valueFile(std::int32_t numReads, std::vector<ReadBlock> blocks,
              const std::string& flow = "TACG", const std::string& key = "TCAG") {
  return SFF{CommonHeader(12345, 678, numReads, static_cast<std::int16_t>(key.size()),
                          static_cast<std::int16_t>(flow.size()), 1, bytes(flow), bytes(key)),
             ReadBlocks(std::move(blocks))};
}

std::string withReadCount(std::string file, std::int32_t count) {
  return file.replace(20, 4, be32(count));
}

TEST(WriteSFF, RecordsHeldAsValues) {
  // The 2024-byte file: 400 flows and a 4-byte key (a 440-byte header), one read
  // with a 14-byte name (32 header bytes), 800 flowgram bytes and 250 bases
  // (1550 data bytes and 2 of padding).
  std::string bases250;
  for (int i = 0; i < 250; ++i) bases250 += "ACGT"[i % 4];
  std::string flow400;
  for (int i = 0; i < 100; ++i) flow400 += "TACG";
  struct Case {
    const char* what;
    std::function<SFF()> file;
    std::string expected;  // as writeSFF writes it
    std::int32_t blocks;
  };
  const std::vector<Case> cases = {
      {"no read blocks, 5 announced", [] { return valueFile(5, {}); }, header(5), 0},
      {"3 read blocks, 10 announced",
       [] {
         return valueFile(
             10, {valueBlock(nameOf(1), kFlows, "ACG"), valueBlock(nameOf(2), kFlows, "ACGTACGT"),
                  valueBlock(nameOf(3), kFlows, "ACGTA")});
       },
       header(10) + block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT") +
           block(nameOf(3), "ACGTA"),
       3},
      {"the 2024-byte file",
       [&] { return valueFile(7, {valueBlock("E3MFGYR02JWQ7T", 400, bases250)}, flow400, "TCAG"); },
       testutil::commonHeader(7, flow400, "TCAG") +
           testutil::readBlock("E3MFGYR02JWQ7T", 400, bases250),
       1},
  };
  ASSERT_EQ(cases[2].expected.size(), 2024u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = scratchDir();
    writeSFF((dir / "plain").string(), c.file());
    EXPECT_EQ(escaped(readFile(dir / "plain")), escaped(c.expected));
    EXPECT_EQ(writeSFFPrime((dir / "prime").string(), c.file()), c.blocks);
    EXPECT_EQ(escaped(readFile(dir / "prime")), escaped(withReadCount(c.expected, c.blocks)));
  }
}

TEST(WriteSFF, RecoveredFileIsRewrittenWithoutItsIndex) {
  const std::string reads = block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT");
  const std::string index = ".mft1.00" + be32(0) + be32(0);
  const std::string input =
      testutil::commonHeader(2, "TACG", "TCAG",
                             static_cast<std::int64_t>(kHeaderSize + reads.size()),
                             static_cast<std::int32_t>(index.size())) +
      reads + index;
  // Index offset and index length 0, and no index.
  const std::string expected = header(2) + reads;
  const fs::path in = scratchFile("in.sff", input);
  writeSFF(in.string() + "_recovered", recoverSFF(in.string()));
  EXPECT_EQ(escaped(readFile(in.string() + "_recovered")), escaped(expected));
  EXPECT_EQ(writeSFFPrime(in.string() + "_prime", recoverSFF(in.string())), 2);
  EXPECT_EQ(escaped(readFile(in.string() + "_prime")), escaped(expected));
}

TEST(Convert, WritesPathDotOutWithoutTheIndex) {
  const std::string reads = block(nameOf(1), "ACG") + block(nameOf(2), "ACGTACGT");
  const std::string index = ".mft1.00" + be32(0) + be32(0);
  const fs::path in = scratchFile(
      "in.sff", testutil::commonHeader(2, "TACG", "TCAG",
                                       static_cast<std::int64_t>(kHeaderSize + reads.size()),
                                       static_cast<std::int32_t>(index.size())) +
                    reads + index);
  writeFile(in.string() + ".out", "an older file");
  convert(in.string());
  EXPECT_EQ(escaped(readFile(in.string() + ".out")), escaped(header(2) + reads));
}

// How each writer is run on the road to its output: the recovering reader's
// record to writeSFF or writeSFFPrime, and convert, which reads for itself.
struct WriterRoad {
  const char* name;
  std::function<void(const std::string& in)> run;
  std::string suffix;  // of the output path
};
const std::vector<WriterRoad>& writerRoads() {
  static const std::vector<WriterRoad> roads = {
      {"writeSFF", [](const std::string& in) { writeSFF(in + "_recovered", recoverSFF(in)); },
       "_recovered"},
      {"writeSFFPrime",
       [](const std::string& in) { writeSFFPrime(in + "_recovered", recoverSFF(in)); },
       "_recovered"},
      {"convert", [](const std::string& in) { convert(in); }, ".out"},
  };
  return roads;
}

TEST(WriteSFF, FailureKeepsWhatWasHandedOut) {
  // Three reads of 48 bytes after the 40-byte header. writeSFF (and convert) keep the
  // chunks handed out before the failure, never what waited in the buffer: the
  // 31 fixed header bytes before the flow characters, the header's padding before
  // read 1, a read's padding before the next read. writeSFFPrime finishes the
  // header and every block on a writer of its own, and leaves the count unpatched.
  const std::string full =
      header(3) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG") + block(nameOf(3), "ACG");
  struct Case {
    const char* what;
    std::string input, failure, kept, keptByPrime;
  };
  const std::vector<Case> cases = {
      {"wrong magic number", "abcd" + full.substr(4),
       "Incorrect magic number - got 61626364, expected 2e736666", "", ""},
      {"input ending inside the key", full.substr(0, 37), tooFewBytes(39), full.substr(0, 35),
       full.substr(0, 35)},
      {"input ending inside read 1's flowgram", full.substr(0, 40 + 24 + 3), tooFewBytes(72),
       full.substr(0, 39), full.substr(0, 40)},
      {"input ending inside read 3's flowgram", full.substr(0, 136 + 24 + 3), tooFewBytes(168),
       full.substr(0, 129), full.substr(0, 136)},
      // Read 2 is delivered with one base and no quality, and written so; read 3
      // fails in the padding skip.
      {"input ending inside read 2's bases", full.substr(0, 88 + 24 + 8 + 3 + 1), tooFewBytes(136),
       full.substr(0, 124), full.substr(0, 124) + zeros(7)},
  };
  for (const auto& c : cases) {
    for (const auto& road : writerRoads()) {
      SCOPED_TRACE(std::string(c.what) + ", " + road.name);
      const fs::path in = scratchFile("in.sff", c.input);
      const std::string out = in.string() + road.suffix;
      writeFile(out, "an older file of that name");
      EXPECT_EQ(failureOf([&] { road.run(in.string()); }), c.failure);
      ASSERT_TRUE(fs::exists(out));
      const bool prime = std::string_view(road.name) == "writeSFFPrime";
      EXPECT_EQ(escaped(readFile(out)), escaped(prime ? c.keptByPrime : c.kept));
    }
  }
}

TEST(WriteSFF, MissingInputTouchesNoOutput) {
  for (const auto& road : writerRoads()) {
    SCOPED_TRACE(road.name);
    const fs::path dir = scratchDir();
    const std::string in = (dir / "missing.sff").string();
    const std::string message = in + ": openBinaryFile: does not exist (No such file or directory)";
    EXPECT_EQ(failureOf([&] { road.run(in); }), message);
    EXPECT_FALSE(fs::exists(in + road.suffix));
    writeFile(in + road.suffix, "an older file of that name");
    EXPECT_EQ(failureOf([&] { road.run(in); }), message);
    EXPECT_EQ(readFile(in + road.suffix), "an older file of that name");
  }
}

TEST(WriteSFF, FailedOpenNamesTheOperation) {
  const fs::path dir = scratchDir();
  struct Case {
    const char* what;
    std::string path, detail;
  };
  const std::vector<Case> cases = {
      {"missing directory", (dir / "none" / "out.sff").string(),
       "does not exist (No such file or directory)"},
      {"a directory", dir.string(), "inappropriate type (Is a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureOf([&] { writeSFF(c.path, valueFile(0, {})); }),
              c.path + ": openBinaryFile: " + c.detail);
    EXPECT_EQ(failureOf([&] { writeSFFPrime(c.path, valueFile(0, {})); }),
              c.path + ": openFile: " + c.detail);
  }
}

TEST(WriteSFF, OutputStillOpenForReadingIsRefusedAndKept) {
  const std::string contents = header(2) + block(nameOf(1), "ACG") + block(nameOf(2), "ACG");
  const std::string in = scratchFile("in.sff", contents).string();
  SFF f = recoverSFF(in);
  (void)*f.read_blocks.begin();  // read 1 taken; the input is not read to its end
  EXPECT_EQ(failureOf([&] { writeSFF(in, f); }),
            in + ": openBinaryFile: resource busy (file is locked)");
  EXPECT_EQ(failureOf([&] { writeSFFPrime(in, f); }),
            in + ": openFile: resource busy (file is locked)");
  EXPECT_EQ(readFile(in), contents);

  // The tool's road with the paths x_recovered and x: x_recovered is written in full
  // (its last read's padding is never read, so it stays open), then the output of
  // x is that same file.
  const fs::path dir = scratchDir();
  const std::string x = (dir / "x").string();
  writeFile(x, contents);
  writeFile(x + "_recovered", contents);
  writeSFF(x + "_recovered_recovered", recoverSFF(x + "_recovered"));
  EXPECT_EQ(readFile(x + "_recovered_recovered"), contents);
  EXPECT_EQ(failureOf([&] { writeSFF(x + "_recovered", recoverSFF(x)); }),
            x + "_recovered: openBinaryFile: resource busy (file is locked)");
  EXPECT_EQ(readFile(x + "_recovered"), contents);

  // An input read to its end (its last read is cut short, so the reader meets the
  // end of the file) is closed and may be written again.
  const std::string cut = contents.substr(0, contents.size() - 10);
  const std::string y = scratchFile("y.sff", cut).string();
  SFF g = recoverSFF(y);
  for (const ReadBlock& b : g.read_blocks) (void)b;
  writeSFF(y, g);
  EXPECT_EQ(readFile(y), cut + zeros(7));  // read 2 without quality values, and its padding
}

TEST(WriteSFFPrime, WriteReadsCountingWritesAndCountsEveryBlock) {
  const fs::path dir = scratchDir();
  {
    support::OutputFile out((dir / "three").string(), "openFile");
    EXPECT_EQ(writeReadsCounting(out, 4,
                                 ReadBlocks({valueBlock(nameOf(1), kFlows, "ACG"),
                                             valueBlock(nameOf(2), kFlows, ""),
                                             valueBlock(nameOf(3), kFlows, "ACGTA")})),
              3);
    out.close();
  }
  EXPECT_EQ(escaped(readFile(dir / "three")),
            escaped(block(nameOf(1), "ACG") + block(nameOf(2), "") + block(nameOf(3), "ACGTA")));
  {
    support::OutputFile out((dir / "none").string(), "openFile");
    EXPECT_EQ(writeReadsCounting(out, 4, ReadBlocks()), 0);
    out.close();
  }
  EXPECT_EQ(readFile(dir / "none"), "");
}

TEST(WriteSFF, WritersHoldOnlyABoundedNumberOfReads) {
  // A file whose reads are made on demand, each in a buffer of its own watched
  // through a weak pointer. The output gathers at most IOV_MAX chunks before it
  // writes them, and every read's data are chunks of their own, so at most IOV_MAX
  // earlier reads may still be alive when the next one is made: far fewer than
  // the file holds.
  constexpr int kReads = 3 * IOV_MAX;
  using Writer = std::function<void(const std::string&, SFF)>;
  for (const auto& [name, writer] : std::vector<std::pair<const char*, Writer>>{
           {"writeSFF", [](const std::string&p, SFF f) { writeSFF(p, std::move(f)); }},
           {"writeSFFPrime", [](const std::string&p, SFF f) { writeSFFPrime(p, std::move(f)); }}}) {
    SCOPED_TRACE(name);
    struct Watch {
      std::vector<std::weak_ptr<std::uint8_t[]>> reads;
      std::size_t mostAlive = 0;
    };
    auto watch = std::make_shared<Watch>();
    ReadBlocks reads([] { return std::int64_t{kReads}; },
                     [watch](std::int64_t k, BEReader&) {
                       std::size_t alive = 0;
                       for (const auto& w : watch->reads) alive += w.expired() ? 0 : 1;
                       watch->mostAlive = std::max(watch->mostAlive, alive);
                       const Read r = read(nameOf(static_cast<int>(k % 10)), "ACG");
                       const std::string data = r.flow_data + r.flow_index + r.bases + r.quality;
                       std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[data.size()]);
                       std::memcpy(buffer.get(), data.data(), data.size());
                       watch->reads.push_back(buffer);
                       const ByteString all(buffer, buffer.get(), data.size());
                       return ReadBlock(ReadHeader(8, 3, 5, 0, 0, 0, bytes(r.name)),
                                        all.slice(0, 8), all.slice(8, 3),
                                        ChunkedBytes(all.slice(11, 3)),
                                        ChunkedBytes(all.slice(14, 3)));
                     },
                     BEReader());
    const std::string out = (scratchDir() / "out.sff").string();
    writer(out, SFF{CommonHeader(0, 0, kReads, 4, 4, 1, bytes("TACG"), bytes("TCAG")),
                    std::move(reads)});
    EXPECT_EQ(watch->reads.size(), static_cast<std::size_t>(kReads));
    EXPECT_LE(watch->mostAlive, static_cast<std::size_t>(IOV_MAX));
    std::string expected = header(kReads);
    for (int i = 1; i <= kReads; ++i) expected += block(nameOf(i % 10), "ACG");
    EXPECT_TRUE(readFile(out) == expected);
  }
}

}  // namespace

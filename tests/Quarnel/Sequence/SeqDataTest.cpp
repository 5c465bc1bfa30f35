/*
 * Exercises the sequence record module: amino-acid names and IUPAC letter tables, the Seq record's
 * accessors, equality and kind casts, header edits, seqmap with its lazily read quality,
 * complement and reverse complement, codon translation, and the seqToStr printer with its
 * reverse-video highlights. Records are built from strings split into chunks at chosen cut
 * offsets, so several cases also check that chunk boundaries do not change a result. Failures are
 * told apart by kind: the system's own Failure messages are read through failureOf, while
 * standardFailureOf expects a standard exception such as EmptyListError or std::out_of_range. The
 * printer tests end by comparing seqToStr on random input with literalDataText, a step-by-step
 * restatement of the layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Quarnel/Sequence/SeqData.hpp"
#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"

namespace Quarnel::Sequence {
namespace {

using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::EmptyListError;
using testutil::chunked;
using testutil::failureOf;

// Records of different kinds never compare.
static_assert(std::equality_comparable<Seq<Nuc>>);
// These are checked at compile time, so an operator== between two record kinds would stop this
// file from building rather than fail a test.
static_assert(!std::equality_comparable_with<Seq<Nuc>, Seq<Amino>>);
static_assert(!std::equality_comparable_with<Seq<Nuc>, Seq<Unknown>>);

// The system's own failure texts, matched exactly through failureOf; kLayout is raised by both
// putSeqLn and seqToStr.
const std::string kSeqqual =
    "Attempting to use 'seqqual' on sequence without associated quality data";
const std::string kSeqmap = "seqmap: tried to access qual data, but none available";
const std::string kLayout = "seqToStr: blocks per line and block length must be at least 1";
// Both markers are four bytes long, and markerAt and the walking counts in literalDataText compare
// exactly four bytes, so they rely on that length.
const std::string S = "\x1b[7m";  // reverse video on
const std::string E = "\x1b[0m";  // back to normal

// Header and data are built with no cuts; quality stays absent for nullopt but is present and
// empty for "", a difference that Equality and IndexFailures depend on.
Seq<Nuc> nuc(std::string_view header, std::string_view data,
             std::optional<std::string_view> quality = std::nullopt) {
  std::optional<ChunkedBytes> q;
  if (quality) q = chunked(*quality);
  return Seq<Nuc>(chunked(header), chunked(data), q);
}

// Keeps only the low byte of each code point, so printer output, which carries residue bytes as
// char32_t, can be compared with byte strings holding S and E.
std::string narrow(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) out += static_cast<char>(c);
  return out;
}

// Lists chunk lengths in order, so tests can check how defragSeq and revcomplPrime lay out chunks
// and not only the joined text.
std::vector<std::size_t> chunkSizes(const ChunkedBytes& s) {
  std::vector<std::size_t> out;
  for (const auto& c : s.chunks()) out.push_back(c.size());
  return out;
}

// The standard failures are not the system's own messages.
template <class Ex>
std::string standardFailureOf(const std::function<void()>& f) {
  // The Failure handler comes first so a system failure is reported even if its type also matched
  // Ex; any other exception escapes to gtest. Whenever Ex is not caught the result is an empty
  // string, which then also fails the caller's comparison.
  try {
    f();
  } catch (const Quarnel::support::Failure& e) {
    ADD_FAILURE() << "the system's own failure: " << e.message();
  } catch (const Ex& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a standard failure, none was raised";
  return "";
}

// ---------------------------------------------------------------------------
// Amino acids and one-letter codes

TEST(Amino, DeclarationOrderAndTextForm) {
  // Three letters per value in declaration order, so value i's name is the slice starting at 3 *
  // i; for example i = 20 gives STP and i = 24 gives Xaa.
  const std::u32string names =
      U"AlaArgAsnAspCysGlnGluGlyHisIleLeuLysMetPheProSerThrTyrTrpValSTPAsxGlxXleXaa";
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(show(static_cast<Amino>(i)), names.substr(static_cast<std::size_t>(3 * i), 3)) << i;
  }
  EXPECT_EQ(static_cast<int>(Amino::Tyr), 17);
  EXPECT_EQ(static_cast<int>(Amino::Trp), 18);
  // Precedence 11 adds no parentheses around a bare name and the suffix is appended as is;
  // showList joins with commas and no blanks, giving [] for an empty list before the suffix.
  EXPECT_EQ(showsPrec(11, Amino::Tyr, U" rest"), U"Tyr rest");
  EXPECT_EQ(showList({Amino::Ala, Amino::STP}, U"!"), U"[Ala,STP]!");
  EXPECT_EQ(showList({}, U"!"), U"[]!");
}

TEST(Amino, TableOrderPutsStopAfterTheAmbiguityCodes) {
  std::u32string letters;
  std::vector<Amino> values;
  // The table order differs from the enum: Asx, Glx and Xle come before STP, and both STP and Xaa
  // carry the letter X, as the two trailing X letters show.
  for (const auto& [value, letter] : iupac) {
    letters += letter;
    values.push_back(value);
  }
  EXPECT_EQ(letters, U"ARNDCQEGHILKMFPSTYWVBZJXX");
  EXPECT_EQ(showList(values, U""),
            U"[Ala,Arg,Asn,Asp,Cys,Gln,Glu,Gly,His,Ile,Leu,Lys,Met,Phe,Pro,Ser,Thr,Tyr,Trp,Val,"
            U"Asx,Glx,Xle,STP,Xaa]");
  // iupacPrime holds the same pairs swapped and in the same order, so a search by letter meets STP
  // before Xaa.
  for (std::size_t i = 0; i < iupac.size(); ++i) {
    EXPECT_EQ(iupacPrime[i], std::make_pair(iupac[i].second, iupac[i].first)) << i;
  }
}

TEST(Amino, FromIUPAC) {
  using enum Amino;
  const struct {
    std::string_view codes;
    std::vector<Amino> values;
  } cases[] = {
      {"MKVX", {Met, Lys, Val, STP}},  // X finds STP first
      {"mk", {Xaa, Xaa}},              // case-sensitive
      {"BZJ", {Asx, Glx, Xle}},
      {"OU*", {Xaa, Xaa, Xaa}},
      {"", {}},
  };
  // Letters outside the table, such as O, U and *, give Xaa rather than a failure; the cut at
  // offset 0 checks that a split before the first byte changes nothing, even on empty input.
  for (const auto& c : cases) EXPECT_EQ(fromIUPAC(chunked(c.codes, {0})), c.values) << c.codes;
}

TEST(Amino, ToIUPACAndRoundTrips) {
  using enum Amino;
  // STP and Xaa both write X, so the letters alone cannot tell them apart.
  EXPECT_EQ(toIUPAC({Met, STP, Xaa}).str(), "MXX");
  EXPECT_TRUE(toIUPAC({}).empty());

  std::vector<Amino> all, expected;
  for (int i = 0; i < 25; ++i) all.push_back(static_cast<Amino>(i));
  expected = all;
  // Because X reads back as STP, the round trip from values keeps every value except Xaa, at index
  // 24, which returns as STP.
  expected[static_cast<std::size_t>(Xaa)] = STP;
  EXPECT_EQ(fromIUPAC(toIUPAC(all)), expected);

  // Every byte from 0 to 255 is read as a letter and written back: bytes among the 23 distinct
  // table letters survive and all others come back as X, e.g. m reads as Xaa and writes X. The
  // unsigned char cast makes bytes from 128 up compare as code points 128 to 255, and the cuts at
  // 100 and 200 spread the bytes over three chunks.
  std::string bytes, back;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  for (char b : bytes) {
    back += std::u32string_view(U"ARNDCQEGHILKMFPSTYWVBZJ").find(static_cast<unsigned char>(b)) !=
                    std::u32string_view::npos
                ? b
                : 'X';
  }
  EXPECT_EQ(toIUPAC(fromIUPAC(chunked(bytes, {100, 200}))).str(), back);
}

// ---------------------------------------------------------------------------
// The sequence record

TEST(Seq, Label) {
  // The label runs from the first non-blank byte to the next blank; tab, line feed, vertical tab,
  // form feed, carriage return, space and 0xA0 count as blanks here, while 0x00 and 0x85 do not.
  const struct {
    std::string_view header;
    std::vector<std::size_t> cuts;
    std::string_view label;
  } cases[] = {
      {"  read1 length=20", {9}, "read1"},  // the word ends inside a chunk
      {"read1", {}, "read1"},
      {"a\xA0"
       "b",
       {},
       "a"},
      {std::string_view("a\0b", 3), {}, std::string_view("a\0b", 3)},  // 0x00 is no blank
      {"a\x85"
       "b",
       {},
       "a\x85"
       "b"},
      {" \t re"
       "ad1\vx",
       {2, 5},
       "read1"},  // the word crosses chunks
      {"\f\r\nab\fc", {}, "ab"},
  };
  for (const auto& c : cases) {
    Seq<Nuc> s(chunked(c.header, c.cuts), chunked("ACGT"), std::nullopt);
    EXPECT_EQ(seqlabel(s).str(), c.label) << c.header;
  }
  // A header with no word raises EmptyListError, a standard failure and not the system's own
  // Failure; 0xA0 alone counts as blank here too.
  for (std::string_view header : {"", "\t\r\n", " \xA0 "}) {
    EXPECT_EQ(standardFailureOf<EmptyListError>([&] { seqlabel(nuc(header, "A")); }),
              "seqlabel: the header holds no word");
  }
}

TEST(Seq, LabelSharesTheHeader) {
  Seq<Nuc> s = nuc("  read1 x", "A");
  ChunkedBytes label = seqlabel(s);
  ASSERT_EQ(label.chunks().size(), 1u);
  // The label's single chunk refers to the same storage as the header's first chunk, so taking a
  // label slices the header instead of copying its bytes.
  EXPECT_EQ(label.chunks()[0].storage(), seqheader(s).chunks()[0].storage());
}

TEST(Seq, Accessors) {
  // Cuts at 2 and 3 give the chunks AC, G and TN, so offsets 3 and 4 are read from the third
  // chunk; quality bytes are 10, 20 and 30, so offset 2 reads 30.
  Seq<Nuc> s(chunked("h"), chunked("ACGTN", {2, 3}), chunked("\x0a\x14\x1e", {1}));
  EXPECT_EQ(seqlength(s), 5);
  EXPECT_EQ(seqdata(s).str(), "ACGTN");
  EXPECT_EQ(seqqual(s).str(), "\x0a\x14\x1e");
  EXPECT_TRUE(hasqual(s));
  EXPECT_EQ(residueAt(s, 0), U'A');
  EXPECT_EQ(residueAt(s, 3), U'T');
  EXPECT_EQ(residueAt(s, 4), U'N');
  EXPECT_EQ(qualityAt(s, 2), 30);
  // A residue byte is widened as unsigned, so 0xE9 gives U+00E9 and not a sign-extended value.
  EXPECT_EQ(residueAt(nuc("h", "\xE9"), 0), U'\xE9');
  EXPECT_EQ(seqlength(nuc("h", "")), 0);
}

// Offsets are checked against the length of the string actually read: offset 5 of five residues
// and offset 3 of three quality bytes are both past the end, though the quality is shorter than
// the data.
TEST(Seq, IndexFailures) {
  Seq<Nuc> s = nuc("h", "ACGTN", "\x01\x02\x03");
  EXPECT_EQ(standardFailureOf<std::out_of_range>([&] { residueAt(s, 5); }),
            "residueAt: offset 5 is past the end of a string of length 5");
  EXPECT_EQ(standardFailureOf<std::out_of_range>([&] { residueAt(s, -1); }),
            "residueAt: negative offset -1");
  EXPECT_EQ(standardFailureOf<std::out_of_range>([&] { qualityAt(s, 3); }),
            "qualityAt: offset 3 is past the end of a string of length 3");
  // Present but empty quality: an index failure, not the missing-quality message.
  Seq<Nuc> empty = nuc("h", "A", "");
  EXPECT_TRUE(hasqual(empty));
  EXPECT_EQ(standardFailureOf<std::out_of_range>([&] { qualityAt(empty, 0); }),
            "qualityAt: offset 0 is past the end of a string of length 0");
}

TEST(Seq, MissingQuality) {
  Seq<Nuc> s = nuc("h", "ACGT");
  EXPECT_FALSE(hasqual(s));
  EXPECT_EQ(failureOf([&] { seqqual(s); }), kSeqqual);
  // The missing-quality check comes before any offset check, so -1 and 99 get the same Failure as
  // 0 and never an out_of_range.
  for (std::int64_t offset : {0, -1, 99}) {
    EXPECT_EQ(failureOf([&] { qualityAt(s, offset); }), kSeqqual) << offset;
  }
}

// Records compare by content, not by chunking, as the second case with different cuts shows;
// header, residues and quality each take part, and an absent quality differs from an empty one in
// either order. Both operators are checked so they stay consistent.
TEST(Seq, Equality) {
  const struct {
    Seq<Nuc> a, b;
    bool equal;
  } cases[] = {
      {nuc("h", "ACGT", "1234"), nuc("h", "ACGT", "1234"), true},
      {Seq<Nuc>(chunked("he", {1}), chunked("ACGT", {1, 3}), chunked("12", {1})),
       Seq<Nuc>(chunked("he"), chunked("ACGT", {2}), chunked("12")), true},
      {nuc("h", "ACGT"), nuc("h", "ACGT"), true},
      {nuc("", ""), nuc("", ""), true},
      {nuc("h", "ACGT"), nuc("h", "ACGT", ""), false},  // absent is not empty
      {nuc("h", "ACGT", ""), nuc("h", "ACGT"), false},
      {nuc("h", "ACGT", "1234"), nuc("h", "ACGT", "1235"), false},
      {nuc("h", "ACGT"), nuc("h", "ACGA"), false},
      {nuc("h", "ACGT"), nuc("h", "ACG"), false},
      {nuc("h1", "ACGT"), nuc("h2", "ACGT"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << i;
    EXPECT_EQ(cases[i].a != cases[i].b, !cases[i].equal) << i;
  }
}

TEST(Seq, CharacterConversions) {
  // fromStr keeps the low byte of each code point, so U+0141 becomes A; toStr widens bytes as
  // unsigned, so 0xE9 returns as U+00E9; empty text gives no chunks at all.
  EXPECT_EQ(fromStr(U"A\x141\xE9").str(), "AA\xE9");
  EXPECT_EQ(toStr(chunked("\xE9x", {1})), U"\xE9x");
  EXPECT_TRUE(fromStr(U"").chunks().empty());
}

// Defragmenting keeps the content, so d equals s, but each field becomes one chunk; an absent
// quality stays absent, and empty data becomes zero chunks rather than one empty chunk.
TEST(Seq, DefragJoinsEachFieldIntoOneChunk) {
  Seq<Nuc> s(chunked("hea", {1}), chunked("ACGT", {1, 2}), chunked("1234", {3}));
  Seq<Nuc> d = defragSeq(s);
  EXPECT_EQ(d, s);
  EXPECT_EQ(chunkSizes(seqheader(d)), std::vector<std::size_t>{3});
  EXPECT_EQ(chunkSizes(seqdata(d)), std::vector<std::size_t>{4});
  EXPECT_EQ(chunkSizes(seqqual(d)), std::vector<std::size_t>{4});

  Seq<Nuc> bare = defragSeq(nuc("h", ""));
  EXPECT_FALSE(hasqual(bare));
  EXPECT_TRUE(seqdata(bare).chunks().empty());
}

TEST(Seq, CastsShareTheFields) {
  Seq<Nuc> s = nuc("h", "ACGT", "1234");
  Seq<Amino> a = castToAmino(s);
  Seq<Unknown> u = castSeq<Unknown>(a);
  EXPECT_EQ(castToNuc(a), s);
  // Records of different kinds cannot be compared, so the fields are compared directly; a cast
  // changes only the kind, and Nuc to Amino and back gives an equal record.
  EXPECT_EQ(u.fields().header, s.fields().header);
  EXPECT_EQ(u.fields().data, s.fields().data);
  EXPECT_EQ(u.fields().quality, s.fields().quality);
}

// ---------------------------------------------------------------------------
// Header edits and quality mapping

TEST(HeaderEdits, AppendHeader) {
  // The result is the header, one blank and the text with each code point cut to its low byte, so
  // U+0141 becomes A; neither side is trimmed, and empty parts still get the blank.
  const struct {
    std::string_view header;
    std::u32string_view text;
    std::string_view result;
  } cases[] = {
      {"r1", U"abc", "r1 abc"},
      {"r1", U"", "r1 "},
      {"", U"abc", " abc"},
      {" r1\t", U"x\x141", " r1\t xA"},  // nothing trimmed; low 8 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seqheader(appendHeader(nuc(c.header, "AC"), c.text)).str(), c.result) << c.header;
  }
}

// setHeader keeps only the first word of the header, then one blank and the new text; 0xA0 ends
// the word, so the third case keeps id. A header without a word fails as seqlabel does, with the
// message naming setHeader.
TEST(HeaderEdits, SetHeader) {
  const struct {
    std::string_view header;
    std::string_view result;
  } cases[] = {
      {"  id1  more words", "id1 new"},
      {"id1", "id1 new"},
      {"id\xA0"
       "1 x",
       "id new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seqheader(setHeader(nuc(c.header, "AC"), U"new")).str(), c.result) << c.header;
  }
  for (std::string_view header : {"", " \t "}) {
    EXPECT_EQ(standardFailureOf<EmptyListError>([&] { setHeader(nuc(header, "A"), U"new"); }),
              "setHeader: the header holds no word");
  }
}

// Edits replace only the header: residue and quality fields compare equal to the source's, and the
// source keeps its own header.
TEST(HeaderEdits, ShareResiduesAndQuality) {
  Seq<Nuc> s = nuc("r1 x", "ACGT", "1234");
  for (const Seq<Nuc>& edited : {appendHeader(s, U"y"), setHeader(s, U"y")}) {
    EXPECT_EQ(edited.fields().data, s.fields().data);
    EXPECT_EQ(edited.fields().quality, s.fields().quality);
  }
  EXPECT_EQ(seqheader(s).str(), "r1 x");
}

// Identity on both parts, used to check that mapping alone alters nothing.
std::pair<char32_t, MapQual> same(char32_t c, const MapQual& q) {
  return {c, q};
}
// Upper case and one more; the quality part is derived, so computed only when needed.
std::pair<char32_t, MapQual> upperPlusOne(char32_t c, const MapQual& q) {
  // c - 32 moves a to z onto A to Z; q is captured by value, so the deferred quality can still be
  // read after this call returns.
  return {c >= U'a' && c <= U'z' ? c - 32 : c, MapQual([q] { return q.get() + 1; })};
}
// The character part reads the quality.
std::pair<char32_t, MapQual> maskLow(char32_t c, const MapQual& q) {
  // Qualities below 20 mask the residue as N; because this calls q.get(), the record must carry
  // quality.
  return {q.get() < 20 ? U'N' : c, q};
}

// seqmap walks residues and quality in step and stops at the shorter one, so both outputs are cut:
// 10 residues with 8 quality bytes give 8 of each, and an empty quality gives empty residues.
// Worked: a with quality 0x0a becomes A with 0x0b.
TEST(Seqmap, WithQualityPairsUpToTheShorterString) {
  const struct {
    std::string_view data, quality;
    std::string_view newData, newQuality;
  } cases[] = {
      {"acgtacgtac", "\x0a\x14\x1e\x28\x0a\x14\x1e\x28", "ACGTACGT",
       "\x0b\x15\x1f\x29\x0b\x15\x1f\x29"},
      {"acgtacgt", "\x0a\x14\x1e\x28\x0a\x14\x1e\x28\x01\x02", "ACGTACGT",
       "\x0b\x15\x1f\x29\x0b\x15\x1f\x29"},
      {"acgt", "", "", ""},
  };
  for (const auto& c : cases) {
    Seq<Nuc> m = seqmap(upperPlusOne, nuc("h", c.data, c.quality));
    EXPECT_EQ(seqdata(m).str(), c.newData) << c.data;
    ASSERT_TRUE(hasqual(m));
    EXPECT_EQ(seqqual(m).str(), c.newQuality) << c.data;
    EXPECT_EQ(seqheader(m).str(), "h");
  }
  // Qualities 5, 30, 19 and 20 give N, C, N and T: 20 is not below 20, so T stays.
  EXPECT_EQ(seqdata(seqmap(maskLow, nuc("h", "ACGT", "\x05\x1e\x13\x14"))).str(), "NCNT");
}

// A quality part that refers to the function's own argument is read while that
// argument still exists.
TEST(Seqmap, AQualityPartMayReferToTheArgument) {
  auto plusOne = [](char32_t c, const MapQual& q) {
    return std::pair<char32_t, MapQual>{c, MapQual([&q] { return q.get() + 1; })};
  };
  // Qualities 5 and 6 come out as 6 and 7, which needs seqmap to read the returned part before q,
  // captured here by reference, is gone.
  EXPECT_EQ(seqqual(seqmap(plusOne, nuc("h", "ac", "\x05\x06"))).str(), "\x06\x07");
}

// The third record has no residues but a present, empty quality; the map keeps that quality
// present.
TEST(Seqmap, IdentityGivesAnEqualRecord) {
  for (const Seq<Nuc>& s : {nuc("h", "ACGT", "1234"), nuc("h", "ACGT"), nuc("h", "", "")}) {
    EXPECT_EQ(seqmap(same, s), s);
  }
}

// Without quality upperPlusOne still succeeds, because its quality part is a deferred computation
// that is never run; the result has no quality.
TEST(Seqmap, WithoutQualityTheQualityPartIsNeverComputed) {
  Seq<Nuc> s(chunked("h"), chunked("acgt", {1}), std::nullopt);
  Seq<Nuc> upper = seqmap(upperPlusOne, s);
  EXPECT_EQ(seqdata(upper).str(), "ACGT");
  EXPECT_FALSE(hasqual(upper));
  EXPECT_FALSE(hasqual(seqmap(same, s)));

  // maskLow calls q.get() in its character part, and with no quality that raises the system's
  // kSeqmap Failure.
  EXPECT_EQ(failureOf([&] { seqmap(maskLow, s); }), kSeqmap);
  EXPECT_FALSE(hasqual(seqmap(maskLow, nuc("h", ""))));  // no residue, no call
}

TEST(Seqmap, StoresLowBitsAndPassesTheFunctionsFailure) {
  auto toA = [](char32_t, const MapQual& q) { return std::pair<char32_t, MapQual>{0x141, q}; };
  // The character result is stored as its low byte, so 0x141 becomes A for each residue.
  EXPECT_EQ(seqdata(seqmap(toA, nuc("h", "xy"))).str(), "AA");
  auto boom = [](char32_t, const MapQual&) -> std::pair<char32_t, MapQual> {
    throw std::runtime_error("boom");
  };
  // An exception thrown by the mapping function reaches the caller with its own message.
  EXPECT_EQ(failureOf([&] { seqmap(boom, nuc("h", "x", "1")); }), "boom");
}

// ---------------------------------------------------------------------------
// Complement and reverse complement

TEST(Complement, Characters) {
  // Only A, C, G and T in either case are swapped; U, N, ambiguity codes such as R, the gap and
  // the blank stay. 0x141 and 0x154 have the low bytes of A and T, and 0xC1 differs from A only in
  // bit 7, so complement looks at the whole code point.
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'T'}, {U'C', U'G'}, {U'G', U'C'}, {U'T', U'A'},   {U'a', U't'},   {U'c', U'g'},
      {U'g', U'c'}, {U't', U'a'}, {U'U', U'U'}, {U'u', U'u'},   {U'N', U'N'},   {U' ', U' '},
      {U'R', U'R'}, {U'-', U'-'}, {0xC1, 0xC1}, {0x141, 0x141}, {0x154, 0x154},
  };
  for (const auto& [c, expected] : cases)
    EXPECT_EQ(complement(c), expected) << static_cast<std::uint32_t>(c);
}

// Reverse, then complement: AACGTN reversed is NTGCAA, complemented NACGTT, and U stays U.
// Applying it twice returns the input here because every character involved is either kept or
// swapped in pairs.
TEST(Complement, RevcomplPrime) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"AACGTN", "NACGTT"},
      {"acgU", "Ucgt"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(revcomplPrime(chunked(in)).str(), out) << in;
    EXPECT_EQ(revcomplPrime(revcomplPrime(chunked(in))).str(), in) << in;
  }
}

TEST(Complement, ChunksComeOutReversedEachReversed) {
  // Cuts at 2 and 5 give the chunks AA, CGT and N; the result lists them in reverse order, each
  // reversed and complemented as N, ACG and TT, so no chunks are joined.
  ChunkedBytes r = revcomplPrime(chunked("AACGTN", {2, 5}));
  EXPECT_EQ(r.str(), "NACGTT");
  EXPECT_EQ(chunkSizes(r), (std::vector<std::size_t>{1, 3, 2}));
}

// Residues are reverse complemented and the whole quality is reversed, even where it is longer
// than the residues as in the second case; the header field is shared, and applying revcompl twice
// restores the record.
TEST(Complement, Revcompl) {
  const struct {
    Seq<Nuc> in;
    std::string_view data, quality;
  } cases[] = {
      {nuc("r x", "ACGTT", "\x0a\x14\x1e\x28\x32"), "AACGT", "\x32\x28\x1e\x14\x0a"},
      {nuc("r x", "ACG", "\x01\x02\x03\x04\x05"), "CGT", "\x05\x04\x03\x02\x01"},
  };
  for (const auto& c : cases) {
    Seq<Nuc> r = revcompl(c.in);
    EXPECT_EQ(seqdata(r).str(), c.data);
    EXPECT_EQ(seqqual(r).str(), c.quality);
    EXPECT_EQ(r.fields().header, c.in.fields().header);
    EXPECT_EQ(revcompl(r), c.in);
  }
  Seq<Nuc> bare = revcompl(nuc("r", "AC"));
  EXPECT_FALSE(hasqual(bare));
  // Without quality only the residues change: AC becomes GT.
  EXPECT_EQ(seqdata(bare).str(), "GT");
}

// ---------------------------------------------------------------------------
// Translation

TEST(Translate, Frames) {
  using enum Amino;
  // Codons are read in steps of three from the offset; case and U versus T make no difference, a
  // stop does not end the reading, a codon holding any other character gives Xaa, and a trailing
  // partial codon is dropped. Worked: ATGGC from 1 reads TGG as Trp, from 2 reads GGC as Gly, and
  // from 3 only GC remains.
  const struct {
    std::string_view residues;
    std::int64_t offset;
    std::vector<Amino> values;
  } cases[] = {
      {"ATGGCCTAA", 0, {Met, Ala, STP}},
      {"atggcctaa", 0, {Met, Ala, STP}},
      {"AUGGCC", 0, {Met, Ala}},
      {"augGcc", 0, {Met, Ala}},
      {"ATGTAAATG", 0, {Met, STP, Met}},  // a stop codon does not end it
      {"ATGNNNTAG", 0, {Met, Xaa, STP}},
      {"ATG-GCAT", 0, {Met, Xaa}},
      {"ATGGC", 0, {Met}},
      {"ATGGC", 1, {Trp}},
      {"ATGGC", 2, {Gly}},
      {"ATGGC", 3, {}},
      {"ATGGC", 4, {}},
      {"ATGGC", 5, {}},
      {"ATGGC", 1000, {}},
      {"", 0, {}},
      {"A", -1, {}},
  };
  for (const auto& c : cases) {
    // Cutting at half the length makes some codons span two chunks, e.g. ATGGCCTAA cut at 4 splits
    // GCC.
    Seq<Nuc> s(chunked("h"), chunked(c.residues, {c.residues.size() / 2}), std::nullopt);
    EXPECT_EQ(translate(s, c.offset), c.values) << c.residues << " from " << c.offset;
  }
}

// With offset -1, A is too short for any codon and returns empty, but AT and ATG reach
// residueAt(-1), whose message comes through unchanged.
TEST(Translate, NegativeOffsetIsAnIndexFailure) {
  EXPECT_EQ(standardFailureOf<std::out_of_range>([] { translate(nuc("h", "ATG"), -1); }),
            "residueAt: negative offset -1");
  EXPECT_EQ(standardFailureOf<std::out_of_range>([] { translate(nuc("h", "AT"), -1); }),
            "residueAt: negative offset -1");
}

TEST(Translate, StandardGeneticCode) {
  // Every codon in the order T, C, A, G: the standard code as NCBI prints it.
  std::string codons;
  for (char a : std::string_view("TCAG")) {
    for (char b : std::string_view("TCAG")) {
      for (char c : std::string_view("TCAG")) codons += {a, b, c};
    }
  }
  // All 64 codons are translated and written as letters, so stop codons show as X.
  EXPECT_EQ(toIUPAC(translate(nuc("h", codons), 0)).str(),
            "FFLLSSSSYYXXCCXWLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG");
  // Sorting then unique checks that no codon appears twice in codonTable.
  std::vector<std::u32string_view> seen;
  for (const auto& [codon, value] : codonTable) seen.push_back(codon);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// ---------------------------------------------------------------------------
// Sequence printer

// The text after the DATA ruler line.
std::string dataText(const std::string& text) {
  // Skips through the line feed that ends the DATA ruler, leaving only the numbered data lines.
  const std::size_t ruler = text.find("\nDATA ");
  return text.substr(text.find('\n', ruler + 1) + 1);
}

// Each section starts with its name, a blank and this many dashes, then a line feed.
std::string ruler(std::string_view name, std::size_t dashes) {
  return std::string(name) + " " + std::string(dashes, '-') + "\n";
}

// 25 residues; the label is read1 and the rest of the header, sample A, forms the comment.
const Seq<Nuc> kRead1 = nuc("read1 sample A", "ACGTACGTACGTACGTACGTACGTA");

// Two blocks of five put ten residues on a line, so 25 residues take three lines numbered 0, 10
// and 20; each ruler reaches 14 columns, the two digits of 25 plus a blank, ten residues and one
// block blank, e.g. DATA, a blank and nine dashes.
TEST(Printer, WorkedExample) {
  EXPECT_EQ(narrow(seqToStr(kRead1, 2, 5, {})),
            ruler("ID", 11) + "read1\n\n" + ruler("COMMENT", 6) + "sample A\n\n" +
                ruler("DATA", 9) + " 0 ACGTA CGTAC\n10 GTACG TACGT\n20 ACGTA");
}

// The range 3 to 12 opens before residue 3 and closes after residue 12; an open highlight is
// closed before each blank and line feed and reopened after it, and after a line feed only once
// the line number has passed, which leaves an empty pair before the blank after 10.
TEST(Printer, WorkedExampleWithARange) {
  EXPECT_EQ(narrow(seqToStr(kRead1, 2, 5, {{3, 12}})),
            ruler("ID", 11) + "read1\n\n" + ruler("COMMENT", 6) + "sample A\n\n" +
                ruler("DATA", 9) + " 0 ACG" + S + "TA" + E + " " + S + "CGTAC" + E + "\n10" + S +
                E + " " + S + "GTA" + E + "CG TACGT\n20 ACGTA");
}

// Line numbers are padded to the digits of blocks times length times lines, 6 * 10 * 2 = 120, so
// three, while the rulers use the two digits of 65: 2 + 1 + 60 + 5 = 68 columns, so ID, a blank
// and 65 dashes.
TEST(Printer, NumberWidthCanExceedTheResidueCountsWidth) {
  std::string residues;
  for (int i = 0; i < 65; ++i) residues += static_cast<char>('a' + i % 10);
  const std::string text = narrow(seqToStr(nuc("r", residues), 6, 10, {{55, 64}}));
  const std::string ten = "abcdefghij";
  EXPECT_EQ(text.substr(text.find("DATA")),
            ruler("DATA", 63) + "  0 " + ten + " " + ten + " " + ten + " " + ten + " " + ten +
                " abcde" + S + "fghij" + E + "\n 60" + S + E + " " + S + "abcde" + E);
  EXPECT_EQ(text.substr(0, text.find('\n')).size(), 68u);
}

// Highlights on 12 residues laid out 2 blocks of 4 to a line:
// " 0 abcd efgh\n 8 ijkl" without any.
TEST(Printer, Highlights) {
  // Markers are placed by residue position with earlier markers counting as zero width, so a
  // marker added later at the same position lands before one already there, as the adjacent cases
  // show; a start without a later end stays open to the end of the text, and an end with no start
  // is still written.
  const struct {
    const char* what;
    HighlightRanges ranges;
    std::string data;
  } cases[] = {
      {"none", {}, " 0 abcd efgh\n 8 ijkl"},
      {"adjacent, ascending",
       {{2, 4}, {5, 7}},
       " 0 ab" + S + "cd" + E + " " + S + "e" + S + E + "fgh\n 8 " + E + "ijkl"},
      {"adjacent, descending",
       {{5, 7}, {2, 4}},
       " 0 ab" + S + "cd" + E + " " + S + "e" + E + S + "fgh" + E + "\n 8" + S + E + " " + S + E +
           "ijkl"},
      {"nested",
       {{2, 8}, {4, 5}},
       " 0 ab" + S + "cd" + E + " " + S + S + "ef" + E + "gh\n 8 i" + E + "jkl"},
      {"first above last",
       {{5, 3}},
       " 0 abcd " + E + "e" + S + "fgh" + E + "\n 8" + S + E + " " + S + "ijkl" + E},
      {"ends on the last residue", {{9, 11}}, " 0 abcd efgh\n 8 i" + S + "jkl" + E},
      {"runs past the end", {{9, 20}}, " 0 abcd efgh\n 8 i" + S + "jkl" + E},
      {"starts past the end", {{12, 14}}, " 0 abcd efgh\n 8 ijkl"},
      {"starts below 0", {{-2, 5}}, " 0 abcd ef" + E + "gh\n 8 ijkl"},
      {"an end marker alone ends a highlight",
       {{1, 8}, {-2, 5}},
       " 0 a" + S + "bcd" + E + " " + S + "ef" + E + "gh\n 8 i" + E + "jkl"},
      {"ends with a block", {{2, 3}}, " 0 ab" + S + "cd" + E + " " + S + E + "efgh\n 8 ijkl"},
      {"ends with a line",
       {{6, 7}},
       " 0 abcd ef" + S + "gh" + E + "\n 8" + S + E + " " + S + E + "ijkl"},
      // Walking to position -1 would stop inside the first range's start marker.
      {"below 0 never splits a marker",
       {{0, 1}, {-1, 3}},
       " 0 " + S + "ab" + E + "cd " + E + "efgh\n 8 ijkl"},
  };
  // All cases share 12 residues in two blocks of four, and only the text after the DATA ruler is
  // compared.
  for (const auto& c : cases) {
    EXPECT_EQ(dataText(narrow(seqToStr(nuc("r", "abcdefghijkl"), 2, 4, c.ranges))), c.data)
        << c.what;
  }
}

// In the first case the range 0 to 8 covers every residue, so the closing marker comes from the
// end of the text. In the last, the end marker residue counts as no residue, so residue 5 is f and
// the range's end goes before g, while that residue has already closed the highlight after ab.
TEST(Printer, ResiduesThatLookLikeLayoutOrMarkers) {
  // A blank, a line feed and number characters (0xB2 and 0xBE, not 0xB1) among the
  // residues count as the layout's own.
  EXPECT_EQ(dataText(narrow(seqToStr(nuc("r", "a b\n 1\xB2\xBE\xB1"), 1, 10, {{0, 8}}))),
            " 0 " + S + "a" + E + " " + S + "b" + E + "\n 1\xB2\xBE" + S + "\xB1" + E);
  // Every number character (digits, superscripts and fractions) after a line feed
  // stays outside.
  EXPECT_EQ(dataText(narrow(seqToStr(nuc("r",
                                         "a\n\xB3\xB9\xBC\xBD"
                                         "b"),
                                     1, 10, {{0, 6}}))),
            " 0 " + S + "a" + E + "\n\xB3\xB9\xBC\xBD" + S + "b" + E);
  // Residues spelling the end marker end the highlight and count as no residue.
  EXPECT_EQ(dataText(narrow(seqToStr(nuc("r", "ab" + E + "cdefgh"), 2, 4, {{0, 5}}))),
            "0 " + S + "ab" + E + "cd ef" + E + "gh");
}

// The ID body is the label cut into lines of W columns; the comment's words, split at any blank
// including line feeds and 0xA0, are joined with single blanks and cut the same way. COMMENT and
// its blank take 8 columns, more than W, yet the ruler gets no dashes rather than a negative
// count.
TEST(Printer, HeaderSections) {
  // W = 5 + 1 + 1 = 7: the first word wraps, the COMMENT ruler has no dash.
  EXPECT_EQ(
      narrow(seqToStr(nuc("abcdefghijklmnopqrstuvwxyz\tmore\n\n words\xA0 here", "ACG"), 1, 5, {})),
      ruler("ID", 4) + "abcdefg\nhijklmn\nopqrstu\nvwxyz\n\n" + ruler("COMMENT", 0) +
          "more wo\nrds her\ne\n\n" + ruler("DATA", 2) + "0 ACG");
  // One word and no residues: an empty COMMENT body, and the text ends with the DATA ruler.
  EXPECT_EQ(narrow(seqToStr(nuc(" e ", ""), 2, 5, {})),
            ruler("ID", 10) + "e\n\n" + ruler("COMMENT", 5) + "\n\n" + ruler("DATA", 8));
}

// show lays 60 residues out as one line of six blocks of ten with no highlights, so every ruler
// reaches 68 columns; a one-word header leaves the COMMENT body empty.
TEST(Printer, TextForm) {
  const std::string sixty(60, 'A');
  const std::string block(10, 'A');
  const std::string text = ruler("ID", 65) + "s\n\n" + ruler("COMMENT", 60) + "\n\n" +
                           ruler("DATA", 63) + " 0 " + block + " " + block + " " + block + " " +
                           block + " " + block + " " + block;
  Seq<Nuc> s = nuc("s", sixty);
  EXPECT_EQ(narrow(show(s)), text);
  EXPECT_EQ(narrow(showsPrec(11, s, U"~")), text + "~");
  EXPECT_EQ(narrow(showList(std::vector<Seq<Nuc>>{s, s}, U"~")), "[" + text + "," + text + "]~");
  EXPECT_EQ(showList(std::vector<Seq<Amino>>{}, U"~"), U"[]~");
}

// putSeqLn writes exactly what seqToStr returns, then one line feed.
TEST(Printer, PutSeqLnWritesTheTextAndALineFeed) {
  std::ostringstream out;
  putSeqLn(kRead1, 2, 5, {{3, 12}}, out);
  EXPECT_EQ(out.str(), narrow(seqToStr(kRead1, 2, 5, {{3, 12}})) + "\n");
}

// putSeqLn writes as it goes, so when the header has no word the ID ruler, 13 columns for 4
// residues in two blocks of five, is already in the stream; seqToStr fails with the same message.
TEST(Printer, HeaderWithoutAWordFailsAfterTheIDRuler) {
  for (std::string_view header : {"", " \t\xA0"}) {
    std::ostringstream out;
    EXPECT_EQ(
        standardFailureOf<EmptyListError>([&] { putSeqLn(nuc(header, "ACGT"), 2, 5, {}, out); }),
        "seqToStr: the header holds no word");
    EXPECT_EQ(out.str(), ruler("ID", 10));
    EXPECT_EQ(standardFailureOf<EmptyListError>([&] { seqToStr(nuc(header, "ACGT"), 2, 5, {}); }),
              "seqToStr: the header holds no word");
  }
}

// The layout check comes before any writing and before the header is read: nothing reaches the
// stream, and an empty header still gives kLayout rather than EmptyListError.
TEST(Printer, BlocksAndLengthsBelowOneFailAtOnce) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 5}, {-1, 5}, {2, 0}, {2, -3}, {0, 0}};
  for (const auto& [blocks, length] : cases) {
    std::ostringstream out;
    EXPECT_EQ(failureOf([&] { putSeqLn(kRead1, blocks, length, {}, out); }), kLayout);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(failureOf([&] { seqToStr(nuc("", ""), blocks, length, {}); }), kLayout);
  }
}

// The data text built by following the layout's steps literally over the whole
// text: marker insertion by walking, blocks by counting, then the reverse-video
// pass. Positions outside the residues insert nothing.
std::string literalDataText(const std::string& residues, std::int64_t p, std::int64_t l,
                            const HighlightRanges& ranges) {
  // compare reads fewer than four bytes near the end of the text, so a partial marker there never
  // matches.
  auto markerAt = [](const std::string& t, std::size_t i) {
    return t.compare(i, 4, S) == 0 || t.compare(i, 4, E) == 0;
  };
  // Positions are counted against the byte length of the residues as given, marker bytes included.
  const auto n = static_cast<std::int64_t>(residues.size());
  std::string text = residues;
  // Each plain byte lowers the count by one, while a marker's first byte raises it by three and
  // its other three bytes lower it again, so a marker counts as zero and the count never reaches
  // zero inside one. The walk stops at the first index where the count is zero, so a new marker
  // goes before any marker already there; a walk that runs off the end inserts nothing.
  auto insert = [&](std::int64_t at, const std::string& marker) {
    if (at < 0 || at >= n) return;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (at == 0) {
        text.insert(i, marker);
        return;
      }
      at += markerAt(text, i) ? 3 : -1;
    }
  };
  // Each range adds its start marker at first and its end marker after last, in the order the
  // ranges are given.
  for (const auto& [first, last] : ranges) {
    insert(first, S);
    insert(last + 1, E);
  }
  // A block takes l residues counted the same way, so a marker right after the l-th residue opens
  // the next block; the last block may be shorter.
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    for (std::int64_t left = l; left > 0 && i < text.size(); ++i)
      left += markerAt(text, i) ? 3 : -1;
    blocks.push_back(text.substr(start, i - start));
  }
  // Lines round up: 5 blocks at 2 per line give (5 + 1) / 2 = 3, and the number width is the digit
  // count of p * l * lines.
  const std::int64_t lines = (static_cast<std::int64_t>(blocks.size()) + p - 1) / p;
  const std::size_t width = std::to_string(p * l * lines).size();
  std::string joined;
  // A line starts with its first residue's number, right aligned, then a blank; further blocks on
  // the line follow one blank each, and lines are joined by line feeds with none at the end.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b % static_cast<std::size_t>(p) == 0) {
      if (b > 0) joined += "\n";
      const std::string number = std::to_string(static_cast<std::int64_t>(b) / p * p * l);
      joined += std::string(width - number.size(), ' ') + number + " ";
    } else {
      joined += " ";
    }
    joined += blocks[b];
  }
  // Outside a highlight bytes are copied until a start marker opens one; inside, a blank becomes
  // end, blank, start, a line feed closes and reopens after the next line's padding and digits,
  // and an end marker closes. A start marker inside changes nothing, so nested starts need only
  // one end.
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const char c = joined[i];
    if (!inside) {
      out += c;
      inside = joined.compare(i, 4, S) == 0;
    } else if (c == ' ') {
      out += E + " " + S;
    } else if (c == '\n') {
      out += E + "\n";
      while (i + 1 < joined.size() && joined[i + 1] == ' ') out += joined[++i];
      // Digit residues that follow a line number directly are taken as part of it and stay outside
      // the reopened highlight.
      while (i + 1 < joined.size() && std::isdigit(static_cast<unsigned char>(joined[i + 1]))) {
        out += joined[++i];
      }
      out += S;
    } else {
      out += c;
      inside = joined.compare(i, 4, E) != 0;
    }
  }
  // A highlight still open at the end of the text is closed here.
  if (inside) out += E;
  return out;
}

// A fixed seed makes the 3000 rounds repeat exactly. The pieces include a blank, a line feed and a
// digit that the layout treats as its own, both markers, and the fragments that spell a start
// marker when 7 and m follow the escape piece. Up to three ranges get ends from -3 to n + 2,
// covering positions below zero and past the end; p runs from 1 to 3 and l from 1 to 4.
TEST(Printer, AgreesWithTheLiteralSteps) {
  std::mt19937 random(20240611);
  const std::string pieces[] = {"a", "c", " ", "\n", "7", S, E, "\x1b[", "m"};
  for (int round = 0; round < 3000; ++round) {
    std::string residues;
    const int count = static_cast<int>(random() % 16);
    for (int i = 0; i < count; ++i) residues += pieces[random() % std::size(pieces)];
    const auto n = static_cast<std::int64_t>(residues.size());
    HighlightRanges ranges(random() % 4);
    for (auto& [first, last] : ranges) {
      first = static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(n + 6)) - 3;
      last = static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(n + 6)) - 3;
    }
    const std::int64_t p = 1 + random() % 3, l = 1 + random() % 4;
    // Only the data text is compared, and the round number in the message points to the failing
    // input.
    ASSERT_EQ(dataText(narrow(seqToStr(nuc("r", residues), p, l, ranges))),
              literalDataText(residues, p, l, ranges))
        << "round " << round;
  }
}

}  // namespace
}  // namespace Quarnel::Sequence

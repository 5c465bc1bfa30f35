// The sequence model: the record `Seq` (a header, residues and an optional
// quality string, one byte per residue), its type tags, header edits, quality
// mapping, complement and reverse complement, the amino-acid enumeration with
// its one-letter codes, translation by the standard genetic code, and the
// formatted sequence printer.
//
// Records are immutable values. Their three fields are shared between records:
// an edit or a cast builds a new record that points at the old one's untouched
// fields, and no operation copies a byte it does not change. Characters are
// `char32_t` (a byte becomes the character with the same code; a character
// becomes a byte by its low 8 bits); byte strings are `support::ChunkedBytes`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/Lazy.hpp"

namespace Quarnel::Sequence {


// Taking the first word of a header that holds none raises support::EmptyListError;
// index failures are std::out_of_range; the system's own messages are
// support::Failure.

// ---------------------------------------------------------------------------
// Amino acids and one-letter codes

// The amino acids, the stop signal and the ambiguity codes, in declaration
// order (ordinals 0 to 24). Also the tag of protein records.
// clang-format off
enum class Amino : std::uint8_t {
  Ala, Arg, Asn, Asp, Cys, Gln, Glu, Gly, His, Ile, Leu, Lys, Met,
  Phe, Pro, Ser, Thr, Tyr, Trp, Val, STP, Asx, Glx, Xle, Xaa,
};
// clang-format on

// The value's name ("Ala" to "Xaa").
std::u32string show(Amino value);
// The name followed by `rest`; the precedence is ignored.
std::u32string showsPrec(int precedence, Amino value, std::u32string_view rest);
// "[" names separated by "," "]" followed by `rest`.
std::u32string showList(const std::vector<Amino>& values, std::u32string_view rest);

// The one-letter codes, searched from the first entry. `STP` and `Xaa` share X.
// clang-format off
inline constexpr std::array<std::pair<Amino, char32_t>, 25> iupac{{
    {Amino::Ala, U'A'}, {Amino::Arg, U'R'}, {Amino::Asn, U'N'}, {Amino::Asp, U'D'},
    {Amino::Cys, U'C'}, {Amino::Gln, U'Q'}, {Amino::Glu, U'E'}, {Amino::Gly, U'G'},
    {Amino::His, U'H'}, {Amino::Ile, U'I'}, {Amino::Leu, U'L'}, {Amino::Lys, U'K'},
    {Amino::Met, U'M'}, {Amino::Phe, U'F'}, {Amino::Pro, U'P'}, {Amino::Ser, U'S'},
    {Amino::Thr, U'T'}, {Amino::Tyr, U'Y'}, {Amino::Trp, U'W'}, {Amino::Val, U'V'},
    {Amino::Asx, U'B'}, {Amino::Glx, U'Z'}, {Amino::Xle, U'J'}, {Amino::STP, U'X'},
    {Amino::Xaa, U'X'},
}};
// clang-format on

// `iupac` with letter and value swapped, in the same order: X finds `STP` first.
inline constexpr std::array<std::pair<char32_t, Amino>, 25> iupacPrime = [] {
  std::array<std::pair<char32_t, Amino>, 25> out{};
  for (std::size_t i = 0; i < iupac.size(); ++i) out[i] = {iupac[i].second, iupac[i].first};
  return out;
}();

// One value per byte: the first `iupacPrime` entry for its letter (case-sensitive),
// `Xaa` for a byte that has none.
std::vector<Amino> fromIUPAC(const support::ChunkedBytes& codes);
// One letter per value, by `iupac`.
support::ChunkedBytes toIUPAC(const std::vector<Amino>& values);

// ---------------------------------------------------------------------------
// The sequence record

// Tags of nucleotide records and of records whose kind is not known. They have
// no values: a tag only keeps records of different kinds apart at compile time.
struct Nuc {
  Nuc() = delete;
};
struct Unknown {
  Unknown() = delete;
};

// The three fields of a record, apart from its tag. Every field is immutable
// and may be shared by any number of records.
struct SeqFields {
  std::shared_ptr<const support::ChunkedBytes> header;
  std::shared_ptr<const support::ChunkedBytes> data;
  std::shared_ptr<const support::ChunkedBytes> quality;  // null when absent
};

template <class Tag>
class Seq {
 public:
  // Checks nothing: an absent quality and a present empty one are different
  // records, and the quality length need not match the residue count.
  Seq(support::ChunkedBytes header, support::ChunkedBytes data, std::optional<support::ChunkedBytes> quality)
      : fields_{std::make_shared<const support::ChunkedBytes>(std::move(header)),
                std::make_shared<const support::ChunkedBytes>(std::move(data)),
                quality ? std::make_shared<const support::ChunkedBytes>(std::move(*quality)) : nullptr} {}
  // A record that shares the given fields.
  explicit Seq(SeqFields fields) : fields_(std::move(fields)) {}

  const SeqFields& fields() const { return fields_; }

 private:
  SeqFields fields_;
};

namespace detail {
bool sameFields(const SeqFields& a, const SeqFields& b);
const support::ChunkedBytes& seqqual(const SeqFields& s);
support::ChunkedBytes seqlabel(const SeqFields& s);
char32_t residueAt(const SeqFields& s, std::int64_t offset);
std::uint8_t qualityAt(const SeqFields& s, std::int64_t offset);
SeqFields defragSeq(const SeqFields& s);
}  // namespace detail

// Headers, then residues, then qualities, by contents (chunk boundaries do not
// matter); an absent quality differs from a present empty one. Only records of
// the same tag compare; `!=` is the negation.
template <class Tag>
bool operator==(const Seq<Tag>& a, const Seq<Tag>& b) {
  return detail::sameFields(a.fields(), b.fields());
}

// The fields stay valid as long as any record that shares them.
template <class Tag>
const support::ChunkedBytes& seqheader(const Seq<Tag>& s) {
  return *s.fields().header;
}
template <class Tag>
const support::ChunkedBytes& seqdata(const Seq<Tag>& s) {
  return *s.fields().data;
}
// Fails with "Attempting to use 'seqqual' on sequence without associated
// quality data" when the quality is absent.
template <class Tag>
const support::ChunkedBytes& seqqual(const Seq<Tag>& s) {
  return detail::seqqual(s.fields());
}
// True also for a present, empty quality.
template <class Tag>
bool hasqual(const Seq<Tag>& s) {
  return s.fields().quality != nullptr;
}
template <class Tag>
std::int64_t seqlength(const Seq<Tag>& s) {
  return s.fields().data->size();
}
// The header's first word, sharing the header's storage; support::EmptyListError when
// the header holds no word. White space is 0x09-0x0D, 0x20 and 0xA0.
template <class Tag>
support::ChunkedBytes seqlabel(const Seq<Tag>& s) {
  return detail::seqlabel(s.fields());
}
// The residue at a 0-based offset (the index failure outside the residues).
template <class Tag>
char32_t residueAt(const Seq<Tag>& s, std::int64_t offset) {
  return detail::residueAt(s.fields(), offset);
}
// The quality value at a 0-based offset; the `seqqual` failure when the quality
// is absent, whatever the offset, else the index failure outside the quality.
template <class Tag>
std::uint8_t qualityAt(const Seq<Tag>& s, std::int64_t offset) {
  return detail::qualityAt(s.fields(), offset);
}

// Each byte as the character with that code.
std::u32string toStr(const support::ChunkedBytes& bytes);
// Each character as the low 8 bits of its code, in one chunk.
support::ChunkedBytes fromStr(std::u32string_view text);

// An equal record whose fields are each held in one chunk (no chunk when empty).
template <class Tag>
Seq<Tag> defragSeq(const Seq<Tag>& s) {
  return Seq<Tag>(detail::defragSeq(s.fields()));
}

// The same fields under another tag; nothing is copied.
template <class To, class From>
Seq<To> castSeq(const Seq<From>& s) {
  return Seq<To>(s.fields());
}
template <class From>
Seq<Nuc> castToNuc(const Seq<From>& s) {
  return castSeq<Nuc>(s);
}
template <class From>
Seq<Amino> castToAmino(const Seq<From>& s) {
  return castSeq<Amino>(s);
}

// ---------------------------------------------------------------------------
// Header edits and quality mapping

// The quality value of one position as a `seqmap` function takes and gives it:
// a value, a computation run when the value is first read, or the quality of a
// record that has none, whose reading fails with "seqmap: tried to access qual
// data, but none available". A function that wants its quality part derived
// from the quality it was given returns a computation, so that a record without
// quality never reads it.
class MapQual {
 public:
  MapQual(std::uint8_t value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  explicit MapQual(std::function<std::uint8_t()> compute)
      : value_(support::Lazy<std::uint8_t>::defer(std::move(compute))) {}
  static MapQual unavailable();

  std::uint8_t get() const { return value_.get(); }

 private:
  explicit MapQual(support::Lazy<std::uint8_t> value) : value_(std::move(value)) {}
  support::Lazy<std::uint8_t> value_;
};

using SeqmapFn = std::function<std::pair<char32_t, MapQual>(char32_t, const MapQual&)>;

namespace detail {
SeqFields appendHeader(const SeqFields& s, std::u32string_view text);
SeqFields setHeader(const SeqFields& s, std::u32string_view text);
SeqFields seqmap(const SeqmapFn& f, const SeqFields& s);
}  // namespace detail

// The old header, one blank, then the text (low 8 bits of each character).
template <class Tag>
Seq<Tag> appendHeader(const Seq<Tag>& s, std::u32string_view text) {
  return Seq<Tag>(detail::appendHeader(s.fields(), text));
}
// The old header's first word, one blank, then the text; support::EmptyListError when the
// header holds no word.
template <class Tag>
Seq<Tag> setHeader(const Seq<Tag>& s, std::u32string_view text) {
  return Seq<Tag>(detail::setHeader(s.fields(), text));
}
// Applies `f` to each (residue, quality) pair in position order. With quality
// present, the pairs run to the shorter of residues and quality, and the results
// give both. With quality absent, `f` is given `MapQual::unavailable()` and the
// quality part of its results is never read; the new quality is absent.
template <class Tag>
Seq<Tag> seqmap(const SeqmapFn& f, const Seq<Tag>& s) {
  return Seq<Tag>(detail::seqmap(f, s.fields()));
}

// ---------------------------------------------------------------------------
// Complement and reverse complement

// The complement of A, C, G, T and a, c, g, t; every other character unchanged.
// (`compl` itself is a reserved word of C++.)
char32_t complement(char32_t c);
// The bytes in reverse order, each complemented: the input's chunks in reverse
// order, each reversed, so the chunk lengths come out reversed.
support::ChunkedBytes revcomplPrime(const support::ChunkedBytes& residues);

namespace detail {
SeqFields revcompl(const SeqFields& s);
}  // namespace detail

// Residues reverse-complemented, quality (when present) reversed, header shared.
template <class Tag>
Seq<Tag> revcompl(const Seq<Tag>& s) {
  return Seq<Tag>(detail::revcompl(s.fields()));
}

// ---------------------------------------------------------------------------
// Translation

// The standard genetic code (NCBI table 1).
// clang-format off
inline constexpr std::array<std::pair<std::u32string_view, Amino>, 64> codonTable{{
    {U"TTT", Amino::Phe}, {U"TTC", Amino::Phe}, {U"TTA", Amino::Leu}, {U"TTG", Amino::Leu},
    {U"TCT", Amino::Ser}, {U"TCC", Amino::Ser}, {U"TCA", Amino::Ser}, {U"TCG", Amino::Ser},
    {U"TAT", Amino::Tyr}, {U"TAC", Amino::Tyr}, {U"TAA", Amino::STP}, {U"TAG", Amino::STP},
    {U"TGT", Amino::Cys}, {U"TGC", Amino::Cys}, {U"TGA", Amino::STP}, {U"TGG", Amino::Trp},
    {U"CTT", Amino::Leu}, {U"CTC", Amino::Leu}, {U"CTA", Amino::Leu}, {U"CTG", Amino::Leu},
    {U"CCT", Amino::Pro}, {U"CCC", Amino::Pro}, {U"CCA", Amino::Pro}, {U"CCG", Amino::Pro},
    {U"CAT", Amino::His}, {U"CAC", Amino::His}, {U"CAA", Amino::Gln}, {U"CAG", Amino::Gln},
    {U"CGT", Amino::Arg}, {U"CGC", Amino::Arg}, {U"CGA", Amino::Arg}, {U"CGG", Amino::Arg},
    {U"ATT", Amino::Ile}, {U"ATC", Amino::Ile}, {U"ATA", Amino::Ile}, {U"ATG", Amino::Met},
    {U"ACT", Amino::Thr}, {U"ACC", Amino::Thr}, {U"ACA", Amino::Thr}, {U"ACG", Amino::Thr},
    {U"AAT", Amino::Asn}, {U"AAC", Amino::Asn}, {U"AAA", Amino::Lys}, {U"AAG", Amino::Lys},
    {U"AGT", Amino::Ser}, {U"AGC", Amino::Ser}, {U"AGA", Amino::Arg}, {U"AGG", Amino::Arg},
    {U"GTT", Amino::Val}, {U"GTC", Amino::Val}, {U"GTA", Amino::Val}, {U"GTG", Amino::Val},
    {U"GCT", Amino::Ala}, {U"GCC", Amino::Ala}, {U"GCA", Amino::Ala}, {U"GCG", Amino::Ala},
    {U"GAT", Amino::Asp}, {U"GAC", Amino::Asp}, {U"GAA", Amino::Glu}, {U"GAG", Amino::Glu},
    {U"GGT", Amino::Gly}, {U"GGC", Amino::Gly}, {U"GGA", Amino::Gly}, {U"GGG", Amino::Gly},
}};
// clang-format on

namespace detail {
std::vector<Amino> translate(const SeqFields& s, std::int64_t offset);
}  // namespace detail

// The values of the whole codons that start at `offset`, `offset` + 3, ...:
// letters upper-cased, U read as T, `Xaa` for a codon not in the table, stop
// codons included as `STP`. A negative offset fails with the index failure of
// `residueAt` when a first codon is attempted.
template <class Tag>
std::vector<Amino> translate(const Seq<Tag>& s, std::int64_t offset) {
  return detail::translate(s.fields(), offset);
}

// ---------------------------------------------------------------------------
// Sequence printer

// Highlighted ranges: (first, last) residue offsets, both included.
using HighlightRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace detail {
std::u32string seqToStr(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
                        const HighlightRanges& ranges);
void putSeqLn(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
              const HighlightRanges& ranges, std::ostream& out);
void putSeqLn(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
              const HighlightRanges& ranges);
}  // namespace detail

// The ID, COMMENT and DATA sections: the header's first word, its other words,
// and the residues in numbered lines of `blocksPerLine` blocks of `blockLength`
// residues, the ranges in reverse video (terminal control sequences) except for
// the blanks, line breaks and line numbers inside them. Fails with "seqToStr:
// blocks per line and block length must be at least 1" before anything else, and
// with support::EmptyListError after the ID ruler when the header holds no word.
template <class Tag>
std::u32string seqToStr(const Seq<Tag>& s, std::int64_t blocksPerLine, std::int64_t blockLength,
                        const HighlightRanges& ranges) {
  return detail::seqToStr(s.fields(), blocksPerLine, blockLength, ranges);
}
// Writes the same text, one byte per character, and a line feed to `out` as the
// text is produced: a failure leaves what came before it written.
template <class Tag>
void putSeqLn(const Seq<Tag>& s, std::int64_t blocksPerLine, std::int64_t blockLength,
              const HighlightRanges& ranges, std::ostream& out) {
  detail::putSeqLn(s.fields(), blocksPerLine, blockLength, ranges, out);
}
// The same on standard output.
template <class Tag>
void putSeqLn(const Seq<Tag>& s, std::int64_t blocksPerLine, std::int64_t blockLength,
              const HighlightRanges& ranges) {
  detail::putSeqLn(s.fields(), blocksPerLine, blockLength, ranges);
}

// The text form: 6 blocks of 10 residues per line, no highlights.
template <class Tag>
std::u32string show(const Seq<Tag>& s) {
  return seqToStr(s, 6, 10, {});
}
// `show` followed by `rest`; the precedence is ignored.
template <class Tag>
std::u32string showsPrec(int /*precedence*/, const Seq<Tag>& s, std::u32string_view rest) {
  std::u32string out = show(s);
  out.append(rest);
  return out;
}
// "[" the records' texts separated by "," "]" followed by `rest`.
template <class Tag>
std::u32string showList(const std::vector<Seq<Tag>>& records, std::u32string_view rest) {
  std::u32string out = U"[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += U',';
    out += show(records[i]);
  }
  out += U']';
  out.append(rest);
  return out;
}

}  // namespace Quarnel::Sequence

#include "Quarnel/Sequence/SeqData.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <ostream>
#include <string>

#include "Quarnel/support/Failure.hpp"

namespace Quarnel::Sequence {

using support::ByteString;
using support::ChunkedBytes;
using support::EmptyListError;
namespace {

using support::Failure;

// ---------------------------------------------------------------------------
// Byte-level helpers

// Reads the bytes of a chunked string in order. Chunked strings hold no empty
// chunk, so the cursor always stands inside a chunk until the end.
class ByteCursor {
 public:
  explicit ByteCursor(const ChunkedBytes& s) : chunks_(s.chunks()) {}

  // Moves past `n` bytes, which must be there.
  void skip(std::int64_t n) {
    while (n > 0) {
      const std::size_t left = chunks_[chunk_].size() - at_;
      if (static_cast<std::uint64_t>(n) < left) {
        at_ += static_cast<std::size_t>(n);
        return;
      }
      n -= static_cast<std::int64_t>(left);
      ++chunk_;
      at_ = 0;
    }
  }
  // The next byte, which must be there.
  std::uint8_t next() {
    const ByteString& c = chunks_[chunk_];
    const std::uint8_t b = c[at_];
    if (++at_ == c.size()) {
      ++chunk_;
      at_ = 0;
    }
    return b;
  }

 private:
  std::span<const ByteString> chunks_;
  std::size_t chunk_ = 0;
  std::size_t at_ = 0;
};

[[noreturn]] void indexFailure(const char* operation, std::int64_t offset, std::int64_t length) {
  if (offset < 0) {
    throw std::out_of_range(std::string(operation) + ": negative offset " + std::to_string(offset));
  }
  throw std::out_of_range(std::string(operation) + ": offset " + std::to_string(offset) +
                          " is past the end of a string of length " + std::to_string(length));
}

std::uint8_t byteAt(const ChunkedBytes& s, std::int64_t offset, const char* operation) {
  if (offset < 0 || offset >= s.size()) indexFailure(operation, offset, s.size());
  ByteCursor c(s);
  c.skip(offset);
  return c.next();
}

constexpr bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
}

// The first word of a header, sharing its storage; none when it holds no word.
std::optional<ChunkedBytes> firstWord(const ChunkedBytes& header) {
  ChunkedBytes word;
  bool started = false;
  for (const ByteString& chunk : header.chunks()) {
    std::size_t i = 0;
    if (!started) {
      while (i < chunk.size() && isWhiteSpace(chunk[i])) ++i;
      if (i == chunk.size()) continue;
      started = true;
    }
    std::size_t j = i;
    while (j < chunk.size() && !isWhiteSpace(chunk[j])) ++j;
    word.append(chunk.slice(i, j - i));
    if (j < chunk.size()) break;
  }
  if (!started) return std::nullopt;
  return word;
}

// One blank, then the text's characters as bytes: the tail a header edit adds.
ByteString blankThen(std::u32string_view text) {
  return ByteString::make(text.size() + 1, [&](std::uint8_t* out) {
    out[0] = 0x20;
    for (std::size_t i = 0; i < text.size(); ++i) out[i + 1] = static_cast<std::uint8_t>(text[i]);
  });
}

std::shared_ptr<const ChunkedBytes> share(ChunkedBytes s) {
  return std::make_shared<const ChunkedBytes>(std::move(s));
}

// The chunks in reverse order, each reversed, each byte passed through `map`.
template <class Map>
ChunkedBytes reversed(const ChunkedBytes& in, Map map) {
  std::vector<ByteString> out;
  out.reserve(in.chunks().size());
  for (auto it = in.chunks().rbegin(); it != in.chunks().rend(); ++it) {
    const ByteString& c = *it;
    out.push_back(ByteString::make(c.size(), [&](std::uint8_t* dst) {
      for (std::size_t i = 0, n = c.size(); i < n; ++i) dst[i] = map(c[n - 1 - i]);
    }));
  }
  return ChunkedBytes(std::move(out));
}

constexpr std::array<std::uint8_t, 256> complementTable = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
  constexpr std::string_view from = "ACGTacgt", to = "TGCAtgca";
  for (std::size_t i = 0; i < from.size(); ++i) {
    t[static_cast<std::uint8_t>(from[i])] = static_cast<std::uint8_t>(to[i]);
  }
  return t;
}();

// ---------------------------------------------------------------------------
// Amino acids and codons

constexpr std::array<std::u32string_view, 25> aminoNames{
    U"Ala", U"Arg", U"Asn", U"Asp", U"Cys", U"Gln", U"Glu", U"Gly", U"His",
    U"Ile", U"Leu", U"Lys", U"Met", U"Phe", U"Pro", U"Ser", U"Thr", U"Tyr",
    U"Trp", U"Val", U"STP", U"Asx", U"Glx", U"Xle", U"Xaa"};

constexpr std::size_t ordinal(Amino a) {
  return static_cast<std::size_t>(a);
}

// Byte to value by the first `iupacPrime` entry for its letter.
constexpr std::array<Amino, 256> valueOfLetter = [] {
  std::array<Amino, 256> t{};
  t.fill(Amino::Xaa);
  for (auto it = iupacPrime.rbegin(); it != iupacPrime.rend(); ++it) t[it->first] = it->second;
  return t;
}();

constexpr std::array<std::uint8_t, 25> letterOfValue = [] {
  std::array<std::uint8_t, 25> t{};
  for (const auto& [value, letter] : iupac) t[ordinal(value)] = static_cast<std::uint8_t>(letter);
  return t;
}();

// A codon letter as two bits (A C G T; lower case and U too), -1 for any other byte.
constexpr std::array<std::int8_t, 256> baseCode = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view upper = "ACGT", lower = "acgt";
  for (std::int8_t i = 0; i < 4; ++i) {
    t[static_cast<std::uint8_t>(upper[i])] = i;
    t[static_cast<std::uint8_t>(lower[i])] = i;
  }
  t['U'] = t['u'] = 3;
  return t;
}();

constexpr std::array<Amino, 64> valueOfCodon = [] {
  std::array<Amino, 64> t{};
  for (const auto& [codon, value] : codonTable) {
    int code = 0;
    for (char32_t c : codon) code = code * 4 + baseCode[c];
    t[static_cast<std::size_t>(code)] = value;
  }
  return t;
}();

// ---------------------------------------------------------------------------
// Printer

constexpr std::u32string_view startMarker = U"\x1b[7m";
constexpr std::u32string_view endMarker = U"\x1b[0m";
constexpr std::size_t markerLength = 4;

enum class Marker { None, Start, End };

// The marker that begins at text[i], if any.
template <class Text>
Marker markerAt(const Text& text, std::size_t i) {
  if (i + markerLength > text.size() || text[i] != 0x1B || text[i + 1] != U'[' ||
      text[i + 3] != U'm') {
    return Marker::None;
  }
  if (text[i + 2] == U'7') return Marker::Start;
  if (text[i + 2] == U'0') return Marker::End;
  return Marker::None;
}

// Sizes are products of caller-chosen counts: saturate rather than overflow.
std::int64_t satMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

std::int64_t decimalDigits(std::int64_t v) {
  std::int64_t d = 1;
  for (; v >= 10; v /= 10) ++d;
  return d;
}

// The data lines, produced one at a time: the residues with the highlight
// markers inserted, cut into blocks of `blockLength` residues (markers count as
// nothing), grouped `blocksPerLine` to a numbered line.
//
// Insertion at position p puts a marker just before the p-th counted residue,
// in front of everything already standing there. Residues that spell a marker
// count as that marker, never as residues, and nothing is ever inserted inside
// them. So the text is the residues with, in each gap between counted residues,
// the markers inserted there (latest first) ahead of the spelled markers; no
// insertion walks the text.
class DataLines {
 public:
  DataLines(ByteString residues, std::int64_t blocksPerLine, std::int64_t blockLength,
            const HighlightRanges& ranges)
      : residues_(std::move(residues)), blocksPerLine_(blocksPerLine), blockLength_(blockLength) {
    const std::size_t n = residues_.size();
    std::int64_t counted = 0;
    bool tailMarkers = false;  // whether markers follow the last counted residue
    for (std::size_t r = 0; r < n;) {
      if (markerAt(residues_, r) != Marker::None) {
        r += markerLength;
        tailMarkers = true;
      } else {
        ++r;
        ++counted;
        tailMarkers = false;
      }
    }
    // A position below 0 or past the residues inserts nothing; nor does one
    // whose gap ends the text.
    auto accepted = [&](std::int64_t p) {
      return p >= 0 && p < static_cast<std::int64_t>(n) &&
             (p < counted || (p == counted && tailMarkers));
    };
    std::size_t order = 0;
    for (const auto& [first, last] : ranges) {
      if (accepted(first)) inserts_.push_back({first, order, Marker::Start});
      ++order;
      if (last < std::numeric_limits<std::int64_t>::max() && accepted(last + 1)) {
        inserts_.push_back({last + 1, order, Marker::End});
      }
      ++order;
    }
    std::sort(inserts_.begin(), inserts_.end(), [](const Insert& a, const Insert& b) {
      return a.gap != b.gap ? a.gap < b.gap : a.order > b.order;
    });

    const std::int64_t blocks =
        counted / blockLength_ + ((counted % blockLength_ != 0 || tailMarkers) ? 1 : 0);
    const std::int64_t lines = blocks / blocksPerLine_ + (blocks % blocksPerLine_ != 0 ? 1 : 0);
    lineSpan_ = satMul(blocksPerLine_, blockLength_);
    numberWidth_ = decimalDigits(satMul(lineSpan_, lines));
  }

  // Appends the next line, without line feed, to `out`; false when none is left.
  bool next(std::u32string& out) {
    if (!moreText()) return false;
    const std::u32string number = [&] {
      const std::string digits = std::to_string(satMul(lineSpan_, line_));
      return std::u32string(digits.begin(), digits.end());
    }();
    out.append(static_cast<std::size_t>(std::max<std::int64_t>(
                   0, numberWidth_ - static_cast<std::int64_t>(number.size()))),
               U' ');
    out += number;
    out += U' ';
    for (std::int64_t b = 0; b < blocksPerLine_ && moreText(); ++b) {
      if (b > 0) out += U' ';
      // A block ends right after its last counted residue: a marker there
      // begins the next block.
      for (std::int64_t left = blockLength_; left > 0 && moreText();) {
        if (appendToken(out)) --left;
      }
    }
    ++line_;
    return true;
  }

 private:
  struct Insert {
    std::int64_t gap;
    std::size_t order;
    Marker marker;
  };

  bool moreText() const {
    return at_ < residues_.size() || (next_ < inserts_.size() && inserts_[next_].gap == gap_);
  }

  // Appends one residue or one marker; true for a counted residue.
  bool appendToken(std::u32string& out) {
    if (next_ < inserts_.size() && inserts_[next_].gap == gap_) {
      out += inserts_[next_++].marker == Marker::Start ? startMarker : endMarker;
      return false;
    }
    if (markerAt(residues_, at_) != Marker::None) {
      for (std::size_t i = 0; i < markerLength; ++i) out += residues_[at_++];
      return false;
    }
    out += residues_[at_++];
    ++gap_;
    return true;
  }

  ByteString residues_;
  std::int64_t blocksPerLine_;
  std::int64_t blockLength_;
  std::int64_t lineSpan_ = 0;
  std::int64_t numberWidth_ = 1;
  std::vector<Insert> inserts_;
  std::size_t next_ = 0;   // first insert not yet in the text
  std::size_t at_ = 0;     // next residue
  std::int64_t gap_ = 0;   // counted residues so far
  std::int64_t line_ = 0;  // lines so far
};

constexpr bool isNumberChar(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == 178 || c == 179 || c == 185 || c == 188 || c == 189 ||
         c == 190;
}

// Turns the highlight between a start marker and the next end marker off for
// the blanks, the line breaks and the line numbers inside it. Fed the joined
// data text in pieces that never cut a marker.
class ReverseVideo {
 public:
  void pass(std::u32string_view in, std::u32string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char32_t c = in[i];
      if (state_ == State::LineBlanks) {
        if (c == U' ') {
          out += c;
          continue;
        }
        state_ = State::LineNumber;
      }
      if (state_ == State::LineNumber) {
        if (isNumberChar(c)) {
          out += c;
          continue;
        }
        out += startMarker;
        state_ = State::Inside;
      }
      if (state_ == State::Outside) {
        out += c;
        if (markerAt(in, i) == Marker::Start) state_ = State::Inside;
      } else if (c == U' ') {
        out += endMarker;
        out += c;
        out += startMarker;
      } else if (c == U'\n') {
        out += endMarker;
        out += c;
        state_ = State::LineBlanks;
      } else {
        out += c;
        if (markerAt(in, i) == Marker::End) state_ = State::Outside;
      }
    }
  }

  void finish(std::u32string& out) {
    if (state_ == State::LineBlanks || state_ == State::LineNumber) out += startMarker;
    if (state_ != State::Outside) out += endMarker;
    state_ = State::Outside;
  }

 private:
  // After a line feed inside a highlight come its blanks, then its number
  // characters, then the highlight resumes.
  enum class State { Outside, Inside, LineBlanks, LineNumber };
  State state_ = State::Outside;
};

// Where the printer's text goes: a string, or a stream as bytes.
class TextSink {
 public:
  explicit TextSink(std::u32string& text) : text_(text) {}
  void operator()(std::u32string_view piece) { text_.append(piece); }
  // In one piece, so that a ruler too long to hold fails at once.
  void fill(std::int64_t count, char32_t c) { text_.append(static_cast<std::size_t>(count), c); }

 private:
  std::u32string& text_;
};

class StreamSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void operator()(std::u32string_view piece) {
    bytes_.resize(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) bytes_[i] = static_cast<char>(piece[i]);
    out_.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }
  void fill(std::int64_t count, char32_t c) {
    const std::string run(static_cast<std::size_t>(std::min<std::int64_t>(count, 4096)),
                          static_cast<char>(c));
    for (; count > 0; count -= static_cast<std::int64_t>(run.size())) {
      out_.write(run.data(),
                 std::min<std::streamsize>(count, static_cast<std::streamsize>(run.size())));
    }
  }

 private:
  std::ostream& out_;
  std::string bytes_;
};

void emitRuler(std::u32string_view name, std::int64_t width, auto& emit) {
  emit(name);
  emit(U" ");
  const std::int64_t dashes = width - static_cast<std::int64_t>(name.size()) - 1;
  if (dashes > 0) emit.fill(dashes, U'-');
  emit(U"\n");
}

// Pieces of `width` characters joined by line feeds; nothing for an empty text.
void emitWrapped(std::u32string_view text, std::int64_t width, auto& emit) {
  const std::size_t w = static_cast<std::size_t>(width);
  for (std::size_t at = 0; at < text.size(); at += std::min(w, text.size() - at)) {
    if (at > 0) emit(U"\n");
    emit(text.substr(at, w));
  }
}

std::vector<std::u32string> headerWords(const ChunkedBytes& header) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : toStr(header)) {
    if (!isWhiteSpace(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Produces the printer's text piece by piece into `emit`.
void render(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
            const HighlightRanges& ranges, auto& emit) {
  // Without this the layout would never end (a block of no residues, or a
  // line of no blocks, over and over).
  if (blocksPerLine < 1 || blockLength < 1) {
    throw Failure("seqToStr: blocks per line and block length must be at least 1");
  }
  const std::int64_t width = satAdd(satAdd(satMul(blocksPerLine, blockLength), blocksPerLine),
                                    decimalDigits(s.data->size()));

  emitRuler(U"ID", width, emit);
  const std::vector<std::u32string> words = headerWords(*s.header);
  if (words.empty()) throw EmptyListError("seqToStr: the header holds no word");
  emitWrapped(words.front(), width, emit);
  emit(U"\n\n");

  emitRuler(U"COMMENT", width, emit);
  std::u32string comment;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) comment += U' ';
    comment += words[i];
  }
  emitWrapped(comment, width, emit);
  emit(U"\n\n");

  emitRuler(U"DATA", width, emit);
  DataLines lines(s.data->flatten(), blocksPerLine, blockLength, ranges);
  ReverseVideo video;
  std::u32string line, shown;
  for (bool first = true; lines.next(line); first = false) {
    if (!first) video.pass(U"\n", shown);
    video.pass(line, shown);
    emit(shown);
    line.clear();
    shown.clear();
  }
  video.finish(shown);
  if (!shown.empty()) emit(shown);
}

}  // namespace

// ---------------------------------------------------------------------------
// Amino acids

std::u32string show(Amino value) {
  return std::u32string(aminoNames[ordinal(value)]);
}

std::u32string showsPrec(int /*precedence*/, Amino value, std::u32string_view rest) {
  std::u32string out = show(value);
  out.append(rest);
  return out;
}

std::u32string showList(const std::vector<Amino>& values, std::u32string_view rest) {
  std::u32string out = U"[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += U',';
    out += aminoNames[ordinal(values[i])];
  }
  out += U']';
  out.append(rest);
  return out;
}

std::vector<Amino> fromIUPAC(const ChunkedBytes& codes) {
  std::vector<Amino> out;
  out.reserve(static_cast<std::size_t>(codes.size()));
  for (const ByteString& chunk : codes.chunks()) {
    for (std::uint8_t b : chunk.span()) out.push_back(valueOfLetter[b]);
  }
  return out;
}

ChunkedBytes toIUPAC(const std::vector<Amino>& values) {
  return ChunkedBytes(ByteString::make(values.size(), [&](std::uint8_t* out) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = letterOfValue[ordinal(values[i])];
  }));
}

// ---------------------------------------------------------------------------
// The sequence record

std::u32string toStr(const ChunkedBytes& bytes) {
  std::u32string out;
  out.reserve(static_cast<std::size_t>(bytes.size()));
  for (const ByteString& chunk : bytes.chunks())
    out.append(chunk.data(), chunk.data() + chunk.size());
  return out;
}

ChunkedBytes fromStr(std::u32string_view text) {
  return ChunkedBytes(ByteString::make(text.size(), [&](std::uint8_t* out) {
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  }));
}

namespace detail {

bool sameFields(const SeqFields& a, const SeqFields& b) {
  if (!(*a.header == *b.header) || !(*a.data == *b.data)) return false;
  if (!a.quality || !b.quality) return !a.quality && !b.quality;
  return *a.quality == *b.quality;
}

const ChunkedBytes& seqqual(const SeqFields& s) {
  if (!s.quality) {
    throw Failure("Attempting to use 'seqqual' on sequence without associated quality data");
  }
  return *s.quality;
}

ChunkedBytes seqlabel(const SeqFields& s) {
  std::optional<ChunkedBytes> word = firstWord(*s.header);
  if (!word) throw EmptyListError("seqlabel: the header holds no word");
  return std::move(*word);
}

char32_t residueAt(const SeqFields& s, std::int64_t offset) {
  return byteAt(*s.data, offset, "residueAt");
}

std::uint8_t qualityAt(const SeqFields& s, std::int64_t offset) {
  return byteAt(seqqual(s), offset, "qualityAt");
}

SeqFields defragSeq(const SeqFields& s) {
  auto joined = [](const std::shared_ptr<const ChunkedBytes>& field) {
    if (!field || field->chunks().size() <= 1) return field;
    return share(ChunkedBytes(field->flatten()));
  };
  return {joined(s.header), joined(s.data), joined(s.quality)};
}

// ---------------------------------------------------------------------------
// Header edits and quality mapping

SeqFields appendHeader(const SeqFields& s, std::u32string_view text) {
  ChunkedBytes header = *s.header;  // the chunks, not their bytes
  header.append(blankThen(text));
  return {share(std::move(header)), s.data, s.quality};
}

SeqFields setHeader(const SeqFields& s, std::u32string_view text) {
  std::optional<ChunkedBytes> word = firstWord(*s.header);
  if (!word) throw EmptyListError("setHeader: the header holds no word");
  word->append(blankThen(text));
  return {share(std::move(*word)), s.data, s.quality};
}

SeqFields seqmap(const SeqmapFn& f, const SeqFields& s) {
  if (!s.quality) {
    // The quality parts of the results are dropped unread: a function that
    // only passes the unavailable quality along never fails.
    const MapQual none = MapQual::unavailable();
    ByteCursor in(*s.data);
    ByteString data =
        ByteString::make(static_cast<std::size_t>(s.data->size()), [&](std::uint8_t* out) {
          for (std::int64_t i = 0; i < s.data->size(); ++i) {
            out[i] = static_cast<std::uint8_t>(f(in.next(), none).first);
          }
        });
    return {s.header, share(ChunkedBytes(std::move(data))), nullptr};
  }
  const auto n = static_cast<std::size_t>(std::min(s.data->size(), s.quality->size()));
  std::shared_ptr<std::uint8_t[]> quality(n ? new std::uint8_t[n] : nullptr);
  ByteCursor residues(*s.data), qualities(*s.quality);
  ByteString data = ByteString::make(n, [&](std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t r = residues.next();
      // Named, so that a quality part computed from the argument (even one that
      // refers to it) can still read it below.
      const MapQual given(qualities.next());
      const auto [c, q] = f(r, given);
      out[i] = static_cast<std::uint8_t>(c);
      quality[i] = q.get();
    }
  });
  const std::uint8_t* q = quality.get();
  return {s.header, share(ChunkedBytes(std::move(data))),
          share(ChunkedBytes(ByteString(std::move(quality), q, n)))};
}

// ---------------------------------------------------------------------------
// Reverse complement and translation

SeqFields revcompl(const SeqFields& s) {
  return {s.header, share(revcomplPrime(*s.data)),
          s.quality ? share(reversed(*s.quality, [](std::uint8_t b) { return b; })) : nullptr};
}

std::vector<Amino> translate(const SeqFields& s, std::int64_t offset) {
  const std::int64_t length = s.data->size();
  std::vector<Amino> out;
  if (offset > length - 3) return out;
  if (offset < 0) indexFailure("residueAt", offset, length);  // the codon's first residue
  out.reserve(static_cast<std::size_t>((length - offset) / 3));
  ByteCursor in(*s.data);
  in.skip(offset);
  for (std::int64_t at = offset; at <= length - 3; at += 3) {
    const int a = baseCode[in.next()], b = baseCode[in.next()], c = baseCode[in.next()];
    out.push_back(a < 0 || b < 0 || c < 0
                      ? Amino::Xaa
                      : valueOfCodon[static_cast<std::size_t>(a * 16 + b * 4 + c)]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Printer

std::u32string seqToStr(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
                        const HighlightRanges& ranges) {
  std::u32string text;
  TextSink sink(text);
  render(s, blocksPerLine, blockLength, ranges, sink);
  return text;
}

void putSeqLn(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
              const HighlightRanges& ranges, std::ostream& out) {
  StreamSink sink(out);
  render(s, blocksPerLine, blockLength, ranges, sink);
  out.put('\n');
}

void putSeqLn(const SeqFields& s, std::int64_t blocksPerLine, std::int64_t blockLength,
              const HighlightRanges& ranges) {
  putSeqLn(s, blocksPerLine, blockLength, ranges, std::cout);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Complement

char32_t complement(char32_t c) {
  return c < complementTable.size() ? complementTable[c] : c;
}

ChunkedBytes revcomplPrime(const ChunkedBytes& residues) {
  return reversed(residues, [](std::uint8_t b) { return complementTable[b]; });
}

MapQual MapQual::unavailable() {
  return MapQual(support::Lazy<std::uint8_t>::defer([]() -> std::uint8_t {
    throw Failure("seqmap: tried to access qual data, but none available");
  }));
}

}  // namespace Quarnel::Sequence

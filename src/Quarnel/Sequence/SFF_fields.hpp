// Inside the SFF module: the header records' fields, described once as tables
// that drive their decoding, and the size rules the readers and writers share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/support/Endian.hpp"

namespace Quarnel::Sequence::detail {

// An integer field's kind is its size in bytes.
enum class Kind : std::uint8_t { U8 = 1, I16 = 2, I32 = 4, I64 = 8, Bytes = 0 };

struct FieldSpec {
  Kind kind;
  // Bytes: the index of the field that holds the count, or -1 for `fixed` bytes.
  int countField = -1;
  std::int64_t fixed = 0;
  // Runs right after the field is read; a failure stops the decoding there.
  void (*check)(std::int64_t value) = nullptr;
  // Bytes: which of the record's strings this is.
  int slot = 0;
};

struct Fields;

// A header record's layout: its fields in file order, and the padding that
// follows them, computed from their values.
struct Layout {
  std::span<const FieldSpec> fields;
  std::int64_t (*padding)(const Fields& f);
};

// A header record's fields as far as they could be decoded. Fields at or after
// `decoded` raise `failure`; the ones before it stay usable.
struct Fields {
  static constexpr std::size_t kMax = 11;
  const Layout* layout = nullptr;
  std::array<std::int64_t, kMax> ints{};
  std::array<support::ByteString, 2> strings;  // in the order of the Bytes fields
  std::size_t decoded = 0;
  std::exception_ptr failure;
  support::BEReader end;  // just after the last field decoded

  void require(std::size_t k) const {
    if (k >= decoded) std::rethrow_exception(failure);
  }
  const support::ByteString& string(std::size_t k) const {
    require(k);
    return strings[static_cast<std::size_t>(layout->fields[k].slot)];
  }
};

// A read header's field indexes, in file order; the probe's are the same.
enum ReadField {
  kReadHeaderLength,
  kNameLength,
  kNumBases,
  kClipQualLeft,
  kClipQualRight,
  kClipAdapterLeft,
  kClipAdapterRight,
  kReadName
};
inline constexpr FieldSpec readFields[] = {
    {Kind::I16}, {Kind::I16}, {Kind::I32}, {Kind::I16},
    {Kind::I16}, {Kind::I16}, {Kind::I16}, {Kind::Bytes, kNameLength},
};
// The finder's probe: a read header cut to the first 4 bytes of its name.
inline constexpr auto probeFields = [] {
  std::array<FieldSpec, std::size(readFields)> f{};
  std::copy(std::begin(readFields), std::end(readFields), f.begin());
  f[kReadName] = {Kind::Bytes, -1, 4};
  return f;
}();

// A field's size where it is the same in every record.
constexpr std::int64_t fixedWidth(const FieldSpec& f) {
  if (f.kind != Kind::Bytes) return static_cast<std::int64_t>(f.kind);
  if (f.countField >= 0) throw std::logic_error("a counted field has no fixed width");
  return f.fixed;
}
// Where field k starts, counted from the record's first byte, when the fields
// before it have fixed sizes; with k the number of fields, the record's size.
// The finder's tests and the in-place decoder take their offsets from here.
constexpr std::int64_t fieldOffset(std::span<const FieldSpec> fields, std::size_t k) {
  std::int64_t at = 0;
  for (std::size_t i = 0; i < k; ++i) at += fixedWidth(fields[i]);
  return at;
}
inline constexpr std::size_t kProbeSize = fieldOffset(probeFields, probeFields.size());
// Where the name starts, in a read header and in the probe.
inline constexpr std::int64_t kNameAt = fieldOffset(readFields, kReadName);

// Integer field k of the record whose bytes start at p: its place and size
// are constants.
template <const auto& fields, std::size_t k>
std::int64_t loadField(const std::uint8_t* p) {
  constexpr Kind kind = fields[k].kind;
  static_assert(kind != Kind::Bytes);
  constexpr std::int64_t at = fieldOffset(fields, k);
  if constexpr (kind == Kind::I16) return support::loadI16(p + at);
  if constexpr (kind == Kind::I32) return support::loadI32(p + at);
  if constexpr (kind == Kind::I64) return support::loadI64(p + at);
  return p[at];
}
// Integer fields k... of the record at p, into ints[k]....
template <const auto& fields, std::size_t... k>
void loadFields(const std::uint8_t* p, std::int64_t* ints, std::index_sequence<k...>) {
  ((ints[k] = loadField<fields, k>(p)), ...);
}

extern const Layout commonHeaderLayout;
extern const Layout readHeaderLayout;
extern const Layout probeLayout;

// Decodes the fields in order from `r` until one fails or all are read.
Fields decodeFields(const Layout& layout, support::BEReader r);
// The state after a record: its fields, then its padding skipped.
support::Lazy<support::BEReader> restAfter(support::Lazy<Fields> fields);

// Floor modulo by 8 (0 to 7 also for a negative sum), and the padding to 8.
inline std::int64_t padTo8(std::int64_t s) {
  const std::int64_t r = ((s % 8) + 8) % 8;
  return r > 0 ? 8 - r : 0;
}
// The wrapping 16-bit arithmetic of the header lengths.
inline std::int16_t wrap16(std::int64_t v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
// The zero padding after a read's data: from the declared sizes, not the bytes held.
inline std::int64_t blockPadding(std::int64_t twoFlowCount, std::int64_t numBases) {
  return padTo8(twoFlowCount + 3 * numBases);
}

// Builds records from fields, for the module's own decoders.
struct Codec {
  template <class Record>
  static Record make(support::Lazy<Fields> f) {
    return Record(std::move(f));
  }
  // A read from its header's fields: its data read from `r` (flowgram, flow
  // index, bases and quality) and the state after its padding, on first use.
  // The header, the data and that state take one allocation.
  static Decoded<ReadBlock> readBlock(Fields header, std::int64_t twoFlowCount,
                                      support::BEReader r);
  // The read at the cursor, decoded from the reader's current chunk as the
  // header's decoder (readHeaderNow, or findHeader accepting the header where
  // it stands, when `prefix` is given) and readBlock decode it, when all of it
  // lies there and no count in it is negative; the reader is left after its
  // data. Nothing is copied. nullopt, the reader untouched, for any other read.
  static std::optional<Decoded<ReadBlock>> readInPlace(const std::string_view* prefix,
                                                       std::int64_t twoFlowCount,
                                                       support::BEReader& r);

 private:
  struct ReadParts;
};

// A read header's fields decoded now, padding included, leaving `r` after it;
// raises the first failure. What a read block needs before its data can be read.
Fields readHeaderNow(support::BEReader& r);
// Whether findHeader accepts the probe at p where it stands.
bool acceptedAt(std::string_view prefix, const std::uint8_t* p);
// findReadHeader's fields, leaving `r` just after the accepted header.
Fields findHeader(std::string_view prefix, const support::ChunkedBytes& probe,
                  support::BEReader& r);

}  // namespace Quarnel::Sequence::detail

// Inside the SFF module: the header records' fields, described once as tables
// that drive their decoding, and the size rules the readers and writers share.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "Quarnel/Sequence/SFF.hpp"

namespace Quarnel::Sequence::detail {

enum class Kind : std::uint8_t { U8, I16, I32, I64, Bytes };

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

extern const Layout commonHeaderLayout;
extern const Layout readHeaderLayout;
// The 20-byte probe: the finder's tests and their failure positions come from
// this table as well.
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
// Whether findHeader accepts the 20 bytes at p where they stand.
bool acceptedAt(std::string_view prefix, const std::uint8_t* p);
// findReadHeader's fields, leaving `r` just after the accepted header.
Fields findHeader(std::string_view prefix, const support::ChunkedBytes& window,
                  support::BEReader& r);

}  // namespace Quarnel::Sequence::detail

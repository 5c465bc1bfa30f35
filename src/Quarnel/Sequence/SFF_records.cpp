// The SFF records: their field tables, the header decoders they drive, the
// accessors, and the encoders.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFF_fields.hpp"
#include "Quarnel/support/Failure.hpp"

namespace Quarnel::Sequence {

using support::BEReader;
using support::BEWriter;
using support::ByteString;
using support::Failure;
using support::Lazy;

namespace detail {
namespace {

// Formats the low 32 bits of v as lower-case hex, right-aligned in 8 columns with spaces rather
// than zeros: 255 gives "      ff". Sixteen bytes leave room for the 8 digits and the terminator.
std::string hex8(std::int64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8x", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
  return buf;
}

// Runs as the check of the first common-header field, so decodeFields records its failure and no
// later field is decoded.
void checkMagic(std::int64_t magic) {
  if (magic != sffMagic)
    throw Failure("Incorrect magic number - got " + hex8(magic) + ", expected " + hex8(sffMagic));
}

// Any listed version is accepted. Otherwise the message lists every supported version, separated
// by single spaces, after the value that was read.
void checkVersion(std::int64_t version) {
  if (std::find(supportedVersions.begin(), supportedVersions.end(), version) !=
      supportedVersions.end())
    return;
  // Built only on the failing path, so an accepted version costs only the search.
  std::string versions;
  for (std::int32_t v : supportedVersions) {
    if (!versions.empty()) versions += ' ';
    versions += std::to_string(v);
  }
  throw Failure("Unexpected version - got " + std::to_string(version) +
                ", supported are: " + versions);
}

// Field indexes, in file order.
enum CommonField {
  // These values index both Fields::ints and commonFields, so their order must match the table
  // entry for entry.
  kMagic,
  kVersion,
  kIndexOffset,
  kIndexLength,
  kNumReads,
  kHeaderLength,
  kKeyLength,
  kFlowLength,
  kFlowgramFmt,
  kFlow,
  kKey
};

// One entry per CommonField, in file order. The two Bytes entries take their lengths from the
// flow-length and key-length fields decoded before them, and go to string slots 0 and 1. Only the
// magic and version entries carry a check.
constexpr FieldSpec commonFields[] = {
    {Kind::I32, -1, 0, checkMagic},
    {Kind::I32, -1, 0, checkVersion},
    {Kind::I64},
    {Kind::I32},
    {Kind::I32},
    {Kind::I16},
    {Kind::I16},
    {Kind::I16},
    {Kind::U8},
    {Kind::Bytes, kFlowLength, 0, nullptr, 0},
    {Kind::Bytes, kKeyLength, 0, nullptr, 1},
};

// The padding skips move the position by d, computed in wrapping 16 bits:
// backwards when d is negative.
std::int64_t commonPadding(const Fields& f) {
  // 31 is the byte count of the fixed fields before the flow string (4+4+8+4+4+2+2+2+1). With a
  // header length of 440, flow length 400 and key length 4, the skip is 440 - 435 = 5 bytes.
  return wrap16(f.ints[kHeaderLength] - (31 + f.ints[kFlowLength] + f.ints[kKeyLength]));
}
std::int64_t readPadding(const Fields& f) {
  // The same rule for a read header: the declared length minus the bytes up to the end of the
  // name.
  return wrap16(f.ints[kReadHeaderLength] - (kNameAt + f.ints[kNameLength]));
}
std::int64_t noPadding(const Fields&) {
  // The probe layout stops right after its last field, with nothing to skip.
  return 0;
}

// Builds Fields as if every field had decoded: decoded is the full count and no failure is set.
// Integers fill ints from index 0 in list order, and strings fill the string slots in order.
// Fields after the last listed integer, such as the Bytes entries, keep their default ints.
Fields fromValues(const Layout& layout, std::initializer_list<std::int64_t> ints,
                  std::initializer_list<ByteString> strings) {
  Fields f;
  f.layout = &layout;
  f.decoded = layout.fields.size();
  std::size_t k = 0;
  for (std::int64_t v : ints) f.ints[k++] = v;
  k = 0;
  for (const ByteString& s : strings) f.strings[k++] = s;
  return f;
}

}  // namespace

const Layout commonHeaderLayout{commonFields, commonPadding};
const Layout readHeaderLayout{readFields, readPadding};
const Layout probeLayout{probeFields, noPadding};

// Decodes fields strictly in table order. The first read error or failed check is stored in
// failure instead of propagating, and decoded stays at the index of that field. Every field before
// it therefore remains readable, and anything at or past it can report the stored failure.
Fields decodeFields(const Layout& layout, BEReader r) {
  Fields f;
  f.layout = &layout;
  try {
    for (const FieldSpec& field : layout.fields) {
      // A Bytes field leaves its ints entry untouched, yet still uses an ints slot, so ints stays
      // indexed by field number.
      std::int64_t& v = f.ints[f.decoded];
      switch (field.kind) {
        case Kind::U8:
          v = r.u8();
          break;
        case Kind::I16:
          v = r.i16();
          break;
        case Kind::I32:
          v = r.i32();
          break;
        case Kind::I64:
          v = r.i64();
          break;
        case Kind::Bytes:
          f.strings[static_cast<std::size_t>(field.slot)] =
              r.exact(field.countField < 0 ? field.fixed : f.ints[field.countField]);
          break;
      }
      // The check sees the value just decoded. Because decoded is incremented after the check, a
      // field whose check fails counts as not decoded.
      if (field.check) field.check(v);
      ++f.decoded;
    }
  } catch (...) {
    f.failure = std::current_exception();
  }
  // The reader is kept even after a failure. restAfter uses it only once every field is known to
  // have decoded.
  f.end = std::move(r);
  return f;
}

namespace {
// A header record read from `r` on first use, and the state after its padding.
template <class Record>
Decoded<Record> getRecord(const Layout& layout, BEReader r) {
  // Nothing is read until the record or the rest is first used. Both take their values from the
  // same deferred fields.
  auto fields =
      Lazy<Fields>::defer([&layout, r = std::move(r)] { return decodeFields(layout, r); });
  return {Codec::make<Record>(fields), restAfter(fields)};
}
}  // namespace

Lazy<BEReader> restAfter(Lazy<Fields> fields) {
  // Requiring the last field makes any decoding failure surface when the rest is asked for. The
  // padding, which may be negative, is then skipped from the position after the last field.
  return Lazy<BEReader>::defer([fields] {
    const Fields& f = fields.get();
    f.require(f.layout->fields.size() - 1);
    BEReader r = f.end;
    r.skip(f.layout->padding(f));
    return r;
  });
}

// Unlike getRecord, this decodes at once and advances the caller's reader past the header padding.
// A failure in any field up to the name is raised here, before any flow data is read.
Fields readHeaderNow(BEReader& r) {
  Fields f = decodeFields(readHeaderLayout, std::move(r));
  f.require(kReadName);
  // r was moved into decodeFields, so it must be reassigned from f.end before it is used again.
  r = f.end;
  r.skip(readPadding(f));
  return f;
}

}  // namespace detail

using namespace detail;

// ---- CommonHeader -------------------------------------------------------------

CommonHeader::CommonHeader(std::int64_t index_offset, std::int32_t index_length,
                           std::int32_t num_reads, std::int16_t key_length,
                           std::int16_t flow_length, std::uint8_t flowgram_fmt, ByteString flow,
                           ByteString key)
    : fields_(fromValues(commonHeaderLayout,
                         {sffMagic, supportedVersions.back(), index_offset, index_length, num_reads,
                          0, key_length, flow_length, flowgram_fmt},
                         {flow, key})) {}

namespace {
template <class T>
T integer(const Lazy<Fields>& fields, std::size_t k) {
  // The stored 64-bit value is narrowed to the accessor's own width, and is reached only after
  // require for that field.
  const Fields& f = fields.get();
  f.require(k);
  return static_cast<T>(f.ints[k]);
}
ByteString string(const Lazy<Fields>& fields, std::size_t k) {
  // k is the field index, not the string slot: for the common header, kFlow maps to slot 0.
  return fields.get().string(k);
}
}  // namespace

std::int64_t CommonHeader::index_offset() const {
  return integer<std::int64_t>(fields_, kIndexOffset);
}
std::int32_t CommonHeader::index_length() const {
  return integer<std::int32_t>(fields_, kIndexLength);
}
std::int32_t CommonHeader::num_reads() const {
  return integer<std::int32_t>(fields_, kNumReads);
}
std::int16_t CommonHeader::key_length() const {
  return integer<std::int16_t>(fields_, kKeyLength);
}
std::int16_t CommonHeader::flow_length() const {
  return integer<std::int16_t>(fields_, kFlowLength);
}
std::uint8_t CommonHeader::flowgram_fmt() const {
  return integer<std::uint8_t>(fields_, kFlowgramFmt);
}
ByteString CommonHeader::flow() const {
  return string(fields_, kFlow);
}
ByteString CommonHeader::key() const {
  return string(fields_, kKey);
}

Decoded<CommonHeader> CommonHeader::get(BEReader r) {
  return getRecord<CommonHeader>(commonHeaderLayout, std::move(r));
}

void CommonHeader::put(BEWriter& w) const {
  // The magic and the newest supported version are written whatever the record holds, so the
  // output always passes checkMagic and checkVersion.
  w.i32(sffMagic);
  w.i32(supportedVersions.back());
  w.i64(0);
  // No index follows, and readers reject a zero index offset with a non-zero
  // index length, so the length goes out as 0 as well.
  w.i32(0);
  w.i32(num_reads());
  const std::int16_t flowLength = flow_length();
  const std::int16_t keyLength = key_length();
  // The header length is recomputed, not copied: with flow length 400 and key length 4, h0 is 435,
  // the padding is 5 and 440 is written.
  const std::int16_t h0 = wrap16(31 + flowLength + keyLength);
  const std::int64_t padding = padTo8(h0);
  w.i16(wrap16(h0 + padding));
  w.i16(keyLength);
  w.i16(flowLength);
  w.u8(flowgram_fmt());
  w.bytes(flow());
  w.bytes(key());
  // The padding goes out as zeros after the key, matching the length written above.
  w.zeros(padding);
}

// ---- ReadHeader -----------------------------------------------------------------

ReadHeader::ReadHeader(std::int16_t name_length, std::int32_t num_bases,
                       std::int16_t clip_qual_left, std::int16_t clip_qual_right,
                       std::int16_t clip_adapter_left, std::int16_t clip_adapter_right,
                       ByteString read_name)
    : fields_(fromValues(readHeaderLayout,
                         {0, name_length, num_bases, clip_qual_left, clip_qual_right,
                          clip_adapter_left, clip_adapter_right},
                         {read_name})) {}

std::int16_t ReadHeader::name_length() const {
  return integer<std::int16_t>(fields_, kNameLength);
}
std::int32_t ReadHeader::num_bases() const {
  return integer<std::int32_t>(fields_, kNumBases);
}
std::int16_t ReadHeader::clip_qual_left() const {
  return integer<std::int16_t>(fields_, kClipQualLeft);
}
std::int16_t ReadHeader::clip_qual_right() const {
  return integer<std::int16_t>(fields_, kClipQualRight);
}
std::int16_t ReadHeader::clip_adapter_left() const {
  return integer<std::int16_t>(fields_, kClipAdapterLeft);
}
std::int16_t ReadHeader::clip_adapter_right() const {
  return integer<std::int16_t>(fields_, kClipAdapterRight);
}
ByteString ReadHeader::read_name() const {
  return string(fields_, kReadName);
}

Decoded<ReadHeader> ReadHeader::get(BEReader r) {
  return getRecord<ReadHeader>(readHeaderLayout, std::move(r));
}

void ReadHeader::put(BEWriter& w) const {
  // Each field is taken as it is written: a failed one stops the encoding there.
  const Fields& f = fields_.get();
  // The name length is needed first, because the header length written ahead of it depends on it.
  f.require(kNameLength);
  const auto nameLength = static_cast<std::int16_t>(f.ints[kNameLength]);
  // If kNameAt plus the name length is 30, the padding is 2 and the header length goes out as 32.
  const std::int16_t h0 = wrap16(kNameAt + nameLength);
  const std::int64_t padding = padTo8(h0);
  w.i16(wrap16(h0 + padding));
  w.i16(nameLength);
  // Depends on kNumBases through kClipAdapterRight being consecutive indexes: num bases goes out
  // in 32 bits, each clip point in 16.
  for (std::size_t k = kNumBases; k <= kClipAdapterRight; ++k) {
    f.require(k);
    if (k == kNumBases) {
      w.i32(static_cast<std::int32_t>(f.ints[k]));
    } else {
      w.i16(static_cast<std::int16_t>(f.ints[k]));
    }
  }
  w.bytes(f.string(kReadName));
  w.zeros(padding);
}

// ---- PartialReadHeader -------------------------------------------------------

PartialReadHeader::PartialReadHeader(std::int16_t pread_header_lenght, std::int16_t pname_length,
                                     std::int32_t pnum_bases, std::int16_t pclip_qual_left,
                                     std::int16_t pclip_qual_right, std::int16_t clip_adapter_left,
                                     std::int16_t pclip_adapter_right, ByteString pread_name)
    : fields_(fromValues(probeLayout,
                         {pread_header_lenght, pname_length, pnum_bases, pclip_qual_left,
                          pclip_qual_right, clip_adapter_left, pclip_adapter_right},
                         {pread_name})) {}

std::int16_t PartialReadHeader::_pread_header_lenght() const {
  // Indexes 0 to 7 follow the probe layout's order, with the name at field 7.
  return integer<std::int16_t>(fields_, 0);
}
std::int16_t PartialReadHeader::_pname_length() const {
  return integer<std::int16_t>(fields_, 1);
}
std::int32_t PartialReadHeader::_pnum_bases() const {
  return integer<std::int32_t>(fields_, 2);
}
std::int16_t PartialReadHeader::_pclip_qual_left() const {
  return integer<std::int16_t>(fields_, 3);
}
std::int16_t PartialReadHeader::_pclip_qual_right() const {
  return integer<std::int16_t>(fields_, 4);
}
std::int16_t PartialReadHeader::_clip_adapter_left() const {
  return integer<std::int16_t>(fields_, 5);
}
std::int16_t PartialReadHeader::_pclip_adapter_right() const {
  return integer<std::int16_t>(fields_, 6);
}
ByteString PartialReadHeader::_pread_name() const {
  return string(fields_, 7);
}

Decoded<PartialReadHeader> PartialReadHeader::get(BEReader r) {
  return getRecord<PartialReadHeader>(probeLayout, std::move(r));
}

void PartialReadHeader::put(BEWriter&) const {
  // Always raises, so an SFF holding one of these cannot be encoded.
  throw Failure("You should not serialize a PartialReadHeader");
}

// ---- ReadBlock, RBI, RSFF --------------------------------------------------------

ReadBlock::ReadBlock(ReadHeader read_header, ByteString flow_data, ByteString flow_index,
                     support::ChunkedBytes bases, support::ChunkedBytes quality)
    : header_(std::move(read_header)),
      data_(std::make_shared<const Data>(std::move(flow_data), std::move(flow_index),
                                         std::move(bases), std::move(quality))) {}

// Although const, it fills the shared Data in place. The four strings are consecutive slices of
// the verbatim block after the header: 2 bytes per flow, then num bases bytes each of index, bases
// and quality. cut is set last.
void ReadBlock::cutData() const {
  const Data& d = *data_;
  const auto at = [&d](std::int64_t from, std::int64_t n) {
    return d.verbatim.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
  };
  const std::int64_t twoFlowCount = d.verbatimTwoFlowCount, n = d.numBases;
  d.flow_data = at(d.dataAt, twoFlowCount);
  d.flow_index = at(d.dataAt + twoFlowCount, n);
  d.bases = support::ChunkedBytes(at(d.dataAt + twoFlowCount + n, n));
  d.quality = support::ChunkedBytes(at(d.dataAt + twoFlowCount + 2 * n, n));
  d.cut = true;
}

namespace detail {
namespace {
// The state after a read: its padding skipped, on first use.
struct AfterPadding {
  BEReader r;
  std::int64_t padding;
  // Moves the reader out, so it is meant to be called once, by the deferred cell that holds it.
  BEReader operator()() {
    r.skip(padding);
    return std::move(r);
  }
};
}  // namespace

// What a decoded read is made of, in one allocation: the header's fields, the
// data, and the state after the padding.
struct Codec::ReadParts {
  ReadParts(Fields header, ReadBlock::Data d, AfterPadding after)
      : fields(std::move(header)), data(std::move(d)), rest(std::move(after)) {}
  // Empty fields and data, to be filled in place.
  explicit ReadParts(AfterPadding after) : fields(Fields{}), rest(std::move(after)) {}
  Lazy<Fields>::Known fields;
  ReadBlock::Data data;
  Lazy<BEReader>::Deferred<AfterPadding> rest;

  // The read and the state after it, handles into `self` (this object).
  static Decoded<ReadBlock> decoded(const std::shared_ptr<ReadParts>& self) {
    // The data pointer uses shared_ptr's aliasing constructor, so it keeps the whole ReadParts
    // alive and needs no allocation of its own.
    return {ReadBlock(ReadHeader(Lazy<Fields>::in(self, self->fields)),
                      std::shared_ptr<const ReadBlock::Data>(self, &self->data)),
            Lazy<BEReader>::in(self, self->rest)};
  }
};

Decoded<ReadBlock> Codec::readBlock(Fields header, std::int64_t twoFlowCount, BEReader r) {
  // Parts are read in file order: flow data, then the flow index, bases and quality, each as long
  // as num bases.
  ByteString flowData = r.exact(twoFlowCount);
  header.require(kNumBases);
  const auto numBases = static_cast<std::int32_t>(header.ints[kNumBases]);
  ByteString flowIndex = r.exact(numBases);
  support::ChunkedBytes bases = r.upTo(numBases);
  support::ChunkedBytes quality = r.upTo(numBases);
  // The padding is only computed here. It is skipped when the state after the read is first used.
  const std::int64_t padding = blockPadding(twoFlowCount, numBases);
  auto parts =
      std::make_shared<ReadParts>(std::move(header),
                                      ReadBlock::Data(std::move(flowData), std::move(flowIndex),
                                                      std::move(bases), std::move(quality)),
                                      AfterPadding{std::move(r), padding});
  return ReadParts::decoded(parts);
}

// A fast path that decodes a read from the reader's current contiguous buffer without copying.
// Every reason to decline returns nullopt before the reader is consumed, so the caller can fall
// back to the general decoder from the same position.
std::optional<Decoded<ReadBlock>> Codec::readInPlace(const std::string_view* prefix,
                                                     std::int64_t twoFlowCount, BEReader& r) {
  const ByteString chunk = r.contiguous();
  const std::uint8_t* p = chunk.data();
  const auto have = static_cast<std::int64_t>(chunk.size());
  // The buffer must hold at least a probe's worth of bytes before any header field is loaded from
  // it.
  if (chunk.size() < kProbeSize || twoFlowCount < 0) return std::nullopt;
  // In recovery mode, a header whose bytes are not accepted for the prefix is left to the header
  // search.
  if (prefix && !acceptedAt(*prefix, p)) return std::nullopt;
  std::array<std::int64_t, kReadName> v;  // the fields before the name
  loadFields<readFields>(p, v.data(), std::make_index_sequence<kReadName>());
  const std::int64_t h = v[kReadHeaderLength], nameLength = v[kNameLength];
  const std::int64_t numBases = v[kNumBases];
  // The header's bytes: as its length says for a found header (the name must
  // lie in them), or its fields, name and padding for one decoded where it stands.
  const std::int64_t named = kNameAt + nameLength;
  // For a read decoded where it stands, the header size follows the same wrapping rule as
  // readPadding. A header length of 32 with named 30 gives 32. A header length of 20 gives 20,
  // below named, so the read is declined.
  const std::int64_t headerBytes = prefix ? h : named + wrap16(h - named);
  if (nameLength < 0 || numBases < 0 || named > headerBytes) return std::nullopt;
  // The end of the block before padding: header, flow data, and three num-bases-long parts.
  const std::int64_t end = headerBytes + twoFlowCount + 3 * numBases;
  const std::int64_t padding = blockPadding(twoFlowCount, numBases);
  // The whole block and its padding must lie in this buffer, or the slices below would run past
  // it.
  if (end + padding > have) return std::nullopt;
  // Most likely the next read's header: it comes in while this read is used.
  __builtin_prefetch(p + end + padding);
  r.consume(static_cast<std::size_t>(end));

  auto parts =
      std::make_shared<ReadParts>(AfterPadding{r, padding});
  const auto at = [&](std::int64_t from, std::int64_t n) {
    return chunk.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
  };
  Fields& f = *parts->fields.value;
  f.layout = &readHeaderLayout;
  std::copy(v.begin(), v.end(), f.ints.begin());
  f.strings[0] = at(kNameAt, nameLength);
  f.decoded = readHeaderLayout.fields.size();
  ReadBlock::Data& data = parts->data;
  // The encoder writes the header length padded to 8 and zeros for its
  // padding: where the input holds the same, the block goes out as it stands,
  // and its data strings are cut from it only when they are asked for.
  if (headerBytes == named + padTo8(named) && h == headerBytes && headerBytes <= INT16_MAX &&
      std::all_of(p + named, p + headerBytes, [](std::uint8_t b) { return b == 0; })) {
    data.verbatim = at(0, end);
    data.verbatimTwoFlowCount = twoFlowCount;
    data.dataAt = headerBytes;
    data.numBases = numBases;
    data.cut = false;
  } else {
    // Otherwise the four parts are sliced at once. Bases and quality are measured back from the
    // end of the block.
    data.flow_data = at(headerBytes, twoFlowCount);
    data.flow_index = at(headerBytes + twoFlowCount, numBases);
    data.bases = support::ChunkedBytes(at(end - 2 * numBases, numBases));
    data.quality = support::ChunkedBytes(at(end - numBases, numBases));
  }
  return ReadParts::decoded(parts);
}

}  // namespace detail

Decoded<RBI> RBI::get(BEReader) {
  // Always raises. A read block is decoded only through its file's reader, which knows the flow
  // count.
  throw Failure("RBI cannot be decoded: a read block is only ever decoded with its file");
}

void RBI::put(BEWriter& w) const {
  const ReadBlock::Data& data = *block.data_;
  // The verbatim bytes are reused only when they were cut for the same flow count that this block
  // is written with.
  if (!data.verbatim.empty() && data.verbatimTwoFlowCount == 2 * flow_count) {
    // The header's fields and padding take their room in the writer's buffer
    // as when they are put one by one.
    w.skipValues({2, 2, 4, 2, 2, 2, 2});
    const std::int64_t named = kNameAt + block.read_header().name_length();
    w.skipZeros(padTo8(named));
    // The verbatim slice starts at the header, so header, data and name padding go out in one
    // write.
    w.bytes(data.verbatim);
    w.zeros(blockPadding(data.verbatimTwoFlowCount, block.read_header().num_bases()));
    return;
  }
  const ReadHeader& header = block.read_header();
  header.put(w);
  const std::int64_t twoFlowCount = 2 * flow_count;
  w.bytes(block.flow_data());
  // Flow data shorter than the flow count is zero-filled: with a flow count of 400 and 600 bytes
  // of flow data, 200 zero bytes follow.
  w.zeros(twoFlowCount - static_cast<std::int64_t>(block.flow_data().size()));
  w.bytes(block.flow_index());
  w.chunks(block.bases());
  w.chunks(block.quality());
  w.zeros(blockPadding(twoFlowCount, header.num_bases()));
}

void RSFF::put(BEWriter&) const {
  // Always raises. A recovered file must be converted to an SFF before it is encoded.
  throw Failure("You should not serialize an RSFF");
}

}  // namespace Quarnel::Sequence

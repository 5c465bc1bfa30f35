// SFF files as bytes: the one place in the C++ test code where the layout of a
// common header, a read header and a read block is written down, for the tests
// and the benchmarks (it needs nothing but the standard library, so a fuzz
// target can include it too). Every record is well formed unless told otherwise:
// lengths come from the strings, padding is zero up to a multiple of 8. Any
// stored field can be given a raw value instead, so that hostile files are
// written by the same code as good ones.
//
//   fixture::CommonHeader{.numReads = 3}.bytes()              // flow TACG, key TCAG
//   fixture::CommonHeader{.numReads = 1, .headerLength = 0x8000}.bytes()
//   fixture::readBlock("r1", 4, "ACG")                          // the shared test read
//   fixture::ReadHeader{.name = "r1", .nameLength = 0xFFFF}.fixed()
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fixture {

// Big-endian integers as bytes; a value wider than the field keeps its low bits.
inline std::string be16(std::int64_t v) {
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
inline std::string be32(std::int64_t v) {
  return be16(v >> 16) + be16(v);
}
inline std::string be64(std::int64_t v) {
  return be32(v >> 32) + be32(v);
}
inline std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}
// The padding that brings n up to a multiple of 8.
inline std::size_t pad8(std::size_t n) {
  return (8 - n % 8) % 8;
}

// `n` flow characters in the order given, repeated.
inline std::string flowChars(std::size_t n, std::string_view order = "TACG") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += order[i % order.size()];
  return out;
}

struct CommonHeader {
  std::int64_t numReads = 0;
  std::string flow = "TACG";
  std::string key = "TCAG";
  std::int64_t indexOffset = 0;
  std::int64_t indexLength = 0;
  std::int64_t flowgramFormat = 1;
  // Raw values stored in place of the constants and of what the strings give.
  std::optional<std::int64_t> magic{}, version{}, headerLength{}, keyLength{}, flowLength{};
  // How many padding bytes follow the key (unset: up to a multiple of 8), and their value.
  std::optional<std::size_t> padding{};
  char padByte = '\0';

  std::size_t paddingSize() const { return padding.value_or(pad8(31 + flow.size() + key.size())); }
  // The 31 fixed bytes: magic number to flowgram format.
  std::string fixed() const {
    const auto whole = static_cast<std::int64_t>(31 + flow.size() + key.size() + paddingSize());
    return be32(magic.value_or(0x2E736666)) + be32(version.value_or(1)) + be64(indexOffset) +
           be32(indexLength) + be32(numReads) + be16(headerLength.value_or(whole)) +
           be16(keyLength.value_or(static_cast<std::int64_t>(key.size()))) +
           be16(flowLength.value_or(static_cast<std::int64_t>(flow.size()))) +
           std::string(1, static_cast<char>(flowgramFormat));
  }
  std::string bytes() const { return fixed() + flow + key + std::string(paddingSize(), padByte); }
};

struct ReadHeader {
  std::string name{};
  std::int64_t numBases = 0;
  std::int64_t clipQualLeft = 5, clipQualRight = 0, clipAdapterLeft = 0, clipAdapterRight = 0;
  // Raw values stored in place of what the name gives.
  std::optional<std::int64_t> headerLength{}, nameLength{};
  // How many padding bytes follow the name (unset: up to a multiple of 8), and their value.
  std::optional<std::size_t> padding{};
  char padByte = '\0';

  std::size_t paddingSize() const { return padding.value_or(pad8(16 + name.size())); }
  // The 16 fixed bytes: header length to right adapter clip.
  std::string fixed() const {
    const auto whole = static_cast<std::int64_t>(16 + name.size() + paddingSize());
    return be16(headerLength.value_or(whole)) +
           be16(nameLength.value_or(static_cast<std::int64_t>(name.size()))) + be32(numBases) +
           be16(clipQualLeft) + be16(clipQualRight) + be16(clipAdapterLeft) +
           be16(clipAdapterRight);
  }
  std::string bytes() const { return fixed() + name + std::string(paddingSize(), padByte); }
};

// A read block: its header, then the four data strings as stored. Nothing ties
// them to the header's base count or to the file's flow count.
struct ReadBlock {
  ReadHeader header{};
  std::string flowgram{}, flowIndex{}, bases{}, quality{};
  // How many zero bytes follow the quality values (unset: up to a multiple of 8).
  std::optional<std::size_t> padding{};

  std::string data() const { return flowgram + flowIndex + bases + quality; }
  std::string bytes() const {
    const std::string d = data();
    return header.bytes() + d + zeros(padding.value_or(pad8(d.size())));
  }
};

// The read the tests share: flow values 100, 101, ... (2 x flows bytes), flow
// index 1 per base, quality values 20 to 39 over and over.
inline ReadBlock read(std::string_view name, std::size_t flows, std::string_view bases,
                      std::int64_t clipQualLeft = 5, std::int64_t clipQualRight = 0) {
  ReadBlock b;
  b.header.name = std::string(name);
  b.header.numBases = static_cast<std::int64_t>(bases.size());
  b.header.clipQualLeft = clipQualLeft;
  b.header.clipQualRight = clipQualRight;
  for (std::size_t i = 0; i < flows; ++i) b.flowgram += be16(static_cast<std::int64_t>(100 + i));
  b.flowIndex = std::string(bases.size(), '\1');
  b.bases = std::string(bases);
  for (std::size_t i = 0; i < bases.size(); ++i) b.quality += static_cast<char>(20 + i % 20);
  return b;
}

// Well-formed records as bytes, in the shape most tests want them.
inline std::string commonHeader(std::int64_t numReads, std::string_view flow, std::string_view key,
                                std::int64_t indexOffset = 0, std::int64_t indexLength = 0) {
  return CommonHeader{.numReads = numReads,
                      .flow = std::string(flow),
                      .key = std::string(key),
                      .indexOffset = indexOffset,
                      .indexLength = indexLength}
      .bytes();
}
inline std::string readBlock(std::string_view name, std::size_t flows, std::string_view bases,
                             std::int64_t clipQualLeft = 5, std::int64_t clipQualRight = 0) {
  return read(name, flows, bases, clipQualLeft, clipQualRight).bytes();
}

}  // namespace fixture

// Helpers shared by the SFF tests (records, finder, readers, writers): small
// files of 4 flows and key TCAG made with the fixture builder, reads as values
// to compare, and the same bytes decoded in several ways and chunkings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "SffFixture.hpp"
#include "TestUtil.hpp"

namespace sfftest {

namespace fs = std::filesystem;
using Quarnel::Sequence::ReadBlock;
using Quarnel::Sequence::ReadHeader;
using Quarnel::Sequence::readSFF;
using Quarnel::Sequence::SFF;
using Quarnel::support::BEReader;
using testutil::be16;
using testutil::bytes;
using testutil::pad8;
using testutil::TempDir;

using Sizes = std::vector<std::size_t>;

// Two bytes placed right after what a decoder should consume, to see where it stopped.
inline const std::string kMarker = "\xAB\xCD";
inline constexpr std::int16_t kMarkerValue = static_cast<std::int16_t>(0xABCD);

inline const std::string kFlow = "TACG";
inline const std::string kKey = "TCAG";

// The 31 fixed bytes of a common header, every field as given (the header length too).
inline std::string headerFields(std::int64_t numReads, std::int64_t headerLength,
                                std::int64_t keyLength, std::int64_t flowLength,
                                std::uint8_t fmt = 1, std::int64_t indexOffset = 0,
                                std::int64_t indexLength = 0) {
  return fixture::CommonHeader{.numReads = numReads,
                               .indexOffset = indexOffset,
                               .indexLength = indexLength,
                               .flowgramFormat = fmt,
                               .headerLength = headerLength,
                               .keyLength = keyLength,
                               .flowLength = flowLength}
      .fixed();
}

// The 16 fixed bytes of a read header, every field as given.
inline std::string readHeaderFields(std::int64_t headerLength, std::int64_t nameLength,
                                    std::int64_t numBases, std::int64_t clipQualLeft = 5,
                                    std::int64_t clipQualRight = 0,
                                    std::int64_t clipAdapterLeft = 0,
                                    std::int64_t clipAdapterRight = 0) {
  return fixture::ReadHeader{.numBases = numBases,
                             .clipQualLeft = clipQualLeft,
                             .clipQualRight = clipQualRight,
                             .clipAdapterLeft = clipAdapterLeft,
                             .clipAdapterRight = clipAdapterRight,
                             .headerLength = headerLength,
                             .nameLength = nameLength}
      .fixed();
}

inline std::string flowChars(std::size_t n) {
  return fixture::flowChars(n, kFlow);
}

// n distinct-looking bytes (so that a shifted or reordered copy shows).
inline std::string pattern(std::size_t n, char first = 'a') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(first + i % 23);
  return out;
}

// A file of 4 flows (TACG) and key TCAG: a 40-byte common header, then the blocks.
inline constexpr std::size_t kFlows = 4;
inline constexpr std::size_t kHeaderSize = 40;
inline std::string header(std::int32_t numReads) {
  return fixture::commonHeader(numReads, kFlow, kKey);
}
inline std::string smallFile(std::int32_t numReads, const std::vector<std::string>& blocks) {
  std::string out = header(numReads);
  for (const auto& b : blocks) out += b;
  return out;
}
// A read of 4 flows: a 24-byte read header for names of 1 to 8 bytes, then
// 8 + 3 x N data bytes and their padding (7 bytes for N = 3, none for N = 8).
inline std::string block(std::string_view name, std::string_view bases) {
  return fixture::readBlock(name, kFlows, bases);
}

// Checks a decoded read against the block that block(name, bases) stores.
inline void expectRead(const ReadBlock& b, std::string_view name, std::string_view bases) {
  const std::string stored = block(name, bases);
  const std::size_t n = bases.size();
  const std::size_t data = 16 + name.size() + pad8(16 + name.size());
  const ReadHeader& h = b.read_header();
  EXPECT_EQ(h.name_length(), static_cast<std::int16_t>(name.size()));
  EXPECT_EQ(h.num_bases(), static_cast<std::int32_t>(n));
  EXPECT_EQ(h.clip_qual_left(), 5);
  EXPECT_EQ(h.clip_qual_right(), 0);
  EXPECT_EQ(h.clip_adapter_left(), 0);
  EXPECT_EQ(h.clip_adapter_right(), 0);
  EXPECT_EQ(h.read_name().view(), name);
  EXPECT_EQ(b.flow_data().view(), stored.substr(data, 8));
  EXPECT_EQ(b.flow_index().view(), stored.substr(data + 8, n));
  EXPECT_EQ(b.bases().str(), bases);
  EXPECT_EQ(b.quality().str(), stored.substr(data + 8 + 2 * n, n));
}

// Read k (from 1); using it decodes reads 1 to k - 1 first.
inline ReadBlock readAt(const SFF& file, int k) {
  auto it = file.read_blocks.begin();
  for (int i = 1; i < k; ++i) ++it;
  return *it;
}

struct DecodedWay {
  std::string how;
  SFF sff;
};

// The standard reader over the same bytes in three ways: in memory in one
// chunk, in memory in 5-byte chunks (so that fields straddle chunk boundaries),
// and from a file through readSFF.
inline std::vector<DecodedWay> decodeEveryWay(const std::string& input, const TempDir& dir) {
  std::vector<DecodedWay> out;
  out.push_back({"one chunk", SFF::get(BEReader(bytes(input))).value});
  std::vector<std::size_t> cuts;
  for (std::size_t c = 5; c < input.size(); c += 5) cuts.push_back(c);
  out.push_back({"5-byte chunks", SFF::get(BEReader(testutil::chunked(input, cuts))).value});
  const auto path = dir / "input.sff";
  testutil::writeFile(path, input);
  out.push_back({"readSFF", readSFF(path.string())});
  return out;
}

// Bytes as escaped text, so that failures show binary fields readably.
inline std::string escaped(std::string_view s) {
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
inline void PrintTo(const Read& r, std::ostream* os) {
  *os << "{name \"" << escaped(r.name) << "\", num_bases " << r.num_bases << ", flow_data \""
      << escaped(r.flow_data) << "\", flow_index \"" << escaped(r.flow_index) << "\", bases \""
      << escaped(r.bases) << "\", quality \"" << escaped(r.quality) << "\"}";
}

inline Read readOf(const ReadBlock& b) {
  return {b.read_header().read_name().str(),
          b.read_header().num_bases(),
          b.flow_data().str(),
          b.flow_index().str(),
          b.bases().str(),
          b.quality().str()};
}

// The read that fixture::read stores: flow values 100, 101, ..., flow index 1
// per base, quality 20, 21, ...
inline Read fixtureRead(std::string_view name, std::size_t flows, std::string_view bases) {
  const fixture::ReadBlock b = fixture::read(name, flows, bases);
  return {b.header.name, static_cast<std::int32_t>(b.header.numBases),
          b.flowgram,    b.flowIndex,
          b.bases,       b.quality};
}

// The read that block(name, bases) stores.
inline Read read(std::string_view name, std::string_view bases) {
  return fixtureRead(name, kFlows, bases);
}
inline std::string nameOf(int i) {
  return "IJKL000" + std::to_string(i);
}

// A read header as stored: the fixed fields (clip values 5, 6, 7, 8), the name and
// zero padding to a multiple of 8.
inline std::string readHeaderBytes(std::string_view name, std::int32_t numBases = 3) {
  return fixture::ReadHeader{.name = std::string(name),
                             .numBases = numBases,
                             .clipQualLeft = 5,
                             .clipQualRight = 6,
                             .clipAdapterLeft = 7,
                             .clipAdapterRight = 8}
      .bytes();
}

// The first 20 bytes of a candidate read header: its two lengths, zero for the number
// of bases and the clip values, and four name bytes.
inline std::string probe(std::int64_t headerLength, std::int64_t nameLength,
                         std::string_view name4) {
  return fixture::ReadHeader{.name = std::string(name4),
                             .clipQualLeft = 0,
                             .headerLength = headerLength,
                             .nameLength = nameLength,
                             .padding = 0}
      .bytes();
}

inline std::vector<std::size_t> every(std::size_t n, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = n; at < size; at += n) cuts.push_back(at);
  return cuts;
}

// Ways to cut `size` bytes into chunks: whole, in chunks of several fixed sizes (1
// byte included), cut once at every offset, and with a 1-byte chunk at every offset.
inline std::vector<std::vector<std::size_t>> manyChunkings(std::size_t size) {
  std::vector<std::vector<std::size_t>> out{{}};
  for (std::size_t n : {1, 2, 3, 5, 8, 13, 19, 20, 21}) out.push_back(every(n, size));
  for (std::size_t c = 1; c < size; ++c) out.push_back({c});
  for (std::size_t c = 1; c + 1 < size; ++c) out.push_back({c, c + 1});
  return out;
}

inline std::string describe(const std::vector<std::size_t>& cuts) {
  std::string out = "chunks cut at {";
  for (std::size_t c : cuts) out += std::to_string(c) + " ";
  return out + "}";
}

// A directory of its own for each use, under one removed when the process ends.
inline fs::path scratchDir() {
  static testutil::TempDir root;
  static int next = 0;
  fs::path dir = root / std::to_string(++next);
  fs::create_directory(dir);
  return dir;
}
inline fs::path scratchFile(std::string_view name, std::string_view contents) {
  fs::path p = scratchDir() / name;
  testutil::writeFile(p, contents);
  return p;
}

}  // namespace sfftest

// SFF (Standard Flowgram Format) files: the records, their decoders and
// encoders, the plain reader, the recovering reader that finds each read after
// the first by its header, and the writers.
//
// Records are immutable values that share their storage: copying one is cheap,
// and a byte string in a record may be a view into the input chunk it was read
// from. Decoded records arrive before their fields are read: each field is
// decoded on its first use, from the start of the record up to that field, and
// keeps its value; a field whose decoding failed raises the same failure at every
// later use, while the fields decoded before it stay usable. A common header
// checks its magic number and version before any field behind them.
//
// Decoders take a big-endian reader positioned at the start of what they decode
// and leave it at the state after it. That state may still be pending (it needs
// the fields not yet decoded); it is computed, and its failures raised, when the
// next decoder reads from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/BEReader.hpp"
#include "support/BEWriter.hpp"
#include "support/ByteString.hpp"
#include "support/ChunkedBytes.hpp"
#include "support/File.hpp"
#include "support/LazySeq.hpp"

namespace Quarnel::Sequence {

using support::BEReader;
using support::BEWriter;
using support::ByteString;
using support::ChunkedBytes;

inline constexpr std::int32_t sffMagic = 0x2E736666;  // ".sff"
inline constexpr std::array<std::int32_t, 1> supportedVersions{1};

// The common header of a file. The magic number, version and header length of
// the file are not held: the decoder checks the first two and uses the third only
// to skip the padding; the encoder writes constants and a recomputed length.
class CommonHeader {
 public:
  CommonHeader(std::int64_t index_offset, std::int32_t index_length, std::int32_t num_reads,
               std::int16_t key_length, std::int16_t flow_length, std::uint8_t flowgram_fmt,
               ByteString flow, ByteString key);

  std::int64_t index_offset() const;
  std::int32_t index_length() const;
  std::int32_t num_reads() const;
  std::int16_t key_length() const;
  std::int16_t flow_length() const;
  std::uint8_t flowgram_fmt() const;
  ByteString flow() const;
  ByteString key() const;

  // Reads nothing yet: every field is decoded on first use. `r` is left pending
  // on the rest of the header, its padding included.
  static CommonHeader get(BEReader& r);
  // Writes index offset 0 and index length 0 (no index follows), the header
  // length recomputed from the flow and key lengths, and zero padding.
  void put(BEWriter& w) const;

  struct Impl;

 private:
  explicit CommonHeader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One read's header. The read header length of the file is not held.
class ReadHeader {
 public:
  ReadHeader(std::int16_t name_length, std::int32_t num_bases, std::int16_t clip_qual_left,
             std::int16_t clip_qual_right, std::int16_t clip_adapter_left,
             std::int16_t clip_adapter_right, ByteString read_name);

  std::int16_t name_length() const;
  std::int32_t num_bases() const;
  std::int16_t clip_qual_left() const;
  std::int16_t clip_qual_right() const;
  std::int16_t clip_adapter_left() const;
  std::int16_t clip_adapter_right() const;
  ByteString read_name() const;

  // Reads nothing yet; `r` is left pending on the rest of the header and its padding.
  static ReadHeader get(BEReader& r);
  // Writes the header with its length recomputed from `name_length` and zero padding.
  void put(BEWriter& w) const;

  struct Impl;

 private:
  explicit ReadHeader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One read. Nothing checks that the strings agree with the header's counts:
// trimming, for one, keeps the header of the untrimmed read.
class ReadBlock {
 public:
  ReadBlock(ReadHeader read_header, ByteString flow_data, ByteString flow_index, ChunkedBytes bases,
            ChunkedBytes quality)
      : read_header_(std::move(read_header)),
        flow_data_(std::move(flow_data)),
        flow_index_(std::move(flow_index)),
        bases_(std::move(bases)),
        quality_(std::move(quality)) {}

  const ReadHeader& read_header() const { return read_header_; }
  const ByteString& flow_data() const { return flow_data_; }
  const ByteString& flow_index() const { return flow_index_; }
  const ChunkedBytes& bases() const { return bases_; }
  const ChunkedBytes& quality() const { return quality_; }

 private:
  ReadHeader read_header_;
  ByteString flow_data_;
  ByteString flow_index_;
  ChunkedBytes bases_;
  ChunkedBytes quality_;
};

// The reads of a file in file order, each decoded when first used.
using ReadBlocks = support::LazySeq<ReadBlock>;

// A whole file; its parts are taken by position.
struct SFF {
  CommonHeader common_header;
  ReadBlocks read_blocks;

  // The standard reader: the common header, then max(num_reads, 0) reads, each
  // decoded where it stands. `r` is left pending on the state after the last
  // read's padding.
  static SFF get(BEReader& r);
  // The common header, then every read block in order.
  void put(BEWriter& w) const&;
  // The same, letting each block go once it is written: a file nobody else
  // holds is encoded in constant memory.
  void put(BEWriter& w) &&;
};

// A read block with the flow count of its file, as the block encoder takes it.
struct RBI {
  std::int64_t flow_count;
  ReadBlock block;

  // A read block is never decoded on its own: this always fails.
  [[noreturn]] static RBI get(BEReader& r);
  void put(BEWriter& w) const;
};

// The result of the recovering reader.
class RSFF {
 public:
  explicit RSFF(SFF unRecovered) : unRecovered_(std::move(unRecovered)) {}
  const SFF& unRecovered() const& { return unRecovered_; }
  SFF unRecovered() && { return std::move(unRecovered_); }

  // The recovering reader (see recoverSFF); `r` is left pending on the state
  // after the last read's padding.
  static RSFF get(BEReader& r);
  // Fails with "You should not serialize an RSFF".
  [[noreturn]] void put(BEWriter& w) const;

 private:
  SFF unRecovered_;
};

// The first 20 bytes of a candidate read header, the name cut to its first four
// bytes (whatever the name length says).
class PartialReadHeader {
 public:
  PartialReadHeader(std::int16_t pread_header_lenght, std::int16_t pname_length,
                    std::int32_t pnum_bases, std::int16_t pclip_qual_left,
                    std::int16_t pclip_qual_right, std::int16_t clip_adapter_left,
                    std::int16_t pclip_adapter_right, ByteString pread_name);

  std::int16_t _pread_header_lenght() const;
  std::int16_t _pname_length() const;
  std::int32_t _pnum_bases() const;
  std::int16_t _pclip_qual_left() const;
  std::int16_t _pclip_qual_right() const;
  std::int16_t _clip_adapter_left() const;
  std::int16_t _pclip_adapter_right() const;
  ByteString _pread_name() const;

  // Reads nothing yet; `r` is left pending on the rest of the 20 bytes.
  static PartialReadHeader get(BEReader& r);
  // Fails with "You should not serialize a PartialReadHeader".
  [[noreturn]] void put(BEWriter& w) const;

  struct Impl;

 private:
  explicit PartialReadHeader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// ---- The standard reader -------------------------------------------------

// One read where it stands: its header, a flowgram of 2 x flowCount bytes, the
// flow index, bases and quality values (the last two cut short at the end of the
// input without failing). The read's zero padding is owed by `r` and taken when
// the next read is decoded, so a short padding fails that read, not this one.
ReadBlock getReadBlock(std::int64_t flowCount, BEReader& r);

// Runs `count()` decoders one after another, the k-th (from 1) being
// decode(k, ·), each on first use of its value. `r` is left pending on the state
// after the last one.
template <class T>
support::LazySeq<T> decodeInSequence(std::function<std::int64_t()> count,
                                     std::function<T(std::int64_t, BEReader&)> decode, BEReader& r);
// The same over a list of decoders.
template <class T>
support::LazySeq<T> decodeInSequence(std::vector<std::function<T(BEReader&)>> decoders,
                                     BEReader& r);

// Opens the file (a failed open is raised at once) and returns its SFF record,
// decoded with SFF::get as its values are used.
SFF readSFF(const std::string& path);

// ---- The read-header finder and the recovering reader ----------------------

// The first four bytes of a name as characters, fewer when it is shorter.
std::string namePrefix(const ByteString& name);
// Whether the name bytes begin with the prefix (at most its first 4 characters
// are compared, as bytes, with no case folding; an empty prefix matches all).
bool namePrefixMatches(const ByteString& name, std::string_view prefix);
// From the window (at most 20 bytes taken from the input just before `r`),
// moves one byte at a time until 20 bytes form a plausible read header: a
// header length of at least 20, a name length above zero and a name beginning
// with `prefix`. Yields that header, decoded on use from its own bytes (failure
// positions count from its first byte), with `r` just after its last byte.
ReadHeader findReadHeader(std::string_view prefix, const ChunkedBytes& window, BEReader& r);
// The expected prefix of every read after the first.
std::string readNamePrefix(const ReadBlock& first);
// One read after the first: a 20-byte window, the header that findReadHeader
// accepts, then the read's data as getReadBlock decodes them.
ReadBlock getRecoveredRead(std::int64_t flowCount, std::int64_t twoFlowCount,
                           std::string_view prefix, BEReader& r);
// Opens the file (a failed open is raised at once) and returns what the
// recovering reader makes of it: the common header, the first read as stored,
// then max(num_reads, 1) - 1 reads each found by its header.
SFF recoverSFF(const std::string& path);

// ---- Writers ----------------------------------------------------------------

// Opens `path` as a support::OutputFile (a new file that replaces it when
// closed), then streams the encoding of `file` into it as the reads are
// decoded. On a failure the file keeps every chunk handed out before it, is
// closed (and so put in place), and the failure goes on; when writing those
// chunks fails, that failure came first and is the one that goes on.
void writeSFF(const std::string& path, SFF file);
// Writes the header and then each block on an encoder of its own, counting the
// blocks, then overwrites the read count (bytes 20 to 23) with that count
// before the file is put in place.
std::int64_t writeSFFPrime(const std::string& path, SFF file);
// The block loop of writeSFFPrime: writes every block in order and counts them
// (a 32-bit count that wraps).
std::int32_t writeReadsCounting(support::OutputFile& out, std::int64_t flowCount,
                                ReadBlocks blocks);
// Reads `path` with readSFF and writes it again to `path` + ".out".
void convert(const std::string& path);

// ---- Templates ----------------------------------------------------------------

namespace detail {
template <class T>
class SequenceEnd final : public support::PendingState {
 public:
  explicit SequenceEnd(support::LazySeq<T> seq) : seq_(std::move(seq)) {}
  BEReader resolve() override { return seq_.endState(); }

 private:
  support::LazySeq<T> seq_;
};
}  // namespace detail

template <class T>
support::LazySeq<T> decodeInSequence(std::function<std::int64_t()> count,
                                     std::function<T(std::int64_t, BEReader&)> decode,
                                     BEReader& r) {
  support::LazySeq<T> seq(std::move(count), std::move(decode), std::move(r));
  r = BEReader::pending(std::make_shared<detail::SequenceEnd<T>>(seq));
  return seq;
}

template <class T>
support::LazySeq<T> decodeInSequence(std::vector<std::function<T(BEReader&)>> decoders,
                                     BEReader& r) {
  auto shared =
      std::make_shared<const std::vector<std::function<T(BEReader&)>>>(std::move(decoders));
  return decodeInSequence<T>([shared] { return static_cast<std::int64_t>(shared->size()); },
                             [shared](std::int64_t k, BEReader& in) {
                               return (*shared)[static_cast<std::size_t>(k - 1)](in);
                             },
                             r);
}

}  // namespace Quarnel::Sequence

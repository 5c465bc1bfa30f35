// The big-endian reader: a cursor over an input (a file read in chunks on
// demand, or an in-memory chunked byte string) with a running signed 64-bit byte
// position.
//
// Every read happens where it is called: it advances the cursor, or it fails
// and leaves the cursor as it was. The position is the sum of all byte counts
// asked for since the start of the input, whatever was delivered: an up-to read
// that came back short, or a count of zero or less (which takes nothing and
// moves the position by that count, backwards when negative), still moves it by
// the full count. A failed exact read reports "too few bytes. Failed reading at
// byte position P" with P the position after the read.
//
// A reader is a cheap value (a shared pointer, a chunk, an offset, a position):
// copies read the same input independently. A reader holds only the input chunk
// it is in and reads the next one from the source, at its offset, when it gets
// there (an in-memory input of several chunks is read through a source too), so
// no reader keeps chunks for another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"

namespace Quarnel::support {

// Produces the bytes of an input a chunk at a time, each only when asked for.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The bytes from input offset `offset` on, at most a chunk; empty at the end.
  // It may be asked for any offset, any number of times: every reader, and
  // every copy of one, reads the chunks it reaches.
  virtual ByteString read(std::int64_t offset) = 0;
  // The same, for a reader that looks at every byte it is given (a scan): a
  // source that reads ahead on another thread leaves such bytes to the reader,
  // whose own cache then holds them.
  virtual ByteString readToScan(std::int64_t offset) { return read(offset); }
  // Exactly the n bytes from `offset` in one string, when the source can (a
  // regular file can for a span longer than its chunks: it is mapped, not read
  // in); empty otherwise, and the reader takes the bytes from its chunks.
  virtual ByteString readExactly(std::int64_t /*offset*/, std::int64_t /*n*/) { return {}; }
  // The input's size, or `end` when it holds at least that much, when the
  // source can tell without handing out the bytes (a file, from its status at
  // this moment; a stream kept in a file, by keeping it up to `end`), so that a
  // read asking for more fails at once instead of first taking in the rest.
  virtual std::optional<std::int64_t> sizeUpTo(std::int64_t /*end*/) { return std::nullopt; }
  // Raises the failure of a read that found fewer bytes than sizeUpTo() said
  // were there, at reader position `position`.
  [[noreturn]] virtual void cutShort(std::int64_t position);
};

[[noreturn]] void throwTooFewBytes(std::int64_t position);

class BEReader {
 public:
  // An empty input at position 0.
  BEReader() = default;
  // An in-memory input, counting from 0 at its first byte.
  explicit BEReader(const ChunkedBytes& input);
  // One in-memory string: a reader that allocates nothing.
  explicit BEReader(ByteString input) : chunk_(std::move(input)) {}
  // An input whose chunks `source` produces on demand.
  explicit BEReader(std::shared_ptr<ChunkSource> source);

  std::int64_t position() const { return position_; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed<1>()); }
  std::int16_t i16() { return static_cast<std::int16_t>(fixed<2>()); }
  std::int32_t i32() { return static_cast<std::int32_t>(fixed<4>()); }
  std::int64_t i64() { return static_cast<std::int64_t>(fixed<8>()); }

  // Exactly n bytes, sharing the input's storage when they lie in one chunk.
  ByteString exact(std::int64_t n);
  // Up to n bytes: what is there, never failing.
  ChunkedBytes upTo(std::int64_t n);
  // An exact read of n bytes whose bytes are discarded; nothing is copied, and
  // a source that knows its size (a file) is not read across the skipped bytes.
  void skip(std::int64_t n);

  // The bytes that follow the cursor in the current chunk, sharing its storage,
  // reading the next chunk if the current one is used up; empty only at the end
  // of the input. Together with consume(), this is how a scan looks at the input
  // in place; `scanning` says that the caller looks at every byte
  // (ChunkSource::readToScan).
  ByteString contiguous(bool scanning = false);
  // Takes k of the bytes contiguous() returned, advancing the position by k.
  void consume(std::size_t k) {
    offset_ += k;
    position_ += static_cast<std::int64_t>(k);
  }

 private:
  std::size_t here() const { return chunk_.size() - offset_; }
  // The cursor's offset in the input (the position also counts bytes asked for
  // past the end).
  std::int64_t inputOffset() const { return chunkStart_ + static_cast<std::int64_t>(offset_); }
  // The next n bytes, which go past this chunk, as one string from the source
  // (ChunkSource::readExactly), the cursor moved past them; empty where the
  // source cannot give them so.
  ByteString spanFromSource(std::int64_t n);
  // Moves to the next non-empty chunk when the current one is used up; false at
  // the end. A source's failure leaves the reader as it was, to read again.
  bool refill(bool scanning = false);
  // Whether at least n bytes remain.
  bool has(std::int64_t n);
  // Moves the cursor n bytes on; they must be there. Past this chunk it jumps
  // to the target, whose chunk is read by the first read that needs it.
  void advance(std::int64_t n);
  // Copies exactly out.size() bytes, which must be there, advancing the cursor.
  void copyOut(std::span<std::uint8_t> out);
  template <int Width>
  std::uint64_t fixed();

  ByteString chunk_;                     // the chunk the cursor is in
  std::size_t offset_ = 0;               // within chunk_
  std::int64_t chunkStart_ = 0;          // where chunk_ starts in the input
  std::shared_ptr<ChunkSource> source_;  // what follows chunk_; null when nothing does
  std::int64_t position_ = 0;
};

}  // namespace Quarnel::support

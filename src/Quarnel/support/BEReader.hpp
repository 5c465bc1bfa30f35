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
// A reader is a cheap value (a shared pointer, an offset, a position): copies
// read the same input independently. A reader holds only the input chunk it is
// in. Chunks of an input that can be read again at any offset (every file:
// openInput keeps a stream in a temporary file) are read afresh by whoever
// reaches them, so no reader keeps the chunks after its own; chunks of a source
// that cannot be read again are read once and linked, so a reader keeps what
// follows it for readers behind it.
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
  // A source that cannot be read again (rereadable() false) is asked for each
  // offset once, in order.
  virtual ByteString read(std::int64_t offset) = 0;
  // The same, for a reader that looks at every byte it is given (a scan): a
  // source that reads ahead on another thread leaves such bytes to the reader,
  // whose own cache then holds them.
  virtual ByteString readToScan(std::int64_t offset) { return read(offset); }
  // Whether any offset can be read again later.
  virtual bool rereadable() const { return false; }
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

// One chunk of an input, at its offset in the input. The link to the next chunk
// is kept only for sources that cannot be read again.
class ChunkNode {
 public:
  ChunkNode(ByteString data, std::int64_t offset, std::shared_ptr<ChunkSource> source)
      : data_(std::move(data)), offset_(offset), source_(std::move(source)) {}
  // A node of an in-memory input, linked to the next one.
  ChunkNode(ByteString data, std::int64_t offset, std::shared_ptr<ChunkNode> next)
      : data_(std::move(data)), offset_(offset), next_(std::move(next)), linked_(true) {}
  ChunkNode(const ChunkNode&) = delete;
  ChunkNode& operator=(const ChunkNode&) = delete;
  ~ChunkNode();

  const ByteString& data() const { return data_; }
  std::int64_t offset() const { return offset_; }
  const std::shared_ptr<ChunkSource>& source() const { return source_; }
  // The node after this one, null at the end of the input, read for a scan
  // when `scanning`. A failed read raises its failure and is tried again at
  // the next call.
  std::shared_ptr<ChunkNode> next(bool scanning = false);

 private:
  ByteString data_;
  std::int64_t offset_;
  std::shared_ptr<ChunkSource> source_;
  std::shared_ptr<ChunkNode> next_;
  bool linked_ = false;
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
  // a file that can be read again is not read across the skipped bytes.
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
  // past the end); the reader must have a node.
  std::int64_t inputOffset() const { return node_->offset() + static_cast<std::int64_t>(offset_); }
  // The next n bytes, which go past this chunk, as one string from the source
  // (ChunkSource::readExactly), the cursor moved past them; empty where the
  // source cannot give them so.
  ByteString spanFromSource(std::int64_t n);
  // Moves to the next non-empty chunk when the current one is used up; false at the end.
  bool refill(bool scanning = false);
  // Whether at least n bytes remain.
  bool has(std::int64_t n);
  // Moves the cursor n bytes on; they must be there.
  void advance(std::int64_t n);
  // Copies exactly out.size() bytes, which must be there, advancing the cursor.
  void copyOut(std::span<std::uint8_t> out);
  template <int Width>
  std::uint64_t fixed();

  ByteString chunk_;                 // the chunk the cursor is in
  std::shared_ptr<ChunkNode> node_;  // its node, for what follows; null when nothing does
  std::size_t offset_ = 0;           // within chunk_
  std::int64_t position_ = 0;
};

}  // namespace Quarnel::support

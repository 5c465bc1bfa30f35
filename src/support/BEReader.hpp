// The big-endian reader: decodes an input (a file read in chunks on demand, or an
// in-memory chunked byte string) with a running signed 64-bit byte position.
//
// The position is the sum of all byte counts asked for since the start of the
// input, whatever was delivered: an up-to read that came back short, or a
// count of zero or less (which takes nothing and moves the position by that
// count, backwards when negative), still moves it by the full count. A failed
// exact read reports "too few bytes. Failed reading at byte position P" with P
// the position after the read, and leaves the reader as it was.
//
// A reader is a cheap value (a shared pointer, two offsets): copies read the
// same input independently. It only holds on to the input from its own place
// onwards, so a reader that moves forward lets the chunks behind it go.
//
// A reader may be pending: its state is still to be computed by whoever
// decoded the bytes before it (a header whose last fields have not been read
// yet), and its first use computes it. A reader may also owe a skip: bytes
// that an exact read must discard before anything else is read, so that a
// padding failure surfaces when the next value is read, not when it is owed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/ByteString.hpp"
#include "support/ChunkedBytes.hpp"

namespace support {

// Produces the chunks of an input, one per call, each only when asked for.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next chunk; an empty one marks the end of the input, after which the
  // source is never asked again.
  virtual ByteString next() = 0;
  // How many bytes are still to come, when the source can tell without reading
  // them (a regular file can), so that a read asking for more than the input
  // holds fails at once instead of first taking in the rest of the input.
  virtual std::optional<std::int64_t> remaining() { return std::nullopt; }
};

// One chunk of an input and the link to the rest, read on first demand.
// Shared by every reader that has reached it; the chain is freed from the front
// as readers move past it.
class ChunkNode {
 public:
  ChunkNode(ByteString data, std::shared_ptr<ChunkSource> source)
      : data_(std::move(data)), source_(std::move(source)) {}
  ChunkNode(ByteString data, std::shared_ptr<ChunkNode> next)
      : data_(std::move(data)), next_(std::move(next)) {}
  ChunkNode(const ChunkNode&) = delete;
  ChunkNode& operator=(const ChunkNode&) = delete;
  ~ChunkNode();

  const ByteString& data() const { return data_; }
  // The node after this one, null at the end of the input; reads it first if
  // it has not been read yet.
  const std::shared_ptr<ChunkNode>& next();
  // The bytes after this node when the rest is still to be read and its
  // source can tell their number; nullopt otherwise.
  std::optional<std::int64_t> unreadRemaining() const {
    return source_ ? source_->remaining() : std::nullopt;
  }

 private:
  ByteString data_;
  std::shared_ptr<ChunkNode> next_;
  std::shared_ptr<ChunkSource> source_;  // set while next_ is still to be read
};

class BEReader;

// The state of a reader that is still to be computed (see the file comment).
class PendingState {
 public:
  virtual ~PendingState() = default;
  // Computes the state; a failure is raised again at every later call.
  virtual BEReader resolve() = 0;
  // The reader this state still reads from when resolved, if it holds one:
  // lazy records decoded one after another form chains of pending states, which
  // the reader resolves and frees from the far end instead of recursing.
  virtual BEReader* source() { return nullptr; }
  // Whether nobody but this state can reach source(), so that it may be
  // dismantled when this state goes.
  virtual bool ownsSource() const { return false; }
};

[[noreturn]] void throwTooFewBytes(std::int64_t position);

class BEReader {
 public:
  // An empty input at position 0.
  BEReader() = default;
  BEReader(const BEReader&) = default;
  BEReader(BEReader&&) = default;
  BEReader& operator=(const BEReader&) = default;
  BEReader& operator=(BEReader&&) = default;
  ~BEReader();
  // An in-memory input, counting from 0 at its first byte.
  explicit BEReader(const ChunkedBytes& input);
  explicit BEReader(const ByteString& input) : BEReader(ChunkedBytes(input)) {}
  // An input whose chunks `source` produces on demand.
  explicit BEReader(std::shared_ptr<ChunkSource> source);
  // A reader whose state `state` computes at its first use.
  static BEReader pending(std::shared_ptr<PendingState> state);

  // The byte position (computing a pending state first, and taking an owed skip).
  std::int64_t position();

  std::uint8_t u8();
  std::int16_t i16();
  std::int32_t i32();
  std::int64_t i64();

  // Exactly n bytes, sharing the input's storage when they lie in one chunk.
  ByteString exact(std::int64_t n);
  // Up to n bytes: what is there, never failing.
  ChunkedBytes upTo(std::int64_t n);
  // An exact read of n bytes whose bytes are discarded; nothing is copied.
  void skip(std::int64_t n);
  // Owes a skip of n bytes, taken before the next read (see the file comment).
  void deferSkip(std::int64_t n);

  // The bytes that follow the cursor in the current chunk, reading the next
  // chunk if the current one is used up; empty only at the end of the input.
  // Together with consume(), this is how a scan looks at the input in place.
  // The span stays valid while this reader (or a copy) holds the chunk, that is
  // until a later read moves past it.
  std::span<const std::uint8_t> contiguous();
  // Takes k of the bytes contiguous() returned, advancing the position by k.
  void consume(std::size_t k);

 private:
  void settle() {
    if (pending_ || owed_ != 0) settleSlow();
  }
  void settleSlow();
  std::size_t here() const { return node_ ? node_->data().size() - offset_ : 0; }
  // Moves to the next non-empty chunk when the current one is used up; false at the end.
  bool refill();
  // Whether at least n bytes remain (reading chunks as far as needed).
  bool has(std::int64_t n);
  // Copies exactly out.size() bytes, which must be there, advancing the cursor.
  void copyOut(std::span<std::uint8_t> out);
  // Fixed-width big-endian integer of `Width` bytes.
  template <int Width>
  std::uint64_t fixed();

  std::shared_ptr<ChunkNode> node_;  // null: the end of the input
  std::size_t offset_ = 0;           // within node_'s data
  std::int64_t position_ = 0;
  std::int64_t owed_ = 0;
  std::shared_ptr<PendingState> pending_;
};

}  // namespace support

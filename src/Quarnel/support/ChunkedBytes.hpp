// An immutable byte sequence held as a list of byte-string chunks. Lengths are
// signed 64-bit; the contents never depend on where the chunk boundaries fall,
// and empty chunks are never stored. A string of one chunk (the usual case)
// holds it in place, without a list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Quarnel/support/ByteString.hpp"

namespace Quarnel::support {

class ChunkedBytes {
 public:
  ChunkedBytes() = default;
  explicit ChunkedBytes(std::vector<ByteString> chunks);
  explicit ChunkedBytes(ByteString chunk);

  // Appends a chunk without copying its bytes; an empty chunk is dropped.
  void append(ByteString chunk);

  std::span<const ByteString> chunks() const {
    return many_.empty() ? std::span<const ByteString>(&one_, one_.empty() ? 0 : 1)
                         : std::span<const ByteString>(many_);
  }
  std::int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The contents in one string (a copy: for tests, names and small values).
  std::string str() const;
  // The contents as one byte string: shares the chunk when there is just one.
  ByteString flatten() const;

  // The first n bytes, and all but the first n, clamped to [0, size()]. Only
  // the chunk at the cut is re-sliced; no byte is copied.
  ChunkedBytes take(std::int64_t n) const;
  ChunkedBytes drop(std::int64_t n) const;

  // Equal contents, wherever the chunk boundaries fall; compares in place.
  friend bool operator==(const ChunkedBytes& a, const ChunkedBytes& b);

 private:
  ByteString one_;                // the only chunk, while there is at most one
  std::vector<ByteString> many_;  // every chunk, once there are two or more
  std::int64_t size_ = 0;
};

}  // namespace Quarnel::support

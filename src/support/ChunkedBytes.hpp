// An immutable byte sequence held as a list of byte-string chunks. Lengths are
// signed 64-bit; the contents never depend on where the chunk boundaries fall,
// and empty chunks are never stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ByteString.hpp"

namespace support {

class ChunkedBytes {
 public:
  ChunkedBytes() = default;
  explicit ChunkedBytes(std::vector<ByteString> chunks);
  explicit ChunkedBytes(ByteString chunk);

  // Appends a chunk without copying its bytes; an empty chunk is dropped.
  void append(ByteString chunk);

  const std::vector<ByteString>& chunks() const { return chunks_; }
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
  std::vector<ByteString> chunks_;
  std::int64_t size_ = 0;
};

}  // namespace support

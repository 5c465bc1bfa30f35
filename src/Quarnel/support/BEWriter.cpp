/*
 * Out-of-line half of the big-endian writer. handOut() sends the buffer's unhanded bytes, those
 * from handed_ up to used_, to the sink. Every method that sends a string of its own calls it
 * first, so chunks reach the sink in the order they were written. used_ and handed_ only grow
 * until freshBuffer() swaps in a new buffer and resets both.
 */
#include "Quarnel/support/BEWriter.hpp"

#include <algorithm>
#include <cstring>

namespace Quarnel::support {

void BEWriter::handOut() {
  if (used_ == handed_) return;
  // The chunk shares buffer_'s ownership, so it stays valid after freshBuffer() replaces the
  // buffer. With handed_ 4 and used_ 10 it holds bytes 4 to 9.
  ByteString chunk(buffer_, buffer_.get() + handed_, used_ - handed_);
  handed_ = used_;
  sink_(chunk);
}

void BEWriter::freshBuffer() {
  handOut();
  // A new allocation, not a reuse: chunks already handed out still view the old bytes, which must
  // never change.
  buffer_.reset(new std::uint8_t[kBufferSize]);
  used_ = handed_ = 0;
}

void BEWriter::zeros(std::int64_t n) {
  while (n > 0) {
    if (used_ == kBufferSize) freshBuffer();
    // k is capped by the room left. With used_ 32750 and n 5, two bytes go here and three into a
    // fresh buffer.
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, kBufferSize - used_));
    std::memset(buffer_.get() + used_, 0, k);
    used_ += k;
    n -= static_cast<std::int64_t>(k);
  }
}

void BEWriter::skipValues(std::initializer_list<std::size_t> widths) {
  handOut();
  for (std::size_t width : widths) {
    if (kBufferSize - used_ < width) freshBuffer();
    used_ += width;
    // Skipped room counts as handed out, so its unwritten bytes never reach the sink.
    handed_ = used_;
  }
}

void BEWriter::skipZeros(std::int64_t n) {
  handOut();
  while (n > 0) {
    if (used_ == kBufferSize) freshBuffer();
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, kBufferSize - used_));
    used_ += k;
    handed_ = used_;
    n -= static_cast<std::int64_t>(k);
  }
}

void BEWriter::bytes(const ByteString& s) {
  // Returns before handOut(), so an empty string neither sends nor ends the buffered chunk.
  if (s.empty()) return;
  handOut();
  sink_(s);
}

void BEWriter::chunks(const ChunkedBytes& s) {
  handOut();
  for (const auto& c : s.chunks()) sink_(c);
}

std::vector<ByteString> encodeToChunks(const std::function<void(BEWriter&)>& encode) {
  std::vector<ByteString> out;
  BEWriter w([&out](const ByteString& c) { out.push_back(c); });
  encode(w);
  // Without this the bytes still buffered would be lost.
  w.finish();
  return out;
}

}  // namespace Quarnel::support

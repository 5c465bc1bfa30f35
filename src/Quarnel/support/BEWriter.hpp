// The big-endian writer. Integers and single bytes are copied into a buffer of
// 32752 bytes; byte strings and chunked byte strings are handed out uncopied as
// chunks of their own, each preceded by the buffer's filled part. The filled part
// also leaves when a value does not fit in what is left of the buffer (a fresh
// buffer follows; a value never straddles two) and at finish(). Handing out a
// filled part does not give its space back: later bytes go after it in the same
// buffer. No chunk handed out is empty, and none changes afterwards.
//
// Every chunk goes to the sink the moment it is handed out. Bytes still in the
// buffer when a failure ends the encoding are never handed out: a writer that is
// destroyed without finish() drops them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/Endian.hpp"

namespace Quarnel::support {

class BEWriter {
 public:
  static constexpr std::size_t kBufferSize = 32752;
  using Sink = std::function<void(const ByteString&)>;

  explicit BEWriter(Sink sink) : sink_(std::move(sink)) {}
  BEWriter(const BEWriter&) = delete;
  BEWriter& operator=(const BEWriter&) = delete;

  void u8(std::uint8_t v) { put<1>(v); }
  void i16(std::int16_t v) { put<2>(static_cast<std::uint16_t>(v)); }
  void i32(std::int32_t v) { put<4>(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { put<8>(static_cast<std::uint64_t>(v)); }
  // n zero bytes, each appended as a single byte (n <= 0 appends nothing).
  void zeros(std::int64_t n);
  void bytes(const ByteString& s);
  void chunks(const ChunkedBytes& s);
  // The final hand-out of an encoding.
  void finish() { handOut(); }

  // For bytes that a string handed out next carries already: the room that
  // i16()/i32() of each of the `widths`, or zeros(n), would take in the buffer is
  // taken, and counts as handed out. What the buffer held is handed out first.
  // The buffer then fills as if those values had been put, so that an encoder
  // that hands out a value's bytes whole leaves the same bytes unhanded at
  // every point.
  void skipValues(std::initializer_list<std::size_t> widths);
  void skipZeros(std::int64_t n);

 private:
  template <std::size_t Width>
  void put(std::uint64_t v) {
    if (kBufferSize - used_ < Width) freshBuffer();
    storeBE<Width>(buffer_.get() + used_, v);
    used_ += Width;
  }
  void handOut();
  void freshBuffer();

  Sink sink_;
  std::shared_ptr<std::uint8_t[]> buffer_{new std::uint8_t[kBufferSize]};
  std::size_t used_ = 0;    // bytes appended to buffer_
  std::size_t handed_ = 0;  // bytes of buffer_ already handed out
};

// The chunks of one encoding, gathered in order (for tests and in-memory use).
std::vector<ByteString> encodeToChunks(const std::function<void(BEWriter&)>& encode);

}  // namespace Quarnel::support

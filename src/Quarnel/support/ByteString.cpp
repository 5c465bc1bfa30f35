/*
 * Out-of-line ByteString members: copying into a new buffer, slicing, and joining two adjacent
 * views. Both slicing and joining only move start_ and size_ over the shared buffer.
 */
#include "Quarnel/support/ByteString.hpp"

#include <algorithm>
#include <cstring>

namespace Quarnel::support {

ByteString ByteString::copy(std::span<const std::uint8_t> bytes) {
  return make(bytes.size(),
              [&](std::uint8_t* out) { std::memcpy(out, bytes.data(), bytes.size()); });
}

ByteString ByteString::copy(std::string_view text) {
  return copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

const std::uint8_t* ByteString::mapped() const {
  // Only a string with a file has anything to map; otherwise this is null.
  return file_ ? file_->memory() + start_ : nullptr;
}

ByteString ByteString::slice(std::size_t offset, std::size_t length) const {
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  // An empty result drops the owner, so it keeps no buffer alive. For size 8, slice(5, 10) gives 3
  // bytes and slice(20, 1) gives none.
  if (length == 0) return {};
  ByteString out = *this;
  out.start_ += offset;
  out.size_ = length;
  return out;
}

std::optional<ByteString> ByteString::adjacent(const ByteString& a, const ByteString& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  // Both must view the same owner and file, and b must start exactly where a ends.
  if (a.owner_ != b.owner_ || a.file_ != b.file_ || a.start_ + a.size_ != b.start_)
    return std::nullopt;
  ByteString out = a;
  out.size_ += b.size_;
  return out;
}

}  // namespace Quarnel::support

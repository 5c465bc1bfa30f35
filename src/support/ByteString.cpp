/*
 * Makes byte strings by copying bytes into a new shared buffer, or by slicing one so that the
 * slice shares its owner.
 */
#include "support/ByteString.hpp"

#include <algorithm>
#include <cstring>

namespace support {

ByteString ByteString::copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[bytes.size()]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = buffer.get();
  return ByteString(std::move(buffer), data, bytes.size());
}

ByteString ByteString::copy(std::string_view text) {
  return copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

ByteString ByteString::slice(std::size_t offset, std::size_t length) const {
  // Clamps both values, so size 10 with slice(8, 5) gives 2 bytes, and an empty result holds no
  // owner.
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  if (length == 0) return {};
  return ByteString(owner_, data_ + offset, length);
}

}  // namespace support

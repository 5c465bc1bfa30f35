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

ByteString ByteString::slice(std::size_t offset, std::size_t length) const {
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  if (length == 0) return {};
  return ByteString(owner_, data_ + offset, length);
}

std::optional<ByteString> ByteString::adjacent(const ByteString& a, const ByteString& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  if (a.owner_ != b.owner_ || a.data_ + a.size_ != b.data_) return std::nullopt;
  return ByteString(a.owner_, a.data_, a.size_ + b.size_);
}

}  // namespace Quarnel::support

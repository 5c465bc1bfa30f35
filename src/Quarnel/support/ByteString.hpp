// An immutable run of bytes: a shared buffer, an offset and a length. Slicing
// shares the buffer instead of copying, so a view cut from a 256 KiB input chunk
// keeps that chunk alive for as long as the view (or any copy of it) exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quarnel::support {

class ByteString {
 public:
  ByteString() = default;
  // Views `size` bytes at `data`, which must lie inside the buffer `owner` keeps alive.
  ByteString(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data,
             std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // A string of `n` bytes in a buffer of its own, filled by `fill(data)`.
  template <class Fill>
  static ByteString make(std::size_t n, Fill fill) {
    if (n == 0) return {};
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[n]);
    fill(buffer.get());
    const std::uint8_t* data = buffer.get();
    return ByteString(std::move(buffer), data, n);
  }

  // Copies the bytes into a buffer of their own.
  static ByteString copy(std::span<const std::uint8_t> bytes);
  static ByteString copy(std::string_view text);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }
  // The buffer this string keeps alive (null for an empty string).
  const void* storage() const { return owner_.get(); }
  // The buffer's deleter when it is of type D, else null: how a buffer that is
  // more than memory (a window of a file) is recognised.
  template <class D>
  const D* deleter() const {
    return std::get_deleter<D>(owner_);
  }

  // The bytes [offset, offset + length) of this string, sharing its buffer. The
  // range is clamped to the string, never read past it.
  ByteString slice(std::size_t offset, std::size_t length) const;
  ByteString drop(std::size_t n) const { return slice(n, size_); }
  ByteString take(std::size_t n) const { return slice(0, n); }

  // a followed by b as one string when b starts right where a ends in the same
  // buffer (no byte is copied); nullopt otherwise.
  static std::optional<ByteString> adjacent(const ByteString& a, const ByteString& b);

  friend bool operator==(const ByteString& a, const ByteString& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::uint8_t[]> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace Quarnel::support

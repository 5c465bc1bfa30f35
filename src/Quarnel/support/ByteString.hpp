// An immutable run of bytes: a shared buffer, an offset and a length. Slicing
// shares the buffer instead of copying, so a view cut from a 128 KiB input window
// keeps that window alive for as long as the view (or any copy of it) exists.
//
// A string read from a file knows where it lies there (file()): the windows of
// an input, and its spans too long for a window, which are not read into memory
// at all until their bytes are first asked for. Writers copy such strings file
// to file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quarnel::support {

// Bytes of a file that strings share: a window read into memory, or a span of
// the file mapped only when its bytes are first asked for.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  // The open file, and its name as given (for failures).
  virtual int descriptor() const = 0;
  virtual const std::string& path() const = 0;
  // Where the first byte lies in the file.
  virtual std::int64_t offset() const = 0;
  // The bytes in memory, mapped on the first call for a span that was not read
  // in; raises the failure of the mapping.
  virtual const std::uint8_t* memory() const = 0;
};

class ByteString {
 public:
  ByteString() = default;
  // Views `size` bytes at `data`, which must lie inside the buffer `owner` keeps
  // alive and points to.
  ByteString(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data,
             std::size_t size)
      : owner_(std::move(owner)), start_(static_cast<std::size_t>(data - owner_.get())), size_(size) {}
  // All `size` bytes of `file`, which `owner` keeps alive; `owner` points to
  // them in memory, or is null for a span not read in.
  ByteString(std::shared_ptr<const std::uint8_t[]> owner, const FileBytes* file, std::size_t size)
      : owner_(std::move(owner)), size_(size), file_(file) {}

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

  // The bytes; a span not read in is mapped here first.
  const std::uint8_t* data() const {
    const std::uint8_t* base = owner_.get();
    return base ? base + start_ : mapped();
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }
  std::string str() const { return std::string(view()); }
  // The buffer this string keeps alive (null for an empty string and for a span
  // of a file not read in).
  const void* storage() const { return owner_.get(); }

  // The file the bytes were read from (null for bytes made in memory), and
  // where they lie there.
  const FileBytes* file() const { return file_; }
  std::int64_t fileOffset() const {
    return file_->offset() + static_cast<std::int64_t>(start_);
  }
  // Whether the bytes are in memory already (a span of a file may not be).
  bool inMemory() const { return owner_ || size_ == 0; }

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
  const std::uint8_t* mapped() const;

  std::shared_ptr<const std::uint8_t[]> owner_;
  std::size_t start_ = 0;  // of the first byte, in the buffer (or the file's bytes)
  std::size_t size_ = 0;
  const FileBytes* file_ = nullptr;  // kept alive by owner_
};

}  // namespace Quarnel::support

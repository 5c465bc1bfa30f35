#include "Quarnel/support/BEReader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Quarnel/support/Endian.hpp"
#include "Quarnel/support/Failure.hpp"

namespace Quarnel::support {

void ChunkSource::cutShort(std::int64_t position) {
  throwTooFewBytes(position);
}

void throwTooFewBytes(std::int64_t position) {
  throw Failure("too few bytes. Failed reading at byte position " + std::to_string(position));
}

namespace {

// An in-memory input of several chunks, read at an offset as a file is.
class ChunksSource final : public ChunkSource {
 public:
  explicit ChunksSource(const ChunkedBytes& input) : input_(input) {
    std::int64_t start = 0;
    for (const ByteString& chunk : input_.chunks()) {
      starts_.push_back(start);
      start += static_cast<std::int64_t>(chunk.size());
    }
  }

  // The rest of the chunk that holds `offset`, sharing its storage.
  ByteString read(std::int64_t offset) override {
    if (offset < 0 || offset >= input_.size()) return {};
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const auto k = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return input_.chunks()[k].drop(static_cast<std::size_t>(offset - starts_[k]));
  }

  std::optional<std::int64_t> sizeUpTo(std::int64_t /*end*/) override { return input_.size(); }

 private:
  ChunkedBytes input_;
  std::vector<std::int64_t> starts_;  // where each chunk starts in the input
};

}  // namespace

BEReader::BEReader(const ChunkedBytes& input) {
  const auto chunks = input.chunks();
  if (!chunks.empty()) chunk_ = chunks.front();
  if (chunks.size() > 1) source_ = std::make_shared<ChunksSource>(input);
}

BEReader::BEReader(std::shared_ptr<ChunkSource> source) : source_(std::move(source)) {}

bool BEReader::refill(bool scanning) {
  while (offset_ == chunk_.size()) {
    if (!source_) return false;
    const std::int64_t at = chunkStart_ + static_cast<std::int64_t>(chunk_.size());
    chunk_ = scanning ? source_->readToScan(at) : source_->read(at);
    chunkStart_ = at;
    offset_ = 0;
    // The end of the input: later reads need not ask the source again.
    if (chunk_.empty()) source_ = nullptr;
  }
  return true;
}

bool BEReader::has(std::int64_t n) {
  if (n <= static_cast<std::int64_t>(here())) return true;
  if (!source_) return false;
  const std::int64_t end = inputOffset() + n;
  if (const auto size = source_->sizeUpTo(end)) return end <= *size;
  std::int64_t at = chunkStart_ + static_cast<std::int64_t>(chunk_.size());
  while (at < end) {
    const ByteString chunk = source_->read(at);
    if (chunk.empty()) return false;
    at += static_cast<std::int64_t>(chunk.size());
  }
  return true;
}

void BEReader::advance(std::int64_t n) {
  if (n <= static_cast<std::int64_t>(here())) {
    offset_ += static_cast<std::size_t>(n);
    return;
  }
  // The bytes in between are not read: an empty chunk that ends at the
  // target, so that the next refill reads from there.
  chunkStart_ = inputOffset() + n;
  chunk_ = ByteString();
  offset_ = 0;
}

ByteString BEReader::spanFromSource(std::int64_t n) {
  if (!source_) return {};
  ByteString span = source_->readExactly(inputOffset(), n);
  if (static_cast<std::int64_t>(span.size()) != n) return {};
  advance(n);
  return span;
}

void BEReader::copyOut(std::span<std::uint8_t> out) {
  const std::shared_ptr<ChunkSource> source = source_;  // refill() drops it at the end
  std::size_t done = 0;
  while (done < out.size()) {
    // The input may have shrunk since has() looked (a file cut meanwhile).
    if (!refill()) {
      const auto position = position_ + static_cast<std::int64_t>(out.size());
      if (source) source->cutShort(position);
      throwTooFewBytes(position);
    }
    const std::size_t k = std::min(here(), out.size() - done);
    std::memcpy(out.data() + done, chunk_.data() + offset_, k);
    offset_ += k;
    done += k;
  }
}

template <int Width>
std::uint64_t BEReader::fixed() {
  std::uint8_t bytes[Width];
  const std::uint8_t* p;
  if (here() == 0) refill();
  if (here() >= Width) {
    p = chunk_.data() + offset_;
    offset_ += Width;
  } else {
    if (!has(Width)) throwTooFewBytes(position_ + Width);
    BEReader copy = *this;  // a failed copy leaves this reader as it was
    copy.copyOut(bytes);
    *this = std::move(copy);
    p = bytes;
  }
  position_ += Width;
  return loadBE<Width>(p);
}

template std::uint64_t BEReader::fixed<1>();
template std::uint64_t BEReader::fixed<2>();
template std::uint64_t BEReader::fixed<4>();
template std::uint64_t BEReader::fixed<8>();

ByteString BEReader::exact(std::int64_t n) {
  if (n <= 0) {
    position_ += n;
    return {};
  }
  ByteString out;
  if (here() == 0) refill();  // a read that starts a chunk can share it
  if (static_cast<std::int64_t>(here()) >= n) {
    out = chunk_.slice(offset_, static_cast<std::size_t>(n));
    offset_ += static_cast<std::size_t>(n);
  } else {
    // Spans chunks: check the bytes are there before allocating for them.
    if (!has(n)) throwTooFewBytes(position_ + n);
    out = spanFromSource(n);
    if (static_cast<std::int64_t>(out.size()) != n) {
      const auto size = static_cast<std::size_t>(n);
      BEReader copy = *this;
      out = ByteString::make(size, [&](std::uint8_t* data) { copy.copyOut({data, size}); });
      *this = std::move(copy);
    }
  }
  position_ += n;
  return out;
}

ChunkedBytes BEReader::upTo(std::int64_t n) {
  ChunkedBytes out;
  // What a file holds past this chunk is taken as one string, as an exact read
  // takes it.
  if (n > static_cast<std::int64_t>(here()) && source_) {
    if (const auto size = source_->sizeUpTo(inputOffset() + n)) {
      const std::int64_t k = std::min(n, std::max<std::int64_t>(*size - inputOffset(), 0));
      if (k > static_cast<std::int64_t>(here())) {
        if (ByteString all = spanFromSource(k); static_cast<std::int64_t>(all.size()) == k) {
          position_ += n;
          return ChunkedBytes(std::move(all));
        }
      }
    }
  }
  position_ += n;
  for (std::int64_t left = n; left > 0 && refill();) {
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(left, here()));
    out.append(chunk_.slice(offset_, k));
    offset_ += k;
    left -= static_cast<std::int64_t>(k);
  }
  return out;
}

void BEReader::skip(std::int64_t n) {
  if (n > 0) {
    if (!has(n)) throwTooFewBytes(position_ + n);
    advance(n);
  }
  position_ += n;
}

ByteString BEReader::contiguous(bool scanning) {
  if (!refill(scanning)) return {};
  return chunk_.drop(offset_);
}

}  // namespace Quarnel::support

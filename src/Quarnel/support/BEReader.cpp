#include "Quarnel/support/BEReader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "Quarnel/support/Endian.hpp"
#include "Quarnel/support/Failure.hpp"

namespace Quarnel::support {

ChunkNode::~ChunkNode() {
  // Unlink a linked chain iteratively: a long stream must not recurse once per chunk.
  std::shared_ptr<ChunkNode> next = std::move(next_);
  while (next && next.use_count() == 1) {
    std::shared_ptr<ChunkNode> after = std::move(next->next_);
    next = std::move(after);
  }
}

std::shared_ptr<ChunkNode> ChunkNode::next(bool scanning) {
  if (linked_) return next_;
  const std::int64_t at = offset_ + static_cast<std::int64_t>(data_.size());
  ByteString chunk = scanning ? source_->readToScan(at) : source_->read(at);
  std::shared_ptr<ChunkNode> node;
  if (!chunk.empty())
    node = std::make_shared<ChunkNode>(std::move(chunk), at, source_);
  if (!source_->rereadable()) {
    next_ = node;
    linked_ = true;
  }
  return node;
}

void ChunkSource::cutShort(std::int64_t position) {
  throwTooFewBytes(position);
}

void throwTooFewBytes(std::int64_t position) {
  throw Failure("too few bytes. Failed reading at byte position " + std::to_string(position));
}

BEReader::BEReader(const ChunkedBytes& input) {
  const auto chunks = input.chunks();
  if (chunks.size() <= 1) {
    if (!chunks.empty()) chunk_ = chunks.front();
    return;
  }
  std::shared_ptr<ChunkNode> next;
  std::int64_t end = input.size();
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    end -= static_cast<std::int64_t>(it->size());
    next = std::make_shared<ChunkNode>(*it, end, std::move(next));
  }
  node_ = std::move(next);
  chunk_ = node_->data();
}

BEReader::BEReader(std::shared_ptr<ChunkSource> source)
    : node_(std::make_shared<ChunkNode>(ByteString(), 0, std::move(source))) {}

bool BEReader::refill(bool scanning) {
  while (offset_ == chunk_.size()) {
    if (!node_) return false;
    node_ = node_->next(scanning);
    chunk_ = node_ ? node_->data() : ByteString();
    offset_ = 0;
    if (!node_) return false;
  }
  return true;
}

bool BEReader::has(std::int64_t n) {
  if (n <= static_cast<std::int64_t>(here())) return true;
  if (!node_) return false;
  if (const auto& source = node_->source()) {
    const std::int64_t end = inputOffset() + n;
    if (const auto size = source->sizeUpTo(end)) return end <= *size;
  }
  std::int64_t seen = static_cast<std::int64_t>(here());
  for (std::shared_ptr<ChunkNode> node = node_; seen < n;) {
    node = node->next();
    if (!node) return false;
    seen += static_cast<std::int64_t>(node->data().size());
  }
  return true;
}

void BEReader::advance(std::int64_t n) {
  if (n <= static_cast<std::int64_t>(here())) {
    offset_ += static_cast<std::size_t>(n);
    return;
  }
  // A file that can be read again is entered right at the target, not read
  // across the bytes in between.
  if (const auto& source = node_->source(); source && source->rereadable()) {
    const std::int64_t target = inputOffset() + n;
    ByteString chunk = source->read(target);
    node_ = chunk.empty()
                ? nullptr
                : std::make_shared<ChunkNode>(chunk, target, source);
    chunk_ = std::move(chunk);
    offset_ = 0;
    return;
  }
  for (std::int64_t left = n; left > 0;) {
    if (!refill()) return;
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(left, here()));
    offset_ += k;
    left -= static_cast<std::int64_t>(k);
  }
}

ByteString BEReader::spanFromSource(std::int64_t n) {
  if (!node_ || !node_->source()) return {};
  ByteString span = node_->source()->readExactly(inputOffset(), n);
  if (static_cast<std::int64_t>(span.size()) != n) return {};
  advance(n);
  return span;
}

void BEReader::copyOut(std::span<std::uint8_t> out) {
  const std::shared_ptr<ChunkSource> source = node_ ? node_->source() : nullptr;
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
  if (n > static_cast<std::int64_t>(here()) && node_ && node_->source()) {
    if (const auto size = node_->source()->sizeUpTo(inputOffset() + n)) {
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

#include "support/BEReader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/Failure.hpp"

namespace support {

ChunkNode::~ChunkNode() {
  // Unlink the chain iteratively: a long file must not recurse once per chunk.
  std::shared_ptr<ChunkNode> next = std::move(next_);
  while (next && next.use_count() == 1) {
    std::shared_ptr<ChunkNode> after = std::move(next->next_);
    next = std::move(after);
  }
}

const std::shared_ptr<ChunkNode>& ChunkNode::next() {
  if (source_) {
    // A read that fails leaves the source in place, to be asked again, rather
    // than the input looking as if it ended here.
    ByteString chunk = source_->next();
    std::shared_ptr<ChunkSource> source = std::move(source_);
    if (!chunk.empty()) next_ = std::make_shared<ChunkNode>(std::move(chunk), std::move(source));
  }
  return next_;
}

void throwTooFewBytes(std::int64_t position) {
  throw Failure("too few bytes. Failed reading at byte position " + std::to_string(position));
}

BEReader::BEReader(const ChunkedBytes& input) {
  std::shared_ptr<ChunkNode> next;
  const auto& chunks = input.chunks();
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
    next = std::make_shared<ChunkNode>(*it, std::move(next));
  node_ = std::move(next);
}

BEReader::BEReader(std::shared_ptr<ChunkSource> source)
    : node_(std::make_shared<ChunkNode>(ByteString(), std::move(source))) {}

BEReader BEReader::pending(std::shared_ptr<PendingState> state) {
  BEReader r;
  r.pending_ = std::move(state);
  return r;
}

BEReader::~BEReader() {
  // Free a chain of pending states iteratively: each may hold, in its source,
  // the pending state before it.
  std::shared_ptr<PendingState> p = std::move(pending_);
  while (p && p.use_count() == 1 && p->ownsSource()) {
    BEReader* from = p->source();
    std::shared_ptr<PendingState> before = from ? std::move(from->pending_) : nullptr;
    p = std::move(before);
  }
}

void BEReader::settleSlow() {
  if (pending_) {
    // Resolve a chain of pending states from its far end, so that each one
    // finds the state before it already computed.
    std::vector<PendingState*> chain;
    for (BEReader* from = pending_->source(); from && from->pending_;
         from = from->pending_->source())
      chain.push_back(from->pending_.get());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->resolve();
    BEReader resolved = pending_->resolve();  // on failure stays pending, to fail again
    *this = std::move(resolved);
    settle();
    return;
  }
  std::int64_t n = owed_;
  owed_ = 0;
  try {
    skip(n);
  } catch (...) {
    owed_ = n;
    throw;
  }
}

std::int64_t BEReader::position() {
  settle();
  return position_;
}

bool BEReader::refill() {
  while (node_ && offset_ == node_->data().size()) {
    std::shared_ptr<ChunkNode> next = node_->next();
    node_ = std::move(next);
    offset_ = 0;
  }
  return node_ != nullptr;
}

bool BEReader::has(std::int64_t n) {
  if (n <= static_cast<std::int64_t>(here())) return true;
  std::int64_t seen = static_cast<std::int64_t>(here());
  ChunkNode* node = node_.get();
  while (node && seen < n) {
    if (const auto rest = node->unreadRemaining(); rest && seen + *rest < n) return false;
    node = node->next().get();
    if (node) seen += static_cast<std::int64_t>(node->data().size());
  }
  return seen >= n;
}

void BEReader::copyOut(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    refill();
    std::size_t k = std::min(here(), out.size() - done);
    std::memcpy(out.data() + done, node_->data().data() + offset_, k);
    offset_ += k;
    done += k;
  }
}

template <int Width>
std::uint64_t BEReader::fixed() {
  settle();
  std::uint8_t bytes[Width];
  const std::uint8_t* p;
  if (here() == 0) refill();
  if (here() >= Width) {
    p = node_->data().data() + offset_;
    offset_ += Width;
  } else {
    if (!has(Width)) throwTooFewBytes(position_ + Width);
    copyOut(bytes);
    p = bytes;
  }
  position_ += Width;
  std::uint64_t v = 0;
  for (int i = 0; i < Width; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint8_t BEReader::u8() {
  return static_cast<std::uint8_t>(fixed<1>());
}
std::int16_t BEReader::i16() {
  return static_cast<std::int16_t>(fixed<2>());
}
std::int32_t BEReader::i32() {
  return static_cast<std::int32_t>(fixed<4>());
}
std::int64_t BEReader::i64() {
  return static_cast<std::int64_t>(fixed<8>());
}

ByteString BEReader::exact(std::int64_t n) {
  settle();
  if (n <= 0) {
    position_ += n;
    return {};
  }
  ByteString out;
  if (here() == 0) refill();  // a read that starts a chunk can share it
  if (static_cast<std::int64_t>(here()) >= n) {
    out = node_->data().slice(offset_, static_cast<std::size_t>(n));
    offset_ += static_cast<std::size_t>(n);
  } else {
    // Spans chunks: check the bytes are there before allocating for them.
    if (!has(n)) throwTooFewBytes(position_ + n);
    const auto size = static_cast<std::size_t>(n);
    out = ByteString::make(size, [&](std::uint8_t* data) { copyOut({data, size}); });
  }
  position_ += n;
  return out;
}

ChunkedBytes BEReader::upTo(std::int64_t n) {
  settle();
  ChunkedBytes out;
  position_ += n;
  for (std::int64_t left = n; left > 0 && refill();) {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, here()));
    out.append(node_->data().slice(offset_, k));
    offset_ += k;
    left -= static_cast<std::int64_t>(k);
  }
  return out;
}

void BEReader::skip(std::int64_t n) {
  settle();
  if (n > 0 && !has(n)) throwTooFewBytes(position_ + n);
  position_ += n;
  for (std::int64_t left = n; left > 0;) {
    refill();
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, here()));
    offset_ += k;
    left -= static_cast<std::int64_t>(k);
  }
}

void BEReader::deferSkip(std::int64_t n) {
  settle();  // a skip owed earlier comes first
  owed_ = n;
}

std::span<const std::uint8_t> BEReader::contiguous() {
  settle();
  if (!refill()) return {};
  return node_->data().span().subspan(offset_);
}

void BEReader::consume(std::size_t k) {
  offset_ += k;
  position_ += static_cast<std::int64_t>(k);
}

}  // namespace support

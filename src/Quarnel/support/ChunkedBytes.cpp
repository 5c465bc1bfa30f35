/*
 * ChunkedBytes keeps a lone chunk in one_ and moves to many_ once a second chunk arrives. chunks()
 * presents either form as one span. Every other member reads through chunks(), so it never cares
 * which form holds the bytes. size_ is the running total that take, drop and operator== check
 * first.
 */
#include "Quarnel/support/ChunkedBytes.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Quarnel::support {

ChunkedBytes::ChunkedBytes(std::vector<ByteString> chunks) {
  for (auto& c : chunks) append(std::move(c));
}

// An empty chunk is kept in one_ here, but chunks() shows it as no chunks, since one_ is empty.
ChunkedBytes::ChunkedBytes(ByteString chunk) : size_(static_cast<std::int64_t>(chunk.size())) {
  one_ = std::move(chunk);
}

void ChunkedBytes::append(ByteString chunk) {
  if (chunk.empty()) return;
  size_ += static_cast<std::int64_t>(chunk.size());
  if (one_.empty() && many_.empty()) {
    one_ = std::move(chunk);
    return;
  }
  // On the second chunk the first moves into many_; one_ is then cleared so only many_ holds
  // chunks.
  if (many_.empty()) many_.push_back(std::move(one_));
  one_ = {};
  many_.push_back(std::move(chunk));
}

std::string ChunkedBytes::str() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const auto& c : chunks()) out.append(c.view());
  return out;
}

ByteString ChunkedBytes::flatten() const {
  if (chunks().empty()) return {};
  // A single chunk is shared; only two or more are copied into one buffer.
  if (chunks().size() == 1) return chunks().front();
  return ByteString::make(static_cast<std::size_t>(size_), [&](std::uint8_t* out) {
    for (const auto& c : chunks()) {
      std::memcpy(out, c.data(), c.size());
      out += c.size();
    }
  });
}

bool operator==(const ChunkedBytes& a, const ChunkedBytes& b) {
  // Equal sizes guarantee bi stays in range while ai does. For chunks [3, 2] against [5], three
  // bytes are compared, then two.
  if (a.size() != b.size()) return false;
  const auto& ac = a.chunks();
  const auto& bc = b.chunks();
  std::size_t ai = 0, ao = 0, bi = 0, bo = 0;
  while (ai < ac.size()) {
    const std::size_t n = std::min(ac[ai].size() - ao, bc[bi].size() - bo);
    if (std::memcmp(ac[ai].data() + ao, bc[bi].data() + bo, n) != 0) return false;
    if ((ao += n) == ac[ai].size()) ++ai, ao = 0;
    if ((bo += n) == bc[bi].size()) ++bi, bo = 0;
  }
  return true;
}

ChunkedBytes ChunkedBytes::take(std::int64_t n) const {
  // n at or past size_ returns the whole string; a zero or negative n yields an empty one through
  // the break.
  if (n >= size_) return *this;
  ChunkedBytes out;
  for (const auto& c : chunks()) {
    if (n <= 0) break;
    const auto len = static_cast<std::int64_t>(c.size());
    // For chunks [4, 4] and n 6, the first is taken whole and the second cut to 2.
    out.append(n >= len ? c : c.take(static_cast<std::size_t>(n)));
    n -= len;
  }
  return out;
}

ChunkedBytes ChunkedBytes::drop(std::int64_t n) const {
  if (n <= 0) return *this;
  ChunkedBytes out;
  for (const auto& c : chunks()) {
    const auto len = static_cast<std::int64_t>(c.size());
    // Chunks lying wholly before the cut are skipped. For [4, 4] and n 6, only the second remains,
    // from its third byte. An n at or past size_ leaves nothing.
    if (n >= len) {
      n -= len;
      continue;
    }
    out.append(n > 0 ? c.drop(static_cast<std::size_t>(n)) : c);
    n = 0;
  }
  return out;
}

}  // namespace Quarnel::support

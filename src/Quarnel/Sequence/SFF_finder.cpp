// The read-header finder: the 20-byte probe of a candidate read header, the
// name test, and the search that moves one byte at a time to the first
// candidate that passes.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFF_fields.hpp"
#include "Quarnel/support/Endian.hpp"

namespace Quarnel::Sequence {

using support::BEReader;
using support::ByteString;
using support::ChunkedBytes;
using support::Lazy;
using support::loadI16;

namespace {

constexpr std::size_t kWindow = 20;

// The name test: the (at most 4) prefix characters against the first name
// bytes, as one masked comparison of 4 bytes read big-endian.
struct NameTest {
  NameTest(std::string_view prefix, std::size_t nameBytes) {
    const std::size_t n = std::min({prefix.size(), nameBytes, std::size_t{4}});
    for (std::size_t i = 0; i < n; ++i) {
      value |= std::uint32_t{static_cast<unsigned char>(prefix[i])} << (24 - 8 * i);
      mask |= 0xFFu << (24 - 8 * i);
    }
  }
  // `name` must have 4 bytes readable; only the masked ones matter.
  bool operator()(const std::uint8_t* name) const {
    return (static_cast<std::uint32_t>(support::loadBE<4>(name)) & mask) == value;
  }
  bool hasFirstByte() const { return (mask >> 24) != 0; }
  std::uint8_t firstByte() const { return static_cast<std::uint8_t>(value >> 24); }
  bool hasSecondByte() const { return ((mask >> 16) & 0xFF) != 0; }
  std::uint8_t secondByte() const { return static_cast<std::uint8_t>(value >> 16); }
  std::uint32_t value = 0, mask = 0;
};

// Where each probe field ends, counted from the window's first byte.
std::array<std::int64_t, 8> probeFieldEnds() {
  std::array<std::int64_t, 8> ends{};
  std::int64_t at = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    const detail::FieldSpec& f = detail::probeLayout.fields[k];
    at += f.kind == detail::Kind::I16 ? 2 : f.kind == detail::Kind::I32 ? 4 : f.fixed;
    ends[k] = at;
  }
  return ends;
}

// The probe's verdict on a candidate of n bytes at p (fewer than 20 only at the
// end of the input): its tests in order (header length at least 20, name length
// above 0, the name), each reading only the fields it needs. A field the window
// lacks raises the short-input failure at the field's end; so a short window is
// never accepted, the name being last.
bool probe(const std::uint8_t* p, std::size_t n, const NameTest& name) {
  static const std::array<std::int64_t, 8> ends = probeFieldEnds();
  const auto need = [&](std::size_t k) {
    if (static_cast<std::int64_t>(n) < ends[k]) support::throwTooFewBytes(ends[k]);
  };
  need(0);
  if (loadI16(p) < 20) return false;
  need(1);
  if (loadI16(p + ends[0]) <= 0) return false;
  for (std::size_t k = 2; k < ends.size(); ++k) need(k);  // every field up to the name
  return name(p + ends[6]);
}

// The same verdict on a whole window, cheapest test first.
bool plausible(const std::uint8_t* p, const NameTest& name) {
  return name(p + 16) && loadI16(p) >= 20 && loadI16(p + 2) > 0;
}

#if defined(__x86_64__)
// The candidates of scan() from j on, 32 at a time, on processors that have
// AVX2 (nearly all of them since 2013): where the input is garbage, the scan
// is what the finder spends its time on. Leaves j where it stopped.
__attribute__((target("avx2"))) std::optional<std::size_t> scanWide(const std::uint8_t* p,
                                                                   std::size_t count,
                                                                   const NameTest& name,
                                                                   std::size_t& j) {
  const std::uint8_t* names = p + 16;
  const __m256i first = _mm256_set1_epi8(static_cast<char>(name.firstByte()));
  const bool two = name.hasSecondByte();
  const __m256i second = _mm256_set1_epi8(static_cast<char>(name.secondByte()));
  for (; j + 32 <= count; j += 32) {
    const auto* at = reinterpret_cast<const __m256i*>(names + j);
    __m256i hits = _mm256_cmpeq_epi8(_mm256_loadu_si256(at), first);
    if (two) {
      const auto* next = reinterpret_cast<const __m256i*>(names + j + 1);
      hits = _mm256_and_si256(hits, _mm256_cmpeq_epi8(_mm256_loadu_si256(next), second));
    }
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      const std::size_t k = j + static_cast<std::size_t>(__builtin_ctz(mask));
      if (plausible(p + k, name)) return k;
    }
  }
  return std::nullopt;
}
#endif

// The first j in [0, count) at which the 20 bytes p[j, j + 20) pass; p must
// have count + 19 bytes readable. Only candidates whose first name bytes match
// the prefix can pass: those are found 16 or 32 at a time (or by memchr), and
// only they get the full test, in order.
std::optional<std::size_t> scan(const std::uint8_t* p, std::size_t count, const NameTest& name) {
  if (!name.hasFirstByte()) {
    for (std::size_t j = 0; j < count; ++j)
      if (plausible(p + j, name)) return j;
    return std::nullopt;
  }
  const std::uint8_t* names = p + 16;
  std::size_t j = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    if (auto k = scanWide(p, count, name, j)) return k;
  }
#endif
#if defined(__SSE2__)
  // Candidate j needs names[j] and, with a longer prefix, names[j + 1] to
  // match: over random bytes one position in 65536 passes both.
  const __m128i first = _mm_set1_epi8(static_cast<char>(name.firstByte()));
  const bool two = name.hasSecondByte();
  const __m128i second = _mm_set1_epi8(static_cast<char>(name.secondByte()));
  for (; j + 16 <= count; j += 16) {
    const auto* at = reinterpret_cast<const __m128i*>(names + j);
    __m128i hits = _mm_cmpeq_epi8(_mm_loadu_si128(at), first);
    if (two) {
      const auto* next = reinterpret_cast<const __m128i*>(names + j + 1);
      hits = _mm_and_si128(hits, _mm_cmpeq_epi8(_mm_loadu_si128(next), second));
    }
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      const std::size_t k = j + static_cast<std::size_t>(__builtin_ctz(mask));
      if (plausible(p + k, name)) return k;
    }
  }
#endif
  for (; j < count; ++j) {
    const void* hit = std::memchr(names + j, name.firstByte(), count - j);
    if (!hit) return std::nullopt;
    j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - names);
    if (plausible(p + j, name)) return j;
  }
  return std::nullopt;
}

}  // namespace

std::string namePrefix(const ByteString& name) {
  return std::string(name.view().substr(0, 4));
}

bool namePrefixMatches(const ByteString& name, std::string_view prefix) {
  std::uint8_t bytes[4] = {};
  if (!name.empty()) std::memcpy(bytes, name.data(), std::min<std::size_t>(name.size(), 4));
  return NameTest(prefix, name.size())(bytes);
}

Decoded<ReadHeader> findReadHeader(std::string_view prefix, const ChunkedBytes& window,
                                   BEReader r) {
  detail::Fields fields = detail::findHeader(prefix, window, r);
  return {detail::Codec::make<ReadHeader>(Lazy<detail::Fields>(std::move(fields))),
          Lazy<BEReader>(std::move(r))};
}

bool detail::acceptedAt(std::string_view prefix, const std::uint8_t* p) {
  return plausible(p, NameTest(prefix, 4));
}

detail::Fields detail::findHeader(std::string_view prefix, const ChunkedBytes& window,
                                  BEReader& r) {
  const NameTest name(prefix, 4);
  // The window's bytes, with room for as many again taken from the input.
  std::uint8_t w[2 * kWindow];
  std::size_t wn = 0;
  for (const auto& c : window.chunks()) {
    const std::size_t k = std::min(c.size(), kWindow - wn);
    std::memcpy(w + wn, c.data(), k);
    wn += k;
  }
  // The accepted window as a string of the input, when it lies in one chunk, so
  // that a header found where it is expected is neither copied nor allocated.
  std::optional<ByteString> inPlace;
  if (window.chunks().size() == 1) inPlace = window.chunks().front();

  while (true) {
    if (wn < kWindow) {
      // Only at the end of the input: test as the probe decodes, then slide.
      if (probe(w, wn, name)) break;  // never: a short window lacks the name
      std::memmove(w, w + 1, wn - 1);
      ChunkedBytes next = r.upTo(1);
      if (next.empty()) {
        --wn;
      } else {
        w[wn - 1] = next.chunks().front()[0];
      }
      inPlace.reset();
      continue;
    }
    if (plausible(w, name)) break;

    // Rejected: look at the candidates that start 1, 2, ... bytes further, in
    // place in the input chunk. Candidate i's window is (w ++ s)[i, i + 20).
    const ByteString s = r.contiguous(true);
    if (s.empty()) {
      std::memmove(w, w + 1, kWindow - 1);
      wn = kWindow - 1;
      r.upTo(1);  // the position moves on even where no byte is left
      continue;
    }
    const std::size_t n = s.size();
    const std::size_t m = std::min(n, kWindow);
    std::memcpy(w + kWindow, s.data(), m);  // candidates 1..m straddle w and s
    std::optional<std::size_t> found;
    if (auto j = scan(w + 1, m, name)) {
      found = *j + 1;
    } else if (n > kWindow) {
      if (auto j2 = scan(s.data() + 1, n - kWindow, name)) found = *j2 + 1 + kWindow;
    }
    const std::size_t i = found.value_or(n);
    // The window at candidate i, then the input just after it.
    if (i <= kWindow) {
      std::memmove(w, w + i, kWindow);
      inPlace.reset();
    } else {
      std::memcpy(w, s.data() + (i - kWindow), kWindow);
      inPlace = s.slice(i - kWindow, kWindow);
    }
    r.consume(i);
    if (found) break;
  }

  // Accepted: the header is the window and the rest of its h bytes, decoded
  // from those bytes alone.
  const std::int64_t h = loadI16(w);
  const ChunkedBytes rest = r.upTo(h - static_cast<std::int64_t>(kWindow));
  std::optional<ByteString> bytes;
  if (inPlace && rest.chunks().size() <= 1)
    bytes = ByteString::adjacent(*inPlace, rest.empty() ? ByteString() : rest.chunks().front());
  if (!bytes) {
    bytes =
        ByteString::make(kWindow + static_cast<std::size_t>(rest.size()), [&](std::uint8_t* out) {
          std::memcpy(out, w, kWindow);
          out += kWindow;
          for (const auto& c : rest.chunks()) {
            std::memcpy(out, c.data(), c.size());
            out += c.size();
          }
        });
  }
  return detail::decodeFields(detail::readHeaderLayout, BEReader(*bytes));
}

}  // namespace Quarnel::Sequence

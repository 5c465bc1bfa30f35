// The read-header finder: the 20-byte probe of a candidate read header, the
// name test, and the search that moves one byte at a time to the first
// candidate that passes.
#include <algorithm>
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

using detail::kNameAt;
using detail::kProbeSize;
using support::BEReader;
using support::ByteString;
using support::ChunkedBytes;
using support::Lazy;

namespace {

// The probe's two tested lengths, at their places in the table.
std::int64_t headerLength(const std::uint8_t* p) {
  return detail::loadField<detail::probeFields, detail::kReadHeaderLength>(p);
}
std::int64_t nameLength(const std::uint8_t* p) {
  return detail::loadField<detail::probeFields, detail::kNameLength>(p);
}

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

// The verdict on a probe of n bytes at p (fewer than 20 only at the end of the
// input): its tests in order (header length at least 20, name length above 0,
// the name), each reading only the fields it needs. A field the probe lacks
// raises the short-input failure at the field's end; so a short probe is never
// accepted, the name being last.
bool plausibleShort(const std::uint8_t* p, std::size_t n, const NameTest& name) {
  const auto need = [&](std::size_t k) {
    const std::int64_t end = detail::fieldOffset(detail::probeFields, k + 1);
    if (static_cast<std::int64_t>(n) < end) support::throwTooFewBytes(end);
  };
  need(detail::kReadHeaderLength);
  if (headerLength(p) < std::int64_t{kProbeSize}) return false;
  need(detail::kNameLength);
  if (nameLength(p) <= 0) return false;
  for (std::size_t k = detail::kNumBases; k <= detail::kReadName; ++k) need(k);  // up to the name
  return name(p + kNameAt);
}

// The same verdict on a whole probe, cheapest test first.
bool plausible(const std::uint8_t* p, const NameTest& name) {
  return name(p + kNameAt) && headerLength(p) >= std::int64_t{kProbeSize} && nameLength(p) > 0;
}

#if defined(__x86_64__)
// The candidates of scan() from j on, 32 at a time, on processors that have
// AVX2 (nearly all of them since 2013): where the input is garbage, the scan
// is what the finder spends its time on. Leaves j where it stopped.
__attribute__((target("avx2"))) std::optional<std::size_t> scanWide(const std::uint8_t* p,
                                                                   std::size_t count,
                                                                   const NameTest& name,
                                                                   std::size_t& j) {
  const std::uint8_t* names = p + kNameAt;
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
  const std::uint8_t* names = p + kNameAt;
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

Decoded<ReadHeader> findReadHeader(std::string_view prefix, const ChunkedBytes& probe, BEReader r) {
  detail::Fields fields = detail::findHeader(prefix, probe, r);
  return {detail::Codec::make<ReadHeader>(Lazy<detail::Fields>(std::move(fields))),
          Lazy<BEReader>(std::move(r))};
}

bool detail::acceptedAt(std::string_view prefix, const std::uint8_t* p) {
  return plausible(p, NameTest(prefix, 4));
}

detail::Fields detail::findHeader(std::string_view prefix, const ChunkedBytes& probe, BEReader& r) {
  const NameTest name(prefix, 4);
  // The probe's bytes, with room for as many again taken from the input.
  std::uint8_t b[2 * kProbeSize];
  std::size_t bn = 0;
  for (const auto& c : probe.chunks()) {
    const std::size_t k = std::min(c.size(), kProbeSize - bn);
    std::memcpy(b + bn, c.data(), k);
    bn += k;
  }
  // The accepted probe as a string of the input, when it lies in one chunk, so
  // that a header found where it is expected is neither copied nor allocated.
  std::optional<ByteString> inPlace;
  if (probe.chunks().size() == 1) inPlace = probe.chunks().front();

  while (true) {
    if (bn < kProbeSize) {
      // Only at the end of the input: test as the probe's decoder reads, then slide.
      if (plausibleShort(b, bn, name)) break;  // never: a short probe lacks the name
      std::memmove(b, b + 1, bn - 1);
      ChunkedBytes next = r.upTo(1);
      if (next.empty()) {
        --bn;
      } else {
        b[bn - 1] = next.chunks().front()[0];
      }
      inPlace.reset();
      continue;
    }
    if (plausible(b, name)) break;

    // Rejected: look at the candidates that start 1, 2, ... bytes further, in
    // place in the input chunk. Candidate i's probe is (b ++ s)[i, i + 20).
    const ByteString s = r.contiguous(true);
    if (s.empty()) {
      std::memmove(b, b + 1, kProbeSize - 1);
      bn = kProbeSize - 1;
      r.upTo(1);  // the position moves on even where no byte is left
      continue;
    }
    const std::size_t n = s.size();
    const std::size_t m = std::min(n, kProbeSize);
    std::memcpy(b + kProbeSize, s.data(), m);  // candidates 1..m straddle b and s
    std::optional<std::size_t> found;
    if (auto j = scan(b + 1, m, name)) {
      found = *j + 1;
    } else if (n > kProbeSize) {
      if (auto j2 = scan(s.data() + 1, n - kProbeSize, name)) found = *j2 + 1 + kProbeSize;
    }
    const std::size_t i = found.value_or(n);
    // The probe at candidate i, then the input just after it.
    if (i <= kProbeSize) {
      std::memmove(b, b + i, kProbeSize);
      inPlace.reset();
    } else {
      std::memcpy(b, s.data() + (i - kProbeSize), kProbeSize);
      inPlace = s.slice(i - kProbeSize, kProbeSize);
    }
    r.consume(i);
    if (found) break;
  }

  // Accepted: the header is the probe and the rest of its h bytes, decoded
  // from those bytes alone.
  const std::int64_t h = headerLength(b);
  const ChunkedBytes rest = r.upTo(h - static_cast<std::int64_t>(kProbeSize));
  std::optional<ByteString> bytes;
  if (inPlace && rest.chunks().size() <= 1)
    bytes = ByteString::adjacent(*inPlace, rest.empty() ? ByteString() : rest.chunks().front());
  if (!bytes) {
    bytes = ByteString::make(kProbeSize + static_cast<std::size_t>(rest.size()),
                             [&](std::uint8_t* out) {
                               std::memcpy(out, b, kProbeSize);
                               out += kProbeSize;
                               for (const auto& c : rest.chunks()) {
                                 std::memcpy(out, c.data(), c.size());
                                 out += c.size();
                               }
                             });
  }
  return detail::decodeFields(detail::readHeaderLayout, BEReader(*bytes));
}

}  // namespace Quarnel::Sequence

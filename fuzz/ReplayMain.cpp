// Replays the fuzz corpus through the fuzz target, then a fixed set of
// pseudo-random mutations of every corpus file, so that the target's checks run
// in every test build (under the sanitizers in the sanitizer build) without
// libFuzzer. The mutations are the same on every run.
//
// Usage: FuzzReplay CORPUS_DIR [MUTATIONS_PER_FILE]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Rng.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

void putBE(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0 && at + static_cast<std::size_t>(i) < b.size(); --i, v >>= 8)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

// One to four edits of the kinds that reach the decoders' corners: length
// fields set to boundary values, cuts, holes, inserted garbage, repeated runs,
// and splices with another corpus file.
Bytes mutate(Bytes b, const std::vector<Bytes>& corpus, Rng& rng) {
  static const std::uint64_t small[] = {0, 1, 4, 7, 8, 19, 20, 0x7F, 0x80, 0xFF};
  static const std::uint64_t wide16[] = {0,  1,   3,      16,     19,     20,
                                         24, 400, 0x7FFF, 0x8000, 0xFFEC, 0xFFFF};
  static const std::uint64_t wide32[] = {0, 1, 2, 3, 1000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  const int edits = 1 + static_cast<int>(rng.below(4));
  for (int e = 0; e < edits; ++e) {
    switch (rng.below(9)) {
      case 0:
        if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (!b.empty())
          b[rng.below(b.size())] = static_cast<std::uint8_t>(small[rng.below(std::size(small))]);
        break;
      case 2:  // 16-bit fields sit at even offsets in a well-formed file
        if (b.size() >= 2)
          putBE(b, rng.below(b.size() / 2) * 2, wide16[rng.below(std::size(wide16))], 2);
        break;
      case 3:
        if (b.size() >= 4)
          putBE(b, rng.below(b.size() / 4) * 4, wide32[rng.below(std::size(wide32))], 4);
        break;
      case 4:
        b.resize(rng.below(b.size() + 1));
        break;
      case 5: {
        std::size_t at = rng.below(b.size() + 1);
        std::size_t n = std::min(b.size() - at, 1 + rng.below(64));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6: {
        std::size_t at = rng.below(b.size() + 1);
        Bytes garbage(1 + rng.below(64));
        const bool zeros = rng.below(2) == 0;
        for (auto& g : garbage) g = zeros ? 0 : static_cast<std::uint8_t>(rng.next());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), garbage.begin(), garbage.end());
        break;
      }
      case 7: {
        if (b.empty()) break;
        std::size_t from = rng.below(b.size());
        std::size_t n = 1 + rng.below(std::min<std::size_t>(b.size() - from, 512));
        Bytes run(b.begin() + static_cast<std::ptrdiff_t>(from),
                  b.begin() + static_cast<std::ptrdiff_t>(from + n));
        std::size_t at = rng.below(b.size() + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      case 8: {
        const Bytes& other = corpus[rng.below(corpus.size())];
        b.resize(rng.below(b.size() + 1));
        std::size_t from = rng.below(other.size() + 1);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
  }
  if (b.size() > 16384) b.resize(16384);
  return b;
}

Bytes readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: FuzzReplay CORPUS_DIR [MUTATIONS_PER_FILE]\n");
    return 2;
  }
  const long perFile = argc == 3 ? std::atol(argv[2]) : 100;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());  // the mutations depend on the order
  if (paths.empty()) {
    std::fprintf(stderr, "FuzzReplay: no corpus files in %s\n", argv[1]);
    return 1;
  }
  std::vector<Bytes> corpus;
  for (const auto& p : paths) corpus.push_back(readAll(p));

  long inputs = 0;
  for (const Bytes& b : corpus) {
    LLVMFuzzerTestOneInput(b.data(), b.size());
    ++inputs;
  }
  Rng rng(20260101);
  for (const Bytes& b : corpus) {
    for (long i = 0; i < perFile; ++i) {
      Bytes m = mutate(b, corpus, rng);
      LLVMFuzzerTestOneInput(m.data(), m.size());
      ++inputs;
    }
  }
  std::printf("%s: %ld inputs (%zu corpus files and their mutations) passed every check\n",
              std::filesystem::path(argv[0]).filename().c_str(), inputs, corpus.size());
  return 0;
}

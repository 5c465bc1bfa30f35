// A library user who keeps a file open while using its reads: readSFF, the SFF
// held to the end, its reads iterated twice the obvious way, then its dump shown
// and its encoding made, both into sinks that only count. BoundedMemoryTest runs
// it under an address-space limit far below the file's size, so nothing here may
// keep the reads it has passed.
//
// Usage: HeldFileReads FILE
// Prints the reads and bases of each pass, then the dump's and the encoding's
// sizes in bytes; a failure goes to standard error with exit status 1.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <ostream>
#include <streambuf>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFF_ops.hpp"
#include "Quarnel/support/BEWriter.hpp"

namespace {

using Quarnel::Sequence::ReadBlock;
using Quarnel::Sequence::SFF;

// A stream buffer that keeps nothing and counts what it is given.
class CountingBuffer final : public std::streambuf {
 public:
  std::int64_t count = 0;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += n;
    return n;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: HeldFileReads FILE\n");
    return 2;
  }
  try {
    const SFF file = Quarnel::Sequence::readSFF(argv[1]);
    for (int pass = 1; pass <= 2; ++pass) {
      std::int64_t reads = 0, bases = 0;
      for (const ReadBlock& b : file.read_blocks) {
        ++reads;
        bases += b.bases().size();
      }
      std::printf("pass %d: %lld reads, %lld bases\n", pass, static_cast<long long>(reads),
                  static_cast<long long>(bases));
    }

    CountingBuffer shown;
    std::ostream out(&shown);
    Quarnel::Sequence::show(out, file);

    std::int64_t encoded = 0;
    Quarnel::support::BEWriter w([&encoded](const Quarnel::support::ByteString& c) {
      encoded += static_cast<std::int64_t>(c.size());
    });
    file.put(w);
    w.finish();
    std::printf("shown %lld bytes, encoded %lld bytes\n", static_cast<long long>(shown.count),
                static_cast<long long>(encoded));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "HeldFileReads: %s\n", Quarnel::support::messageOf(e).c_str());
    return 1;
  }
  return 0;
}

// The writers: the tool's streaming writer, the count-correcting writer and
// the converter.
#include "Quarnel/Sequence/SFF.hpp"

namespace Quarnel::Sequence {

using support::BEWriter;
using support::ByteString;

void SFF::put(BEWriter& w) const {
  common_header.put(w);
  const std::int64_t flowCount = common_header.flow_length();
  for (auto it = read_blocks.begin(); it != std::default_sentinel; ++it) RBI{flowCount, *it}.put(w);
}

namespace {
// Runs `write` on `out`, then closes it. When `write` fails, the chunks handed
// to `out` before are still written, and a failure to write them, which came
// first, is the one that goes on.
template <class Write>
void writeThenClose(support::OutputFile& out, Write write) {
  try {
    write();
  } catch (...) {
    out.close();
    throw;
  }
  out.close();
}
}  // namespace

void writeSFF(const std::string& path, const SFF& file) {
  support::OutputFile out(path, "openBinaryFile");
  writeThenClose(out, [&] {
    BEWriter w([&out](const ByteString& chunk) { out.write(chunk); });
    file.put(w);
    w.finish();
  });
}

std::int32_t writeReadsCounting(support::OutputFile& out, std::int64_t flowCount,
                                const ReadBlocks& blocks) {
  std::uint32_t count = 0;  // wraps past 2^31 - 1 as the 32-bit field does
  for (auto it = blocks.begin(); it != std::default_sentinel; ++it) {
    BEWriter w([&out](const ByteString& chunk) { out.write(chunk); });
    RBI{flowCount, *it}.put(w);
    w.finish();
    ++count;
  }
  return static_cast<std::int32_t>(count);
}

std::int64_t writeSFFPrime(const std::string& path, const SFF& file) {
  support::OutputFile out(path, "openFile");
  std::int32_t count = 0;
  writeThenClose(out, [&] {
    {
      BEWriter w([&out](const ByteString& chunk) { out.write(chunk); });
      file.common_header.put(w);
      w.finish();
    }
    count = writeReadsCounting(out, file.common_header.flow_length(), file.read_blocks);
    out.patchI32(20, count);
  });
  return count;
}

void convert(const std::string& path) {
  writeSFF(path + ".out", readSFF(path));
}

}  // namespace Quarnel::Sequence

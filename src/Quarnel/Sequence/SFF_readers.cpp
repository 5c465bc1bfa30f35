// The two readers: the standard reader, which decodes every read where it
// stands, and the recovering reader, which finds every read after the first by
// its header.
#include <algorithm>
#include <memory>
#include <string>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFF_fields.hpp"

namespace Quarnel::Sequence {

using support::BEReader;
using support::Lazy;

using namespace detail;

Decoded<ReadBlock> getReadBlock(std::int64_t flowCount, BEReader r) {
  if (auto read = Codec::readInPlace(nullptr, 2 * flowCount, r)) return std::move(*read);
  Fields header = readHeaderNow(r);
  return Codec::readBlock(std::move(header), 2 * flowCount, std::move(r));
}

Decoded<SFF> SFF::get(BEReader r) {
  // Named, not bound: the closures below capture the header.
  Decoded<CommonHeader> decoded = CommonHeader::get(std::move(r));
  const CommonHeader header = decoded.value;
  const Lazy<BEReader> rest = decoded.rest;
  ReadBlocks blocks(
      Lazy<std::int64_t>::defer([header] { return std::max<std::int64_t>(header.num_reads(), 0); }),
      rest, [header](std::int64_t, BEReader in) { return getReadBlock(header.flow_length(), in); });
  return {SFF{header, blocks}, Lazy<BEReader>::defer([blocks] { return blocks.endState(); })};
}

SFF readSFF(const std::string& path) {
  return SFF::get(BEReader(support::openInput(path, "openBinaryFile"))).value;
}

std::string readNamePrefix(const ReadBlock& first) {
  return namePrefix(first.read_header().read_name());
}

Decoded<ReadBlock> getRecoveredRead(std::int64_t, std::int64_t twoFlowCount,
                                    std::string_view prefix, BEReader r) {
  if (auto read = Codec::readInPlace(&prefix, twoFlowCount, r)) return std::move(*read);
  const support::ChunkedBytes probe = r.upTo(kProbeSize);
  Fields header = findHeader(prefix, probe, r);
  return Codec::readBlock(std::move(header), twoFlowCount, std::move(r));
}

Decoded<RSFF> RSFF::get(BEReader r) {
  // Named, not bound: the closures below capture the header.
  Decoded<CommonHeader> decoded = CommonHeader::get(std::move(r));
  const CommonHeader header = decoded.value;
  const Lazy<BEReader> rest = decoded.rest;
  // Set from the first read, which every iteration decodes before any other.
  auto prefix = std::make_shared<std::string>();
  ReadBlocks blocks(
      Lazy<std::int64_t>::defer([header] { return std::max<std::int64_t>(header.num_reads(), 1); }),
      rest, [header, prefix](std::int64_t k, BEReader in) {
        const std::int64_t flowCount = header.flow_length();
        if (k > 1) return getRecoveredRead(flowCount, 2 * flowCount, *prefix, std::move(in));
        Decoded<ReadBlock> first = getReadBlock(flowCount, std::move(in));
        *prefix = readNamePrefix(first.value);
        return first;
      });
  return {RSFF(SFF{header, blocks}), Lazy<BEReader>::defer([blocks] { return blocks.endState(); })};
}

SFF recoverSFF(const std::string& path) {
  return RSFF::get(BEReader(support::openInput(path, "openBinaryFile"))).value.unRecovered();
}

}  // namespace Quarnel::Sequence

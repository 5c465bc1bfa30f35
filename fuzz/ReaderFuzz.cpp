// The fuzz target of the standard reader, the encoders, the text dumps and the
// read operations: arbitrary bytes are decoded as a file and every read is
// dumped, trimmed, unpacked and encoded. A Quarnel::support::Failure is how bad input is
// meant to end; any other exception, a crash or a sanitizer report is a bug.
// Beyond that the target checks what must hold for every input:
//  - packing a read's flow values gives its flowgram bytes back;
//  - flowToBasePos never lands after the base whose flow position it is given;
//  - a trimmed read keeps an even flowgram, so its dump never fails;
//  - a file that dumps without failure and whose reads are whole dumps the same
//    after encoding and decoding, but for the index line (the self-check's
//    promise).
// A broken check prints the input in hex and aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Broken.hpp"
#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFF_ops.hpp"
#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using namespace Quarnel::Sequence;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::ByteString;
using Quarnel::support::BEReader;
using Quarnel::support::BEWriter;
using Quarnel::support::Failure;

using fuzzcheck::broken;

// Reads whose encoding reads back the same: no negative counts, nothing cut short.
bool whole(const CommonHeader& h, const ReadBlock& b) {
  const ReadHeader& rh = b.read_header();
  const std::int64_t n = rh.num_bases();
  return h.key_length() >= 0 && h.flow_length() >= 0 && rh.name_length() >= 0 && n >= 0 &&
         b.bases().size() == n && b.quality().size() == n;
}

void checkRead(const ReadBlock& b) {
  const ByteString packed = packFlows(flowgram(b));
  if (packed.view() != b.flow_data().view()) broken("packFlows of flowgram differs from flow_data");

  const auto m = static_cast<std::int64_t>(b.flow_index().size());
  for (std::int64_t k = 0; k <= m && k <= 64; ++k) {
    if (flowToBasePos(b, baseToFlowPos(b, k)) > k)
      broken("flowToBasePos lands after base " + std::to_string(k));
  }

  const ReadBlock trimmed = trim(b);
  if (trimmed.flow_data().size() % 2 != 0) broken("trim left an odd flowgram");
  if (trimmed.bases().size() > b.bases().size()) broken("trim made a read longer");
  std::ostringstream out;
  show(out, trimmed);
}

// The dump with the value on the index line blanked.
std::string withoutIndexLine(std::string dump) {
  const std::string label = "    index_off:\t";
  const auto at = dump.find(label);
  if (at != std::string::npos) dump.erase(at, dump.find('\n', at) - at);
  return dump;
}

void check(const std::uint8_t* data, std::size_t size) {
  const SFF file = SFF::get(BEReader(ChunkedBytes(ByteString::copy({data, size})))).value;
  std::ostringstream dump;
  bool allWhole = true;
  try {
    show(dump, file);
    for (const ReadBlock& b : file.read_blocks) {
      checkRead(b);
      allWhole = allWhole && whole(file.common_header, b);
    }
  } catch (const Failure&) {
    return;
  }
  if (!allWhole) return;

  const ChunkedBytes encoding(Quarnel::support::encodeToChunks([&](BEWriter& w) { file.put(w); }));
  BEReader again(encoding);
  std::ostringstream dumpAgain;
  try {
    show(dumpAgain, SFF::get(again).value);
  } catch (const Failure& e) {
    broken(std::string("the encoding of a whole file does not decode: ") + e.message());
  }
  if (withoutIndexLine(dump.str()) != withoutIndexLine(dumpAgain.str()))
    broken("the encoding of a whole file dumps differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::setInput("ReaderFuzz", data, size);
  try {
    check(data, size);
  } catch (const Failure&) {
    // how bad input ends
  } catch (const std::exception& e) {
    broken(std::string("an exception other than Quarnel::support::Failure: ") + e.what());
  } catch (...) {
    broken("an exception of unknown type");
  }
  return 0;
}

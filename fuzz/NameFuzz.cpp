// The fuzz target of the read-name decoder and the sequence model: arbitrary
// bytes are decoded as a read name and as base-36 digits, read as one-letter
// amino-acid codes, translated in all three frames, reverse-complemented and
// printed with highlights taken from the input. The library's own failures and
// its standard failures (empty list, index) are how bad input is meant to end;
// any other exception, a crash or a sanitizer report is a bug. Beyond that the
// target checks what must hold for every input:
//  - base-36 digits of 12 or fewer, without leading "A", encode back the same;
//  - every byte becomes one amino-acid value, and every value one letter;
//  - a frame yields one value per whole codon;
//  - reverse-complementing twice gives the residues back;
//  - the printer's text holds every residue.
// A broken check prints the input in hex and aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "Broken.hpp"
#include "Quarnel/Sequence/SFF_name.hpp"
#include "Quarnel/Sequence/SeqData.hpp"
#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/Failure.hpp"

namespace {

using namespace Quarnel::Sequence;
using Quarnel::support::ChunkedBytes;
using Quarnel::support::ByteString;

using fuzzcheck::broken;

// Runs f; the failures a caller is meant to see end it quietly.
template <class F>
void expectedFailuresOnly(F f) {
  try {
    f();
  } catch (const Quarnel::support::Failure&) {
  } catch (const Quarnel::support::EmptyListError&) {
  } catch (const std::out_of_range&) {
  }
}

void names(const ByteString& input) {
  if (const auto name = decodeReadName(input)) {
    expectedFailuresOnly([&] { (void)show(*name); });
    (void)name->date();
    (void)name->time();
    (void)name->region();
  }
  const auto value = decode36(input);
  if (!value || input.empty() || input.size() > 12) return;
  const std::string digits(
      input.view().substr(input.view().find_first_not_of('A') == std::string_view::npos
                              ? input.size()
                              : input.view().find_first_not_of('A')));
  if (encode36(value->get()).str() != digits) broken("encode36 of decode36 differs");
}

void sequences(const ByteString& input) {
  const ChunkedBytes residues(input);
  const std::vector<Amino> aminos = fromIUPAC(residues);
  if (aminos.size() != input.size()) broken("fromIUPAC did not give one value per byte");
  if (toIUPAC(aminos).size() != static_cast<std::int64_t>(aminos.size()))
    broken("toIUPAC did not give one letter per value");

  const Seq<Nuc> seq(ChunkedBytes(ByteString::copy("fuzz input")), residues, residues);
  for (std::int64_t frame = 0; frame < 3; ++frame) {
    const auto n = static_cast<std::int64_t>(input.size());
    const std::int64_t codons = n > frame ? (n - frame) / 3 : 0;
    if (static_cast<std::int64_t>(translate(seq, frame).size()) != codons)
      broken("translate of frame " + std::to_string(frame) + " miscounts the codons");
  }
  if (seqdata(revcompl(revcompl(seq))).str() != input.str())
    broken("revcompl twice changed the residues");

  // Printer layout and highlights from the first bytes, the rest as residues.
  if (input.size() < 6) return;
  const std::int64_t blocksPerLine = input[0] % 8, blockLength = input[1] % 16;
  HighlightRanges ranges{{input[2] - 8, input[3]}, {input[4], input[5] - 16}};
  const Seq<Nuc> printed(ChunkedBytes(ByteString::copy("id some words")), residues.drop(6),
                         std::nullopt);
  expectedFailuresOnly([&] {
    const std::u32string text = seqToStr(printed, blocksPerLine, blockLength, ranges);
    if (blocksPerLine < 1 || blockLength < 1) broken("an endless layout did not fail");
    // Line feeds are residues like any other, so count everything else.
    auto notLineFeed = [](auto c) { return c != '\n'; };
    const std::string residueBytes = seqdata(printed).str();
    if (std::count_if(text.begin(), text.end(), notLineFeed) <
        std::count_if(residueBytes.begin(), residueBytes.end(), notLineFeed))
      broken("the printer lost residues");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::setInput("NameFuzz", data, size);
  const ByteString input = ByteString::copy({data, size});
  try {
    names(input);
    sequences(input);
  } catch (const std::exception& e) {
    broken(std::string("an unexpected exception: ") + e.what());
  } catch (...) {
    broken("an exception of unknown type");
  }
  return 0;
}

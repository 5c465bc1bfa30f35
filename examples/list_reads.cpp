// Lists the reads that the salvage finds in an SFF file: for each, its name, its
// number of bases, its first bases and its mean quality. A damaged file lists
// the reads before the damage, then says where the listing stopped and why.
//
// Build it beside the library (the list_reads target of this project's tests),
// or against an installed one:
//   g++ -std=c++20 $(pkg-config --cflags quarnel) list_reads.cpp $(pkg-config --libs quarnel)
// Usage: list_reads FILE.sff
// Exit status: 0 when every read announced was listed, 1 on a failure.
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <string>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/support/Failure.hpp"

using Quarnel::Sequence::CommonHeader;
using Quarnel::Sequence::ReadBlock;
using Quarnel::Sequence::recoverSFF;
using Quarnel::Sequence::SFF;
using Quarnel::support::ByteString;

// One line for a read: name, bases, the first 10 of them and the mean quality.
void printRead(std::int64_t number, const ReadBlock& read) {
  const std::string name = read.read_header().read_name().str();
  // The bases and quality values may lie in several chunks (ChunkedBytes):
  // str() copies them into one string, chunks() goes through them in place.
  const std::int64_t bases = read.bases().size();
  const std::string first = read.bases().take(10).str();
  std::int64_t qualitySum = 0;
  for (const ByteString& chunk : read.quality().chunks())
    for (std::uint8_t q : chunk.span()) qualitySum += q;
  const std::int64_t qualities = read.quality().size();

  std::cout << "read " << number << ": " << name << ", " << bases << " bases, " << first
            << (bases > 10 ? "..." : "") << ", mean quality ";
  if (qualities == 0)
    std::cout << "-";
  else
    std::cout << std::fixed << std::setprecision(1)
              << static_cast<double>(qualitySum) / static_cast<double>(qualities);
  std::cout << "\n";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: list_reads FILE.sff\n";
    return 2;
  }
  std::int64_t listed = 0;
  try {
    // recoverSFF is the salvage's reader: the first read where the common header
    // puts it, each later one found by searching for its header (readSFF, the
    // strict reader, takes each read where the one before it ends). It opens the
    // file at once, so a missing file fails here, and decodes nothing yet.
    const SFF file = recoverSFF(argv[1]);
    // The common header is decoded at the first use of one of its fields: one
    // that is not an SFF header fails here.
    const CommonHeader& header = file.common_header;
    std::cout << header.num_reads() << " reads announced, key " << header.key().view() << ", "
              << header.flow_length() << " flows\n";
    // The reads are decoded one at a time, as the loop steps onto them: a
    // damaged read fails at that step, after every read before it was listed.
    for (const ReadBlock& read : file.read_blocks) {
      printRead(listed + 1, read);
      ++listed;
    }
  } catch (const std::exception& e) {
    // The library fails with Quarnel::support::Failure, whose message may hold
    // any byte (of a read name, say); messageOf gives any exception's message.
    std::cout << "stopped after " << listed << " reads: " << Quarnel::support::messageOf(e)
              << "\n";
    return 1;
  }
  std::cout << listed << " reads listed\n";
  return 0;
}

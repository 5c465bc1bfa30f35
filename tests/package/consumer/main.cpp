// Writes a one-read SFF file with the installed library, reads it back with the
// plain reader and prints what it read: the common header's counts, flow order
// and key, then the read's name, bases and quality values.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"

using Quarnel::Sequence::CommonHeader;
using Quarnel::Sequence::ReadBlock;
using Quarnel::Sequence::ReadBlocks;
using Quarnel::Sequence::ReadHeader;
using Quarnel::Sequence::readSFF;
using Quarnel::Sequence::SFF;
using Quarnel::Sequence::writeSFF;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  const std::string path = argv[1];

  const CommonHeader header(0, 0, 1, 4, 4, 1, ByteString::copy("TACG"), ByteString::copy("TCAG"));
  const ReadHeader readHeader(4, 3, 1, 3, 0, 0, ByteString::copy("r001"));
  const ReadBlock read(
      readHeader, ByteString::copy(std::string("\x00\x64\x00\xc8\x00\x00\x01\x2c", 8)),
      ByteString::copy(std::string("\x01\x01\x02", 3)), ChunkedBytes(ByteString::copy("ACG")),
      ChunkedBytes(ByteString::copy("\x1e\x1f\x20")));
  writeSFF(path, SFF{header, ReadBlocks(std::vector<ReadBlock>{read})});

  const SFF file = readSFF(path);
  const CommonHeader& h = file.common_header;
  std::cout << h.num_reads() << " read, " << h.flow_length() << " flows " << h.flow().view()
            << ", key " << h.key().view() << "\n";
  for (const ReadBlock& r : file.read_blocks) {
    std::cout << r.read_header().read_name().view() << ": " << r.bases().str() << ", quality";
    for (char q : r.quality().str())
      std::cout << ' ' << static_cast<int>(static_cast<unsigned char>(q));
    std::cout << "\n";
  }
  return 0;
}

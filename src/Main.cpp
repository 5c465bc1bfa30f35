// sffsalvage: salvages damaged SFF files. Every argument is the path of an SFF
// file; each is read with the recovering reader and what it yields is written
// to the path followed by "_recovered". The first failure ends the run.
#include <cstdio>
#include <exception>
#include <string>

#include "Quarnel/Sequence/SFF.hpp"

using Quarnel::Sequence::recoverSFF;
using Quarnel::Sequence::writeSFF;

// Salvages one path (main does the same steps itself).
void recoverFile(const std::string& path) {
  writeSFF(path + "_recovered", recoverSFF(path));
}

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string path = argv[i];
      writeSFF(path + "_recovered", recoverSFF(path));
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string report = std::string("sffsalvage: ") + e.what() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}

// The real SFF files of the shared test data (../shared/testdata/sff; where they
// come from is in ../shared/testdata/SOURCES.md) and what is known of each, in
// one table for every test that reads them. A test skips a file that is absent
// (SKIP_WITHOUT_TESTDATA in TestUtil.hpp).
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

struct RealFile {
  const char* name;
  std::int64_t bytes;
  // As the common header gives them (every file has key TCAG and format 1).
  std::int32_t reads;
  std::int16_t flows;
  std::int64_t indexOffset;  // 0: no index
  std::int32_t indexLength;
  // Whether every read's name begins with the first read's first four characters.
  bool namesSharePrefix;
  // The standard reader, which decodes each read where it stands: the reads it
  // delivers before the first that fails, and where that one fails (0: none fails).
  std::int32_t standardReads;
  std::int64_t standardFailure;
  // The end of the last read's padding when the reads follow one another from the
  // common header on; 0 when an index stands between them.
  std::int64_t readsEnd;
  // The salvage (the recovering reader, then the writer): where it fails (0: it
  // succeeds), and the size of what it writes.
  std::int64_t salvageFailure;
  std::int64_t salvageBytes;
};

inline const std::vector<RealFile>& realFiles() {
  // Where an index stands before a read, the standard reader takes the index for
  // that read, which then claims more bytes than the file holds; the salvage
  // decodes read 1 the same way, and searches past an index after it. The reads
  // of greek.sff are named alpha, beta, ...: no header after read 1 begins with
  // "alph", so the salvage searches to the end of the file.
  static const std::vector<RealFile> files = {
      // name, bytes, reads, flows, index offset and length, names share a prefix,
      // standard reads and failure, reads end, salvage failure and bytes
      {"E3MFGYR02_alt_index_at_end.sff", 16928, 10, 400, 16824, 104, true, 10, 0, 16824, 0, 16824},
      {"E3MFGYR02_alt_index_at_start.sff", 16928, 10, 400, 440, 104, true, 0, 27457, 0, 27457, 435},
      {"E3MFGYR02_alt_index_in_middle.sff", 16928, 10, 400, 8904, 104, true, 5, 35921, 0, 0, 16824},
      {"E3MFGYR02_index_at_start.sff", 17592, 10, 400, 440, 764, true, 0, 26684, 0, 26684, 435},
      {"E3MFGYR02_index_in_middle.sff", 17592, 10, 400, 8904, 764, true, 5, 35148, 0, 40314, 8899},
      {"E3MFGYR02_no_manifest.sff", 17040, 10, 400, 16824, 212, true, 10, 0, 16824, 0, 16824},
      {"E3MFGYR02_random_10_reads.sff", 17592, 10, 400, 16824, 764, true, 10, 0, 16824, 0, 16824},
      {"greek.sff", 65296, 24, 800, 65040, 256, false, 24, 0, 65040, 16, 3649},
      {"paired.sff", 54376, 20, 800, 53376, 995, true, 20, 0, 53376, 0, 53376},
      {"invalid_greek_E3MFGYR02.sff", 82336, 24, 800, 65040, 256, false, 24, 0, 65040, 20, 3649},
      {"invalid_paired_E3MFGYR02.sff", 71416, 20, 800, 53376, 995, true, 20, 0, 53376, 0, 53376},
      {"MID4_GLZRM4E04_rnd30.sff", 79832, 30, 800, 78680, 1150, true, 30, 0, 78680, 0, 78680},
      {"Fasting_Example.sff", 2235328, 1339, 400, 2207136, 28191, true, 1339, 0, 2207136, 0,
       2207136},
      {"qiime_test.sff", 2216, 1, 400, 1504, 706, true, 1, 0, 1504, 0, 1504},
      {"rawlib.sff", 1445336, 1419, 260, 0, 0, true, 1419, 0, 1445336, 0, 1445336},
  };
  return files;
}

inline const RealFile& realFile(std::string_view name) {
  for (const RealFile& f : realFiles())
    if (f.name == name) return f;
  throw std::invalid_argument("no real file " + std::string(name) + " in the table");
}

inline std::vector<RealFile> realFilesWhere(const std::function<bool(const RealFile&)>& keep) {
  std::vector<RealFile> out;
  for (const RealFile& f : realFiles())
    if (keep(f)) out.push_back(f);
  return out;
}

// Test parameters show the file's name, and are named after it without ".sff".
inline void PrintTo(const RealFile& f, std::ostream* os) {
  *os << f.name;
}
inline std::string testName(const RealFile& f) {
  std::string name(f.name);
  name = name.substr(0, name.rfind(".sff"));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

}  // namespace testutil

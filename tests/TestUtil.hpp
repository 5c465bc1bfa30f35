// Helpers shared by the tests: byte fixtures, files in a scratch directory, the
// paths of the real SFF files of ../shared/testdata, and exact-message failure
// checks. SFF files as bytes come from the fixture builder (SffFixture.hpp), the
// real files' figures from RealFiles.hpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "SffFixture.hpp"
#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/Failure.hpp"

namespace testutil {

inline Quarnel::support::ByteString bytes(std::string_view s) {
  return Quarnel::support::ByteString::copy(s);
}

// The same bytes cut into chunks at the given offsets (to show that chunk
// boundaries do not matter).
inline Quarnel::support::ChunkedBytes chunked(std::string_view s, std::vector<std::size_t> cuts = {}) {
  Quarnel::support::ChunkedBytes out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    out.append(bytes(s.substr(at, cut - at)));
    at = cut;
  }
  out.append(bytes(s.substr(at)));
  return out;
}

// Big-endian integers and padding as bytes (the SFF fixture builder's own).
using fixture::be16;
using fixture::be32;
using fixture::be64;
using fixture::pad8;
using fixture::zeros;

// All chunks of an encoding, concatenated.
inline std::string joined(const std::vector<Quarnel::support::ByteString>& chunks) {
  std::string out;
  for (const auto& c : chunks) out.append(c.view());
  return out;
}
// The sizes of an encoding's chunks, in order.
inline std::vector<std::size_t> sizes(const std::vector<Quarnel::support::ByteString>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sffsalvage-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The path of a real SFF file of ../shared/testdata/sff, or "" when it is absent.
inline std::string testdata(std::string_view name) {
  std::filesystem::path p = std::filesystem::path(SFFSALVAGE_TESTDATA) / name;
  return std::filesystem::exists(p) ? p.string() : std::string();
}
// Where the real files are missing: a skip, or a failure in a build that
// requires them (SFFSALVAGE_REQUIRE_TESTDATA, as in CI).
#if SFFSALVAGE_REQUIRE_TESTDATA
#define TESTDATA_ABSENT() GTEST_FAIL()
#else
#define TESTDATA_ABSENT() GTEST_SKIP()
#endif
#define SKIP_WITHOUT_TESTDATA(var, name)                                                    \
  const std::string var = ::testutil::testdata(name);                                       \
  if (var.empty())                                                                          \
  TESTDATA_ABSENT() << "real SFF file " << (name) << " not found under " SFFSALVAGE_TESTDATA \
                    << " (the shared test data is absent)"

// The message of the exception `f` raises, every byte of it ("" with a test
// failure when none).
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return Quarnel::support::messageOf(e);
  }
  ADD_FAILURE() << "expected a failure, none was raised";
  return "";
}

// How many descriptors this process has open.
inline std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::string tooFewBytes(std::int64_t position) {
  return "too few bytes. Failed reading at byte position " + std::to_string(position);
}

}  // namespace testutil

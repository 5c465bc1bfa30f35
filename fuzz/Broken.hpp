// How a fuzz target reports a broken check: the message and the input in hex on
// standard error, then abort, which libFuzzer and the replay test both report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcheck {

struct Input {
  const char* target = "";
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
inline Input current;

// Called first by every run of a target, so that a report shows its input.
inline void setInput(const char* target, const std::uint8_t* data, std::size_t size) {
  current = {target, data, size};
}

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "%s: %s\ninput (%zu bytes):", current.target, what.c_str(), current.size);
  for (std::size_t i = 0; i < current.size && i < 8192; ++i)
    std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", current.data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace fuzzcheck

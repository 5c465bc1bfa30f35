// Benchmarks of the salvage road's hot paths, on synthetic SFF files.
//
// The files are generated at run time in a scratch directory that is removed at
// exit, and are read back while still in the page cache: the figures are the
// cost of decoding, encoding and the system calls, not the speed of a disk.
//
// The same binary also serves as a child process (for peak-memory figures, which
// must come from a fresh process, and for scripts/bench.sh):
//   sffbench --generate PATH MIB [well-formed|garbage|random-gap]
//                               writes a synthetic file: MIB MiB of reads, the same
//                               with 1 MiB of zeros before every read after the first,
//                               or two reads with MIB MiB of random bytes between them
//   sffbench --generate-claim PATH BASES
//                               writes a sparse file whose one read claims BASES bases
//   sffbench --salvage PATH     salvages PATH into PATH_recovered, as sffsalvage does,
//                               and prints the peak resident set in KiB
//   sffbench --idle             prints the peak resident set of doing nothing
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "Rng.hpp"
#include "SffFixture.hpp"
#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/File.hpp"

// ---- Counting allocator -----------------------------------------------------------

// Every heap allocation of the process goes through the replaceable operators
// below, which count it, so BM_Allocations can tell how many a salvage makes.
// The counts are per thread: no locked instruction slows the other benchmarks.
namespace {

thread_local std::int64_t tAllocations = 0;
thread_local std::int64_t tAllocatedBytes = 0;

void* countedAlloc(std::size_t n, std::size_t align = 0) {
  ++tAllocations;
  tAllocatedBytes += static_cast<std::int64_t>(n);
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p =
      align == 0 ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}

void* countedAllocNoThrow(std::size_t n, std::size_t align = 0) noexcept {
  try {
    return countedAlloc(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  return countedAlloc(n);
}
void* operator new[](std::size_t n) {
  return countedAlloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return countedAllocNoThrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return countedAllocNoThrow(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return countedAllocNoThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return countedAllocNoThrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using namespace Quarnel::Sequence;
using Quarnel::support::BEReader;
using Quarnel::support::BEWriter;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkedBytes;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr int kFlows = 800;  // a Titanium run: 200 cycles of TACG
const std::string kKey = "TCAG";
const std::string kPrefix = "GCKQ";  // the first four characters of a 454 read name

// ---- Synthetic files ---------------------------------------------------------

enum class Garbage { None, Zeros, Random, Bases };

const char* garbageName(Garbage g) {
  switch (g) {
    case Garbage::None:
      return "none";
    case Garbage::Zeros:
      return "zeros";
    case Garbage::Random:
      return "random";
    case Garbage::Bases:
      return "bases";
  }
  return "?";
}

struct FileSpec {
  std::int64_t targetBytes;     // the file's size, to within one read
  bool emptyFirstName = false;  // the first read's name is empty: every window's name passes
  Garbage garbage = Garbage::None;
  std::int64_t garbageRun = 0;  // garbage bytes before every read after the first
  std::int64_t reads = 0;       // above zero: exactly this many reads, whatever targetBytes

  std::string key() const {
    return std::to_string(targetBytes) + (emptyFirstName ? "-empty-" : "-prefix-") +
           garbageName(garbage) + "-" + std::to_string(garbageRun) + "-" + std::to_string(reads);
  }
};

struct FileInfo {
  std::string path;
  std::int64_t bytes = 0;
  std::int64_t reads = 0;
  std::int64_t garbageBytes = 0;
  std::string lastName;
};

// n bytes, each f(random byte), eight bytes per draw.
template <class F>
void randomBytes(std::string& out, std::int64_t n, Rng& rng, F f) {
  while (n > 0) {
    std::uint64_t v = rng.next();
    for (int i = 0; i < 8 && n > 0; ++i, --n, v >>= 8) out += static_cast<char>(f(v & 0xFF));
  }
}

std::string readName(std::int64_t i, bool emptyFirstName) {
  if (i == 0 && emptyFirstName) return "";
  // A 454 name: the run's 7 characters, a 2-digit region, 5 base-36 digits.
  static const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name = kPrefix + "5HK01";
  std::string tail(5, '0');
  for (int k = 4; k >= 0; --k, i /= 36) tail[static_cast<std::size_t>(k)] = digits[i % 36];
  return name + tail;
}

// The common header of a file of `reads` reads, without an index.
void appendCommonHeader(std::string& out, std::int64_t reads) {
  out += fixture::CommonHeader{.numReads = reads, .flow = fixture::flowChars(kFlows), .key = kKey}
             .bytes();
}

// A read header claiming n bases, with its padding.
fixture::ReadHeader readHeader(const std::string& name, std::int64_t n) {
  // The right clip as far as 16 bits reach.
  return {.name = name, .numBases = n, .clipQualRight = std::min<std::int64_t>(n, 0xFFFF)};
}

void appendRead(std::string& out, const std::string& name, Rng& rng) {
  const std::int64_t n = 50 + static_cast<std::int64_t>(rng.below(600));  // bases
  fixture::ReadBlock b{.header = readHeader(name, n)};
  randomBytes(b.flowgram, 2 * kFlows, rng, [](std::uint64_t v) { return v & 0x07; });  // < 2048
  randomBytes(b.flowIndex, n, rng, [](std::uint64_t v) { return v & 0x03; });
  randomBytes(b.bases, n, rng, [](std::uint64_t v) { return "ACGT"[v & 3]; });
  randomBytes(b.quality, n, rng, [](std::uint64_t v) { return 10 + v % 31; });
  out += b.bytes();
}

void appendGarbage(std::string& out, Garbage g, std::int64_t n, Rng& rng) {
  switch (g) {
    case Garbage::None:
      break;
    case Garbage::Zeros:
      out.append(static_cast<std::size_t>(n), '\0');
      break;
    case Garbage::Random:
      randomBytes(out, n, rng, [](std::uint64_t b) { return b; });
      break;
    // Sequence text: the prefix's first character every four bytes or so, the
    // scan's hardest realistic case.
    case Garbage::Bases:
      randomBytes(out, n, rng, [](std::uint64_t b) { return "ACGT"[b & 3]; });
      break;
  }
}

// Writes a well-formed file (no index) with the reads of `layout`, garbage between them.
FileInfo generate(const std::string& path, const FileSpec& layout) {
  FileInfo info;
  info.path = path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::string buf;
  auto flush = [&] {
    std::fwrite(buf.data(), 1, buf.size(), f);
    info.bytes += static_cast<std::int64_t>(buf.size());
    buf.clear();
  };
  appendCommonHeader(buf, 0);  // the read count, patched below

  Rng rng(0x5FF5A17A6Eull);
  while (layout.reads > 0
             ? info.reads < layout.reads
             : info.bytes + static_cast<std::int64_t>(buf.size()) < layout.targetBytes) {
    if (info.reads > 0 && layout.garbageRun > 0) {
      // In pieces of a multiple of 8 bytes, so that long runs need little
      // memory and draw the same bytes as one piece would.
      for (std::int64_t left = layout.garbageRun; left > 0; left -= 4 * kMiB) {
        appendGarbage(buf, layout.garbage, std::min(left, 4 * kMiB), rng);
        if (buf.size() >= 4 * kMiB) flush();
      }
      info.garbageBytes += layout.garbageRun;
    }
    info.lastName = readName(info.reads, layout.emptyFirstName);
    appendRead(buf, info.lastName, rng);
    ++info.reads;
    if (buf.size() >= 4 * kMiB) flush();
  }
  flush();
  const std::string count = fixture::be32(info.reads);
  std::fseek(f, 20, SEEK_SET);
  std::fwrite(count.data(), 1, count.size(), f);
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
  return info;
}

// Writes a file whose one read claims `bases` bases and is as long as that claim
// needs: the headers are written, the rest is a hole (truncate), so the file
// takes no disk space and reads back as zeros.
void generateClaim(const std::string& path, std::int64_t bases) {
  std::string buf;
  appendCommonHeader(buf, 1);
  buf += readHeader(readName(0, false), bases).bytes();
  const std::int64_t data = 2 * kFlows + 3 * bases;
  const std::int64_t size =
      static_cast<std::int64_t>(buf.size()) + data +
      static_cast<std::int64_t>(fixture::pad8(static_cast<std::size_t>(data)));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  const bool written = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  if (std::fclose(f) != 0 || !written || ::truncate(path.c_str(), size) != 0)
    throw std::runtime_error("cannot write " + path);
}

// The scratch directory and the files made in it, each made once on first use.
class Scratch {
 public:
  ~Scratch() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() {
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "sffbench-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
    }
    return dir_;
  }
  const FileInfo& file(const FileSpec& layout) {
    auto it = files_.find(layout.key());
    if (it == files_.end())
      it =
          files_.emplace(layout.key(), generate((dir() / (layout.key() + ".sff")).string(), layout))
              .first;
    return it->second;
  }

 private:
  fs::path dir_;
  std::map<std::string, FileInfo> files_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The file's bytes in memory, in chunks of the size the file reader uses.
Quarnel::support::ChunkedBytes loadChunked(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  Quarnel::support::ChunkedBytes out;
  while (true) {
    std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[(256 * 1024)]);
    std::size_t n = std::fread(buf.get(), 1, (256 * 1024), f);
    if (n == 0) break;
    const std::uint8_t* data = buf.get();
    out.append(Quarnel::support::ByteString(std::move(buf), data, n));
  }
  std::fclose(f);
  return out;
}

void setThroughput(benchmark::State& state, std::int64_t bytesPerIteration) {
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

void checkOutput(benchmark::State& state, const std::string& out, const FileInfo& in) {
  // A well-formed file without an index is written back byte for byte.
  if (static_cast<std::int64_t>(fs::file_size(out)) != in.bytes)
    state.SkipWithError("the output's size differs from the input's");
}

// ---- End-to-end roads -----------------------------------------------------------

const FileSpec kRoadFile{64 * kMiB};

// Removes the previous iteration's output, untimed: truncating a 64 MiB file
// costs the file system about as much as writing it, and a salvage run
// normally creates its output afresh.
void dropOutput(benchmark::State& state, const std::string& out) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove(out, ec);
  state.ResumeTiming();
}

void BM_StandardRoad(benchmark::State& state) {
  const FileInfo& in = scratch().file(kRoadFile);
  const std::string out = (scratch().dir() / "standard.out").string();
  for (auto _ : state) {
    dropOutput(state, out);
    writeSFF(out, readSFF(in.path));
  }
  checkOutput(state, out, in);
  setThroughput(state, in.bytes);
  state.counters["reads"] = static_cast<double>(in.reads);
}
BENCHMARK(BM_StandardRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecoveringRoad(benchmark::State& state) {
  const FileInfo& in = scratch().file(kRoadFile);
  const std::string out = (scratch().dir() / "recovering.out").string();
  for (auto _ : state) {
    dropOutput(state, out);
    writeSFF(out, recoverSFF(in.path));
  }
  checkOutput(state, out, in);
  setThroughput(state, in.bytes);
  state.counters["reads"] = static_cast<double>(in.reads);
}
BENCHMARK(BM_RecoveringRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap allocations of the tool's road (recoverSFF, then writeSFF) over a
// well-formed file, per read; only the salvage itself is counted.
void BM_Allocations(benchmark::State& state) {
  const FileInfo& in = scratch().file(kRoadFile);
  const std::string out = (scratch().dir() / "allocations.out").string();
  std::int64_t calls = 0, bytes = 0, runs = 0;
  for (auto _ : state) {
    dropOutput(state, out);
    const std::int64_t calls0 = tAllocations, bytes0 = tAllocatedBytes;
    writeSFF(out, recoverSFF(in.path));
    calls += tAllocations - calls0;
    bytes += tAllocatedBytes - bytes0;
    ++runs;
  }
  checkOutput(state, out, in);
  const double reads = static_cast<double>(runs * in.reads);
  state.counters["reads"] = static_cast<double>(in.reads);
  state.counters["allocs_per_read"] = reads > 0 ? static_cast<double>(calls) / reads : 0;
  state.counters["alloc_bytes_per_read"] = reads > 0 ? static_cast<double>(bytes) / reads : 0;
}
BENCHMARK(BM_Allocations)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same roads with no system calls: decoding from chunks in memory and
// encoding into a sink that only counts, to tell CPU cost from I/O.
template <bool Recovering>
void BM_InMemoryRoad(benchmark::State& state) {
  const FileInfo& in = scratch().file(kRoadFile);
  const Quarnel::support::ChunkedBytes input = loadChunked(in.path);
  std::int64_t written = 0;
  for (auto _ : state) {
    written = 0;
    BEReader r(input);
    const SFF file = Recovering ? RSFF::get(r).value.unRecovered() : SFF::get(r).value;
    BEWriter w([&written](const ByteString& c) { written += static_cast<std::int64_t>(c.size()); });
    file.put(w);
    w.finish();
  }
  if (written != in.bytes) state.SkipWithError("the encoding's size differs from the input's");
  setThroughput(state, in.bytes);
}
BENCHMARK(BM_InMemoryRoad<false>)->Name("BM_InMemoryRoad/standard")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InMemoryRoad<true>)->Name("BM_InMemoryRoad/recovering")->Unit(benchmark::kMillisecond);

// ---- The read-header scan ---------------------------------------------------------

// A file whose reads after the first each follow 1 MiB of garbage: nearly all the
// time goes into rejecting windows. Throughput counts the garbage bytes only.
void BM_HeaderScan(benchmark::State& state, bool emptyFirstName, Garbage garbage) {
  const FileInfo& in = scratch().file({64 * kMiB, emptyFirstName, garbage, kMiB});
  for (auto _ : state) {
    const SFF file = recoverSFF(in.path);
    std::int64_t n = 0;
    std::string last;
    auto it = file.read_blocks.begin();
    for (; it != std::default_sentinel; ++it, ++n) last = it->read_header().read_name().str();
    if (n != in.reads || last != in.lastName) {
      state.SkipWithError("the scan did not find the reads that were written");
      break;
    }
  }
  setThroughput(state, in.garbageBytes);
  state.counters["garbage_MiB"] = static_cast<double>(in.garbageBytes) / kMiB;
}
BENCHMARK_CAPTURE(BM_HeaderScan, prefix4_zeros, false, Garbage::Zeros)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HeaderScan, prefix4_random, false, Garbage::Random)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HeaderScan, prefix4_bases, false, Garbage::Bases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// An empty prefix: random garbage would pass at once, so the garbage is zeros
// (a zero-filled hole, the usual damage), which fails the header-length test.
BENCHMARK_CAPTURE(BM_HeaderScan, prefix0_zeros, true, Garbage::Zeros)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Peak memory ------------------------------------------------------------------

// Runs this binary with `args` and returns the peak resident set, in KiB, that
// it prints. Linux carries a process's peak across exec, so a child spawned by
// this (large) process would report at least our own peak: the child therefore
// forks again and reports the peak of that grandchild, which starts small.
long childMaxRss(const std::vector<std::string>& args) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{self.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("child " + args.front() + " failed");
  return std::atol(text.c_str());
}

// Salvages a file in a fresh process and reports its peak resident set, which
// should not grow with the file. The second argument puts that many KiB of zeros
// before every read after the first, so that each read lies in an input chunk of
// its own: the pieces of a read that wait in the output's write buffer keep that
// whole chunk alive, which the peak shows. (The time includes both processes.)
void BM_PeakMemory(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const std::int64_t gapKiB = state.range(1);
  const FileInfo& in = scratch().file(
      {mib * kMiB, false, gapKiB > 0 ? Garbage::Zeros : Garbage::None, gapKiB * 1024});
  long rss = 0, idle = 0;
  for (auto _ : state) {
    rss = childMaxRss({"--salvage", in.path});
    idle = childMaxRss({"--idle"});
  }
  state.counters["file_MiB"] = static_cast<double>(in.bytes) / kMiB;
  state.counters["reads"] = static_cast<double>(in.reads);
  state.counters["maxRSS_KiB"] = static_cast<double>(rss);
  state.counters["idleRSS_KiB"] = static_cast<double>(idle);
}
BENCHMARK(BM_PeakMemory)
    ->ArgNames({"MiB", "gapKiB"})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({50, 1024})
    ->Args({200, 1024})
    ->Args({200, 256})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Child modes ------------------------------------------------------------------

// A failure's whole message on standard error.
void reportFailure(const std::exception& e) {
  const std::string text = "sffbench: " + Quarnel::support::messageOf(e) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Runs `work` in a forked process and prints that process's peak resident set
// (getrusage, KiB) on standard output.
int reportPeak(const std::function<void()>& work) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    try {
      work();
    } catch (const std::exception& e) {
      reportFailure(e);
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 1;
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

int childMain(int argc, char** argv) {
  const std::string mode = argv[1];
  try {
    if (mode == "--idle" && argc == 2) return reportPeak([] {});
    if (mode == "--salvage" && argc == 3) {
      const std::string path = argv[2];
      return reportPeak([&path] { writeSFF(path + "_recovered", recoverSFF(path)); });
    }
    if (mode == "--generate" && (argc == 4 || argc == 5)) {
      const std::string kind = argc == 5 ? argv[4] : "well-formed";
      FileSpec layout{std::atoll(argv[3]) * kMiB};
      if (kind == "garbage") {
        layout.garbage = Garbage::Zeros;
        layout.garbageRun = kMiB;
      } else if (kind == "random-gap") {
        layout.garbage = Garbage::Random;
        layout.garbageRun = layout.targetBytes;
        layout.reads = 2;
      } else if (kind != "well-formed") {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
      }
      FileInfo info = generate(argv[2], layout);
      std::printf("%s: %lld bytes, %lld reads, %lld garbage bytes\n", argv[2],
                  static_cast<long long>(info.bytes), static_cast<long long>(info.reads),
                  static_cast<long long>(info.garbageBytes));
      return 0;
    }
    if (mode == "--generate-claim" && argc == 4) {
      generateClaim(argv[2], std::atoll(argv[3]));
      return 0;
    }
  } catch (const std::exception& e) {
    reportFailure(e);
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: sffbench --generate PATH MIB [well-formed|garbage|random-gap] | --generate-claim "
      "PATH BASES | --salvage PATH | --idle\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 &&
      std::strncmp(argv[1], "--benchmark", 11) != 0)
    return childMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    reportFailure(e);
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}

// Salvages on many threads at once, as a program that uses the library on
// several files in parallel does: every output is what salvaging its file alone
// writes, and the process-wide table of open files keeps its rules across
// threads. The CI runs these tests under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/OutputFile.hpp"
#include "RealFiles.hpp"
#include "TestUtil.hpp"

namespace {

namespace fs = std::filesystem;
using Quarnel::Sequence::ReadBlock;
using Quarnel::Sequence::readSFF;
using Quarnel::Sequence::recoverSFF;
using Quarnel::Sequence::SFF;
using Quarnel::Sequence::writeSFF;
using Quarnel::support::OutputFile;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

constexpr int kThreads = 8;

// The message of what `f` raises, "" when it raises nothing.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return Quarnel::support::messageOf(e);
  }
  return "";
}

// The same on a thread of its own, while the calling thread holds what it holds.
std::string messageOnAnotherThread(const std::function<void()>& f) {
  std::string message;
  std::thread([&] { message = messageOf(f); }).join();
  return message;
}

// A digest of every read of a file as readSFF gives them, and the failure
// that ended them, if one did.
std::string readBack(const fs::path& p) {
  std::uint64_t hash = 14695981039346656037u;
  const auto mix = [&hash](std::string_view s) {
    for (unsigned char c : s) hash = (hash ^ c) * 1099511628211u;
    hash = (hash ^ s.size()) * 1099511628211u;
  };
  std::int64_t reads = 0;
  const std::string failure = messageOf([&] {
    const SFF f = readSFF(p.string());
    for (const ReadBlock& b : f.read_blocks) {
      ++reads;
      mix(b.read_header().read_name().view());
      mix(b.flow_data().view());
      mix(b.flow_index().view());
      mix(b.bases().str());
      mix(b.quality().str());
    }
  });
  return std::to_string(reads) + " reads, digest " + std::to_string(hash) + ", failure \"" +
         failure + "\"";
}

// What salvaging `in` into `output` gives: its failure, and what reading the
// output back gives.
struct Salvage {
  fs::path output;
  std::string failure, reads;
};

Salvage salvage(const fs::path& in, const fs::path& output) {
  Salvage s{output, "", ""};
  s.failure = messageOf([&] { writeSFF(output.string(), recoverSFF(in.string())); });
  s.reads = readBack(output);
  return s;
}

void expectSame(const Salvage& got, const Salvage& want) {
  EXPECT_EQ(got.failure, want.failure);
  const std::string output = readFile(got.output), wanted = readFile(want.output);
  EXPECT_EQ(output.size(), wanted.size());
  EXPECT_TRUE(output == wanted) << "the outputs differ";
  EXPECT_EQ(got.reads, want.reads);
}

// Reads of 400 flows and 300 bases, `bytes` or a little more of them, their
// names told apart by `seed`, with stray bytes in the middle that the
// recovering reader searches past.
std::string manyReads(std::size_t bytes, int seed) {
  std::string bases;
  for (int i = 0; i < 300; ++i) bases += "ACGT"[(i * 7 + seed) % 4];
  const std::string block =
      fixture::readBlock("GXDEMO0" + std::to_string(seed) + "A0001", 400, bases);
  const std::size_t count = bytes / block.size() + 1;
  std::string out =
      fixture::commonHeader(static_cast<std::int32_t>(count), fixture::flowChars(400), "TCAG");
  for (std::size_t i = 0; i < count; ++i) {
    if (i == count / 2) out += std::string("\xff\xff\x00\x13stray", 9);
    out += block;
  }
  return out;
}

// One read of `bases` bases: its strings are longer than an input window.
std::string oneLongRead(std::size_t bases) {
  std::string b;
  for (std::size_t i = 0; i < bases; ++i) b += "ACGT"[i % 4];
  return fixture::commonHeader(1, "TACG", "TCAG") + fixture::readBlock("GXDEMO01A0001", 4, b);
}

TEST(ThreadedSalvage, EachThreadSalvagesItsOwnFilesAsOneAtATimeWould) {
  // Each thread has copies of the real files and two files of its own: 8 MiB of
  // reads (an output written behind, an input read ahead) and a read of some
  // million bases (copied from file to file).
  TempDir dir;
  std::vector<std::string> real;
  for (const testutil::RealFile& f : testutil::realFiles()) {
    if (!testutil::testdata(f.name).empty()) {
      real.push_back(f.name);
    } else if (SFFSALVAGE_REQUIRE_TESTDATA) {
      ADD_FAILURE() << "real SFF file " << f.name << " not found under " SFFSALVAGE_TESTDATA;
    }
  }
  const fs::path reference = dir / "reference";
  fs::create_directory(reference);
  std::vector<std::vector<fs::path>> inputs(kThreads);
  std::vector<std::vector<Salvage>> expected(kThreads);
  for (const std::string& name : real) fs::copy_file(testutil::testdata(name), reference / name);
  for (int t = 0; t < kThreads; ++t) {
    const fs::path own = dir / ("thread" + std::to_string(t));
    fs::create_directory(own);
    for (const std::string& name : real) {
      fs::copy_file(reference / name, own / name);
      inputs[t].push_back(own / name);
    }
    const std::vector<std::pair<std::string, std::string>> generated = {
        {"many.sff", manyReads(8 << 20, t)},
        {"long.sff", oneLongRead(1'000'000 + 1000 * static_cast<std::size_t>(t))}};
    for (const auto& [name, bytes] : generated) {
      writeFile(own / name, bytes);
      writeFile(reference / (std::to_string(t) + name), bytes);
      inputs[t].push_back(own / name);
    }
  }
  // One at a time, on this thread: each real file once, and each thread's own.
  std::map<std::string, Salvage> once;
  for (int t = 0; t < kThreads; ++t) {
    for (const fs::path& in : inputs[t]) {
      std::string name = in.filename().string();
      if (name == "many.sff" || name == "long.sff") name = std::to_string(t) + name;
      if (!once.count(name))
        once.emplace(name, salvage(reference / name, reference / (name + "_recovered")));
      expected[t].push_back(once.at(name));
    }
  }

  std::vector<std::vector<Salvage>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const fs::path& in : inputs[t])
        got[t].push_back(salvage(in, in.string() + "_recovered"));
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), expected[t].size());
    for (std::size_t i = 0; i < got[t].size(); ++i) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", " + inputs[t][i].filename().string());
      expectSame(got[t][i], expected[t][i]);
    }
  }
}

TEST(ThreadedSalvage, ThreadsReadingOneFileAtOnceLetItGoWhenDone) {
  // Every thread salvages the same input several times, reading it to its end
  // (its last read is cut short); then nothing holds it, and it can be written.
  TempDir dir;
  std::string input = manyReads(3 << 20, 0);
  input.resize(input.size() - 100);
  writeFile(dir / "in.sff", input);
  const Salvage want = salvage(dir / "in.sff", dir / "reference.sff");
  ASSERT_EQ(want.failure, "");

  constexpr int kRounds = 3;
  std::vector<std::vector<Salvage>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        got[t].push_back(salvage(dir / "in.sff", dir / ("out" + std::to_string(t) + "-" +
                                                        std::to_string(round) + ".sff")));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", round " + std::to_string(round));
      expectSame(got[t][static_cast<std::size_t>(round)], want);
    }
  }
  EXPECT_EQ(messageOf([&] {
              OutputFile out((dir / "in.sff").string(), "openBinaryFile");
              out.write(testutil::bytes("replaced"));
              out.close();
            }),
            "");
  EXPECT_EQ(readFile(dir / "in.sff"), "replaced");
}

TEST(ThreadedSalvage, AFileOpenForWritingOnOneThreadIsLockedOnTheOthers) {
  TempDir dir;
  const std::string file = fixture::commonHeader(2, "TACG", "TCAG") +
                           fixture::readBlock("GXDEMO01A0001", 4, "ACGTA") +
                           fixture::readBlock("GXDEMO01A0002", 4, "ACG");
  const SFF inMemory = SFF::get(Quarnel::support::BEReader(testutil::bytes(file))).value;
  const fs::path x = dir / "x.sff";
  writeFile(x, file);
  const std::string locked = x.string() + ": openBinaryFile: resource busy (file is locked)";
  {
    // Held for writing here: no other thread may read it or write it.
    OutputFile held(x.string(), "openBinaryFile");
    EXPECT_EQ(messageOnAnotherThread([&] { readSFF(x.string()); }), locked);
    EXPECT_EQ(messageOnAnotherThread([&] { recoverSFF(x.string()); }), locked);
    EXPECT_EQ(messageOnAnotherThread([&] { writeSFF(x.string(), inMemory); }), locked);
    held.write(testutil::bytes(file));
  }
  // Closed, it is free again, for reading on any number of threads...
  const SFF reading = readSFF(x.string());  // held, not read to its end
  EXPECT_EQ(messageOnAnotherThread([&] { EXPECT_EQ(readSFF(x.string()).read_blocks.size(), 2); }),
            "");
  // ...and for writing on none while one holds it for reading.
  EXPECT_EQ(messageOnAnotherThread([&] { OutputFile out(x.string(), "openBinaryFile"); }), locked);
  EXPECT_EQ(messageOnAnotherThread([&] { writeSFF(x.string(), inMemory); }), locked);
  EXPECT_EQ(readFile(x), file);
}

}  // namespace

// The sffsalvage command as a user runs it: the built binary is started in a
// scratch directory, and its exit status, both output streams and the exact
// bytes of every file it leaves are compared with what it must produce.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessUtil.hpp"
#include "RealFiles.hpp"
#include "TestUtil.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::be16;
using fixture::be32;
using fixture::be64;
using fixture::commonHeader;
using fixture::pad8;
using fixture::readBlock;
using fixture::zeros;
using testutil::readFile;
using testutil::tooFewBytes;
using testutil::writeFile;

using testutil::Outcome;

// Runs the tool with `args` as its arguments (passed as they are, no shell) in
// the working directory `cwd`, and collects both streams until it exits.
Outcome runTool(const fs::path& cwd, const std::vector<std::string>& args,
                const testutil::ChildOptions& options = {}) {
  std::vector<std::string> argv{"sffsalvage"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome run = testutil::Child(cwd, SFFSALVAGE_BINARY, argv, options).wait();
  if (run.status < 0)
    ADD_FAILURE() << "sffsalvage did not exit normally (signal " << run.signal << "); stderr:\n"
                  << run.err;
  return run;
}

// What the tool reports for a failure.
std::string report(const std::string& message) {
  return "sffsalvage: " + message + "\n";
}

void expectSuccess(const Outcome& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}
void expectFailure(const Outcome& run, const std::string& message) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, report(message));
  EXPECT_EQ(run.out, "");
}

// The small file most tests damage: flow order TACG, key TCAG, three reads.
// Offsets in the file (the common header is 40 bytes):
//   read 1  40..96:  header 40..72 (name 56..69), flowgram 72..80, flow index 80..85,
//                    bases 85..90, quality 90..95, padding 95..96
//   read 2  96..160: header 96..128 (name 112..125), flowgram 128..136,
//                    flow index 136..142, bases 142..148, quality 148..154, padding 154..160
//   read 3 160..216: header 160..192, flowgram 192..200, flow index 200..203,
//                    bases 203..206, quality 206..209, padding 209..216
// As stored it carries an index offset and length; the tool writes both as 0,
// so the "clean" version is what it must write for the intact file.
constexpr std::string_view kFlow = "TACG";
constexpr std::string_view kKey = "TCAG";
const std::string kRead1 = readBlock("GXDEMO01A0001", 4, "ACGTA");
const std::string kRead2 = readBlock("GXDEMO01A0002", 4, "TTGCAA");
const std::string kRead3 = readBlock("GXDEMO01A0003", 4, "GCA");

std::string storedHeader(std::int32_t numReads) {
  return commonHeader(numReads, kFlow, kKey, 216, 24);
}
std::string cleanHeader(std::int32_t numReads) {
  return commonHeader(numReads, kFlow, kKey);
}
const std::string kStored = storedHeader(3) + kRead1 + kRead2 + kRead3;
const std::string kClean = cleanHeader(3) + kRead1 + kRead2 + kRead3;

// A read block with `baseCount` (as stored) in place of its real number of bases.
std::string withBaseCount(std::string block, std::int64_t baseCount) {
  return block.replace(4, 4, be32(baseCount));
}

class Cli : public ::testing::Test {
 protected:
  testutil::TempDir dir_;

  Outcome salvage(const std::vector<std::string>& args,
                  const testutil::ChildOptions& options = {}) {
    return runTool(dir_.path(), args, options);
  }
  void put(const std::string& name, std::string_view data) { writeFile(dir_ / name, data); }
  std::string get(const std::string& name) {
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name << " missing";
    return readFile(dir_ / name);
  }
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir_ / name)); }
  std::set<std::string> listing() {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      names.insert(e.path().lexically_relative(dir_.path()).string());
    return names;
  }
};

TEST_F(Cli, FixtureLayoutIsAsDocumented) {
  // The offsets in the tables below rely on this layout.
  ASSERT_EQ(storedHeader(3).size(), 40u);
  ASSERT_EQ(kRead1.size(), 56u);
  ASSERT_EQ(kRead2.size(), 64u);
  ASSERT_EQ(kRead3.size(), 56u);
  ASSERT_EQ(kStored.substr(112, 4), "GXDE");
}

TEST_F(Cli, NoArgumentsDoNothing) {
  const Outcome r = salvage({});
  expectSuccess(r);
  EXPECT_TRUE(listing().empty());
}

TEST_F(Cli, IntactFileIsRewrittenWithoutIndexFields) {
  put("reads.sff", kStored);
  expectSuccess(salvage({"reads.sff"}));
  EXPECT_EQ(get("reads.sff_recovered"), kClean);
  EXPECT_EQ(get("reads.sff"), kStored);  // the input is never modified
  EXPECT_EQ(listing(), (std::set<std::string>{"reads.sff", "reads.sff_recovered"}));
}

// ---- Opening the input ------------------------------------------------------

TEST_F(Cli, InputThatCannotBeOpenedEndsTheRunBeforeTheOutputIsTouched) {
  struct Case {
    std::string arg;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing.sff", "missing.sff: openBinaryFile: does not exist (No such file or directory)"},
      // No options: a leading dash is part of a file name.
      {"-h", "-h: openBinaryFile: does not exist (No such file or directory)"},
      {"adir", "adir: openBinaryFile: inappropriate type (Is a directory)"},
      {"nodir/x.sff", "nodir/x.sff: openBinaryFile: does not exist (No such file or directory)"},
  };
  fs::create_directory(dir_ / "adir");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    expectFailure(salvage({c.arg}), c.message);
    EXPECT_FALSE(exists(c.arg + "_recovered"));
  }
  EXPECT_EQ(listing(), std::set<std::string>{"adir"});

  // An existing file of the output's name stays as it was.
  put("missing.sff_recovered", "earlier output");
  expectFailure(salvage({"missing.sff"}), cases[0].message);
  EXPECT_EQ(get("missing.sff_recovered"), "earlier output");
}

TEST_F(Cli, UnreadableInputIsAnOpenFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reading";
  put("locked.sff", kStored);
  fs::permissions(dir_ / "locked.sff", fs::perms::none);
  expectFailure(salvage({"locked.sff"}),
                "locked.sff: openBinaryFile: permission denied (Permission denied)");
  EXPECT_FALSE(exists("locked.sff_recovered"));
}

// ---- The common header --------------------------------------------------------

TEST_F(Cli, BadCommonHeaderLeavesAnEmptyOutput) {
  struct Case {
    std::string what;
    std::string input;
    std::string message;
  };
  const std::string rest = kStored.substr(8);
  const std::vector<Case> cases = {
      {"empty file", "", tooFewBytes(4)},
      // The magic number is checked before anything else is read.
      {"four wrong bytes", "abcd", "Incorrect magic number - got 61626364, expected 2e736666"},
      {"magic 00000001", be32(1) + kStored.substr(4),
       "Incorrect magic number - got        1, expected 2e736666"},
      {"magic fffffffe", be32(0xFFFFFFFE) + kStored.substr(4),
       "Incorrect magic number - got fffffffe, expected 2e736666"},
      {"version 2", ".sff" + be32(2) + rest, "Unexpected version - got 2, supported are: 1"},
      {"version ffffffff", ".sff" + be32(0xFFFFFFFF) + rest,
       "Unexpected version - got -1, supported are: 1"},
      {"version 0, file cut after it", ".sff" + be32(0),
       "Unexpected version - got 0, supported are: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("in.sff", c.input);
    put("in.sff_recovered", "an older output that must be emptied");
    expectFailure(salvage({"in.sff"}), c.message);
    EXPECT_EQ(get("in.sff_recovered"), "");
  }

  // Without an older output, the output is created (and empty).
  fs::remove(dir_ / "in.sff_recovered");
  put("in.sff", "");
  expectFailure(salvage({"in.sff"}), tooFewBytes(4));
  EXPECT_EQ(get("in.sff_recovered"), "");
}

TEST_F(Cli, CommonHeaderCutInEachField) {
  struct Case {
    std::size_t cut;  // the input holds the first `cut` bytes of kStored
    std::int64_t position;
    std::size_t kept;  // the output holds the first `kept` bytes of kClean
  };
  const std::vector<Case> cases = {
      {2, 4, 0},     // magic number
      {4, 8, 0},     // version
      {12, 16, 0},   // index offset
      {18, 20, 0},   // index length
      {22, 24, 0},   // number of reads
      {25, 26, 0},   // header length
      {27, 28, 0},   // key length
      {29, 30, 0},   // flow count
      {30, 31, 0},   // flowgram format code
      {31, 35, 0},   // flow characters missing: the fixed fields are lost with them
      {33, 35, 0},   // flow characters cut
      {35, 39, 35},  // key missing: fixed fields and flow characters were handed out
      {37, 39, 35},  // key cut
      {39, 40, 39},  // padding missing: surfaces when the first read is taken
      {40, 42, 39},  // nothing after the header: the first read's header length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cut at " + std::to_string(c.cut));
    put("in.sff", kStored.substr(0, c.cut));
    expectFailure(salvage({"in.sff"}), tooFewBytes(c.position));
    EXPECT_EQ(get("in.sff_recovered"), kClean.substr(0, c.kept));
  }
}

// ---- Reads ------------------------------------------------------------------

TEST_F(Cli, CutInsideAReadKeepsEverythingBeforeIt) {
  struct Case {
    std::string where;
    std::size_t cut;        // the input holds the first `cut` bytes of kStored
    std::int64_t position;  // 0: no failure
    std::size_t kept;       // the output holds the first `kept` bytes of kClean...
    std::size_t zeros;      // ...followed by this many zero bytes
  };
  const std::vector<Case> cases = {
      // Read 1: nothing of it reaches the output, nor the header's padding.
      {"read 1 fixed fields", 44, 48, 39, 0},
      {"read 1 name", 60, 69, 39, 0},
      {"read 1 header padding", 70, 72, 39, 0},
      {"read 1 flowgram", 76, 80, 39, 0},
      {"read 1 flow index", 82, 85, 39, 0},
      // Bases and quality come back short without failing; the read is written
      // and the missing padding fails the next read.
      {"read 1 bases", 87, 96, 87, 0},
      {"read 1 quality", 92, 96, 92, 0},
      {"read 1 padding", 95, 96, 95, 0},
      // Read 2: the output ends with read 1's quality values. In the 20-byte
      // window the position counts from the window's first byte.
      {"read 2 absent", 96, 2, 95, 0},
      {"read 2 header length", 97, 2, 95, 0},
      {"read 2 name length", 99, 4, 95, 0},
      {"read 2 base count", 102, 8, 95, 0},
      {"read 2 clip values", 105, 10, 95, 0},
      {"read 2 name in window", 114, 20, 95, 0},
      // Past the window the header is accepted; its flowgram is missing.
      {"read 2 name after window", 120, 136, 95, 0},
      {"read 2 header padding", 126, 136, 95, 0},
      {"read 2 flowgram", 132, 136, 95, 0},
      {"read 2 flow index", 139, 142, 95, 0},
      {"read 2 bases", 145, 160, 145, 0},
      {"read 2 quality", 151, 160, 151, 0},
      {"read 2 padding", 157, 160, 154, 0},
      {"read 3 absent", 160, 2, 154, 0},
      {"read 3 flowgram", 195, 200, 154, 0},
      // The last read: short bases or quality are no failure, its padding is
      // never read, and the writer pads by the stored base count.
      {"read 3 bases", 204, 0, 204, 7},
      {"read 3 quality", 207, 0, 207, 7},
      {"read 3 padding", 209, 0, 216, 0},
      {"read 3 padding cut", 212, 0, 216, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where + ", cut at " + std::to_string(c.cut));
    put("in.sff", kStored.substr(0, c.cut));
    const Outcome r = salvage({"in.sff"});
    if (c.position == 0) {
      expectSuccess(r);
    } else {
      expectFailure(r, tooFewBytes(c.position));
    }
    EXPECT_EQ(get("in.sff_recovered"), kClean.substr(0, c.kept) + zeros(c.zeros));
  }
}

TEST_F(Cli, GarbageBetweenReadsIsSkipped) {
  // A foreign read whose name differs only in letter case, and odd bytes that
  // put the next header off the 8-byte grid.
  const std::string foreign = readBlock("gxdemo01A0009", 4, "AC");
  const std::string odd("\xff\xff\x00\x13stray\x00\x20", 11);
  const std::string damaged = storedHeader(3) + kRead1 + foreign + kRead2 + odd + kRead3;
  put("in.sff", damaged);
  expectSuccess(salvage({"in.sff"}));
  EXPECT_EQ(get("in.sff_recovered"), kClean);

  // Positions in later failures count the skipped bytes: a cut in read 3's
  // flowgram fails where that flowgram would have ended in the damaged file.
  const std::size_t read3 = damaged.size() - kRead3.size();
  put("in.sff", damaged.substr(0, read3 + 35));
  expectFailure(salvage({"in.sff"}), tooFewBytes(static_cast<std::int64_t>(read3 + 32 + 8)));
  EXPECT_EQ(get("in.sff_recovered"), kClean.substr(0, 154));
}

TEST_F(Cli, HeaderReadCountDecidesHowManyReadsAreSought) {
  struct Case {
    std::string what;
    std::int32_t numReads;
    std::string reads;      // stored after the common header
    std::int64_t position;  // 0: no failure
    std::string expected;   // the whole output; the read count is kept as stored
  };
  const std::string all = kRead1 + kRead2 + kRead3;
  const std::vector<Case> cases = {
      // The fourth read's window finds no byte at all.
      {"more announced than present", 5, all, 2, cleanHeader(5) + all.substr(0, 169)},
      // Read 3's padding (209..216) is owed when the fourth read is sought.
      {"more announced, last padding missing", 5, all.substr(0, 169), 216,
       cleanHeader(5) + all.substr(0, 169)},
      {"fewer announced than present", 2, all, 0, cleanHeader(2) + kRead1 + kRead2},
      {"one", 1, all, 0, cleanHeader(1) + kRead1},
      // Zero and negative counts still give the first read, as stored.
      {"zero", 0, all, 0, cleanHeader(0) + kRead1},
      {"0x80000000", INT32_MIN, all, 0, cleanHeader(INT32_MIN) + kRead1},
      {"0xffffffff", -1, all, 0, cleanHeader(-1) + kRead1},
      {"zero, no read present", 0, "", 42, cleanHeader(0).substr(0, 39)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("in.sff", storedHeader(c.numReads) + c.reads);
    const Outcome r = salvage({"in.sff"});
    if (c.position == 0) {
      expectSuccess(r);
    } else {
      expectFailure(r, tooFewBytes(c.position));
    }
    EXPECT_EQ(get("in.sff_recovered"), c.expected);
  }
}

TEST_F(Cli, NegativeFlowCountMeansEmptyFlowgrams) {
  // Flow count 0xFFFE (-2): no flow characters, no flowgram bytes, and every
  // read's padding counts 2 x -2 bytes; reads of negative counts move the
  // reader's position backwards.
  const std::string header = fixture::CommonHeader{.numReads = 2,
                                                   .flow = "",
                                                   .key = std::string(kKey),
                                                   .indexOffset = 130,
                                                   .indexLength = 8,
                                                   .headerLength = 40,
                                                   .flowLength = 0xFFFE,
                                                   .padding = 7}
                                 .bytes();
  const auto block = [](std::string_view name, std::string_view bases) {
    fixture::ReadBlock b = fixture::read(name, 0, bases);
    b.padding = pad8(3 * bases.size() + 4);  // after 2 x -2 + 3 x N bytes (-4 = 4 modulo 8)
    return b.bytes();
  };
  const std::string read1 = block("GXDEMO01A0001", "ACG");   // 42..86, quality ends at 83
  const std::string read2 = block("GXDEMO01A0002", "ACGT");  // 86..130, flow index 118..122
  const std::string stored = header + read1 + read2;
  const std::string clean = std::string(stored).replace(8, 12, zeros(12));
  ASSERT_EQ(header.size(), 42u);
  ASSERT_EQ(stored.size(), 130u);

  put("in.sff", stored);
  expectSuccess(salvage({"in.sff"}));
  EXPECT_EQ(get("in.sff_recovered"), clean);

  // Cut in read 2's flow index, which would end at file offset 122. The flow
  // characters (-2) and two flowgrams (-4 each) moved the position back by 10.
  put("in.sff", stored.substr(0, 120));
  expectFailure(salvage({"in.sff"}), tooFewBytes(112));
  EXPECT_EQ(get("in.sff_recovered"), clean.substr(0, 83));
}

TEST_F(Cli, HugeBaseCountFailsAsShortInput) {
  // Two thousand million bases announced in a small file: the flow index read
  // fails at once, without trying to hold that much.
  struct Case {
    std::string what;
    std::string input;
    std::int64_t position;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"read 1", storedHeader(3) + withBaseCount(kRead1, 2000000000) + kRead2 + kRead3, 2000000080,
       39},
      {"read 2", storedHeader(3) + kRead1 + withBaseCount(kRead2, 2000000000) + kRead3, 2000000136,
       95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("in.sff", c.input);
    expectFailure(salvage({"in.sff"}), tooFewBytes(c.position));
    EXPECT_EQ(get("in.sff_recovered"), kClean.substr(0, c.kept));
  }
}

// ---- Several paths and existing files ------------------------------------------

TEST_F(Cli, OutputThatIsAnEarlierInputStillOpenIsLocked) {
  // Reading x_recovered stops before its last read's padding, so the file is
  // still open for reading when x's output, x_recovered itself, is opened.
  put("x", kStored);
  put("x_recovered", kStored);
  expectFailure(salvage({"x_recovered", "x"}),
                "x_recovered: openBinaryFile: resource busy (file is locked)");
  EXPECT_EQ(get("x_recovered_recovered"), kClean);
  EXPECT_EQ(get("x_recovered"), kStored);

  // An input read to its end is closed, and may then be overwritten.
  put("x_recovered", kStored.substr(0, 207));
  expectSuccess(salvage({"x_recovered", "x"}));
  EXPECT_EQ(get("x_recovered_recovered"), kClean.substr(0, 207) + zeros(7));
  EXPECT_EQ(get("x_recovered"), kClean);
}

TEST_F(Cli, SamePathTwiceIsSalvagedTwice) {
  put("in.sff", kStored);
  expectSuccess(salvage({"in.sff", "in.sff"}));
  EXPECT_EQ(get("in.sff_recovered"), kClean);
}

TEST_F(Cli, ExistingOutputIsOverwritten) {
  put("in.sff", kStored);
  put("in.sff_recovered", std::string(5000, 'x'));
  expectSuccess(salvage({"in.sff"}));
  EXPECT_EQ(get("in.sff_recovered"), kClean);
}

TEST_F(Cli, ManyMoreInputsThanDescriptors) {
  // Each input is closed once its output is written, though none is read to
  // its end (the last read's padding never is).
  std::vector<std::string> args;
  for (int i = 0; i < 1100; ++i) {
    args.push_back("f" + std::to_string(i) + ".sff");
    put(args.back(), kStored);
  }
  testutil::ChildOptions few;
  few.openFilesLimit = 256;
  expectSuccess(salvage(args, few));
  for (const auto& arg : args) {
    SCOPED_TRACE(arg);
    ASSERT_EQ(get(arg + "_recovered"), kClean);
  }
}

TEST_F(Cli, FirstFailureEndsTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::set<std::string> outputs;  // the "_recovered" files present afterwards
  };
  const std::vector<Case> cases = {
      {{"missing.sff", "good.sff"},
       "missing.sff: openBinaryFile: does not exist (No such file or directory)",
       {}},
      {{"bad.sff", "good.sff"},
       "Incorrect magic number - got 61626364, expected 2e736666",
       {"bad.sff_recovered"}},
      {{"good.sff", "cut.sff", "other.sff"},
       tooFewBytes(136),
       {"good.sff_recovered", "cut.sff_recovered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    for (const auto& name : listing()) fs::remove(dir_ / name);
    put("good.sff", kStored);
    put("other.sff", kStored);
    put("bad.sff", "abcd" + kStored.substr(4));
    put("cut.sff", kStored.substr(0, 132));
    expectFailure(salvage(c.args), c.message);
    std::set<std::string> outputs;
    for (const auto& name : listing())
      if (name.ends_with("_recovered")) outputs.insert(name);
    EXPECT_EQ(outputs, c.outputs);
    if (outputs.count("good.sff_recovered")) {
      EXPECT_EQ(get("good.sff_recovered"), kClean);
    }
    if (outputs.count("bad.sff_recovered")) {
      EXPECT_EQ(get("bad.sff_recovered"), "");
    }
    if (outputs.count("cut.sff_recovered")) {
      EXPECT_EQ(get("cut.sff_recovered"), kClean.substr(0, 95));
    }
  }
}

TEST_F(Cli, PathsAreUsedByteForByte) {
  // A relative path into a subdirectory, with a blank and a byte that is not
  // UTF-8: the output lies beside the input, its name the argument plus "_recovered".
  const std::string sub = "sub dir";
  const std::string name = sub +
                           "/r\xe9"
                           "ad.SFF";
  fs::create_directory(dir_ / sub);
  put(name, kStored);
  expectSuccess(salvage({name}));
  EXPECT_EQ(get(name + "_recovered"), kClean);
  EXPECT_EQ(listing(), (std::set<std::string>{sub, name, name + "_recovered"}));

  // A leading dash makes no option.
  put("-h", kStored);
  expectSuccess(salvage({"-h"}));
  EXPECT_EQ(get("-h_recovered"), kClean);
}

// ---- Outputs replaced whole ----------------------------------------------------

// Opens the FIFO `p` for writing once a reader has it open.
int openFifoForWriting(const fs::path& p) {
  for (int i = 0; i < 6000; ++i) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    if (errno != ENXIO) break;
    ::usleep(10000);
  }
  ADD_FAILURE() << "nobody opened " << p << " for reading";
  return -1;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits until a file that is not among `known` and whose name starts with
// `prefix` is in `dir`, and gives its name.
std::string awaitNewFile(const fs::path& dir, const std::string& prefix,
                         const std::set<std::string>& known = {}) {
  for (int i = 0; i < 6000; ++i) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && !known.count(name)) return name;
    }
    ::usleep(10000);
  }
  ADD_FAILURE() << "no file " << prefix << "... appeared";
  return "";
}

TEST_F(Cli, AnInterruptedRunLeavesTheOldOutputAndNoTemporaryFile) {
  // The input is a FIFO, so the run waits for more in the middle of its
  // output, the new one in a temporary file that holds its first reads. An
  // ending signal ends the run as it ends a process; SIGBUS (what a mapped input
  // cut short by another program raises, sent by hand here) is a failed read.
  struct Case {
    int sig;
    int signal, status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {SIGINT, SIGINT, -1, ""},
      {SIGTERM, SIGTERM, -1, ""},
      {SIGHUP, SIGHUP, -1, ""},
      {SIGBUS, 0, 1,
       "sffsalvage: in.sff: read: failed (the file was cut short while it was read)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::strsignal(c.sig));
    put("in.sff_recovered", kClean.substr(0, 100) + "the previous output");
    ASSERT_EQ(::mkfifo((dir_ / "in.sff").c_str(), 0600), 0);
    const std::set<std::string> before = listing();
    testutil::Child run(dir_.path(), SFFSALVAGE_BINARY, {"sffsalvage", "in.sff"});
    const int feed = openFifoForWriting(dir_ / "in.sff");
    writeAll(feed, kStored.substr(0, 160));
    awaitNewFile(dir_.path(), "in.sff_recovered.tmp", before);
    ::kill(run.pid(), c.sig);
    const Outcome r = run.wait();
    ::close(feed);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listing(), (std::set<std::string>{"in.sff", "in.sff_recovered"}));
    EXPECT_EQ(get("in.sff_recovered"), kClean.substr(0, 100) + "the previous output");
    fs::remove(dir_ / "in.sff");
  }
}

TEST_F(Cli, OverlappingRunsOnOneOutputEachWriteAWholeFile) {
  // Run A is writing in.sff_recovered when run B starts on the same name and
  // is killed; A then finishes. B's temporary file stays behind (nothing
  // outlives SIGKILL), under a name that tells whose it is.
  ASSERT_EQ(::mkfifo((dir_ / "a.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "b.fifo").c_str(), 0600), 0);
  fs::create_symlink("a.fifo", dir_ / "in.sff");
  testutil::Child a(dir_.path(), SFFSALVAGE_BINARY, {"sffsalvage", "in.sff"});
  const int feedA = openFifoForWriting(dir_ / "a.fifo");
  writeAll(feedA, kStored.substr(0, 96));
  const std::string tempA = awaitNewFile(dir_.path(), "in.sff_recovered.tmp");

  fs::remove(dir_ / "in.sff");
  fs::create_symlink("b.fifo", dir_ / "in.sff");
  testutil::Child b(dir_.path(), SFFSALVAGE_BINARY, {"sffsalvage", "in.sff"});
  const int feedB = openFifoForWriting(dir_ / "b.fifo");
  writeAll(feedB, kStored.substr(0, 96));
  const std::string tempB = awaitNewFile(dir_.path(), "in.sff_recovered.tmp", {tempA});
  ::kill(b.pid(), SIGKILL);
  EXPECT_EQ(b.wait().signal, SIGKILL);
  ::close(feedB);

  writeAll(feedA, kStored.substr(96));
  ::close(feedA);
  expectSuccess(a.wait());
  EXPECT_EQ(get("in.sff_recovered"), kClean);
  EXPECT_EQ(listing(),
            (std::set<std::string>{"a.fifo", "b.fifo", "in.sff", "in.sff_recovered", tempB}));
}

TEST_F(Cli, TheOutputGetsANewFilesPermissionsAndItsLinkStays) {
  put("in.sff", kStored);
  fs::create_directory(dir_ / "keep");
  put("keep/old", "an older output");
  fs::permissions(dir_ / "keep" / "old", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("keep/old", dir_ / "in.sff_recovered");
  const mode_t oldMask = ::umask(022);  // the child's too
  expectSuccess(salvage({"in.sff"}));
  ::umask(oldMask);
  EXPECT_TRUE(fs::is_symlink(dir_ / "in.sff_recovered"));
  EXPECT_EQ(get("keep/old"), kClean);
  EXPECT_EQ(fs::status(dir_ / "keep" / "old").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(listing(), (std::set<std::string>{"in.sff", "in.sff_recovered", "keep", "keep/old"}));
}

// ---- Writes that fail ------------------------------------------------------------

TEST_F(Cli, AWriteThatFailsIsReportedNotKilledBySignal) {
  // Without a reader, a pipe raises SIGPIPE; past the file-size limit a write
  // raises SIGXFSZ. Either failing write is reported, with status 1.
  put("in.sff", kStored);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ::close(pipeEnds[0]);
  fs::create_symlink("/dev/fd/3", dir_ / "in.sff_recovered");
  testutil::ChildOptions toClosedPipe;
  toClosedPipe.fd3 = pipeEnds[1];
  expectFailure(salvage({"in.sff"}, toClosedPipe), "in.sff_recovered: write: failed (Broken pipe)");
  ::close(pipeEnds[1]);
  fs::remove(dir_ / "in.sff_recovered");

  // What fitted under the limit is kept.
  testutil::ChildOptions limited;
  limited.fileSizeLimit = 100;
  expectFailure(salvage({"in.sff"}, limited), "in.sff_recovered: write: failed (File too large)");
  EXPECT_EQ(get("in.sff_recovered"), kClean.substr(0, 100));
}

TEST_F(Cli, AWriteFailureIsReportedBeforeALaterDecodingFailure) {
  // The output gathers chunks before writing them: reads decoded before the
  // cut are written when the cut ends the run, and fail to reach a full device.
  struct Case {
    std::string what;
    std::string input;
    std::string message;
  };
  const std::string full = "in.sff_recovered: write: resource exhausted (No space left on device)";
  const std::vector<Case> cases = {
      {"cut in read 3", kStored.substr(0, 195), full},
      {"intact", kStored, full},
      {"bad magic number: nothing handed out", "abcd" + kStored.substr(4),
       "Incorrect magic number - got 61626364, expected 2e736666"},
  };
  fs::create_symlink("/dev/full", dir_ / "in.sff_recovered");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("in.sff", c.input);
    expectFailure(salvage({"in.sff"}), c.message);
  }
}

TEST_F(Cli, AFullFileSystemIsReportedAndKeepsWhatFitted) {
  // A small file system for the output; the input holds more reads than fit and
  // is cut inside the last one. Past 16 MiB of reads, the output is copied in
  // the background while the reads after them are decoded: the failure of that
  // copy ends the run all the same.
  struct Case {
    const char* what;
    std::size_t fsKiB, readsKiB;
  };
  const std::vector<Case> cases = {
      {"a short output", 64, 100},
      {"an output copied in the background", 1024, 20 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path small = dir_ / "small";
    fs::create_directory(small);
    const std::string options = "size=" + std::to_string(c.fsKiB) + "k";
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "): mounting needs root and the right to mount";
    struct Unmount {
      fs::path dir;
      ~Unmount() {
        ::umount2(dir.c_str(), MNT_DETACH);
        fs::remove(dir);
      }
    } unmount{small};

    std::string reads;
    int n = 0;
    for (; reads.size() < c.readsKiB * 1024; ++n)
      reads += readBlock("GXDEMO01A" + std::to_string(100000 + n), 4, std::string(200, 'A'));
    const std::string stored = storedHeader(n + 1) + reads + kRead3.substr(0, 35);
    const std::string clean = cleanHeader(n + 1) + reads;
    put("in.sff", stored);
    fs::remove(dir_ / "in.sff_recovered");
    fs::create_symlink("small/out.sff", dir_ / "in.sff_recovered");
    expectFailure(salvage({"in.sff"}),
                  "in.sff_recovered: write: resource exhausted (No space left on device)");
    EXPECT_EQ(readFile(dir_ / "small" / "out.sff"), clean.substr(0, c.fsKiB * 1024));
  }
}

// ---- Real files ---------------------------------------------------------------

// `path`'s first `length` bytes with the index offset and length (bytes 8-19)
// zeroed: what the tool writes for them.
std::string rewritten(const std::string& path, std::int64_t length) {
  std::string data = readFile(path).substr(0, static_cast<std::size_t>(length));
  if (data.size() >= 20) data.replace(8, 12, zeros(12));
  return data;
}

using testutil::RealFile;
class CliRealFile : public ::testing::TestWithParam<RealFile> {};

// Files whose reads follow each other from the end of the common header: the
// output is the input up to the end of the reads, without the index fields.
TEST_P(CliRealFile, ReadsComeOutAsStored) {
  SKIP_WITHOUT_TESTDATA(path, GetParam().name);
  testutil::TempDir dir;
  fs::copy_file(path, dir / "in.sff");
  expectSuccess(runTool(dir.path(), {"in.sff"}));
  EXPECT_EQ(readFile(dir / "in.sff_recovered"), rewritten(path, GetParam().readsEnd));
}

INSTANTIATE_TEST_SUITE_P(Testdata, CliRealFile,
                         ::testing::ValuesIn(testutil::realFilesWhere([](const RealFile& f) {
                           return f.standardFailure == 0 && f.salvageFailure == 0;
                         })),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(CliRealFiles, IndexBetweenReadsIsSkipped) {
  SKIP_WITHOUT_TESTDATA(middle, "E3MFGYR02_alt_index_in_middle.sff");
  SKIP_WITHOUT_TESTDATA(atEnd, "E3MFGYR02_alt_index_at_end.sff");
  testutil::TempDir dir;
  fs::copy_file(middle, dir / "in.sff");
  expectSuccess(runTool(dir.path(), {"in.sff"}));
  // The same reads as the file whose index comes after them.
  EXPECT_EQ(readFile(dir / "in.sff_recovered"),
            rewritten(atEnd, testutil::realFile("E3MFGYR02_alt_index_at_end.sff").readsEnd));
}

TEST(CliRealFiles, GreekNamesDoNotShareTheFirstReadsPrefix) {
  // The reads are named alpha, beta, gamma...: no later header starts with
  // "alph", so the search runs to the end of the file and fails there.
  SKIP_WITHOUT_TESTDATA(path, "greek.sff");
  testutil::TempDir dir;
  fs::copy_file(path, dir / "greek.sff");
  const RealFile& greek = testutil::realFile("greek.sff");
  expectFailure(runTool(dir.path(), {"greek.sff"}), tooFewBytes(greek.salvageFailure));
  // The common header (840 bytes) and read 1 up to its quality values.
  EXPECT_EQ(readFile(dir / "greek.sff_recovered"), rewritten(path, greek.salvageBytes));
}

TEST(CliRealFiles, LargeFileCutLateKeepsEveryEarlierRead) {
  // Fasting_Example cut inside the flowgram of read 1338 (at 2203800, 32-byte
  // header, 800-byte flowgram): reads 1 to 1337 are kept, read 1337 without its
  // 7 padding bytes (its quality values end at 2203793).
  SKIP_WITHOUT_TESTDATA(path, "Fasting_Example.sff");
  testutil::TempDir dir;
  writeFile(dir / "in.sff", readFile(path).substr(0, 2203800 + 32 + 100));
  expectFailure(runTool(dir.path(), {"in.sff"}), tooFewBytes(2203800 + 32 + 800));
  EXPECT_EQ(readFile(dir / "in.sff_recovered"), rewritten(path, 2203793));
}

}  // namespace

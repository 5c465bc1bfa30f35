// The built tool under a 64 MiB address-space limit, on files whose counts claim
// far more than they hold and on large files. A count read from a file is a
// claim: the tool must end with its exact report (or succeed) rather than try to
// hold what was claimed, which the limit would turn into "std::bad_alloc" or a
// killed process. Large inputs show that memory does not grow with the file.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessUtil.hpp"
#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/Sequence/SFF_ops.hpp"
#include "TestUtil.hpp"

// AddressSanitizer reserves terabytes of address space at start-up, so no
// address-space limit can apply to a tool built with it.
#if defined(__SANITIZE_ADDRESS__)
#define SFFSALVAGE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SFFSALVAGE_UNDER_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using fixture::be16;
using fixture::be32;
using fixture::be64;
using fixture::commonHeader;
using fixture::pad8;
using fixture::readBlock;
using fixture::zeros;
using Quarnel::Sequence::SFF;
using testutil::readFile;
using testutil::tooFewBytes;
using testutil::writeFile;

constexpr rlim_t kLimit = 64 << 20;
// The largest 32-bit count, in the width that positions are computed in.
constexpr std::int64_t kInt32Max = INT32_MAX;

using testutil::Outcome;

std::string describe(const Outcome& run) {
  std::ostringstream s;
  s << "exit status " << run.status << ", signal " << run.signal << ", peak RSS " << run.peakRssKiB
    << " KiB, stderr: " << run.err;
  return s.str();
}

// Runs `program` with `args` (no shell) in `cwd` under an address-space limit of
// kLimit, and collects both streams until it exits.
Outcome runLimited(const fs::path& cwd, const std::string& program,
                   const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::runProgram(cwd, program, argv, kLimit);
}

// The same with `options` besides, and an alarm that ends a run that hangs.
testutil::ChildOptions limited(testutil::ChildOptions options = {}) {
  options.addressSpaceLimit = kLimit;
  if (options.alarmSeconds == 0) options.alarmSeconds = 120;
  return options;
}

void expectSuccess(const Outcome& run) {
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}
void expectFailure(const Outcome& run, const std::string& message) {
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.err, "sffsalvage: " + message + "\n") << describe(run);
  EXPECT_EQ(run.out, "");
}

// Whether two files hold the same bytes, compared a piece at a time.
bool sameContents(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return true;
}

// `block` `count` times, written a megabyte or so at a time.
void appendRepeated(std::ofstream& out, const std::string& block, std::size_t count) {
  const std::size_t perPiece = std::max<std::size_t>(1, (1u << 20) / block.size());
  std::string piece;
  for (std::size_t i = 0; i < perPiece; ++i) piece += block;
  for (std::size_t left = count; left > 0;) {
    const std::size_t k = std::min(left, perPiece);
    out.write(piece.data(), static_cast<std::streamsize>(k * block.size()));
    left -= k;
  }
}

// `head`, then `block` `count` times, then `tail`.
void writeRepeated(const fs::path& p, const std::string& head, const std::string& block,
                   std::size_t count, const std::string& tail) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << head;
  appendRepeated(out, block, count);
  out << tail;
  ASSERT_TRUE(out.good()) << "could not write " << p;
}

// The three-read file of the command-line tests: flow order TACG, key TCAG.
//   common header 0..40 (padding 39..40)
//   read 1  40..96:  header 40..72 (name 56..69), flowgram 72..80, flow index 80..85,
//                    bases 85..90, quality 90..95, padding 95..96
//   read 2  96..160: header 96..128, flowgram 128..136, flow index 136..142,
//                    quality ends at 154, padding 154..160
//   read 3 160..216: header 160..192, flowgram 192..200, quality ends at 209
constexpr std::string_view kFlow = "TACG";
constexpr std::string_view kKey = "TCAG";
const std::string kRead1 = readBlock("GXDEMO01A0001", 4, "ACGTA");
const std::string kRead2 = readBlock("GXDEMO01A0002", 4, "TTGCAA");
const std::string kRead3 = readBlock("GXDEMO01A0003", 4, "GCA");
const std::string kReads = kRead1 + kRead2 + kRead3;

std::string header(std::int32_t numReads) {
  return commonHeader(numReads, kFlow, kKey);
}
const std::string kClean = header(3) + kReads;

// `bytes` with the bytes at `offset` replaced by `field`.
std::string with(std::string bytes, std::size_t offset, const std::string& field) {
  return bytes.replace(offset, field.size(), field);
}

class Limited : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SFFSALVAGE_UNDER_ASAN
    GTEST_SKIP() << "built with AddressSanitizer, which reserves terabytes of address space: a "
                    "64 MiB address-space limit cannot apply, so these runs are left to the "
                    "build without it";
#endif
  }

  Outcome salvage(const std::string& name) {
    return runLimited(dir_.path(), SFFSALVAGE_BINARY, {name});
  }

  testutil::TempDir dir_;
};

TEST_F(Limited, LimitIsInForce) {
  const Outcome r = runLimited(dir_.path(), "/bin/sh", {"-c", "ulimit -v"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, std::to_string(kLimit / 1024) + "\n");
}

TEST_F(Limited, HostileCountsEndWithTheirReport) {
  struct Case {
    std::string what;
    std::string input;
    std::string message;  // "": the run succeeds
    std::string output;   // the whole "_recovered" file
  };
  constexpr std::int64_t k2to31 = std::int64_t{1} << 31;
  const std::string flows32767(32767, 'T');
  const std::string longKey = commonHeader(3, kFlow, std::string(32767, 'A'));
  // Reads whose flowgrams have 65534 bytes, their file's flow count being 32767.
  const std::string wide1 = readBlock("GXDEMO01A0001", 32767, "ACGTA");
  const std::string wide2 = readBlock("GXDEMO01A0002", 32767, "TTGCAA");
  const std::string wide = commonHeader(INT32_MAX, flows32767, kKey) + wide1 + wide2;
  // A flow count of 0x8000 (-32768): no flow characters and empty flowgrams. The
  // header length this system writes for it, 0x8028, skips the 5 padding bytes.
  const std::string negativeFlows =
      fixture::CommonHeader{.numReads = 2, .flow = "", .headerLength = 0x8028, .flowLength = 0x8000}
          .bytes();
  const std::string flowless = negativeFlows + readBlock("GXDEMO01A0001", 0, "ACGTA") +
                               readBlock("GXDEMO01A0002", 0, "TTGCAA");  // 40..88, 88..144
  // A first read with header and name lengths 0xFFFF and no bases: its fixed
  // fields (40..56), then the first 2 of its 8 flowgram bytes.
  const std::string minusOnes =
      fixture::ReadHeader{.clipQualLeft = 0, .headerLength = 0xFFFF, .nameLength = 0xFFFF}.fixed() +
      be16(100);

  const std::vector<Case> cases = {
      // The flow index is an exact read of the claimed count: it fails at once.
      {"base count 2^31-1 in read 1",
       header(3) + with(kRead1, 4, be32(INT32_MAX)) + kRead2 + kRead3, tooFewBytes(80 + kInt32Max),
       kClean.substr(0, 39)},
      {"base count 2^31-1 in read 2",
       header(3) + kRead1 + with(kRead2, 4, be32(INT32_MAX)) + kRead3, tooFewBytes(136 + kInt32Max),
       kClean.substr(0, 95)},
      // 0x80000000 is negative: read 1's flow index, bases and quality are empty and
      // move the position back by 2^31 each, so later positions are that much lower.
      // Read 2 is found by its header; the input ends inside read 3's flowgram.
      {"base count 0x80000000 in read 1",
       header(3) + with(kRead1, 4, be32(0x80000000)) + kRead2 + kRead3.substr(0, 35),
       tooFewBytes(200 - 3 * k2to31),
       header(3) + with(kRead1, 4, be32(0x80000000)).substr(0, 40) + kRead2.substr(0, 58)},
      {"flow count 32767, input ending in the flow characters",
       commonHeader(3, flows32767, kKey).substr(0, 131), tooFewBytes(31 + 32767), ""},
      // Every read present is salvaged; the next one finds no byte for its header length.
      {"flow count 32767 and read count 2^31-1, two reads present", wide, tooFewBytes(2),
       wide.substr(0, wide.size() - pad8(2 * 32767 + 3 * 6))},
      {"key length 32767, input ending in the key", longKey.substr(0, 200), tooFewBytes(35 + 32767),
       longKey.substr(0, 35)},
      // 0x8000 - 39 wraps to 32729 bytes of padding, skipped from offset 39.
      {"common header length 0x8000", with(header(3), 24, be16(0x8000)) + kReads,
       tooFewBytes(39 + 32729), kClean.substr(0, 39)},
      {"common header length 0x8000, the reads after the skipped bytes",
       with(header(3), 24, be16(0x8000)) + zeros(32768 - 40) + kReads, "", kClean},
      {"read 1 name length 0x7FFF", header(3) + with(kRead1, 2, be16(0x7FFF)) + kRead2 + kRead3,
       tooFewBytes(56 + 32767), kClean.substr(0, 39)},
      // The name reads -1 bytes and the padding -16: the flowgram that ends at
      // offset 64 fails at position 64 - 17.
      {"read 1 header and name lengths 0xFFFF", header(1) + minusOnes, tooFewBytes(64 - 17),
       header(1).substr(0, 39)},
      // A negative header or name length makes no plausible header: read 3 is taken
      // in read 2's place, and the third read finds no byte for its header length.
      {"read 2 header length 0xFFFF", header(3) + kRead1 + with(kRead2, 0, be16(0xFFFF)) + kRead3,
       tooFewBytes(2), header(3) + kRead1 + kRead3.substr(0, 49)},
      {"read 2 name length 0xFFFF", header(3) + kRead1 + with(kRead2, 2, be16(0xFFFF)) + kRead3,
       tooFewBytes(2), header(3) + kRead1 + kRead3.substr(0, 49)},
      // The accepted header takes what there is of its 32767 bytes; its flowgram
      // would end 8 bytes after them.
      {"read 2 header length 0x7FFF", header(3) + kRead1 + with(kRead2, 0, be16(0x7FFF)) + kRead3,
       tooFewBytes(96 + 32767 + 8), kClean.substr(0, 95)},
      // With the header's 32767 bytes and the read's data present, the name runs
      // past the header and fails, counted from the header's first byte, when the
      // writer takes it.
      {"read 2 header and name lengths 0x7FFF",
       header(3) + kRead1 + with(kRead2, 0, be16(0x7FFF) + be16(0x7FFF)) + zeros(33000),
       tooFewBytes(16 + 32767), kClean.substr(0, 95)},
      {"read count 2^31-1, three reads present", header(INT32_MAX) + kReads, tooFewBytes(2),
       header(INT32_MAX) + kReads.substr(0, 169)},
      // The index is never read, whatever its fields claim; both go out as 0.
      {"index offset 2^63-1 and index length 2^31-1",
       commonHeader(3, kFlow, kKey, INT64_MAX, INT32_MAX) + kReads, "", kClean},
      {"flow count 0x8000", flowless, "", flowless},
      // The flow characters and two flowgrams moved the position back by
      // 32768 + 2 x 65536; read 2's flow index would end at offset 126.
      {"flow count 0x8000, input ending in read 2's flow index", flowless.substr(0, 123),
       tooFewBytes(126 - 32768 - 2 * 65536), flowless.substr(0, 87)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir_ / "in.sff", c.input);
    const Outcome r = salvage("in.sff");
    if (c.message.empty()) {
      expectSuccess(r);
    } else {
      expectFailure(r, c.message);
    }
    EXPECT_EQ(readFile(dir_ / "in.sff_recovered"), c.output);
  }
}

// About 200 MiB of reads of 400 flows and 300 bases, as a 454 run stores them:
// one read, written again and again.
struct LargeFile {
  std::string header, block;
  std::size_t count;
};
LargeFile writeLargeWellFormedFile(const fs::path& p) {
  std::string bases;
  for (int i = 0; i < 75; ++i) bases += "ACGT";
  LargeFile f;
  f.block = readBlock("GXDEMO01A0001", 400, bases);
  f.count = (std::size_t{200} << 20) / f.block.size();
  f.header = commonHeader(static_cast<std::int32_t>(f.count), fixture::flowChars(400), kKey);
  writeRepeated(p, f.header, f.block, f.count, "");
  return f;
}

TEST_F(Limited, LargeWellFormedFileIsSalvagedInBoundedMemory) {
  writeLargeWellFormedFile(dir_ / "big.sff");
  const Outcome r = salvage("big.sff");
  expectSuccess(r);
  EXPECT_TRUE(sameContents(dir_ / "big.sff", dir_ / "big.sff_recovered")) << describe(r);
}

// Feeds the file `source` into a FIFO or a pipe with cat, as a shell user
// would: cat waits until the run opens the FIFO. A run that stops reading ends
// it (SIGPIPE), as does its alarm; the test kills it when done with it.
std::unique_ptr<testutil::Child> feedFifo(const fs::path& cwd, const std::string& source,
                                          const std::string& fifo) {
  EXPECT_EQ(::mkfifo((cwd / fifo).c_str(), 0600), 0) << std::strerror(errno);
  testutil::ChildOptions options;
  options.alarmSeconds = 120;
  return std::make_unique<testutil::Child>(
      cwd, "/bin/sh",
      std::vector<std::string>{"sh", "-c", "exec cat -- \"$0\" > \"$1\"", source, fifo}, options);
}
// Into the write end `fd` of a pipe, which the feeder gets as its descriptor 3.
std::unique_ptr<testutil::Child> feedPipe(const fs::path& cwd, const std::string& source, int fd) {
  testutil::ChildOptions options;
  options.fd3 = fd;
  options.alarmSeconds = 120;
  return std::make_unique<testutil::Child>(
      cwd, "/bin/sh", std::vector<std::string>{"sh", "-c", "exec cat -- \"$0\" >&3", source},
      options);
}

// A library user who holds the file while iterating its reads twice, dumping it
// and encoding it: none of it keeps the reads already passed. A FIFO is read
// once: its second pass, dump and encoding find its bytes again all the same.
TEST_F(Limited, AHeldFilesReadsAreNotKept) {
  const LargeFile f = writeLargeWellFormedFile(dir_ / "big.sff");
  // The dump of a file of these reads, from the dumps of its parts.
  const std::string file = f.header + f.block;
  const SFF one = SFF::get(Quarnel::support::BEReader(testutil::bytes(file))).value;
  const std::size_t dump = Quarnel::Sequence::show(one.common_header).size() +
                           std::string("Read Blocks:\n\n").size() +
                           f.count * Quarnel::Sequence::show(*one.read_blocks.begin()).size();
  const std::string reads =
      std::to_string(f.count) + " reads, " + std::to_string(f.count * 300) + " bases\n";
  const std::string expected = "pass 1: " + reads + "pass 2: " + reads + "shown " +
                               std::to_string(dump) + " bytes, encoded " +
                               std::to_string(fs::file_size(dir_ / "big.sff")) + " bytes\n";

  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
    std::unique_ptr<testutil::Child> feeder;
    if (fifo) feeder = feedFifo(dir_.path(), "big.sff", "fifo.sff");
    const std::string name = fifo ? "fifo.sff" : "big.sff";
    const Outcome r = testutil::Child(dir_.path(), SFFSALVAGE_HELD_FILE_READS,
                                      {SFFSALVAGE_HELD_FILE_READS, name}, limited())
                          .wait();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
  }
}

// Reads whose strings are longer than the limit's address space, or than a
// window of the input many times over: they go from file to file whatever
// their length, and the output is the input byte for byte, in a small
// resident size. The read of 10^8 bases is holes of a sparse file.
TEST_F(Limited, ReadsOfAnyLengthAreStreamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Case> cases = {
      {"five reads of 10 million bases",
       [](const fs::path& p) {
         std::string bases;
         while (bases.size() < 10'000'000) bases += "ACGTTGCA";
         fixture::ReadBlock block = fixture::read("GXDEMO01A0001", 4, bases);
         std::ofstream out(p, std::ios::binary | std::ios::trunc);
         out << header(5);
         for (int k = 1; k <= 5; ++k) {
           block.header.name = "GXDEMO01A000" + std::to_string(k);
           out << block.bytes();
         }
         ASSERT_TRUE(out.good()) << "could not write " << p;
       }},
      {"a read of 100 million bases",
       [](const fs::path& p) {
         constexpr std::int64_t kBases = 100'000'000;
         const std::string head =
             header(1) + fixture::ReadHeader{.name = "GXDEMO01A0001", .numBases = kBases}.bytes();
         writeFile(p, head);
         fs::resize_file(p, head.size() + static_cast<std::uintmax_t>(8 + 3 * kBases));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write(dir_ / "in.sff");
    const Outcome r = salvage("in.sff");
    expectSuccess(r);
    EXPECT_LT(r.peakRssKiB, 32 * 1024) << describe(r);
    EXPECT_TRUE(sameContents(dir_ / "in.sff", dir_ / "in.sff_recovered")) << describe(r);
  }
}

// A read count of 2^31-1 and one real read, then some 96 MiB of reads of another
// run (their names differ in letter case): the search for read 2 passes over all
// of them and fails at the end of the input without holding what it passed.
TEST_F(Limited, LongSearchHoldsNothingItPassed) {
  const std::string foreign = readBlock("gxdemo01A0009", 4, "ACGTACGTAC");
  const std::size_t count = (std::size_t{96} << 20) / foreign.size();
  writeRepeated(dir_ / "in.sff", header(INT32_MAX) + kRead1, foreign, count, zeros(20));
  expectFailure(salvage("in.sff"), tooFewBytes(2));
  EXPECT_EQ(readFile(dir_ / "in.sff_recovered"), header(INT32_MAX) + kRead1.substr(0, 55));
}

// A base count of 2^31-1 in the first read of a 96 MiB file: the flow index
// cannot be there, and the run must say so without holding the rest of the file.
TEST_F(Limited, HugeBaseCountInALargeFileFailsWithoutHoldingTheFile) {
  const std::string head = header(3) + with(kRead1, 4, be32(INT32_MAX)) + kRead2 + kRead3;
  writeRepeated(dir_ / "in.sff", head, zeros(1 << 20), 96, "");
  expectFailure(salvage("in.sff"), tooFewBytes(80 + kInt32Max));
  EXPECT_EQ(readFile(dir_ / "in.sff_recovered"), kClean.substr(0, 39));
}

// ---- Streams, inputs cut short and failing writes --------------------------------

// Reads of 400 flows and 300 bases, some 150 MiB of them, with another run's read
// and a few stray bytes between the two halves, which the recovering reader
// searches past.
void writeLargeDamagedFile(const fs::path& p) {
  std::string bases;
  for (int i = 0; i < 75; ++i) bases += "ACGT";
  const std::string block = readBlock("GXDEMO01A0001", 400, bases);
  const std::size_t count = (std::size_t{150} << 20) / block.size();
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << commonHeader(static_cast<std::int32_t>(count), fixture::flowChars(400), kKey);
  appendRepeated(out, block, count / 2);
  out << readBlock("gxdemo01A0009", 400, "ACGTAC") << std::string("\xff\xff\x00\x13stray", 9);
  appendRepeated(out, block, count - count / 2);
  ASSERT_TRUE(out.good()) << "could not write " << p;
}

// A FIFO, or a pipe given as /dev/fd/3, is read as it comes, in a resident size
// that does not grow with what passes through it, and salvaged as the same
// bytes in a regular file are.
TEST_F(Limited, AStreamIsSalvagedInConstantMemoryAsAFileOfTheSameBytes) {
  writeLargeDamagedFile(dir_ / "file.sff");
  expectSuccess(salvage("file.sff"));
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a pipe");
    fs::remove(dir_ / "in.sff");
    fs::remove(dir_ / "in.sff_recovered");
    std::unique_ptr<testutil::Child> feeder;
    testutil::ChildOptions options;
    if (fifo) {
      feeder = feedFifo(dir_.path(), "file.sff", "in.sff");
    } else {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      feeder = feedPipe(dir_.path(), "file.sff", ends[1]);
      ::close(ends[1]);
      options.fd3 = ends[0];
      fs::create_symlink("/dev/fd/3", dir_ / "in.sff");
    }
    testutil::Child run(dir_.path(), SFFSALVAGE_BINARY, {"sffsalvage", "in.sff"}, limited(options));
    if (options.fd3 >= 0) ::close(options.fd3);
    const Outcome r = run.wait();
    expectSuccess(r);
    EXPECT_LT(r.peakRssKiB, 32 * 1024) << describe(r);
    EXPECT_TRUE(sameContents(dir_ / "file.sff_recovered", dir_ / "in.sff_recovered"))
        << describe(r);
  }
}

// Whether process `pid` has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The input is cut short by another program while its long read is copied to
// the output: the run reports the input, not the output. The output is a FIFO
// that the test holds without reading, so the run waits with its pipe full and
// most of the read still to copy; the input is then cut just after its common
// header and the FIFO drained. The read's 24 MB cannot be held under the limit,
// so they are read from the input after the cut.
TEST_F(Limited, AnInputCutShortWhileItsReadIsCopiedIsAReadFailure) {
  constexpr std::int64_t kBases = 8'000'000;
  const std::string head =
      header(1) + fixture::ReadHeader{.name = "GXDEMO01A0001", .numBases = kBases}.bytes();
  writeFile(dir_ / "in.sff", head);
  fs::resize_file(dir_ / "in.sff", head.size() + static_cast<std::uintmax_t>(8 + 3 * kBases));
  const fs::path output = dir_ / "in.sff_recovered";
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  const int reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  // A writer of the test's own that writes nothing: it sees when the pipe is full.
  const int probe = ::open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0) << std::strerror(errno);

  testutil::Child run(dir_.path(), SFFSALVAGE_BINARY, {"sffsalvage", "in.sff"}, limited());
  bool full = false;
  for (int i = 0; i < 3000 && !full && running(run.pid()); ++i) {
    pollfd p{probe, POLLOUT, 0};
    full = ::poll(&p, 1, 0) == 0;
    if (!full) ::usleep(10000);
  }
  ::close(probe);
  EXPECT_TRUE(full) << "the run did not fill its output pipe";
  fs::resize_file(dir_ / "in.sff", 48);

  ::fcntl(reader, F_SETFL, 0);
  std::string out;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reader);
  expectFailure(run.wait(), "in.sff: read: failed (the file was cut short while it was read)");
  // What reached the output is the input as it was: its bytes up to the read's
  // data, then zeros (the holes).
  EXPECT_LT(out.size(), head.size() + 8 + 3 * kBases);
  EXPECT_EQ(out.substr(0, head.size()), head.substr(0, out.size()));
  EXPECT_EQ(out.find_first_not_of('\0', head.size()), std::string::npos);
}

// A write that fails is reported with the cause of that write, after a long
// output as after a short one, with writes of gathered chunks and copies of a
// long read alike.
TEST_F(Limited, AFailedWriteIsReportedWithItsOwnCause) {
  struct Input {
    const char* what;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Input> inputs = {
      {"three reads", [](const fs::path& p) { writeFile(p, kClean); }},
      {"24 MiB of reads",
       [](const fs::path& p) {
         const std::string block = readBlock("GXDEMO01A0001", 400, std::string(300, 'A'));
         const std::size_t count = (std::size_t{24} << 20) / block.size();
         writeRepeated(
             p, commonHeader(static_cast<std::int32_t>(count), fixture::flowChars(400), kKey),
             block, count, "");
       }},
      {"a read of 8 million bases",
       [](const fs::path& p) {
         constexpr std::int64_t kBases = 8'000'000;
         const std::string head =
             header(1) + fixture::ReadHeader{.name = "GXDEMO01A0001", .numBases = kBases}.bytes();
         writeFile(p, head);
         fs::resize_file(p, head.size() + static_cast<std::uintmax_t>(8 + 3 * kBases));
       }},
  };
  enum class Output { SizeLimit, FullDevice, ClosedPipe };
  struct Case {
    const char* what;
    Output output;
    std::string message;
  };
  const std::vector<Case> outputs = {
      {"file-size limit", Output::SizeLimit, "in.sff_recovered: write: failed (File too large)"},
      {"full device", Output::FullDevice,
       "in.sff_recovered: write: resource exhausted (No space left on device)"},
      {"pipe without a reader", Output::ClosedPipe,
       "in.sff_recovered: write: failed (Broken pipe)"},
  };
  for (const Input& in : inputs) {
    in.write(dir_ / "in.sff");
    // Every input is well formed and has no index: the output is the input.
    const std::uintmax_t size = fs::file_size(dir_ / "in.sff");
    for (const Case& c : outputs) {
      SCOPED_TRACE(std::string(in.what) + ", " + c.what);
      fs::remove(dir_ / "in.sff_recovered");
      testutil::ChildOptions options;
      int ends[2] = {-1, -1};
      switch (c.output) {
        case Output::SizeLimit:
          options.fileSizeLimit = size * 3 / 4;
          break;
        case Output::FullDevice:
          fs::create_symlink("/dev/full", dir_ / "in.sff_recovered");
          break;
        case Output::ClosedPipe:
          ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
          ::close(ends[0]);
          options.fd3 = ends[1];
          fs::create_symlink("/dev/fd/3", dir_ / "in.sff_recovered");
          break;
      }
      const Outcome r = testutil::Child(dir_.path(), SFFSALVAGE_BINARY, {"sffsalvage", "in.sff"},
                                        limited(options))
                            .wait();
      if (ends[1] >= 0) ::close(ends[1]);
      expectFailure(r, c.message);
      if (c.output == Output::SizeLimit) {
        // What fitted under the limit is kept: the output's first bytes.
        const std::uintmax_t kept = fs::file_size(dir_ / "in.sff_recovered");
        EXPECT_LE(kept, size * 3 / 4);
        std::ifstream a(dir_ / "in.sff", std::ios::binary);
        std::string prefix(kept, '\0');
        a.read(prefix.data(), static_cast<std::streamsize>(kept));
        EXPECT_TRUE(readFile(dir_ / "in.sff_recovered") == prefix);
      }
    }
  }
}

}  // namespace

// The built tool under a 64 MiB address-space limit, on files whose counts claim
// far more than they hold and on large files. A count read from a file is a
// claim: the tool must end with its exact report (or succeed) rather than try to
// hold what was claimed, which the limit would turn into "std::bad_alloc" or a
// killed process. Large inputs show that memory does not grow with the file.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// `head`, then `block` `count` times, then `tail`, written a megabyte or so at a time.
void writeRepeated(const fs::path& p, const std::string& head, const std::string& block,
                   std::size_t count, const std::string& tail) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << head;
  const std::size_t perPiece = std::max<std::size_t>(1, (1u << 20) / block.size());
  std::string piece;
  for (std::size_t i = 0; i < perPiece; ++i) piece += block;
  for (std::size_t left = count; left > 0;) {
    const std::size_t k = std::min(left, perPiece);
    out.write(piece.data(), static_cast<std::streamsize>(k * block.size()));
    left -= k;
  }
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

// A library user who holds the file while iterating its reads twice, dumping it
// and encoding it: none of it keeps the reads already passed.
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

  const Outcome r = runLimited(dir_.path(), SFFSALVAGE_HELD_FILE_READS, {"big.sff"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "pass 1: " + reads + "pass 2: " + reads + "shown " + std::to_string(dump) +
                       " bytes, encoded " + std::to_string(fs::file_size(dir_ / "big.sff")) +
                       " bytes\n");
}

// A read whose counts fit a large file: its flow index, bases and quality (300
// MB, holes of a sparse file) go from file to file without passing through
// memory. The address space it maps is the file's, so the run is not limited;
// its peak resident size is what is checked.
TEST_F(Limited, AReadOfManyBasesInALargeFileIsStreamed) {
  constexpr std::int64_t kBases = 100'000'000;
  const std::string head = header(1) + with(kRead1, 4, be32(kBases)).substr(0, 32);
  const std::int64_t data = 8 + 3 * kBases;
  {
    std::ofstream out(dir_ / "in.sff", std::ios::binary);
    out << head;
  }
  fs::resize_file(dir_ / "in.sff", head.size() + static_cast<std::uintmax_t>(data));
  const Outcome r =
      testutil::runProgram(dir_.path(), SFFSALVAGE_BINARY, {SFFSALVAGE_BINARY, "in.sff"});
  expectSuccess(r);
  EXPECT_LT(r.peakRssKiB, 32 * 1024) << describe(r);
  EXPECT_TRUE(sameContents(dir_ / "in.sff", dir_ / "in.sff_recovered")) << describe(r);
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

}  // namespace

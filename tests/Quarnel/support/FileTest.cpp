/*
 * Tests the file layer. Inputs opened with `openInput` are chunk sources read window by window,
 * and `BEReader` over a file is compared byte for byte with the same reader over memory.
 * `OutputFile` writes a temporary file beside its target and renames it into place when closed or
 * destroyed. Failures read "path: operation: class (system text)", with the class chosen from
 * errno. A lock ties the two sides together: an output is refused on a file an input holds until
 * that input has read past its end. `SmallIO` shrinks the I/O sizes for one test's scope, so
 * read-ahead and write-behind start on small files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/File.hpp"
#include "Quarnel/support/OutputFile.hpp"

namespace {

namespace fs = std::filesystem;
using Quarnel::support::ByteString;
using Quarnel::support::ChunkSource;
using Quarnel::support::OutputFile;
using testutil::bytes;
using testutil::failureOf;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Every input here is opened under the operation name "openBinaryFile", which the expected
// messages repeat.
std::shared_ptr<ChunkSource> openIn(const fs::path& p) {
  return Quarnel::support::openInput(p.string(), "openBinaryFile");
}

// Reads an input from `offset` to its end (until the source hands back the empty chunk).
std::string drain(ChunkSource& source, std::int64_t offset = 0) {
  std::string out;
  // Each read returns the chunk at `offset`, and the offset advances by its size. An empty chunk
  // ends the loop, so an empty input gives "".
  for (ByteString c = source.read(offset); !c.empty(); c = source.read(offset)) {
    out.append(c.view());
    offset += static_cast<std::int64_t>(c.size());
  }
  return out;
}

// I/O sizes for the scope: small windows and batches, so that reading ahead
// and writing behind start within a few hundred KiB.
struct SmallIO {
  // Replaces the process-wide I/O sizes for as long as the object lives.
  SmallIO() {
    Quarnel::support::setIOSizes(
        {.window = 16 << 10, .readAhead = 3, .batch = 32 << 10, .copyBelow = 4 << 10, .writeBehind = 2});
  }
  // Puts back the sizes captured in `saved`, so later tests see the usual sizes again.
  ~SmallIO() { Quarnel::support::setIOSizes(saved); }
  // A default member initializer runs before the constructor body, so `saved` captures the sizes
  // in force before `setIOSizes` changes them.
  Quarnel::support::IOSizes saved = Quarnel::support::ioSizes();
};

// The message expected whenever the lock refuses an open, input or output alike.
std::string locked(const fs::path& p) {
  return p.string() + ": openBinaryFile: resource busy (file is locked)";
}

TEST(File, FailedOpensAreReportedWithPathOperationClassAndDetail) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  fs::create_directory(dir / "sub");
  struct Case {
    const char* name;
    bool output;
    fs::path path;
    std::string detail;
  };
  // Each detail is the error class followed by the system's text in parentheses. "plain" is a
  // regular file, so "plain/x" fails with ENOTDIR.
  const std::vector<Case> cases = {
      {"missing input", false, dir / "missing.sff", "does not exist (No such file or directory)"},
      {"directory as input", false, dir / "sub", "inappropriate type (Is a directory)"},
      {"input under a regular file", false, dir / "plain" / "x",
       "inappropriate type (Not a directory)"},
      {"directory as output", true, dir / "sub", "inappropriate type (Is a directory)"},
      {"output in a missing directory", true, dir / "nowhere" / "out.sff",
       "does not exist (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = failureOf([&] {
      if (c.output) {
        OutputFile out(c.path.string(), "openBinaryFile");
      } else {
        openIn(c.path);
      }
    });
    EXPECT_EQ(message, c.path.string() + ": openBinaryFile: " + c.detail);
  }
  // The failed output open in a missing directory did not create that directory.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(File, TheCallerNamesTheOperation) {
  TempDir dir;
  const fs::path p = dir / "nowhere" / "out.sff";
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openFile"); }),
            p.string() + ": openFile: does not exist (No such file or directory)");
}

TEST(File, MissingPermissionIsReported) {
  // Root bypasses permission bits, so these opens would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission checks do not apply";
  TempDir dir;
  const fs::path input = dir / "secret.sff";
  writeFile(input, "data");
  // No permission bits at all: even the owner may not read the file.
  fs::permissions(input, fs::perms::none);
  EXPECT_EQ(failureOf([&] { openIn(input); }),
            input.string() + ": openBinaryFile: permission denied (Permission denied)");

  // An existing file that may not be written is not replaced.
  const fs::path kept = dir / "kept.sff";
  writeFile(kept, "data");
  // Read-only for the owner: the output open must still be refused, and the old contents must stay
  // in place.
  fs::permissions(kept, fs::perms::owner_read);
  EXPECT_EQ(failureOf([&] { OutputFile out(kept.string(), "openBinaryFile"); }),
            kept.string() + ": openBinaryFile: permission denied (Permission denied)");
  EXPECT_EQ(readFile(kept), "data");

  // A directory that may not be written takes no new output, and no
  // temporary file to replace an existing one either.
  const fs::path readOnly = dir / "ro";
  fs::create_directory(readOnly);
  writeFile(readOnly / "old.sff", "data");
  // Read and search but no write permission: existing names can be looked up, but no entry can be
  // created in the directory.
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  for (const fs::path& output : {readOnly / "out.sff", readOnly / "old.sff"}) {
    EXPECT_EQ(failureOf([&] { OutputFile out(output.string(), "openBinaryFile"); }),
              output.string() + ": openBinaryFile: permission denied (Permission denied)");
  }
  EXPECT_EQ(readFile(readOnly / "old.sff"), "data");
  // Restores write permission, without which the entries in `ro` could not be deleted afterwards.
  fs::permissions(readOnly, fs::perms::owner_all);
}

TEST(File, ErrorClassOfEachErrno) {
  struct Case {
    int err;
    const char* words;
  };
  // Several errno values share one class. 0, and any value not listed (EPIPE here), map to
  // "failed".
  for (const Case& c : std::vector<Case>{
           {ENOENT, "does not exist"},
           {ENXIO, "does not exist"},
           {EACCES, "permission denied"},
           {EPERM, "permission denied"},
           {EROFS, "permission denied"},
           {EISDIR, "inappropriate type"},
           {ENOTDIR, "inappropriate type"},
           {EBUSY, "resource busy"},
           {ETXTBSY, "resource busy"},
           {EEXIST, "already exists"},
           {EMFILE, "resource exhausted"},
           {ENFILE, "resource exhausted"},
           {ENOSPC, "resource exhausted"},
           {ENOMEM, "resource exhausted"},
           {ELOOP, "invalid argument"},
           {ENAMETOOLONG, "invalid argument"},
           {EINVAL, "invalid argument"},
           {EIO, "hardware fault"},
           {EPIPE, "failed"},
           {0, "failed"},
       }) {
    EXPECT_STREQ(Quarnel::support::errorClass(c.err), c.words) << "errno " << c.err;
  }
  // `ioFailure` builds the message from the path as given (space included), the operation, the
  // class, and the system text for ENOSPC.
  EXPECT_EQ(Quarnel::support::ioFailure("a b", "write", ENOSPC).message(),
            "a b: write: resource exhausted (No space left on device)");
}

TEST(File, InputIsReadInChunksUntilItsEnd) {
  TempDir dir;
  const auto window = static_cast<std::size_t>(Quarnel::support::ioSizes().window);
  // One full window plus 10 bytes, so the file needs a second, short read. The bytes vary with
  // their index, so a misplaced offset changes what is read.
  std::string data(window + 10, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  writeFile(dir / "in", data);
  auto source = openIn(dir / "in");
  ByteString first = source->read(0);
  // The first read returns exactly one window, not the whole file.
  EXPECT_EQ(first.size(), window);
  EXPECT_EQ(first.str() + drain(*source, std::int64_t(window)), data);
  // Read from inside a page, a window starts at that byte all the same.
  EXPECT_EQ(source->read(4097).str(), data.substr(4097));
  EXPECT_TRUE(
      source->read(std::int64_t(data.size())).empty());  // asking again after the end is harmless
  EXPECT_EQ(drain(*source), data);  // a regular file can be read again from any offset
}

TEST(File, ReadsAcrossWindowsGiveTheFilesBytesAndKnowWhereTheyLie) {
  // Exact and up-to reads that start before a window's end and end in the next
  // one, or several windows on, give the bytes an in-memory reader gives. Each
  // string that lies in the file knows its offset there: the slices of
  // windows, and a span longer than a window (mapped rather than read in). A
  // shorter span across a window's end is copied from the two windows.
  TempDir dir;
  const auto window = static_cast<std::int64_t>(Quarnel::support::ioSizes().window);
  std::string data(static_cast<std::size_t>(4 * window + 100), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + (i >> 9));
  writeFile(dir / "in", data);
  struct Case {
    const char* what;
    std::int64_t at, n;
  };
  // Positions are in windows. In "past the end of the file", only 50 bytes remain at 4w + 50 of a
  // 4w + 100 file, fewer than the 80 asked. So the exact read must fail like memory's, and the
  // up-to read gets 50 bytes.
  const std::vector<Case> cases = {
      {"across one window's end", window - 10, 30},
      {"from a window's first byte", window, 50},
      {"over three windows", window / 2, 3 * window},
      {"past the end of the file", 4 * window + 50, 80},
  };
  for (const bool upTo : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (upTo ? ", up to" : ", exact"));
      // Fresh readers for each case, so both start at offset 0.
      Quarnel::support::BEReader file(openIn(dir / "in"));
      Quarnel::support::BEReader memory(bytes(data));
      // The first byte brings in the first window, so that the skip stays in it
      // rather than starting a window at the target.
      EXPECT_EQ(file.exact(1).view(), memory.exact(1).view());
      // After the one byte already read, skipping `at − 1` leaves both readers at `c.at`.
      file.skip(c.at - 1);
      memory.skip(c.at - 1);
      // Bytes available at `c.at`, capped at `n`. In the past-the-end case: (4w + 100) − (4w + 50)
      // = 50, which is less than 80.
      const std::int64_t have = std::min<std::int64_t>(c.n, std::int64_t(data.size()) - c.at);
      if (upTo) {
        const Quarnel::support::ChunkedBytes got = file.upTo(c.n);
        EXPECT_EQ(got.str(), memory.upTo(c.n).str());
        std::int64_t at = c.at;
        // The chunks must be consecutive in the file: each one's file offset is where the previous
        // chunk ended.
        for (const ByteString& chunk : got.chunks()) {
          ASSERT_NE(chunk.file(), nullptr);
          EXPECT_EQ(chunk.fileOffset(), at);
          at += static_cast<std::int64_t>(chunk.size());
        }
      } else if (have < c.n) {
        // Both readers must fail with the same message. `continue` skips the position and
        // follow-on read checks after a failed read.
        EXPECT_EQ(failureOf([&] { file.exact(c.n); }), failureOf([&] { memory.exact(c.n); }));
        continue;
      } else {
        const ByteString got = file.exact(c.n);
        EXPECT_EQ(got.view(), memory.exact(c.n).view());
        // Only the "over three windows" span (3w) is longer than a window.
        if (c.n > window) {
          ASSERT_NE(got.file(), nullptr);
          EXPECT_FALSE(got.inMemory());  // mapped only when its bytes are asked for
        }
        // A shorter span across a window's end may be a copy with no file, so the offset is
        // checked only when one is present.
        if (got.file()) {
          EXPECT_EQ(got.fileOffset(), c.at);
        }
      }
      // Whatever kind of read came before, both readers stand at the same position and give the
      // same next 40 bytes.
      EXPECT_EQ(file.position(), memory.position());
      EXPECT_EQ(file.upTo(40).str(), memory.upTo(40).str());  // and it reads on from there
    }
  }
}

TEST(File, ReadingAheadGivesTheFilesBytesWhereverTheReaderGoes) {
  // A reader that goes through a file in order is given windows read ahead on
  // another thread; one that jumps back or far ahead, reads again, or reads
  // past the end gets the same bytes as from memory.
  const SmallIO small;
  TempDir dir;
  const auto window = static_cast<std::int64_t>(Quarnel::support::ioSizes().window);
  // One size is a whole number of windows, the other ends 77 bytes into a last, partial window.
  for (const std::int64_t size : {40 * window, 40 * window + 77}) {
    std::string data(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
    writeFile(dir / "in", data);
    // Each step skips `skip` bytes (goes back, when negative, with a reader
    // that starts there), then takes `take` bytes in reads of `piece`, or by
    // scanning (a piece of 0: as much as each chunk holds).
    struct Step {
      std::int64_t skip, take, piece;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> walks = {
        {"in order", {{0, 41 * window, 4099}}},
        {"in order, in reads across window ends", {{0, 41 * window, window - 1}}},
        {"back and on again", {{0, 5 * window, 5000}, {-4 * window, 41 * window, 3000}}},
        {"far ahead and back",
         {{2 * window + 9, 3 * window, 777},
          {20 * window, 3 * window, 10'000},
          {-30 * window, 2 * window, 4096},
          {0, 41 * window, 65'536}}},
        {"reading, scanning, reading",
         {{0, 5 * window, 4099}, {0, 10 * window, 0}, {0, 10 * window, 3000}, {0, 41 * window, 0}}},
    };
    for (const auto& [what, steps] : walks) {
      SCOPED_TRACE(std::string(what) + ", " + std::to_string(size) + " bytes");
      Quarnel::support::BEReader file(openIn(dir / "in"));
      Quarnel::support::BEReader memory(bytes(data));
      for (const Step& step : steps) {
        // Going back means new readers skipped forward to the target. With a 16 KiB window, "back
        // and on again" first reads 17 pieces of 5000 bytes, since 16 × 5000 = 80000 is less than
        // 5w = 81920. That leaves the reader at 85000, so the new readers skip to 85000 − 65536 =
        // 19464.
        if (step.skip < 0) {
          const std::int64_t at = file.position() + step.skip;
          file = Quarnel::support::BEReader(openIn(dir / "in"));
          memory = Quarnel::support::BEReader(bytes(data));
          file.skip(at);
          memory.skip(at);
        } else if (step.skip > 0) {
          file.skip(step.skip);
          memory.skip(step.skip);
        }
        // Stops once `take` bytes are done or the file's end is reached. `done` may pass `take` by
        // less than one piece.
        for (std::int64_t done = 0; done < step.take && file.position() < size;) {
          if (step.piece > 0) {
            // Near the end, `upTo` returns fewer bytes than the piece, and memory must return the
            // same shorter string.
            ASSERT_EQ(file.upTo(step.piece).str(), memory.upTo(step.piece).str()) << done;
            done += step.piece;
            continue;
          }
          // The bytes the file reader has in one piece at its position. They are consumed
          // explicitly just below, after memory is checked for the same count.
          const ByteString scanned = file.contiguous(true);
          ASSERT_EQ(scanned.str(), memory.upTo(std::int64_t(scanned.size())).str()) << done;
          file.consume(scanned.size());
          done += std::int64_t(scanned.size());
        }
        ASSERT_EQ(file.position(), memory.position());
      }
    }
    // Two readers of one input in turn, each in order.
    auto input = openIn(dir / "in");
    // Two readers share one source and read it in alternation, with pieces of different sizes. 50
    // reads of w ± 1 bytes exceed 40w + 77, so both reach the end.
    Quarnel::support::BEReader a(input), b(input);
    std::string fromA, fromB;
    for (int i = 0; i < 50; ++i) {
      fromA += a.upTo(window + 1).str();
      fromB += b.upTo(window - 1).str();
    }
    // With `EXPECT_TRUE`, a failure does not print both multi-window strings.
    EXPECT_TRUE(fromA == data.substr(0, fromA.size()));
    EXPECT_TRUE(fromB == data.substr(0, fromB.size()));
  }
}

TEST(File, OutputOpenOfAFileOpenForReadingIsRefusedAndLeavesItWhole) {
  TempDir dir;
  const fs::path p = dir / "in.sff";
  writeFile(p, "contents");
  // An input that is open but not yet read is enough to refuse the output. The file's contents and
  // the input's reads are unaffected.
  auto input = openIn(p);
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
  EXPECT_EQ(readFile(p), "contents");
  EXPECT_EQ(drain(*input), "contents");
}

TEST(File, AnyNumberOfReadersAndTheLockGoesWithTheLastOneToReachTheEnd) {
  TempDir dir;
  const fs::path p = dir / "in.sff";
  writeFile(p, "abc");
  // Three inputs of one file: `a` and `b` are read to their empty chunk, while `c` stays short of
  // it.
  auto a = openIn(p), b = openIn(p), c = openIn(p);
  EXPECT_EQ(drain(*a), "abc");
  EXPECT_EQ(drain(*b), "abc");
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
  EXPECT_EQ(c->read(0).str(), "abc");  // every byte read, but the end not yet met
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
  // Meeting the end with the last holder releases the lock, so the output open below succeeds.
  EXPECT_TRUE(c->read(3).empty());
  OutputFile out(p.string(), "openBinaryFile");  // no longer locked
}

TEST(File, AReaderReadingToTheLastByteKeepsTheLockAndOneByteMoreReleasesIt) {
  TempDir dir;
  const fs::path p = dir / "in.sff";
  writeFile(p, "abcd");
  Quarnel::support::BEReader r(openIn(p));
  // Four bytes read exactly reach the last byte but not past it, so the file stays locked.
  EXPECT_EQ(r.i32(), 0x61626364);
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
  // A fifth byte is asked for. The read fails with too few bytes, but it has met the end, which
  // releases the lock.
  EXPECT_EQ(failureOf([&] { r.u8(); }), testutil::tooFewBytes(5));
  OutputFile out(p.string(), "openBinaryFile");
}

TEST(File, AnInputDroppedBeforeItsEndStaysLocked) {
  TempDir dir;
  const fs::path p = dir / "in.sff";
  writeFile(p, "abcd");
  // The lock outlives this test; keep the inode allocated for the rest of the
  // process so that no later file can reuse its number and find it locked.
  static std::vector<int> heldOpen;
  // `O_CLOEXEC` keeps this never-closed descriptor from being inherited by child processes.
  heldOpen.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  // The temporary input reads its first chunk and is destroyed at the end of the statement, short
  // of the end.
  openIn(p)->read(0);
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
  // The leftover lock refuses outputs only; another input still opens and reads the whole file.
  EXPECT_EQ(drain(*openIn(p)), "abcd");  // reading stays allowed
}

TEST(File, ADroppedInputClosesItsDescriptorAndStaysLocked) {
  TempDir dir;
  const fs::path p = dir / "in.sff";
  writeFile(p, "abcd");
  // The input must hold exactly one descriptor while open, and none once destroyed.
  const std::size_t before = testutil::openDescriptors();
  {
    auto input = openIn(p);
    EXPECT_EQ(testutil::openDescriptors(), before + 1);
    input->read(0);
  }
  // The descriptor is gone, but the lock is not: it does not depend on the descriptor staying
  // open.
  EXPECT_EQ(testutil::openDescriptors(), before);
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
}

TEST(File, AStaleLockDoesNotHoldANewFileThatReusesTheInodeNumber) {
  // Once a dropped input's file is deleted, its inode number may be given to a
  // new file, which nothing holds.
  TempDir dir;
  const fs::path gone = dir / "gone.sff";
  writeFile(gone, "abcd");
  struct stat st {};
  ASSERT_EQ(::stat(gone.c_str(), &st), 0);
  // The inode number of the file about to be locked and deleted.
  const ino_t ino = st.st_ino;
  openIn(gone)->read(0);
  fs::remove(gone);
  // Up to 200 new files, until one is given the deleted file's inode number. If none is, the test
  // is skipped.
  for (int i = 0; i < 200; ++i) {
    const fs::path p = dir / ("new" + std::to_string(i));
    writeFile(p, "new file");
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (st.st_ino != ino) continue;
    // A birth time is required to go on; when the file system reports none, the test is skipped.
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
      GTEST_SKIP() << "the file system records no birth time to tell the files apart";
    // Opening an output on the new file must succeed, even though the stale lock shares its inode
    // number.
    OutputFile out(p.string(), "openBinaryFile");
    return;
  }
  GTEST_SKIP() << "the file system gave no new file the deleted file's inode number";
}

TEST(File, AFileOpenForWritingCanBeOpenedNowhereElse) {
  TempDir dir;
  const fs::path p = dir / "out.sff";
  writeFile(p, "old");
  {
    OutputFile out(p.string(), "openBinaryFile");
    // The refused second output carries its own operation name, "openFile", into the message.
    EXPECT_EQ(failureOf([&] { OutputFile again(p.string(), "openFile"); }),
              p.string() + ": openFile: resource busy (file is locked)");
    EXPECT_EQ(failureOf([&] { openIn(p); }), locked(p));
    // The refusals left the first output working; what it writes is the file's content once the
    // block ends.
    out.write(bytes("kept"));
  }
  EXPECT_EQ(readFile(p), "kept");
  EXPECT_EQ(drain(*openIn(p)), "kept");
}

TEST(File, ANewOutputAppearsUnderItsNameWhenClosed) {
  TempDir dir;
  const fs::path p = dir / "out.sff";
  {
    OutputFile out(p.string(), "openBinaryFile");
    out.write(bytes("new"));
    // A new output does not exist under its name until it is closed.
    EXPECT_EQ(failureOf([&] { openIn(p); }),
              p.string() + ": openBinaryFile: does not exist (No such file or directory)");
  }
  EXPECT_EQ(drain(*openIn(p)), "new");
}

TEST(File, AfterCloseTheFileCanBeOpenedAgain) {
  TempDir dir;
  const fs::path p = dir / "out.sff";
  OutputFile first(p.string(), "openBinaryFile");
  first.write(bytes("one"));
  // `close` puts the file under its name; the file can then be read and opened as an output again.
  first.close();
  first.close();  // a second close does nothing
  EXPECT_EQ(drain(*openIn(p)), "one");
  OutputFile second(p.string(), "openBinaryFile");
  second.write(bytes("two"));
  second.close();
  EXPECT_EQ(readFile(p), "two");
}

TEST(File, TheLockFollowsTheFileNotItsName) {
  TempDir dir;
  const fs::path p = dir / "in.sff", link = dir / "other-name.sff";
  writeFile(p, "contents");
  // A hard link gives the same file a second name, so a lock taken through one name applies to the
  // other.
  fs::create_hard_link(p, link);
  {
    auto input = openIn(p);
    EXPECT_EQ(failureOf([&] { OutputFile out(link.string(), "openBinaryFile"); }), locked(link));
    EXPECT_EQ(readFile(p), "contents");
    // Reading to the end releases the input's lock, so the output open on `p` after the block
    // succeeds.
    drain(*input);
  }
  OutputFile out(p.string(), "openBinaryFile");
  // While the output is open, the file is locked against inputs by any of its names.
  EXPECT_EQ(failureOf([&] { openIn(link); }), locked(link));
}

TEST(File, AnExistingOutputFileIsReplacedWhenClosed) {
  TempDir dir;
  const fs::path p = dir / "out.sff";
  writeFile(p, "a much longer old content");
  {
    OutputFile out(p.string(), "openBinaryFile");
    out.write(bytes("new"));
    // A 4-byte patch at offset 0 covers the 3 written bytes and one more, so the result is 4 bytes
    // long. The old file stays whole until then.
    out.patchI32(0, 0x41424344);
    EXPECT_EQ(readFile(p), "a much longer old content");  // whole until the rename
  }
  EXPECT_EQ(readFile(p), "ABCD");
}

TEST(File, AnOutputThatIsNotARegularFileIsWrittenWithoutTruncating) {
  // A character device rather than a regular file: opening, writing and closing must all succeed.
  OutputFile out("/dev/null", "openBinaryFile");
  out.write(bytes("discarded"));
  out.close();
}

// The names in a directory.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(File, AnOutputIsWrittenAsATemporaryFileBesideIt) {
  TempDir dir;
  const fs::path p = dir / "out.sff";
  // A new file's permissions, whatever the old file's were.
  const mode_t oldMask = ::umask(027);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    if (existing) {
      writeFile(p, "old");
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    }
    OutputFile out(p.string(), "openBinaryFile");
    out.write(bytes("new"));
    std::set<std::string> names = namesIn(dir.path());
    EXPECT_EQ(names.erase("out.sff"), existing ? 1u : 0u);
    ASSERT_EQ(names.size(), 1u);
    const std::string temp = *names.begin();
    // The temporary name is the target's name, then ".tmp", then 6 more characters: 11 + 6 = 17.
    EXPECT_EQ(temp.substr(0, 11), "out.sff.tmp");
    EXPECT_EQ(temp.size(), 17u);
    out.close();
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.sff"});
    EXPECT_EQ(readFile(p), "new");
    EXPECT_EQ(fs::status(p).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  ::umask(oldMask);
}

TEST(File, ASymbolicLinkStaysAndTheFileItNamesIsReplaced) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string file;  // what ends up holding the output, relative to the directory
    bool existed;
  };
  // Link names and targets are relative to the test directory. "<dir>" stands for that directory's
  // absolute path and is substituted when the links are made.
  const std::vector<Case> cases = {
      {"relative, into a subdirectory", {{"out.sff", "sub/real.sff"}}, "sub/real.sff", true},
      {"a chain of two", {{"out.sff", "sub/mid"}, {"sub/mid", "real.sff"}}, "sub/real.sff", true},
      {"dangling: the file is made", {{"out.sff", "sub/new.sff"}}, "sub/new.sff", false},
      {"absolute", {{"out.sff", "<dir>/sub/real.sff"}}, "sub/real.sff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub" / "real.sff", "old");
    for (auto [name, target] : c.links) {
      // `substr(5)` drops the 5 characters of "<dir>", keeping the rest of the path after the
      // directory.
      if (target.starts_with("<dir>")) target = dir.path().string() + target.substr(5);
      fs::create_symlink(target, dir / name);
    }
    {
      // Opened through the link. The old contents stay readable through the real file until the
      // output is closed.
      OutputFile out((dir / "out.sff").string(), "openBinaryFile");
      out.write(bytes("new"));
      if (c.existed) {
        EXPECT_EQ(readFile(dir / c.file), "old");
      }
    }
    EXPECT_EQ(readFile(dir / c.file), "new");
    for (const auto& [name, target] : c.links) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    std::set<std::string> expected = {"out.sff", "sub"};
    // Each link name's first path component; for "sub/mid" that is "sub", which is already in the
    // set.
    for (const auto& [name, target] : c.links) expected.insert(name.substr(0, name.find('/')));
    EXPECT_EQ(namesIn(dir.path()), expected);
    // `sub` must hold `real.sff`, the written file (`new.sff` in the dangling case), and any links
    // made inside it, and nothing else.
    std::set<std::string> inSub = {"real.sff", fs::path(c.file).filename().string()};
    for (const auto& [name, target] : c.links)
      if (name.starts_with("sub/")) inSub.insert(name.substr(4));
    EXPECT_EQ(namesIn(dir / "sub"), inSub);
  }
}

TEST(File, AFailedOrRefusedOpenCreatesNothing) {
  TempDir dir;
  const fs::path p = dir / "in.sff", loop = dir / "loop";
  writeFile(p, "contents");
  // A link naming itself: opening the output fails with ELOOP, which maps to "invalid argument".
  fs::create_symlink("loop", loop);
  auto input = openIn(p);
  EXPECT_EQ(failureOf([&] { OutputFile out(p.string(), "openBinaryFile"); }), locked(p));
  EXPECT_EQ(
      failureOf([&] { OutputFile out(loop.string(), "openBinaryFile"); }),
      loop.string() + ": openBinaryFile: invalid argument (Too many levels of symbolic links)");
  // Neither the refused nor the failed open left a temporary file behind.
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.sff", "loop"}));
  EXPECT_EQ(readFile(p), "contents");
}

TEST(File, ANameAsLongAsAllowedGetsATemporaryFileAllTheSame) {
  TempDir dir;
  // A name of `NAME_MAX` characters cannot take a suffix, yet the output is still written and
  // replaces the file.
  const fs::path p = dir / std::string(NAME_MAX, 'n');
  writeFile(p, "old");
  {
    OutputFile out(p.string(), "openBinaryFile");
    out.write(bytes("new"));
  }
  EXPECT_EQ(readFile(p), "new");
  // Only the target's name remains: no temporary file is left after the replacement.
  EXPECT_EQ(namesIn(dir.path()).size(), 1u);
}

TEST(File, RemovingTheTemporaryFilesLeavesTheOutputAsItWas) {
  // What a signal handler does before the process ends.
  TempDir dir;
  const fs::path p = dir / "out.sff";
  writeFile(p, "old");
  OutputFile out(p.string(), "openBinaryFile");
  out.write(bytes("new"));
  // Deletes the temporary files of open outputs. `close` then fails at its rename, and the old
  // file stays as it was.
  Quarnel::support::removeTemporaryOutputs();
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.sff"});
  EXPECT_EQ(failureOf([&] { out.close(); }),
            p.string() + ": rename: does not exist (No such file or directory)");
  EXPECT_EQ(readFile(p), "old");
}

TEST(File, OutputKeepsExactlyWhatWasWrittenWhenDestroyed) {
  struct Case {
    const char* name;
    std::size_t count, size;
  };
  // Few small chunks; more chunks than one writev takes; chunks beyond the
  // gathering threshold.
  for (const Case& c :
       std::vector<Case>{{"small", 3, 5}, {"many", 2500, 3}, {"large", 3, 700 * 1024}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "out.sff";
    std::string expected;
    {
      OutputFile out(p.string(), "openBinaryFile");
      for (std::size_t i = 0; i < c.count; ++i) {
        // Each chunk's only owner is the file once written.
        std::string chunk(c.size, static_cast<char>('a' + i % 26));
        // The chunk's index goes in its first byte, so chunks differ even where their letters
        // repeat every 26. Indices above the char range wrap.
        chunk[0] = static_cast<char>(i);
        expected += chunk;
        // The written chunk is a copy, and the local string is dropped at the end of each
        // iteration.
        out.write(bytes(chunk));
      }
    }
    // `EXPECT_TRUE` keeps a failure from printing megabytes of both strings.
    EXPECT_TRUE(readFile(p) == expected);
    // The size check also catches trailing bytes beyond what was written.
    EXPECT_EQ(fs::file_size(p), expected.size());
  }
}

// `count` chunks of `size` bytes, each in a buffer of its own, or all cut in
// order from one buffer (so that each starts where the previous one ends).
std::vector<ByteString> chunksOf(std::size_t count, std::size_t size, bool oneBuffer) {
  std::vector<ByteString> out;
  // Every chunk is cut from this one string, either as a slice of `whole` or as a copy into a
  // buffer of its own.
  std::string all(count * size, '\0');
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i * 31 + i / 251);
  const ByteString whole = bytes(all);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(oneBuffer ? whole.slice(i * size, size)
                            : bytes(std::string_view(all).substr(i * size, size)));
  return out;
}

TEST(File, GatheredChunksReachTheFileInOrderWhateverTheirSizesAndBuffers) {
  struct Case {
    const char* name;
    std::vector<ByteString> chunks;
  };
  // The first and last cases start empty and are filled just below.
  std::vector<Case> cases = {
      {"just below, at and above the copy threshold", {}},
      {"small chunks beyond the staging buffer", chunksOf(3000, 500, false)},
      {"large chunks, each in its own buffer",
       chunksOf(3 * OutputFile::kMaxPinned, Quarnel::support::ioSizes().copyBelow + 3, false)},
      {"smaller chunks, each in its own buffer", chunksOf(300, 4000, false)},
      {"slices that follow each other in one buffer", chunksOf(3000, 1000, true)},
      {"small slices that follow each other", chunksOf(5000, 7, true)},
      {"slices of one buffer in reverse order", {}},
  };
  // Sizes around `copyBelow`, plus 0 (three empty chunks) and 70000. Even sizes are cut from one
  // buffer and odd sizes copied, so `copyBelow − 1` and `copyBelow` differ in both respects.
  for (std::size_t size : {std::size_t{1}, Quarnel::support::ioSizes().copyBelow - 1, Quarnel::support::ioSizes().copyBelow,
                           Quarnel::support::ioSizes().copyBelow + 1, std::size_t{0}, std::size_t{70000}}) {
    for (ByteString& c : chunksOf(3, size, size % 2 == 0)) cases[0].chunks.push_back(c);
  }
  // Inserting each slice at the front reverses their order, so slices that neighbour each other in
  // the buffer reach the writer last first.
  for (ByteString& c : chunksOf(500, 700, true))
    cases.back().chunks.insert(cases.back().chunks.begin(), c);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "out.sff";
    std::string expected;
    {
      OutputFile out(p.string(), "openBinaryFile");
      for (const ByteString& chunk : c.chunks) {
        out.write(chunk);
        expected.append(chunk.view());
      }
      // Closed explicitly inside the block, before the destructor runs.
      out.close();
    }
    EXPECT_TRUE(readFile(p) == expected);
    EXPECT_EQ(fs::file_size(p), expected.size());
  }
}

TEST(File, InputStringsAndBytesMadeBetweenThemReachTheFileInOrder) {
  // Strings of an input's windows with small chunks made in memory between
  // them, equal to the input's bytes there (the writer takes those from the
  // window) or not, and spans long enough to be mapped (copied file to file):
  // over many batches, so that most are written on the writer's thread.
  const SmallIO small;
  TempDir dir;
  const auto window = static_cast<std::size_t>(Quarnel::support::ioSizes().window);
  // 24 windows and 300 bytes, enough for many batches at the small sizes.
  std::string data(24 * window + 300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11 + (i >> 13));
  writeFile(dir / "in", data);
  struct Case {
    const char* what;
    std::size_t piece, gap;
    bool sameAsInput;
    std::size_t mappedEvery;  // every nth piece is a span longer than a window
  };
  const Case cases[] = {
      {"gaps that equal the input", 2700, 5, true, 0},
      {"gaps that differ from the input", 2700, 5, false, 0},
      {"no gaps", 1000, 0, true, 0},
      {"gaps, and mapped spans", 3000, 7, true, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quarnel::support::BEReader in(openIn(dir / "in"));
    const fs::path p = dir / "out";
    std::string expected;
    {
      OutputFile out(p.string(), "openBinaryFile");
      // Stops with more than 3 windows left, so the largest step fits: a 2w + 5 span plus a gap of
      // at most 7 bytes.
      for (std::size_t k = 1; in.position() + 3 * window < data.size(); ++k) {
        // `k` counts from 1, so with 25 the 25th, 50th and later pieces are 2w + 5 bytes, longer
        // than a window. With 0, no piece is.
        const std::size_t n = c.mappedEvery && k % c.mappedEvery == 0 ? 2 * window + 5 : c.piece;
        const ByteString s = in.exact(static_cast<std::int64_t>(n));
        out.write(s);
        expected += s.view();
        // The input's own bytes at the gap, taken before skipping over them. When `sameAsInput` is
        // false, they are replaced below by a constant byte of the same length.
        std::string gap = data.substr(static_cast<std::size_t>(in.position()), c.gap);
        in.skip(static_cast<std::int64_t>(c.gap));
        if (!c.sameAsInput) gap.assign(c.gap, '\x5a');
        out.write(bytes(gap));
        expected += gap;
      }
      out.close();
    }
    EXPECT_TRUE(readFile(p) == expected);
  }
}

TEST(File, SmallChunksAreCopiedAndFewLargeOnesKeptAlive) {
  TempDir dir;
  OutputFile out((dir / "out.sff").string(), "openBinaryFile");
  for (std::size_t size : {std::size_t{100}, Quarnel::support::ioSizes().copyBelow}) {
    SCOPED_TRACE(size);
    // Weak pointers show whether each written chunk's buffer is still alive after the test drops
    // its own reference.
    std::vector<std::weak_ptr<std::uint8_t[]>> written;
    std::size_t mostAlive = 0;
    for (int i = 0; i < 100; ++i) {
      std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]());
      written.push_back(buffer);
      // Wraps the shared buffer directly. After `reset`, the output holds the only remaining
      // reference, if it holds one at all.
      out.write(ByteString(buffer, buffer.get(), size));
      buffer.reset();
      std::size_t alive = 0;
      for (const auto& w : written) alive += w.expired() ? 0 : 1;
      mostAlive = std::max(mostAlive, alive);
    }
    // Below `copyBelow`, chunks are copied, so no buffer is kept alive. At `copyBelow`, at most
    // `kMaxPinned` buffers are alive at any time.
    EXPECT_LE(mostAlive, size < Quarnel::support::ioSizes().copyBelow ? 0 : OutputFile::kMaxPinned);
  }
}

TEST(File, PatchI32OverwritesFourBytesBigEndian) {
  TempDir dir;
  const fs::path p = dir / "out.sff";
  {
    OutputFile out(p.string(), "openFile");
    out.write(bytes("0123456789"));
    out.write(bytes("abcdefghijklmnopqrstuv"));
    // Patch offsets are file positions across writes. 20 is 10 bytes into the second chunk,
    // replacing "klmn" with 0, 0, 0, 3. Offset 4 replaces "4567" with −2 as FF FF FF FE.
    out.patchI32(20, 3);
    out.patchI32(4, -2);
  }
  EXPECT_EQ(readFile(p),
            "0123\xFF\xFF\xFF\xFE"
            "89abcdefghij" +
                std::string("\0\0\0\x03", 4) + "opqrstuv");
}

}  // namespace

// An output file whose write failed: the failure stays. Every later write and
// the close raise it again, and nothing given after it reaches the file, even
// where a later write could succeed (a new reader on the FIFO, a raised
// file-size limit).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/OutputFile.hpp"
#include "TestUtil.hpp"

namespace {

namespace fs = std::filesystem;
using Quarnel::support::ByteString;
using Quarnel::support::OutputFile;
using testutil::bytes;
using testutil::failureOf;
using testutil::readFile;
using testutil::TempDir;

// Chunk `i` of a sequence whose chunks differ in size (staged, kept alive,
// longer than a batch) and in content, so that a chunk out of place shows.
std::string chunk(std::size_t i) {
  static const std::size_t sizes[] = {7, 70000, (1 << 20) + 3, 300, 3 << 20};
  std::string out(sizes[i % 5], static_cast<char>('a' + i % 26));
  for (std::size_t k = 0; k < out.size(); k += 4096) out[k] = static_cast<char>(i);
  return out;
}
// Chunks given after a failure: bytes that none given before holds.
std::string late(std::size_t size) {
  return std::string(size, '\xEE');
}
const std::vector<std::size_t> kLateSizes = {1, 1000, Quarnel::support::ioSizes().copyBelow + 1, 4 << 20};

// SIGPIPE ignored for the scope, as the tool does: a write to a pipe without a
// reader fails instead of ending the process.
struct PipeSignalIgnored {
  PipeSignalIgnored() { old = ::signal(SIGPIPE, SIG_IGN); }
  ~PipeSignalIgnored() { ::signal(SIGPIPE, old); }
  sighandler_t old;
};

TEST(OutputFile, AFailedWriteFailsEveryLaterWriteAndTheClose) {
  // A full device fails the first batch written; a FIFO whose reader goes after
  // 20 MiB fails a batch written in the background, past a long output.
  PipeSignalIgnored ignored;
  ::alarm(120);  // a write or a close that waits for ever ends the test
  TempDir dir;
  struct Case {
    const char* what;
    fs::path path;
    std::string detail;
    std::size_t readBeforeGoing;  // by the FIFO's reader
  };
  const std::vector<Case> cases = {
      {"full device", "/dev/full", "resource exhausted (No space left on device)", 0},
      {"FIFO whose reader goes", dir / "fifo", "failed (Broken pipe)", 20 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = c.path.string() + ": write: " + c.detail;
    const bool fifo = c.readBeforeGoing > 0;
    int reader = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
      reader = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0) << std::strerror(errno);
    }
    OutputFile out(c.path.string(), "openBinaryFile");

    // The reader takes its bytes, then closes its end.
    std::string taken;
    std::thread drain;
    if (fifo) {
      drain = std::thread([&] {
        char buffer[1 << 16];
        while (taken.size() < c.readBeforeGoing) {
          pollfd p{reader, POLLIN, 0};
          if (::poll(&p, 1, 10000) <= 0) break;
          const ssize_t n =
              ::read(reader, buffer, std::min(sizeof buffer, c.readBeforeGoing - taken.size()));
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) break;
          taken.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(reader);
      });
    }
    std::string given, failure;
    for (std::size_t i = 0; i < 80 && failure.empty(); ++i) {
      const std::string bytesOfChunk = chunk(i);
      given += bytesOfChunk;
      try {
        out.write(bytes(bytesOfChunk));
      } catch (const std::exception& e) {
        failure = Quarnel::support::messageOf(e);
      }
    }
    if (drain.joinable()) drain.join();
    EXPECT_EQ(failure, message);
    if (fifo) {
      EXPECT_EQ(taken.size(), c.readBeforeGoing);
      EXPECT_TRUE(given.compare(0, taken.size(), taken) == 0) << "the reader got other bytes";
    }

    // A new reader, to which a write after the failure would go. It takes what
    // comes until the output is closed, or nothing comes for two seconds.
    std::string after;
    std::thread takeAfter;
    if (fifo) {
      const int again = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(again, 0) << std::strerror(errno);
      takeAfter = std::thread([&after, again] {
        char buffer[1 << 16];
        for (;;) {
          pollfd p{again, POLLIN, 0};
          if (::poll(&p, 1, 2000) <= 0) break;
          const ssize_t n = ::read(again, buffer, sizeof buffer);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) break;
          after.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(again);
      });
    }
    for (std::size_t size : kLateSizes) {
      SCOPED_TRACE("a later write of " + std::to_string(size) + " bytes");
      EXPECT_EQ(failureOf([&] { out.write(bytes(late(size))); }), message);
    }
    EXPECT_EQ(failureOf([&] { out.close(); }), message);
    if (takeAfter.joinable()) takeAfter.join();
    // What the pipe still held when the first reader went was written before
    // the failure; it reaches the new reader, and nothing more.
    EXPECT_TRUE(given.compare(taken.size(), after.size(), after) == 0)
        << "bytes given after the failure reached the FIFO's new reader";
    EXPECT_EQ(after.find('\xEE'), std::string::npos);
  }
  ::alarm(0);
}

// Runs `body` in a child process and returns the report it gives back through a
// pipe (a failure when the child does not exit 0).
std::string inChild(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(120);
    ::close(ends[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("raised: ") + e.what();
    }
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(ends[1], report.data() + at, report.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status << "; report: " << report;
  return report;
}

TEST(OutputFile, AFileCutByTheSizeLimitHoldsAPrefixOfWhatWasGivenBeforeTheFailure) {
  // In a child under a file-size limit: chunks are written until one fails;
  // then the limit is lifted, so that a write after the failure would succeed.
  struct Case {
    const char* what;
    rlim_t limit;
  };
  const std::vector<Case> cases = {
      {"in the first batch", 1003},
      {"in a batch written in the background", (40 << 20) + 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "out.sff";
    const std::string message = path.string() + ": write: failed (File too large)";
    // The report: the failure, each later write's, the close's, and how many
    // chunks were given up to the one whose write raised the failure.
    const std::string report = inChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limited{c.limit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return std::string("setrlimit failed");
      std::string report;
      OutputFile out(path.string(), "openBinaryFile");
      std::size_t i = 0;
      for (; i < 60; ++i) {
        try {
          out.write(bytes(chunk(i)));
        } catch (const std::exception& e) {
          report += Quarnel::support::messageOf(e) + "\n";
          break;
        }
      }
      const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &lifted);
      const auto outcome = [](const std::function<void()>& f) {
        try {
          f();
        } catch (const std::exception& e) {
          return Quarnel::support::messageOf(e) + "\n";
        }
        return std::string("no failure\n");
      };
      for (std::size_t size : kLateSizes) report += outcome([&] { out.write(bytes(late(size))); });
      report += outcome([&] { out.close(); });
      return report + std::to_string(i + 1) + " chunks\n";
    });

    std::string expected;
    for (std::size_t k = 0; k < kLateSizes.size() + 2; ++k) expected += message + "\n";
    if (!report.ends_with(" chunks\n")) {
      ADD_FAILURE() << "the child's report: " << report;
      continue;
    }
    const std::size_t cut = report.rfind('\n', report.size() - 2) + 1;
    EXPECT_EQ(report.substr(0, cut), expected);
    std::string given;
    for (std::size_t i = 0; i < std::stoul(report.substr(cut)); ++i) given += chunk(i);
    const std::string written = readFile(path);
    EXPECT_LE(written.size(), c.limit);
    EXPECT_TRUE(given.compare(0, written.size(), written) == 0 && written.size() <= given.size())
        << "the file's " << written.size() << " bytes are not the first of the " << given.size()
        << " given before the failure";
  }
}

}  // namespace

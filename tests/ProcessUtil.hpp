// Running a program as a user would: in a working directory of the test's
// choosing, without a shell, with both output streams collected until it exits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  long peakRssKiB = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `argv` (argv[0] included) in `cwd`, under an address-space
// limit when one is given. Exit statuses 125-127 mean the child could not set
// the limit, enter `cwd` or start the program; they are reported as failures.
inline Outcome runProgram(const std::filesystem::path& cwd, const std::string& program,
                          std::vector<std::string> argvStrings,
                          std::optional<rlim_t> addressSpaceLimit = std::nullopt) {
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = cwd.string();

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const rlimit limit{addressSpaceLimit.value_or(RLIM_INFINITY),
                     addressSpaceLimit.value_or(RLIM_INFINITY)};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (addressSpaceLimit && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome run;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  rusage usage{};
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  run.peakRssKiB = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  EXPECT_NE(run.status, 125) << "could not set the address-space limit";
  EXPECT_NE(run.status, 126) << "could not enter " << dir;
  EXPECT_NE(run.status, 127) << "could not start " << program;
  return run;
}

}  // namespace testutil

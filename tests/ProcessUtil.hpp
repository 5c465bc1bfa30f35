// Running a program as a user would: in a working directory of the test's
// choosing, without a shell, with both output streams collected until it exits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

// What the child gets besides its arguments: resource limits, a descriptor of
// the test's that it finds as its descriptor 3, and a time after which SIGALRM
// ends it (an alarm outlives exec), so that a run that hangs fails the test
// instead of holding it.
struct ChildOptions {
  std::optional<rlim_t> addressSpaceLimit;
  std::optional<rlim_t> fileSizeLimit;
  std::optional<rlim_t> openFilesLimit;
  int fd3 = -1;
  unsigned alarmSeconds = 0;  // 0: none
};

// A running program: `program` with `argv` (argv[0] included) in `cwd`, its
// signals at their default actions and none blocked, whatever the test process
// does with them. wait() collects both streams until it exits. Exit statuses
// 125-127 mean the child could not set a limit, enter `cwd` or start the
// program; they are reported as failures.
class Child {
 public:
  Child(const std::filesystem::path& cwd, const std::string& program,
        std::vector<std::string> argvStrings, const ChildOptions& options = {})
      : program_(program), dir_(cwd.string()) {
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::pipe2(outPipe_, O_CLOEXEC) != 0 || ::pipe2(errPipe_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    const auto limit = [](std::optional<rlim_t> v) {
      return rlimit{v.value_or(RLIM_INFINITY), v.value_or(RLIM_INFINITY)};
    };
    const rlimit as = limit(options.addressSpaceLimit), fsize = limit(options.fileSizeLimit),
                 nofile = limit(options.openFilesLimit);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (options.addressSpaceLimit && ::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(125);
      if (options.fileSizeLimit && ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(125);
      if (options.openFilesLimit && ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) ::_exit(125);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM}) ::signal(s, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(outPipe_[1], 1);
      ::dup2(errPipe_[1], 2);
      if (options.fd3 >= 0 && options.fd3 != 3) ::dup2(options.fd3, 3);
      if (options.fd3 == 3) ::fcntl(3, F_SETFD, 0);
      if (options.alarmSeconds > 0) ::alarm(options.alarmSeconds);
      ::execv(program_.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(outPipe_[1]);
    ::close(errPipe_[1]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!waited_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  Outcome wait() {
    waited_ = true;
    Outcome run;
    if (pid_ <= 0) return run;
    pollfd fds[2] = {{outPipe_[0], POLLIN, 0}, {errPipe_[0], POLLIN, 0}};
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
    while (::wait4(pid_, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    run.peakRssKiB = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
    EXPECT_NE(run.status, 125) << "could not set a resource limit";
    EXPECT_NE(run.status, 126) << "could not enter " << dir_;
    EXPECT_NE(run.status, 127) << "could not start " << program_;
    return run;
  }

 private:
  std::string program_, dir_;
  int outPipe_[2] = {-1, -1}, errPipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Runs `program` to its end (see Child), under an address-space limit when one
// is given.
inline Outcome runProgram(const std::filesystem::path& cwd, const std::string& program,
                          std::vector<std::string> argvStrings,
                          std::optional<rlim_t> addressSpaceLimit = std::nullopt) {
  return Child(cwd, program, std::move(argvStrings), ChildOptions{addressSpaceLimit, {}, {}, -1})
      .wait();
}

}  // namespace testutil

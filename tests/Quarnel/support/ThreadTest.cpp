#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <vector>

#include "Quarnel/support/Thread.hpp"

namespace {

using Quarnel::support::HelperThread;

// The kernel's id of the thread a body runs on: unlike a pthread_t, which the
// next thread can take over with the stack of one that ended, it is not reused
// so soon.
pid_t runOnHelper() {
  pid_t self = 0;
  { const HelperThread t([&self] { self = ::gettid(); }); }
  return self;
}

TEST(HelperThread, RunsTheBodyBeforeItsEndReturns) {
  std::atomic<int> runs = 0;
  for (int i = 0; i < 5; ++i) {
    { const HelperThread t([&runs] { ++runs; }); }
    EXPECT_EQ(runs, i + 1);
  }
}

TEST(HelperThread, TakesNoSignal) {
  sigset_t mask;
  { const HelperThread t([&mask] { ::pthread_sigmask(SIG_BLOCK, nullptr, &mask); }); }
  EXPECT_EQ(::sigismember(&mask, SIGINT), 1);
  EXPECT_EQ(::sigismember(&mask, SIGTERM), 1);
  // The caller's own mask is as it was.
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(::sigismember(&mask, SIGINT), 0);
}

TEST(HelperThread, AThreadWhoseBodyReturnedRunsTheNext) {
  const pid_t first = runOnHelper();
  EXPECT_EQ(runOnHelper(), first);
}

TEST(HelperThread, ManyAtOnceEachRunTheirOwnBodyOnTheirOwnThread) {
  // Every body waits until all have started: none may be queued behind another.
  constexpr int kMany = 6;
  std::atomic<int> started = 0;
  std::vector<pid_t> ids(kMany);
  {
    std::vector<std::optional<HelperThread>> threads(kMany);
    for (int i = 0; i < kMany; ++i)
      threads[i].emplace([&, i] {
        ids[i] = ::gettid();
        ++started;
        while (started < kMany) ::sched_yield();
      });
  }
  std::set<pid_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMany));
  // Some were kept, and the next bodies run on them.
  EXPECT_TRUE(distinct.count(runOnHelper()));
}

TEST(HelperThread, AChildOfForkStartsItsOwn) {
  runOnHelper();  // leaves a parked thread, which the child does not have
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int runs = 0;
    { const HelperThread t([&runs] { ++runs; }); }
    { const HelperThread t([&runs] { ++runs; }); }
    ::_exit(runs == 2 ? 0 : 1);
  }
  // A child that waits for a thread it does not have would hang: it is given a while.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) ::usleep(10'000);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_EQ(ended, child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

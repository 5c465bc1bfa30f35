#include "Quarnel/support/IOQueue.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <vector>

namespace {

using Quarnel::support::IOQueue;

// A job that notes the order it ran in, and whether the helper thread took
// signals; one may fail, or wait until the test lets it go.
struct Job {
  int id = 0;
  bool fail = false;
  std::atomic<bool>* hold = nullptr;
  std::vector<int>* ran = nullptr;
  bool ranHere = false;
  bool signalsBlocked = false;
  bool run() noexcept {
    while (hold && hold->load()) {
    }
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    signalsBlocked = ::sigismember(&mask, SIGINT) == 1 && ::sigismember(&mask, SIGTERM) == 1;
    ran->push_back(id);  // only the helper thread writes it, in order
    ranHere = true;
    return !fail;
  }
};

TEST(IOQueue, JobsRunInOrderOnAThreadThatTakesNoSignalAndComeBackOldestFirst) {
  std::vector<int> ran;
  IOQueue<Job> queue(3);
  int next = 0;
  for (int id = 1; id <= 10; ++id) {
    if (queue.full()) {
      EXPECT_EQ(queue.oldest().id, ++next);
      EXPECT_TRUE(queue.oldest().signalsBlocked);
      queue.pop();
    }
    queue.push(Job{id, false, nullptr, &ran});
  }
  while (queue.size() > 0) {
    EXPECT_EQ(queue.oldest().id, ++next);
    queue.pop();
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(IOQueue, AfterAFailedJobTheLaterOnesAreNeverRun) {
  std::vector<int> ran;
  IOQueue<Job> queue(4);
  for (int id = 1; id <= 4; ++id) queue.push(Job{id, id == 2, nullptr, &ran});
  std::vector<bool> wasRun;
  while (queue.size() > 0) {
    wasRun.push_back(queue.oldest().ranHere);
    queue.pop();
  }
  EXPECT_EQ(wasRun, (std::vector<bool>{true, true, false, false}));
  // The queue stays failed: nothing is run after the failure, ever.
  queue.push(Job{5, false, nullptr, &ran});
  EXPECT_FALSE(queue.oldest().ranHere);
  queue.pop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(IOQueue, CancelDropsTheJobsNotStartedAndKeepsTheOneRunning) {
  std::vector<int> ran;
  std::atomic<bool> hold{true};
  IOQueue<Job> queue(4);
  queue.push(Job{1, false, &hold, &ran});
  for (int id = 2; id <= 4; ++id) queue.push(Job{id, false, nullptr, &ran});
  // Job 1 may or may not have started; either way the others never run.
  queue.cancel();
  hold = false;
  while (queue.size() > 0) {
    queue.oldest();
    queue.pop();
  }
  EXPECT_LE(ran.size(), 1u);
  // The queue takes new jobs afterwards.
  queue.push(Job{5, false, nullptr, &ran});
  EXPECT_EQ(queue.oldest().id, 5);
  EXPECT_TRUE(queue.oldest().ranHere);
  queue.pop();
}

TEST(IOQueue, DestroyingAQueueWithJobsWaitingEndsItsThread) {
  std::vector<int> ran;
  IOQueue<Job> queue(2);
  queue.push(Job{1, false, nullptr, &ran});
  queue.push(Job{2, false, nullptr, &ran});
}

}  // namespace

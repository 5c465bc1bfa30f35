// The coroutine sequence: values made one at a time as the consumer steps onto
// them, a failure raised at the step that reaches it, and the coroutine's frame
// destroyed with the generator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/Generator.hpp"

namespace {

using Quarnel::support::Generator;
using testutil::failureOf;

// Yields 1 to n, logging each value as it is made; fails after `failAfter`
// values when that is below n.
Generator<int> counting(int n, std::vector<std::string>& log, int failAfter = -1) {
  for (int k = 1; k <= n; ++k) {
    if (k - 1 == failAfter) throw Quarnel::support::Failure("failed after " + std::to_string(failAfter));
    log.push_back("made " + std::to_string(k));
    co_yield k;
  }
}

TEST(Generator, NothingRunsBeforeBeginAndEachValueIsMadeWhenSteppedOnto) {
  std::vector<std::string> log;
  Generator<int> g = counting(3, log);
  EXPECT_TRUE(log.empty());
  auto it = g.begin();
  EXPECT_EQ(*it, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"made 1"}));
  ++it;
  EXPECT_EQ(*it, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"made 1", "made 2"}));
  ++it;
  ++it;
  EXPECT_TRUE(it == std::default_sentinel);
  EXPECT_EQ(log.size(), 3u);
}

TEST(Generator, ARangeForTakesEveryValueInOrder) {
  std::vector<std::string> log;
  std::vector<int> seen;
  for (int v : counting(4, log)) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));

  auto none = counting(0, log);
  EXPECT_TRUE(none.begin() == std::default_sentinel);
}

TEST(Generator, AFailureIsRaisedAtTheStepThatReachesItAfterEveryEarlierValue) {
  std::vector<std::string> log;
  // Before the first value: begin() raises it.
  Generator<int> atOnce = counting(3, log, 0);
  EXPECT_EQ(failureOf([&] { atOnce.begin(); }), "failed after 0");

  Generator<int> g = counting(5, log, 2);
  auto it = g.begin();
  EXPECT_EQ(*it, 1);
  ++it;
  EXPECT_EQ(*it, 2);
  EXPECT_EQ(failureOf([&] { ++it; }), "failed after 2");
  // The coroutine is over: the sequence ends there.
  EXPECT_TRUE(it == std::default_sentinel);
  EXPECT_EQ(log, (std::vector<std::string>{"made 1", "made 2"}));
}

TEST(Generator, ValuesAreReachedThroughTheIterator) {
  auto words = []() -> Generator<std::string> {
    co_yield "one";
    co_yield "three";
  }();
  auto it = words.begin();
  EXPECT_EQ(it->size(), 3u);
  ++it;
  EXPECT_EQ(*it, "three");
}

// Holds a token in the coroutine's frame, to see when the frame goes.
Generator<int> holding(std::shared_ptr<int> token) {
  co_yield *token;
  co_yield *token + 1;
}

TEST(Generator, AnUnfinishedCoroutineGoesWithItsGenerator) {
  auto token = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = token;
  {
    Generator<int> g = holding(std::move(token));
    EXPECT_EQ(*g.begin(), 7);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Generator, MovingHandsTheCoroutineOverAndAssignmentDropsTheOldOne) {
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(10);
  const std::weak_ptr<int> watchFirst = first, watchSecond = second;
  Generator<int> a = holding(std::move(first));
  Generator<int> b = std::move(a);
  EXPECT_EQ(*b.begin(), 1);
  b = holding(std::move(second));
  EXPECT_TRUE(watchFirst.expired());
  EXPECT_FALSE(watchSecond.expired());
  auto it = b.begin();
  EXPECT_EQ(*it, 10);
  ++it;
  EXPECT_EQ(*it, 11);
}

}  // namespace

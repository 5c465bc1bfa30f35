// The deferral primitive: a value, or the failure of computing it, made once on
// first use and shared by every copy; the computation let go once it has run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/Lazy.hpp"

namespace {

using Quarnel::support::Lazy;
using testutil::failureOf;

// Something a computation captures, to see when the computation is let go.
struct Captured {
  // The weak pointer from watch() is taken before the struct is moved into a computation, so it
  // expires only once every holder of the token, the computation included, has gone.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::weak_ptr<int> watch() const { return token; }
};

TEST(Lazy, AKnownValueIsThereWithoutAnyComputation) {
  const Lazy<std::string> known(std::string("ready"));
  EXPECT_EQ(known.get(), "ready");
  const Lazy<std::string> copy = known;
  // Addresses are compared, not values: they match only when the copy reaches the very string the
  // original holds, not one of its own.
  EXPECT_EQ(&copy.get(), &known.get());  // one value, shared
}

TEST(Lazy, TheValueIsComputedOnFirstUseAndOnlyOnce) {
  int runs = 0;
  // Each run returns the new count times ten, so a second run would give 20; the second get()
  // still giving 10 shows the computation ran once.
  const auto value = Lazy<int>::defer([&runs] { return ++runs * 10; });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(value.get(), 10);
  EXPECT_EQ(value.get(), 10);
  EXPECT_EQ(runs, 1);
}

TEST(Lazy, CopiesShareOneValueWhicheverIsUsedFirst) {
  int runs = 0;
  const auto original = Lazy<std::vector<int>>::defer([&runs] {
    ++runs;
    return std::vector<int>{1, 2, 3};
  });
  // The copies are made before any get(), so they can share the result only through state they
  // took from the original when copied.
  const std::vector<Lazy<std::vector<int>>> copies(3, original);  // made before any use
  // A copy is used first and the original afterwards; the shared address and the single run show
  // either order works.
  EXPECT_EQ(copies[2].get(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(&original.get(), &copies[2].get());
  EXPECT_EQ(&copies[0].get(), &copies[2].get());
  EXPECT_EQ(runs, 1);
}

TEST(Lazy, AFailureIsKeptAndRaisedAgainAtEveryUse) {
  struct Case {
    const char* what;
    std::function<int()> compute;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the system's failure", []() -> int { throw Quarnel::support::Failure("too few bytes"); },
       "too few bytes"},
      {"a standard exception", []() -> int { throw std::out_of_range("index 7"); }, "index 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int runs = 0;
    // The counter sits in the wrapper, so it also counts runs that end in a throw.
    const auto value = Lazy<int>::defer([&] {
      ++runs;
      return c.compute();
    });
    const Lazy<int> copy = value;
    EXPECT_EQ(failureOf([&] { value.get(); }), c.message);
    EXPECT_EQ(failureOf([&] { value.get(); }), c.message);
    EXPECT_EQ(failureOf([&] { copy.get(); }), c.message);
    // One run for three failed uses, the copy's included, shows the failure is kept and raised
    // again rather than computed again.
    EXPECT_EQ(runs, 1);
  }
  // The failure keeps its type.
  const auto failing = Lazy<int>::defer([]() -> int { throw Quarnel::support::Failure("bad"); });
  // failureOf compares messages only; this checks that the kept failure is raised with its own
  // type.
  EXPECT_THROW(failing.get(), Quarnel::support::Failure);
  EXPECT_THROW(failing.get(), Quarnel::support::Failure);
}

TEST(Lazy, TheComputationAndWhatItCapturedAreLetGoOnceItHasRun) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a computation that fails" : "a computation that succeeds");
    Captured captured;
    const std::weak_ptr<int> watch = captured.watch();
    // Moving the struct into the lambda leaves the computation as the only owner of the token.
    const auto value = Lazy<int>::defer([captured = std::move(captured), fails] {
      if (fails) throw Quarnel::support::Failure("failed");
      return *captured.token + 1;
    });
    EXPECT_FALSE(watch.expired());  // held while the value is owed
    try {
      value.get();
    } catch (const Quarnel::support::Failure&) {
    }
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Lazy, AnUnusedComputationGoesWithTheLastCopy) {
  Captured captured;
  const std::weak_ptr<int> watch = captured.watch();
  {
    // Neither the value nor its copy is ever used, so the computation never runs before both go at
    // the closing brace.
    const auto value = Lazy<int>::defer([captured = std::move(captured)] { return 1; });
    const Lazy<int> copy = value;
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Lazy, MapAppliesItsFunctionOnFirstUseOfTheResultAndOnlyOnce) {
  int sourceRuns = 0, mapRuns = 0;
  const auto source = Lazy<int>::defer([&sourceRuns] {
    ++sourceRuns;
    return 20;
  });
  const Lazy<std::string> mapped = source.map([&mapRuns](const int& v) {
    ++mapRuns;
    return std::to_string(v + 1);
  });
  EXPECT_EQ(sourceRuns, 0);
  EXPECT_EQ(mapRuns, 0);
  // The source's 20 plus one gives "21".
  EXPECT_EQ(mapped.get(), "21");
  EXPECT_EQ(mapped.get(), "21");
  // Asking the source after the mapped value leaves the source's count at 1, so map used the
  // source's kept value.
  EXPECT_EQ(source.get(), 20);  // computed once, for both
  EXPECT_EQ(sourceRuns, 1);
  EXPECT_EQ(mapRuns, 1);
}

TEST(Lazy, MapRaisesTheSourcesFailureOrItsOwn) {
  const auto failing = Lazy<int>::defer([]() -> int { throw Quarnel::support::Failure("source failed"); });
  int mapRuns = 0;
  const auto fromFailing = failing.map([&mapRuns](const int& v) {
    ++mapRuns;
    return v;
  });
  EXPECT_EQ(failureOf([&] { fromFailing.get(); }), "source failed");
  EXPECT_EQ(failureOf([&] { fromFailing.get(); }), "source failed");
  // The function never runs when its source fails; only the source's failure is raised.
  EXPECT_EQ(mapRuns, 0);

  // A failure of the function leaves the source usable.
  const Lazy<int> source(5);
  const auto refusing = source.map([](const int&) -> int { throw Quarnel::support::Failure("refused"); });
  EXPECT_EQ(failureOf([&] { refusing.get(); }), "refused");
  EXPECT_EQ(failureOf([&] { refusing.get(); }), "refused");
  EXPECT_EQ(source.get(), 5);
}

TEST(Lazy, MapHoldsItsSourceUntilTheResultIsComputed) {
  // The source's value owns a token; the mapped value does not.
  auto token = std::make_shared<int>(41);
  const std::weak_ptr<int> watch = token;
  auto source = std::make_unique<Lazy<std::shared_ptr<int>>>(std::move(token));
  const Lazy<int> mapped = source->map([](const std::shared_ptr<int>& p) { return *p + 1; });
  // Dropping the test's handle leaves the mapped value as the only thing holding the source, and
  // through it the token.
  source.reset();
  EXPECT_FALSE(watch.expired());  // the mapped value still needs its source
  EXPECT_EQ(mapped.get(), 42);
  // Once the mapped value is computed it lets go of its source, and the token with it.
  EXPECT_TRUE(watch.expired());
}

TEST(Lazy, CellsHeldInAnotherObjectKeepItAliveAndComputeOnce) {
  // One allocation for a known value and a deferred one, as a decoded read holds them.
  struct Compute {
    int* runs;
    int operator()() { return ++*runs * 7; }
  };
  struct Owner {
    Lazy<std::string>::Known name;
    Lazy<int>::Deferred<Compute> count;
  };
  int runs = 0;
  // The known cell and the deferred cell live inside one shared owner; the computation gives runs
  // times seven, so 7 on its first run.
  auto owner = std::make_shared<Owner>(Owner{Lazy<std::string>::Known{"r1"},
                                             Lazy<int>::Deferred<Compute>{Compute{&runs}}});
  const std::weak_ptr<Owner> watch = owner;
  const Lazy<std::string> name = Lazy<std::string>::in(owner, owner->name);
  const Lazy<int> count = Lazy<int>::in(owner, owner->count);
  const Lazy<int> copy = count;
  // After this, only the three Lazy values hold the owner.
  owner.reset();
  EXPECT_EQ(name.get(), "r1");
  EXPECT_EQ(runs, 0);
  // The copy is used first, and count then gets the same 7 without a second run.
  EXPECT_EQ(copy.get(), 7);
  EXPECT_EQ(count.get(), 7);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(watch.expired());  // each value keeps its owner
}

}  // namespace

#include "agentkit/dependency/group/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dependency::group {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

struct Item {
  explicit Item(int n) : id(n) {}
  int id;
};

std::shared_ptr<Item> MakeItem(int id) { return std::make_shared<Item>(id); }

// The ids handed over by one traversal.
std::vector<int> Ids(const Sequence<Item>& seq) {
  std::vector<int> ids;
  seq([&](const std::shared_ptr<Item>& item) {
    ids.push_back(item->id);
    return true;
  });
  return ids;
}

// Waits until the group lets go of the provider (the context's end does it,
// on the task that ends the context; no traversal is needed), up to a bounded
// deadline.
bool ReleasedWithin(const std::weak_ptr<Item>& item, std::chrono::milliseconds limit) {
  return tarvo::testing::Eventually([&] { return item.expired(); }, limit);
}

TEST(RegistryGroup, EmptyGroupCallsNoConsumer) {
  auto g = NewGroup<Item>();
  int calls = 0;
  g->All(Context::Background())([&](const std::shared_ptr<Item>&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
}

TEST(RegistryGroup, MemberOfAnEndedContextIsNeverHandedOverAndIsReleased) {
  auto g = NewGroup<Item>();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto item = MakeItem(1);
  std::weak_ptr<Item> weak = item;
  g->Add(ended, std::move(item));
  g->Add(Context::Background(), MakeItem(2));
  EXPECT_TRUE(weak.expired());  // let go of at once, on this thread
  auto all = g->All(Context::Background());
  EXPECT_THAT(Ids(all), UnorderedElementsAre(2));
}

TEST(RegistryGroup, SameProviderTwiceIsTwoMembers) {
  auto g = NewGroup<Item>();
  auto item = MakeItem(7);
  auto [first, cancel_first] = WithCancel(Context::Background());
  auto [second, cancel_second] = WithCancel(Context::Background());
  g->Add(first, item);
  g->Add(second, item);
  auto all = g->All(Context::Background());
  EXPECT_THAT(Ids(all), UnorderedElementsAre(7, 7));
  cancel_first();
  EXPECT_THAT(Ids(all), UnorderedElementsAre(7));
  cancel_second();
  EXPECT_TRUE(Ids(all).empty());
}

// The count moves with every change a consumer must see, and only then: a
// consumer that keeps what it read may trust it while the count stands.
TEST(RegistryGroup, VersionMovesWithEveryMembershipChangeAndOnlyThen) {
  auto g = NewGroup<Item>();
  const auto empty = g->Version();
  auto [first, cancel_first] = WithCancel(Context::Background());
  auto [second, cancel_second] = WithCancel(Context::Background());
  auto item = MakeItem(1);
  g->Add(first, item);
  const auto one = g->Version();
  EXPECT_NE(one, empty) << "an Add is a change";
  (void)Ids(g->All(Context::Background()));
  EXPECT_EQ(g->Version(), one) << "a traversal is not a change";
  g->Add(second, item);
  const auto two = g->Version();
  EXPECT_NE(two, one) << "the same provider again is a new member";
  cancel_first();
  const auto after_removal = g->Version();
  EXPECT_NE(after_removal, two) << "the end of a member's context is a change, seen once the cancel returned";
  cancel_first();
  EXPECT_EQ(g->Version(), after_removal) << "ending an ended context changes nothing";
  auto [ended, cancel_ended] = WithCancel(Context::Background());
  cancel_ended();
  g->Add(ended, MakeItem(3));
  EXPECT_NE(g->Version(), after_removal) << "a member added and removed at once still moves the count";
  EXPECT_THAT(Ids(g->All(Context::Background())), UnorderedElementsAre(1));
  cancel_second();
}

TEST(RegistryGroup, MembershipEndsWithItsContext) {
  // The deadline passes when the test says so, however slow the machine.
  core::ScopedManualClock clock;
  auto g = NewGroup<Item>();
  auto [short_lived, cancel] = WithTimeout(Context::Background(), 30ms);
  auto item = MakeItem(1);
  std::weak_ptr<Item> weak = item;
  g->Add(short_lived, std::move(item));
  g->Add(Context::Background(), MakeItem(2));
  auto all = g->All(Context::Background());
  EXPECT_THAT(Ids(all), UnorderedElementsAre(1, 2));
  // The deadline ends the context on the timer's thread; the traversal skips
  // the member from then on, and the group lets go of it.
  clock.Advance(30ms);
  EXPECT_TRUE(short_lived.done());
  EXPECT_TRUE(ReleasedWithin(weak, 2s));
  EXPECT_THAT(Ids(all), UnorderedElementsAre(2));
  cancel();
}

TEST(RegistryGroup, AMemberThatHoldsItsGroupLetsItGoWhenItsContextEnds) {
  // As a registry cycle does: the provider's context carries the registry,
  // which holds the group.
  struct Owner {
    std::shared_ptr<Group<Owner>> group;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::weak_ptr<Group<Owner>> weak_group;
  {
    auto g = NewGroup<Owner>();
    weak_group = g;
    auto owner = std::make_shared<Owner>();
    owner->group = g;
    g->Add(ctx, std::move(owner));
  }
  EXPECT_FALSE(weak_group.expired());
  cancel();  // the group goes from inside its own removal, on this thread
  EXPECT_TRUE(weak_group.expired());
}

TEST(RegistryGroup, TraversalBoundsAndStops) {
  struct Case {
    const char* what;
    bool end_sequence_context_first;  // the sequence's context has ended before the traversal
    bool end_sequence_context_in_consumer;
    bool consumer_stops;
    std::size_t want_calls;
  };
  const std::vector<Case> cases = {
      {"whole traversal", false, false, false, 3},
      {"sequence context already ended", true, false, false, 0},
      {"sequence context ends midway", false, true, false, 1},
      {"consumer answers stop", false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = NewGroup<Item>();
    for (int i = 0; i < 3; ++i) {
      g->Add(Context::Background(), MakeItem(i));
    }
    auto [bound, cancel] = WithCancel(Context::Background());
    if (c.end_sequence_context_first) {
      cancel();
    }
    auto all = g->All(bound);
    std::size_t calls = 0;
    all([&](const std::shared_ptr<Item>&) {
      ++calls;
      if (c.end_sequence_context_in_consumer) {
        cancel();
      }
      return !c.consumer_stops;
    });
    EXPECT_EQ(calls, c.want_calls);
    cancel();
  }
}

TEST(RegistryGroup, EachTraversalTakesAFreshSnapshot) {
  auto g = NewGroup<Item>();
  g->Add(Context::Background(), MakeItem(1));
  auto all = g->All(Context::Background());
  std::vector<int> first;
  bool added = false;
  all([&](const std::shared_ptr<Item>& item) {
    first.push_back(item->id);
    if (!added) {
      // Adding from inside the consumer does not deadlock and is not seen by
      // this traversal.
      g->Add(Context::Background(), MakeItem(2));
      added = true;
    }
    return true;
  });
  EXPECT_THAT(first, UnorderedElementsAre(1));
  EXPECT_THAT(Ids(all), UnorderedElementsAre(1, 2));
}

TEST(RegistryGroup, ConsumerMayEndMembersContexts) {
  auto g = NewGroup<Item>();
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    g->Add(ctx, MakeItem(i));
    cancels.push_back(cancel);
  }
  auto all = g->All(Context::Background());
  std::size_t calls = 0;
  all([&](const std::shared_ptr<Item>&) {
    ++calls;
    for (auto& cancel : cancels) {
      cancel();
    }
    return true;
  });
  // Members whose context ended during the traversal are skipped from then on.
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(Ids(all).empty());
}

TEST(RegistryGroup, GroupMayGoBeforeItsMembersContexts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto item = MakeItem(1);
  Sequence<Item> all;
  {
    auto g = NewGroup<Item>();
    g->Add(ctx, item);
    g->Add(Context::Background(), item);
    auto [ended, cancel_ended] = WithCancel(Context::Background());
    g->Add(ended, item);
    cancel_ended();
    all = g->All(Context::Background());
  }
  // The group is gone: its removal callbacks are unregistered and a sequence
  // that outlived it hands over nothing.
  cancel();
  EXPECT_TRUE(Ids(all).empty());
  EXPECT_EQ(item.use_count(), 1);
}

TEST(RegistryGroup, GetAllReadsTheGroupOfTheStore) {
  auto registry = std::make_shared<Registry>(nullptr);
  Context ctx = WithRegistry(Context::Background(), registry);
  auto g = NewGroup<Item>();
  Register<Group<Item>>(*registry, g, TenantScope);
  g->Add(ctx, MakeItem(5));
  EXPECT_THAT(Ids(GetAll<Item>(ctx)), UnorderedElementsAre(5));
  // The sequence is bound to the context given to GetAll.
  auto [bound, cancel] = WithCancel(ctx);
  auto seq = GetAll<Item>(bound);
  cancel();
  EXPECT_TRUE(Ids(seq).empty());
}

TEST(RegistryGroupDeathTest, GetAllWithoutStoreOrGroupIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetAll<Item>(Context::Background()), "^unable to access group item in dependency registry\n");
  Context ctx = WithRegistry(Context::Background(), std::make_shared<Registry>(nullptr));
  EXPECT_DEATH(GetAll<Item>(ctx), "^unable to access group item in dependency registry\n");
}

TEST(RegistryGroup, ConcurrentAddsRemovalsAndTraversals) {
  auto g = NewGroup<Item>();
  constexpr int kWriters = 4;
  constexpr int kRounds = 500;
  std::vector<std::weak_ptr<Item>> added[kWriters];
  std::atomic<bool> stop{false};
  auto [forever, cancel_all] = WithCancel(Context::Background());
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        auto all = g->All(Context::Background());
        while (!stop.load()) {
          Ids(all);
        }
      });
    }
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kRounds; ++i) {
            auto [ctx, cancel] = WithCancel(forever);
            auto item = MakeItem(i);
            added[w].push_back(item);
            g->Add(ctx, item);
            if (i % 3 != 0) {
              cancel();  // leaves at once; every third stays until the end
            }
          }
        });
      }
    }
    stop.store(true);
  }
  EXPECT_EQ(Ids(g->All(Context::Background())).size(), static_cast<std::size_t>(kWriters * ((kRounds + 2) / 3)));
  cancel_all();
  EXPECT_TRUE(Ids(g->All(Context::Background())).empty());
  for (const auto& list : added) {
    for (const auto& weak : list) {
      EXPECT_TRUE(weak.expired());
    }
  }
}

}  // namespace
}  // namespace tarvo::dependency::group

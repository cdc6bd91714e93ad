/*
 * Exercises the manager through its public interface: how values and defaults combine, what
 * watchers receive, how contributions are replaced and ended, what the snapshot and JSON look
 * like, and how requests are checked. Most tests use the fixture's manager and end individual
 * contexts to remove contributions. Checks through GetRobotStatus need no waiting, since it
 * computes from the tables on the calling thread; checks on a watcher's queue depend on the
 * dispatcher and so receive or poll.
 */
#include "internal/diag/robot-status/robot_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "testing/support/temp_dir.h"

namespace tarvo::diag {
namespace {

using types::RobotHealth;
using types::RobotReadiness;
using StatusQueue = std::shared_ptr<Channel<std::shared_ptr<types::RobotStatus>>>;

// Reduces a status to {health, readiness} as plain numbers, so that one comparison covers both
// kinds.
std::pair<std::uint32_t, std::uint32_t> Pair(const types::RobotStatus& s) { return {s.Health(), s.Readiness()}; }

// Takes what a watcher's queue holds now and in the next moment.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Drain(const StatusQueue& q) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // Stops at the first empty result. A status dispatched later needs another call, which is why
  // the concurrent test polls with this function.
  while (auto s = q->try_receive()) {
    out.push_back(Pair(**s));
  }
  return out;
}

// Owns a cancellable component context and a manager on it. The destructor body ends the context
// before the members are destroyed, so the manager goes down after its component has ended, as it
// would in use.
struct Fixture : ::testing::Test {
  Fixture() {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    end = cancel;
    manager = std::make_unique<StatusManager>(ctx);
  }
  ~Fixture() override { end(); }

  Context ctx;
  CancelFunc end;
  std::unique_ptr<StatusManager> manager;
};

TEST_F(Fixture, AggregateTakesTheLargestLiveValueAndDefaultsOnlyWithoutOne) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> health;
    std::vector<std::uint32_t> readiness;
    std::optional<nlohmann::json> rawHealth;
    std::optional<RobotHealth> parsedHealth;
    std::optional<nlohmann::json> rawReadiness;
    std::optional<RobotReadiness> parsedReadiness;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  // Each row gives the contributed values, then the raw and parsed default of health and of
  // readiness, then the wanted pair. In the second row the contributors are all 0, so the parsed
  // defaults of 2 win; in the fifth there is no parsed default, so "Critical" and 2 are parsed
  // from the raw values and give {3, 2}.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, {}, {}, {}, {}, {1, 1}},
      {"contributors at 0 give the defaults", {0, 0}, {0}, "abnormal", RobotHealth(2), "busy", RobotReadiness(2), {2, 2}},
      {"worst health and busiest readiness", {2, 3, 1}, {1, 2}, {}, {}, {}, {}, {3, 2}},
      {"a default never overrides a contributor", {1}, {1}, "critical", RobotHealth(3), "busy", RobotReadiness(2), {1, 1}},
      {"a raw default is parsed again", {}, {}, "Critical", {}, 2, {}, {3, 2}},
      {"an invalid default falls back to 1", {}, {}, "bad", {}, 7, {}, {1, 1}},
  };
  for (const auto& c : cases) {
    // A manager per row keeps the contributions and defaults of one row out of the next.
    auto [run, cancel] = WithCancel(ctx);
    StatusManager m(run);
    // The fields are filled by position: both raw defaults come first, then both parsed ones, then
    // the empty polling rules.
    m.ApplyStatusConfig({c.rawHealth, c.rawReadiness, c.parsedHealth, c.parsedReadiness, {}});
    std::vector<CancelFunc> ends;
    for (auto v : c.health) {
      // Each value needs a context of its own. Under a shared one, the values 2, 3 and 1 would
      // replace one another and leave 1 instead of 3.
      auto [cc, cf] = WithCancel(run);
      ends.push_back(cf);
      m.ContributeHealth(cc, "h")(static_cast<RobotHealth>(v), "");
    }
    for (auto v : c.readiness) {
      auto [cc, cf] = WithCancel(run);
      ends.push_back(cf);
      m.ContributeReadiness(cc, "r")(static_cast<RobotReadiness>(v), "");
    }
    EXPECT_EQ(Pair(*m.GetRobotStatus()), c.want) << c.name;
    cancel();
  }
}

// Follows one watcher through a change, ten repeats, the end of the contribution and a change of
// the other kind. The order of the receives is the proof: an extra status queued anywhere would
// turn up in place of the next expected one.
TEST_F(Fixture, WatchersHearChangesOnceAndTheEndOfAContribution) {
  auto q = manager->WatchRobotStatus(ctx);
  auto first = q->receive(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(Pair(**first), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));

  auto [c, endContribution] = WithCancel(ctx);
  auto set = manager->ContributeHealth(c, "battery");
  set(RobotHealth::RobotHealthCritical, "low");
  auto changed = q->receive(ctx);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->Health(), RobotHealth::RobotHealthCritical);

  // The same value again and again: nothing for the watcher, but every
  // recomputation sets the contributors' signal.
  for (int i = 0; i < 10; ++i) {
    // The listener is added anew in each round, before the setter runs, so an earlier round's
    // signal cannot satisfy the check.
    auto [signal, remove] = manager->ContributorsChanged().Add();
    set(RobotHealth::RobotHealthCritical, "low");
    EXPECT_TRUE(signal->Pending().done());
    remove();
  }
  // Ending the context removes the only health value, so the aggregate falls from 3 back to the
  // default of 1 without a setter call.
  endContribution();
  auto back = q->receive(ctx);
  ASSERT_TRUE(back);
  EXPECT_EQ(Pair(**back), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  // A new watcher starts at the current status; it proves the dispatcher has
  // passed every earlier aggregate, and the first watcher got none of the
  // ten repeats.
  auto late = manager->WatchRobotStatus(ctx);
  ASSERT_TRUE(late->receive(ctx));
  set(RobotHealth::RobotHealthAbnormal, "ended: ignored");
  manager->SetNamedReadiness("sync", RobotReadiness::RobotReadinessBusy, "");
  auto last = q->receive(ctx);
  ASSERT_TRUE(last);
  // Health still at 1 shows that the setter of the ended contribution had no effect, and readiness
  // 2 comes from the named contribution.
  EXPECT_EQ(Pair(**last), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_TRUE(Drain(q).empty());
}

// The first setter still works on its own entry, but that entry has left the table. Its 3 is
// ignored, and the status stays at the default of 1 because the second entry is still at 0.
TEST_F(Fixture, ASecondContributionUnderOneContextReplacesTheFirst) {
  auto [c, cancel] = WithCancel(ctx);
  auto first = manager->ContributeHealth(c, "a");
  auto second = manager->ContributeHealth(c, "b");
  first(RobotHealth::RobotHealthCritical, "");
  EXPECT_EQ(manager->GetRobotStatus()->Health(), RobotHealth::RobotHealthNormal);
  second(RobotHealth::RobotHealthAbnormal, "");
  EXPECT_EQ(manager->GetRobotStatus()->Health(), RobotHealth::RobotHealthAbnormal);
  auto snap = manager->SnapshotStatusContributors();
  // The replacement took over the first entry's place, so there is one record and it carries the
  // second name.
  ASSERT_EQ(snap.health.size(), 1u);
  EXPECT_EQ(snap.health[0].id, "b");
  cancel();
}

TEST_F(Fixture, SnapshotSortsByIdNamesTheComponentAndKeepsNamedZeros) {
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  dependency::Register<types::ComponentName>(*registry, types::NewComponentName("feed", "feed"),
                                             dependency::ComponentScope);
  // This context carries a registry with a component name, while the manager's own does not. The
  // two kinds of entry below therefore differ in their component field.
  Context withName = dependency::WithRegistry(ctx, registry);
  manager->ContributeHealth(withName, "zeta")(RobotHealth::RobotHealthAbnormal, "warm");
  manager->SetNamedHealth("door", RobotHealth::RobotHealthAbnormal, "open");
  // The value 0 adds nothing to the aggregate, yet the contribution stays listed and inactive.
  manager->SetNamedHealth("alpha", RobotHealth::RobotHealthUnknown, "");
  manager->SetNamedHealth("door", RobotHealth::RobotHealthAbnormal, "still open");

  auto snap = manager->SnapshotStatusContributors();
  // Four calls give three records, because the second call for "door" updates the entry made by
  // the first.
  ASSERT_EQ(snap.health.size(), 3u);
  EXPECT_TRUE(snap.readiness.empty());
  EXPECT_EQ(snap.health[0].id, "alpha");
  EXPECT_FALSE(snap.health[0].active);
  EXPECT_EQ(snap.health[1].id, "door");
  EXPECT_EQ(snap.health[1].reason, "still open");
  EXPECT_TRUE(snap.health[1].active);
  EXPECT_EQ(snap.health[1].component, "");
  EXPECT_EQ(snap.health[2].component, "feed:feed");

  // Compares the exact text, which also pins the order of the fields and the null for a kind
  // without contributors.
  EXPECT_EQ(ContributorsJSON(snap).dump(),
            R"({"health":[{"id":"alpha","component":"","value":0,"reason":"","active":false},)"
            R"({"id":"door","component":"","value":2,"reason":"still open","active":true},)"
            R"({"id":"zeta","component":"feed:feed","value":2,"reason":"warm","active":true}],"readiness":null})");
  EXPECT_EQ(StatusJSON(*manager->GetRobotStatus()).dump(), R"({"health":2,"readiness":1})");
}

TEST_F(Fixture, SetServicesCheckTheRequestAndChangeNothingOnError) {
  struct Case {
    bool health;
    const char* payload;
    const char* error;  // empty: succeeds
    std::pair<std::uint32_t, std::uint32_t> after;
  };
  // The rows run in order against one manager, so after is the state built up so far. The first
  // sets health to 3 and the second lowers the same contribution to 2, from 2.9 with its fraction
  // dropped; the failing rows must leave that 2 alone. The last two do the same for readiness.
  const std::vector<Case> cases = {
      {true, R"({"id":"door","health":"CRITICAL","reason":"open"})", "", {3, 1}},
      {true, R"({"id":"door","health":2.9})", "", {2, 1}},
      {true, R"({"health":3})", "id is required", {2, 1}},
      {true, R"({"id":"","health":3})", "id is required", {2, 1}},
      {true, R"({"id":"door","health":-1})", "robot health: -1 out of range [0,3]", {2, 1}},
      {true, R"({"id":"door","health":"bad"})", R"(robot health: unknown string "bad")", {2, 1}},
      {false, R"({"id":"job","readiness":"busy"})", "", {2, 2}},
      {false, R"({"id":"job","readiness":3})", "robot readiness: 3 out of range [0,2]", {2, 2}},
  };
  for (const auto& c : cases) {
    Status s = c.health ? SetHealthFromRequest(*manager, c.payload) : SetReadinessFromRequest(*manager, c.payload);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.has_value()) << c.payload << ": " << s.error().what();
    } else {
      ASSERT_FALSE(s.has_value()) << c.payload;
      EXPECT_EQ(s.error().what(), c.error) << c.payload;
    }
    EXPECT_EQ(Pair(*manager->GetRobotStatus()), c.after) << c.payload;
  }
  // One named contribution per id, whatever the number of calls.
  EXPECT_EQ(manager->SnapshotStatusContributors().health.size(), 1u);

  // These fail at three different points of decoding: text that does not parse, a top level that
  // is not an object, and an id that is not a string.
  for (const char* bad : {"{", "[1]", R"({"id":5,"health":1})"}) {
    Status s = SetHealthFromRequest(*manager, bad);
    ASSERT_FALSE(s.has_value()) << bad;
    // rfind with position 0 matches at the start alone, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(s.error().what()).rfind("failed to unmarshal request: ", 0), 0u) << s.error().what();
  }
}

TEST_F(Fixture, EverythingEndsWithTheComponentsContext) {
  // Built on the background context, so it keeps running when the component ends. Whatever stops
  // below is stopped by the component's context and not by this one.
  auto [outside, cancelOutside] = WithCancel(Context::Background());
  auto set = manager->ContributeHealth(outside, "outside");
  set(RobotHealth::RobotHealthCritical, "");
  auto q = manager->WatchRobotStatus(outside);
  ASSERT_TRUE(q->receive(outside));
  end();
  // The watcher's stream closes; setters, new contributions and named sets
  // change nothing.
  EXPECT_FALSE(q->receive(outside));
  set(RobotHealth::RobotHealthAbnormal, "");
  // The component has ended, so contribute hands back a setter that does nothing and adds no
  // entry.
  manager->ContributeReadiness(outside, "late")(RobotReadiness::RobotReadinessBusy, "");
  manager->SetNamedHealth("late", RobotHealth::RobotHealthCritical, "");
  // The tables were cleared at the end, so the earlier 3 is gone and the defaults of 1 remain.
  EXPECT_EQ(Pair(*manager->GetRobotStatus()), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  // A watcher that arrives too late still gets a queue, already ended, so its reader stops instead
  // of waiting.
  EXPECT_FALSE(manager->WatchRobotStatus(outside)->receive(outside));
  manager->Wait();
  // A setter that outlives the manager does nothing.
  manager.reset();
  set(RobotHealth::RobotHealthAbnormal, "");
  cancelOutside();
}

// Races four setters to check that aggregates reach the watcher in the order they were computed.
// If an older one could overtake the last, the queue would end on a stale pair and the poll below
// would not settle.
TEST_F(Fixture, ConcurrentSettersLeaveWatchersAtTheFinalAggregate) {
  auto q = manager->WatchRobotStatus(ctx);
  constexpr int kThreads = 4;
  std::vector<types::SetRobotHealth> setters;
  std::vector<CancelFunc> ends;
  for (int t = 0; t < kThreads; ++t) {
    auto [c, cancel] = WithCancel(ctx);
    ends.push_back(cancel);
    setters.push_back(manager->ContributeHealth(c, "c" + std::to_string(t)));
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // Cycles through 1, 2 and 3 with a different start per thread; thread 1 sets 2, 3, 1 and
          // so on, which makes the maximum change often.
          setters[t](static_cast<RobotHealth>(1 + (i + t) % 3), "");
        }
        // Thread 0 finishes at 2 and the others at 1, so the final health is 2 in whatever order
        // they finish. Readiness has no contributor and stays at 1. The threads are joined when
        // the enclosing block closes, before the check.
        setters[t](t == 0 ? RobotHealth::RobotHealthAbnormal : RobotHealth::RobotHealthNormal, "");
      });
    }
  }
  // The last value a watcher receives is the aggregate as it stands, however
  // the final sets raced.
  std::pair<std::uint32_t, std::uint32_t> last{};
  // The dispatcher may still be delivering after the join, so the queue is drained repeatedly.
  // last lives outside the lambda and keeps its value when a round finds nothing new.
  EXPECT_TRUE(testing::Eventually([&] {
    for (auto v : Drain(q)) {
      last = v;
    }
    return last == std::pair<std::uint32_t, std::uint32_t>{2, 1};
  })) << last.first << "," << last.second;
}

}  // namespace
}  // namespace tarvo::diag

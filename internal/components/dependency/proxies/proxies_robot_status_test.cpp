#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/buffer/buffer.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/proxies/proxies_test_util.h"
#include "internal/components/dependency/proxies/robot_status_proxy.h"

namespace tarvo::proxies {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using types::RobotHealth;
using types::RobotReadiness;
using types::RobotStatus;
using StatusChannel = Channel<std::shared_ptr<RobotStatus>>;

// A diagnostics stand-in: records contributions and setter calls by text,
// and gives each watcher a channel the test feeds, starting with its current
// status.
class FakeDiagnostics final : public types::RobotStatusManager, public std::enable_shared_from_this<FakeDiagnostics> {
 public:
  // The current health is fixed for the life of the object. Emit sends other values to open
  // watches, but a later GetRobotStatus or a new watch still starts from this one.
  explicit FakeDiagnostics(std::string name, RobotHealth current = types::RobotHealthNormal)
      : name_(std::move(name)), current_(current) {}

  // Both the contribution and each setter call land in one ordered log, for example "d1: health
  // motors" and then "d1: set health motors abnormal hot". The setter keeps the provider alive
  // through shared_from_this, so the object must be owned by a shared_ptr, hence make_shared in
  // the tests.
  types::SetRobotHealth ContributeHealth(const Context& ctx, const std::string& who) override {
    note("health " + who, ctx);
    return [self = shared_from_this(), who](RobotHealth h, const std::string& reason) {
      self->note("set health " + who + " " + types::RobotHealthString(h) + " " + reason);
    };
  }
  types::SetRobotReadiness ContributeReadiness(const Context& ctx, const std::string& who) override {
    note("readiness " + who, ctx);
    return [self = shared_from_this(), who](RobotReadiness r, const std::string& reason) {
      self->note("set readiness " + who + " " + types::RobotReadinessString(r) + " " + reason);
    };
  }
  // Readiness is idle here and unknown on the watch channel; the tests compare only the health of
  // this provider's statuses.
  std::shared_ptr<RobotStatus> GetRobotStatus() override {
    return types::NewRobotStatus(current_, types::RobotReadinessIdle);
  }
  std::shared_ptr<StatusChannel> WatchRobotStatus(const Context& ctx) override {
    auto ch = buffer::NewInfiniteBufferedChannel<std::shared_ptr<RobotStatus>>(ctx);
    // Sent before the channel is added to watches, so no Emit can get ahead of the current status.
    // Nobody else can read the channel yet, so it has to buffer this one.
    ch->send(types::NewRobotStatus(current_, types::RobotReadinessUnknown));
    core::MutexLock l(mu_);
    watches.push_back(ch);
    watch_contexts.push_back(ctx);
    return ch;
  }

  // The list of watches never shrinks, so a test can still emit from a replaced provider and show
  // that nothing comes through.
  void Emit(RobotHealth h) {
    core::MutexLock l(mu_);
    for (auto& w : watches) {
      w->send(types::NewRobotStatus(h, types::RobotReadinessUnknown));
    }
  }
  std::vector<std::string> Log() {
    core::MutexLock l(mu_);
    return log_;
  }
  std::size_t Watches() {
    core::MutexLock l(mu_);
    return watches.size();
  }

  // Only the two Contribute methods pass a context, so contexts grows by one for each contribution
  // and not for setter calls.
  void note(const std::string& s, std::optional<Context> ctx = std::nullopt) {
    core::MutexLock l(mu_);
    log_.push_back(name_ + ": " + s);
    if (ctx) {
      contexts.push_back(*ctx);
    }
  }

  std::vector<Context> contexts;
  // Entry i here and entry i of watch_contexts come from the same WatchRobotStatus call, as both
  // are appended under one lock.
  std::vector<std::shared_ptr<StatusChannel>> watches;
  std::vector<Context> watch_contexts;

 private:
  core::Mutex mu_;
  std::string name_ TARVO_GUARDED_BY(mu_);
  const RobotHealth current_;
  std::vector<std::string> log_ TARVO_GUARDED_BY(mu_);
};

// The health of the next status on the channel, or "nothing" when none
// arrives within the wait.
std::string Next(const std::shared_ptr<StatusChannel>& ch,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
  // The timeout ends the receive, so a status that never comes fails a comparison with "nothing"
  // instead of hanging the test.
  auto [ctx, cancel] = WithTimeout(Context(), wait);
  auto s = ch->receive(ctx);
  return s ? types::RobotHealthString((*s)->Health()) : "nothing";
}

// For checks that expect silence. Such a check lasts the whole wait, so it is kept short, while
// the 2000 ms default returns as soon as a status arrives.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// Three contributions differ in what is left to replay: "mission" was set twice and replays only
// busy, "battery" was never set and replays without a value, and "lidar" ended before the provider
// came and is not replayed at all.
TEST(ProxiesRobotStatusTest, ContributionsMadeBeforeAProviderAreReplayedWithTheirLastValue) {
  auto proxy = NewRobotStatusManager();
  auto [ctx, cancel] = WithCancel(Context());
  auto [ended_ctx, end] = WithCancel(Context());

  auto busy = proxy->ContributeReadiness(ctx, "mission");
  busy(types::RobotReadinessIdle, "waiting");
  busy(types::RobotReadinessBusy, "driving");
  auto silent = proxy->ContributeHealth(ctx, "battery");  // never set
  auto gone = proxy->ContributeHealth(ended_ctx, "lidar");
  gone(types::RobotHealthCritical, "unplugged");
  end();

  auto diag = std::make_shared<FakeDiagnostics>("d1");
  proxy->Add(Context(), diag);
  EXPECT_THAT(diag->Log(),
              ElementsAre("d1: readiness mission", "d1: set readiness mission busy driving", "d1: health battery"));
  // Two contexts for three log lines: one each for "mission" and "battery", none for the setter
  // call. The assertion guards the index below.
  ASSERT_EQ(diag->contexts.size(), 2u);
  cancel();
  EXPECT_TRUE(diag->contexts[0].done());  // the contribution's own context

  // The setter stays usable after its context ended and keeps calling the
  // last provider's setter.
  silent(types::RobotHealthAbnormal, "low");
  EXPECT_EQ(diag->Log().back(), "d1: set health battery abnormal low");
}

// The first provider sees both contributions and then both values, as the calls were made. The
// second gets each contribution followed at once by its last value, because the proxy replays them
// one by one.
TEST(ProxiesRobotStatusTest, EachNewProviderGetsEveryLiveContributionAndTheSettersFollowIt) {
  auto proxy = NewRobotStatusManager();
  auto d1 = std::make_shared<FakeDiagnostics>("d1");
  proxy->Add(Context(), d1);
  auto readiness = proxy->ContributeReadiness(Context(), "mission");
  auto health = proxy->ContributeHealth(Context(), "motors");
  readiness(types::RobotReadinessBusy, "a");
  health(types::RobotHealthAbnormal, "hot");
  EXPECT_THAT(d1->Log(), ElementsAre("d1: readiness mission", "d1: health motors", "d1: set readiness mission busy a",
                                     "d1: set health motors abnormal hot"));

  auto d2 = std::make_shared<FakeDiagnostics>("d2");
  proxy->Add(Context(), d2);
  EXPECT_THAT(d2->Log(), ElementsAre("d2: readiness mission", "d2: set readiness mission busy a", "d2: health motors",
                                     "d2: set health motors abnormal hot"));
  readiness(types::RobotReadinessIdle, "b");
  EXPECT_EQ(d2->Log().back(), "d2: set readiness mission idle b");
  // Four lines were logged before the replacement, and the "b" call must not add a fifth.
  EXPECT_EQ(d1->Log().size(), 4u);  // the replaced provider hears nothing more
}

TEST(ProxiesRobotStatusTest, GetRobotStatusReadsUnknownWithoutAProvider) {
  auto proxy = NewRobotStatusManager();
  auto s = proxy->GetRobotStatus();
  EXPECT_EQ(types::RobotHealthString(s->Health()), "unknown");
  EXPECT_EQ(types::RobotReadinessString(s->Readiness()), "unknown");
  auto [ctx, cancel] = WithCancel(Context());
  proxy->Add(ctx, std::make_shared<FakeDiagnostics>("d", types::RobotHealthCritical));
  EXPECT_EQ(proxy->GetRobotStatus()->Health(), types::RobotHealthCritical);
  // Ends the registration only. The proxy must stop asking this provider and answer unknown again,
  // as it did before Add.
  cancel();
  EXPECT_EQ(proxy->GetRobotStatus()->Health(), types::RobotHealthUnknown);
}

// Follows one watcher through no provider, two providers in turn and its own end, always reading
// the same channel.
TEST(ProxiesRobotStatusTest, AWatcherKeepsOneChannelAcrossProviders) {
  auto proxy = NewRobotStatusManager();
  auto [ctx, cancel] = WithCancel(Context());
  auto ch = proxy->WatchRobotStatus(ctx);
  // Without a provider the watcher gets no status at all, not even an unknown one.
  EXPECT_EQ(Next(ch, kQuiet), "nothing");

  auto d1 = std::make_shared<FakeDiagnostics>("d1", types::RobotHealthNormal);
  proxy->Add(Context(), d1);
  EXPECT_EQ(Next(ch), "normal");  // the provider's current status first
  d1->Emit(types::RobotHealthAbnormal);
  d1->Emit(types::RobotHealthCritical);
  EXPECT_EQ(Next(ch), "abnormal");
  EXPECT_EQ(Next(ch), "critical");

  auto d2 = std::make_shared<FakeDiagnostics>("d2", types::RobotHealthCritical);
  proxy->Add(Context(), d2);
  // The last status read was critical too, so this shows that a new provider's current status is
  // passed on even when the health has not changed.
  EXPECT_EQ(Next(ch), "critical");
  ASSERT_EQ(d1->watch_contexts.size(), 1u);
  EXPECT_TRUE(d1->watch_contexts[0].done());  // the old pump was cancelled
  d1->Emit(types::RobotHealthNormal);         // no longer reaches the watcher
  d2->Emit(types::RobotHealthAbnormal);
  // Reading abnormal here, and then silence, shows that the normal sent by d1 was neither passed
  // on first nor arrived late.
  EXPECT_EQ(Next(ch), "abnormal");
  EXPECT_EQ(Next(ch, kQuiet), "nothing");

  // The checks that follow do not wait, so the watcher's channel must be closed and the provider's
  // watch context ended by the time cancel returns.
  cancel();
  EXPECT_TRUE(ch->closed());
  EXPECT_TRUE(d2->watch_contexts[0].done());
  auto d3 = std::make_shared<FakeDiagnostics>("d3");
  proxy->Add(Context(), d3);
  EXPECT_EQ(d3->Watches(), 0u);  // no pump for an ended watcher
}

TEST(ProxiesRobotStatusTest, AProviderClosingItsChannelLeavesTheWatcherOpenUntilTheNext) {
  auto proxy = NewRobotStatusManager();
  auto d1 = std::make_shared<FakeDiagnostics>("d1", types::RobotHealthNormal);
  proxy->Add(Context(), d1);
  auto ch = proxy->WatchRobotStatus(Context());
  EXPECT_EQ(Next(ch), "normal");
  // Only the provider's channel closes; its registration goes on. The watcher must see silence
  // rather than a closed channel, since a later provider will feed it again.
  d1->watches[0]->close();
  EXPECT_EQ(Next(ch, kQuiet), "nothing");
  EXPECT_FALSE(ch->closed());

  proxy->Add(Context(), std::make_shared<FakeDiagnostics>("d2", types::RobotHealthAbnormal));
  EXPECT_EQ(Next(ch), "abnormal");
}

// A diagnostics stand-in that calls into its proxy when it is released. Its
// setters hold it, as a real provider's setters hold their manager.
class ReleasingDiagnostics final : public types::RobotStatusManager,
                                   public std::enable_shared_from_this<ReleasingDiagnostics> {
 public:
  ReleasingDiagnostics(std::shared_ptr<testutil::ReleaseRecord> record, std::function<void()> call)
      : release_(std::move(record), std::move(call)) {}
  types::SetRobotHealth ContributeHealth(const Context&, const std::string&) override {
    // The setter ignores its arguments. What counts is the captured pointer: as long as the proxy
    // stores this setter, the provider cannot be destroyed.
    return [self = shared_from_this()](RobotHealth, const std::string&) {};
  }
  types::SetRobotReadiness ContributeReadiness(const Context&, const std::string&) override {
    return [self = shared_from_this()](RobotReadiness, const std::string&) {};
  }
  std::shared_ptr<RobotStatus> GetRobotStatus() override {
    return types::NewRobotStatus(types::RobotHealthNormal, types::RobotReadinessIdle);
  }
  std::shared_ptr<StatusChannel> WatchRobotStatus(const Context& ctx) override {
    return buffer::NewInfiniteBufferedChannel<std::shared_ptr<RobotStatus>>(ctx);
  }

 private:
  testutil::CallOnRelease release_;
};

// A replaced provider, or the setter it gave a contribution, may be the last
// reference to a component whose destructor waits for tasks that call the
// proxy: both are released after the proxy's locks.
TEST(ProxiesRobotStatusTest, AReplacedProviderIsReleasedAfterTheProxysLocks) {
  const auto contribute = [](RobotStatusManager& p) { (void)p.ContributeHealth(Context(), "late"); };
  {
    SCOPED_TRACE("held by the proxy only");
    std::shared_ptr<RobotStatusManager> proxy = NewRobotStatusManager();
    // Leaves a live watch on the proxy, so replacing the provider also has a watch to move over.
    // No contribution is made, so no setter holds the provider.
    auto watch = proxy->WatchRobotStatus(Context());
    EXPECT_TRUE(testutil::ReplacedProviderCallsBackInTime<ReleasingDiagnostics>(proxy, contribute));
  }
  for (const bool readiness : {false, true}) {
    SCOPED_TRACE(readiness ? "held by a readiness setter" : "held by a health setter");
    std::shared_ptr<RobotStatusManager> proxy = NewRobotStatusManager();
    if (readiness) {
      // Contributes and sets in one expression. The returned setter is dropped at once, but the
      // contribution stays live because its context does not end, so the proxy gets a setter from
      // each provider.
      proxy->ContributeReadiness(Context(), "mission")(types::RobotReadinessBusy, "driving");
    } else {
      proxy->ContributeHealth(Context(), "motors")(types::RobotHealthAbnormal, "hot");
    }
    EXPECT_TRUE(testutil::ReplacedProviderCallsBackInTime<ReleasingDiagnostics>(proxy, contribute));
  }
}

TEST(ProxiesRobotStatusTest, ManyTasksContributingWatchingAndProvidersComingAndGoing) {
  auto proxy = NewRobotStatusManager();
  constexpr int kClients = 4;
  constexpr int kRounds = 60;
  {
    // The jthreads join when this vector is destroyed, so the block does not end before all tasks
    // are done and the final checks see a settled proxy.
    std::vector<std::jthread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kRounds; ++i) {
          auto [ctx, cancel] = WithCancel(Context());
          auto set = proxy->ContributeReadiness(ctx, fmt::format("c{}", c));
          set(types::RobotReadinessBusy, "r");
          auto ch = proxy->WatchRobotStatus(ctx);
          (void)ch->try_receive();
          (void)proxy->GetRobotStatus();
          cancel();
          // Checked straight after cancel while providers change in another task: a watcher's
          // channel must close at once whoever is being added.
          EXPECT_TRUE(ch->closed());
          set(types::RobotReadinessIdle, "after");  // still usable
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 2; ++i) {
        auto [ctx, cancel] = WithCancel(Context());
        auto d = std::make_shared<FakeDiagnostics>("d");
        proxy->Add(ctx, d);
        d->Emit(types::RobotHealthAbnormal);
        // Of the 30 rounds, the 15 even ones end the registration by hand, possibly while a client
        // is in the middle of a call.
        if (i % 2 == 0) {
          cancel();
        }
      }
    });
  }
  // Every contribution and watcher has ended.
  auto last = std::make_shared<FakeDiagnostics>("last");
  // The clients made 4 x 60 = 240 contributions and as many watches. Any that the proxy still
  // remembered would appear here as a log line or a watch.
  proxy->Add(Context(), last);
  EXPECT_THAT(last->Log(), IsEmpty());
  EXPECT_EQ(last->Watches(), 0u);
}

}  // namespace
}  // namespace tarvo::proxies

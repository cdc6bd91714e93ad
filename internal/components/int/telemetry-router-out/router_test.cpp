/*
 * Drives a real Router against a fake Subber, recording senders and a recording instrumentation,
 * all found through one registry context. The fixture builds that context, then each test
 * registers senders, allows endpoint and UID pairs, starts the router and routes numbered
 * messages. The queue's worker delivers on its own thread, so tests poll the dequeued counter,
 * which moves only after a message has been offered to its senders, before they look at what was
 * received. Where a test depends on what waits in the queue, it closes a sender's gate and so
 * keeps the worker inside Send; where it depends on time, it moves a manual clock.
 */
#include "internal/components/int/telemetry-router-out/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-router-out/settings.h"
#include "testing/support/gate.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_router_out {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Answers IsSubscribed from a fixed set of (endpoint, sender) pairs.
class FakeSubber final : public types::Subber {
 public:
  // Pairs are matched exactly, by endpoint and sender UID, and allowing a pair twice leaves one
  // entry. The lock is needed because tests change the pairs while the router's worker may be
  // asking.
  void Allow(const std::string& endpoint, const std::string& sender) {
    const core::MutexLock lock(mu_);
    pairs_.emplace(endpoint, sender);
  }
  void Deny(const std::string& endpoint, const std::string& sender) {
    const core::MutexLock lock(mu_);
    pairs_.erase({endpoint, sender});
  }
  // The router asks through AreSubscribed, which this fake does not override, so the inherited
  // version runs on top of it.
  bool IsSubscribed(const std::string& source, const std::string& sender) override {
    const core::MutexLock lock(mu_);
    return pairs_.contains({source, sender});
  }
  // These do nothing, so a test's pairs change through Allow and Deny alone.
  void Subscribe(const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}

 private:
  core::Mutex mu_;
  std::set<std::pair<std::string, std::string>> pairs_ TARVO_GUARDED_BY(mu_);
};

// Keeps every message it is sent; can hold the router's worker inside Send
// until released, and can fail every send.
class RecordingSender final : public types::TelemetrySender {
 public:
  explicit RecordingSender(std::string uid, Status result = Ok()) : uid_(std::move(uid)), result_(std::move(result)) {}

  // The message is recorded before the gate, so a held message already shows in Received. The lock
  // is released before waiting there; otherwise WaitEntered, Received and UID would block for as
  // long as the sender is held. The result is read after the gate, so a SetResult made during the
  // hold applies to the held send.
  Status Send(types::TelemetryMessagePtr message) override {
    {
      const core::MutexLock lock(mu_);
      received_.push_back(std::move(message));
      entered_ = true;
      cv_.notify_all();
    }
    gate_.Pass();
    const core::MutexLock lock(mu_);
    return result_;
  }
  // What later Sends return.
  void SetResult(Status result) {
    const core::MutexLock lock(mu_);
    result_ = std::move(result);
  }
  std::string UID() override {
    const core::MutexLock lock(mu_);
    return uid_;
  }
  // As a component renamed by a new configuration between two runs.
  void Rename(std::string uid) {
    const core::MutexLock lock(mu_);
    uid_ = std::move(uid);
  }

  void Hold() { gate_.Close(); }
  void Release() { gate_.Open(); }
  // Until a Send has begun.
  bool WaitEntered() {
    core::UniqueLock lock(mu_);
    // The predicate also covers a Send that began before this wait, whose notification nobody was
    // there to receive.
    return lock.WaitFor(cv_, testing::kTestWait, [&]() TARVO_REQUIRES(mu_) { return entered_; });
  }
  std::vector<types::TelemetryMessagePtr> Received() {
    const core::MutexLock lock(mu_);
    return received_;
  }

 private:
  core::Mutex mu_;
  std::string uid_ TARVO_GUARDED_BY(mu_);
  Status result_ TARVO_GUARDED_BY(mu_);
  std::condition_variable cv_;
  testing::Gate gate_;
  // Never set back, so WaitEntered speaks of the first Send of the object's life and cannot be
  // used to wait for a later one.
  bool entered_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<types::TelemetryMessagePtr> received_ TARVO_GUARDED_BY(mu_);
};

// Keeps every value published, by topic.
class RecordingInstrumentation final : public instrumentation::Instrumentation {
 public:
  // Holds a plain reference to its owner, so an endpoint must not outlive the instrumentation that
  // made it.
  class Recorder final : public instrumentation::Endpoint {
   public:
    Recorder(RecordingInstrumentation& owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& v) override { owner_.Record(topic_, v); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& v) override { owner_.Record(topic_, v); }
    std::string Topic() override { return topic_; }

   private:
    RecordingInstrumentation& owner_;
    std::string topic_;
  };

  // Each lookup makes a new Recorder, but the values live in the owner under the topic. The router
  // looks its instrumentation up at every publication, and successive publications still land in
  // one list.
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Recorder>(*this, std::string(topic));
  }
  void Record(const std::string& topic, const instrumentation::Value& v) {
    const core::MutexLock lock(mu_);
    values_[topic].push_back(v);
  }
  std::vector<instrumentation::Value> Values(const std::string& topic) {
    const core::MutexLock lock(mu_);
    // Returns a copy, so the caller can read it without the lock. Asking for an unknown topic
    // creates an empty list, which is why polling before the first publication sees size 0.
    return values_[topic];
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::vector<instrumentation::Value>> values_ TARVO_GUARDED_BY(mu_);
};

// The number in the payload identifies the message. The router hands on copies, so tests recognise
// a message by this number and not by its pointer.
types::TelemetryMessagePtr Message(int n, std::initializer_list<std::string> endpoints) {
  auto m = types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json{{"n", n}}));
  for (const auto& e : endpoints) {
    m->AddEndpoint(e);
  }
  return m;
}

// Works only on messages whose payload is a JSON value with an integer "n", as Message makes them;
// std::get or at throws on others.
int N(const types::TelemetryMessagePtr& m) {
  auto value = m->Payload()->Value();
  return std::get<nlohmann::json>(**value).at("n").get<int>();
}

std::vector<int> Ns(const std::vector<types::TelemetryMessagePtr>& ms) {
  std::vector<int> out;
  for (const auto& m : ms) {
    out.push_back(N(m));
  }
  return out;
}

// A registry with the fake Subber, a recording instrumentation and the
// router, configured with the given settings and started.
class RouterTest : public ::testing::Test {
 protected:
  // The Subber must be registered before the first message is routed and the instrumentation
  // before the first publication, since that is when the router looks them up. The registry gets a
  // silent logger, so lines_ holds only what the router logs.
  void SetUp() override {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx_ = registry::ContextWithRegistry(c, std::make_shared<logging::Logger>(logging::Nop()));
    registry::Register(ctx_, subber_);
    registry::Register(ctx_, instr_);
  }
  void TearDown() override {
    // Stop on a router that is not started returns an error, so tests that stopped theirs, or
    // never made one, skip it. The router is let go of before its parent context is cancelled.
    if (router_ && router_->State() == types::v1::ComponentStarted) {
      EXPECT_TRUE(router_->Stop().has_value());
    }
    router_.reset();
    cancel_();
  }

  std::shared_ptr<RecordingSender> AddSender(const std::string& uid, Status result = Ok()) {
    auto sender = std::make_shared<RecordingSender>(uid, std::move(result));
    // Membership follows the context used here: the sender stays in the group until ctx_ ends.
    // Tests that need a sender to leave register it under a child context instead.
    registry::Register(ctx_, sender);
    return sender;
  }

  // Makes a new Router each time, replacing an earlier one, while lines_ keeps the earlier lines.
  // A failed assertion in here returns from this helper only, not from the calling test.
  void StartRouter(nlohmann::json settings = nlohmann::json::object()) {
    router_ = std::make_shared<Router>();
    // Debug level is needed because the lines about messages that are not routed are debug lines;
    // the trace line per sender and endpoint stays out.
    router_->SetLog(logging::Logger().with_output(lines_).with_level(logging::Severity::kDebug));
    types::v1::ComponentConfig config;
    config.ID = kKind;
    config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
    ASSERT_TRUE(router_->SetConfig(config).has_value());
    ASSERT_TRUE(router_->Start(ctx_).has_value());
    ASSERT_EQ(router_->State(), types::v1::ComponentStarted);
  }

  std::size_t Logged(std::string_view text) const { return lines_->count(text); }

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<FakeSubber> subber_ = std::make_shared<FakeSubber>();
  std::shared_ptr<RecordingInstrumentation> instr_ = std::make_shared<RecordingInstrumentation>();
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Router> router_;
};

// For message 1 the Subber's answers over front, rear and lidar are yes, yes, no for a; no, yes,
// no for b; and three times no for p. That makes two different copies and one sender left out.
TEST_F(RouterTest, EachSenderGetsItsOwnCopyWithOnlyItsSubscribedEndpoints) {
  auto a = AddSender("telemetry-sender:a");
  auto b = AddSender("telemetry-sender:b");
  auto none = AddSender("persistent-sender:p");
  subber_->Allow("/cam/front", "telemetry-sender:a");
  subber_->Allow("/cam/rear", "telemetry-sender:a");
  subber_->Allow("/cam/rear", "telemetry-sender:b");
  StartRouter();

  auto original = Message(1, {"/cam/front", "/cam/rear", "/lidar/scan"});
  router_->RouteMessage(original);
  router_->RouteMessage(Message(2, {"/lidar/scan"}));  // no sender subscribed
  // Waiting for the counter and not for a sender matters: it is raised after Route returns, so by
  // then both a and b have been offered message 1.
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 2; }));

  ASSERT_EQ(a->Received().size(), 1u);
  ASSERT_EQ(b->Received().size(), 1u);
  EXPECT_TRUE(none->Received().empty()) << "a sender without subscribed endpoints is not called";
  auto got_a = a->Received()[0]->Endpoints();
  auto got_b = b->Received()[0]->Endpoints();
  // Sorted so that the check does not depend on the order in which a message lists its endpoints.
  std::sort(got_a.begin(), got_a.end());
  EXPECT_EQ(got_a, (std::vector<std::string>{"/cam/front", "/cam/rear"}));
  EXPECT_EQ(got_b, (std::vector<std::string>{"/cam/rear"}));
  EXPECT_NE(a->Received()[0], b->Received()[0]) << "each sender gets a copy of its own";
  EXPECT_NE(a->Received()[0], original);
  EXPECT_EQ(original->Endpoints().size(), 3u) << "the producer's message is left as it was";
  EXPECT_EQ(N(a->Received()[0]), 1);

  const StatsData counters = router_->Counters();
  // RouteMessage counts after its put and on this thread, so both messages are counted by the time
  // the calls above have returned.
  EXPECT_EQ(counters.queued.total, 2u);
  EXPECT_EQ(counters.dequeued.total, 2u) << "a job without any subscribed endpoint counts too";
  // A drop counter is absent, not zero, until something is dropped for that reason.
  EXPECT_FALSE(counters.queueFull.has_value());
  EXPECT_FALSE(counters.timeout.has_value());
}

TEST_F(RouterTest, SendersWithTheSameEndpointsShareOneCopy) {
  auto a = AddSender("telemetry-sender:a");
  auto b = AddSender("persistent-sender:b");
  auto c = AddSender("telemetry-router-in:c");
  for (const auto& sender : {"telemetry-sender:a", "persistent-sender:b", "telemetry-router-in:c"}) {
    subber_->Allow("/cam/front", sender);
  }
  // Gives c a different row of answers: a and b both hold front only and get the same object,
  // while c holds front and rear and needs a copy of its own.
  subber_->Allow("/cam/rear", "telemetry-router-in:c");
  StartRouter();

  auto original = Message(1, {"/cam/front", "/cam/rear"});
  router_->RouteMessage(original);
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 1; }));
  ASSERT_EQ(a->Received().size(), 1u);
  ASSERT_EQ(b->Received().size(), 1u);
  ASSERT_EQ(c->Received().size(), 1u);
  // Compares pointers: it holds only if the second of the two was given the first one's copy, not
  // an equal one.
  EXPECT_EQ(a->Received()[0], b->Received()[0]);
  EXPECT_EQ(a->Received()[0]->Endpoints(), (std::vector<std::string>{"/cam/front"}));
  auto got_c = c->Received()[0]->Endpoints();
  std::sort(got_c.begin(), got_c.end());
  EXPECT_EQ(got_c, (std::vector<std::string>{"/cam/front", "/cam/rear"}));
  EXPECT_NE(c->Received()[0], original) << "the producer's message is never handed on";
  EXPECT_EQ(original->Endpoints().size(), 2u);
  EXPECT_EQ(N(c->Received()[0]), 1);
}

// The worker keeps the senders between messages; every change made before a
// message is routed counts for that message.
TEST_F(RouterTest, SenderAndSubscriptionChangesCountFromTheNextMessage) {
  auto stays = AddSender("s:stays");
  auto [leaver_ctx, end_leaver] = WithCancel(ctx_);
  auto leaver = std::make_shared<RecordingSender>("s:leaves");
  std::weak_ptr<RecordingSender> leaver_weak = leaver;
  registry::Register(leaver_ctx, leaver);
  subber_->Allow("/c/t", "s:stays");
  subber_->Allow("/c/t", "s:leaves");
  // Allowed from the start although this sender joins later, so message 1 misses it for want of
  // membership and not of a subscription.
  subber_->Allow("/c/t", "s:joins");
  StartRouter();
  // The numbers must run 1, 2, 3 without a gap, because n is compared with the run's total.
  // Waiting here puts each later change between two messages and not beside one.
  auto routed = [&](int n, std::initializer_list<std::string> endpoints) {
    router_->RouteMessage(Message(n, endpoints));
    return Eventually([&] { return router_->Counters().dequeued.total == static_cast<std::uint64_t>(n); });
  };

  ASSERT_TRUE(routed(1, {"/c/t"}));
  auto joins = AddSender("s:joins");
  ASSERT_TRUE(routed(2, {"/c/t"}));
  // Ending the context the sender was registered with takes it out of the group, which moves the
  // membership count; message 3 then makes the router read its members again.
  end_leaver();
  ASSERT_TRUE(routed(3, {"/c/t"}));
  EXPECT_EQ(Ns(leaver->Received()), (std::vector<int>{1, 2}));
  leaver.reset();
  // With the test's own pointer gone, this fails if the router still held a strong one, in its
  // member list or left from the last message.
  EXPECT_TRUE(leaver_weak.expired()) << "a sender that left is not held by the router";

  // Nobody joins or leaves here, so the router keeps its member list. The change counts because
  // the Subber is asked for each message: 4 reaches only s:stays and 5 only s:joins.
  subber_->Deny("/c/t", "s:joins");
  subber_->Allow("/c/u", "s:joins");
  ASSERT_TRUE(routed(4, {"/c/t"}));
  ASSERT_TRUE(routed(5, {"/c/u"}));
  EXPECT_EQ(Ns(stays->Received()), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(Ns(joins->Received()), (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(joins->Received().back()->Endpoints(), (std::vector<std::string>{"/c/u"}));
}

// The same sender object joining again under a new UID is asked about under
// that UID.
TEST_F(RouterTest, ASenderThatJoinsAgainIsAskedAboutUnderItsNewUID) {
  auto sender = std::make_shared<RecordingSender>("s:old");
  auto [first_run, end_first_run] = WithCancel(ctx_);
  registry::Register(first_run, sender);
  subber_->Allow("/c/t", "s:old");
  subber_->Allow("/c/u", "s:new");
  StartRouter();
  router_->RouteMessage(Message(1, {"/c/t", "/c/u"}));
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 1; }));

  // The order matters. The router reads UIDs only when the membership count has moved, so a rename
  // alone would leave it asking under "s:old"; leaving and joining move the count, even though the
  // same object is the only member before and after.
  end_first_run();
  sender->Rename("s:new");
  auto [second_run, end_second_run] = WithCancel(ctx_);
  registry::Register(second_run, sender);
  router_->RouteMessage(Message(2, {"/c/t", "/c/u"}));
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 2; }));
  ASSERT_EQ(Ns(sender->Received()), (std::vector<int>{1, 2}));
  EXPECT_EQ(sender->Received()[0]->Endpoints(), (std::vector<std::string>{"/c/t"}));
  EXPECT_EQ(sender->Received()[1]->Endpoints(), (std::vector<std::string>{"/c/u"}));
  end_second_run();
}

// A sender that fails message after message is logged once per period,
// with the count of the failures not logged; a success ends the episode, so
// its next failure is logged at once. Nothing is retried or skipped, and
// the other senders receive every message.
TEST_F(RouterTest, AFailingSenderIsLoggedOncePerPeriodAndTheOthersStillReceive) {
  // Time stands still between calls to Advance, so failures 1 to 50 fall at one instant, however
  // slowly the test runs.
  core::ScopedManualClock clock;
  auto failing = AddSender("bad:one", Fail("link down"));
  auto good = AddSender("good:one");
  subber_->Allow("/c/t", "bad:one");
  subber_->Allow("/c/t", "good:one");
  StartRouter();
  const auto route = [&](int from, int to) {
    for (int n = from; n <= to; ++n) {
      router_->RouteMessage(Message(n, {"/c/t"}));
    }
    // The end of the range doubles as the expected total, so successive calls must continue the
    // numbering: 1 to 50, then 51, 52, 53.
    return Eventually([&] { return router_->Counters().dequeued.total == static_cast<std::uint64_t>(to); });
  };
  const auto lines = [&] { return testing::LogEntriesWith(*lines_, "routing - failed to send message"); };

  ASSERT_TRUE(route(1, 50));
  EXPECT_EQ(good->Received().size(), 50u);
  EXPECT_EQ(failing->Received().size(), 50u) << "nothing is retried, nothing is skipped";
  // Failure 1 opens the episode and is logged; failures 2 to 50 are only counted, which gives the
  // 49 reported by the next line.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].value("err", ""), "link down");
  EXPECT_EQ(lines()[0].value("sender", ""), "bad:one");

  // Exactly one period is enough: a failure is held back only while less than the period has
  // passed since the last line. Message 51 is therefore logged and sets the count back to 0.
  clock.Advance(kSendFailureLogPeriod);
  ASSERT_TRUE(route(51, 51));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].value("unlogged", 0), 49);

  // The success of 52 removes the sender's failure record, so 53 is logged as a first failure
  // although the clock has not moved since 51.
  failing->SetResult(Ok());
  ASSERT_TRUE(route(52, 52));
  failing->SetResult(Fail("link down"));
  ASSERT_TRUE(route(53, 53));
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(good->Received().size(), 53u);

  // An endpoint named with bytes that are not UTF-8 is logged with U+FFFD
  // for each, and the message still goes out.
  clock.Advance(kSendFailureLogPeriod);
  // Only /c/t is subscribed, yet the line lists both endpoints: it names those of the routed
  // message, not those of the sender's copy.
  router_->RouteMessage(Message(54, {"/c/t", "/c/\xFF\xFE"}));
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 54u; }));
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_EQ(lines()[3].at("endpoints"), nlohmann::json::array({"/c/t", "/c/\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_EQ(good->Received().size(), 54u);
}

TEST_F(RouterTest, MessagesOutsideARunAreNotRouted) {
  auto sender = AddSender("s:1");
  subber_->Allow("/c/t", "s:1");
  router_ = std::make_shared<Router>();
  router_->SetLog(logging::Logger().with_output(lines_).with_level(logging::Severity::kDebug));
  // A router without a run still has a state to check, so the message is refused before any queue
  // is touched.
  router_->RouteMessage(Message(1, {"/c/t"}));  // never configured nor started
  EXPECT_EQ(Logged("can't route; component not started"), 1u);

  StartRouter();
  router_->RouteMessage(nullptr);
  EXPECT_EQ(Logged("won't route; received nil message"), 1u);
  router_->RouteMessage(Message(2, {"/c/t"}));
  // Waiting for delivery before Stop is necessary, because messages still in the queue when the
  // run ends are abandoned.
  ASSERT_TRUE(Eventually([&] { return sender->Received().size() == 1; }));
  ASSERT_TRUE(router_->Stop().has_value());
  router_->RouteMessage(Message(3, {"/c/t"}));
  // One line came from the router that was never started and one from this call; both routers
  // write to the same lines_.
  EXPECT_EQ(Logged("can't route; component not started"), 2u);
  EXPECT_EQ(router_->Counters().queued.total, 0u) << "Stop starts the counters again from zero";
  EXPECT_EQ(Ns(sender->Received()), (std::vector<int>{2}));
}

// With the worker held inside the first message's Send, the queue's bound
// decides which of the messages routed meanwhile survive.
TEST_F(RouterTest, QueueSizeDropsTheOldestWaitingAndAlwaysTakesTheNewest) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    std::vector<int> delivered;  // after the held message 0
    std::uint64_t dropped;
  };
  // With size 2, messages 1 and 2 wait, then 3, 4 and 5 push out 1, 2 and 3, leaving 4 and 5. With
  // size 0 one message still waits, and 2 to 5 each push out the one before, four drops in all. An
  // unset size is also stored as 0, but its messages are charged 0 and not 1, so they never fill
  // the queue.
  const std::vector<Case> cases = {
      {"unbounded", nlohmann::json::object(), {1, 2, 3, 4, 5}, 0},
      {"unusable size is unbounded", {{"queueSize", "two"}}, {1, 2, 3, 4, 5}, 0},
      {"two waiting", {{"queueSize", 2}}, {4, 5}, 3},
      {"only the newest", {{"queueSize", 0}}, {5}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand for a fresh registry per case, so the sender of the case before is no longer
    // a member. The matching TearDown leaves router_ null, which the framework's own TearDown
    // accepts.
    SetUp();
    auto sender = AddSender("s:1");
    subber_->Allow("/c/t", "s:1");
    StartRouter(c.settings);
    sender->Hold();
    router_->RouteMessage(Message(0, {"/c/t"}));
    // Message 0 must have left the queue before the others arrive, or it would take up room itself
    // and could be the one pushed out.
    ASSERT_TRUE(sender->WaitEntered());
    for (int n = 1; n <= 5; ++n) {
      router_->RouteMessage(Message(n, {"/c/t"}));
    }
    sender->Release();
    // Dropped messages never reach routing and are not dequeued: for size 2 that is 1 + 2 = 3,
    // while queued still counts all 6.
    const auto expected = 1 + c.delivered.size();
    ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == expected; }));
    std::vector<int> want = {0};
    want.insert(want.end(), c.delivered.begin(), c.delivered.end());
    EXPECT_EQ(Ns(sender->Received()), want);
    const StatsData counters = router_->Counters();
    EXPECT_EQ(counters.queued.total, 6u);
    EXPECT_EQ(counters.queueFull ? counters.queueFull->total : 0u, c.dropped);
    TearDown();
  }
}

TEST_F(RouterTest, QueueTimeoutDropsMessagesThatWaitedPastTheirDeadline) {
  ScopedManualClock clock;
  auto sender = AddSender("s:1");
  subber_->Allow("/c/t", "s:1");
  StartRouter({{"queueTimeout", "500ms"}});
  EXPECT_EQ(router_->QueueTimeout(), 500ms);

  // Message 0 is inside Send at time 0, past the router's check of its context, so the 600 ms it
  // is held do not drop it.
  sender->Hold();
  router_->RouteMessage(Message(0, {"/c/t"}));
  ASSERT_TRUE(sender->WaitEntered());
  router_->RouteMessage(Message(1, {"/c/t"}));
  router_->RouteMessage(Message(2, {"/c/t"}));
  clock.Advance(400ms);
  router_->RouteMessage(Message(3, {"/c/t"}));  // its deadline is 900 ms
  clock.Advance(200ms);                          // 1 and 2 are past theirs, 3 is not
  sender->Release();

  // Counts 0 and 3; an item dropped for its deadline does not run its job, which is where the
  // counter is raised.
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 2; }));
  EXPECT_EQ(Ns(sender->Received()), (std::vector<int>{0, 3}));
  const StatsData counters = router_->Counters();
  ASSERT_TRUE(counters.timeout.has_value());
  EXPECT_EQ(counters.timeout->total, 2u);
  EXPECT_FALSE(counters.queueFull.has_value());
  // One line each for 1 and 2, written through the logger that the router gives an item only when
  // a timeout is set.
  EXPECT_EQ(Logged("discarded work item"), 2u);
  ASSERT_TRUE(router_->Stop().has_value());
}

TEST(RouterSettingsTest, SettingsGiveTheQueueBoundsAndBadTextsWarn) {
  // An unset bound and a bound of 0 both give size 0; item_size, 0 against 1, is what tells them
  // apart.
  struct Case {
    const char* name;
    nlohmann::json settings;
    std::uint64_t size, item_size;
    std::chrono::nanoseconds timeout;
    std::string instance;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"defaults", nlohmann::json::object(), 0, 0, 0ns, kKind, false},
      {"not an object", nlohmann::json::array(), 0, 0, 0ns, kKind, false},
      {"bounded", {{"queueSize", 100}, {"queueTimeout", "10s"}}, 100, 1, 10s, kKind, false},
      {"zero bound", {{"queueSize", 0}}, 0, 1, 0ns, kKind, false},
      {"negative timeout", {{"queueTimeout", "-1s"}}, 0, 0, 0ns, kKind, false},
      {"unparsable timeout", {{"queueTimeout", "soon"}}, 0, 0, 0ns, kKind, true},
      {"named", {{"name", "uplink"}}, 0, 0, 0ns, "uplink", false},
      {"empty name", {{"name", ""}}, 0, 0, 0ns, kKind, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<logging::MemoryOutput>();
    // Configured but never started, since the bounds are already readable after SetConfig.
    Router router;
    router.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kInfo));
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(c.settings);
    // A text that does not parse is no error: the configuration succeeds, with a warning and no
    // timeout.
    ASSERT_TRUE(router.SetConfig(config).has_value());
    EXPECT_EQ(router.QueueSize(), c.size);
    EXPECT_EQ(router.QueueItemSize(), c.item_size);
    EXPECT_EQ(router.QueueTimeout(), c.timeout);
    EXPECT_EQ(router.InstanceName(), c.instance);
    EXPECT_EQ(router.ComponentID(), kKind);
    // The emptiness check comes first because most cases log nothing at this level, and then there
    // is no last line to search.
    const bool warned = !lines->lines().empty() && lines->last().find("could not parse queueTimeout") != std::string::npos;
    EXPECT_EQ(warned, c.warns);
    if (c.warns) {
      EXPECT_NE(lines->last().find("soon"), std::string::npos) << "the text that did not parse is named";
    }
  }
}

TEST_F(RouterTest, CountersArePublishedEverySecondWithRatesSinceTheLastPublication) {
  // In place before the router starts, so that its one-second ticker runs on this clock and
  // publishes only when the test advances it.
  ScopedManualClock clock;
  auto sender = AddSender("s:1");
  subber_->Allow("/c/t", "s:1");
  StartRouter({{"queueSize", 0}});
  sender->Hold();
  router_->RouteMessage(Message(0, {"/c/t"}));
  ASSERT_TRUE(sender->WaitEntered());
  router_->RouteMessage(Message(1, {"/c/t"}));
  router_->RouteMessage(Message(2, {"/c/t"}));  // pushes 1 out
  sender->Release();
  // The counters must have settled before the clock moves: 3 queued, 2 dequeued (0 and 2) and 1
  // pushed out is then what the snapshot finds.
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 2; }));

  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return instr_->Values(kStatsTopic).size() == 1; }));
  const nlohmann::json first = instr_->Values(kStatsTopic)[0];
  // Before the first publication everything counts from zero, so each rate equals its total.
  // Polling Counters() above did not start a new interval, or the rates would be lower.
  EXPECT_EQ(first, (nlohmann::json{{"queued", {{"total", 3}, {"rate", 3}}},
                                   {"dequeued", {{"total", 2}, {"rate", 2}}},
                                   {"dropped", {{"queueFull", {{"total", 1}, {"rate", 1}}}}}}));
  ASSERT_TRUE(Eventually([&] { return instr_->Values(kStatsSummaryTopic).size() == 1; }));
  EXPECT_EQ(instr_->Values(kStatsSummaryTopic)[0].get<std::string>(),
            "  Queued (Rate): 3 (3/s)\n"
            "  Dequeued (Rate): 2 (2/s)\n"
            "  Dropped - Queue Full (Rate): 1 (1/s)\n");

  router_->RouteMessage(Message(3, {"/c/t"}));
  ASSERT_TRUE(Eventually([&] { return router_->Counters().dequeued.total == 3; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return instr_->Values(kStatsTopic).size() == 2; }));
  const nlohmann::json second = instr_->Values(kStatsTopic)[1];
  // The rate is the growth since the last publication: 4 - 3 = 1 queued and 3 - 2 = 1 dequeued.
  // The full-queue drop stays listed with its total of 1 and a rate of 0.
  EXPECT_EQ(second["queued"], (nlohmann::json{{"total", 4}, {"rate", 1}}));
  EXPECT_EQ(second["dequeued"], (nlohmann::json{{"total", 3}, {"rate", 1}}));
  EXPECT_EQ(second["dropped"]["queueFull"], (nlohmann::json{{"total", 1}, {"rate", 0}}));
  ASSERT_TRUE(router_->Stop().has_value());
}

// A run costs its queue's worker: the publication of the counters is a
// ticker, which ends with the run.
TEST_F(RouterTest, ARunCostsItsQueuesWorkerOnly) {
  ScopedManualClock clock;
  // Read after the clock is in place and before the router exists, so the difference is the run's
  // own.
  const auto before = tarvo::testing::ProcessResources::Now().threads;
  StartRouter();
  EXPECT_EQ(tarvo::testing::ProcessResources::Now().threads, before + 1);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return instr_->Values(kStatsTopic).size() == 1; }));
  ASSERT_TRUE(router_->Stop().has_value());
  // Five further ticks would be due in this span if the ticker had outlived the run.
  clock.Advance(5s);
  EXPECT_EQ(instr_->Values(kStatsTopic).size(), 1u) << "published after the run ended";
  EXPECT_TRUE(Eventually([&] { return tarvo::testing::ProcessResources::Now().threads == before; }));
}

TEST(RouterStatsTest, ANewRunPublishesNullDropsAndATimeoutLine) {
  Stats stats;
  EXPECT_EQ(stats.TakeSnapshot().ToJSON()["dropped"], nullptr);
  stats.AddDropDueToTimeout();
  const StatsData data = stats.TakeSnapshot();
  // The snapshot follows the first at once, with no second gone by, and the rate is still 1: it
  // counts events between snapshots and is not divided by elapsed time.
  EXPECT_EQ(data.ToJSON()["dropped"], (nlohmann::json{{"timeout", {{"total", 1}, {"rate", 1}}}}));
  EXPECT_EQ(data.Summary(),
            "  Queued (Rate): 0 (0/s)\n"
            "  Dequeued (Rate): 0 (0/s)\n"
            "  Dropped - Timeout    (Rate): 1 (1/s)\n");
}

TEST_F(RouterTest, LifecycleRulesOfTheOlderComponent) {
  Router fresh;
  // A refused Start leaves the component failed, not merely stopped, and Stop then reports that
  // nothing was started.
  EXPECT_TRUE(fresh.Start(ctx_).error().is(types::v1::ErrStartWithoutConfig));
  EXPECT_EQ(fresh.State(), types::v1::ComponentFailed);
  EXPECT_TRUE(fresh.Stop().error().is(types::v1::ErrStopWhenNotStarted));

  StartRouter();
  // Neither refused call disturbs the run in progress: the Stop that follows still succeeds.
  EXPECT_TRUE(router_->Start(ctx_).error().is(types::v1::ErrAlreadyStarted));
  EXPECT_TRUE(router_->SetConfig({}).error().is(types::v1::ErrConfigWhileStarted));
  ASSERT_TRUE(router_->Stop().has_value());
  EXPECT_TRUE(router_->Stop().error().is(types::v1::ErrStopWhenNotStarted));

  // A second run routes again, with counters of its own.
  auto sender = AddSender("s:1");
  subber_->Allow("/c/t", "s:1");
  // No second SetConfig is needed, as the settings outlast a run; the queue, the routing state and
  // the counters are made anew.
  ASSERT_TRUE(router_->Start(ctx_).has_value());
  router_->RouteMessage(Message(7, {"/c/t"}));
  ASSERT_TRUE(Eventually([&] { return sender->Received().size() == 1; }));
  EXPECT_EQ(router_->Counters().queued.total, 1u);
}

// Producers keep routing while the router stops: none of them blocks, and
// the stop returns.
TEST_F(RouterTest, RoutingRacingStopGivesUpWithoutBlocking) {
  auto sender = AddSender("s:1");
  subber_->Allow("/c/t", "s:1");
  StartRouter();
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  // Declared after the atomics its threads use, so if an assertion leaves the test early the
  // threads are joined before those are destroyed.
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      // The four producers end once they have made about 100 calls between them after the stop;
      // the limit of 20000 ends them even if the stop never comes.
      for (int n = 0; n < 20000 && after_stop.load() < 100; ++n) {
        router_->RouteMessage(Message(n, {"/c/t"}));
        if (stopped.load()) {
          after_stop.fetch_add(1);
        }
      }
    });
  }
  // Makes sure the worker is delivering when Stop arrives, so the two really overlap.
  ASSERT_TRUE(Eventually([&] { return !sender->Received().empty(); }));
  ASSERT_TRUE(router_->Stop().has_value());
  // Set only once Stop has returned, so after_stop counts no call that finished before that.
  stopped = true;
  producers.clear();  // joins: every producer returned
  // Taken after the join, because a RouteMessage in progress may hold the queue past Stop and with
  // it the worker; once the producers are gone nothing holds it. The pause below gives a late
  // delivery time to show.
  const auto delivered = sender->Received().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sender->Received().size(), delivered) << "nothing is routed after Stop returned";
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_router_out

#include "internal/components/int/telemetry-router-in/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <numeric>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_router_in {
namespace {

using testing::Eventually;

// Records every call.
class RecordingSubber final : public types::Subber {
 public:
  bool IsSubscribed(const std::string&, const std::string&) override { return false; }
  void Subscribe(const std::string& source, const std::string& sender) override { Add("sub " + source + " " + sender); }
  void Unsubscribe(const std::string& source, const std::string& sender) override {
    Add("unsub " + source + " " + sender);
  }
  void UnsubscribeAll(const std::string& sender) override { Add("unsuball " + sender); }
  std::vector<std::string> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    const core::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  core::Mutex mu_;
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
};

class RecordingReceiver final : public types::TelemetryReceiver {
 public:
  bool IsReceiver() override { return true; }
  Status Subscribe(const Context&, const std::string& name, const types::TarvoURI& uri,
                   types::TelemetryCallback) override {
    const core::MutexLock lock(mu_);
    calls_.push_back("sub " + name + " " + uri.ToCanonical());
    return Ok();
  }
  void UnsubscribeAll(const std::string& name) override {
    const core::MutexLock lock(mu_);
    calls_.push_back("unsuball " + name);
  }
  std::vector<std::string> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
};

// A subscriber's callback that keeps the "n" of every message; it can be
// held inside the callback until released. The router's copy of the callback
// shares the inbox's state: a delivery can still be leaving the callback
// (passing the gate) when the test that made the inbox has seen its message
// and returned, and the router stops only at the fixture's TearDown.
class Inbox {
 public:
  types::TelemetryCallback Callback() {
    return [state = state_](types::TelemetryMessagePtr m) {
      {
        const core::MutexLock lock(state->mu);
        state->got.push_back(std::get<nlohmann::json>(**m->Payload()->Value()).at("n").get<int>());
      }
      state->gate.Pass();
    };
  }
  void Hold() { state_->gate.Close(); }
  void Release() { state_->gate.Open(); }
  std::vector<int> Got() {
    const core::MutexLock lock(state_->mu);
    return state_->got;
  }
  // Until the message n has arrived.
  bool WaitFor(int n) {
    return Eventually([&] {
      auto got = Got();
      return std::find(got.begin(), got.end(), n) != got.end();
    });
  }

 private:
  struct State {
    core::Mutex mu;
    testing::Gate gate;
    std::vector<int> got TARVO_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

types::TelemetryMessagePtr Message(int n, std::initializer_list<std::string> endpoints) {
  auto m = types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json{{"n", n}}));
  for (const auto& e : endpoints) {
    m->AddEndpoint(e);
  }
  return m;
}

constexpr const char* kUID = "telemetry-router-in:telemetry-router-in";

// A registry for the robot "robot" of the project "proj", with the
// recording Subber and receiver, and a started router.
class InwardRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx_ = registry::ContextWithRegistry(c, std::make_shared<logging::Logger>(logging::Nop()));
    registry::Register(ctx_, std::shared_ptr<types::TarvoURIBuilder>(
                                 types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"})));
    registry::Register(ctx_, subber_);
    registry::Register(ctx_, receiver_);
    router_ = std::make_shared<Router>(ctx_);
    router_->SetLog(logging::Logger().with_output(lines_).with_level(logging::Severity::kInfo));
    ASSERT_TRUE(router_->SetConfig({}).has_value());
    ASSERT_TRUE(router_->Start(ctx_).has_value());
  }
  void TearDown() override {
    router_.reset();
    cancel_();
  }

  types::TarvoURI Local(const std::string& text) {
    return *types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"})->FromLocal(text);
  }
  Status Subscribe(const std::string& name, const types::TarvoURI& uri, Inbox& inbox, const Context& ctx = {}) {
    return router_->Subscribe(ctx, name, uri, inbox.Callback());
  }
  std::size_t Logged(std::string_view text) const { return lines_->count(text); }
  // Whether the Subber has been told to withdraw the source of the subscriber.
  bool Withdrawn(const std::string& source, const std::string& subscriber) {
    const std::string withdrawn = "unsub " + source + " " + kUID + "::" + subscriber;
    auto calls = subber_->Calls();
    return std::find(calls.begin(), calls.end(), withdrawn) != calls.end();
  }

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<RecordingSubber> subber_ = std::make_shared<RecordingSubber>();
  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>();
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Router> router_;
};

TEST_F(InwardRouterTest, LocalSubscriptionsAreHeldInTheSubberUnderTheRoutersOwnID) {
  Inbox inbox;
  ASSERT_TRUE(Subscribe("bridge", Local("/camera/*?int=1s"), inbox).has_value());
  EXPECT_EQ(router_->UID(), kUID);
  EXPECT_EQ(subber_->Calls(), (std::vector<std::string>{std::string("sub /camera/*?int=1s ") + kUID + "::bridge"}));
  EXPECT_TRUE(receiver_->Calls().empty()) << "a local source never goes to the receivers";
}

// Every subscriber gets each message it matches exactly once, through its
// own queue; a final message to all of them shows that nothing more is on
// its way.
TEST_F(InwardRouterTest, EachMatchingSubscriberGetsAMessageOnceHoweverManyEndpointsMatch) {
  Inbox glob, exact, lidar;
  ASSERT_TRUE(Subscribe("glob", Local("/camera/*"), glob).has_value());
  ASSERT_TRUE(Subscribe("exact", Local("/camera/front"), exact).has_value());
  ASSERT_TRUE(Subscribe("lidar", Local("/lidar/front"), lidar).has_value());

  ASSERT_TRUE(router_->Send(Message(1, {"/camera/front", "/camera/rear"})).has_value());
  ASSERT_TRUE(router_->Send(Message(2, {"/lidar/front"})).has_value());
  ASSERT_TRUE(router_->Send(Message(3, {"/camera/side"})).has_value());
  ASSERT_TRUE(router_->Send(Message(9, {"/camera/front", "/lidar/front"})).has_value());
  ASSERT_TRUE(glob.WaitFor(9) && exact.WaitFor(9) && lidar.WaitFor(9));

  EXPECT_EQ(glob.Got(), (std::vector<int>{1, 3, 9}));
  EXPECT_EQ(exact.Got(), (std::vector<int>{1, 9}));
  EXPECT_EQ(lidar.Got(), (std::vector<int>{2, 9}));
}

// A subscriber stuck in its callback keeps at most kInboxCapacity messages
// waiting: the oldest go, counted and logged once; others are not affected.
TEST_F(InwardRouterTest, ASlowSubscriberLosesItsOldestQueuedMessagesAndOthersNothing) {
  Inbox slow, quick;
  ASSERT_TRUE(Subscribe("slow", Local("/c/t"), slow).has_value());
  ASSERT_TRUE(Subscribe("quick", Local("/q/t"), quick).has_value());
  slow.Hold();
  ASSERT_TRUE(router_->Send(Message(0, {"/c/t"})).has_value());
  ASSERT_TRUE(slow.WaitFor(0));  // its callback now holds message 0
  constexpr int kOver = 100;
  const int last = static_cast<int>(kInboxCapacity) + kOver;
  for (int n = 1; n <= last; ++n) {
    ASSERT_TRUE(router_->Send(Message(n, {"/c/t"})).has_value());
  }
  EXPECT_EQ(router_->Dropped(), static_cast<std::uint64_t>(kOver));
  EXPECT_EQ(Logged("subscriber does not keep up; dropped oldest queued messages"), 1u);
  ASSERT_TRUE(router_->Send(Message(7, {"/q/t"})).has_value());
  ASSERT_TRUE(quick.WaitFor(7));
  EXPECT_EQ(quick.Got(), (std::vector<int>{7}));
  slow.Release();
  ASSERT_TRUE(slow.WaitFor(last));
  std::vector<int> expected{0};
  for (int n = kOver + 1; n <= last; ++n) {
    expected.push_back(n);
  }
  EXPECT_EQ(slow.Got(), expected);
}

TEST_F(InwardRouterTest, ANonLocalEndpointFailsTheSendAndLaterSubscribersAreNotOffered) {
  Inbox first, failing, later;
  ASSERT_TRUE(Subscribe("first", Local("/c/t"), first).has_value());
  ASSERT_TRUE(Subscribe("failing", Local("/x/y"), failing).has_value());
  ASSERT_TRUE(Subscribe("later", Local("/c/t"), later).has_value());

  // "/c/t" sorts before the absolute endpoint: the first subscriber takes the
  // message before the bad endpoint is read; the second one reads it.
  auto sent = router_->Send(Message(1, {"/c/t", "msg://proj/c/t"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().what(),
            "failed to route local message: outward telemetry router sent message with non-local address: "
            "absolute URI cannot be local");
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(router_->Send(Message(2, {"/c/t"})).has_value());
  ASSERT_TRUE(later.WaitFor(2));
  EXPECT_EQ(later.Got(), (std::vector<int>{2}));
}

TEST_F(InwardRouterTest, SendRefusals) {
  EXPECT_EQ(router_->Send(nullptr).error().what(), std::string("send failed, received nil message"));
  ASSERT_TRUE(router_->Send(Message(1, {"/c/t"})).has_value()) << "no subscriber is no error";
  EXPECT_EQ(Logged("failed to route local message"), 1u);
  ASSERT_TRUE(router_->Stop().has_value());
  EXPECT_EQ(router_->Send(Message(2, {"/c/t"})).error().what(), std::string("can't route: not started"));
}

TEST_F(InwardRouterTest, ASubscriptionWhoseContextEndsIsRemovedAndWithdrawn) {
  Inbox inbox;
  auto [sub_ctx, end] = WithCancel(Context::Background());
  ASSERT_TRUE(Subscribe("viewer", Local("/c/t"), inbox, sub_ctx).has_value());
  ASSERT_TRUE(router_->Send(Message(1, {"/c/t"})).has_value());
  ASSERT_TRUE(inbox.WaitFor(1));
  end();
  ASSERT_TRUE(Eventually([&] { return Withdrawn("/c/t", "viewer"); }));
  EXPECT_TRUE(router_->Subscriptions().empty());
  ASSERT_TRUE(router_->Send(Message(2, {"/c/t"})).has_value());
  EXPECT_EQ(inbox.Got(), (std::vector<int>{1}));
}

TEST_F(InwardRouterTest, OtherRobotsGoToTheReceiversOnly) {
  Inbox inbox;
  types::TarvoURI other = Local("/camera/front");
  other.Path.Callsign = "other-robot";
  ASSERT_TRUE(Subscribe("viewer", other, inbox).has_value());
  EXPECT_EQ(receiver_->Calls(), (std::vector<std::string>{"sub viewer " + other.ToCanonical()}));
  EXPECT_TRUE(subber_->Calls().empty());
}

TEST_F(InwardRouterTest, UnsubscribeAllEndsLocalAndRemoteSubscriptionsOfTheName) {
  Inbox mine, theirs;
  types::TarvoURI remote = Local("/camera/front");
  remote.Path.Callsign = "other-robot";
  ASSERT_TRUE(Subscribe("mine", Local("/c/a"), mine).has_value());
  ASSERT_TRUE(Subscribe("mine", Local("/c/b"), mine).has_value());
  ASSERT_TRUE(Subscribe("mine", remote, mine).has_value());
  ASSERT_TRUE(Subscribe("theirs", Local("/c/a"), theirs).has_value());

  router_->UnsubscribeAll("mine");
  const auto calls = subber_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("unsuball ") + kUID + "::mine"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("unsub "); }), 0)
      << "the Subber is told once, not per source";
  const auto rcalls = receiver_->Calls();
  EXPECT_EQ(std::count(rcalls.begin(), rcalls.end(), "unsuball mine"), 1);
  EXPECT_EQ(router_->Subscriptions(), (std::vector<std::string>{"theirs " + Local("/c/a").ToCanonical()}));

  ASSERT_TRUE(router_->Send(Message(1, {"/c/a", "/c/b"})).has_value());
  ASSERT_TRUE(theirs.WaitFor(1));
  EXPECT_TRUE(mine.Got().empty());
}

TEST_F(InwardRouterTest, ASlowSubscriberGetsEveryMessageInOrderWithoutHoldingSend) {
  Inbox slow;
  ASSERT_TRUE(Subscribe("slow", Local("/c/t"), slow).has_value());
  slow.Hold();
  ASSERT_TRUE(router_->Send(Message(0, {"/c/t"})).has_value());
  ASSERT_TRUE(slow.WaitFor(0));  // held inside the callback
  for (int n = 1; n <= 500; ++n) {
    ASSERT_TRUE(router_->Send(Message(n, {"/c/t"})).has_value());
  }
  slow.Release();
  ASSERT_TRUE(slow.WaitFor(500));
  std::vector<int> want(501);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(slow.Got(), want);
}

TEST_F(InwardRouterTest, ALocalURIWithoutAComponentIsRefused) {
  Inbox inbox;
  types::TarvoURI uri;
  uri.Path.Topic = "front";
  auto s = Subscribe("x", uri, inbox);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), std::string("local address requires component element"));
  EXPECT_TRUE(router_->Subscriptions().empty());
  EXPECT_TRUE(subber_->Calls().empty());
}

TEST_F(InwardRouterTest, StopEndsEverySubscriptionAndWithdrawsTheLocalOnes) {
  Inbox inbox;
  types::TarvoURI remote = Local("/camera/front");
  remote.Path.Callsign = "other-robot";
  ASSERT_TRUE(Subscribe("a", Local("/c/t"), inbox).has_value());
  ASSERT_TRUE(Subscribe("b", remote, inbox).has_value());
  ASSERT_TRUE(router_->Stop().has_value());
  ASSERT_TRUE(Eventually([&] { return router_->Subscriptions().empty(); }));
  ASSERT_TRUE(Eventually([&] { return Withdrawn("/c/t", "a"); }));
  // Nothing comes back with a new start: subscribers subscribe again.
  ASSERT_TRUE(router_->Start(ctx_).has_value());
  ASSERT_TRUE(router_->Send(Message(1, {"/c/t"})).has_value());
  EXPECT_EQ(Logged("failed to route local message"), 1u);
}

// The threads the router starts: its named tasks and any task of its folder
// left unnamed.
std::size_t RouterThreads() {
  return tarvo::testing::ThreadsNamed([](std::string_view name) {
    return name == "inward-deliver" || name == "inward-unsub" || name == "telemetry-route";
  });
}

// A subscription costs a thread only while a message waits for its callback
// or the callback runs: none while idle, one per subscriber whose callback
// is held, none again once delivered, and the process is back to its
// threads once the subscriptions have ended.
TEST_F(InwardRouterTest, ASubscriptionHoldsAThreadOnlyWhileItsCallbackHasWork) {
  const auto baseline = tarvo::testing::ProcessResources::Now();
  Inbox first, second, remote_inbox;
  types::TarvoURI remote = Local("/camera/front");
  remote.Path.Callsign = "other-robot";
  auto [sub_ctx, end] = WithCancel(Context::Background());
  ASSERT_TRUE(Subscribe("first", Local("/c/a"), first, sub_ctx).has_value());
  ASSERT_TRUE(Subscribe("second", Local("/c/b"), second, sub_ctx).has_value());
  ASSERT_TRUE(Subscribe("remote", remote, remote_inbox, sub_ctx).has_value());
  EXPECT_EQ(RouterThreads(), 0u) << "idle subscriptions hold threads";

  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(router_->Send(Message(n, {"/c/a", "/c/b"})).has_value());
  }
  ASSERT_TRUE(first.WaitFor(3) && second.WaitFor(3));
  EXPECT_TRUE(Eventually([] { return RouterThreads() == 0; })) << "a delivery outlived its messages";

  first.Hold();
  ASSERT_TRUE(router_->Send(Message(4, {"/c/a", "/c/b"})).has_value());
  ASSERT_TRUE(first.WaitFor(4) && second.WaitFor(4));
  EXPECT_TRUE(Eventually([] { return RouterThreads() == 1; })) << "only the held callback holds a thread";
  first.Release();
  ASSERT_TRUE(Eventually([] { return RouterThreads() == 0; }));
  EXPECT_EQ(first.Got(), (std::vector<int>{1, 2, 3, 4}));

  end();
  ASSERT_TRUE(Eventually([&] { return router_->Subscriptions().empty(); }));
  EXPECT_TRUE(Eventually([&] { return Withdrawn("/c/a", "first") && Withdrawn("/c/b", "second"); }));
  EXPECT_TRUE(Eventually([] { return RouterThreads() == 0; }));
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

// Messages that come one after another, each once the last was delivered,
// are delivered by one task: a subscription sent to steadily starts no
// thread per message.
TEST_F(InwardRouterTest, MessagesInASteadyStreamShareOneDeliveryTask) {
  core::Mutex mu;
  std::vector<pid_t> threads;  // kernel thread ids: never those of an ended thread soon after
  auto [sub_ctx, end] = WithCancel(Context::Background());
  ASSERT_TRUE(router_
                  ->Subscribe(sub_ctx, "steady", Local("/c/s"),
                              [&](types::TelemetryMessagePtr) {
                                const core::MutexLock lock(mu);
                                threads.push_back(::gettid());
                              })
                  .has_value());
  const auto delivered = [&] {
    const core::MutexLock lock(mu);
    return threads.size();
  };
  constexpr std::size_t kMessages = 20;
  for (std::size_t n = 1; n <= kMessages; ++n) {
    ASSERT_TRUE(router_->Send(Message(static_cast<int>(n), {"/c/s"})).has_value());
    ASSERT_TRUE(Eventually([&] { return delivered() == n; })) << n;
  }
  const core::MutexLock lock(mu);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), static_cast<std::ptrdiff_t>(kMessages))
      << "a delivery task per message";
  end();
}

// The end of a subscription whose callback is running waits for it: the
// Subber is told only once the callback has returned, and what was queued
// behind it is dropped, not delivered.
TEST_F(InwardRouterTest, AnEndDuringACallbackWithdrawsOnceItReturnsAndDropsWhatWaits) {
  Inbox inbox;
  auto [sub_ctx, end] = WithCancel(Context::Background());
  ASSERT_TRUE(Subscribe("viewer", Local("/c/t"), inbox, sub_ctx).has_value());
  inbox.Hold();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(router_->Send(Message(n, {"/c/t"})).has_value());
  }
  ASSERT_TRUE(inbox.WaitFor(1));  // held in the callback, 2 and 3 queued
  end();
  EXPECT_FALSE(Eventually([&] { return Withdrawn("/c/t", "viewer"); }, std::chrono::milliseconds(300)))
      << "withdrawn while the callback runs";
  EXPECT_EQ(router_->Subscriptions().size(), 1u);
  inbox.Release();
  ASSERT_TRUE(Eventually([&] { return Withdrawn("/c/t", "viewer"); }));
  EXPECT_TRUE(router_->Subscriptions().empty());
  EXPECT_EQ(inbox.Got(), (std::vector<int>{1}));
  EXPECT_EQ(router_->Dropped(), 0u) << "the end's drop is not a slow subscriber's";
}

// A subscription whose context outlives the router ends with it: the router's
// end withdraws it from the Subber.
TEST_F(InwardRouterTest, TheRoutersEndWithdrawsTheLocalSubscriptions) {
  Inbox inbox;
  ASSERT_TRUE(Subscribe("viewer", Local("/c/t"), inbox).has_value());
  ASSERT_TRUE(router_->Send(Message(1, {"/c/t"})).has_value());
  ASSERT_TRUE(inbox.WaitFor(1));
  router_.reset();
  EXPECT_TRUE(Withdrawn("/c/t", "viewer"));
  EXPECT_EQ(RouterThreads(), 0u);
}

TEST(InwardRouterNameTest, TheSettingNameNamesTheInstanceAndTheSenderIDs) {
  auto ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  Router router(ctx);
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "local"}});
  ASSERT_TRUE(router.SetConfig(config).has_value());
  EXPECT_EQ(router.UID(), "telemetry-router-in:local");
  EXPECT_EQ(router.SenderID("bridge"), "telemetry-router-in:local::bridge");
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_router_in

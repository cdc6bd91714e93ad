// The bridge in a registry of its own, between an inward router that the test
// drives (it delivers messages, or keeps a subscription waiting as a silent
// remote topic does) and an outward control router that records what it is
// given (and can keep its caller busy).
#include "internal/components/int/telemetry-control-bridge/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-control-bridge/bridge_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_control_bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
using testutil::Message;
using testutil::RecordingControlRouter;

// The text Route::Offer logs for a dropped message. The tests find those lines by it, so both
// strings must change together.
constexpr const char* kQueueFull = "dropping telemetry message because the control route queue is full";

// Subscribe records each route's callback, and Deliver later runs it on the test's own thread. The
// routes subscribe from separate set-up tasks while the test reads the records, hence the lock
// around them.
class DrivenInwardRouter final : public types::InwardTelemetryRouter {
 public:
  struct Subscription {
    std::string subscriber;
    std::string uri;  // canonical
    Context ctx;
    types::TelemetryCallback cb;
  };

  void InwardRouter() override {}
  Status Subscribe(const Context& ctx, const std::string& subscriber, const types::TarvoURI& uri,
                   types::TelemetryCallback cb) override {
    const std::string canonical = uri.ToCanonical();
    {
      // The record is made before any waiting, so WaitFor counts a silent topic too. The lock ends
      // with this block: held through the wait below, it would block the other routes' Subscribe
      // and the test's own reads.
      const core::MutexLock lock(mu_);
      subscriptions_.push_back({subscriber, canonical, ctx, std::move(cb)});
    }
    if (silent_.contains(canonical)) {
      // Returns once the routing context is cancelled, as OnStop does before it waits for the
      // set-up tasks. The insert below has therefore happened by the time Stop returns.
      ctx.wait();  // a remote topic that never sends its first message
      const core::MutexLock lock(mu_);
      ended_.insert(canonical);
    }
    return Ok();
  }
  // The bridge calls this at the end of OnStop. The records are left as they are, so Subscriptions
  // still lists them after a stop.
  void UnsubscribeAll(const std::string&) override {}

  // Subscribe reads this set without the lock, so call it before Start spawns the set-up tasks.
  void KeepSilent(const std::string& canonical) { silent_.insert(canonical); }
  bool Ended(const std::string& canonical) {
    const core::MutexLock lock(mu_);
    return ended_.contains(canonical);
  }
  // Returns a copy, so callers can walk it and run callbacks without holding the lock.
  std::vector<Subscription> Subscriptions() {
    const core::MutexLock lock(mu_);
    return subscriptions_;
  }
  // Start returns before the routes have subscribed, as each does so on its own task. A test must
  // wait here before it calls Deliver, which does nothing for a URI not yet recorded. The order of
  // the records is not fixed.
  bool WaitFor(std::size_t n) {
    return Eventually([&] { return Subscriptions().size() >= n; });
  }
  // Delivers to the subscription of that URI, on the caller's task.
  void Deliver(const std::string& canonical, types::TelemetryMessagePtr message) {
    // For a route without "maxQueued" the callback runs Route::Handle to its end, so the result
    // can be checked as soon as Deliver returns. For a bounded route it just offers the message to
    // the queue, and the test has to wait for the worker.
    for (const auto& s : Subscriptions()) {
      if (s.uri == canonical) {
        s.cb(message);
      }
    }
  }

 private:
  std::set<std::string> silent_;  // set before the bridge starts
  core::Mutex mu_;
  std::vector<Subscription> subscriptions_ TARVO_GUARDED_BY(mu_);
  std::set<std::string> ended_ TARVO_GUARDED_BY(mu_);
};

types::v1::ComponentConfig Config(json settings) {
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const json>(std::move(settings));
  return config;
}

// The robot "robot" of the project "proj".
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx_ = registry::ContextWithRegistry(c, std::make_shared<logging::Logger>(logging::Nop()));
    // Gives local addresses their identity: "/camera/front" becomes "robot.proj/camera/front".
    registry::Register(ctx_, std::shared_ptr<types::TarvoURIBuilder>(
                                 types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"})));
    registry::Register(ctx_, inward_);
    registry::Register(ctx_, control_);
    // A new suppression per test, so that a queue-full warning in one test cannot silence that of
    // another.
    bridge_ = std::make_shared<Bridge>(ctx_, types::NewSuppression());
    // Set before Start, because each route copies the bridge's logger in OnStart. The "added
    // telemetry to control source" lines the tests count are logged at info, so the level may not
    // be higher.
    bridge_->SetLog(logging::Nop().with_output(lines_).with_level(logging::Severity::kInfo));
  }
  void TearDown() override {
    // Comes first: Stop waits for the queue workers, and one still held inside the control router
    // would keep it waiting for good.
    control_->Release();
    if (bridge_->State() == types::v1::ComponentStarted) {
      EXPECT_TRUE(bridge_->Stop().has_value());
    }
    bridge_.reset();
    cancel_();
  }
  // A failed ASSERT in here returns from this helper alone; the calling test goes on.
  void Start(json sources) {
    auto set = bridge_->SetConfig(Config({{"sources", std::move(sources)}}));
    ASSERT_TRUE(set.has_value()) << set.error().what();
    ASSERT_TRUE(bridge_->Start(ctx_).has_value());
  }

  // Carries the registry for the length of the test. The bridge refers to it weakly, and with it
  // gone SetConfig would fail and messages would be dropped.
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<DrivenInwardRouter> inward_ = std::make_shared<DrivenInwardRouter>();
  std::shared_ptr<RecordingControlRouter> control_ = std::make_shared<RecordingControlRouter>();
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, SetConfigRefusesSourcesItCannotRoute) {
  // The quotes around the name come from the {:?} format in OnConfigure.
  const std::string invalid = R"(invalid telemetry control source "/camera/front": )";
  struct Case {
    json settings;
    std::string error;
  };
  // The first three fail on "sources" itself, before any route is read. A null "maxQueued" counts
  // as given and is refused, where an absent one means no queue; 1e300 is whole but does not fit
  // the integer. The last passes ReadRoute and fails in the URI builder, whose error is passed on
  // without the source's name.
  const std::vector<Case> cases = {
      {json::object(), "missing telemetry to control sources"},
      {{{"sources", json::array()}}, "missing telemetry to control sources"},
      {{{"sources", "/camera/front"}}, "missing telemetry to control sources"},
      {{{"sources", {{"/camera/front", 5}}}}, invalid + "source should be an endpoint string or object"},
      {{{"sources", {{"/camera/front", nullptr}}}}, invalid + "source should be an endpoint string or object"},
      {{{"sources", {{"/camera/front", ""}}}}, invalid + "endpoint should be a non-empty string"},
      {{{"sources", {{"/camera/front", {{"endpoint", ""}}}}}}, invalid + "endpoint should be a non-empty string"},
      {{{"sources", {{"/camera/front", {{"endpoint", 7}}}}}}, invalid + "endpoint should be a non-empty string"},
      {{{"sources", {{"/camera/front", {{"maxQueued", 1}}}}}}, invalid + "endpoint should be a non-empty string"},
      {{{"sources", {{"/camera/front", {{"endpoint", "/d/c"}, {"maxQueued", 2.5}}}}}},
       invalid + "maxQueued should be a non-negative integer"},
      {{{"sources", {{"/camera/front", {{"endpoint", "/d/c"}, {"maxQueued", -1}}}}}},
       invalid + "maxQueued should be a non-negative integer"},
      {{{"sources", {{"/camera/front", {{"endpoint", "/d/c"}, {"maxQueued", nullptr}}}}}},
       invalid + "maxQueued should be a non-negative integer"},
      {{{"sources", {{"/camera/front", {{"endpoint", "/d/c"}, {"maxQueued", "3"}}}}}},
       invalid + "maxQueued should be a non-negative integer"},
      {{{"sources", {{"/camera/front", {{"endpoint", "/d/c"}, {"maxQueued", 1e300}}}}}},
       invalid + "maxQueued should be a non-negative integer"},
      {{{"sources", {{"proj/camera", "/d/c"}}}}, "invalid uri"},
  };
  for (const auto& c : cases) {
    auto set = bridge_->SetConfig(Config(c.settings));
    ASSERT_FALSE(set.has_value()) << c.settings.dump();
    EXPECT_EQ(set.error().what(), c.error) << c.settings.dump();
  }
  // 15 cases less the first three, which return before the error line, leave 12 lines.
  EXPECT_EQ(lines_->count("failed to add telemetry to control sources"), cases.size() - 3)
      << "logged for every refused route, not for a missing list";
  // None of the refusals above left a configuration behind, so Start has nothing to run.
  EXPECT_TRUE(bridge_->Start(ctx_).error().is(types::v1::ErrStartWithoutConfig));
}

// Sources are read in the order of their names: those before the first
// refused one are added (and logged) first, the first refusal (its value or
// its URI) is the one named, and none of them is kept.
TEST_F(BridgeTest, TheFirstRefusedSourceInNameOrderIsTheOneNamed) {
  struct Case {
    json sources;
    std::string error;
    std::size_t added;  // lines "added telemetry to control source" before the refusal
  };
  // In the first case "/a" is added, "/b" is refused and "/c" is not reached. In the third, "/a"
  // and "/b" are added before "p/c" fails as a URI. In the last two, the left-out member
  // "/a.endpoint" or "/a.maxQueued" has the same problem path as a setting of "/a"; Own tells them
  // apart by the element flag, so "/a" is still added.
  const std::vector<Case> cases = {
      {{{"/a", "/d/a"}, {"/b", 5}, {"/c", ""}}, R"(invalid telemetry control source "/b": source should be an endpoint string or object)", 1},
      {{{"/a", {{"endpoint", "/d/a"}, {"maxQueued", -1}}}, {"/b", 5}}, R"(invalid telemetry control source "/a": maxQueued should be a non-negative integer)", 0},
      {{{"/a", "/d/a"}, {"/b", "/d/b"}, {"p/c", "/d/c"}, {"x", true}}, "invalid uri", 2},
      {{{"/a", {{"endpoint", "/d/a"}}}, {"/a.endpoint", 1}}, R"(invalid telemetry control source "/a.endpoint": source should be an endpoint string or object)", 1},
      {{{"/a", {{"endpoint", "/d/a"}}}, {"/a.maxQueued", nullptr}}, R"(invalid telemetry control source "/a.maxQueued": source should be an endpoint string or object)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources.dump());
    const auto added = [&] { return tarvo::testing::LogEntriesWith(*lines_, "added telemetry to control source").size(); };
    // The log output is shared by all cases, so each one counts from where the last ended.
    const std::size_t before = added();
    auto set = bridge_->SetConfig(Config({{"sources", c.sources}}));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().what(), c.error);
    EXPECT_EQ(added() - before, c.added);
    // OnConfigure collects the routes in a local list and stores it after the last one is
    // accepted, so "/a" is logged as added yet not kept.
    EXPECT_TRUE(bridge_->Sources().empty());
  }
}

// Routes are read in both address forms, filled with this robot's identity;
// a whole number written with a fraction is a queue size; a new
// configuration replaces the routes instead of adding to them.
TEST_F(BridgeTest, SetConfigReadsTheRoutes) {
  const json sources = {{"/camera/front", "/driver/cmd"},
                        {"other.proj/lidar/scan?int=1s", {{"endpoint", "other.proj/arm/move"}, {"maxQueued", 3.0}}}};
  ASSERT_TRUE(bridge_->SetConfig(Config({{"sources", sources}})).has_value());
  // The same two sources again: replacing leaves two routes, where adding would give four.
  ASSERT_TRUE(bridge_->SetConfig(Config({{"sources", sources}, {"name", "bridge-1"}})).has_value());
  const auto routes = bridge_->Sources();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Uri.ToCanonical(), "robot.proj/camera/front");
  // The endpoint stays as written; Handle turns it into a URI for each message.
  EXPECT_EQ(routes[0].Endpoint, "/driver/cmd");
  EXPECT_EQ(routes[0].MaxQueued, std::nullopt);
  EXPECT_EQ(routes[1].Uri.ToCanonical(), "other.proj/lidar/scan?int=1s");
  EXPECT_EQ(routes[1].MaxQueued, 3);
  EXPECT_EQ(bridge_->InstanceName(), "bridge-1");
  const auto added = tarvo::testing::LogEntriesWith(*lines_, "added telemetry to control source");
  // Two lines for each SetConfig, so indexes 2 and 3 belong to the second call, in name order: "/"
  // sorts before "o".
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[3]["source"]["maxQueued"], 3);
  EXPECT_FALSE(added[2]["source"].contains("maxQueued"));
  EXPECT_EQ(added[3]["source"]["uri"]["path"]["callsign"], "other");
}

// Every message becomes one control message to the route's endpoint: the
// payload's JSON bytes, the meta, a fresh 32-digit transaction id and no
// acknowledgement callback.
TEST_F(BridgeTest, EachMessageBecomesAControlMessage) {
  // "driver/cmd" lacks the leading "/". Configuration accepts it, since there the endpoint need
  // merely be a non-empty string, and it fails when a message is handled.
  Start({{"/camera/front", "/driver/cmd"}, {"/camera/rear", "driver/cmd"}});
  ASSERT_TRUE(inward_->WaitFor(2));
  inward_->Deliver("robot.proj/camera/rear", Message(9));
  EXPECT_EQ(lines_->count("failed to send control message: failed to parse endpoint"), 1u)
      << "an endpoint that is no URI drops the message";
  EXPECT_TRUE(control_->Calls().empty());
  auto subscriptions = inward_->Subscriptions();
  // The set-up tasks may subscribe in either order, so the record is picked by URI and not by
  // index.
  std::erase_if(subscriptions, [](const auto& s) { return s.uri != "robot.proj/camera/front"; });
  ASSERT_EQ(subscriptions.size(), 1u);
  const auto subscription = subscriptions[0];
  EXPECT_EQ(subscription.subscriber, kSubscriberName);
  EXPECT_EQ(subscription.uri, "robot.proj/camera/front");
  for (int n = 1; n <= 3; ++n) {
    inward_->Deliver("robot.proj/camera/front", Message(n));
  }
  // A lone 0xff is not a complete CBOR item, so it cannot be converted to JSON and Handle returns
  // before sending.
  auto unencodable = types::NewTelemetryMessage(types::NewEncodedPayload("\xff", types::CBORPayloadCodec));
  inward_->Deliver("robot.proj/camera/front", unencodable);

  const auto routed = control_->Calls();
  ASSERT_EQ(routed.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : routed) {
    EXPECT_EQ(r.message->Endpoint()->ToCanonical(), "robot.proj/driver/cmd");
    EXPECT_FALSE(r.ack) << "no acknowledgement is asked for";
    EXPECT_EQ(r.message->TxID().size(), 32u);
    EXPECT_EQ(r.message->TxID().find_first_not_of("0123456789abcdef"), std::string::npos) << r.message->TxID();
    ids.insert(r.message->TxID());
  }
  EXPECT_EQ(ids.size(), 3u) << "every message has its own transaction id";
  EXPECT_EQ(routed[1].message->Payload(), R"({"n":2})");
  EXPECT_EQ(routed[1].message->Meta(), (std::map<std::string, std::string>{{"seq", "2"}}));
  EXPECT_EQ(lines_->count("failed to extract telemetry message"), 1u) << "a payload without a JSON form is dropped";
}

// A route to a remote topic that stays silent holds its own set-up task
// only: Start returns, the next route works, and Stop ends the waiting
// subscription.
TEST_F(BridgeTest, ASilentRemoteTopicHoldsUpNoOtherRoute) {
  inward_->KeepSilent("other.proj/camera/front");
  // The silent source comes first in name order. Were routes set up one after another, the second
  // would not be reached.
  Start({{"other.proj/camera/front", "/driver/a"}, {"robot.proj/lidar/scan", "/driver/b"}});
  ASSERT_TRUE(inward_->WaitFor(2));
  inward_->Deliver("robot.proj/lidar/scan", Message(1));
  EXPECT_EQ(control_->Numbers(), std::vector<int>{1});
  EXPECT_FALSE(inward_->Ended("other.proj/camera/front"));
  ASSERT_TRUE(bridge_->Stop().has_value());
  // No polling is needed: OnStop cancels the routing context and then waits for the group, so
  // Subscribe has already returned.
  EXPECT_TRUE(inward_->Ended("other.proj/camera/front")) << "Stop waits for the routes' set-up";
  EXPECT_TRUE(bridge_->Sources().empty());
}

// A bounded route holds N messages while its worker is busy and drops the
// newest beyond that, warning once per minute.
TEST_F(BridgeTest, ABoundedRouteHoldsItsQueueAndDropsTheNewest) {
  // Time for the warning span moves by Advance, so the 60 seconds pass without a real wait.
  ScopedManualClock clock;
  Start({{"/camera/front", {{"endpoint", "/driver/cmd"}, {"maxQueued", 1}}}});
  ASSERT_TRUE(inward_->WaitFor(1));
  const std::string source = "robot.proj/camera/front";
  control_->Hold();
  inward_->Deliver(source, Message(1));
  // The worker must have taken 1 out of the queue first. Otherwise 1 could still fill the single
  // place and 2 would be dropped as well.
  ASSERT_TRUE(Eventually([&] { return control_->Entered() == 1; })) << "the worker is busy with 1";
  // 2 takes the one free place, while 3 and 4 find the queue full. The warning comes from 3, and 4
  // falls within its span.
  for (int n = 2; n <= 4; ++n) {
    inward_->Deliver(source, Message(n));
  }
  const auto warnings = tarvo::testing::LogEntriesWith(*lines_, kQueueFull);
  ASSERT_EQ(warnings.size(), 1u) << "3 and 4 are dropped, with one warning";
  EXPECT_EQ(warnings[0]["source"], source);
  EXPECT_EQ(warnings[0]["endpoint"], "/driver/cmd");
  EXPECT_EQ(warnings[0]["maxQueued"], 1);
  control_->Release();
  // Both 1 and 2 must be through before the router is held again, so that the worker is free to
  // take 5.
  ASSERT_TRUE(Eventually([&] { return control_->Calls().size() == 2; }));

  control_->Hold();
  inward_->Deliver(source, Message(5));
  // Entered counts from the start of the test: 1, 2 and now 5. The next message, 6, fills the
  // queue, so 7 and 8 are dropped.
  ASSERT_TRUE(Eventually([&] { return control_->Entered() == 3; }));
  inward_->Deliver(source, Message(6));
  clock.Advance(59s);
  inward_->Deliver(source, Message(7));
  EXPECT_EQ(lines_->count(kQueueFull), 1u) << "within the minute: no second warning";
  // 61 seconds since the warning for 3, past the span of 60, so dropping 8 warns again.
  clock.Advance(2s);
  inward_->Deliver(source, Message(8));
  EXPECT_EQ(lines_->count(kQueueFull), 2u);
  control_->Release();
  ASSERT_TRUE(Eventually([&] { return control_->Calls().size() == 4; }));
  EXPECT_EQ(control_->Numbers(), (std::vector<int>{1, 2, 5, 6})) << "in arrival order";
  // Stopped here and not left to TearDown, which runs after the manual clock of this test is gone.
  ASSERT_TRUE(bridge_->Stop().has_value());
}

// With "maxQueued" 0 a message is taken only while the worker waits for one.
TEST_F(BridgeTest, AQueueOfZeroTakesAMessageOnlyWhenTheWorkerWaits) {
  Start({{"/camera/front", {{"endpoint", "/driver/cmd"}, {"maxQueued", 0}}}});
  ASSERT_TRUE(inward_->WaitFor(1));
  const std::string source = "robot.proj/camera/front";
  control_->Hold();
  // The worker may not be waiting yet: offer until it has taken one.
  ASSERT_TRUE(Eventually([&] {
    // A refused offer is simply dropped, so repeating it is harmless. Once the worker holds a 1 it
    // is not receiving, and further offers are refused, so 1 reaches the router once.
    inward_->Deliver(source, Message(1));
    return control_->Entered() == 1;
  }));
  inward_->Deliver(source, Message(2));
  control_->Release();
  ASSERT_TRUE(Eventually([&] { return control_->Calls().size() == 1; }));
  // Stop waits for the worker, so the numbers checked next are final.
  ASSERT_TRUE(bridge_->Stop().has_value());
  EXPECT_EQ(control_->Numbers(), std::vector<int>{1}) << "2 came while the worker was busy";
  // How many offers were refused before the worker was ready varies, and the span merges their
  // warnings with that for 2, so just a lower bound is certain.
  EXPECT_GE(lines_->count(kQueueFull), 1u);
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_control_bridge

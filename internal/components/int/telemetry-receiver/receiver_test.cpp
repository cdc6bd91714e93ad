// The receiver against the platform double on 127.0.0.1, with the robot
// "me" of the project "proj" and a token: a private address, so plain text
// and no token on the wire.
#include "internal/components/int/telemetry-receiver/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-receiver/receiver_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/platform_double.h"

namespace tarvo::kinds::telemetry_receiver {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using tarvo::testing::Eventually;
namespace pb = ::marmalade::v1;

// Drives a real receiver against a gateway double whose stream the tests script by hand. The
// fixture starts the double and builds a receiver in a fresh registry; a test then plays the
// gateway, pushing a subscriber id and a first message before Subscribe can return with success.
// Subscribe therefore runs on a second thread wherever the test has to act while it blocks.
// Results are read from three places: the requests and streams the double recorded, the log lines
// kept in memory, and the inbox behind the subscriber's callback.
constexpr const char* kNotStarted = "attempted to subscribe to telemetry receiver which is not started";
constexpr const char* kNoAuth = "attempted to start component without auth manager";

// The project, callsign and component are fixed, so only topic and query vary. The local form
// leaves out project and callsign: Remote("front") is matched by the source "/camera/front", and
// with the query int=1s by "/camera/front?int=1s".
types::TarvoURI Remote(const std::string& topic, std::optional<types::QueryMap> query = std::nullopt) {
  return {.Path = {.Project = "proj", .Callsign = "other", .Component = "camera", .Topic = topic}, .Query = query};
}

types::v1::ComponentConfig Config(nlohmann::json settings) {
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return config;
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tarvo::testing::PlatformDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    double_ = std::move(*started);
  }
  void TearDown() override {
    // The receiver goes first, while its context and the double still exist, because releasing it
    // ends subscriptions that talk to the double.
    receiver_.reset();
    cancel_();
    double_->Stop();
  }

  // A receiver initialised as the factory does, in a registry with the given
  // identity holder (none when null), configured with settings.
  std::shared_ptr<Receiver> Make(std::shared_ptr<auth::Auther> auther, nlohmann::json settings) {
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx_ = registry::ContextWithRegistry(c, std::make_shared<logging::Logger>(logging::Nop()));
    registry::Register(ctx_, types::NewComponentName(kKind, kKind));
    if (auther != nullptr) {
      registry::Register(ctx_, std::move(auther));
    }
    auto receiver = std::make_shared<Receiver>();
    // Debug level into memory lets the tests count log lines as evidence of what the receiver did,
    // such as "cancelling subscription".
    receiver->SetLog(logging::Nop().with_output(lines_).with_level(logging::Severity::kDebug));
    // Comes after the registrations, so that the context handed over already carries the identity
    // holder when there is one.
    embedded_types::InitEmbeddedTypes(*receiver, ctx_);
    // Null settings mean that SetConfig is not called at all, which differs from configuring with
    // an empty ComponentConfig.
    if (!settings.is_null()) {
      EXPECT_TRUE(receiver->SetConfig(Config(std::move(settings))).has_value());
    }
    return receiver;
  }
  // A started receiver of the robot with a token, towards the double.
  void StartReceiver() {
    receiver_ = Make(std::make_shared<FixedAuther>("me", "proj", "tok"), {{"address", double_->grpc_address()}});
    auto started = receiver_->Start(Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().what();
  }
  // Subscribes and completes the first attempt: the subscriber id, then the
  // first message the client passes on. Returns what Subscribe returned.
  Status SubscribeWithFirst(const std::string& name, const types::TarvoURI& uri, Inbox& inbox,
                            const pb::TelemetryMessage& first, const Context& ctx = {}) {
    // Both counts are taken before Subscribe runs, so the waits below look for this subscription's
    // own stream and request. With "a" already subscribed, the counts are 1 and 1, and "b" waits
    // for 2 and 2; a fixed 1 would be met at once by the calls of "a".
    const std::size_t streams = double_->Calls(kRegister).size();
    const std::size_t requests = double_->Received<pb::TelemetryRequest>(kRequest).size();
    // Subscribe blocks until the messages pushed below arrive, so it can't run on this thread.
    // Capturing the parameters by reference holds because get() waits for the task before they go.
    auto subscribed =
        std::async(std::launch::async, [&] { return receiver_->Subscribe(ctx, name, uri, inbox.Callback()); });
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(double_->WaitForCalls(kRegister, streams + 1, 10s));
    EXPECT_TRUE(double_->Push(kRegister, Subscribed("id-" + name)).has_value());
    // The request shows that the client has taken its id and asked for the topic; only then does
    // the first message go out.
    EXPECT_TRUE(double_->WaitForReceived(kRequest, requests + 1, 10s));
    EXPECT_TRUE(double_->Push(kRegister, first).has_value());
    return subscribed.get();
  }
  // One "operation subscriberid" text for each request, in the order the double received them,
  // such as "subscribe id-viewer". Only the first action of a request is read.
  std::vector<std::string> Operations() {
    std::vector<std::string> out;
    for (const auto& r : double_->Received<pb::TelemetryRequest>(kRequest)) {
      out.push_back(r.requestedactions(0).operation() + " " + r.subscriberid());
    }
    return out;
  }

  // Time moves only through Advance, so time stamps can be compared exactly. As the first member
  // it is destroyed last, after the receiver and the double.
  ScopedManualClock clock_;
  std::unique_ptr<tarvo::testing::PlatformDouble> double_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Receiver> receiver_;
};

// The two kinds of refused start leave different states. Without a configuration the receiver
// stays stopped and can still be configured; without a token it stays in starting, where a further
// Start reports success although subscriptions are still refused.
TEST_F(ReceiverTest, StartNeedsAConfigurationAndARobotToken) {
  Inbox inbox;
  {
    auto r = Make(std::make_shared<FixedAuther>("me", "proj", "tok"), nullptr);
    // A refused Subscribe returns at once, so no second thread is needed here.
    EXPECT_EQ(r->Subscribe({}, "viewer", Remote("front"), inbox.Callback()).error().what(), std::string(kNotStarted));
    auto started = r->Start({});
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().is(types::v1::ErrStartWithoutConfig));
    EXPECT_EQ(r->State(), types::v1::ComponentStopped) << "stopped, so that a configuration is still taken";
    EXPECT_TRUE(r->SetConfig({}).has_value());
    auto bad = r->SetConfig(Config({{"address", "a:b:c"}}));
    ASSERT_FALSE(bad.has_value());
    // rfind with position 0 tests for a prefix; the rest of the text comes from the address parser
    // and is left open.
    EXPECT_EQ(bad.error().what().rfind("failed to parse address: ", 0), 0u) << bad.error().what();
  }
  struct Case {
    const char* name;
    std::shared_ptr<auth::Auther> auther;
  };
  for (const auto& c : std::vector<Case>{{"no token", std::make_shared<FixedAuther>("me", "proj", "")},
                                         {"no identity holder", nullptr}}) {
    auto r = Make(c.auther, {{"address", double_->grpc_address()}});
    auto started = r->Start({});
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().what(), std::string(kNoAuth)) << c.name;
    EXPECT_EQ(r->State(), types::v1::ComponentStarting) << c.name;
    EXPECT_TRUE(r->Start({}).has_value()) << c.name << ": a second Start returns at once";
    EXPECT_EQ(r->Subscribe({}, "viewer", Remote("front"), inbox.Callback()).error().what(), std::string(kNotStarted))
        << c.name;
  }
  // Neither a refused start nor a refused Subscribe may reach the gateway.
  EXPECT_TRUE(double_->Calls(kRegister).empty());
}

// A start without a configuration leaves the receiver stopped and tells the
// state callbacks of no change at all: no passing failed state that would read
// as a failed component.
TEST_F(ReceiverTest, StartWithoutAConfigurationChangesNoState) {
  auto r = Make(std::make_shared<FixedAuther>("me", "proj", "tok"), nullptr);
  std::vector<types::v1::ComponentState> changes;
  r->RegisterStateCB("test", [&](const types::v1::ComponentUID&, types::v1::ComponentState s) { changes.push_back(s); });
  // The second attempt must fail like the first. Had the first left the receiver in starting, the
  // second would return success at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = r->Start({});
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().is(types::v1::ErrStartWithoutConfig));
  }
  EXPECT_TRUE(changes.empty()) << "first change: " << (changes.empty() ? -1 : static_cast<int>(changes.front()));
  EXPECT_EQ(r->State(), types::v1::ComponentStopped);
}

// Only a source equal to the subscription's local form, query included, is
// delivered: a JSON payload, the relayed meta, the agent clock's time and the
// source as the endpoint. A topic pattern is passed by the client for every
// topic it matches, and the receiver still delivers only its own text.
TEST_F(ReceiverTest, DeliversOnlyTheSourceThatEqualsTheSubscription) {
  StartReceiver();
  struct Case {
    types::TarvoURI uri;
    std::vector<std::string> pushed;
    std::vector<int> delivered;  // the pushed messages are numbered from 1
  };
  const std::vector<Case> cases = {
      {Remote("front", types::QueryMap{{"int", {"1s"}}}),
       {"/camera/front?int=1s", "/camera/front", "/camera/front?int=2s", "/camera/front?int=1s"},
       {1, 4}},
      {Remote("*"), {"/camera/front", "/camera/rear", "/camera/*"}, {3}},
  };
  for (const auto& c : cases) {
    Inbox inbox;
    // In the pattern case message 1 is not delivered, yet it lets Subscribe return: the first
    // message the client passes on ends the wait, whether or not its source matches.
    ASSERT_TRUE(SubscribeWithFirst("viewer", c.uri, inbox, Relayed(c.pushed[0], 1)).has_value());
    for (std::size_t i = 1; i < c.pushed.size(); ++i) {
      ASSERT_TRUE(double_->Push(kRegister, Relayed(c.pushed[i], static_cast<int>(i) + 1)).has_value());
    }
    ASSERT_TRUE(inbox.WaitFor(c.delivered.size()));
    // The last pushed message is always delivered: once it is there, every
    // earlier one has been decided.
    ASSERT_TRUE(Eventually([&] { return !inbox.Numbers().empty() && inbox.Numbers().back() == c.delivered.back(); }));
    EXPECT_EQ(inbox.Numbers(), c.delivered) << c.uri.ToCanonical();
    const auto m = inbox.Messages().front();
    EXPECT_EQ(m->Endpoints(), std::vector<std::string>{*c.uri.ToLocal()});
    EXPECT_EQ(m->Meta(), (types::Metadata{{"k", "v" + std::to_string(c.delivered.front())}}));
    const std::string payload = nlohmann::json{{"n", c.delivered.front()}}.dump();
    EXPECT_EQ(*m->Payload()->Bytes(types::JSONPayloadCodec), payload);
    // Exact equality works because the manual clock has not moved since the message arrived.
    EXPECT_EQ(m->Created(), time::Now()) << "stamped on arrival by the agent clock, not the remote time";
    // Counted before unsubscribing, so that the wait is for the new request. Waiting for the
    // stream to close as well lets the next case start with none open.
    const std::size_t requests = double_->Received<pb::TelemetryRequest>(kRequest).size();
    receiver_->UnsubscribeAll("viewer");
    ASSERT_TRUE(double_->WaitForReceived(kRequest, requests + 1, 10s)) << "the last unsubscribe";
    ASSERT_TRUE(double_->WaitForOpenStreams(kRegister, 0, 10s));
  }
  EXPECT_EQ(Operations(), (std::vector<std::string>{"subscribe id-viewer", "unsubscribe id-viewer",
                                                    "subscribe id-viewer", "unsubscribe id-viewer"}));
  for (const char* method : {kRegister, kRequest}) {
    const auto call = double_->Calls(method).at(0);
    EXPECT_EQ(call.Metadata("r-cs"), "me") << method;
    EXPECT_EQ(call.Metadata("r-p"), "proj") << method;
    // This key must be present with an empty value, whereas the authorization key below must be
    // absent altogether.
    EXPECT_EQ(call.Metadata("r-s"), "") << method;
    EXPECT_EQ(call.Metadata("authorization"), std::nullopt) << method;
  }
  // Logged once although two subscriptions were made since the start.
  EXPECT_EQ(lines_->count("using insecure connection to telemetry gateway"), 1u);
  const auto stats = receiver_->GRPCStats(time::Now());
  EXPECT_TRUE(stats.RPCs.contains(kRegister)) << "the calls are counted for the component";
  EXPECT_TRUE(stats.RPCs.contains(kRequest));
}

// The end of the context is no failure: Subscribe returns success, and the record stays until
// UnsubscribeAll removes it.
TEST_F(ReceiverTest, ASilentTopicHoldsSubscribeUntilTheSubscribersContextEnds) {
  StartReceiver();
  Inbox inbox;
  auto [ctx, end] = WithCancel(Context::Background());
  auto subscribed = std::async(std::launch::async,
                               [&] { return receiver_->Subscribe(ctx, "viewer", Remote("front"), inbox.Callback()); });
  ASSERT_TRUE(double_->WaitForCalls(kRegister, 1, 10s));
  ASSERT_TRUE(double_->Push(kRegister, Subscribed("id-1")).has_value());
  ASSERT_TRUE(double_->WaitForCalls(kRequest, 1, 10s));
  // This wait is in real time, which the manual clock does not affect.
  EXPECT_EQ(subscribed.wait_for(200ms), std::future_status::timeout) << "no first message yet";
  end();
  auto result = subscribed.get();
  EXPECT_TRUE(result.has_value()) << result.error().what();
  EXPECT_EQ(lines_->count(R"("msg":"subscribed")"), 1u);
  receiver_->UnsubscribeAll("viewer");
  EXPECT_EQ(lines_->count("cancelling subscription"), 1u) << "the subscription was recorded";
  EXPECT_EQ(lines_->count("unsubscribe requested for non-existent subscriber name"), 0u);
}

// A subscription still waiting for its first message is ended by Stop too:
// none outlives the component.
TEST_F(ReceiverTest, StopEndsASubscriptionThatIsStillWaiting) {
  StartReceiver();
  Inbox inbox;
  auto subscribed = std::async(std::launch::async,
                               [&] { return receiver_->Subscribe({}, "viewer", Remote("front"), inbox.Callback()); });
  ASSERT_TRUE(double_->WaitForCalls(kRegister, 1, 10s));
  ASSERT_TRUE(double_->Push(kRegister, Subscribed("id-1")).has_value());
  ASSERT_TRUE(double_->WaitForCalls(kRequest, 1, 10s));
  ASSERT_TRUE(receiver_->Stop().has_value());
  EXPECT_TRUE(subscribed.get().has_value());
  // Read without waiting: the unsubscribe has reached the double by the time Stop and Subscribe
  // have returned.
  EXPECT_EQ(Operations(), (std::vector<std::string>{"subscribe id-1", "unsubscribe id-1"}));
  EXPECT_TRUE(double_->WaitForOpenStreams(kRegister, 0, 10s));
}

TEST_F(ReceiverTest, AFailedFirstAttemptIsReturnedAndEndsTheSubscription) {
  StartReceiver();
  Inbox inbox;
  auto subscribed = std::async(std::launch::async,
                               [&] { return receiver_->Subscribe({}, "viewer", Remote("front"), inbox.Callback()); });
  ASSERT_TRUE(double_->WaitForCalls(kRegister, 1, 10s));
  // An empty id makes the first attempt fail, so Subscribe returns an error without any relayed
  // message.
  ASSERT_TRUE(double_->Push(kRegister, Subscribed("")).has_value());
  auto result = subscribed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what(),
            std::string("failed to obtain subscription ID: subscriber ID was empty for sources"));
  EXPECT_EQ(lines_->count("failed to subscribe"), 1u);
  receiver_->UnsubscribeAll("viewer");
  EXPECT_EQ(lines_->count("unsubscribe requested for non-existent subscriber name"), 1u) << "nothing was recorded";
  // A retry timed by the agent clock could come due only if the clock moves, so without this step
  // the single call counted below would prove little.
  clock_.Advance(2min);
  ASSERT_TRUE(double_->WaitForOpenStreams(kRegister, 0, 10s));
  EXPECT_EQ(double_->Calls(kRegister).size(), 1u) << "no retry of an ended subscription";
}

// Stop ends every subscription (each unsubscribes at the gateway); a new
// Start makes a new client.
TEST_F(ReceiverTest, StopEndsEverySubscriptionAndStartBeginsAnew) {
  StartReceiver();
  Inbox a, b;
  ASSERT_TRUE(SubscribeWithFirst("a", Remote("front"), a, Relayed("/camera/front", 1)).has_value());
  ASSERT_TRUE(SubscribeWithFirst("b", Remote("rear"), b, Relayed("/camera/rear", 1)).has_value());
  ASSERT_TRUE(receiver_->Stop().has_value());
  EXPECT_EQ(receiver_->State(), types::v1::ComponentStopped);
  auto operations = Operations();
  // The order in which Stop ends the two subscriptions is not part of the check, so the operations
  // are sorted before comparing.
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(operations,
            (std::vector<std::string>{"subscribe id-a", "subscribe id-b", "unsubscribe id-a", "unsubscribe id-b"}));
  EXPECT_TRUE(double_->WaitForOpenStreams(kRegister, 0, 10s));
  EXPECT_EQ(receiver_->Subscribe({}, "a", Remote("front"), a.Callback()).error().what(), std::string(kNotStarted));

  // No new SetConfig is needed: the configured address survives Stop.
  ASSERT_TRUE(receiver_->Start({}).has_value());
  Inbox again;
  // The number 7 was not used before Stop, so it can only come from the new client's stream.
  ASSERT_TRUE(SubscribeWithFirst("c", Remote("front"), again, Relayed("/camera/front", 7)).has_value());
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.Numbers(), std::vector<int>{7});
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_receiver

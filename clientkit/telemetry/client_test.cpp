// The subscription client against the platform double, which sends nothing
// unasked: each test pushes the stream's first message and the relayed
// telemetry itself. Time is manual, so the 10 s watchdog and the back-off
// move only when a test advances them.
#include "clientkit/telemetry/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/auth/auth.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::clientkit::telemetry {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
namespace pb = ::marmalade::v1;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterReceiver";
constexpr const char* kRequest = "/marmalade.v1.TelemetryGateway/RequestTelemetry";

pb::TelemetryMessage Subscribed(const std::string& payload) {
  pb::TelemetryMessage m;
  m.set_source(kSubscribedSource);
  m.set_payload(payload);
  return m;
}

pb::TelemetryMessage Relayed(const std::string& source, int n) {
  pb::TelemetryMessage m;
  m.set_source(source);
  m.set_callsign("other");
  m.set_payload(nlohmann::json{{"n", n}}.dump());
  m.set_created(1'700'000'000'000'000'000 + n);
  m.set_seq(static_cast<std::uint64_t>(n));
  m.set_uid("uid-" + std::to_string(n));
  (*m.mutable_meta())["k"] = "v" + std::to_string(n);
  return m;
}

// What the callback received, in order. The record outlives the test's
// inbox: a subscription may report its end after the test has returned.
class Inbox {
 public:
  TelemetrySubscriptionCallback Callback() {
    return [got = got_](Result<TelemetryMessage> m) {
      const core::MutexLock lock(got->mu);
      if (m) {
        got->messages.push_back(std::move(*m));
      } else {
        got->errors.push_back(std::move(m.error()));
      }
    };
  }
  std::vector<TelemetryMessage> Messages() {
    const core::MutexLock lock(got_->mu);
    return got_->messages;
  }
  std::vector<Error> Errors() {
    const core::MutexLock lock(got_->mu);
    return got_->errors;
  }
  bool WaitForMessages(std::size_t n) {
    return Eventually([&] { return Messages().size() >= n; }, 10s);
  }
  bool WaitForErrors(std::size_t n) {
    return Eventually([&] { return Errors().size() >= n; }, 10s);
  }

 private:
  struct Got {
    core::Mutex mu;
    std::vector<TelemetryMessage> messages TARVO_GUARDED_BY(mu);
    std::vector<Error> errors TARVO_GUARDED_BY(mu);
  };
  std::shared_ptr<Got> got_ = std::make_shared<Got>();
};

// A client of the robot "me" in the project "proj", without a token, towards
// the double on 127.0.0.1: plain text, as the receiver dials a private
// address.
class TelemetryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tarvo::testing::PlatformDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    double_ = std::move(*started);
    auto made =
        NewTelemetryClient([] { return auth::NewRobotIdentity("me", "proj", "", "", ""); }, double_->grpc_address(),
                           logging::Nop().with_output(lines_).with_level(logging::Severity::kTrace));
    ASSERT_TRUE(made.has_value()) << made.error().what();
    client_ = *made;
  }
  void TearDown() override {
    client_.reset();
    double_->Stop();
  }

  types::v1::TarvoURI Remote(const std::string& topic = "front") {
    return {.Path = {.Project = "proj", .Callsign = "other", .Component = "camera", .Topic = topic}};
  }
  // Subscribes and completes the first attempt with the subscriber id.
  void Subscribe(const Context& ctx, const types::v1::TarvoURI& uri, Inbox& inbox, const std::string& id = "id-1") {
    ASSERT_TRUE(client_->Subscribe(ctx, uri, inbox.Callback()).has_value());
    ASSERT_TRUE(double_->Push(kRegister, Subscribed(nlohmann::json{{"subscriberId", id}}.dump())).has_value());
    ASSERT_TRUE(double_->WaitForCalls(kRequest, 1, 10s));
  }
  // Pushes a message that is delivered and waits for it: the watchdog has
  // restarted when the callback runs.
  void Deliver(Inbox& inbox, int n) {
    const std::size_t before = inbox.Messages().size();
    ASSERT_TRUE(double_->Push(kRegister, Relayed("/camera/front", n)).has_value());
    ASSERT_TRUE(inbox.WaitForMessages(before + 1));
  }
  std::vector<pb::TelemetryRequest> Requests() { return double_->Received<pb::TelemetryRequest>(kRequest); }
  // Advances manual time in steps until the condition holds; the manual
  // time that took, or nullopt after the limit.
  std::optional<std::chrono::milliseconds> AdvanceUntil(const std::function<bool()>& condition,
                                                        std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds step = 50ms) {
    std::chrono::milliseconds advanced{0};
    while (!Eventually(condition, 20ms)) {
      if (advanced >= limit) {
        return std::nullopt;
      }
      clock_.Advance(step);
      advanced += step;
    }
    return advanced;
  }

  ScopedManualClock clock_;
  std::unique_ptr<tarvo::testing::PlatformDouble> double_;
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<TelemetryClient> client_;
};

TEST_F(TelemetryClientTest, SubscribeRefusesAnIncompleteURIAndStartsNothing) {
  struct Case {
    types::v1::TarvoURIPath path;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{.Callsign = "other", .Component = "camera", .Topic = "front"}, "missing project"},
      {{.Project = "proj", .Component = "camera"}, "missing callsign"},
      {{.Project = "proj", .Callsign = "other", .Topic = "front"}, "missing component"},
      {{.Project = "proj", .Callsign = "other", .Component = "camera"}, "missing topic"},
  };
  for (const auto& c : cases) {
    Inbox inbox;
    auto s = client_->Subscribe(Context::Background(), {.Path = c.path}, inbox.Callback());
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().what(), std::string(c.error));
  }
  EXPECT_EQ(client_->Subscriptions(), 0u);
  EXPECT_TRUE(double_->Calls(kRegister).empty());
}

// The request names the robot and the local form with its query, the calls
// carry the robot's identity over plain text, and only the subscribed
// component's matching topics reach the callback, with every field.
TEST_F(TelemetryClientTest, SubscribesWithTheSubscriberIdAndDeliversMatchingMessages) {
  auto uri = Remote("front");
  uri.Query = types::v1::QueryMap{{"int", {"1s"}}};
  Inbox inbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Subscribe(ctx, uri, inbox, "abc123");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].subscriberid(), "abc123");
  ASSERT_EQ(requests[0].requestedactions_size(), 1);
  const auto& action = requests[0].requestedactions(0);
  EXPECT_EQ(action.operation(), "subscribe");
  EXPECT_EQ(std::vector<std::string>(action.callsigns().begin(), action.callsigns().end()),
            std::vector<std::string>{"other"});
  EXPECT_EQ(std::vector<std::string>(action.sources().begin(), action.sources().end()),
            std::vector<std::string>{"/camera/front?int=1s"});
  EXPECT_EQ(action.content_case(), pb::TelemetryAction::CONTENT_NOT_SET) << "no start position, no termination";
  for (const char* method : {kRegister, kRequest}) {
    const auto call = double_->Calls(method).at(0);
    EXPECT_EQ(call.Metadata("r-cs"), "me") << method;
    EXPECT_EQ(call.Metadata("r-p"), "proj") << method;
    EXPECT_EQ(call.Metadata("r-s"), "") << method;
    EXPECT_EQ(call.Metadata("authorization"), std::nullopt) << method;
  }

  for (const auto& m :
       {Relayed("/camera/front?int=1s", 1), Relayed("/lidar/front", 2), Relayed("msg://proj/camera/front", 3),
        Relayed("/camera/rear", 4), Relayed("/camera/front", 5)}) {
    ASSERT_TRUE(double_->Push(kRegister, m).has_value());
  }
  ASSERT_TRUE(inbox.WaitForMessages(2));
  const auto got = inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Source, "/camera/front?int=1s");
  EXPECT_EQ(got[0].Callsign, "other");
  EXPECT_EQ(got[0].Payload, R"({"n":1})");
  EXPECT_EQ(got[0].Created, 1'700'000'000'000'000'001);
  EXPECT_EQ(got[0].Seq, 1u);
  EXPECT_EQ(got[0].UID, "uid-1");
  EXPECT_EQ(got[0].Meta, (std::map<std::string, std::string>{{"k", "v1"}}));
  EXPECT_EQ(got[1].Source, "/camera/front") << "the other component, the unparsable source and the other topic are "
                                               "dropped";
  EXPECT_TRUE(inbox.Errors().empty());
  cancel();
}

TEST_F(TelemetryClientTest, ATopicPatternDeliversEveryTopicItMatches) {
  Inbox inbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Subscribe(ctx, Remote("*"), inbox);
  for (const auto& m : {Relayed("/camera/front", 1), Relayed("/camera/front/left", 2), Relayed("/camera/rear", 3)}) {
    ASSERT_TRUE(double_->Push(kRegister, m).has_value());
  }
  ASSERT_TRUE(inbox.WaitForMessages(2));
  const auto got = inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Source, "/camera/front");
  EXPECT_EQ(got[1].Source, "/camera/rear") << "\"*\" does not cross \"/\"";
  cancel();
}

// A first message without a usable subscriber id fails the attempt; the
// client tries again with a new stream after the back-off.
TEST_F(TelemetryClientTest, AFirstMessageWithoutASubscriberIdIsRetriedAfterTheBackoff) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"subscriberId": ""})", "failed to obtain subscription ID: subscriber ID was empty for sources"},
      {"not json", "failed to obtain subscription ID: failed to parse subscription ID: the payload is not JSON"},
      {R"({"subscriberId": 7})",
       "failed to obtain subscription ID: failed to parse subscription ID: the payload is not a subscriber payload"},
  };
  for (const auto& c : cases) {
    Inbox inbox;
    auto [ctx, cancel] = WithCancel(Context::Background());
    const std::size_t streams = double_->Calls(kRegister).size();
    ASSERT_TRUE(client_->Subscribe(ctx, Remote(), inbox.Callback()).has_value());
    ASSERT_TRUE(double_->Push(kRegister, Subscribed(c.payload)).has_value());
    ASSERT_TRUE(inbox.WaitForErrors(1)) << c.payload;
    EXPECT_EQ(inbox.Errors()[0].what(), std::string(c.error));
    auto waited = AdvanceUntil([&] { return double_->Calls(kRegister).size() == streams + 2; }, 2s);
    ASSERT_TRUE(waited.has_value()) << c.payload;
    EXPECT_GE(*waited, 200ms) << "the first wait of the back-off is 200 ms";
    EXPECT_TRUE(Requests().empty()) << "nothing is requested without a subscriber id";
    cancel();
    ASSERT_TRUE(Eventually([&] { return client_->Subscriptions() == 0; }));
    ASSERT_TRUE(double_->WaitForOpenStreams(kRegister, 0, 10s));
  }
}

// Ten seconds without a message strike the watchdog: the stream is
// unsubscribed and released, and a new one is opened after the back-off,
// which the successful "subscribe" reset to 200 ms. Any message read, even
// one that is dropped, restarts the watchdog.
TEST_F(TelemetryClientTest, ASilentStreamIsUnsubscribedAndRedialled) {
  Inbox inbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Subscribe(ctx, Remote(), inbox);
  Deliver(inbox, 1);

  clock_.Advance(9900ms);
  const std::size_t read = lines_->count("received msg on telemetry stream");
  ASSERT_TRUE(double_->Push(kRegister, Relayed("/lidar/front", 2)).has_value());
  ASSERT_TRUE(Eventually([&] { return lines_->count("received msg on telemetry stream") > read; }));
  clock_.Advance(9900ms);
  Deliver(inbox, 3);  // 19.8 s after the first message: the dropped one restarted the watchdog
  EXPECT_EQ(lines_->count("watchdog timer strike for telemetry stream"), 0u);

  clock_.Advance(10s);
  ASSERT_TRUE(double_->WaitForReceived(kRequest, 2, 10s));
  EXPECT_EQ(lines_->count("watchdog timer strike for telemetry stream"), 1u);
  auto requests = Requests();
  EXPECT_EQ(requests[1].subscriberid(), "id-1");
  EXPECT_EQ(requests[1].requestedactions(0).operation(), "unsubscribe");
  EXPECT_EQ(requests[1].requestedactions(0).sources(0), "/camera/front");

  auto waited = AdvanceUntil([&] { return double_->Calls(kRegister).size() == 2; }, 2s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_GE(*waited, 200ms);
  ASSERT_TRUE(double_->WaitForOpenStreams(kRegister, 1, 10s)) << "the old stream is released";

  ASSERT_TRUE(double_->Push(kRegister, Subscribed(R"({"subscriberId": "id-2"})")).has_value());
  ASSERT_TRUE(double_->WaitForReceived(kRequest, 3, 10s));
  EXPECT_EQ(Requests()[2].subscriberid(), "id-2");
  EXPECT_EQ(Requests()[2].requestedactions(0).operation(), "subscribe");
  Deliver(inbox, 4);
  EXPECT_TRUE(inbox.Errors().empty()) << "a strike is no failed attempt";
  cancel();
}

// A gateway that keeps refusing the stream: each refusal is reported, and the
// waits between attempts never shrink below 200 ms.
TEST_F(TelemetryClientTest, ARefusedStreamIsReportedAndRetried) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(double_->FailNext(kRegister, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).has_value());
  }
  Inbox inbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(client_->Subscribe(ctx, Remote(), inbox.Callback()).has_value());
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(inbox.WaitForErrors(attempt));
    auto waited = AdvanceUntil([&] { return double_->Calls(kRegister).size() == attempt + 1; }, 5s);
    ASSERT_TRUE(waited.has_value()) << attempt;
    EXPECT_GE(*waited, 200ms) << attempt;
  }
  EXPECT_EQ(inbox.Errors()[0].what(), std::string("failed to obtain subscription ID: failed to receive first message "
                                                  "on telemetry receive stream: rpc error: code = 14 desc = down"));
  ASSERT_TRUE(double_->Push(kRegister, Subscribed(R"({"subscriberId": "id-4"})")).has_value());
  ASSERT_TRUE(double_->WaitForCalls(kRequest, 1, 10s));
  Deliver(inbox, 1);
  cancel();
}

// After eight refusals a wait may reach 51.2 s; the successful "subscribe"
// that follows starts the back-off again, so the redial after a strike comes
// after the first wait, 200 ms.
TEST_F(TelemetryClientTest, ASuccessfulSubscribeStartsTheBackoffAgain) {
  constexpr std::size_t kRefusals = 8;
  for (std::size_t i = 0; i < kRefusals; ++i) {
    ASSERT_TRUE(double_->FailNext(kRegister, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).has_value());
  }
  Inbox inbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(client_->Subscribe(ctx, Remote(), inbox.Callback()).has_value());
  ASSERT_TRUE(AdvanceUntil([&] { return double_->Calls(kRegister).size() == kRefusals + 1; }, 120s, 500ms));
  ASSERT_TRUE(double_->Push(kRegister, Subscribed(R"({"subscriberId": "id-1"})")).has_value());
  ASSERT_TRUE(double_->WaitForCalls(kRequest, 1, 10s));
  Deliver(inbox, 1);
  clock_.Advance(kWatchdogTimeout);
  ASSERT_TRUE(double_->WaitForReceived(kRequest, 2, 10s)) << "the strike unsubscribes";
  auto waited = AdvanceUntil([&] { return double_->Calls(kRegister).size() == kRefusals + 2; }, 60s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_GE(*waited, 200ms);
  EXPECT_LE(*waited, 1s) << "the wait did not start again from 200 ms";
  cancel();
}

// The end of the caller's context while routing: the cancellation error
// once, one last "unsubscribe" with the subscription's identity, and no new
// stream.
TEST_F(TelemetryClientTest, TheEndOfTheContextUnsubscribesOnceAndStops) {
  Inbox inbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Subscribe(ctx, Remote(), inbox, "id-9");
  Deliver(inbox, 1);

  cancel();
  ASSERT_TRUE(Eventually([&] { return client_->Subscriptions() == 0; }, 10s));
  const auto errors = inbox.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].is(core::ErrCanceled)) << errors[0].what();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].subscriberid(), "id-9");
  EXPECT_EQ(requests[1].requestedactions(0).operation(), "unsubscribe");
  const auto unsubscribe = double_->Calls(kRequest).at(1);
  EXPECT_EQ(unsubscribe.Metadata("r-cs"), "me");
  EXPECT_EQ(unsubscribe.Metadata("r-p"), "proj");
  EXPECT_EQ(unsubscribe.Metadata("r-s"), "");
  EXPECT_TRUE(double_->WaitForOpenStreams(kRegister, 0, 10s));
  clock_.Advance(2min);
  EXPECT_EQ(double_->Calls(kRegister).size(), 1u) << "no redial after the end";
}

// Destroying the client ends its subscriptions the same way.
TEST_F(TelemetryClientTest, DestroyingTheClientEndsItsSubscriptions) {
  Inbox inbox;
  Subscribe(Context::Background(), Remote(), inbox);
  client_.reset();
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Requests().back().requestedactions(0).operation(), "unsubscribe");
}

}  // namespace
}  // namespace tarvo::clientkit::telemetry

// The whole road in the test process: a feed component's source, the
// outward router, the subscription manager, the sender with its workers,
// caches and dispatches, and the platform double's gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib/auth/auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/feed/definition.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kUnary = "/marmalade.v1.TelemetryGateway/SendTelemetryMessage";
constexpr const char* kSenderKey = "telemetry-sender:telemetry-sender";

// The robot identity holder of the test agent: one identity with a token.
class PlainAuther final : public auth::Auther {
 public:
  explicit PlainAuther(std::shared_ptr<auth::RobotIdentity> id) : id_(std::move(id)) {}
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return id_; }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::RobotIdentity> id_;
};

marmalade::v1::ConfigMessage Config(const std::string& operation, std::vector<std::string> sources = {}) {
  marmalade::v1::ConfigMessage message;
  auto* action = message.add_requestedactions();
  action->set_operation(operation);
  for (auto& source : sources) {
    action->add_sources(std::move(source));
  }
  return message;
}

// A source as its component sees it: without "/feed/".
std::string Local(const std::string& source) { return source.substr(std::string("/feed/").size()); }

class SenderEndToEnd : public ::testing::Test {
 protected:
  void Boot(const json& sender_settings) {
    auto started = AgentHarness::Start({.kinds = {kinds::feed::Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    registry::Register(agent_->context(), std::make_shared<PlainAuther>(auth::NewRobotIdentity(
                                              AgentHarness::kCallsign, AgentHarness::kProject, "", "token-1", "")));
    json settings = sender_settings;
    settings["address"] = agent_->platform().grpc_address();
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data", "pose"}}}}},
                                    {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("feed:feed", "running"));
    ASSERT_TRUE(agent_->WaitForState(kSenderKey, "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  Status Push(const marmalade::v1::ConfigMessage& message) { return agent_->platform().Push(kRegister, message); }

  std::vector<std::string> Subscribers() {
    auto responses = agent_->Call("feed", "subscribers", "{}");
    if (!responses || responses->empty()) {
      return {};
    }
    return json::parse(responses->front().Payload).value("subscribers", std::vector<std::string>{});
  }

  void Publish(const std::string& topic, int n) {
    auto published = agent_->Call("feed", "publish", json{{"topic", topic}, {"n", n}}.dump());
    ASSERT_TRUE(published.has_value());
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SenderEndToEnd, SubscribedTelemetryReachesTheGatewayPerSource) {
  Boot({{"brokerHeartbeatTimeout", "10s"}});
  const std::string streamed = "/feed/data?dqp=FIFO&ttl=1m&compress=none";
  const std::string unary = "/feed/pose?dqp=FIFO&ttl=1m&txp=UNARY";
  ASSERT_TRUE(Push(Config("noop")).has_value());
  ASSERT_TRUE(Push(Config("subscribe", {streamed, unary})).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 2; }, kTestWait));

  for (int n = 0; n < 5; ++n) {
    Publish("data", n);
    Publish("pose", 100 + n);
  }
  auto& platform = agent_->platform();
  ASSERT_TRUE(platform.WaitForReceived(kStream, 5, kTestWait));
  ASSERT_TRUE(platform.WaitForReceived(kUnary, 5, kTestWait));
  const auto on_stream = platform.Received<marmalade::v1::TelemetryMessage>(kStream);
  const auto by_unary = platform.Received<marmalade::v1::TelemetryMessage>(kUnary);
  ASSERT_EQ(on_stream.size(), 5u);
  ASSERT_EQ(by_unary.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(on_stream[i].source(), streamed);
    EXPECT_EQ(on_stream[i].seq(), i);
    EXPECT_EQ(json::parse(on_stream[i].payload()), (json{{"n", i}}));
    EXPECT_EQ(on_stream[i].meta().at("encoding"), "JSON");
    EXPECT_EQ(on_stream[i].meta().at("ttl"), "1m0s");
    EXPECT_FALSE(on_stream[i].meta().at("t.tx.out").empty());
    EXPECT_EQ(by_unary[i].source(), unary);
    EXPECT_EQ(by_unary[i].seq(), i);
    EXPECT_EQ(json::parse(by_unary[i].payload()), (json{{"n", 100 + i}}));
  }
  EXPECT_EQ(platform.Calls(kStream).size(), 1u);  // one stream carries the source
  // The calls carry the robot's identity metadata.
  const auto calls = platform.Calls(kUnary);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Metadata("r-cs"), AgentHarness::kCallsign);
  EXPECT_EQ(calls[0].Metadata("r-p"), AgentHarness::kProject);

  // "unsubscribe" withdraws the source from the subscription manager.
  ASSERT_TRUE(Push(Config("unsubscribe", {unary})).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers() == std::vector<std::string>{Local(streamed)}; }, kTestWait));
}

TEST_F(SenderEndToEnd, RecordingKeepsTheSourceUntilItStopsAndBadOpcodesChangeNothing) {
  Boot({{"brokerHeartbeatTimeout", "10s"}});
  const std::string source = "/feed/data?dqp=FIFO&ttl=1m";
  ASSERT_TRUE(Push(Config("noop")).has_value());
  // Unknown opcodes (also in the wrong case) are logged; the other actions apply.
  marmalade::v1::ConfigMessage mixed = Config("Subscribe", {source});
  auto* record = mixed.add_requestedactions();
  record->set_operation("record");
  record->add_sources(source);
  ASSERT_TRUE(Push(mixed).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"unknown opcode on telemetry config stream", "Subscribe"}));
  ASSERT_TRUE(Eventually([&] { return Subscribers() == std::vector<std::string>{Local(source)}; }, kTestWait));
  // Recorded, not sent.
  Publish("data", 1);
  ASSERT_TRUE(Push(Config("subscribe", {source})).has_value());
  ASSERT_TRUE(agent_->platform().WaitForReceived(kStream, 1, kTestWait));
  // Not dispatching any more, but still recording: stays subscribed.
  ASSERT_TRUE(Push(Config("unsubscribe", {source})).has_value());
  ASSERT_TRUE(Push(Config("noop")).has_value());
  EXPECT_FALSE(Eventually([&] { return Subscribers().empty(); }, 1s));
  ASSERT_TRUE(Push(Config("stop_record", {source})).has_value());
  EXPECT_TRUE(Eventually([&] { return Subscribers().empty(); }, kTestWait));
}

TEST_F(SenderEndToEnd, WithoutNoopTheWatchdogEndsTheStreamAndWorkersPauseUntilItIsBack) {
  Boot({{"brokerHeartbeatTimeout", "2s"}});
  auto& platform = agent_->platform();
  // No message yet: one poke at half the watchdog period.
  ASSERT_TRUE(
      platform.FailNext(kUnary, grpc::Status(grpc::StatusCode::NOT_FOUND, "no receiver registered for this source")));
  ASSERT_TRUE(platform.WaitForCalls(kUnary, 1, kTestWait));
  const auto pokes = platform.Received<marmalade::v1::TelemetryMessage>(kUnary);
  ASSERT_EQ(pokes.size(), 1u);
  EXPECT_EQ(pokes[0].source(), "/tarvo/poke-upstream");

  const std::string source = "/feed/data?dqp=FIFO&ttl=1m&txp=UNARY";
  ASSERT_TRUE(Push(Config("subscribe", {source})).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));
  // Nothing feeds the watchdog: the stream is given up and registered anew.
  ASSERT_TRUE(agent_->WaitForLogged({"subscription stream watchdog strike"}));
  ASSERT_TRUE(platform.WaitForCalls(kRegister, 2, kTestWait));
  // Meanwhile the worker is paused: what is published waits.
  for (int n = 0; n < 3; ++n) {
    Publish("data", n);
  }
  EXPECT_EQ(platform.Received<marmalade::v1::TelemetryMessage>(kUnary).size(), 1u);
  // The next message makes the stream healthy again and the backlog goes, once.
  ASSERT_TRUE(Push(Config("noop")).has_value());
  ASSERT_TRUE(platform.WaitForReceived(kUnary, 4, kTestWait));
  auto received = platform.Received<marmalade::v1::TelemetryMessage>(kUnary);
  ASSERT_EQ(received.size(), 4u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(received[1 + n].seq(), static_cast<std::uint64_t>(n));
  }
}

// A persisted source through 30 s of link loss: first cut (both sides
// reset), then stalled (sockets open, nothing forwarded, so keepalive and
// the watchdog must notice). Every message handed to the sender reaches
// the gateway in the end; duplicates are allowed.
TEST_F(SenderEndToEnd, APersistedSourceLosesNothingWhileTheLinkIsCutOrStalled) {
  auto agent = AgentHarness::Start({.kinds = {kinds::feed::Definition()}, .timing = {}});
  ASSERT_TRUE(agent.has_value());
  auto link = tarvo::testing::TcpRelay::Start((*agent)->platform().grpc_port());
  ASSERT_TRUE(link.has_value());
  agent_ = std::move(*agent);
  // The agent's cache directory, where persisted sources keep their files.
  std::filesystem::create_directories(agent_->directory().file("cache"));
  registry::Register(agent_->context(), std::make_shared<PlainAuther>(auth::NewRobotIdentity(
                                            AgentHarness::kCallsign, AgentHarness::kProject, "", "token-1", "")));
  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data"}}}}},
                                  {{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", (*link)->address()}, {"brokerHeartbeatTimeout", "2s"}}}}})
                  .has_value());
  ASSERT_TRUE(agent_->WaitForState(kSenderKey, "running"));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));

  // The platform keeps the stream alive with "noop" more often than 2 s.
  std::atomic<bool> done{false};
  std::thread heartbeat([&] {
    while (!done) {
      (void)Push(Config("noop"));
      std::this_thread::sleep_for(500ms);
    }
  });
  const std::string source = "/feed/data?dqp=FIFO&ttl=10m&persist";
  ASSERT_TRUE(Push(Config("subscribe", {source})).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));

  // A producer at a fixed rate for the whole time.
  std::atomic<int> published{0};
  std::thread producer([&] {
    while (!done) {
      auto sent = agent_->Call("feed", "publish", json{{"topic", "data"}, {"n", published.load()}}.dump());
      if (sent.has_value()) {
        ++published;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(2s);
  (*link)->Cut();
  std::this_thread::sleep_for(10s);
  (*link)->Restore();
  std::this_thread::sleep_for(2s);
  (*link)->Stall();
  std::this_thread::sleep_for(20s);
  (*link)->Restore();
  std::this_thread::sleep_for(2s);
  done = true;
  producer.join();
  heartbeat.join();
  const int total = published.load();
  ASSERT_GT(total, 100);

  auto missing = [&] {
    std::set<std::uint64_t> seen;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kUnary)) {
      if (m.source() == source) {
        seen.insert(m.seq());
      }
    }
    std::vector<std::uint64_t> gaps;
    for (std::uint64_t seq = 0; seq < static_cast<std::uint64_t>(total); ++seq) {
      if (!seen.contains(seq)) {
        gaps.push_back(seq);
      }
    }
    return gaps;
  };
  // Keep the stream healthy while the backlog drains.
  std::atomic<bool> drained{false};
  std::thread keepalive([&] {
    while (!drained) {
      (void)Push(Config("noop"));
      std::this_thread::sleep_for(500ms);
    }
  });
  const bool complete = Eventually([&] { return missing().empty(); }, 90s);
  drained = true;
  keepalive.join();
  const auto gaps = missing();
  EXPECT_TRUE(complete) << gaps.size() << " of " << total << " missing, first " << (gaps.empty() ? 0 : gaps[0]);
  // Nothing went by stream: a persisted source is sent by unary calls.
  EXPECT_TRUE(agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream).empty());
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender

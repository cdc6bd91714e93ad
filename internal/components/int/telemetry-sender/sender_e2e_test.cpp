// The whole road in the test process: a feed component's source, the
// outward router, the subscription manager, the sender with its workers,
// caches and dispatches, and the platform double's gateway.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/auth/auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/feed/definition.h"
#include "testing/support/child_agent.h"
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

// Subscribed the way the other end-to-end tests subscribe, the stream is kept
// alive as the platform keeps it: it outlives several watchdog periods and
// what is published all the while arrives.
TEST_F(SenderEndToEnd, APlatformThatSubscribedKeepsTheStreamPastTheWatchdog) {
  Boot({{"brokerHeartbeatTimeout", "3s"}});
  auto& platform = agent_->platform();
  ASSERT_TRUE(platform.WaitForOpenStreams(kRegister, 1, kTestWait));
  ASSERT_TRUE(platform.PushTelemetryConfig("subscribe", {"/feed/data?dqp=FIFO&ttl=1m&txp=UNARY"}).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));
  const auto until = std::chrono::steady_clock::now() + 7s;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    Publish("data", n++);
    std::this_thread::sleep_for(250ms);  // publishing over real time is what this test is about
  }
  EXPECT_EQ(agent_->Logged({"subscription stream watchdog strike"}), 0u);
  EXPECT_EQ(platform.Calls(kRegister).size(), 1u);
  ASSERT_TRUE(Eventually(
      [&] {
        std::size_t data = 0;
        for (const auto& m : platform.Received<marmalade::v1::TelemetryMessage>(kUnary)) {
          data += m.source().starts_with("/feed/data") ? 1 : 0;
        }
        return data == static_cast<std::size_t>(n);
      },
      kTestWait));
}

// A subscribed persisted source whose cache file is damaged: the file is
// kept aside, a fresh one takes its place, and the source delivers.
TEST_F(SenderEndToEnd, ADamagedCacheFileOfALiveSourceIsReplacedAndTheSourceDelivers) {
  Boot(json::object());
  const std::string cache_dir = agent_->directory().file("cache");
  std::filesystem::create_directories(cache_dir);
  const std::string source = "/feed/data?dqp=FIFO&ttl=10m&persist";
  const std::string damaged = "this is no store file\r\n";
  tarvo::testing::WriteFile(cache_dir + "/" + telemetry_cache::CacheFileName(kSenderKey, source), damaged);
  ASSERT_TRUE(Push(Config("subscribe", {source})).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));
  for (int n = 0; n < 5; ++n) {
    Publish("data", n);
  }
  auto delivered = [&] {
    std::set<std::uint64_t> seen;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kUnary)) {
      if (m.source() == source) {
        seen.insert(m.seq());
      }
    }
    return seen.size();
  };
  ASSERT_TRUE(Eventually([&] { return delivered() == 5; }, kTestWait)) << delivered() << " delivered";
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(cache_dir)) {
    if (entry.path().filename().string().starts_with("telemetry_error_")) {
      kept.push_back(tarvo::testing::ReadFile(entry.path().string()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

// A persisted source through link loss: first cut (both sides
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
  // The cut lasts until the sender has tried to connect again and been
  // reset; the stall until keepalive has given up the connection that no
  // longer moves (within 10 s, dialer.h) and the sender has dialed again,
  // which the stalled link accepts and holds. Messages are produced all the
  // while, and for 2 s before, between and after the outages.
  std::this_thread::sleep_for(2s);
  const std::size_t before_cut = (*link)->Accepted();
  (*link)->Cut();
  const bool retried = Eventually([&] { return (*link)->Accepted() > before_cut; }, kTestWait);
  (*link)->Restore();
  const bool reopened = agent_->platform().WaitForCalls(kRegister, 2, kTestWait);
  std::this_thread::sleep_for(2s);
  const std::size_t before_stall = (*link)->Accepted();
  (*link)->Stall();
  const bool redialed = Eventually([&] { return (*link)->Accepted() > before_stall; }, 60s);
  (*link)->Restore();
  std::this_thread::sleep_for(2s);
  done = true;
  producer.join();
  heartbeat.join();
  ASSERT_TRUE(retried) << "no connection attempt through the cut link";
  ASSERT_TRUE(reopened) << "no stream after the cut";
  ASSERT_TRUE(redialed) << "the stalled connection was never given up";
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

// A subscription's TTL of 2,100,000 hours on a persisted source: added to
// the time a message is created it passes what a time point holds, and the
// messages used to be taken for expired and never sent. Every one arrives.
TEST_F(SenderEndToEnd, APersistedSourceWithAHugeTTLDeliversEveryMessage) {
  Boot({{"brokerHeartbeatTimeout", "10s"}});
  std::filesystem::create_directories(agent_->directory().file("cache"));
  const std::string source = "/feed/data?dqp=FIFO&ttl=2100000h&persist";
  ASSERT_TRUE(Push(Config("noop")).has_value());
  ASSERT_TRUE(Push(Config("subscribe", {source})).has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));
  constexpr int kMessages = 100;
  for (int n = 0; n < kMessages; ++n) {
    Publish("data", n);
  }
  auto& platform = agent_->platform();
  const auto delivered = [&] {
    std::set<std::uint64_t> seqs;
    for (const auto& m : platform.Received<marmalade::v1::TelemetryMessage>(kUnary)) {
      if (m.source() == source) {
        seqs.insert(m.seq());
      }
    }
    return seqs;
  };
  EXPECT_TRUE(Eventually([&] { return delivered().size() == kMessages; }, kTestWait))
      << delivered().size() << " of " << kMessages << " delivered";
}

// ---------------------------------------------------------------------------
// SIGKILL and restart. The test program runs itself again as the agent: the
// child below is the whole agent of the cases above (registry, router,
// subscription manager, sender, a feed publishing at a fixed rate) on a cache
// directory that outlives it; the double stays in the parent. The child writes
// every message it reports cached to a file, one write(2) per line, so a kill
// loses none of those lines.

constexpr const char* kChildDir = "TARVO_SENDER_CHILD_DIR";
constexpr const char* kChildAddress = "TARVO_SENDER_CHILD_ADDRESS";
constexpr const char* kChildRun = "TARVO_SENDER_CHILD_RUN";
constexpr const char* kPersisted = "/feed/data?dqp=FIFO&ttl=10m&persist";
// Published values of run r are r * kRunStride + i, so an arrival tells which
// run cached it even when a restarted worker numbers from 0 again.
constexpr int kRunStride = 100000;
constexpr int kPublishesPerRun = 300;

// The "seq" field of a log line's field text.
std::optional<std::uint64_t> SeqField(std::string_view fields) {
  constexpr std::string_view kKey = "\"seq\":";
  const auto at = fields.find(kKey);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t seq = 0;
  const char* begin = fields.data() + at + kKey.size();
  const auto [end, error] = std::from_chars(begin, fields.data() + fields.size(), seq);
  if (error != std::errc() || end == begin) {
    return std::nullopt;
  }
  return seq;
}

// Not a test of its own: the agent of SenderRestart, started by it with the
// environment above and ended by SIGKILL.
TEST(SenderRestartChild, DISABLED_CachesAndSendsUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  const char* address = std::getenv(kChildAddress);
  const char* run_text = std::getenv(kChildRun);
  if (dir == nullptr || address == nullptr || run_text == nullptr) {
    GTEST_SKIP() << "runs only as the child of SenderRestart";
  }
  const int run = std::atoi(run_text);
  const std::string base = dir;
  const int lines = ::open((base + "/cached.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lines, 0);
  auto agent = AgentHarness::Start({.kinds = {kinds::feed::Definition()}, .timing = {}}, base + "/cache");
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  dependency::Get<tenant_logger::TenantLogger>((*agent)->context())
      ->AddRootHook([lines, run](const logging::Event& event, logging::Severity, std::string_view message) {
        if (message != "added new msg to queue") {
          return;
        }
        if (auto seq = SeqField(event.field_text())) {
          const std::string line = fmt::format("{} {}\n", run, *seq);
          (void)!::write(lines, line.data(), line.size());
        }
      });
  registry::Register((*agent)->context(), std::make_shared<PlainAuther>(auth::NewRobotIdentity(
                                              AgentHarness::kCallsign, AgentHarness::kProject, "", "token-1", "")));
  // Level 6 (trace) for the sender: the cached lines are trace lines.
  ASSERT_TRUE(
      (*agent)
          ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data"}}}}},
                          {{"id", "telemetry-sender"},
                           {"enabled", true},
                           {"settings", {{"address", address}, {"brokerHeartbeatTimeout", "10s"}, {"logLevel", 6}}}}})
          .has_value());
  ASSERT_TRUE((*agent)->WaitForState("feed:feed", "running"));
  for (int i = 0; i < kPublishesPerRun; ++i) {
    (void)(*agent)->Call("feed", "publish", json{{"topic", "data"}, {"n", run * kRunStride + i}}.dump());
    std::this_thread::sleep_for(20ms);
  }
  tarvo::testing::WriteFile(base + "/published-" + std::to_string(run), "");
  // Sending on until the parent ends the run; bounded if it never does.
  std::this_thread::sleep_for(120s);
  ::close(lines);
}

// (run, seq) of every line the children wrote.
std::set<std::pair<int, std::uint64_t>> CachedLines(const std::string& path) {
  std::set<std::pair<int, std::uint64_t>> cached;
  std::istringstream in(tarvo::testing::ReadFile(path));
  int run = 0;
  std::uint64_t seq = 0;
  while (in >> run >> seq) {
    cached.emplace(run, seq);
  }
  return cached;
}

// A persisted source while its agent is killed with SIGKILL at random moments
// and started again: every message the worker reported cached reaches the
// gateway in the end (duplicates allowed), the ones a kill left unsent from
// the file the next run reopens.
TEST(SenderRestart, EveryCachedMessageOfAPersistedSourceArrivesThroughKillsAndRestarts) {
  tarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("cache"));
  std::filesystem::create_directories(dir.file("tmp"));
  auto started = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(started.has_value());
  auto& platform = **started;
  // The children reach the double through a relay, so that a run can be
  // killed with a backlog in its file.
  auto link = tarvo::testing::TcpRelay::Start(platform.grpc_port());
  ASSERT_TRUE(link.has_value());
  std::atomic<bool> done{false};
  std::thread heartbeat([&] {
    while (!done) {
      (void)platform.Push(kRegister, Config("noop"));
      std::this_thread::sleep_for(500ms);
    }
  });
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const std::string lines = dir.file("cached.txt");
  auto cached_in = [&](int run) {
    std::size_t n = 0;
    for (const auto& [r, seq] : CachedLines(lines)) {
      n += r == run ? 1 : 0;
    }
    return n;
  };
  // What arrived of the source, as (run, seq).
  auto arrived = [&] {
    std::set<std::pair<int, std::uint64_t>> seen;
    for (const auto& m : platform.Received<marmalade::v1::TelemetryMessage>(kUnary)) {
      if (m.source() != kPersisted) {
        continue;
      }
      const auto payload = json::parse(m.payload(), nullptr, false);
      if (payload.is_object() && payload.contains("n")) {
        seen.emplace(payload["n"].get<int>() / kRunStride, m.seq());
      }
    }
    return seen;
  };
  auto missing = [&] {
    const auto seen = arrived();
    std::vector<std::pair<int, std::uint64_t>> gaps;
    for (const auto& line : CachedLines(lines)) {
      if (!seen.contains(line)) {
        gaps.push_back(line);
      }
    }
    return gaps;
  };

  constexpr int kKills = 3;
  std::size_t left_by_kills = 0;
  for (int run = 0; run <= kKills; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    const std::size_t registered = platform.Calls(kRegister).size();
    tarvo::testing::ChildAgent child("SenderRestartChild.DISABLED_CachesAndSendsUntilKilled", dir.path(),
                                     {{kChildDir, dir.path()},
                                      {kChildAddress, (*link)->address()},
                                      {kChildRun, std::to_string(run)}},
                                     dir.file(fmt::format("child-{}.log", run)));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(platform.WaitForCalls(kRegister, registered + 1, 60s))
        << tarvo::testing::ReadFile(dir.file(fmt::format("child-{}.log", run)));
    ASSERT_TRUE(platform.Push(kRegister, Config("subscribe", {kPersisted})).has_value());
    ASSERT_TRUE(Eventually([&] { return cached_in(run) > 0; }, 60s))
        << tarvo::testing::ReadFile(dir.file(fmt::format("child-{}.log", run)));
    if (run == kKills) {
      // The last run is left alone until it has published everything and all
      // of it has arrived, then killed too, so that the file of cached lines
      // is final when it is checked.
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.file(fmt::format("published-{}", run))); }, 60s));
      EXPECT_TRUE(Eventually([&] { return missing().empty(); }, 120s));
      ASSERT_TRUE(child.Kill()) << "the child ended before it was killed";
      const auto gaps = missing();
      EXPECT_TRUE(gaps.empty()) << gaps.size() << " cached but never arrived"
                                << (gaps.empty() ? std::string()
                                                 : fmt::format(", first run {} seq {}", gaps[0].first, gaps[0].second));
      break;
    }
    // A random moment while the producer runs (it publishes for 6 s or more).
    // Runs 0 and 2 first lose the link (reset), so that their files hold
    // entries not yet sent when they die; run 1 dies with the link up.
    auto pause = [&](int from_ms, int to_ms) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(from_ms, to_ms)(random)));
    };
    pause(0, 1500);
    const bool cut = run != 1;
    if (cut) {
      (*link)->Cut();
      pause(500, 2500);
    }
    ASSERT_TRUE(child.Kill()) << "the child ended before it was killed";
    if (cut) {
      (*link)->Restore();
    }
    left_by_kills += missing().size();
  }
  done = true;
  heartbeat.join();
  // Every run cached something.
  for (int run = 0; run <= kKills; ++run) {
    EXPECT_GT(cached_in(run), 0u) << run;
  }
  // The runs that lost the link died with entries still to send, so the
  // later runs had to send them from the files they reopened.
  EXPECT_GT(left_by_kills, 0u);
  RecordProperty("left_unsent_by_kills", static_cast<int>(left_by_kills));
  std::printf("cached %zu, left unsent by the kills %zu\n", CachedLines(lines).size(), left_by_kills);
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender

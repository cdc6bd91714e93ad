// The load-test component end to end on the agent harness: its spawners
// through the telemetry sender's stream to the platform double, its services
// as the inward service router calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/load-test/component.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"

namespace tarvo::kinds::load_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kKey = "load-test:load-test";
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";

class LoadTestEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  // The settings of the telemetry sender, diag-host and the load test.
  bool Push(const json& settings, const std::string& version = "1") {
    return agent_
        ->PushSettings({{{"id", "telemetry-sender"},
                         {"enabled", true},
                         {"settings", {{"address", agent_->platform().grpc_address()}}}},
                        {{"id", "diag-host"}, {"enabled", true}, {"settings", json::object()}},
                        {{"id", "load-test"}, {"enabled", true}, {"settings", settings}}},
                       version)
        .has_value();
  }
  void Start(const json& settings) {
    ASSERT_TRUE(Push(settings));
    ASSERT_TRUE(agent_->WaitForState(kKey, "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    // The services go in once Run has begun.
    ASSERT_TRUE(Eventually([&] { return Final("test", R"({"returnCount":0})").first == types::CallableStatusSuccess; }));
  }

  // The final response of a call: its status and message or payload.
  std::pair<types::CallableResultStatus, std::string> Final(const std::string& service, const std::string& payload,
                                                            std::vector<types::CallableResponse>* all = nullptr) {
    auto responses = agent_->Call("load-test", service, payload);
    if (!responses || responses->empty()) {
      return {types::CallableStatusFailed, "no response"};
    }
    if (all != nullptr) {
      *all = *responses;
    }
    const auto& last = responses->back();
    return {last.Status, last.Status == types::CallableStatusSuccess ? last.Payload : last.Msg};
  }

  // The platform subscribes to the spawner's topic (a query of its own
  // allowed, "s1?enc=RAW").
  bool Subscribe(const std::string& topic) {
    const std::string source =
        "/load-test/" + topic + (topic.find('?') == std::string::npos ? "?" : "&") + "dqp=FIFO&ttl=1m";
    return agent_->platform().PushTelemetryConfig("subscribe", {source}).has_value();
  }
  // The schema of an advertised topic, as "getTelemetry" lists it; empty
  // when it is not advertised.
  std::string SchemaOf(const std::string& topic) {
    const auto [status, listed] = Final("getTelemetry", R"({"query":{"type":1}})");
    if (status != types::CallableStatusSuccess) {
      return "";
    }
    const json topics = json::parse(listed, nullptr, false);
    return topics.is_object() && topics.contains(topic) ? topics[topic].value("schema", "") : "";
  }
  std::vector<std::string> Texts(const std::string& topic) {
    return ::tarvo::testing::ReceivedTextsOn(agent_->platform(), "load-test", topic);
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(LoadTestEndToEnd, ASpawnerSendsItsCountToEachSubscriptionAndItsFieldsAloneInRaw) {
  const json s1 = {{"sendInterval", "100ms"}, {"bytesPerField", 8}, {"numberOfFields", 2}, {"packetCount", 3}};
  ASSERT_NO_FATAL_FAILURE(Start({{"spawners", {{"s1", s1}}}}));
  // The spawner's ticks are the test's from here: each message is built at
  // its tick, and the subscription's rate gate (the spawner's interval, a
  // tenth of it early allowed) takes every one. On the real clock a loaded
  // machine may run the first tick late; the cadence starts from that
  // message, and the next tick, on time, comes too early for it and is
  // rightly dropped.
  ScopedManualClock clock;
  const auto seqs = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& text : Texts("s1")) {
      out.push_back(json::parse(text).at("seq").get<std::uint64_t>());
    }
    return out;
  };
  // Once the spawner has started for the started-th time, moves the clock by
  // one period once its ticker is armed for it, and waits for what that tick
  // sends to reach the platform.
  const auto tickUntil = [&](std::size_t started, const std::function<bool()>& arrived) {
    if (!agent_->WaitForLogged({"starting load test data spawner", "\"name\":\"s1\""}, started) ||
        !clock.WaitForArmed(clock.steady_now() + 100ms)) {
      return false;
    }
    clock.Advance(100ms);
    return Eventually(arrived, kTestWait);
  };
  const auto count = [&](std::size_t n) { return [&, n] { return seqs().size() >= n; }; };
  ASSERT_TRUE(Subscribe("s1"));
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(tickUntil(1, count(n))) << n << " " << ::testing::PrintToString(Texts("s1"));
  }
  const auto before = time::Now();
  for (const auto& text : Texts("s1")) {
    const json message = json::parse(text);
    ASSERT_EQ(message.at("dat").size(), 2u) << text;
    for (const char* field : {"f0", "f1"}) {
      auto bytes = strings::Base64Decode(message.at("dat").at(field).get<std::string>());
      ASSERT_TRUE(bytes.has_value()) << text;
      EXPECT_EQ(bytes->size(), 8u) << text;
    }
    EXPECT_LE(message.at("tim").get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  }
  EXPECT_TRUE(agent_->WaitForLogged({"stopped load test data spawner", "\"name\":\"s1\""}));
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{0, 1, 2}));

  // A new subscription starts again at 0.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {"/load-test/s1?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    return Subscribe("s1") &&
           agent_->WaitForLogged({"starting load test data spawner", "\"name\":\"s1\""}, 2, 500ms);
  }));
  for (std::size_t n = 4; n <= 6; ++n) {
    ASSERT_TRUE(tickUntil(2, count(n))) << n << " " << ::testing::PrintToString(Texts("s1"));
  }
  EXPECT_TRUE(agent_->WaitForLogged({"stopped load test data spawner", "\"name\":\"s1\""}, 2));
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{0, 1, 2, 0, 1, 2}));

  // In RAW a message is the fields' bytes alone.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {"/load-test/s1?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Subscribe("s1?enc=RAW"));
  ASSERT_TRUE(tickUntil(3, [&] {
    for (const auto& m : ::tarvo::testing::ReceivedFrom(agent_->platform(), ::tarvo::testing::kTelemetryStream,
                                                        "/load-test/s1")) {
      if (m.source().find("enc=RAW") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  for (const auto& m : ::tarvo::testing::ReceivedFrom(agent_->platform(), ::tarvo::testing::kTelemetryStream,
                                                      "/load-test/s1")) {
    if (m.source().find("enc=RAW") != std::string::npos) {
      EXPECT_EQ(m.payload().size(), 16u);
    }
  }
}

TEST_F(LoadTestEndToEnd, ServicesAddRemoveAndTestWithTheirAnswers) {
  const json s1 = {{"sendInterval", "1s"}, {"bytesPerField", 4}};
  ASSERT_NO_FATAL_FAILURE(Start({{"spawners", {{"s1", s1}}}}));
  const auto fieldsOf = [&](const std::string& topic) { return SchemaOf(topic); };
  ASSERT_NE(fieldsOf("s1").find("\"f0\""), std::string::npos) << fieldsOf("s1");

  // An advertised id keeps its spawner; a new one comes; one bad entry adds
  // nothing at all.
  EXPECT_EQ(Final("addSpawners", R"({"s1":{"sendInterval":"5ms","numberOfFields":3},"s2":{"sendInterval":"2s"}})"),
            std::make_pair(types::CallableStatusSuccess, std::string()));
  EXPECT_EQ(fieldsOf("s1").find("\"f1\""), std::string::npos) << "s1 kept its one field";
  EXPECT_NE(fieldsOf("s2"), "");
  const std::string tooLarge = "spawner big error - message too large";
  struct Refused {
    std::string payload;
    std::string text;
  };
  for (const Refused& r : {Refused{R"({"s3":{"sendInterval":"1s"},"":{"sendInterval":"1s"}})", "spawner error - id is empty"},
                           Refused{R"({"s3":{"sendInterval":"1s"},"bad":{"sendInterval":"0s"}})",
                                   "spawner bad error - invalid send interval"},
                           Refused{R"({"big":{"sendInterval":"1s","numberOfFields":4097}})", tooLarge},
                           Refused{R"({"big":{"sendInterval":"1s","bytesPerField":1099511627776}})", tooLarge},
                           Refused{R"({"big":{"sendInterval":"1s","numberOfFields":4096,"bytesPerField":1025}})", tooLarge},
                           Refused{R"({"big":{"sendInterval":"1s","numberOfFields":2,"bytesPerField":9223372036854775808}})",
                                   tooLarge},
                           Refused{"", "invalid request"},
                           Refused{"not json", "failed to unmarshal request"},
                           Refused{R"({"s3":{"bytesPerField":"many"}})", "failed to unmarshal request"}}) {
    EXPECT_EQ(Final("addSpawners", r.payload), std::make_pair(types::CallableStatusFailed, r.text)) << r.payload;
  }
  EXPECT_EQ(fieldsOf("s3"), "") << "a refused call adds nothing";

  // Removing an unknown id succeeds; removing s2 withdraws its topic.
  EXPECT_EQ(Final("removeSpawners", R"({"spawners":["ghost","s2"]})").first, types::CallableStatusSuccess);
  EXPECT_TRUE(Eventually([&] { return fieldsOf("s2").empty(); }));
  EXPECT_NE(fieldsOf("s1"), "");

  std::vector<types::CallableResponse> all;
  EXPECT_EQ(Final("test", R"({"returnCount":2,"returnPayloadSize":5,"failureMessage":"x"})", &all),
            std::make_pair(types::CallableStatusFailed, std::string("x")));
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(all[i].Status, types::CallableStatusSuccess);
    auto dat = strings::Base64Decode(json::parse(all[i].Payload).at("dat").get<std::string>());
    ASSERT_TRUE(dat.has_value());
    EXPECT_EQ(dat->size(), 5u);
  }
  EXPECT_EQ(Final("test", R"({"returnCount":0})", &all), std::make_pair(types::CallableStatusSuccess, std::string()));
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(Final("test", ""), std::make_pair(types::CallableStatusFailed, std::string("invalid request")));
  EXPECT_EQ(Final("test", R"({"returnCount":"two"})"),
            std::make_pair(types::CallableStatusFailed, std::string("failed to unmarshal request")));
  EXPECT_EQ(Final("test", R"({"returnCount":1,"returnPayloadSize":4194305})"),
            std::make_pair(types::CallableStatusFailed, std::string("invalid request: returnPayloadSize above 4194304")));
  // Progress at a 1 ns interval counts as 1 ms: a few messages, not millions.
  EXPECT_EQ(Final("test", R"({"progressMessage":"busy...","progressInterval":1,"progressDuration":"50ms"})", &all).first,
            types::CallableStatusSuccess);
  EXPECT_LE(all.size(), 60u);
  EXPECT_EQ(Final("diagnostics", "").first, types::CallableStatusFailed) << "no such service";
}

TEST(LoadTestSettings, InvalidConfiguredSpawnersFailTheCreationWithTheirTexts) {
  auto started = AgentHarness::Start();
  ASSERT_TRUE(started.has_value()) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  struct Case {
    json spawner;
    std::string text;
  };
  int version = 0;
  for (const Case& c : {Case{{{"sendInterval", 0}}, "spawner s error - invalid send interval"},
                        Case{{{"sendInterval", "-1s"}}, "spawner s error - invalid send interval"},
                        Case{{{"sendInterval", "1s"}, {"numberOfFields", 1u << 20}}, "spawner s error - message too large"}}) {
    ASSERT_TRUE(agent
                    ->PushSettings({{{"id", "load-test"}, {"enabled", true}, {"settings", {{"spawners", {{"s", c.spawner}}}}}}},
                                   std::to_string(++version))
                    .has_value());
    EXPECT_TRUE(Eventually([&] {
      auto info = agent->Instance(kKey);
      return info && info->LastError.find(c.text) != std::string::npos;
    })) << c.text;
  }
}

// The resident memory of this process.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(LoadTestEndToEnd, TheFastestLargestSpawnerAgainstAStalledPlatformLeavesTheAgentAnswering) {
  const json hard = {{"sendInterval", 1}, {"bytesPerField", 1024}, {"numberOfFields", 4096}};
  ASSERT_NO_FATAL_FAILURE(Start({{"spawners", {{"hard", hard}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto r = agent_->Call("diagnostics", "ping", "", 1s);
    return r && !r->empty() && r->back().Status == types::CallableStatusSuccess;
  }));
  ASSERT_TRUE(agent_->platform().HoldReads(::tarvo::testing::kTelemetryStream, true).has_value());
  ASSERT_TRUE(Subscribe("hard"));
  ASSERT_TRUE(agent_->WaitForLogged({"starting load test data spawner", "\"name\":\"hard\"", "\"period\":\"1ms\""}));
  const std::size_t before = ResidentBytes();
  std::size_t most = before;
  const auto end = std::chrono::steady_clock::now() + 8s;
  int pings = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto asked = std::chrono::steady_clock::now();
    auto r = agent_->Call("diagnostics", "ping", "", 5s);
    ASSERT_TRUE(r.has_value() && !r->empty()) << "ping " << pings;
    EXPECT_EQ(r->back().Status, types::CallableStatusSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "ping " << pings;
    ++pings;
    most = std::max(most, ResidentBytes());
  }
  EXPECT_GT(pings, 0);
  // The spawner makes 4 MiB a millisecond; the road keeps a few of them
  // (and the sanitizer's quarantine keeps what was freed lately, up to
  // 256 MiB): what it holds stays flat.
  EXPECT_LT(most - before, std::size_t{512} << 20)
      << "the spawner's messages pile up in the road: " << ((most - before) >> 20) << " MiB more";
  auto info = agent_->Instance(kKey);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->State, "running");
  ASSERT_TRUE(agent_->platform().HoldReads(::tarvo::testing::kTelemetryStream, false).has_value());
}

}  // namespace
}  // namespace tarvo::kinds::load_test

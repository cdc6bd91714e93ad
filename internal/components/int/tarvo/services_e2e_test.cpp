// The agent's services as the platform calls them: through the double's
// service stream, the agent's service receiver and the inward service router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/diagnostics/cpu_profiler.h"
#include "corelib/diagnostics/server.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/tarvo/records.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::tarvo {
namespace {

using namespace ::tarvo::kinds::service_receiver::testutil;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;

const char* const kServiceStream = ::tarvo::kinds::service_receiver::testutil::kRegister;

class AgentServicesThroughThePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::InstallCpuProfiler();
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    auto& platform = agent_->platform();
    // The platform's time service: the self-test's HTTP check and the clock
    // check ask it.
    platform.rest().Handle("GET", "/time", [](const ::tarvo::testing::HttpRequest&) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch());
      ::tarvo::testing::HttpResponse response;
      response.body = json{{"now", now.count()}}.dump();
      return response;
    });
    time::Default().SetTimeSyncServerAddress(platform.rest().base_url() + "/time");
    // Nothing answers NTP on this port: no public host is ever asked.
    ASSERT_TRUE(dependency::Get<types::Config>(agent_->context())->Set("selftest-ntp-host", "127.0.0.1:9").has_value());
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_->PushSettings({{{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("service-receiver:rx", "running"));
    ASSERT_TRUE(agent_->WaitForState("tarvo:tarvo", "running"));
    // "running" comes before the component's Start has run; the kind reports
    // started only once its services and control handlers are in place.
    ASSERT_TRUE(Eventually([&] { return TarvoState() == types::v1::ComponentStarted; }));
    ASSERT_TRUE(platform.WaitForOpenStreams(kServiceStream, 1, ::tarvo::testing::kTestWait));
    ASSERT_TRUE(platform.Push(kServiceStream, ::tarvo::kinds::service_receiver::testutil::Heartbeat()).has_value());
  }
  void TearDown() override {
    agent_.reset();
    diagnostics::SetCpuProfiler(nullptr);
    time::Default().SetTimeSyncServerAddress("");
  }

  // The state of the agent's tarvo component, or stopped when there is none.
  types::v1::ComponentState TarvoState() {
    types::v1::ComponentState state = types::v1::ComponentStopped;
    dependency::group::GetAll<types::Callable>(agent_->context())([&](const std::shared_ptr<types::Callable>& member) {
      if (member->Root() != "tarvo") {
        return true;
      }
      if (auto component = std::dynamic_pointer_cast<types::v1::Component>(member)) {
        state = component->State();
      }
      return false;
    });
    return state;
  }

  void Call(const std::string& tx, const std::string& service, const std::string& payload) {
    auto header = Header(service, pb::ALL);
    header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
    header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
    header.mutable_source()->mutable_path()->set_component("tarvo");
    ASSERT_TRUE(agent_->platform().Push(kServiceStream, Request(tx, header, payload)).has_value());
  }

  std::vector<std::string> Sent(const std::string& tx) {
    std::vector<pb::ResponseChannelMessage> out;
    for (auto& message : agent_->platform().Received<pb::ResponseChannelMessage>(kServiceStream)) {
      if (!message.has_heartbeat()) {
        out.push_back(std::move(message));
      }
    }
    return Summaries(out, tx);
  }
  // Waits for the call's final result and gives every message about it.
  std::vector<std::string> Finished(const std::string& tx, std::chrono::milliseconds within = ::tarvo::testing::kTestWait) {
    EXPECT_TRUE(Eventually(
        [&] {
          auto sent = Sent(tx);
          return !sent.empty() && sent.back().starts_with("result ");
        },
        within))
        << tx;
    // Never empty, so that a caller's back() names what came instead.
    auto sent = Sent(tx);
    if (sent.empty()) {
      sent.push_back("(nothing about " + tx + ")");
    }
    return sent;
  }
  static std::vector<std::string> Returns(const std::vector<std::string>& summaries) {
    std::vector<std::string> out;
    for (const auto& s : summaries) {
      if (s.starts_with("return ")) {
        out.push_back(s.substr(7));
      }
    }
    return out;
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(AgentServicesThroughThePlatform, PingAndTestAnswerOnce) {
  const auto before = UnixNanos(time::Now());
  Call("p1", "agent/ping", "");
  Call("t1", "agent/test", R"({"a":1})");
  const auto ping = Returns(Finished("p1"));
  ASSERT_EQ(ping.size(), 1u);
  const auto stamp = json::parse(ping.front()).at("timestamp").get<std::int64_t>();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, UnixNanos(time::Now()));
  EXPECT_EQ(Finished("p1").back(), "result COMPLETE_SUCCESS");
  EXPECT_EQ(Returns(Finished("t1")), std::vector<std::string>{R"({"a":1})"});
}

TEST_F(AgentServicesThroughThePlatform, ResetRefusesBadNamesAndRestartsARunningComponent) {
  Call("r1", "agent/component-manager/reset", R"({"name":"tarvo"})");
  Call("r2", "agent/component-manager/reset", R"({"name":"component:name"})");
  Call("r3", "agent/component-manager/reset", "not json");
  auto r1 = Finished("r1");
  EXPECT_NE(r1.back().find("invalid component name"), std::string::npos) << r1.back();
  EXPECT_TRUE(Returns(r1).empty());
  auto r2 = Finished("r2");
  EXPECT_NE(r2.back().find("component:name is not a registered component"), std::string::npos) << r2.back();
  auto r3 = Finished("r3");
  EXPECT_NE(r3.back().find("invalid JSON in the request"), std::string::npos) << r3.back();
  EXPECT_TRUE(Returns(r3).empty());

  Call("r4", "agent/component-manager/reset", R"({"name":"service-router-in:service-router-in"})");
  auto r4 = Finished("r4");
  EXPECT_EQ(Returns(r4), std::vector<std::string>{"reset service-router-in:service-router-in"});
}

TEST_F(AgentServicesThroughThePlatform, ResettingItselfEndsTheCallAndTheComponentComesBack) {
  Call("self", "agent/component-manager/reset", R"({"name":"tarvo:tarvo"})");
  // The call ends (answered or given up by the receiver once its callee went)
  // and the component runs again and answers.
  ASSERT_TRUE(Eventually([&] {
    auto sent = Sent("self");
    return !sent.empty() && sent.back().starts_with("result ");
  }));
  ASSERT_TRUE(agent_->WaitForState("tarvo:tarvo", "running"));
  ASSERT_TRUE(Eventually([&] {
    auto r = agent_->Call("tarvo", "agent/ping", "");
    return r.has_value() && !r->empty() && r->back().Status == types::CallableStatusSuccess;
  }));
}

// The receiver that carries the answer is the one reset: the answer still
// arrives, then the receiver comes back with a new stream.
TEST_F(AgentServicesThroughThePlatform, ResettingTheReceiverThatCarriesTheCallAnswersFirst) {
  Call("rx", "agent/component-manager/reset", R"({"name":"service-receiver:rx"})");
  const auto sent = Finished("rx");
  EXPECT_EQ(Returns(sent), std::vector<std::string>{"reset service-receiver:rx"}) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent.back(), "result COMPLETE_SUCCESS");
  // A call sent while the old stream is still closing may be lost with it:
  // one ping a second until one is answered.
  bool answered = false;
  for (int attempt = 0; attempt < 15 && !answered; ++attempt) {
    const std::string tx = "after-" + std::to_string(attempt);
    ASSERT_TRUE(agent_->platform().Push(kServiceStream, ::tarvo::kinds::service_receiver::testutil::Heartbeat()).has_value());
    Call(tx, "agent/ping", "");
    answered = Eventually(
        [&] {
          auto after = Sent(tx);
          return !after.empty() && after.back() == "result COMPLETE_SUCCESS";
        },
        1s);
  }
  EXPECT_TRUE(answered) << "the receiver did not come back";
  EXPECT_TRUE(agent_->WaitForState("service-receiver:rx", "running"));
}

TEST_F(AgentServicesThroughThePlatform, SelfTestOfTimeSyncAnswersTextAfterProgress) {
  Call("s1", "agent/selfTest", R"({"format":"TEXT","tests":["timesync"]})");
  const auto sent = Finished("s1", 30s);
  const auto returns = Returns(sent);
  ASSERT_EQ(returns.size(), 1u) << ::testing::PrintToString(sent);
  const std::string text = json::parse(returns.front()).get<std::string>();
  EXPECT_TRUE(text.starts_with("Time Sync\n")) << text;
  EXPECT_NE(text.find("[PASS] HTTP Connection to Tarvo Time Server"), std::string::npos) << text;
  EXPECT_NE(text.find("[FAIL] NTP Connection to NTP Server Pool        127.0.0.1:9: "), std::string::npos) << text;
  EXPECT_NE(text.find("[PASS] Estimated System Clock Offset"), std::string::npos) << text;
}

TEST_F(AgentServicesThroughThePlatform, CpuProfileGivesTopAndRawAndASecondCaptureFailsAtOnce) {
  Call("c1", "agent/diagnostics/captureCPUProfile", R"({"duration":"2s"})");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : Sent("c1")) {
      if (s.find("Collecting data") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  Call("c2", "agent/diagnostics/captureCPUProfile", R"({"duration":"2s"})");
  auto second = Finished("c2");
  EXPECT_NE(second.back().find("Failed to start CPU profiling: "), std::string::npos) << second.back();

  const auto first = Finished("c1", 20s);
  EXPECT_EQ(first.back(), "result COMPLETE_SUCCESS");
  const auto returns = Returns(first);
  ASSERT_EQ(returns.size(), 1u);
  const json payload = json::parse(returns.front());
  EXPECT_TRUE(payload.at("top").is_array());
  EXPECT_FALSE(payload.at("raw").get<std::string>().empty());
  EXPECT_FALSE(payload.contains("mem"));
  bool processing = false;
  for (const auto& s : first) {
    processing = processing || s.find("Processing results...") != std::string::npos;
  }
  EXPECT_TRUE(processing) << ::testing::PrintToString(first);
}

TEST_F(AgentServicesThroughThePlatform, CpuProfileRequestErrors) {
  Call("e1", "agent/diagnostics/captureCPUProfile", "{}");
  Call("e2", "agent/diagnostics/captureCPUProfile", "not json");
  EXPECT_THAT(Finished("e1"), ::testing::Contains(::testing::HasSubstr("result COMPLETE_ERROR Failed to parse duration: ")));
  EXPECT_THAT(Finished("e2"), ::testing::Contains(::testing::HasSubstr("result COMPLETE_ERROR Failed to parse request: ")));
}

}  // namespace
}  // namespace tarvo::kinds::tarvo

namespace tarvo::kinds::tarvo {
namespace {

TEST_F(AgentServicesThroughThePlatform, HeapProfileStackTraceAndCallableList) {
  Call("h1", "agent/diagnostics/captureHeapProfile", "");
  Call("st", "agent/diagnostics/captureStackTrace", "");
  Call("gc", "getCallables", "");

  const auto heap = Returns(Finished("h1"));
  ASSERT_EQ(heap.size(), 1u);
  const json payload = json::parse(heap.front());
  EXPECT_EQ(payload.at("top"), json::array());
  EXPECT_FALSE(payload.at("raw").get<std::string>().empty());
  // The allocator's figures (under the sanitizers the C library's are zero).
  const json& mem = payload.at("mem");
  EXPECT_FALSE(mem.at("Allocator").get<std::string>().empty());
  for (const char* key : {"HeapInuse", "HeapSys", "HeapIdle", "HeapReleased"}) {
    EXPECT_TRUE(mem.at(key).is_number_unsigned()) << key;
  }

  const auto trace = Finished("st");
  ASSERT_GE(trace.size(), 3u) << ::testing::PrintToString(trace);
  EXPECT_NE(trace[1].find("ack PROGRESS processing "), std::string::npos) << trace[1];
  EXPECT_NE(trace[1].find(" bytes (max 524288)"), std::string::npos) << trace[1];
  const auto blocks = Returns(trace);
  ASSERT_GE(blocks.size(), 2u) << "one answer per thread";
  for (const auto& block : blocks) {
    EXPECT_TRUE(json::parse(block).is_string()) << block;
  }

  const auto listed = Returns(Finished("gc"));
  ASSERT_EQ(listed.size(), 1u);
  const json list = json::parse(listed.front());
  EXPECT_TRUE(std::find(list.begin(), list.end(), json{{"Type", "tarvo"}, {"Instance", "tarvo"}}) != list.end())
      << list.dump();
}

}  // namespace
}  // namespace tarvo::kinds::tarvo

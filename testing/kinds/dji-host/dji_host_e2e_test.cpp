// The DJI messaging layer in the whole agent: the test host kind run by the
// component manager against a private mosquitto broker and the dock double,
// its "probe/call" service called as the inward service router calls it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "testing/agent_harness.h"
#include "testing/dji/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/kinds/dji-host/definition.h"

namespace tarvo::kinds::dji_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

class DjiHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = dji::testing::Broker::Start({.Users = {{.Name = "agent", .Password = "pw"}}});
    ASSERT_TRUE(broker.has_value()) << broker.error().what();
    broker_ = std::move(*broker);
    auto dock = dji::testing::DockDouble::Start({.Port = broker_->port(), .User = "agent", .Password = "pw"});
    ASSERT_TRUE(dock.has_value()) << dock.error().what();
    dock_ = std::move(*dock);
    auto started = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
  }

  // Runs the host with the credentials in the old settings keys (none when
  // empty). A new version with other settings restarts it.
  void RunHost(const std::string& user, const std::string& pass, const std::string& version = "1",
               int reconnect_ms = 200) {
    json mqtt = {{"endpoint", broker_->url()}, {"dockSn", "DOCK1"}, {"aircraftSn", "AIR1"}};
    if (!user.empty()) {
      mqtt["user"] = user;
      mqtt["pass"] = pass;
    }
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", kKind},
                                     {"enabled", true},
                                     {"settings", {{"mqtt", mqtt}, {"reconnectMs", reconnect_ms}}}}},
                                   version)
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("dji-host:dji-host", "running"));
  }

  // The host's "mqtt" entry in the credentials group.
  Status PushCredentials(const std::string& user, const std::string& pass, const std::string& version) {
    return agent_->PushGroup(
        "credentials", {{"credentials", {{"credentials", {{kKind, {{"mqtt", {{"id", user}, {"key", pass}}}}}}}}}},
        version);
  }

  // The broker's log since the given length.
  std::string LogSince(std::size_t from) const {
    const std::string log = broker_->Log();
    return from < log.size() ? log.substr(from) : std::string();
  }

  // The agent has connected and subscribed after the broker's log reached
  // the given length.
  bool AgentSubscribedSince(std::size_t from) {
    return Eventually(
        [&] {
          const std::string log = LogSince(from);
          return log.find(std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign) != std::string::npos &&
                 log.find("thing/product/AIR1/drc/up") != std::string::npos;
        },
        kTestWait);
  }

  bool AgentSubscribed() {
    return Eventually(
        [&] {
          const std::string log = broker_->Log();
          return log.find(std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign) != std::string::npos &&
                 log.find("thing/product/AIR1/drc/up") != std::string::npos;
        },
        kTestWait);
  }

  std::unique_ptr<dji::testing::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(DjiHostEndToEnd, ProbeCallPassesProgressOnThenSucceeds) {
  RunHost("agent", "pw");
  // The old keys serve, with their warning.
  EXPECT_TRUE(agent_->WaitForLogged({"'user' and 'pass' fields in 'mqtt' settings are deprecated"}));
  ASSERT_TRUE(AgentSubscribed()) << broker_->Log();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& name : agent_->Callables()) {
      if (name == kKind) {
        return true;
      }
    }
    return false;
  }));

  auto call = agent_->StartCall(kKind, "probe/call", R"({"service":"cover_open"})");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  ASSERT_TRUE(dock_->WaitFor("/services").has_value());
  // The dock reports its progress as events of the service's own name.
  ASSERT_TRUE(Eventually([&] { return dock_->Model().CoverState == 1; }));
  ASSERT_TRUE(dock_->PublishEvent("cover_open", dji::testing::ProgressData("in_progress", 30)).has_value());
  std::vector<types::CallableResponse> responses;
  bool saw_progress = false;
  while (!saw_progress) {
    auto r = call->queue->receive(WithTimeout(Context::Background(), kTestWait).first);
    ASSERT_TRUE(r.has_value()) << "no progress";
    responses.push_back(*r);
    saw_progress = r->Status == types::CallableStatusProgress && r->Msg.find("\nin_progress 30%") != std::string::npos;
  }
  EXPECT_TRUE(responses.back().Msg.starts_with("probe call"));
  ASSERT_TRUE(dock_->PublishEvent("cover_open", dji::testing::ProgressData("ok", 100)).has_value());
  std::optional<types::CallableResponse> last;
  while (auto r = call->queue->receive(WithTimeout(Context::Background(), kTestWait).first)) {
    last = *r;
  }
  call->end();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Status, types::CallableStatusSuccess) << last->Msg;
  // Every progress event asked for a reply, and got one.
  ASSERT_TRUE(Eventually([&] { return dock_->CountReceived("/events_reply") == 2; }));
}

TEST_F(DjiHostEndToEnd, ProbeCallFailsWithTheDocksResultText) {
  RunHost("agent", "pw");
  ASSERT_TRUE(AgentSubscribed()) << broker_->Log();
  dock_->Script("cover_open", {.Result = 314000});
  auto responses = agent_->Call(kKind, "probe/call", R"({"service":"cover_open"})");
  ASSERT_TRUE(responses.has_value()) << responses.error().what();
  ASSERT_FALSE(responses->empty());
  EXPECT_EQ(responses->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(responses->back().Msg,
            "failed to probe call; err: service call failed: DJI returned an error: operation not supported; check "
            "device status");
}

TEST_F(DjiHostEndToEnd, WrongCredentialsAreRefusedLoggedAndRetried) {
  RunHost("agent", "not-the-password");
  EXPECT_TRUE(agent_->WaitForLogged({"mqtt connection error"}, 2));
  EXPECT_EQ(agent_->Logged({"not-the-password"}), 0u);
}

// The old keys log in only while the credentials group has no entry for the
// host; an entry, right or wrong, is what the login uses.
TEST_F(DjiHostEndToEnd, CredentialsEntryIsUsedForTheLoginBeforeTheOldKeys) {
  constexpr std::string_view kDeprecated = "'user' and 'pass' fields in 'mqtt' settings are deprecated";
  // No entry: the old keys serve, with their warning.
  RunHost("agent", "pw");
  EXPECT_TRUE(agent_->WaitForLogged({kDeprecated}));
  ASSERT_TRUE(AgentSubscribedSince(0)) << broker_->Log();
  EXPECT_EQ(agent_->Logged({"mqtt connection error"}), 0u);

  // A wrong entry beats the right old keys: refused, logged and retried.
  ASSERT_TRUE(PushCredentials("agent", "entry-is-wrong", "1").has_value());
  std::size_t mark = broker_->Log().size();
  RunHost("agent", "pw", "2", 201);
  EXPECT_TRUE(agent_->WaitForLogged({"mqtt connection error"}, 3));
  EXPECT_EQ(LogSince(mark).find("thing/product/AIR1/drc/up"), std::string::npos) << LogSince(mark);
  EXPECT_EQ(agent_->Logged({"entry-is-wrong"}), 0u);

  // A right entry beats wrong old keys, and no old keys are needed at all.
  ASSERT_TRUE(PushCredentials("agent", "pw", "2").has_value());
  dock_->Script("cover_open", {.ProgressEvents = {dji::testing::ProgressData("ok", 100)}});
  for (const auto& [user, pass, version] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"agent", "old-keys-are-wrong", "3"}, {"", "", "4"}}) {
    SCOPED_TRACE(version);
    mark = broker_->Log().size();
    RunHost(user, pass, version, 200 + std::stoi(version));
    ASSERT_TRUE(AgentSubscribedSince(mark)) << LogSince(mark);
    auto responses = agent_->Call(kKind, "probe/call", R"({"service":"cover_open"})");
    ASSERT_TRUE(responses.has_value()) << responses.error().what();
    ASSERT_FALSE(responses->empty());
    EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  }
  EXPECT_EQ(agent_->Logged({"old-keys-are-wrong"}), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::dji_host

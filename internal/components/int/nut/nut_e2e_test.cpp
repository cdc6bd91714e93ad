// "nut" end to end on the agent harness: the component manager runs the
// kind against Debian's upsd (dummy-ups drivers) and the scripted upsd, the
// platform double subscribes to a unit's topic and receives its variables
// through the telemetry sender while the drivers and the server stop and
// come back, a unit added later is discovered, and a login's credentials
// come from the "credentials" group.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/nut/definition.h"
#include "internal/nut/test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/nut/upsd_double.h"

namespace tarvo::kinds::nut {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kSkipped[] = "upsd returned an error status; skipping tick";
constexpr char kReconnect[] = "failed to read UPS variables; will reconnect";

class NutEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug lines of the ticks reach the harness's recorder too.
    logging::SetRootLogLevel(5);
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }
  void TearDown() override {
    agent_.reset();
    logging::SetRootLogLevel(4);
  }

  void Push(const json& settings) {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", "nut"}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  void Subscribe(const std::string& ups) {
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/nut/" + ups + "?dqp=FIFO&ttl=1m"}));
  }
  std::vector<json> Received(const std::string& ups) {
    return tarvo::testing::ReceivedOn(agent_->platform(), "nut", ups);
  }
  // Until the platform has received more than `seen` messages of the unit.
  bool MoreThan(const std::string& ups, std::size_t seen, std::chrono::milliseconds within = kTestWait) {
    return Eventually([&] { return Received(ups).size() > seen; }, within);
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(NutEndToEnd, ADiscoveredUnitIsReadWhileSubscribedAndOutlivesItsDaemonsRestarts) {
  testing::NutServer* server = testing::SharedNutServer();
  ASSERT_NE(server, nullptr);
  ASSERT_NO_FATAL_FAILURE(Push({{"port", server->port()}, {"interval", "1s"}}));
  ASSERT_TRUE(agent_->WaitForState("nut:nut", "running"));
  ASSERT_TRUE(agent_->WaitForLogged({"discovered UPS", "\"ups\":\"ups1\""}));

  auto listed = agent_->Call("nut", "getTelemetry", R"({"query":{"type":1}})");
  ASSERT_TRUE(listed.has_value()) << listed.error().what();
  ASSERT_FALSE(listed->empty());
  EXPECT_NE(listed->back().Payload.find("/nut/ups1"), std::string::npos) << listed->back().Payload;
  EXPECT_NE(listed->back().Payload.find("patternProperties"), std::string::npos) << listed->back().Payload;

  ASSERT_NO_FATAL_FAILURE(Subscribe("ups1"));
  const json first = tarvo::testing::WaitForLast(agent_->platform(), "nut", "ups1",
                                                 [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(first.is_object()) << "no variables reached the platform";
  EXPECT_EQ(first["battery.charge"], "100");
  EXPECT_EQ(first["ups.status"], "OL");
  for (const auto& [name, value] : first.items()) {
    EXPECT_TRUE(value.is_string()) << name;
  }
  auto upsc = server->Upsc("ups1");
  ASSERT_TRUE(upsc.has_value()) << upsc.error().what();
  EXPECT_EQ(first.size(), upsc->size());

  // A value set through upsd shows at a later tick.
  ASSERT_TRUE(server->SetVar("ups1", "battery.charge", "42"));
  const json set = tarvo::testing::WaitForLast(agent_->platform(), "nut", "ups1",
                                               [](const json& v) { return v.value("battery.charge", "") == "42"; });
  EXPECT_EQ(set.is_object() ? set.value("battery.charge", "") : "", "42");
  ASSERT_TRUE(server->SetVar("ups1", "battery.charge", "100"));

  // Without upsd every tick warns; upsd back on its port brings messages
  // over a new connection, with nobody's help. (Before the driver's restart:
  // a restarted upsd loses a driver that was restarted before it at its
  // next SET, and the server is shared with the program's other tests.)
  ASSERT_TRUE(server->StopServer());
  ASSERT_TRUE(agent_->WaitForLogged({kReconnect, "\"ups\":\"ups1\""}, 2));
  const std::size_t before_server = Received("ups1").size();
  ASSERT_TRUE(server->StartServer());
  EXPECT_TRUE(MoreThan("ups1", before_server));

  // Without its driver the unit answers with an error: debug lines, no
  // messages, the connection kept; the driver back brings messages back.
  const std::size_t warned = agent_->Logged({kReconnect});
  ASSERT_TRUE(server->StopDriver("ups1"));
  const std::size_t skipped = agent_->Logged({kSkipped, "DRIVER-NOT-CONNECTED"});
  ASSERT_TRUE(agent_->WaitForLogged({kSkipped, "DRIVER-NOT-CONNECTED"}, skipped + 1));
  const std::size_t stalled = Received("ups1").size();
  ASSERT_TRUE(agent_->WaitForLogged({kSkipped, "DRIVER-NOT-CONNECTED"}, skipped + 3));
  EXPECT_LE(Received("ups1").size(), stalled + 1) << "at most the message in flight as the driver stopped";
  const std::size_t before_driver = Received("ups1").size();
  EXPECT_EQ(agent_->Logged({kReconnect}), warned) << "an error reply is no reason to reconnect";
  ASSERT_TRUE(server->StartDriver("ups1"));
  EXPECT_TRUE(MoreThan("ups1", before_driver));
  // A driver just started may still be reading its unit ("ups.status" WAIT
  // alone); its variables follow.
  const json back = tarvo::testing::WaitForLast(agent_->platform(), "nut", "ups1",
                                                [](const json& v) { return v.value("battery.charge", "") == "100"; });
  EXPECT_EQ(back.is_object() ? back.value("battery.charge", "") : "", "100");
}

TEST_F(NutEndToEnd, AUnitAddedLaterIsDiscoveredAtALaterPass) {
  // A server of its own: the unit it gains stays with it.
  auto server = testing::NutServer::Start({"ups1"});
  ASSERT_TRUE(server.has_value()) << server.error().what();
  ASSERT_NO_FATAL_FAILURE(Push({{"port", (*server)->port()}, {"interval", "1s"}}));
  ASSERT_TRUE(agent_->WaitForLogged({"discovered UPS", "\"ups\":\"ups1\""}));
  ASSERT_TRUE((*server)->AddUnit("ups2"));
  ASSERT_TRUE(agent_->WaitForLogged({"discovered UPS", "\"ups\":\"ups2\""}, 1, 40s));
  ASSERT_NO_FATAL_FAILURE(Subscribe("ups2"));
  EXPECT_TRUE(MoreThan("ups2", 0));
  EXPECT_EQ(agent_->Logged({"discovered UPS"}), 2u);
}

TEST_F(NutEndToEnd, TheLoginComesFromTheCredentialsGroupOnceItHasAnEntry) {
  auto upsd = testing::UpsdDouble::Start();
  ASSERT_TRUE(upsd.has_value()) << upsd.error().what();
  (*upsd)->Script("LIST VAR ups1", "BEGIN LIST VAR ups1\nVAR ups1 ups.status \"OL\"\nEND LIST VAR ups1\n");
  ASSERT_NO_FATAL_FAILURE(Push({{"port", (*upsd)->port()}, {"useAuth", true}, {"upsNames", {"ups1"}}}));

  // No "upsd" entry: the run fails recoverably and is tried again.
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    auto instance = agent_->Instance("nut:nut");
    error = instance ? instance->LastError : std::string();
    return instance && instance->Retries >= 1;
  }));
  EXPECT_TRUE(error.starts_with("failed to read upsd credentials: ")) << error;

  const json record = {{"id", "monitor"}, {"key", "pass word"}};
  ASSERT_TRUE(agent_->PushGroup("credentials", {{"credentials", {{"credentials", {{"nut", {{"upsd", record}}}}}}}}, "2"));
  ASSERT_TRUE(agent_->WaitForState("nut:nut", "running"));
  // The instance counts as running before its new run has logged in and
  // offered the unit: a subscription that comes first finds no source, so
  // it is made again until the unit's records come.
  bool received = false;
  for (int attempt = 0; attempt < 15 && !received; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(Subscribe("ups1"));
    received = MoreThan("ups1", 0, 2s);
  }
  ASSERT_TRUE(received);
  const auto lines = (*upsd)->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "USERNAME monitor");
  EXPECT_EQ(lines[1], "PASSWORD \"pass word\"");
  EXPECT_EQ(lines[2], "LIST VAR ups1");
  EXPECT_EQ(agent_->Logged({"pass word"}), 0u) << "the password is never logged";
}

}  // namespace
}  // namespace tarvo::kinds::nut

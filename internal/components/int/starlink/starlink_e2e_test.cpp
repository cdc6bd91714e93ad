// "starlink" end to end on the agent harness: the component manager runs the
// kind against the dish double (plain gRPC on loopback), the platform double
// subscribes to its topics and calls its services.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/components/component-manager/managed_config.h"
#include "spacex/api/device/device.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/starlink/dish_double.h"
#include "testing/support/network_namespace.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::starlink {
namespace {

namespace api = SpaceX::API::Device;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::DishDouble;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";

// Until the instance offers its services (the last it registers).
bool ServicesUp(AgentHarness& agent, const std::string& instance) {
  return Eventually(
      [&] {
        auto listed = agent.Call(instance, "getServices", R"({"query":{"type":1}})");
        return listed && !listed->empty() && listed->back().Payload.find("getDiagnostics") != std::string::npos;
      },
      kTestWait);
}

class StarlinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug lines of the polls reach the harness's recorder too.
    logging::SetRootLogLevel(5);
    auto dish = DishDouble::Start();
    ASSERT_TRUE(dish) << dish.error().what();
    dish_ = std::move(*dish);
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }
  void TearDown() override {
    agent_.reset();
    logging::SetRootLogLevel(4);
  }

  void Push(const json& settings, const std::string& instance = "starlink") {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", "starlink"}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    ASSERT_TRUE(agent_->WaitForState("starlink:" + instance, "running"));
    ASSERT_TRUE(ServicesUp(*agent_, instance));
  }
  void Subscribe(const std::string& source) {
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {source}));
  }
  // The arrival times of the dish's requests of one kind.
  std::vector<core::WallClock::time_point> Arrivals(api::Request::RequestCase kind) {
    std::vector<core::WallClock::time_point> out;
    for (const auto& call : dish_->server().Calls(DishDouble::kHandle)) {
      api::Request request;
      if (call.Request(request) && request.request_case() == kind) {
        out.push_back(call.arrival);
      }
    }
    return out;
  }
  // The one result or failure of a call (its last response).
  types::CallableResponse CallService(const std::string& service) {
    auto responses = agent_->Call("starlink", service, "{\"ignored\":true}");
    EXPECT_TRUE(responses) << (responses ? "" : responses.error().what());
    if (!responses || responses->empty()) {
      return {};
    }
    return responses->back();
  }

  std::unique_ptr<DishDouble> dish_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(StarlinkEndToEnd, StatusReachesThePlatformInFieldOrderOncePerInterval) {
  api::Response answer;
  answer.mutable_dish_get_status()->mutable_device_info()->set_id("ut01");
  answer.mutable_dish_get_status()->set_pop_ping_drop_rate(0.1f);
  dish_->Answer(api::Request::kGetStatus, answer);
  ASSERT_NO_FATAL_FAILURE(Push({{"address", dish_->address()}}));
  // Nobody subscribes yet: no dish traffic.
  EXPECT_TRUE(Arrivals(api::Request::kGetStatus).empty());

  const auto subscribed = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Subscribe("/starlink/status?dqp=FIFO&ttl=1m"));
  ASSERT_TRUE(Eventually([&] { return tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "status").size() >= 3; },
                         kTestWait));
  // Three messages take two intervals at least (less the tenth a subscriber
  // may be served early).
  EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 1800ms);
  const std::string first = tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "status").front();
  EXPECT_TRUE(first.starts_with(R"({"deviceId":"ut01","hardwareVersion":"","softwareVersion":"","countryCode":"",)"))
      << first;
  EXPECT_NE(first.find(R"("popPingDropRate":0.1,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("gps":{"valid":false,"sats":0},)"), std::string::npos) << first;
  // The subscription manager asks for a poll right after a message and
  // again when the subscriber is due: at most two dish requests a message.
  EXPECT_LE(Arrivals(api::Request::kGetStatus).size(),
            2 * tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "status").size() + 2);
}

TEST_F(StarlinkEndToEnd, AShortIntervalIsRaisedToTheMinimum) {
  api::Response answer;
  answer.mutable_dish_get_history()->set_current(7);
  answer.mutable_dish_get_history()->add_pop_ping_drop_rate(0.25f);
  answer.mutable_dish_get_history()->add_pop_ping_latency_ms(30.f);
  answer.mutable_dish_get_history()->add_pop_ping_latency_ms(31.f);
  dish_->Answer(api::Request::kGetHistory, answer);
  ASSERT_NO_FATAL_FAILURE(Push({{"address", dish_->address()}}));
  const auto subscribed = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Subscribe("/starlink/history?dqp=FIFO&ttl=1m&int=10ms"));
  ASSERT_TRUE(Eventually([&] { return tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "history").size() >= 6; },
                         kTestWait));
  // Six messages at 100 ms at the most often, not 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 450ms);
  EXPECT_LE(Arrivals(api::Request::kGetHistory).size(),
            2 * tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "history").size() + 2);
  EXPECT_EQ(tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "history").front(),
            R"({"current":7,"popPingDropRate":[0.25],"popPingLatencyMs":[30.0,31.0],)"
            R"("downlinkThroughputBps":null,"uplinkThroughputBps":null})");
}

TEST_F(StarlinkEndToEnd, ServicesAnswerFromTheDishAndIgnoreTheirRequestBody) {
  api::Response info;
  info.mutable_get_device_info();
  dish_->Answer(api::Request::kGetDeviceInfo, info);
  api::Response diagnostics;
  diagnostics.mutable_dish_get_diagnostics()->set_id("ut01");
  diagnostics.mutable_dish_get_diagnostics()->set_stowed(true);
  dish_->Answer(api::Request::kGetDiagnostics, diagnostics);
  api::Response location;
  location.mutable_get_location();
  // A stow request answered with another body kind is still a success: its
  // answer is not read.
  dish_->Answer(api::Request::kDishStow, location);
  ASSERT_NO_FATAL_FAILURE(Push({{"address", dish_->address()}, {"name", 42}}));

  const auto device = CallService("deviceInfo");
  EXPECT_EQ(device.Status, types::CallableResultStatus(0)) << device.Msg;
  EXPECT_EQ(device.Payload,
            R"({"id":"","hardwareVersion":"","softwareVersion":"","countryCode":"","generationNumber":0,"bootCount":0})");
  const auto diag = CallService("getDiagnostics");
  EXPECT_EQ(diag.Status, types::CallableResultStatus(0)) << diag.Msg;
  EXPECT_TRUE(diag.Payload.starts_with(R"({"id":"ut01","hardwareVersion":"","softwareVersion":"","stowed":true,)"))
      << diag.Payload;
  const auto unstow = CallService("unstow");
  EXPECT_EQ(unstow.Status, types::CallableResultStatus(0)) << unstow.Msg;
  EXPECT_EQ(unstow.Payload, "");
  // Not scripted: the dish's UNIMPLEMENTED is the call's failure.
  const auto reboot = CallService("reboot");
  EXPECT_EQ(reboot.Status, types::CallableResultStatus(1));
  EXPECT_TRUE(reboot.Msg.starts_with("starlink: Handle: rpc error: code = Unimplemented")) << reboot.Msg;
}

TEST_F(StarlinkEndToEnd, ARebootCutOffByTheDishSucceedsAStowFails) {
  auto relay = tarvo::testing::TcpRelay::Start(dish_->port());
  ASSERT_TRUE(relay) << relay.error().what();
  ASSERT_NO_FATAL_FAILURE(Push({{"address", (*relay)->address()}}));
  (*relay)->Cut();
  const auto reboot = CallService("reboot");
  EXPECT_EQ(reboot.Status, types::CallableResultStatus(0)) << reboot.Msg;
  EXPECT_EQ(reboot.Payload, "");
  const auto stow = CallService("stow");
  EXPECT_EQ(stow.Status, types::CallableResultStatus(1));
  EXPECT_TRUE(stow.Msg.starts_with("starlink: Handle: ")) << stow.Msg;
}

TEST_F(StarlinkEndToEnd, AnUnreachableDishIsLoggedOncePerStreakAndPolledOncePerSecond) {
  api::Response answer;
  answer.mutable_get_location()->set_sigma_m(2);
  dish_->Answer(api::Request::kGetLocation, answer);
  auto relay = tarvo::testing::TcpRelay::Start(dish_->port());
  ASSERT_TRUE(relay) << relay.error().what();
  (*relay)->Cut();
  ASSERT_NO_FATAL_FAILURE(Push({{"address", (*relay)->address()}}));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Subscribe("/starlink/location?dqp=FIFO&ttl=1m"));
  constexpr std::string_view kFailed = "starlink poll failed";
  ASSERT_TRUE(agent_->WaitForLogged({kFailed, "\"topic\":\"location\""}, 3));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(agent_->Logged({kFailed}), static_cast<std::size_t>(seconds.count()) + 2) << "a busy loop";
  EXPECT_EQ(agent_->Logged({kFailed, "\"level\":\"error\""}), 1u);
  EXPECT_TRUE(tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "location").empty());

  // A success ends the streak: the next failure is at error level again.
  (*relay)->Restore();
  ASSERT_TRUE(Eventually([&] { return !tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "location").empty(); },
                         kTestWait));
  EXPECT_EQ(tarvo::testing::ReceivedTextsOn(agent_->platform(), "starlink", "location").front(),
            R"({"latitude":0.0,"longitude":0.0,"altitudeM":0.0,"sigmaM":2.0,"horizontalSpeedMps":0.0,"verticalSpeedMps":0.0})");
  (*relay)->Cut();
  EXPECT_TRUE(agent_->WaitForLogged({kFailed, "\"level\":\"error\""}, 2));
}

TEST_F(StarlinkEndToEnd, TheNameSettingNamesTheSchemas) {
  ASSERT_NO_FATAL_FAILURE(Push({{"address", dish_->address()}, {"name", "dishy"}}, "dishy"));
  auto listed = agent_->Call("dishy", "getTelemetry", R"({"query":{"type":1}})");
  ASSERT_TRUE(listed.has_value()) << listed.error().what();
  ASSERT_FALSE(listed->empty());
  EXPECT_NE(listed->back().Payload.find(R"(\"$id\":\"/dishy/status\")"), std::string::npos) << listed->back().Payload;
}

// The dish's own address exists only inside the case's own network
// namespace, whose loopback carries it: no test dials it anywhere else.
TEST(StarlinkDefaultAddress, AComponentWithoutAddressReachesTheDishAtItsDefault) {
  if (!tarvo::testing::CanMakeNetworkNamespace()) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  if (!tarvo::testing::InOwnNetworkNamespace({}, {"192.168.100.1"})) {
    return;
  }
  auto dish = DishDouble::Start("192.168.100.1", 9200);
  ASSERT_TRUE(dish) << dish.error().what();
  api::Response info;
  info.mutable_get_device_info()->mutable_device_info()->set_id("ut-default");
  (*dish)->Answer(api::Request::kGetDeviceInfo, info);
  auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
  ASSERT_TRUE(started) << started.error().what();
  auto& agent = *started;
  agent->RegisterIdentity("token-1");
  // An empty "address" counts as absent.
  ASSERT_TRUE(
      agent->PushSettings({{{"id", "starlink"}, {"enabled", true}, {"settings", {{"address", ""}}}}}).has_value());
  ASSERT_TRUE(agent->WaitForState("starlink:starlink", "running"));
  ASSERT_TRUE(ServicesUp(*agent, "starlink"));
  auto responses = agent->Call("starlink", "deviceInfo", "");
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_FALSE(responses->empty());
  EXPECT_EQ(responses->back().Status, types::CallableResultStatus(0)) << responses->back().Msg;
  EXPECT_TRUE(responses->back().Payload.starts_with(R"({"id":"ut-default",)")) << responses->back().Payload;
}

}  // namespace
}  // namespace tarvo::kinds::starlink

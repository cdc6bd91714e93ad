// The Spot connection in the whole agent: the host kind run by the component
// manager against the robot double (reached through a relay that can stall),
// its services called by the platform double through the service receiver
// and its keepalive topic subscribed through the telemetry sender.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/keepalive.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/component.h"
#include "testing/kinds/spot-host/definition.h"
#include "testing/kinds/spot-host/e2e_setup.h"
#include "testing/kinds/spot-host/platform_calls.h"
#include "testing/spot/robot_double.h"
#include "testing/support/process_resources.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::spot_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::RobotDouble;
namespace rx = ::tarvo::kinds::service_receiver::testutil;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kKeepaliveSource = "/spot-host/keepalive/status";

constexpr char kGetAuthToken[] = "/bosdyn.api.AuthService/GetAuthToken";
constexpr char kGetRobotId[] = "/bosdyn.api.RobotIdService/GetRobotId";
constexpr char kTimeSyncUpdate[] = "/bosdyn.api.TimeSyncService/TimeSyncUpdate";
constexpr char kList[] = "/bosdyn.api.DirectoryService/ListServiceEntries";
constexpr char kGet[] = "/bosdyn.api.DirectoryService/GetServiceEntry";
constexpr char kRegister[] = "/bosdyn.api.DirectoryRegistrationService/RegisterService";
constexpr char kUnregister[] = "/bosdyn.api.DirectoryRegistrationService/UnregisterService";
constexpr char kGetStatus[] = "/bosdyn.api.KeepaliveService/GetStatus";

class SpotHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RobotDouble::Options options;
    options.clock_skew = 2500ms;
    auto robot = RobotDouble::Start(options);
    ASSERT_TRUE(robot.has_value()) << robot.error().what();
    robot_ = std::move(*robot);
    auto relay = ::tarvo::testing::TcpRelay::Start(robot_->port());
    ASSERT_TRUE(relay.has_value()) << relay.error().what();
    relay_ = std::move(*relay);
    ScriptRobot();
    auto started = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
  }

  // Every login gets a new token; the robot runs software 3.3.0, answers
  // time syncs with its skew and lists one image service.
  void ScriptRobot() {
    robot_->Handle(kGetAuthToken, [this](const RobotDouble::Call&) {
      bosdyn::api::GetAuthTokenResponse login;
      login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
      login.set_token(robot_->IssueToken(24h));
      core::MutexLock lock(mu_);
      tokens_.push_back(login.token());
      return RobotDouble::Reply::Of(login);
    });
    bosdyn::api::RobotIdResponse id;
    auto* version = id.mutable_robot_id()->mutable_software_release()->mutable_version();
    version->set_major_version(3);
    version->set_minor_version(3);
    robot_->Answer(kGetRobotId, id);
    robot_->Handle(kTimeSyncUpdate, [](const RobotDouble::Call& call) {
      bosdyn::api::TimeSyncUpdateRequest request;
      (void)call.Request(request);
      bosdyn::api::TimeSyncUpdateResponse response;
      *response.mutable_header()->mutable_request_header() = request.header();
      response.mutable_state()->set_status(bosdyn::api::TimeSyncState::STATUS_OK);
      response.mutable_state()->mutable_best_estimate()->mutable_clock_skew()->set_seconds(2);
      response.mutable_state()->mutable_best_estimate()->mutable_clock_skew()->set_nanos(500'000'000);
      response.set_clock_identifier("clk");
      return RobotDouble::Reply::Of(response);
    });
    bosdyn::api::ListServiceEntriesResponse listing;
    auto* entry = listing.add_service_entries();
    entry->set_name("image");
    entry->set_type("bosdyn.api.ImageService");
    entry->set_authority("image.spot-api.tarvo");
    robot_->Answer(kList, listing);
    bosdyn::api::RegisterServiceResponse registered;
    registered.set_status(bosdyn::api::RegisterServiceResponse::STATUS_OK);
    robot_->Answer(kRegister, registered);
    robot_->Answer(kUnregister, bosdyn::api::UnregisterServiceResponse());
    robot_->Answer(kGetStatus, bosdyn::api::GetStatusResponse());
  }

  json HostItem(bool enabled = true) const {
    return {{"id", kKind},
            {"enabled", enabled},
            {"settings",
             {{"address", relay_->address()},
              {"rootCA", robot_->root_pem()},
              {"username", "operator"},
              {"password", "secret-pw"},
              {"redialBackoffMs", redial_backoff_ms_},
              {"registerServices", json::array({{{"name", "tablet"}, {"ip", "127.0.0.1"}, {"port", 50051}}})}}}};
  }

  // Runs the host alone, or with the platform's service receiver and
  // telemetry sender, and waits until it is ready.
  // ready: how many times the host has become ready by then.
  void RunHost(bool with_platform, const std::string& version = "1", std::size_t ready = 1) {
    json items = json::array({HostItem()});
    if (with_platform) {
      agent_->RegisterIdentity("token-1");
      items.push_back(testutil::ReceiverEntry());
      items.push_back(testutil::TelemetrySenderEntry(*agent_));
    }
    ASSERT_TRUE(agent_->PushSettings(items, version).has_value());
    if (with_platform) {
      ASSERT_NO_FATAL_FAILURE(testutil::WaitForHostAndReceiver(*agent_, ready));
      ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
      ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    } else {
      ASSERT_TRUE(agent_->WaitForState("spot-host:spot-host", "running"));
      ASSERT_TRUE(agent_->WaitForLogged({"spot is ready"}, ready));
    }
  }

  // The platform calls a service of the host and gets every summary of the
  // call once its result has arrived.
  std::vector<std::string> PlatformCalls(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCalls(*agent_, tx, service, payload);
  }

  void Subscribe(const std::string& operation) {
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation(operation);
    action->add_sources(std::string(kKeepaliveSource) + "?dqp=FIFO&ttl=1m");
    ASSERT_TRUE(agent_->platform().Push(kTelemetryRegister, message).has_value());
  }

  std::size_t KeepaliveReceived() {
    std::size_t n = 0;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetryStream)) {
      n += m.source().substr(0, m.source().find('?')) == kKeepaliveSource ? 1 : 0;
    }
    return n;
  }

  // The host as the registry's group of sources holds it.
  std::shared_ptr<SpotHost> Host() {
    std::shared_ptr<SpotHost> found;
    dependency::group::GetAll<types::Sourcer>(agent_->context())([&](const std::shared_ptr<types::Sourcer>& s) {
      if (s->Root() == kKind) {
        found = std::dynamic_pointer_cast<SpotHost>(s);
        return false;
      }
      return true;
    });
    return found;
  }

  std::size_t CallsOf(const char* method) const { return robot_->Calls(method).size(); }
  std::vector<std::string> Tokens() {
    core::MutexLock lock(mu_);
    return tokens_;
  }

  int redial_backoff_ms_ = 60'000;
  std::unique_ptr<RobotDouble> robot_;
  std::unique_ptr<::tarvo::testing::TcpRelay> relay_;
  std::unique_ptr<AgentHarness> agent_;
  core::Mutex mu_;
  std::vector<std::string> tokens_ TARVO_GUARDED_BY(mu_);
};

TEST_F(SpotHostEndToEnd, ThePlatformSyncsTimeAndReadsTheRobotsDirectoryThroughTheHost) {
  RunHost(true);
  const std::size_t syncs = CallsOf(kTimeSyncUpdate);
  EXPECT_GE(syncs, 1u);
  EXPECT_EQ(PlatformCalls("sync-1", "time/syncTime", "").back(), "result COMPLETE_SUCCESS");
  EXPECT_GT(CallsOf(kTimeSyncUpdate), syncs);

  const auto listed = PlatformCalls("list-1", "directory/listServices", "{}");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), "result COMPLETE_SUCCESS");
  std::string payload;
  for (const auto& s : listed) {
    if (s.starts_with("return ")) {
      payload = s.substr(7);
    }
  }
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(json::parse(payload),
            json::parse(R"({"service_entries":[{"name":"image","ServiceType":{"Type":"bosdyn.api.ImageService"},
                            "authority":"image.spot-api.tarvo"}]})"));

  // A name of the wrong type is refused before anything reaches the robot.
  const auto refused = PlatformCalls("get-1", "directory/getService", R"({"name": 5})");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back().find("missing parameter name"), std::string::npos) << refused.back();
  EXPECT_EQ(CallsOf(kGet), 0u);

  // The login, the id and the first sync came first; the entry was
  // registered with robot time.
  ASSERT_GE(CallsOf(kRegister), 1u);
  bosdyn::api::RegisterServiceRequest registration;
  ASSERT_TRUE(robot_->Calls(kRegister)[0].Request(registration));
  EXPECT_EQ(registration.service_entry().name(), "tablet");
  const auto agent_time = std::chrono::seconds(registration.header().request_timestamp().seconds());
  const auto robot_time = std::chrono::seconds(registration.service_entry().last_update().seconds());
  EXPECT_GE(robot_time - agent_time, 2s);
  EXPECT_LE(robot_time - agent_time, 3s);
}

TEST_F(SpotHostEndToEnd, KeepaliveStatusReachesThePlatformOnlyWhileItSubscribes) {
  RunHost(true);
  // Nobody subscribes: the robot is not asked.
  EXPECT_FALSE(Eventually([&] { return CallsOf(kGetStatus) > 0; }, 2500ms));

  Subscribe("subscribe");
  ASSERT_TRUE(Eventually([&] { return KeepaliveReceived() >= 2; }, kTestWait));
  EXPECT_GE(CallsOf(kGetStatus), 2u);

  Subscribe("unsubscribe");
  ASSERT_TRUE(Eventually([&] {
    auto host = Host();
    return host != nullptr && !host->CheckForTopicSubscribers("keepalive/status");
  }));
  const std::size_t asked = CallsOf(kGetStatus);
  EXPECT_FALSE(Eventually([&] { return CallsOf(kGetStatus) > asked + 1; }, 2500ms));
}

TEST_F(SpotHostEndToEnd, AnExpiredTokenGivesOneRedialAndEveryHostedClientCarriesTheNewToken) {
  // The rule of the component on a 3 s scale: the whole agent runs on the
  // real clock here (its own watchdogs fire when its clock jumps a minute);
  // RedialGate's test covers the 60 s.
  redial_backoff_ms_ = 3000;
  RunHost(false);
  auto host = Host();
  ASSERT_NE(host, nullptr);
  host->AddSubscriber("keepalive/status");
  ASSERT_TRUE(Eventually([&] { return CallsOf(kGetStatus) >= 1; }));
  ASSERT_EQ(Tokens().size(), 1u);

  // The token has expired and the robot refuses the directory whatever the
  // token: every listing is an Unauthenticated refusal, and each asks for a
  // redial. Refusals inside the back-off after the start are ignored; the
  // first one past it redials, and those of the next second do not.
  robot_->ExpireTokens();
  robot_->Answer(kList, RobotDouble::Reply::Error(16, "token expired"));
  const auto refuse = [&] {
    auto answers = agent_->Call(kKind, "directory/listServices", "{}");
    ASSERT_TRUE(answers.has_value()) << answers.error().what();
    ASSERT_FALSE(answers->empty());
    EXPECT_EQ(answers->back().Status, types::CallableStatusFailed);
    EXPECT_NE(answers->back().Msg.find("Unauthenticated"), std::string::npos) << answers->back().Msg;
  };
  std::size_t before = 0;
  for (bool redialled = false; !redialled && before < 100; ++before) {
    refuse();
    redialled = agent_->WaitForLogged({"redialling..."}, 1, 100ms);
  }
  ASSERT_EQ(agent_->Logged({"redialling..."}), 1u);
  EXPECT_GT(before, 1u) << "the refusals right after the start were ignored";
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    refuse();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - burst, 1s);
  ASSERT_TRUE(agent_->WaitForLogged({"redial complete"}));
  EXPECT_FALSE(Eventually([&] { return Tokens().size() > 2; }, 300ms));
  ASSERT_EQ(Tokens().size(), 2u);
  EXPECT_EQ(agent_->Logged({"redialling..."}), 1u);
  // The robot lists its directory again.
  bosdyn::api::ListServiceEntriesResponse listing;
  listing.add_service_entries()->set_name("image");
  robot_->Answer(kList, listing);
  const std::string fresh = Tokens()[1];

  // The next call of every hosted sub-client carries the new token.
  auto synced = agent_->Call(kKind, "time/syncTime", "");
  ASSERT_TRUE(synced.has_value()) << synced.error().what();
  ASSERT_FALSE(synced->empty());
  EXPECT_EQ(synced->back().Status, types::CallableStatusSuccess) << synced->back().Msg;
  auto listed = agent_->Call(kKind, "directory/listServices", "{}");
  ASSERT_TRUE(listed.has_value());
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ(listed->back().Status, types::CallableStatusSuccess) << listed->back().Msg;
  const auto renewed = [&](const char* method) {
    const auto calls = robot_->Calls(method);
    return !calls.empty() && calls.back().token == fresh && calls.back().answered_code == 0;
  };
  // The keepalive poll comes every second, the renewal every 5 s.
  EXPECT_TRUE(Eventually([&] { return renewed(kGetStatus) && renewed(kRegister); }, kTestWait));
  for (const char* method : {kTimeSyncUpdate, kList, kGetStatus, kRegister}) {
    EXPECT_TRUE(renewed(method)) << method;
  }
  // Still one login for the whole burst.
  EXPECT_EQ(Tokens().size(), 2u);
  // Neither the password nor a token reached any line the agent logged.
  EXPECT_EQ(agent_->Logged({"secret-pw"}), 0u);
  for (const auto& token : Tokens()) {
    EXPECT_EQ(agent_->Logged({token}), 0u);
  }
}

TEST_F(SpotHostEndToEnd, WithTheRelayStalledEachPollerLogsItsErrorWithinTheCallLimitAndRecovers) {
  RunHost(false);
  auto host = Host();
  ASSERT_NE(host, nullptr);
  host->AddSubscriber("keepalive/status");
  ASSERT_TRUE(Eventually([&] { return CallsOf(kGetStatus) >= 1; }));

  relay_->Stall();
  const auto stalled = std::chrono::steady_clock::now();
  // A call started just before the stall ends 10 s later; the keepalive poll
  // comes every second and the renewal every 5 s.
  ASSERT_TRUE(agent_->WaitForLogged({"error getting keepalive status"}, 1, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 13s);
  ASSERT_TRUE(agent_->WaitForLogged({"error keeping service alive; backing off then retrying"}, 1, 25s));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 17s);

  relay_->Restore();
  const std::size_t answered = CallsOf(kGetStatus);
  ASSERT_TRUE(agent_->WaitForLogged({"successfully retried keeping service alive"}, 1, 25s));
  ASSERT_TRUE(Eventually(
      [&] {
        const auto calls = robot_->Calls(kGetStatus);
        return calls.size() > answered && calls.back().answered_code == 0;
      },
      25s));
}

TEST_F(SpotHostEndToEnd, AHostThatStopsGivesBackEveryThreadAndDescriptorAndItsDirectoryEntry) {
  int version = 0;
  std::size_t runs = 0;
  const auto run_once = [&] {
    RunHost(false, std::to_string(++version), ++runs);
    ASSERT_TRUE(agent_->PushSettings(json::array({HostItem(false)}), std::to_string(++version)).has_value());
    ASSERT_TRUE(agent_->WaitForGone("spot-host:spot-host") || agent_->WaitForState("spot-host:spot-host", "stopped"));
  };
  // One run first: what gRPC and the agent make once per process.
  run_once();
  ASSERT_FALSE(HasFailure());
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 3; ++i) {
    run_once();
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  // Each run removed the entry it had registered (the last one may still be
  // finishing its stop).
  EXPECT_TRUE(Eventually([&] { return CallsOf(kUnregister) == 4u; })) << CallsOf(kUnregister);
}

}  // namespace
}  // namespace tarvo::kinds::spot_host

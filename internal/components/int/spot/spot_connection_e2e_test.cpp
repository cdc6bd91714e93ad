// The Spot connection in the whole agent: the Spot component run by the
// component manager against the robot double (reached through a relay that
// can stall), its services called by the platform double through the
// service receiver, its keepalive topic subscribed through the telemetry
// sender, and a remote mission server registered in the robot's directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/keepalive.pb.h"
#include "corelib/core/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "spotapi/authorities.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_missions.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::spot::connection_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::RobotDouble;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kKeepaliveTopic = "keepalive/status";

constexpr char kTimeSyncUpdate[] = "/bosdyn.api.TimeSyncService/TimeSyncUpdate";
constexpr char kList[] = "/bosdyn.api.DirectoryService/ListServiceEntries";
constexpr char kGet[] = "/bosdyn.api.DirectoryService/GetServiceEntry";
constexpr char kRegister[] = "/bosdyn.api.DirectoryRegistrationService/RegisterService";
constexpr char kGetStatus[] = "/bosdyn.api.KeepaliveService/GetStatus";

// The remote mission server the component registers in the robot's
// directory.
constexpr char kServer[] = "tablet";

class SpotConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The robot's clock runs 2.5 s ahead of the agent's.
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_, false, 3, 2500ms));
    robot_ = spot_.robot.get();
    auto relay = ::tarvo::testing::TcpRelay::Start(robot_->port());
    ASSERT_TRUE(relay.has_value()) << relay.error().what();
    relay_ = std::move(*relay);
    missions_ = ::tarvo::testing::MissionRunner::Install(*robot_);
    // The robot lists its own image service alone.
    bosdyn::api::ListServiceEntriesResponse listing;
    auto* entry = listing.add_service_entries();
    entry->set_name(std::string(spotapi::kImageServiceName));
    entry->set_type("bosdyn.api.ImageService");
    entry->set_authority(std::string(spotapi::kImageAuthority));
    robot_->Answer(kList, listing);
    robot_->Answer(kGetStatus, bosdyn::api::GetStatusResponse());
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  json SpotItem(bool enabled = true) const {
    return testutil::SpotEntry(*robot_,
                               {{"address", relay_->address()},
                                {"tabletServices", {{kServer, {{"uri", "/reports/record"}}}}}},
                               enabled);
  }

  // Runs the component alone, or with the platform's service receiver and
  // telemetry sender, and waits until it is ready.
  // ready: how many times the component has become ready by then.
  void RunSpot(bool with_platform, const std::string& version = "1", std::size_t ready = 1) {
    json items = json::array({SpotItem()});
    if (with_platform) {
      items.push_back(testutil::ReceiverEntry());
      items.push_back(testutil::TelemetrySenderEntry(*agent_));
    }
    ASSERT_TRUE(agent_->PushSettings(items, version).has_value());
    if (with_platform) {
      ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotAndReceiver(*agent_, ready));
      ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
    } else {
      ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_, ready));
    }
  }

  // The platform calls a service of the component and gets every summary of
  // the call once its result has arrived.
  std::vector<std::string> PlatformCalls(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCalls(*agent_, tx, service, payload);
  }

  void Subscribe(const std::string& operation) {
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation(operation);
    action->add_sources("/spot/" + std::string(kKeepaliveTopic) + "?dqp=FIFO&ttl=1m");
    ASSERT_TRUE(agent_->platform().Push(kTelemetryRegister, message).has_value());
  }

  std::size_t KeepaliveReceived() {
    return ::tarvo::testing::ReceivedTextsOn(agent_->platform(), kKind, kKeepaliveTopic).size();
  }

  // The registrations of the server the robot received, in order.
  std::vector<bosdyn::api::RegisterServiceRequest> Registrations() const {
    std::vector<bosdyn::api::RegisterServiceRequest> out;
    for (const auto& call : robot_->Calls(kRegister)) {
      bosdyn::api::RegisterServiceRequest request;
      if (call.Request(request) && request.service_entry().name() == kServer) {
        out.push_back(request);
      }
    }
    return out;
  }

  std::size_t Unregistrations() const {
    const auto names = missions_->Unregistered();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), kServer));
  }

  std::size_t CallsOf(const char* method) const { return robot_->Calls(method).size(); }

  // Answers the test login with a new token each time, as the robot does,
  // and keeps the tokens.
  void RecordLogins() {
    robot_->Handle(testutil::kGetAuthToken, [this](const RobotDouble::Call& call) {
      bosdyn::api::GetAuthTokenRequest request;
      bosdyn::api::GetAuthTokenResponse login;
      if (call.Request(request) && request.username() == testutil::kUser &&
          request.password() == testutil::kPassword) {
        login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
        login.set_token(robot_->IssueToken(24h));
        const core::MutexLock lock(mu_);
        tokens_.push_back(login.token());
      } else {
        login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_INVALID_LOGIN);
      }
      return RobotDouble::Reply::Of(login);
    });
  }
  std::vector<std::string> Tokens() {
    const core::MutexLock lock(mu_);
    return tokens_;
  }


  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<::tarvo::testing::MissionRunner> missions_;
  std::unique_ptr<::tarvo::testing::TcpRelay> relay_;
  std::unique_ptr<AgentHarness> agent_;
  core::Mutex mu_;
  std::vector<std::string> tokens_ TARVO_GUARDED_BY(mu_);
};

TEST_F(SpotConnection, ThePlatformSyncsTimeAndReadsTheRobotsDirectoryThroughTheComponent) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(true));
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

  // The server was registered with robot time.
  const auto registrations = Registrations();
  ASSERT_GE(registrations.size(), 1u);
  const auto agent_time = std::chrono::seconds(registrations[0].header().request_timestamp().seconds());
  const auto robot_time = std::chrono::seconds(registrations[0].service_entry().last_update().seconds());
  EXPECT_GE(robot_time - agent_time, 2s);
  EXPECT_LE(robot_time - agent_time, 3s);
  // The password reached no line the agent logged.
  EXPECT_EQ(agent_->Logged({testutil::kPassword}), 0u);
}

TEST_F(SpotConnection, KeepaliveStatusReachesThePlatformOnlyWhileItSubscribes) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(true));
  // Nobody subscribes: the robot is not asked.
  EXPECT_FALSE(Eventually([&] { return CallsOf(kGetStatus) > 0; }, 2500ms));

  Subscribe("subscribe");
  ASSERT_TRUE(Eventually([&] { return KeepaliveReceived() >= 2; }, kTestWait));
  EXPECT_GE(CallsOf(kGetStatus), 2u);

  Subscribe("unsubscribe");
  ASSERT_TRUE(Eventually([&] {
    auto spot = testutil::FindSpot(*agent_);
    return spot != nullptr && !spot->CheckForTopicSubscribers("keepalive/status");
  }));
  const std::size_t asked = CallsOf(kGetStatus);
  EXPECT_FALSE(Eventually([&] { return CallsOf(kGetStatus) > asked + 1; }, 2500ms));
}

// The component's rule on the agent's clock: no redial within a minute of
// the start or of the last redial, however many calls are refused.
TEST_F(SpotConnection, AnExpiredTokenGivesOneRedialAndEverySubClientCarriesTheNewToken) {
  RecordLogins();
  const auto before_start = core::SteadyClock::now();
  ASSERT_NO_FATAL_FAILURE(RunSpot(false));
  auto spot = testutil::FindSpot(*agent_);
  ASSERT_NE(spot, nullptr);
  ASSERT_TRUE(spot->Subscribe("keepalive/status").has_value());
  ASSERT_TRUE(Eventually([&] { return CallsOf(kGetStatus) >= 1; }));
  ASSERT_EQ(Tokens().size(), 1u);

  ScopedManualClock clock;
  // The minute began when the component started, in real time: what the
  // start-up took (longer on a loaded machine) is already gone from it.
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - before_start) + 1s;
  ASSERT_LT(spent, 30s) << "the start-up took too long for the minute to be watched";
  // Moves the clock once the robot's answers in flight are done, then gives
  // what fell due a moment to reach the robot.
  const auto step = [&](std::chrono::milliseconds by, const std::function<bool()>& until) {
    (void)Eventually([&] { return robot_->Answering() == 0; }, 2s);
    clock.Advance(by);
    return until ? Eventually(until, 300ms) : Eventually([] { return false; }, 30ms);
  };
  // A step that waits for nothing in particular: the calls that fell due
  // are given a moment to start.
  const auto pass = [&](std::chrono::milliseconds by) { (void)step(by, nullptr); };
  const auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& call : robot_->Calls(kGetStatus)) {
      n += call.answered_code != 0 ? 1 : 0;
    }
    return n;
  };
  // Refused from the start on: every refused call asks for a redial, and
  // none goes ahead inside the minute after the start (the component
  // started a few real seconds before the clock stood still).
  robot_->ExpireTokens();
  // The poll's wait under way when the clock stood still may end in real
  // time: a few real seconds and as many of the clock's until the refusal.
  bool refused = false;
  int waited = 0;
  for (; waited < 10 && !refused; ++waited) {
    refused = step(1s, [&] { return refusals() > 0; });
  }
  ASSERT_TRUE(refused);
  const std::size_t first = refusals();
  // Up to 5 s before the minute ends.
  for (auto i = std::chrono::seconds(waited) + spent; i < 55s; i += 1s) {
    pass(1s);
  }
  (void)Eventually([&] { return robot_->Answering() == 0; }, 2s);
  // Polled again and refused within the minute (after back-offs of 1 s to 10 s).
  EXPECT_GT(refusals(), first + 3);
  EXPECT_EQ(agent_->Logged({"redialling..."}), 0u);
  EXPECT_EQ(Tokens().size(), 1u);

  // Past the minute: one redial, one new login.
  bool redialled = false;
  for (int i = 0; i < 60 && !redialled; ++i) {
    redialled = step(200ms, [&] { return agent_->Logged({"redial complete"}) > 0; });
  }
  ASSERT_TRUE(redialled);
  ASSERT_EQ(Tokens().size(), 2u);
  const std::string fresh = Tokens()[1];

  // The sub-clients that call on their own call with the new token: the
  // keepalive poll every second and the registration's renewal every 5 s
  // (each once its back-off is over).
  const auto latest = [&](const char* method) {
    const auto calls = robot_->Calls(method);
    return !calls.empty() && calls.back().token == fresh && calls.back().answered_code == 0;
  };
  const auto renewed = [&] { return latest(kGetStatus) && latest(kRegister); };
  for (int i = 0; i < 30 && !renewed(); ++i) {
    (void)step(1s, renewed);
  }
  EXPECT_TRUE(latest(kGetStatus));
  EXPECT_TRUE(latest(kRegister));

  // Refused again within the minute after the redial: no second one.
  robot_->ExpireTokens();
  const std::size_t before = refusals();
  refused = false;
  for (int i = 0; i < 5 && !refused; ++i) {
    refused = step(1s, [&] { return refusals() > before; });
  }
  EXPECT_TRUE(refused);
  for (int i = 0; i < 10; ++i) {
    pass(1s);
  }
  (void)Eventually([&] { return robot_->Answering() == 0; }, 2s);
  EXPECT_EQ(agent_->Logged({"redialling..."}), 1u);
  EXPECT_EQ(Tokens().size(), 2u);
  // Neither the password nor a token reached any line the agent logged.
  EXPECT_EQ(agent_->Logged({testutil::kPassword}), 0u);
  for (const auto& token : Tokens()) {
    EXPECT_EQ(agent_->Logged({token}), 0u);
  }
  testutil::ResetAgent(agent_);
}

TEST_F(SpotConnection, WithTheRelayStalledEachPollerLogsItsErrorWithinTheCallLimitAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(false));
  auto spot = testutil::FindSpot(*agent_);
  ASSERT_NE(spot, nullptr);
  ASSERT_TRUE(spot->Subscribe("keepalive/status").has_value());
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

TEST_F(SpotConnection, AComponentThatStopsGivesBackEveryThreadAndDescriptorAndItsDirectoryEntry) {
  int version = 0;
  std::size_t runs = 0;
  const auto run_once = [&] {
    RunSpot(false, std::to_string(++version), ++runs);
    ASSERT_NO_FATAL_FAILURE(testutil::StopSpot(*agent_, json::array({SpotItem(false)}), std::to_string(++version), runs));
  };
  ASSERT_NO_FATAL_FAILURE(testutil::ExpectRunsGiveBackThreadsAndDescriptors(run_once));
  // Each run removed the entry it had registered.
  EXPECT_TRUE(Eventually([&] { return Unregistrations() == 4u; })) << Unregistrations();
}

}  // namespace
}  // namespace tarvo::kinds::spot::connection_e2e

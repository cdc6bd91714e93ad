// The Spot component against the robot double: start-up, its topics and
// polling tasks, failures at start-up, redials on the manual clock, the
// subscriptions and the hand-back of the robot when it stops.
#include "internal/components/int/spot/component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/payload.h"
#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/manual_clock.h"
#include "internal/config/group/config_manager.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/spot/component_fixture_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/spot/client/world/world_client.h"
#include "testing/spot/robot_double_missions.h"

namespace tarvo::kinds::spot {
namespace {

using nlohmann::json;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using testutil::WaitUntil;

class SpotComponent : public testutil::ReadyComponent {
 protected:
  void StartRobot(bool spotcam = false) { ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_, spotcam)); }

  // Makes, configures and starts the component on the started robot.
  void Make(const json& extra = json::object()) {
    ASSERT_NO_FATAL_FAILURE(MakeStarted(extra, Hooks{.relogin_period = reloginPeriod_}));
  }

  bool WaitLogged(std::string_view text, std::size_t n = 1) {
    return WaitUntil([&] { return Logged(text) >= n; });
  }

  std::vector<std::string> Topics() {
    std::vector<std::string> topics;
    for (const auto& [name, definition] : component_->GetSourceDefinitions(types::TreelikeQuery{types::kTreelikeQueryAll, nullptr})) {
      topics.push_back(name);
    }
    return topics;
  }

  json Schema(const std::string& topic) {
    const auto definition = component_->GetSourceDefinition(topic);
    return definition == nullptr ? json() : json::parse(definition->Schema(), nullptr, false);
  }

  // The messages routed on the topic so far.
  std::vector<types::TelemetryMessagePtr> Sent(const std::string& topic) {
    std::vector<types::TelemetryMessagePtr> sent;
    for (const auto& message : router_->Messages()) {
      for (const auto& endpoint : message->Endpoints()) {
        if (endpoint.find(topic) != std::string::npos) {
          sent.push_back(message);
          break;
        }
      }
    }
    return sent;
  }

  std::chrono::nanoseconds reloginPeriod_ = kReloginPeriod;
};

TEST_F(SpotComponent, StartsUpAdvertisesPollsAndHandsTheRobotBackWhenStopped) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ASSERT_NO_FATAL_FAILURE(Make({{"takeControlAtStartUp", true}}));
  // Start never waits for the robot: the main loop reports running.
  ASSERT_TRUE(WaitLogged("spot is ready"));
  EXPECT_EQ(component_->State(), types::v1::ComponentStarted);
  EXPECT_EQ(component_->ClientName(), "tarvo-agent.rover7.spot");
  const auto again = component_->Start(run_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), std::string("attempted to start component which is already started"));

  const std::vector<std::string> tasks = component_->PollingTasks();
  EXPECT_EQ(tasks, (std::vector<std::string>{
                       "pollRobotState", "pollRobotMetrics", "pollWorldObjects", "pollLocalGridState", "pollImages",
                       "pollGraphInfo", "pollMissionInfo", "pollMissionsSavedToDisk", "pollGraphsSavedToDisk",
                       "pollAutowalksSavedToDisk", "pollLeaseStatus", "pollEstopInfo", "pollDockingState",
                       "publishRobotID", "publishDataStreams", "publishMetadataStreams", "publishControlStatus",
                       "publishKeepAliveStatus", "publishFaults"}));
  const auto topics = Topics();
  EXPECT_TRUE(std::none_of(topics.begin(), topics.end(), [](const std::string& t) { return t.starts_with("spotcam/"); }));
  for (const char* topic : {"image_sources/frontleft", "image_sources/back", "docking/dockingState",
                            "diagnostics/redialRequired", "keepalive/status"}) {
    EXPECT_NE(std::find(topics.begin(), topics.end(), topic), topics.end()) << topic;
  }

  const json idle = Schema("robot_state/idle");
  EXPECT_EQ(idle["$id"], "/spot/robot_state/idle");
  EXPECT_EQ(idle["$schema"], "http://json-schema.org/draft-04/schema#");
  EXPECT_EQ(idle["type"], "boolean");
  const json odom = Schema("robot_state/ros/odom");
  EXPECT_EQ(odom["$id"], "/spot/robot_state/ros/odom");
  EXPECT_EQ(odom["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(odom["properties"]["pose"]["properties"]["covariance"]["minItems"], 36);
  EXPECT_EQ(Schema("graphnav/processing/currentAnchoring")["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(Schema("graphnav/processing/currentAnchoring")["$id"], "/spot/graphnav/processing/currentAnchoring");
  EXPECT_EQ(Schema("image_sources/frontleft")["type"], "string");
  // A generated schema: null or the message, enumerations by name and number.
  const json power = Schema("robot_state/power_state");
  ASSERT_TRUE(power.contains("oneOf")) << power.dump();
  const json motor = power["oneOf"][1]["properties"]["motor_power_state"]["oneOf"][1];
  EXPECT_EQ(motor["enum"], json::array({"STATE_UNKNOWN", 0, "STATE_OFF", 1, "STATE_ON", 2, "STATE_POWERING_ON", 3,
                                        "STATE_POWERING_OFF", 4, "STATE_ERROR", 5}));
  const json stamp = power["oneOf"][1]["properties"]["timestamp"]["oneOf"][1];
  EXPECT_EQ(stamp["properties"]["seconds"]["type"], json::array({"integer", "string", "null"}));
  // One battery, its wrapped numbers as {"value"}, its status a text.
  const json battery = Schema("robot_state/battery_states")["oneOf"][1]["properties"];
  EXPECT_EQ(battery["charge_percentage"]["oneOf"][1]["properties"]["value"]["oneOf"][1]["type"], "number");
  EXPECT_EQ(battery["status"]["type"], "string");
  // The comms schema names its mode as the platform reads it.
  EXPECT_TRUE(Schema("robot_state/comms_states")["properties"].contains("currentMode"));

  // The robot is held: one endpoint of this agent and the lease.
  ASSERT_EQ(robot_.estop->Endpoints().size(), 1u);
  EXPECT_FALSE(robot_.lease->Holder().empty());

  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_EQ(component_->State(), types::v1::ComponentStopped);
  EXPECT_TRUE(robot_.estop->Endpoints().empty());
  EXPECT_EQ(robot_.lease->Returned(), 1);
  EXPECT_EQ(Logged("error attempting power off"), 0u);
  // The robot has no Spot CAM: told once, at the start-up's request, and
  // the stop finds nothing to stop.
  EXPECT_EQ(Logged("spotcam not attached"), 1u);
  for (const auto& line : env_.lines->lines()) {
    if (line.find("spotcam not attached") != std::string::npos) {
      EXPECT_NE(line.find(R"("level":"info")"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(Logged("error stopping spotcam webrtc stream"), 0u);
  EXPECT_TRUE(component_->GetSourceDefinitions(types::TreelikeQuery{types::kTreelikeQueryAll, nullptr}).empty());
  // A second stop is refused.
  const auto stopped = component_->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().what(), std::string("attempted to stop component which is not started"));
}

// The conditional topics and tasks: the Spot CAM's and the enterprise
// model's dock.
TEST_F(SpotComponent, SpotCamAndEnterpriseDecideTheConditionalTopicsAndTasks) {
  struct Case {
    bool spotcam;
    bool enterprise;
    std::size_t tasks;
  };
  for (const Case c : {Case{true, true, 21}, Case{false, true, 19}, Case{false, false, 18}}) {
    SCOPED_TRACE(::testing::Message() << "spotcam " << c.spotcam << " enterprise " << c.enterprise);
    TearDown();
    robot_ = {};
    ASSERT_NO_FATAL_FAILURE(StartRobot(c.spotcam));
    const std::size_t ready = Logged("spot is ready");
    ASSERT_NO_FATAL_FAILURE(Make({{"enterpriseModel", c.enterprise}}));
    ASSERT_TRUE(WaitLogged("spot is ready", ready + 1));
    EXPECT_EQ(component_->PollingTasks().size(), c.tasks);
    const auto topics = Topics();
    const bool cam_topics =
        std::any_of(topics.begin(), topics.end(), [](const std::string& t) { return t.starts_with("spotcam/"); });
    EXPECT_EQ(cam_topics, c.spotcam);
    EXPECT_EQ(std::find(topics.begin(), topics.end(), "docking/dockingState") != topics.end(), c.enterprise);
    EXPECT_EQ(component_->Model().IsSpotCamAttached, c.spotcam);
    if (c.spotcam) {
      // A stream subscription is recorded by its full text.
      ASSERT_TRUE(component_->Subscribe("spotcam/streams/video?int=0").has_value());
      EXPECT_EQ(component_->SpotcamStreamSubscribers(), (std::set<std::string>{"spotcam/streams/video?int=0"}));
      EXPECT_TRUE(component_->SubscribedImageSources().empty());
      component_->Unsubscribe("spotcam/streams/video?int=0");
      EXPECT_TRUE(component_->SpotcamStreamSubscribers().empty());
    }
  }
}

TEST_F(SpotComponent, AWrongPasswordFailsWithNoTopicAndStopRefuses) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ASSERT_NO_FATAL_FAILURE(Make({{"password", "wrong"}}));
  ASSERT_TRUE(WaitUntil([&] { return component_->State() == types::v1::ComponentFailed; }));
  EXPECT_EQ(Logged("failed to authenticate with spot with fatal error; exiting"), 1u);
  EXPECT_TRUE(Topics().empty());
  EXPECT_TRUE(component_->PollingTasks().empty());
  const auto stopped = component_->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().what(), std::string("attempted to stop component which is not started"));
  // No password in any line.
  for (const auto& line : env_.lines->lines()) {
    EXPECT_EQ(line.find(testutil::kPassword), std::string::npos) << line;
  }
}

TEST_F(SpotComponent, AFailedImageListingLeavesOnlyTheRobotStateAndFaultTopics) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  // The directory answers the image client's dial, then no more.
  bosdyn::api::ListServiceEntriesResponse listing;
  auto* entry = listing.add_service_entries();
  entry->set_name(std::string(spotapi::kImageServiceName));
  entry->set_type("bosdyn.api.ImageService");
  entry->set_authority(std::string(spotapi::kImageAuthority));
  auto listings = std::make_shared<std::atomic<int>>(0);
  robot_.robot->Handle(::tarvo::testing::kListServiceEntries, [listing, listings](const auto&) {
    return listings->fetch_add(1) == 0 ? ::tarvo::testing::RobotDouble::Reply::Of(listing)
                                       : ::tarvo::testing::RobotDouble::Reply::Error(14, "directory down");
  });
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(WaitUntil([&] { return component_->State() == types::v1::ComponentFailed; }));
  EXPECT_EQ(Logged("error advertising spot telemetry sources"), 1u);
  const auto topics = Topics();
  EXPECT_EQ(topics.size(), 18u);
  EXPECT_TRUE(std::all_of(topics.begin(), topics.end(), [](const std::string& t) { return t.starts_with("robot_state/"); }));
  EXPECT_TRUE(component_->PollingTasks().empty());
}

// A robot answer a start-up step cannot use fails that step with its text.
TEST_F(SpotComponent, AStepTheRobotRefusesFailsTheStartUpWithItsText) {
  struct Case {
    const char* method;
    const char* logged;
  };
  for (const Case c : {Case{"/bosdyn.api.RobotIdService/GetRobotId", "could not get spot robot ID"},
                       Case{"/bosdyn.api.PayloadService/ListPayloads", "error detecting payloads"}}) {
    SCOPED_TRACE(c.method);
    TearDown();
    robot_ = {};
    ASSERT_NO_FATAL_FAILURE(StartRobot());
    robot_.robot->Enqueue(c.method, ::tarvo::testing::RobotDouble::Reply::Error(3, "unreadable"));
    robot_.robot->Answer(c.method, ::tarvo::testing::RobotDouble::Reply::Error(3, "unreadable"));
    const std::size_t before = Logged(c.logged);
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_TRUE(WaitUntil([&] { return component_->State() == types::v1::ComponentFailed; }));
    EXPECT_EQ(Logged(c.logged), before + 1);
    EXPECT_TRUE(component_->PollingTasks().empty());
  }
}

// A new login every re-login period (3 h; 20 s here), on the manual clock.
TEST_F(SpotComponent, LogsInAgainEveryReloginPeriod) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  reloginPeriod_ = std::chrono::seconds(20);
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(WaitLogged("spot is ready"));
  const auto logins = [&] { return robot_.robot->Calls(testutil::kGetAuthToken).size(); };
  clock.Advance(std::chrono::seconds(19));
  ASSERT_TRUE(WaitUntil([&] { return robot_.robot->InFlight() == 0; }));
  EXPECT_EQ(logins(), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitLogged("successfully reauthenticated with spot"));
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(Logged("redialling..."), 0u);
}

// The configured remote mission servers run while the component runs: in
// the robot's directory, with their topics, and gone from the directory
// once it stops.
TEST_F(SpotComponent, RemoteMissionServersServeWhileTheComponentRuns) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  const auto missions = ::tarvo::testing::MissionRunner::Install(*robot_.robot);
  ASSERT_NO_FATAL_FAILURE(Make({{"tabletServices", {{"report", {{"uri", "/reports/record"}}}}}}));
  ASSERT_TRUE(WaitLogged("spot is ready"));
  for (const char* name : {"CallService", "report"}) {
    const auto entry = missions->Find(name);
    ASSERT_TRUE(entry.has_value()) << name;
    EXPECT_NE(entry->port, 0) << name;
  }
  const auto topics = Topics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "tabletServices/report"), topics.end());
  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_TRUE(missions->Entries().empty());
  const auto unregistered = missions->Unregistered();
  for (const char* name : {"CallService", "report"}) {
    EXPECT_NE(std::find(unregistered.begin(), unregistered.end(), name), unregistered.end()) << name;
  }
}

// A start-up that fails after registering the E-Stop endpoint hands the
// robot back, although the failed component is never stopped.
TEST_F(SpotComponent, ARefusedLeaseAtStartUpLeavesNoEndpointAtTheRobot) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  robot_.lease->RefuseTakes(true);
  ASSERT_NO_FATAL_FAILURE(Make({{"takeControlAtStartUp", true}}));
  ASSERT_TRUE(WaitUntil([&] { return component_->State() == types::v1::ComponentFailed; }));
  EXPECT_EQ(Logged("error taking lease"), 1u);
  EXPECT_TRUE(robot_.estop->Endpoints().empty());
  EXPECT_EQ(Logged("spot is ready"), 0u);
}

TEST_F(SpotComponent, SubscriptionsFollowTheTopicsAndTheImagePrefix) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(WaitLogged("spot is ready"));

  const auto unknown = component_->Subscribe("no/such?int=1s");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), std::string("can't subscribe; no such topic: no/such?int=1s"));
  EXPECT_TRUE(component_->GetSubscribers().empty());

  ASSERT_TRUE(component_->Subscribe("image_sources/frontleft?int=1000").has_value());
  ASSERT_TRUE(component_->Subscribe("image_sources/frontleft").has_value());
  EXPECT_EQ(component_->SubscribedImageSources(),
            (std::map<std::string, std::string>{{"image_sources/frontleft", "image_sources/frontleft"},
                                                {"image_sources/frontleft?int=1000", "image_sources/frontleft"}}));
  EXPECT_FALSE(component_->Sourcer().IsSubscribed({}));
  EXPECT_TRUE(component_->Sourcer().IsSubscribed({"world/worldObjects", "image_sources/frontleft"}));

  // A value-less message still reaches the topic's subscribers, empty.
  ASSERT_TRUE(component_->Subscribe("missions/missionFailed").has_value());
  component_->Sourcer().SendValueMessage("missions/missionFailed", nullptr, {});
  ASSERT_EQ(Sent("missions/missionFailed").size(), 1u);
  EXPECT_TRUE(types::IsNilPayload(*Sent("missions/missionFailed").front()->Payload()));

  // Never subscribed: only the warning.
  component_->Unsubscribe("image_sources/back");
  EXPECT_EQ(Logged("can't unsubscribe; not subscribed"), 1u);
  component_->Unsubscribe("image_sources/frontleft");
  EXPECT_EQ(component_->SubscribedImageSources().size(), 1u);

  // Images of the subscribed source arrive with the bytes the robot sent.
  ASSERT_TRUE(WaitUntil([&] { return !Sent("image_sources/frontleft").empty(); }));
  const auto value = Sent("image_sources/frontleft").front()->Payload()->Value();
  ASSERT_TRUE(value.has_value());
  const auto* bytes = std::get_if<types::Bytes>(value->get());
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(bytes->find("frontleft"), std::string::npos);
  // Only the subscribed source was asked for.
  for (const auto& call : robot_.robot->Calls(::tarvo::testing::kGetImage)) {
    bosdyn::api::GetImageRequest request;
    ASSERT_TRUE(call.Request(request));
    for (const auto& asked : request.image_requests()) {
      EXPECT_EQ(asked.image_source_name(), "frontleft");
    }
  }
}

TEST_F(SpotComponent, SubscribingBeforeTheStartIsRefused) {
  C fresh(env_.ctx);
  const auto refused = fresh.Subscribe("robot_state/idle");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), std::string("can't subscribe; component not started: spot"));
}

TEST_F(SpotComponent, SetConfigIsRefusedWhileRunning) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ASSERT_NO_FATAL_FAILURE(Make());
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const json>(json{{"address", "elsewhere"}, {"tabletServiceIP", "x"}});
  const auto refused = component_->SetConfig(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), std::string("attempted to load configuration while started"));
  EXPECT_EQ(component_->CurrentSettings().address, robot_.robot->address());
}

// Refused settings leave the component unconfigured: Start then fails.
TEST_F(SpotComponent, RefusedSettingsLeaveTheComponentUnconfigured) {
  C component(env_.ctx, Hooks{.stored_login = [] { return StoredLogin{}; }});
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const json>(json{{"name", "front"}, {"address", 5}, {"tabletServiceIP", "x"}});
  const auto refused = component.SetConfig(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), std::string("missing address"));
  EXPECT_EQ(component.InstanceName(), "front");
  const auto started = component.Start(env_.ctx);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what(), std::string("attempted to start component without configuration loaded"));
  EXPECT_EQ(component.State(), types::v1::ComponentFailed);
}

// Redials on the manual clock: at most one per 60 s from the start and from
// the last accepted one; exactly 60 s is enough.
TEST_F(SpotComponent, RedialsAtMostOncePerMinute) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(WaitLogged("spot is ready"));
  ASSERT_TRUE(component_->Subscribe("diagnostics/redialRequired").has_value());
  const auto logins = [&] { return robot_.robot->Calls(testutil::kGetAuthToken).size(); };
  ASSERT_EQ(logins(), 1u);

  // Refused calls 1 s after the start are ignored.
  robot_.robot->ExpireTokens();
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitLogged("redial back off not yet complete; ignoring redial request"));
  ASSERT_TRUE(WaitUntil([&] { return robot_.robot->InFlight() == 0; }));
  clock.Advance(std::chrono::seconds(58));
  ASSERT_TRUE(WaitUntil([&] { return robot_.robot->InFlight() == 0; }));
  EXPECT_EQ(logins(), 1u);
  EXPECT_TRUE(Sent("diagnostics/redialRequired").empty());

  // At 60 s the next refused call redials: one new login, true published.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitLogged("redial complete"));
  EXPECT_EQ(logins(), 2u);
  ASSERT_EQ(Sent("diagnostics/redialRequired").size(), 1u);
  const auto value = Sent("diagnostics/redialRequired").front()->Payload()->Value();
  ASSERT_TRUE(value.has_value());
  const auto* flag = std::get_if<json>(value->get());
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(*flag, json(true));

  // Refused again 30 s later: ignored.
  robot_.robot->ExpireTokens();
  const std::size_t ignored = Logged("redial back off not yet complete; ignoring redial request");
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(WaitLogged("redial back off not yet complete; ignoring redial request", ignored + 1));
  ASSERT_TRUE(WaitUntil([&] { return robot_.robot->InFlight() == 0; }));
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(Logged("redial complete"), 1u);
}

// Every thread and descriptor a run opens is given back when it stops.
TEST_F(SpotComponent, ARunGivesBackItsThreadsAndDescriptors) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  const auto cycle = [&] {
    const std::size_t ready = Logged("spot is ready");
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_TRUE(WaitLogged("spot is ready", ready + 1));
    ASSERT_TRUE(component_->Subscribe("robot_state/power_state").has_value());
    ASSERT_TRUE(WaitUntil([&] { return !Sent("robot_state/power_state").empty(); }));
    ASSERT_TRUE(component_->Stop().has_value());
    stopRun_();
    component_.reset();
  };
  const auto own_threads = [] { return testutil::OwnThreads(); };
  ASSERT_NO_FATAL_FAILURE(cycle());  // lazily made globals
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t own_baseline = own_threads();
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(cycle());
  }
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return own_threads() <= own_baseline + 2; }, std::chrono::seconds(20)))
      << own_threads() << " threads of the run's own against " << own_baseline;
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return ::tarvo::testing::ProcessResources::Now().fds <= baseline.fds + 2; },
                         std::chrono::seconds(20)))
      << ::tarvo::testing::ProcessResources::Now().ToString() << " against " << baseline.ToString();
}

// Each synchronisation of the agent clock syncs the robot's clock again.
TEST_F(SpotComponent, AgentClockSyncsResyncTheRobot) {
  constexpr const char* kTimeSync = "/bosdyn.api.TimeSyncService/TimeSyncUpdate";
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(WaitLogged("spot is ready"));
  time::Time& clock = time::Default();
  const std::size_t before = robot_.robot->Calls(kTimeSync).size();
  ASSERT_TRUE(clock.UpdateTimeSyncManagerParameters(clock.GetTimeSyncManagerParameters()).has_value());
  ASSERT_TRUE(WaitUntil([&] { return robot_.robot->Calls(kTimeSync).size() > before; }));
}

// The image, world-object and local-grid polls on the manual clock.
class SpotPolls : public SpotComponent {
 protected:
  // Starts the component with the clock standing still, subscribed to the
  // sources.
  void StartWith(const std::vector<std::string>& sources) {
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_TRUE(WaitLogged("spot is ready"));
    for (const auto& source : sources) {
      ASSERT_TRUE(component_->Subscribe(source).has_value()) << source;
    }
  }
  // Moves the clock by d and waits until the robot has answered every call
  // that has reached it. What a poll does with an answer is what each test
  // waits for; when a call came is its arrival on the agent clock, which
  // only the test moves.
  void Tick(std::chrono::nanoseconds d = std::chrono::milliseconds(200)) {
    clock_->Advance(d);
    ASSERT_TRUE(WaitUntil([&] { return robot_.robot->InFlight() == 0; }));
  }
  std::size_t Calls(const char* method) { return robot_.robot->Calls(method).size(); }
  std::vector<::tarvo::testing::RobotDouble::Call> CallsOf(const char* method) { return robot_.robot->Calls(method); }
  // After a tick that must not call the robot: nothing shows a call that
  // does not come, so this is the time a wrong one would take to arrive.
  static void AllowForAWrongCall() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  // Ticks until cond holds, at most max_ticks times: a poll busy with an
  // answer when the clock moved skips that tick.
  bool TickUntil(const std::function<bool()>& cond, int max_ticks = 20) {
    for (int i = 0; i < max_ticks; ++i) {
      Tick();
      if (WaitUntil(cond, std::chrono::milliseconds(100))) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<ScopedManualClock> clock_;
};

TEST_F(SpotPolls, ABadImageStatusIsLoggedOncePerWindowAndTheOtherSourcesStillPublish) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  // "back" answers a status other than OK, "frontleft" its image.
  robot_.robot->Handle(::tarvo::testing::kGetImage, [](const ::tarvo::testing::RobotDouble::Call& call) {
    bosdyn::api::GetImageRequest request;
    (void)call.Request(request);
    bosdyn::api::GetImageResponse response;
    for (const auto& asked : request.image_requests()) {
      auto* image = response.add_image_responses();
      image->mutable_source()->set_name(asked.image_source_name());
      const bool bad = asked.image_source_name() == "back";
      image->set_status(bad ? bosdyn::api::ImageResponse::STATUS_UNKNOWN : bosdyn::api::ImageResponse::STATUS_OK);
      image->mutable_shot()->mutable_image()->set_data("jpeg-of-" + asked.image_source_name());
    }
    return ::tarvo::testing::RobotDouble::Reply::Of(response);
  });
  clock_ = std::make_unique<ScopedManualClock>();
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  // A tick with no subscription asks for nothing, and no request asks for
  // no source.
  ASSERT_NO_FATAL_FAILURE(Tick());
  AllowForAWrongCall();
  EXPECT_EQ(Calls(::tarvo::testing::kGetImage), 0u);
  ASSERT_TRUE(component_->Subscribe("image_sources/frontleft").has_value());
  ASSERT_TRUE(component_->Subscribe("image_sources/back").has_value());
  // Five answers within a few seconds of the clock: every one publishes
  // "frontleft", the bad status of "back" is logged once.
  ASSERT_TRUE(TickUntil([&] { return Calls(::tarvo::testing::kGetImage) >= 5; }, 25));
  ASSERT_TRUE(WaitUntil([&] { return Sent("image_sources/frontleft").size() == Calls(::tarvo::testing::kGetImage); }));
  EXPECT_TRUE(Sent("image_sources/back").empty());
  EXPECT_EQ(Logged("not ok status received for image source"), 1u);
  for (const auto& call : CallsOf(::tarvo::testing::kGetImage)) {
    bosdyn::api::GetImageRequest request;
    ASSERT_TRUE(call.Request(request));
    EXPECT_GT(request.image_requests_size(), 0);
  }
  // The window ends: logged again.
  ASSERT_NO_FATAL_FAILURE(Tick(std::chrono::seconds(10)));
  EXPECT_TRUE(TickUntil([&] { return Logged("not ok status received for image source") == 2; }));
  component_->Stop();
  component_.reset();
  clock_.reset();
}

TEST_F(SpotPolls, FailingLocalGridsBackOffAndAreLoggedOncePerRunOfFailures) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  robot_.perception->LocalGrids({"terrain", "obstacle"}, {"obstacle"});
  clock_ = std::make_unique<ScopedManualClock>();
  ASSERT_NO_FATAL_FAILURE(StartWith({"world/localGrids"}));
  ASSERT_TRUE(TickUntil([&] { return Calls(::tarvo::testing::kGetLocalGrids) == 1; }));
  ASSERT_TRUE(WaitLogged("error retrieving grids"));
  EXPECT_TRUE(Sent("world/localGrids").empty());
  // The failed pass waits out its back-off of 1 s from the failure, and no
  // request comes before it has passed.
  ASSERT_TRUE(clock_->WaitForArmed(clock_->steady_now() + ::tarvo::spot::kGridBackoffMin));
  ASSERT_NO_FATAL_FAILURE(Tick(std::chrono::milliseconds(900)));
  ASSERT_NO_FATAL_FAILURE(Tick(std::chrono::milliseconds(100)));
  ASSERT_TRUE(TickUntil([&] { return Calls(::tarvo::testing::kGetLocalGrids) == 2; }));
  const auto grids = CallsOf(::tarvo::testing::kGetLocalGrids);
  EXPECT_GE(grids[1].arrival - grids[0].arrival, ::tarvo::spot::kGridBackoffMin);
  EXPECT_EQ(Logged("error retrieving grids"), 1u);

  // Every grid answers: published, and the next failure is logged again.
  robot_.perception->LocalGrids({"terrain", "obstacle"});
  ASSERT_TRUE(TickUntil([&] { return !Sent("world/localGrids").empty(); }, 40));
  const auto value = Sent("world/localGrids").front()->Payload()->Value();
  ASSERT_TRUE(value.has_value());
  const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
  ASSERT_NE(object, nullptr);
  const auto encoded = (*object)->ToJSONValue();
  ASSERT_TRUE(encoded.has_value());
  ASSERT_TRUE(encoded->is_array());
  EXPECT_EQ(encoded->size(), 2u);
  robot_.perception->LocalGrids({"terrain"}, {"terrain"});
  EXPECT_TRUE(TickUntil([&] { return Logged("error retrieving grids") == 2; }));
  component_->Stop();
  component_.reset();
  clock_.reset();
}

TEST_F(SpotPolls, WorldObjectsArePolledOnlyWhileSubscribedAndEachFailureIsLogged) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  robot_.perception->WorldObjects({::tarvo::testing::WorldObjectOf("dock", 520)});
  clock_ = std::make_unique<ScopedManualClock>();
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  // Not polled before the subscription.
  ASSERT_NO_FATAL_FAILURE(Tick());
  AllowForAWrongCall();
  EXPECT_EQ(Calls(::tarvo::testing::kListWorldObjects), 0u);
  ASSERT_TRUE(component_->Subscribe("world/worldObjects").has_value());
  ASSERT_TRUE(TickUntil([&] { return !Sent("world/worldObjects").empty(); }));
  const auto value = Sent("world/worldObjects").front()->Payload()->Value();
  ASSERT_TRUE(value.has_value());
  const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
  ASSERT_NE(object, nullptr);
  const auto encoded = (*object)->ToJSONValue();
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->size(), 1u);
  EXPECT_EQ((*encoded)[0]["name"], "dock");

  robot_.robot->Answer(::tarvo::testing::kListWorldObjects, ::tarvo::testing::RobotDouble::Reply::Error(14, "down"));
  const std::size_t answered = Calls(::tarvo::testing::kListWorldObjects);
  ASSERT_TRUE(TickUntil([&] { return Calls(::tarvo::testing::kListWorldObjects) >= answered + 3; }));
  // Every failing tick is logged.
  EXPECT_TRUE(WaitUntil([&] {
    return Logged("error retrieving world objects") == Calls(::tarvo::testing::kListWorldObjects) - answered;
  }));
  component_->Stop();
  component_.reset();
  clock_.reset();
}

// A stop while the robot has not yet answered the login ends the start-up
// and stops the component, with nothing to hand back.
TEST_F(SpotComponent, StopDuringTheLoginEndsTheStartUp) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  robot_.robot->Delay(testutil::kGetAuthToken, std::chrono::hours(1));
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(WaitUntil([&] { return robot_.robot->Held() == 1; }));
  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_EQ(component_->State(), types::v1::ComponentStopped);
  EXPECT_EQ(Logged("spot clients not yet created; skipping spot shutdown procedure"), 1u);
  EXPECT_EQ(Logged("spot is ready"), 0u);
  EXPECT_TRUE(robot_.estop->Endpoints().empty());
}

// Against a robot that answers nothing, Stop ends within its budget.
TEST_F(SpotComponent, StopEndsAgainstAStalledRobot) {
  ASSERT_NO_FATAL_FAILURE(StartRobot());
  ASSERT_NO_FATAL_FAILURE(Make({{"takeControlAtStartUp", true}}));
  ASSERT_TRUE(WaitLogged("spot is ready"));
  for (const char* method : {"/bosdyn.api.RobotCommandService/RobotCommand", "/bosdyn.api.EstopService/DeregisterEstopEndpoint",
                             "/bosdyn.api.LeaseService/ReturnLease", "/bosdyn.api.RobotStateService/GetRobotState"}) {
    robot_.robot->Delay(method, std::chrono::hours(1));
  }
  robot_.state->SetMotorsOn(true);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(9));
  EXPECT_EQ(component_->State(), types::v1::ComponentStopped);
}

}  // namespace
}  // namespace tarvo::kinds::spot

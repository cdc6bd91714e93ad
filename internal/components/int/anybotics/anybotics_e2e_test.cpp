// "anybotics" end to end on the agent harness: the component manager runs
// the kind against the robot double (mutual TLS with certificates made for
// the run, or plain text for a simulated robot), the platform double
// subscribes to its topics and calls its services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/control.pb.h"
#include "anymal_api_proto/inspection_payload.pb.h"
#include "anymal_api_proto/mission.pb.h"
#include "anymal_api_proto/power_cut.pb.h"
#include "anymal_api_proto/protective_stop.pb.h"
#include "anymal_api_proto/subscription.pb.h"
#include "anymal_api_proto/user_interaction_mode.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/files/regular_file.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/anybotics/component.h"
#include "internal/shared/images/images_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/anybotics/robot_double.h"
#include "testing/anybotics/test_pki.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::anybotics {
namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::AnymalDouble;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using Stream = AnymalDouble::Stream;

// The gRPC method on which the platform double sees the telemetry sender. Push waits for one open
// stream here, since the topics the tests read reach the platform through that sender.
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
// The name the harness knows the instance by, in the form kind, colon, id. Push gives the instance
// the kind's own name as its id, which is why the same word stands twice.
constexpr char kInstance[] = "anybotics:anybotics";

// The base of all the tests here. SetUp starts only the agent; each test starts the robot itself,
// because TLS or plain text is its choice, and then calls Run, or Push where the instance is not
// meant to get going or is waited for step by step. After that the tests work from both ends: Call
// and Last look from the platform, while robot_ shows what arrived at the robot and pushes events
// into the open streams.
class AnymalEndToEnd : public ::testing::Test {
 protected:
  // A fatal assertion only leaves the function it stands in, so a derived SetUp has to check for
  // failures after calling this one. The cooldown of one second is set here for every test.
  void SetUp() override {
    // The kind of the table: its default client pair would lie below the
    // working directory, where none is.
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }
  // The agent goes first, while the robot double and the certificate files it works with still
  // exist.
  void TearDown() override { agent_.reset(); }

  // Without TLS the double speaks plain text, which goes with the settings from Simulated. Callers
  // wrap this in ASSERT_NO_FATAL_FAILURE, or a failed start would leave robot_ null and the test
  // would run on into it.
  void StartRobot(bool tls) {
    auto robot = AnymalDouble::Start({.tls = tls ? std::optional(pki_.RobotTls()) : std::nullopt});
    ASSERT_TRUE(robot) << robot.error().what();
    robot_ = std::move(*robot);
  }

  // A push carries the whole set of instances, so the sender has to be in each one. Pushing the
  // sender alone is how a test removes the anybotics instance.
  json Sender() {
    return {{"id", "telemetry-sender"},
            {"enabled", true},
            {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }
  // Pushes the instance with the settings beside the telemetry sender.
  void Push(const json& settings, const std::string& version = "1") {
    // Tests that push more than once pass a new version each time, starting from the default "1".
    ASSERT_TRUE(agent_->PushSettings({Sender(), {{"id", kKind}, {"enabled", true}, {"settings", settings}}}, version));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  // Pushes and waits until the instance runs with its services and its six
  // streams open.
  void Run(const json& settings, const std::string& version = "1") {
    // Suits a freshly started robot: the last wait wants each stream opened exactly once in the
    // double's whole life, so a second Run against the same double would not get through.
    ASSERT_NO_FATAL_FAILURE(Push(settings, version));
    ASSERT_TRUE(agent_->WaitForState(kInstance, "running"));
    // The state "running" is not taken as proof that the services can be called, so the list is
    // polled until a known service shows up in its last response.
    ASSERT_TRUE(Eventually([&] {
      auto listed = agent_->Call(kKind, "getServices", R"({"query":{"type":1}})");
      return listed && !listed->empty() && listed->back().Payload.find("getVersionDetails") != std::string::npos;
    }));
    ASSERT_TRUE(Eventually([&] { return AllOpen(1); }));
  }
  // The settings for a robot in plain text. The address is a parameter because the clock tests put
  // a relay between the agent and the robot.
  json Simulated(const std::string& address) {
    return {{"address", address}, {"robotName", "dog"}, {"isSimulation", true}};
  }
  // Checks two different counts: how often a stream was opened in total, and how many are open
  // now. A stream that dropped and came back has one open but two opens, so AllOpen(1) also rules
  // out a reconnect.
  bool AllOpen(std::size_t opens) const {
    for (const Stream s : AnymalDouble::kStreams) {
      if (robot_->Opens(s) != opens || robot_->OpenStreams(s) != 1) {
        return false;
      }
    }
    return true;
  }
  // The one result or failure of a call (its last response).
  types::CallableResponse Call(const std::string& service) {
    // Blocks until the call has ended, so a service that answers only after a later event needs
    // StartCall instead. The checks here are EXPECT because gtest's fatal assertions need a
    // function returning void; a failed call yields a default-built response, and the callers then
    // check its status or payload.
    auto responses = agent_->Call(kKind, service, "");
    EXPECT_TRUE(responses) << service << ": " << (responses ? "" : responses.error().what());
    if (!responses || responses->empty()) {
      return {};
    }
    return responses->back();
  }
  // The predicate says which value the test is waiting for. With "v == true", for example, a
  // "control/held" of false that was published earlier does not satisfy the wait.
  json Last(const std::string& topic, const std::function<bool(const json&)>& accept) {
    return tarvo::testing::WaitForLast(agent_->platform(), kKind, topic, accept);
  }

  // Members are destroyed in reverse order, so the robot goes before the certificates. gtest
  // builds a new fixture for each test, which gives every test its own set.
  tarvo::testing::AnymalPki pki_;
  std::unique_ptr<AnymalDouble> robot_;
  std::unique_ptr<AgentHarness> agent_;
};

// Takes the path from the robot to the platform: the streams open over TLS, the topics are
// declared with their schemas, and two pushed events come out as JSON.
TEST_F(AnymalEndToEnd, TheTopicsAndTheRobotsEventsReachThePlatformOverMutualTls) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(true));
  ASSERT_NO_FATAL_FAILURE(Run({{"address", robot_->address()},
                               {"robotName", "dog"},
                               {"certPath", pki_.dir / "agent.crt"},
                               {"keyPath", pki_.dir / "agent.key"},
                               {"caCertPath", pki_.dir / "robot-ca.pem"}}));
  // The robot saw exactly the agent's certificate, so the client pair was really presented and not
  // just configured. Run has already waited for the state stream, so there is a first call to
  // read.
  EXPECT_EQ(robot_->server().Calls(AnymalDouble::Method(Stream::kState)).at(0).peer_cert_pem, pki_.agent_cert.cert_pem);

  const auto definitions = agent_->SourceDefinitions(kKind);
  std::vector<std::string> schemas;
  for (const integration::Topic& topic : kTopics) {
    const std::string name(topic.name);
    auto it = definitions.find(name);
    ASSERT_NE(it, definitions.end()) << name;
    // Builds the full schema text for each topic. For "state/state" the id is
    // "/anybotics/state/state" and the type "object"; "control/held" is the one topic whose type
    // is "boolean".
    EXPECT_EQ(it->second->Schema(), std::string(R"({"$id":"/anybotics/)") + name +
                                        R"(","$schema":"http://json-schema.org/draft-04/schema#","type":")" +
                                        (name == "control/held" ? "boolean" : "object") + R"("})");
  }

  // The first topic is subscribed to with a query, yet its values are expected below under plain
  // "state/state".
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind,
                                          {"state/state?x=1", "physicalCondition/event"}));
  ap::AnymalStateEvent state;
  // Too large for a double to hold exactly: near 1.7e18 neighbouring doubles lie 256 apart, so a
  // detour through one would turn the final 17 into 0. The comparison below therefore also proves
  // that times stay integers.
  state.mutable_timestamp()->set_value(1'700'000'000'000'000'017);
  state.set_state_estimator_state(static_cast<ap::StateEstimatorState>(0));
  auto* joint = state.add_joints();
  joint->set_name("LF_HFE");
  // 0.25 here and 0.5 below are exact in binary, so the float fields compare equal to the decimal
  // numbers in the expected JSON.
  joint->set_position(0.25f);
  joint->mutable_timestamp()->set_value(5);
  state.add_joints()->set_name("RH_KFE");
  state.add_payload_states()->mutable_inspection()->mutable_light()->set_intensity(0.5f);
  ASSERT_EQ(robot_->Push(Stream::kState, state), 1u);
  ap::AnymalPhysicalConditionEvent condition;
  // JSON has no NaN, and the two fields given one here are expected to come out differently: the
  // voltage as -1, the humidity as null.
  condition.mutable_battery_state()->mutable_voltage()->set_measurement(std::numeric_limits<double>::quiet_NaN());
  condition.mutable_main_body_state()->mutable_relative_humidity()->set_measurement(
      std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(robot_->Push(Stream::kPhysicalCondition, condition), 1u);

  // Zero fields (the estimator state, the second joint's position) are left
  // out; times are {"value": nanoseconds}; the payload's oneof is named.
  EXPECT_EQ(Last("state/state", [](const json& v) { return v.is_object(); }),
            json::parse(R"({"timestamp":{"value":1700000000000000017},
                            "joints":[{"timestamp":{"value":5},"name":"LF_HFE","position":0.25},{"name":"RH_KFE"}],
                            "payload_states":[{"Payload":{"Inspection":{"light":{"intensity":0.5}}}}]})"));
  EXPECT_EQ(Last("physicalCondition/event", [](const json& v) { return v.is_object(); }),
            json::parse(R"({"battery_state":{"voltage":{"measurement":-1}},
                            "main_body_state":{"relative_humidity":{"measurement":null}}})"));
}

// Walks one lease through its life, from free to held, used, returned and finally refused, and
// checks after the steps what the robot received and what "control/held" says.
TEST_F(AnymalEndToEnd, TheLeaseAndTheSafetyServicesReachTheRobotAndControlHeldFollows) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(false));
  // Simulated: the certificate settings are not read.
  json settings = Simulated(robot_->address());
  // The file does not exist, so reading it would fail the start and Run would never see the
  // instance running.
  settings["certPath"] = "/nonexistent/anymal.crt";
  ASSERT_NO_FATAL_FAILURE(Run(settings));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"control/held"}));
  // The topic has a value before any lease was asked for, so a subscriber does not have to wait
  // for the first change.
  EXPECT_EQ(Last("control/held", [](const json& v) { return v.is_boolean(); }), false);

  const auto acquired = Call("control/acquire");
  ASSERT_EQ(acquired.Status, types::CallableStatusSuccess) << acquired.Msg;
  EXPECT_EQ(robot_->LeaseId(), "lease-1");
  EXPECT_EQ(robot_->HolderName(), "Brindlemoor-Agent");
  EXPECT_EQ(Last("control/held", [](const json& v) { return v == true; }), true);
  // Held already: nothing reaches the robot.
  EXPECT_EQ(Call("control/acquire").Status, types::CallableStatusSuccess);
  // Counts the calls on the lease's method. A second acquire that went out to the robot would make
  // this 2.
  EXPECT_EQ(robot_->server().Calls(AnymalDouble::kControlAuthority).size(), 1u);

  // The order matters to the indices below: the three power cut calls become cuts[0] to cuts[2],
  // with the disengage last, and the two protective stop calls become stops[0] and stops[1].
  for (const char* service : {"ESTOP", "estop/engage", "estop/disengage", "protectiveStop/engage",
                              "protectiveStop/disengage"}) {
    const auto answer = Call(service);
    EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << service << ": " << answer.Msg;
  }
  const auto cuts = robot_->server().Calls(AnymalDouble::kPowerCut);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(cuts[0].requests, cuts[1].requests) << "\"ESTOP\" and \"estop/engage\" send the same request";
  // Only the first request is decoded, as the second was just found equal to it.
  ap::PowerCutRequest engage;
  ASSERT_TRUE(cuts[0].Request(engage));
  EXPECT_EQ(engage.anymal_name(), "dog");
  EXPECT_EQ(engage.command(), ap::SC_ENGAGE);
  const auto stops = robot_->server().Calls(AnymalDouble::kProtectiveStop);
  ASSERT_EQ(stops.size(), 2u);
  // The engaging calls carry no lease id although the agent holds the lease at this moment, so
  // stopping the robot does not depend on holding control.
  for (const auto* call : {&cuts[0], &cuts[1], &stops[0]}) {
    EXPECT_EQ(call->metadata.count("control-authority-id"), 0u) << call->method;
  }
  // Disengaging is the opposite case: these requests name the lease under which they are made.
  for (const auto* call : {&cuts[2], &stops[1]}) {
    EXPECT_EQ(call->Metadata("control-authority-id"), "lease-1") << call->method;
  }

  const auto version = Call("introspection/getVersionDetails");
  ASSERT_EQ(version.Status, types::CallableStatusSuccess) << version.Msg;
  EXPECT_EQ(json::parse(version.Payload), (json{{"version", "24.04.1"}, {"git_version", "a1b2c3d"}}));

  // Returned: the release reaches the robot and "control/held" turns false.
  ASSERT_EQ(Call("control/return").Status, types::CallableStatusSuccess);
  // Polled, because the double may take in the release a little after the call was answered.
  EXPECT_TRUE(Eventually([&] { return robot_->LeaseId().empty(); }));
  EXPECT_EQ(Last("control/held", [](const json& v) { return v == false; }), false);

  // Another client reported as the holder after the lease request.
  robot_->server().Handle(AnymalDouble::kControlStatus, [](const tarvo::testing::GrpcDouble::Call&) {
    ap::GetControlAuthorityStatusResponse response;
    response.mutable_control_authority_status()->set_client_name("Operator-Tablet");
    return tarvo::testing::GrpcDouble::Reply::Of(response);
  });
  const auto refused = Call("control/acquire");
  EXPECT_EQ(refused.Status, types::CallableStatusFailed);
  // Each layer puts its own words in front of the error, and the whole chain is what the caller
  // gets to see.
  EXPECT_EQ(refused.Msg,
            "error acquiring control: error acquiring control and verifying: error verifying control status: status "
            "doesn't match expected client name; got: Operator-Tablet, expected: Brindlemoor-Agent");
  // Reads the client directly: a lease whose holder could not be verified must not count as held.
  EXPECT_FALSE(tarvo::testing::FindInstance<C>(agent_->context(), kKind)->Client()->IsControlHeld());
}

// A mission call stays open until the robot reports the end, so it is answered from two sides: by
// the start request's own progress and by an event on the mission stream.
TEST_F(AnymalEndToEnd, AMissionCallReportsProgressAndEndsWithTheRobotsCompletion) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(false));
  ASSERT_NO_FATAL_FAILURE(Run(Simulated(robot_->address())));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"mission/event"}));
  ASSERT_EQ(Call("control/acquire").Status, types::CallableStatusSuccess);
  // With no missions set up on the double, the payload is JSON null and not an empty array.
  EXPECT_EQ(Call("mission/listPredefined").Payload, "null");

  // Call would block here, because the final answer depends on the event this test pushes further
  // down. StartCall hands back the queue while the call is still running.
  auto call = agent_->StartCall(kKind, "mission/start/predefined", R"({"missionID":"m-7","initialTask":"t-2"})");
  ASSERT_TRUE(call) << call.error().what();
  // StartCall does not wait for the robot, so the request has to be seen there before at(0) may
  // read it.
  ASSERT_TRUE(Eventually([&] { return robot_->server().Calls(AnymalDouble::kStartMission).size() == 1; }));
  const auto start = robot_->server().Calls(AnymalDouble::kStartMission).at(0);
  EXPECT_EQ(start.Metadata("control-authority-id"), "lease-1");
  ap::StartMissionRequest request;
  ASSERT_TRUE(start.Request(request));
  EXPECT_EQ(request.mission_id(), "m-7");
  EXPECT_EQ(request.initial_task(), "t-2");
  EXPECT_EQ(request.mission_type(), ap::MT_PREDEFINED);
  // The first progress report comes at once; the call waits for the end.
  auto [waiting, stop_waiting] = WithTimeout(Context::Background(), kTestWait);
  // The context bounds every receive in this test, so a call that never ends fails the test and
  // does not hang it.
  auto first = call->queue->receive(waiting);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, types::CallableStatusProgress);
  EXPECT_TRUE(first->Msg.starts_with("starting mission and waiting for completion")) << first->Msg;

  // The event names only its run, not the mission "m-7" or its task, and is still expected to end
  // the call.
  ap::MissionEvent done;
  done.mutable_metadata()->set_mission_run_id("run-1");
  // Enum values are published as their numbers: this status appears as 3 and the outcome below as
  // 1 in the expected JSON.
  done.mutable_mission_summary()->set_status(ap::MS_COMPLETED);
  done.mutable_mission_summary()->set_outcome(ap::MO_SUCCESS);
  ASSERT_EQ(robot_->Push(Stream::kMission, done), 1u);
  types::CallableResponse last;
  // Keeps the latest response, as more progress reports may come before the result. The loop ends
  // when the queue has nothing more to give or the time is up; after a timeout the last response
  // would be no success and the check below fails.
  while (auto response = call->queue->receive(waiting)) {
    last = std::move(*response);
  }
  call->end();
  stop_waiting();
  EXPECT_EQ(last.Status, types::CallableStatusSuccess) << last.Msg;
  // The event is published after its hand-over.
  EXPECT_EQ(Last("mission/event", [](const json& v) { return v.is_object(); }),
            json::parse(R"({"metadata":{"mission_run_id":"run-1"},"mission_summary":{"status":3,"outcome":1}})"));
}

// Pushes three inspections: one whose asset id must not become a file name, a good one, and one
// that meets an unusable directory. All three have to reach the platform, whatever became of their
// files.
TEST_F(AnymalEndToEnd, AnInspectionBecomesFilesWithItsAttributesAndEveryEventIsPublished) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(false));
  const tarvo::testing::TempDir upload;
  json settings = Simulated(robot_->address());
  settings["uploadDataDirectory"] = upload.path();
  // One file is written for each type, so a single good event leaves two.
  settings["thermalImageTypes"] = {"csv", "tiff"};
  ASSERT_NO_FATAL_FAILURE(Run(settings));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"inspection/event"}));

  // Raw 100 and 200, little-endian, with gain 0.1.
  const auto thermal = [](const std::string& asset, std::int64_t at) {
    // The time becomes part of the file name, so each event gets its own: asset "pump-3" at 17
    // gives "pump-3_17.csv".
    ap::InspectionEvent event;
    event.mutable_timestamp()->set_value(at);
    event.set_asset_id(asset);
    event.mutable_metadata()->set_robot_name("dog");
    event.mutable_metadata()->set_mission_id("m-1");
    event.mutable_metadata()->set_mission_run_id("run-1");
    event.mutable_measurement()->set_type(ap::IMT_THERMAL);
    auto* image = event.mutable_measurement()->mutable_thermal()->mutable_thermal_image();
    image->set_gain(0.1F);
    image->mutable_image()->set_width(2);
    image->mutable_image()->set_height(1);
    image->mutable_image()->set_encoding("mono16");
    // The length is given because the data contains zero bytes; without it the string would end
    // after the first byte.
    image->mutable_image()->set_data(std::string("\x64\x00\xc8\x00", 4));
    return event;
  };
  // The asset ids of the events the platform received, in order.
  const auto published = [&](std::size_t count) {
    // The result of the wait is dropped on purpose. If too few events come, the caller's
    // comparison fails and prints those that did.
    std::vector<std::string> assets;
    (void)Eventually([&] {
      const auto values = tarvo::testing::ReceivedOn(agent_->platform(), kKind, "inspection/event");
      // Each round reads the full list again, so what the last round collected has to go first.
      assets.clear();
      for (const json& v : values) {
        // Something that is not an object is kept as an empty name, so it shows up in the
        // comparison and does not shift the order unseen.
        assets.push_back(v.is_object() ? v.value("asset_id", "") : "");
      }
      return assets.size() >= count;
    });
    return assets;
  };
  // Joined to the upload directory, this id with time 16 would name "x_16.csv" in the directory
  // above, which is the path checked below.
  ASSERT_EQ(robot_->Push(Stream::kInspection, thermal("../x", 16)), 1u);
  ASSERT_EQ(robot_->Push(Stream::kInspection, thermal("pump-3", 17)), 1u);
  ASSERT_EQ(published(2), (std::vector<std::string>{"../x", "pump-3"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(upload.path()).parent_path() / "x_16.csv"));
  std::vector<std::string> names;
  // Read without polling: once an event has been published, its files are expected to be complete.
  for (const auto& entry : std::filesystem::directory_iterator(upload.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pump-3_17.csv", "pump-3_17.tiff"}));
  for (const std::string& name : names) {
    const files::ExtendedAttributes attributes = files::ExtendedAttributeList(upload / name);
    EXPECT_EQ(attributes.values.size(), 18u) << name;
    // Asks count first because at() throws on a missing key; this way a missing attribute is
    // reported as "" against "20". The value itself is the larger raw number times the gain: 200 ×
    // 0.1 = 20.
    EXPECT_EQ(attributes.values.count("thermal-temp-max") == 1 ? attributes.values.at("thermal-temp-max") : "", "20");
    EXPECT_EQ(attributes.values.count("anymal-mission-id") == 1 ? attributes.values.at("anymal-mission-id") : "", "m-1");
  }
  auto tiff = images::testutil::DecodeTIFF(tarvo::testing::ReadFile(upload / "pump-3_17.tiff"));
  ASSERT_TRUE(tiff.has_value()) << tiff.error().what();
  // Two pixels in one row at four bytes each make eight bytes. The length is given again because
  // of the zeros.
  EXPECT_EQ(tiff->rows, std::string("\x00\x00\x80\xff\xff\x00\x00\xff", 8));

  // The directory gone and a file in its place: nothing can be written there,
  // and the event still reaches the platform.
  std::filesystem::remove_all(upload.path());
  tarvo::testing::WriteFile(upload.path(), "");
  ASSERT_EQ(robot_->Push(Stream::kInspection, thermal("pump-3", 18)), 1u);
  EXPECT_EQ(published(3), (std::vector<std::string>{"../x", "pump-3", "pump-3"}));
  EXPECT_TRUE(agent_->WaitForLogged({"error handling inspection event"}, 2));  // the "../x" one and this
  // The file standing in the directory's place was neither replaced nor written to.
  EXPECT_EQ(tarvo::testing::ReadFile(upload.path()), "");
}

// One payload command makes three requests to the robot, and their order is the point of the test:
// the mode is changed first, then the command goes out, then the mode is put back.
TEST_F(AnymalEndToEnd, APayloadCommandSwitchesToManualAndBackAndTheModeIsAnsweredByName) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(false));
  ASSERT_NO_FATAL_FAILURE(Run(Simulated(robot_->address())));
  ASSERT_EQ(Call("control/acquire").Status, types::CallableStatusSuccess);
  // The argument is the bare JSON number, not an object around it.
  auto responses = agent_->Call(kKind, "inspectionPayload/setZoom", "3");
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_FALSE(responses->empty());
  EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  std::vector<std::string> order;
  // Takes the calls of all methods in the order they arrived and keeps the two kinds that matter,
  // so that their order relative to each other can be compared as a list.
  for (const auto& call : robot_->server().Calls()) {
    if (call.method == AnymalDouble::kSetMode) {
      ap::SetUserInteractionModeRequest set;
      ASSERT_TRUE(call.Request(set));
      order.push_back("mode " + std::to_string(set.user_interaction_mode()));
    } else if (call.method == AnymalDouble::kControlPayload) {
      ap::InspectionPayloadRequest command;
      ASSERT_TRUE(call.Request(command));
      order.push_back("zoom " + std::to_string(static_cast<int>(command.zoom_level())));
      EXPECT_EQ(call.Metadata("control-authority-id"), "lease-1");
    }
  }
  // Mode 2 is manual and mode 1 autonomous, the one the robot reports by name below.
  EXPECT_EQ(order, (std::vector<std::string>{"mode 2", "zoom 3", "mode 1"}));
  const auto mode = Call("userInteractionMode/get");
  EXPECT_EQ(mode.Payload, R"("UIM_AUTONOMOUS")") << mode.Msg;
}

// On the manual clock: the heartbeats' period and their bound, the streams'
// back-off.
class AnymalOnTheClock : public AnymalEndToEnd {
 protected:
  // Ends with the sender connected but no anybotics instance yet. A test then chooses whether to
  // call StopTheClock before or after Run. The sender's push used version "1", so the tests here
  // run with "2".
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AnymalEndToEnd::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartRobot(false));
    // The agent is given the relay's address and not the robot's, so a test can stall or cut the
    // link while the double keeps running.
    auto relay = tarvo::testing::TcpRelay::Start(robot_->server().port());
    ASSERT_TRUE(relay) << relay.error().what();
    relay_ = std::move(*relay);
    // The telemetry sender connects on the real clock first.
    ASSERT_TRUE(agent_->PushSettings({Sender()}));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  // From here the waits that begin are the test's to move.
  void StopTheClock() { clock_.emplace(); }
  // The agent has to stop while the manual clock still exists, since its threads may be waiting on
  // it. Only then does real time return.
  void TearDown() override {
    AnymalEndToEnd::TearDown();
    clock_.reset();
  }
  // Moves the clock once the waits of that moment are armed.
  void Advance(std::chrono::nanoseconds by) {
    (void)clock_->WaitForArmed(clock_->steady_now() + by, 200ms);
    // A wait that begins after the clock has moved counts from the later time and would fire too
    // late, hence the pause of up to 200 ms for one due at exactly the new time. Its result is
    // ignored, as some steps, such as 999 ms of a 1 s wait, have nothing due at their end.
    clock_->Advance(by);
  }
  std::vector<ap::ControlAuthorityHeartbeat> Heartbeats() const { return robot_->Heartbeats(); }

  std::unique_ptr<tarvo::testing::TcpRelay> relay_;
  std::optional<ScopedManualClock> clock_;
};

// Shows the period with two answered heartbeats, then stalls the link and steps up to the bound
// from just below it.
TEST_F(AnymalOnTheClock, HeartbeatsEvery7500msAndAStalledRobotLosesTheLeaseWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(Run(Simulated(relay_->address()), "2"));
  // Subscribed on the real clock, on which the "control/held" poll keeps
  // going; the lease's heartbeats start on the test's.
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"control/held"}));
  StopTheClock();
  ASSERT_EQ(Call("control/acquire").Status, types::CallableStatusSuccess);
  for (std::size_t beat = 1; beat <= 2; ++beat) {
    Advance(7500ms);
    // Compares for equality, so a heartbeat too many fails as well as one too few.
    ASSERT_TRUE(Eventually([&] { return Heartbeats().size() == beat; }));
    EXPECT_EQ(Heartbeats().back().lease_id(), "lease-1");
    // The manual clock stands still between steps, so the time in the heartbeat can be compared to
    // the nanosecond.
    EXPECT_EQ(Heartbeats().back().timestamp().value(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count());
  }
  EXPECT_EQ(Last("control/held", [](const json& v) { return v == true; }), true);

  // The link stalls: the next heartbeat goes out and no answer comes; the
  // lease counts as lost once two periods have passed, and the next
  // publication says so.
  relay_->Stall();
  // Sends the third heartbeat, which gets stuck in the relay.
  Advance(7500ms);
  // The bound is 2 × 7.5 s = 15 s from the moment of sending. It has to be armed before the clock
  // moves, or the steps below would be measured from the wrong start.
  ASSERT_TRUE(clock_->WaitForArmed(clock_->steady_now() + 15s)) << "the answer's bound is not set";
  // 14.9 s is still inside the bound and no error may be logged; the next 100 ms reach 15 s
  // exactly and the wait expires.
  clock_->Advance(14900ms);
  EXPECT_EQ(agent_->Logged({"error sending and receiving control heartbeats"}), 0u);
  clock_->Advance(100ms);
  ASSERT_TRUE(agent_->WaitForLogged({"error sending and receiving control heartbeats", "context deadline exceeded"}));
  // The next publication (on the real clock) says so; the telemetry
  // sender's waits are on the test's clock, which moves a little at a time.
  bool lost = false;
  // At most 100 rounds, each moving the test's clock by 100 ms and giving the publication up to
  // 100 ms of real time.
  for (int i = 0; i < 100 && !lost; ++i) {
    clock_->Advance(100ms);
    lost = Eventually(
        [&] {
          const auto held = tarvo::testing::ReceivedOn(agent_->platform(), kKind, "control/held");
          return !held.empty() && held.back() == false;
        },
        100ms);
  }
  EXPECT_TRUE(lost) << "\"control/held\" is still true";
  // The two answered before the stall; the third is still held in the relay.
  EXPECT_EQ(Heartbeats().size(), 2u) << "the stalled heartbeat never reached the robot";
  relay_->Restore();
}

// Covers both ways a stream can stop, ended by the robot with OK and broken by the link, and
// checks that each is followed by a wait on the clock.
TEST_F(AnymalOnTheClock, StreamsReopenOnTheirBackOffAndACutLinkDoesNotSpin) {
  // Stopped before Run, unlike in the heartbeat test, so that the streams' waits are on the test's
  // clock from the start.
  StopTheClock();
  ASSERT_NO_FATAL_FAILURE(Run(Simulated(relay_->address()), "2"));
  // Ended with status OK: reopened after 1 s, not before.
  ASSERT_EQ(robot_->End(Stream::kMission), 1u);
  // The log line shows that the agent has noticed the end; before that there is no back-off to
  // step through.
  ASSERT_TRUE(agent_->WaitForLogged({"mission subscription closed"}));
  Advance(999ms);
  // 999 ms have passed and the stream must stay closed. The check watches for 100 ms of real time,
  // as a reopening would take a moment to show.
  EXPECT_FALSE(Eventually([&] { return robot_->Opens(Stream::kMission) == 2; }, 100ms));
  Advance(1ms);
  // The total has to be two and one stream open now, so the second opening also has to last.
  ASSERT_TRUE(Eventually([&] { return robot_->Opens(Stream::kMission) == 2 && robot_->OpenStreams(Stream::kMission) == 1; }));

  // Cut: every stream fails; while the clock stands still none is tried
  // again, however long the link stays down.
  relay_->Cut();
  ASSERT_TRUE(Eventually([&] { return robot_->OpenStreams() == 0; }));
  // An attempt can fail when the call is made or later on the stream, each with its own message,
  // so both are added up. The state stream stands for the others.
  const auto failures = [&] {
    return agent_->Logged({"error calling subscribe ANYmal state"}) + agent_->Logged({"error on ANYmal state subscription"});
  };
  ASSERT_TRUE(Eventually([&] { return failures() == 1; }));
  EXPECT_FALSE(Eventually([&] { return failures() > 1; }, 500ms))
      << "a failed stream was tried again without waiting";
  // Each wait lets one more attempt through.
  Advance(1s);
  // One second of back-off lets exactly one more attempt through, and with the link still cut it
  // fails too.
  ASSERT_TRUE(Eventually([&] { return failures() == 2; }));
  EXPECT_FALSE(Eventually([&] { return failures() > 2; }, 300ms));

  // Back: every stream opens again through its back-off.
  relay_->Restore();
  bool back = false;
  // Moves in steps of 10 s, 20 at most, so the test does not depend on how long each stream's wait
  // has become.
  for (int i = 0; i < 20 && !back; ++i) {
    Advance(10s);
    back = Eventually([&] { return robot_->OpenStreams() == std::size(AnymalDouble::kStreams); }, 1s);
  }
  EXPECT_TRUE(back) << robot_->OpenStreams() << " streams open";
}

// Uses Push and not Run, as none of these settings may bring the instance to "running". Each
// failure has to show as the instance's last error.
TEST_F(AnymalEndToEnd, SettingsAndCredentialsThatFailAreTheInstancesError) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(true));
  // Polls until the error contains the text, since the one from the previous push may still be
  // there. The last error seen is kept for the failure message, and an instance that is not there
  // yet counts as having none.
  const auto last_error = [&](std::string_view text) {
    std::string last;
    const bool found = Eventually([&] {
      auto info = agent_->Instance(kInstance);
      last = info ? info->LastError : "";
      return last.find(text) != std::string::npos;
    });
    EXPECT_TRUE(found) << "want " << text << ", have " << last;
  };
  ASSERT_NO_FATAL_FAILURE(Push({{"robotName", "dog"}}));
  last_error("could not set configuration for component: missing address in anymal settings");

  // The certificate of the settings with the installation's key, which is
  // not there: the start fails.
  ASSERT_NO_FATAL_FAILURE(Push({{"address", robot_->address()}, {"robotName", "dog"}, {"certPath", pki_.dir / "agent.crt"}}, "2"));
  last_error("stat ./certificates/anymal.key: No such file or directory");
  EXPECT_GE(agent_->Logged({"error creating new anymal client"}), 1u);

  // The certificate, key and CA paths are read only as regular files of at
  // most a PEM bundle's size, and refused at once otherwise: a FIFO holds
  // no start, /dev/zero fills no memory.
  const std::string fifo = pki_.dir / "agent.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = pki_.dir / "big.pem";
  // One byte over the limit. The content is no certificate, but the size is expected to be refused
  // before anything is parsed.
  tarvo::testing::WriteFile(big, std::string(::tarvo::files::kMaxPemFileBytes + 1, '-'));
  // Each case puts the unusable file behind a different setting: the certificate, the key, then
  // the CA.
  const struct {
    json paths;
    std::string error;
  } cases[] = {
      {{{"certPath", fifo}, {"keyPath", pki_.dir / "agent.key"}}, "open " + fifo + ": not a regular file"},
      {{{"certPath", pki_.dir / "agent.crt"}, {"keyPath", "/dev/zero"}}, "open /dev/zero: not a regular file"},
      {{{"certPath", pki_.dir / "agent.crt"}, {"keyPath", pki_.dir / "agent.key"}, {"caCertPath", big}},
       "file " + big + " is " + std::to_string(::tarvo::files::kMaxPemFileBytes + 1) + " bytes, more than the limit of " +
           std::to_string(::tarvo::files::kMaxPemFileBytes) + " bytes"},
  };
  // Versions "1" and "2" were used by the pushes above.
  int version = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    json settings = {{"address", robot_->address()}, {"robotName", "dog"}};
    settings.update(c.paths);
    ASSERT_NO_FATAL_FAILURE(Push(settings, std::to_string(version++)));
    last_error(c.error);
  }
  // Holds for the whole test: every one of these starts failed before a call reached the robot.
  EXPECT_EQ(robot_->server().Calls().size(), 0u);
}

// Compares the process before the instance existed with the process after its removal, and checks
// that stopping leaves the robot's lease alone.
TEST_F(AnymalEndToEnd, ARemovedInstanceLeavesNoStreamThreadOrDescriptorAndKeepsTheLease) {
  ASSERT_NO_FATAL_FAILURE(StartRobot(false));
  // The sender is connected first so that its threads and descriptors belong to the baseline and
  // are not taken for leftovers.
  ASSERT_TRUE(agent_->PushSettings({Sender()}));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  // gRPC's own pools grow and shrink with load: they are not counted.
  const tarvo::testing::ThreadFilter counted = [](std::string_view name) {
    return !tarvo::testing::IsGrpcPoolThread(name);
  };
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);

  ASSERT_NO_FATAL_FAILURE(Push(Simulated(robot_->address()), "2"));
  ASSERT_TRUE(agent_->WaitForState(kInstance, "running"));
  ASSERT_TRUE(Eventually([&] { return AllOpen(1); }));
  // The service has to be registered before it can be called; here the instance itself is asked,
  // not the platform.
  ASSERT_TRUE(Eventually([&] {
    auto c = tarvo::testing::FindInstance<C>(agent_->context(), kKind);
    return c != nullptr && c->GetCallableDefinition("control/acquire").has_value();
  }));
  ASSERT_EQ(Call("control/acquire").Status, types::CallableStatusSuccess);
  // The extra stream is the one that holds the lease, opened by "control/acquire".
  ASSERT_EQ(robot_->OpenStreams(), std::size(AnymalDouble::kStreams) + 1);

  // The instance is missing from this push, which removes it.
  ASSERT_TRUE(agent_->PushSettings({Sender()}, "3"));
  ASSERT_TRUE(agent_->WaitForGone(kInstance));
  EXPECT_TRUE(agent_->WaitForLogged({"stopped anymal component"}));
  EXPECT_TRUE(Eventually([&] { return robot_->OpenStreams() == 0; })) << robot_->OpenStreams() << " streams open";
  // The stream of the lease closes with the others, but no message on it may ask for a release, so
  // the robot still names "lease-1" below.
  for (const auto& message : robot_->ControlMessages()) {
    EXPECT_FALSE(message.has_release_control()) << "a stop releases no lease";
  }
  EXPECT_EQ(robot_->LeaseId(), "lease-1");
  // Threads and descriptors may take a moment to go, so the comparison is given time. It needs the
  // same filter as the baseline, or gRPC's pool threads would count on one side only.
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {}, counted));
}

}  // namespace
}  // namespace tarvo::kinds::anybotics

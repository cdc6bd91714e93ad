// The robot's live view end to end on the agent harness: the component
// manager runs the kind against the robot double's LiveView stream and the
// room double; the platform double subscribes to the live topics and gets
// every subscribed track as RTP telemetry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/liveview.pb.h"
#include "anymal_api_proto/subscription.pb.h"
#include "internal/anybotics/client/liveview.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/anybotics/component.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/anybotics/robot_double.h"
#include "testing/livekit/room_double.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::anybotics {
namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::AnymalDouble;
using tarvo::testing::Eventually;
using tarvo::testing::GrpcDouble;
using tarvo::testing::kTestWait;
using tarvo::testing::RoomDouble;
using ::tarvo::anybotics::kLiveViewMethod;

// Start waits for one open stream on this method, so the telemetry sender is connected before a
// test brings up the robot's kind.
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
// The settings in Run give no instance name; the instance is then found under the kind written
// twice.
constexpr char kInstance[] = "anybotics:anybotics";
// A value distinctive enough that a log search for it matches nothing else: the first test demands
// zero log lines containing it.
constexpr char kToken[] = "room-token-Zq81xv";
constexpr char kUrl[] = "wss://rooms.dog.test:7880";

// Builds the robot's offer of ways to reach the live view, one option per band and in the given
// order, since the order decides which option is looked at first. Every option carries the same
// address and token, so {SB_INBAND, SB_LIVEKIT} yields two options that differ in band alone.
ap::LiveViewServerMsg Signaling(std::vector<ap::SignalingBand> bands) {
  ap::LiveViewServerMsg message;
  // Touching the submessage marks it as set, so even an empty list of bands gives a signaling
  // message and not a blank one.
  message.mutable_signaling_options();
  for (const auto band : bands) {
    auto* option = message.mutable_signaling_options()->add_option();
    option->set_band(band);
    option->mutable_token()->set_url(kUrl);
    option->mutable_token()->set_token(kToken);
  }
  return message;
}

// Holds the agent between two doubles, the robot and the rooms. A test calls Start, then Run, and
// drives the robot's side with Push. Members are destroyed in reverse order, so the room client's
// override and the doubles are declared before the agent that uses them.
class LiveViewEndToEnd : public ::testing::Test {
 protected:
  // The robot's LiveView stream (a handler answers each client message);
  // the agent with the kind joining rooms through the room double.
  void Start(GrpcDouble::Handler live_view = nullptr) {
    // A failed ASSERT leaves just this function, not the test, which is why callers wrap Start,
    // Run and Remove in ASSERT_NO_FATAL_FAILURE.
    auto robot = AnymalDouble::Start({});
    ASSERT_TRUE(robot) << robot.error().what();
    robot_ = std::move(*robot);
    // The handler is in place before the agent exists, so even the first LiveView call meets it.
    // With no handler the stream's server messages come from Push.
    robot_->server().Live(kLiveViewMethod, std::move(live_view));
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    // The sender is configured alone first; the robot's kind joins it in Run, once telemetry has a
    // way out.
    ASSERT_TRUE(agent_->PushSettings({Sender()}));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  // The agent goes while the robot and room doubles still exist, so its shutdown can still talk to
  // them.
  void TearDown() override { agent_.reset(); }

  json Sender() {
    // Reads the platform's address from the harness, so it can be called only once Start has set
    // agent_.
    return {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }
  void Run(const std::string& version) {
    // A push carries the full list of components: the sender is repeated here because an entry
    // left out is taken down, which is what Remove relies on.
    ASSERT_TRUE(agent_->PushSettings(
        {Sender(),
         {{"id", kKind},
          {"enabled", true},
          {"settings", {{"address", robot_->address()}, {"robotName", "dog"}, {"isSimulation", true}}}}},
        version));
    ASSERT_TRUE(agent_->WaitForState(kInstance, "running"));
  }
  void Remove(const std::string& version) {
    // Leaving the robot's entry out of the list stops the instance. The two waits that follow let
    // a test check what the stop released without racing it.
    ASSERT_TRUE(agent_->PushSettings({Sender()}, version));
    ASSERT_TRUE(agent_->WaitForGone(kInstance));
    ASSERT_TRUE(agent_->WaitForLogged({"stopped anymal component"}));
  }
  // Decodes the client messages of the LiveView call with this index, 0 being the first ever
  // opened. A call that has not been opened yet gives an empty list, so the method can be polled
  // from the start.
  std::vector<ap::LiveViewClientMsg> Sent(std::size_t call) const {
    std::vector<ap::LiveViewClientMsg> out;
    const auto calls = robot_->server().Calls(kLiveViewMethod);
    for (std::size_t k = 0; call < calls.size() && k < calls[call].requests.size(); ++k) {
      calls[call].Request(out.emplace_back(), k);
    }
    return out;
  }
  // Counts calls ever made, ended ones included, so a reconnect shows as 2; the double's
  // OpenStreams counts those still open.
  std::size_t Opens() const { return robot_->server().Calls(kLiveViewMethod).size(); }
  // True when exactly one stream took the message: it fails both with no stream and with a second
  // one left open.
  bool Push(const ap::LiveViewServerMsg& message) { return robot_->server().Push(kLiveViewMethod, message) == 1; }

  std::shared_ptr<RoomDouble> rooms_ = std::make_shared<RoomDouble>();
  // The kind of the agent's table joins rooms through the double.
  livekit::ScopedDefaultRoomClient joins_through_{rooms_};
  std::unique_ptr<AnymalDouble> robot_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(LiveViewEndToEnd, TheRobotsCamerasReachThePlatformAsRtpAndTheStopEndsEveryRoomAndTrack) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The instance's threads: gRPC's pools, the telemetry sender's workers of
  // the tracks' sources (which outlive a source for a while) and the task
  // reaper are the agent's, not the instance's.
  const tarvo::testing::ThreadFilter counted = [](std::string_view name) {
    // Linux keeps 15 characters of a thread's name, hence the clipped "telemetry-sende".
    return !tarvo::testing::IsGrpcPoolThread(name) && !name.starts_with("telemetry-sende") &&
           !name.starts_with("sender-cache") && !name.starts_with("reaper");
  };
  // Taken after the sender has connected and before the instance exists, so whatever the instance
  // adds must be gone again at the end.
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  ASSERT_NO_FATAL_FAILURE(Run("2"));
  ASSERT_TRUE(Eventually([&] { return Sent(0).size() == 1; }));
  EXPECT_EQ(Sent(0)[0].request().anymal_name(), "dog");

  // The sources, a video and an audio one: one request for both.
  ap::LiveViewServerMsg sources;
  auto* a = sources.mutable_available_sources()->add_source();
  a->set_frame_id("a");
  a->set_type(ap::LVST_VIDEO);
  auto* b = sources.mutable_available_sources()->add_source();
  b->set_frame_id("b");
  b->set_type(ap::LVST_AUDIO);
  ASSERT_TRUE(Push(sources));
  // Two messages in all: the opening request and one answer that lists both sources in the order
  // they were offered.
  ASSERT_TRUE(Eventually([&] { return Sent(0).size() == 2; }));
  const auto tracks = Sent(0)[1].consumed_tracks();
  ASSERT_EQ(tracks.track_size(), 2);
  EXPECT_EQ(tracks.track(0).frame_id(), "a");
  EXPECT_EQ(tracks.track(1).frame_id(), "b");

  // An unknown robot's status is logged for each message; the stream stays.
  ap::LiveViewServerMsg unknown;
  unknown.set_status(ap::LVS_ERROR_UNKNOWN_ANYMAL);
  ASSERT_TRUE(Push(unknown));
  ASSERT_TRUE(Push(unknown));
  EXPECT_TRUE(agent_->WaitForLogged({"live stream msg response status not OK", "LVS_ERROR_UNKNOWN_ANYMAL"}, 2));
  // In-band first: no room, although the second option is a room's.
  ASSERT_TRUE(Push(Signaling({ap::SB_INBAND, ap::SB_LIVEKIT})));
  // The log line proves the message was handled; without this wait, an empty list of joins could
  // just mean that it had not been read yet.
  EXPECT_TRUE(agent_->WaitForLogged({"live stream signaling option band not supported", "SB_INBAND"}));
  EXPECT_TRUE(rooms_->Joins().empty());

  // The same stream now offers a room alone, which also shows that the refused offer did not end
  // it.
  ASSERT_TRUE(Push(Signaling({ap::SB_LIVEKIT})));
  ASSERT_TRUE(Eventually([&] { return rooms_->ActiveRooms() == 1; }));
  ASSERT_EQ(rooms_->Joins().size(), 1u);
  EXPECT_EQ(rooms_->Joins()[0].url, kUrl);
  EXPECT_EQ(rooms_->Joins()[0].token, kToken);
  ASSERT_TRUE(agent_->WaitForLogged({"successfully joined livekit room"}));
  EXPECT_GE(agent_->Logged({"live stream token received", kUrl}), 1u);

  // The track's name becomes the last part of the topic: "front" is published as livestream/front.
  // The returned 1 is the one joined room.
  auto published = rooms_->PublishTrack("front", 300);
  ASSERT_TRUE(published) << published.error().what();
  ASSERT_EQ(*published, 1u);
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"livestream/front"}));
  const auto definitions = agent_->SourceDefinitions(kKind);
  ASSERT_TRUE(definitions.contains("livestream/front"));
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(definitions.at("livestream/front")->Schema()),
            json::parse(R"({"$id":"/anybotics/livestream/front",
                            "$schema":"http://json-schema.org/draft-04/schema#","type":"object"})"));
  std::vector<marmalade::v1::TelemetryMessage> units;
  ASSERT_TRUE(Eventually(
      [&] {
        // Replaces the list on each poll, so units are not counted twice.
        units = tarvo::testing::ReceivedFrom(agent_->platform(), tarvo::testing::kTelemetryStream,
                                             "/anybotics/livestream/front");
        return units.size() >= 5;
      },
      kTestWait));
  for (const auto& unit : units) {
    EXPECT_EQ(unit.meta().at("mimetype"), "rtp.v0");
    EXPECT_EQ(unit.meta().at("codec"), "VP8");
    // With exceptions off, a malformed payload parses to a discarded value, which is no array and
    // fails the next check with the payload's start as its message.
    const json packets = json::parse(unit.payload(), nullptr, false);
    ASSERT_TRUE(packets.is_array() && !packets.empty()) << unit.payload().substr(0, 200);
    EXPECT_EQ(packets.back()["header"]["marker"], true) << "an access unit that does not end at a marker";
  }
  EXPECT_EQ(agent_->Logged({kToken}), 0u) << "the access token was logged";

  // The stop ends the room, its track and the stream.
  ASSERT_NO_FATAL_FAILURE(Remove("3"));
  // Rooms and tracks must be gone as soon as the stop is reported, so these two are checked at
  // once; pipelines and the robot's stream may end a little later and are polled.
  EXPECT_EQ(rooms_->ActiveRooms(), 0u);
  EXPECT_EQ(rooms_->OpenTracks(), 0u);
  EXPECT_TRUE(Eventually([&] { return rooms_->RunningPipelines() == 0; }));
  EXPECT_TRUE(Eventually([&] { return robot_->server().OpenStreams(kLiveViewMethod) == 0; }));
  EXPECT_EQ(agent_->Logged({kToken}), 0u);
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {}, counted));
}

TEST_F(LiveViewEndToEnd, AStreamThatBreaksWhileARoomIsJoinedEndsOnceTheRoomHasDisconnected) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Run("2"));
  ASSERT_TRUE(Eventually([&] { return Sent(0).size() == 1; }));
  ASSERT_TRUE(Push(Signaling({ap::SB_LIVEKIT})));
  ASSERT_TRUE(Eventually([&] { return rooms_->ActiveRooms() == 1; }));
  ASSERT_EQ(robot_->server().End(kLiveViewMethod, 14, "robot restarting"), 1u);
  // The connection waits for its room: nothing reported, nothing reopened.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent_->Logged({"error starting live stream"}), 0u);
  EXPECT_EQ(Opens(), 1u);
  ASSERT_EQ(rooms_->DisconnectAll(), 1u);
  EXPECT_TRUE(agent_->WaitForLogged(
      {"error starting live stream", "error handling live view server msg: error receiving live stream msg", "robot restarting"}));
  // The reopened stream is call 1 and must introduce itself again with its own opening request.
  EXPECT_TRUE(Eventually([&] { return Opens() == 2 && Sent(1).size() == 1; }));
}

TEST_F(LiveViewEndToEnd, ALiveViewThatKeepsFailingLeavesTheStreamsAndThePollsPublishing) {
  // Answers each client message with an error, so every LiveView stream fails right after its
  // opening request.
  ASSERT_NO_FATAL_FAILURE(Start([](const GrpcDouble::Call&) { return GrpcDouble::Reply::Error(14, "no cameras"); }));
  ASSERT_NO_FATAL_FAILURE(Run("2"));
  // Three matching lines show that the failure repeats before the other topics are tried.
  ASSERT_TRUE(agent_->WaitForLogged({"error starting live stream", "no cameras"}, 3));
  ASSERT_TRUE(
      tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"state/state", "control/held"}));
  ap::AnymalStateEvent state;
  state.mutable_timestamp()->set_value(42);
  // The push below counts the streams it reached, so the state stream has to be open first.
  ASSERT_TRUE(Eventually([&] { return robot_->OpenStreams(AnymalDouble::Stream::kState) == 1; }));
  ASSERT_EQ(robot_->Push(AnymalDouble::Stream::kState, state), 1u);
  EXPECT_EQ(tarvo::testing::WaitForLast(agent_->platform(), kKind, "state/state", [](const json& v) { return v.is_object(); }),
            json::parse(R"({"timestamp":{"value":42}})"));
  // Nothing was pushed for this topic: the value comes from a poll, where state/state came from a
  // stream.
  EXPECT_EQ(tarvo::testing::WaitForLast(agent_->platform(), kKind, "control/held", [](const json& v) { return v.is_boolean(); }),
            false);
  EXPECT_GE(Opens(), 3u);
}

}  // namespace
}  // namespace tarvo::kinds::anybotics

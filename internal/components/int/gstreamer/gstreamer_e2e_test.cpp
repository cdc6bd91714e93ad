// The gstreamer component end to end: the whole agent with the kind table's
// "gstreamer", the platform double's telemetry services and real
// gst-launch-1.0 pipelines.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/message-types/mp4/mp4.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/process/process_testing.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::gstreamer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;

// Full gRPC method names: the platform double looks up its open streams and the messages it
// received by these strings, so they have to match the service exactly.
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr auto kWait = 60s;

// key-int-max=15 at 15 frames per second gives a key frame at least once a second, and
// config-interval=-1 repeats SPS and PPS with each IDR picture. A watcher that joins late
// therefore still gets all three within about a second. The ssrc is filled from the channel, so
// the packets already carry the SSRC the runner expects.
const std::string kCamera =
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! x264enc tune=zerolatency "
    "speed-preset=ultrafast key-int-max=15 ! video/x-h264,profile=constrained-baseline ! rtph264pay "
    "config-interval=-1 ssrc=${$channels.video.SSRC} ! udpsink host=${$pipeline.address} port=${$pipeline.port}";
// With -e an interrupt becomes an end-of-stream, on which mp4mux writes the index that makes the
// file readable; without it a stopped recording could not be parsed. The caps are spelled out
// because udpsrc cannot tell from bare datagrams what they carry.
const std::string kRecord =
    "-e udpsrc port=${$pipeline.port} caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
    "payload=96 ! rtph264depay ! h264parse ! mp4mux ! filesink location=${$params.file}";

// Finds the running pipelines among the child processes by their kernel name. The kernel cuts that
// name to 15 characters, and gst-launch-1.0 has 14, so the whole name can be compared. Zombies are
// left out: a process that has exited but is not yet reaped does not count as running.
std::vector<pid_t> Pipelines() {
  std::vector<pid_t> out;
  for (const auto& child : process::testing::Children()) {
    std::ifstream comm("/proc/" + std::to_string(child.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "gst-launch-1.0" && child.state != 'Z') {
      out.push_back(child.pid);
    }
  }
  return out;
}

// The NAL unit types of the RTP payloads of H.264 (single units, STAP-A and
// the starts of FU-A fragments).
void CollectNalTypes(const std::string& payload, std::set<int>& types) {
  if (payload.empty()) {
    return;
  }
  // The low five bits of the first byte are the type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR).
  const int type = static_cast<unsigned char>(payload[0]) & 0x1f;
  if (type >= 1 && type <= 23) {
    types.insert(type);
  } else if (type == 24) {
    // Skips the aggregate's own header byte, then walks entries of a two-byte big-endian size and
    // a unit. For 78 00 02 67 42 00 01 68, the entry at 1 has size 2 and type 7, the one at 5 has
    // size 1 and type 8, and at 8 the loop ends.
    std::size_t at = 1;
    while (at + 2 <= payload.size()) {
      const std::size_t size = (static_cast<unsigned char>(payload[at]) << 8) | static_cast<unsigned char>(payload[at + 1]);
      // A size running past the payload ends the walk, as does a zero size, which has no header
      // byte to read.
      if (at + 2 + size > payload.size() || size == 0) {
        break;
      }
      types.insert(static_cast<unsigned char>(payload[at + 2]) & 0x1f);
      at += 2 + size;
    }
  } else if (type == 28 && payload.size() >= 2 && (static_cast<unsigned char>(payload[1]) & 0x80) != 0) {
    // A fragment keeps the original type in its second byte, whose top bit marks the first
    // fragment: 0x85 is the start of a type 5 unit. Later fragments are passed over, so a unit is
    // noted once.
    types.insert(static_cast<unsigned char>(payload[1]) & 0x1f);
  }
}

struct GstreamerEndToEnd : ::testing::Test {
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent = std::move(*started);
    agent->RegisterIdentity("token-1");
    const std::string address = agent->platform().grpc_address();
    // The record service is given the topic with callsign and project in front, while the tests
    // subscribe and filter by the short form, /gst/cam/video.
    const std::string topic = std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/gst/cam/video";
    json settings = {
        {"name", "gst"},
        {"pipelines",
         {{"cam", {{"command", kCamera}, {"channels", {{"video", json::object()}}}}},
          {"failing", {{"executable", "false"}, {"maxRetries", 3}, {"channels", {{"video", json::object()}}}}}}},
        {"services", {{"record", {{"topic", topic}, {"pipeline", kRecord}}}}}};
    ASSERT_TRUE(agent
                    ->PushSettings({{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", address}}}},
                                    {{"id", "gstreamer"}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent->WaitForState("gstreamer:gst", "running"));
    // Waits for the sender's stream as well as the component, so a test's first subscription finds
    // both ends ready.
    ASSERT_TRUE(agent->platform().WaitForOpenStreams(kRegister, 1, kWait));
  }

  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    std::vector<marmalade::v1::TelemetryMessage> out;
    for (const auto& message : agent->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetry)) {
      if (message.source() == source) {
        out.push_back(message);
      }
    }
    return out;
  }

  std::unique_ptr<AgentHarness> agent;
  tarvo::testing::TempDir dir;
};

TEST_F(GstreamerEndToEnd, AWatchedPipelineSendsH264AccessUnitsAndStopsWhenLeft) {
  EXPECT_TRUE(Pipelines().empty()) << "nothing runs while nobody watches";
  ASSERT_TRUE(agent->platform().PushTelemetryConfig("subscribe", {"/gst/cam/video"}));
  std::set<int> nal_types;
  ASSERT_TRUE(Eventually(
      [&] {
        // Each attempt scans the received messages afresh, so the set is rebuilt rather than
        // carried over.
        nal_types.clear();
        for (const auto& message : Received("/gst/cam/video")) {
          if (message.meta().at("mimetype") != "rtp.v0" || message.meta().at("codec") != "H264") {
            return false;
          }
          const auto encoding = message.meta().find("encoding");
          const auto* codec = types::GetCodecByName(encoding == message.meta().end() ? "" : encoding->second);
          types::PayloadValue value;
          if (codec == nullptr || !codec->Unmarshal(message.payload(), &value)) {
            continue;
          }
          auto packets = rtp::PayloadFromInterface(value);
          if (!packets) {
            continue;
          }
          for (const auto& packet : *packets) {
            CollectNalTypes(packet->payload, nal_types);
          }
        }
        // The three types may arrive in different packets or messages, so they are gathered across
        // all of them before the check.
        return nal_types.contains(7) && nal_types.contains(8) && nal_types.contains(5);
      },
      kWait))
      << "SPS, PPS and an IDR picture";
  ASSERT_EQ(Pipelines().size(), 1u);
  // The pid is kept because signal 0 still succeeds on a zombie: it fails only once the process is
  // reaped. The empty list beside it rules out a replacement pipeline under another pid.
  const pid_t pid = Pipelines().front();
  ASSERT_TRUE(agent->platform().PushTelemetryConfig("unsubscribe", {"/gst/cam/video"}));
  ASSERT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0 && Pipelines().empty(); }, kWait));
  EXPECT_TRUE(Eventually([] { return process::testing::Zombies().empty(); }));
}

TEST_F(GstreamerEndToEnd, APipelineThatAlwaysFailsIsStartedAsOftenAsAllowed) {
  ASSERT_TRUE(agent->platform().PushTelemetryConfig("subscribe", {"/gst/failing/video"}));
  // Giving up is awaited first so that the counts below are final. Three allowed starts mean three
  // failures with two waits between them, 100 ms and then 200 ms.
  ASSERT_TRUE(agent->WaitForLogged({"error starting pipeline", "pipeline maximum retries exceeded"}, 1, kWait));
  EXPECT_EQ(agent->Logged({"gstreamer pipeline failed", "exit status 1"}), 3u);
  EXPECT_EQ(agent->Logged({"retrying to start the gstreamer pipeline", "\"100ms\""}), 1u);
  EXPECT_EQ(agent->Logged({"retrying to start the gstreamer pipeline", "\"200ms\""}), 1u);
  EXPECT_EQ(agent->Logged({"retrying to start the gstreamer pipeline"}), 2u);
}

TEST_F(GstreamerEndToEnd, TheRecordServicePipesTheTopicIntoAnMP4File) {
  const std::string file = dir.path() + "/record.mp4";
  // Nobody else subscribes here: the service's own interest in the topic starts the camera, and
  // the file parameter fills the pipeline's filesink location.
  auto responses = agent->Call("gst", "record", json{{"duration", "3s"}, {"file", file}}.dump(), kWait);
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_FALSE(responses->empty());
  EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  const std::string bytes = tarvo::testing::ReadFile(file);
  auto track = mp4::ParseVideoTrackInfo(bytes);
  ASSERT_TRUE(track) << track.error().what() << " (" << bytes.size() << " bytes)";
  EXPECT_FALSE(track->SPS.empty());
  EXPECT_FALSE(track->PPS.empty());
  EXPECT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait)) << "the camera stops with its one watcher";

  // A number in place of the duration string is refused in the response's message while the call
  // itself succeeds, and the component has to keep running afterwards.
  auto bad = agent->Call("gst", "record", json{{"duration", 30}}.dump(), kWait);
  ASSERT_TRUE(bad);
  ASSERT_FALSE(bad->empty());
  EXPECT_EQ(bad->back().Msg, "failed to get recording params: duration must be a string");
  EXPECT_TRUE(agent->WaitForState("gstreamer:gst", "running"));
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer

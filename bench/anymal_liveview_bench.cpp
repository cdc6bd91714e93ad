// The robot's live video through the agent beside the RTP publisher alone:
// 3,000 RTP packets (300 access units of 10 packets of 1,000 bytes) read from
// a room double's track by the live view's track task of a running
// "anybotics" instance and sent on to the platform double, timed until the
// platform has every access unit; then the same packets read by the landed
// RTP publisher from a track of its own into a counting send, in the same
// iteration. Prints both rates in packets per second and
// liveview_to_publisher_ratio (the live view's time over the publisher's).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/liveview.pb.h"
#include "corelib/core/mutex.h"
#include "internal/anybotics/client/liveview.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/livekit/room.h"
#include "internal/shared/message-types/rtp/publisher.h"
#include "internal/shared/message-types/rtp/wire.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/anybotics/robot_double.h"
#include "testing/livekit/room_double.h"

namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvo::testing::AgentHarness;
using tarvo::testing::AnymalDouble;
using tarvo::testing::Eventually;

constexpr int kUnits = 300;
constexpr int kPacketsPerUnit = 10;
constexpr int kPackets = kUnits * kPacketsPerUnit;

// Builds the stream once, so the live view and the bare publisher are fed identical bytes.
std::vector<std::string> VideoPackets() {
  std::vector<std::string> packets;
  for (int i = 0; i < kPackets; ++i) {
    tarvo::rtp::WirePacket packet;
    packet.header.version = 2;
    packet.header.payload_type = 96;
    // 3,000 packets stay below 65,536, so the sequence number does not wrap within one pass.
    packet.header.sequence_number = static_cast<std::uint16_t>(i);
    // The integer division gives the ten packets of a unit one timestamp: packets 0 to 9 get 0,
    // packets 10 to 19 get 3,000. On the 90 kHz clock of RTP video that step is a thirtieth of a
    // second.
    packet.header.timestamp = static_cast<std::uint32_t>(i / kPacketsPerUnit) * 3000;
    packet.header.ssrc = 0x11223344;
    // Set on the last packet of each unit only (i = 9, 19, 29 and so on), which marks where an
    // access unit ends.
    packet.header.marker = i % kPacketsPerUnit == kPacketsPerUnit - 1;
    packet.payload.assign(1000, static_cast<char>('a' + i % 26));
    packets.push_back(*tarvo::rtp::MarshalRTP(packet));
  }
  return packets;
}

// The publisher's own track: the packets as fast as they are read, then the
// end of the stream.
class Replay final : public tarvo::rtp::TrackRemote {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the track. The benchmark's vector
  // lives for the whole function.
  explicit Replay(const std::vector<std::string>& packets) : packets_(packets) {}
  tarvo::Result<tarvo::rtp::TrackRead> Read(std::span<char> buffer) override {
    // Reporting the end of the stream is what lets the publisher's Run return, and so what ends
    // its timed span.
    if (next_ == packets_.size()) {
      return tarvo::Fail(tarvo::rtp::ErrEndOfStream);
    }
    const std::string& packet = packets_[next_++];
    // A packet longer than the caller's buffer is cut to fit, and the rest is dropped, since next_
    // has already moved on to the following packet.
    const std::size_t size = std::min(packet.size(), buffer.size());
    std::copy_n(packet.data(), size, buffer.data());
    return tarvo::rtp::TrackRead{.bytes = size, .attributes = {}};
  }

 private:
  const std::vector<std::string>& packets_;
  std::size_t next_ = 0;
};

void BM_AnymalLiveViewBesidePublisher(benchmark::State& state) {
  const std::vector<std::string> packets = VideoPackets();
  auto robot = AnymalDouble::Start({});
  if (!robot) {
    state.SkipWithError("no robot double");
    return;
  }
  (*robot)->server().Live(tarvo::anybotics::kLiveViewMethod);
  auto rooms = std::make_shared<tarvo::testing::RoomDouble>();
  // Installed before the agent starts, so the instance joins rooms through the double. Being
  // declared earlier, it is also destroyed after the agent.
  const tarvo::livekit::ScopedDefaultRoomClient joins_through(rooms);
  // The agent's own status component publishes nothing this run needs.
  auto started = AgentHarness::StartWithout({"tarvo"});
  if (!started) {
    state.SkipWithError("no agent");
    return;
  }
  auto& agent = **started;
  agent.RegisterIdentity("token-1");
  const nlohmann::json sender = {{"id", "telemetry-sender"},
                                 {"enabled", true},
                                 {"settings",
                                  {{"address", agent.platform().grpc_address()}, {"memoryCacheMaxSize", "256MB"}}}};
  const nlohmann::json anymal = {
      {"id", "anybotics"},
      {"enabled", true},
      {"settings", {{"address", (*robot)->address()}, {"robotName", "dog"}, {"isSimulation", true}}}};
  // The order matters: the settings are pushed, the instance reports running, and then its live
  // view stream must be open on the robot, because the signaling message below is pushed to that
  // stream.
  if (!agent.PushSettings({sender, anymal}) || !agent.WaitForState("anybotics:anybotics", "running") ||
      !Eventually([&] { return (*robot)->server().OpenStreams(tarvo::anybotics::kLiveViewMethod) == 1; })) {
    state.SkipWithError("the instance did not start");
    return;
  }
  ap::LiveViewServerMsg signaling;
  auto* option = signaling.mutable_signaling_options()->add_option();
  option->set_band(ap::SB_LIVEKIT);
  option->mutable_token()->set_url("wss://rooms.bench:7880");
  option->mutable_token()->set_token("bench-token");
  (*robot)->server().Push(tarvo::anybotics::kLiveViewMethod, signaling);
  // The signaling has to lead to a joined room before a track can be published in it. This first
  // publishing is outside the timing and precedes the subscription to the track's topic.
  if (!Eventually([&] { return rooms->ActiveRooms() == 1; }) || !rooms->PublishRecordedTrack("front", packets) ||
      !tarvo::testing::SubscribeTo(agent.platform(), agent.context(), "anybotics", {"livestream/front"})) {
    state.SkipWithError("no live topic");
    return;
  }
  const std::string source = "/anybotics/livestream/front";
  // Counts only messages from the camera's topic, whereas the wait inside the loop counts the
  // whole telemetry stream.
  const auto arrived = [&] {
    return tarvo::testing::ReceivedFrom(agent.platform(), tarvo::testing::kTelemetryStream, source).size();
  };

  double liveview_s = 0;
  double publisher_s = 0;
  std::int64_t sent = 0;
  for (auto _ : state) {
    // The platform's messages accumulate over the iterations, so both counts are taken afresh
    // before each one and the targets are relative to them.
    const std::size_t before = agent.platform().ReceivedMessages(tarvo::testing::kTelemetryStream).size();
    const std::size_t units_before = arrived();
    const auto t0 = Clock::now();
    if (!rooms->PublishRecordedTrack("front", packets) ||
        !agent.platform().WaitForReceived(tarvo::testing::kTelemetryStream, before + kUnits, 60s)) {
      state.SkipWithError("the access units did not reach the platform");
      break;
    }
    const auto t1 = Clock::now();
    // Messages from another source could also have satisfied the wait, so this confirms that 300
    // of the new ones came from the camera. It runs after t1 and costs the live view nothing.
    if (arrived() < units_before + kUnits) {
      state.SkipWithError("access units were lost on the way");
      break;
    }
    // Atomic so that the send callback may run on another thread, and declared before the
    // publisher that holds a reference to it.
    std::atomic<int> units{0};
    auto publisher = tarvo::rtp::NewPublisher(
        "livestream/front", "VP8",
        [&units](const std::string&, tarvo::types::TelemetryMessagePtr) { units.fetch_add(1); },
        {tarvo::rtp::WithTrack(std::make_shared<Replay>(packets))});
    // Taken after the publisher is built, so that only Run is timed.
    const auto t2 = Clock::now();
    (*publisher)->Run(tarvo::Context::Background());
    const auto t3 = Clock::now();
    if (units.load() != kUnits) {
      state.SkipWithError("the publisher lost access units");
      break;
    }
    // Both times and the packet count are added only once both sides have delivered all units, so
    // a failed iteration leaves the sums consistent.
    liveview_s += std::chrono::duration<double>(t1 - t0).count();
    publisher_s += std::chrono::duration<double>(t3 - t2).count();
    sent += kPackets;
  }
  state.SetItemsProcessed(sent);
  // If the first iteration failed, both sums are zero and the counters are left out instead of
  // dividing by zero.
  if (liveview_s > 0 && publisher_s > 0) {
    state.counters["liveview_packets_per_s"] = static_cast<double>(sent) / liveview_s;
    state.counters["publisher_packets_per_s"] = static_cast<double>(sent) / publisher_s;
    state.counters["liveview_to_publisher_ratio"] = liveview_s / publisher_s;
  }
}
// A fixed count: five iterations send 15,000 packets through each side.
BENCHMARK(BM_AnymalLiveViewBesidePublisher)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

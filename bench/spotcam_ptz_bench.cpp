// What the camera payload's pose task costs per tick: one tick of the pose
// publication (four GetPtzPosition RPCs, the offsets, the field of view, the
// two cameras' poses published as one value) beside four bare GetPtzPosition
// RPCs on the same channel, measured alternately in one run (TLS on
// loopback, the double's camera). The ticks are driven by a manual clock, so
// a tick costs only its own work. The counters give the ticks per second of
// both and the ratio of their times.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "bench/spotcam_session.h"
#include "bosdyn/api/spot_cam/ptz.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/common/common.h"
#include "testing/spot/robot_double_spotcam.h"

namespace {

using tarvo::Context;

// Always subscribed; counts the poses published.
class CountingSourcer final : public tarvo::spot::SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view> /*topics*/) override { return true; }
  void SendValueMessage(std::string_view /*topic*/, std::shared_ptr<const google::protobuf::Message> /*value*/,
                        const std::map<std::string, std::string>& /*metadata*/) override {}
  void SendPlainValue(std::string_view /*topic*/, const nlohmann::json& value) override {
    const std::lock_guard held(mu_);
    if (value.contains("digi") && value.contains("mech")) {
      ++published_;
    }
    changed_.notify_all();
  }
  // Waits until more than seen poses have been published; false after the
  // wait.
  bool WaitBeyond(std::int64_t seen, std::chrono::milliseconds wait) {
    std::unique_lock held(mu_);
    return changed_.wait_for(held, wait, [&] { return published_ > seen; });
  }
  std::int64_t published() {
    const std::lock_guard held(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t published_ = 0;
};

void BM_SpotcamPtzPoseTickVsBareRpcs(benchmark::State& state) {
  tarvo::bench::SpotcamSession session;
  if (session.cam != nullptr) {
    session.cam->SetPtzPosition(tarvo::testing::PtzAt("mech", 200, 10, 2));
    session.cam->SetPtzPosition(tarvo::testing::PtzAt("digi", 150, -5, 1));
  }
  // The bare calls use the connection the client dials last, its PTZ
  // service's.
  auto sourcer = std::make_shared<CountingSourcer>();
  tarvo::spot::SpotcamClientSettings settings;
  settings.sourcer = sourcer;
  settings.panOffset = 144;
  settings.pollDataInterval = std::chrono::milliseconds(200);
  session.Connect(settings);
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const auto& client = session.client;

  tarvo::ScopedManualClock clock;
  tarvo::Task poller(Context::Background(), [&](const Context& ctx) { client->PollPtzPose(ctx); });
  const auto tick = [&] {
    const std::int64_t seen = sourcer->published();
    clock.Advance(settings.pollDataInterval);
    return sourcer->WaitBeyond(seen, std::chrono::seconds(10));
  };

  const auto stub = bosdyn::api::spot_cam::PtzService::NewStub(session.channels[9]);
  const auto bare = [&] {
    for (const char* name : {"digi", "digi", "mech", "mech"}) {
      bosdyn::api::spot_cam::GetPtzPositionRequest request;
      *request.mutable_header() = tarvo::spot::MakeHeader();
      request.mutable_ptz()->set_name(name);
      grpc::ClientContext call;
      bosdyn::api::spot_cam::GetPtzPositionResponse response;
      if (!stub->GetPtzPosition(&call, request, &response).ok() || !response.has_position()) {
        return false;
      }
    }
    return true;
  };
  // The poller's ticker exists once a tick has come through; then the
  // connections are up before timing.
  bool ticked = false;
  for (int i = 0; i < 200 && !ticked; ++i) {
    const std::int64_t seen = sourcer->published();
    clock.Advance(settings.pollDataInterval);
    ticked = sourcer->WaitBeyond(seen, std::chrono::milliseconds(50));
  }
  if (!ticked || !bare()) {
    state.SkipWithError("a first tick failed");
    return;
  }

  std::int64_t ticks = 0;
  tarvo::bench::TimeServiceBesideBare(state, 100, ticks, tick, bare);
  // In ticks: one routed "call" is one pose tick, one bare "call" four RPCs.
  state.counters["pose_ticks_per_s"] = state.counters["service_calls_per_s"];
  state.counters["bare_ticks_per_s"] = state.counters["bare_calls_per_s"];
  poller.stop();
}
BENCHMARK(BM_SpotcamPtzPoseTickVsBareRpcs)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

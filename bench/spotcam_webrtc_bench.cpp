// What the camera stream's client adds to receiving the camera's WebRTC
// stream: a werift camera (gst-launch-1.0 H.264 30 fps and Opus) received by
// the WebRTC client into published telemetry (access units through the RTP
// publisher into a sink that counts them), beside the same stack receiving
// the same camera's stream with a bare peer connection whose tracks are read
// into a sink that counts packets and access units (no client, no
// publisher), one after the other in one run on loopback. The counters give
// the access units per second of both (bound by the camera's frame and
// packet rates), this process's CPU time per access unit of both and the
// ratio of the CPU times.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "internal/webrtc/webrtc-helpers/trickle.h"
#include "testing/spot/robot_double.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tarvo::Context;
using tarvo::webrtc::testpeers::PeerProcess;

constexpr auto kWindow = 8s;
constexpr auto kWarmUp = 2s;
constexpr char kToken[] = "bench-token";

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the access units the client publishes.
class CountingSourcer final : public tarvo::spot::SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view>) override { return false; }
  void SendValueMessage(std::string_view, std::shared_ptr<const google::protobuf::Message>,
                        const std::map<std::string, std::string>&) override {}
  void SendPlainValue(std::string_view, const nlohmann::json&) override {}
  void SendTelemetryMessage(const std::string&, const tarvo::types::TelemetryMessagePtr&) override { ++units; }
  std::atomic<std::uint64_t> units{0};
};

struct Window {
  double units_per_s = 0;
  double cpu_per_unit = 0;
};

// Counts over the window after the warm-up.
template <class Count>
Window Measure(Count count) {
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t units0 = count();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const std::uint64_t units = count() - units0;
  const double cpu = CpuSeconds() - cpu0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {units / seconds, units > 0 ? cpu / static_cast<double>(units) : 0};
}

void BM_SpotcamWebrtcClientVsBareReceiver(benchmark::State& state) {
  tarvo::webrtc::UseLoopbackOnlyForTests(true);
  auto robot = tarvo::testing::RobotDouble::Start();
  if (!robot) {
    state.SkipWithError(robot.error().what().c_str());
    return;
  }
  tarvo::testing::TempDir dir;
  const auto certificate = (*robot)->IssueServerCertificate({});
  tarvo::testing::WriteFile(dir.path() + "/cert.pem", certificate.cert_pem);
  tarvo::testing::WriteFile(dir.path() + "/key.pem", certificate.key_pem);
  const int port = tarvo::webrtc::testpeers::FreeUDPPort();  // free for TCP as well, most likely
  for (auto _ : state) {
    // The client into published telemetry.
    Window client;
    {
      auto camera = PeerProcess::Start("spotcam_camera.js",
                                       {{"https",
                                         {{"port", port},
                                          {"cert", dir.path() + "/cert.pem"},
                                          {"key", dir.path() + "/key.pem"},
                                          {"token", kToken}}}},
                                       "werift");
      if (!camera || !(*camera)->Next("listening", 20s)) {
        state.SkipWithError("the camera did not start");
        return;
      }
      auto sourcer = std::make_shared<CountingSourcer>();
      auto http = tarvo::spot::NewHttpClient([] { return std::string(kToken); }, "https://127.0.0.1",
                                             tarvo::logging::Nop(), (*robot)->root_pem());
      auto webrtc = tarvo::spot::NewWebrtcClient({.httpClient = http.get(),
                                                  .sourcer = sourcer,
                                                  .log = tarvo::logging::Nop(),
                                                  .httpAddress = ":" + std::to_string(port) + "/h264.sdp",
                                                  .minRetryStartStreamBackoff = tarvo::spot::kMinRetryStartStreamBackoff,
                                                  .maxRetryStartStreamBackoff = tarvo::spot::kMaxRetryStartStreamBackoff,
                                                  .afterRestartTeardown = {}});
      if (!webrtc->StartWebrtcStream(Context::Background())) {
        state.SkipWithError("the stream did not start");
        return;
      }
      client = Measure([&] { return sourcer->units.load(); });
      (void)webrtc->StopWebrtcStream();
    }
    // The bare stack into a counting sink.
    Window bare;
    {
      auto camera = PeerProcess::Start("spotcam_camera.js", nlohmann::json::object(), "werift");
      if (!camera) {
        state.SkipWithError(camera.error().what().c_str());
        return;
      }
      auto pc = tarvo::webrtc::PeerConnection::New({.ReceiveCodecs = tarvo::spot::SpotcamReceiveCodecs()},
                                                   tarvo::logging::Nop());
      if (!pc) {
        state.SkipWithError(pc.error().what().c_str());
        return;
      }
      std::atomic<std::uint64_t> units{0};
      std::atomic<std::uint64_t> packets{0};
      std::vector<std::thread> readers;
      std::mutex readers_mu;
      (*pc)->OnTrack([&](std::shared_ptr<tarvo::webrtc::TrackRemote> track) {
        std::lock_guard lock(readers_mu);
        readers.emplace_back([&, track] {
          char buffer[1500];
          while (auto read = track->ReadRTP(buffer)) {
            ++packets;
            if (*read >= 2 && (static_cast<unsigned char>(buffer[1]) & 0x80) != 0) {
              ++units;
            }
          }
        });
      });
      (*camera)->Send({{"cmd", "offer"}});
      auto offer = (*camera)->Next("offer", 20s);
      if (!offer || !(*pc)->SetRemoteDescription({tarvo::webrtc::SDPType::kOffer, (*offer)["sdp"].get<std::string>()})) {
        state.SkipWithError("no offer");
        return;
      }
      auto answer = (*pc)->CreateAnswer();
      if (!answer || !(*pc)->SetLocalDescription(*answer) ||
          !tarvo::webrtchelpers::DisableTrickleIceWithCtx(Context::Background(), **pc, tarvo::logging::Nop())) {
        state.SkipWithError("no answer");
        return;
      }
      (*camera)->Send({{"cmd", "answer"}, {"sdp", (*pc)->LocalDescription()->SDP}});
      bare = Measure([&] { return units.load(); });
      (*pc)->Close();
      std::lock_guard lock(readers_mu);
      for (auto& reader : readers) {
        reader.join();
      }
    }
    state.counters["client_units_per_s"] = client.units_per_s;
    state.counters["bare_units_per_s"] = bare.units_per_s;
    state.counters["client_cpu_us_per_unit"] = client.cpu_per_unit * 1e6;
    state.counters["bare_cpu_us_per_unit"] = bare.cpu_per_unit * 1e6;
    state.counters["cpu_ratio"] = bare.cpu_per_unit > 0 ? client.cpu_per_unit / bare.cpu_per_unit : 0;
  }
  tarvo::webrtc::UseLoopbackOnlyForTests(false);
}

BENCHMARK(BM_SpotcamWebrtcClientVsBareReceiver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The gstreamer component's pipeline runner: RTP packets per second through
// its read loop and the channel's RTP publisher into a counting send
// function, beside gst-launch-1.0 reading the same stream with
// "udpsrc ! fakesink", in one run.
//
// The same burst of packets goes to each reader's port as fast as one
// sender can write it; a reader that cannot keep up loses packets in its
// socket's receive queue, which the kernel counts (/proc/net/udp "drops").
// Both readers ask for the same receive buffer. Each reader's rate is the
// packets it took over the time from the burst's first packet until it had
// taken the last one: its socket's queue empty and, for the runner, its last
// access unit sent.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/udp_burst.h"
#include "corelib-shared/logging/logging.h"
#include "internal/components/int/gstreamer/gst_launch.h"
#include "internal/shared/process/process.h"
#include "internal/shared/process/process_testing.h"

namespace tarvo::kinds::gstreamer {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPackets = 100000;
constexpr std::size_t kPayload = 1200;
// The receive buffer the runner asks for, asked of udpsrc too.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

// The port the runner's gst-launch-1.0 child sends to, or 0 while there is
// none. The child is the one that was not there before the runner started
// (an earlier benchmark of the run may keep a peer process of its own) and
// carries a port in its command line (a child not yet past its exec carries
// this program's).
int RunnerPort(const std::vector<pid_t>& before) {
  for (const auto& child : process::testing::Children(before)) {
    if (child.state != 'Z') {
      if (const int port = bench::PipelinePort(child.pid); port != 0) {
        return port;
      }
    }
  }
  return 0;
}

void BM_GstreamerRunnerReadLoop(benchmark::State& state) {
  double runner_pps = 0;
  double gst_pps = 0;
  double runner_drops = 0;
  double gst_drops = 0;
  double runner_sent_pps = 0;
  double gst_sent_pps = 0;
  for (auto _ : state) {
    // A runner whose own process sends nothing: its udpsink branch ends at
    // once, the live branch keeps the process running.
    channel::ChannelInfo info;
    info.Encoding = "H264";
    info.SSRC = 0;
    auto video = std::make_shared<channel::Channel>(info);
    video->SetTopic("cam/video");
    video->AddSubscriber();
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::chrono::steady_clock::rep> last_sent{0};
    auto runner = NewGstLaunchPipeline(
        {.pipelineName = "cam",
         .templater = std::make_shared<templater::PipelineTemplater>(
             "-q videotestsrc is-live=true ! fakesink fakesrc num-buffers=0 ! udpsink host=${$pipeline.address} "
             "port=${$pipeline.port}",
             "gst-launch-1.0", channel::Channels{{"video", video}}, nullptr, std::nullopt, logging::Nop()),
         .ssrcMap = {{0, video}},
         .channels = {{"video", video}},
         .log = logging::Nop(),
         .envVariables = {},
         .maxRetries = 1,
         .maxRetryBackoff = 5s,
         .instrumentation = nullptr,
         .kind = "gstreamer",
         .instance = "bench"});
    std::vector<pid_t> before;
    for (const auto& child : process::testing::Children()) {
      before.push_back(child.pid);
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread run([&, ctx] {
      (void)runner->Start(ctx, [&](const std::string&, types::TelemetryMessagePtr) {
        last_sent = std::chrono::steady_clock::now().time_since_epoch().count();
        ++sent;
      });
    });
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
      port = RunnerPort(before);
      std::this_thread::sleep_for(10ms);
    }
    // Done once no access unit was sent since the last look.
    std::uint64_t seen = ~std::uint64_t{0};
    const auto runner_taken = bench::MeasureBurst(
        port, kPackets, kPayload, true, [&]() -> std::optional<std::chrono::steady_clock::time_point> {
          const auto now = sent.load();
          if (std::exchange(seen, now) != now) {
            return std::nullopt;
          }
          return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_sent.load()));
        });
    if (!runner_taken) {
      cancel();
      state.SkipWithError("no runner port");
      return;
    }
    runner_pps += runner_taken->PerSecond();
    runner_drops += static_cast<double>(runner_taken->drops);
    runner_sent_pps += static_cast<double>(kPackets) / runner_taken->sent_seconds;
    state.counters["runner_access_units_sent"] = static_cast<double>(sent.load());
    cancel();
    run.join();

    // gst-launch-1.0 reading the same burst.
    const auto gst_taken = bench::GstUdpsrcBurst(kPackets, kPayload, true, kReceiveBuffer);
    if (!gst_taken) {
      state.SkipWithError("gst-launch-1.0 did not bind its port");
      return;
    }
    gst_pps += gst_taken->PerSecond();
    gst_drops += static_cast<double>(gst_taken->drops);
    gst_sent_pps += static_cast<double>(kPackets) / gst_taken->sent_seconds;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["runner_packets_per_s"] = runner_pps / n;
  state.counters["gst_udpsrc_fakesink_packets_per_s"] = gst_pps / n;
  // The sender's own rate on each side: a reader that drops nothing takes
  // the burst at about that rate, whatever its own speed.
  state.counters["runner_burst_sent_per_s"] = runner_sent_pps / n;
  state.counters["gst_burst_sent_per_s"] = gst_sent_pps / n;
  state.counters["runner_drops_per_burst"] = runner_drops / n;
  state.counters["gst_drops_per_burst"] = gst_drops / n;
  state.counters["runner_to_gst_ratio"] = runner_pps / gst_pps;
}
BENCHMARK(BM_GstreamerRunnerReadLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::kinds::gstreamer

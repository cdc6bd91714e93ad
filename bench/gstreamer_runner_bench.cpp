// The gstreamer component's pipeline runner: RTP packets per second through
// its read loop and the channel's RTP publisher into a counting send
// function, beside gst-launch-1.0 reading the same stream with
// "udpsrc ! fakesink", in one run.
//
// The same burst of packets goes to each reader's port as fast as one
// sender can write it; a reader that cannot keep up loses packets in its
// socket's receive queue, which the kernel counts (/proc/net/udp "drops").
// Each reader's rate is the packets it took over the burst's duration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

// The pid of the runner's gst-launch-1.0 child, or 0.
pid_t RunnerChild() {
  for (const auto& child : process::testing::Children()) {
    if (child.state != 'Z') {
      return child.pid;
    }
  }
  return 0;
}

void BM_GstreamerRunnerReadLoop(benchmark::State& state) {
  double runner_pps = 0;
  double gst_pps = 0;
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
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread run([&, ctx] {
      (void)runner->Start(ctx, [&](const std::string&, types::TelemetryMessagePtr) { ++sent; });
    });
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
      pid = RunnerChild();
      std::this_thread::sleep_for(10ms);
    }
    const int port = pid == 0 ? 0 : bench::PipelinePort(pid);
    const auto runner_rate = bench::BurstTakenPerSecond(port, kPackets, kPayload, true);
    if (!runner_rate) {
      cancel();
      state.SkipWithError("no runner port");
      return;
    }
    runner_pps += *runner_rate;
    state.counters["runner_access_units_sent"] = static_cast<double>(sent.load());
    cancel();
    run.join();

    // gst-launch-1.0 reading the same burst.
    const auto gst_rate = bench::GstUdpsrcTakenPerSecond(kPackets, kPayload, true);
    if (!gst_rate) {
      state.SkipWithError("gst-launch-1.0 did not bind its port");
      return;
    }
    gst_pps += *gst_rate;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["runner_packets_per_s"] = runner_pps / n;
  state.counters["gst_udpsrc_fakesink_packets_per_s"] = gst_pps / n;
  state.counters["runner_to_gst_ratio"] = runner_pps / gst_pps;
}
BENCHMARK(BM_GstreamerRunnerReadLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::kinds::gstreamer

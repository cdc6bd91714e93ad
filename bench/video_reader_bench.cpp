// The video pipeline's stream reader: RTP packets per second it forwards
// from loopback UDP into a track, beside gst-launch-1.0 reading the same
// stream with "udpsrc ! fakesink", in one run.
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
#include "internal/components/int/video/gst/gst.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::video::gst {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPackets = 100000;
constexpr std::size_t kPayload = 1200;

class CountingTrack final : public RTPWriter {
 public:
  Status WriteRTP(std::string_view) override {
    ++count;
    return Ok();
  }
  std::atomic<std::uint64_t> count{0};
};

void BM_VideoReaderForwarding(benchmark::State& state) {
  double reader_pps = 0;
  double gst_pps = 0;
  for (auto _ : state) {
    // The reader of a pipeline whose own process sends nothing.
    auto track = std::make_shared<CountingTrack>();
    auto messages = std::make_shared<core::Channel<StreamStatus>>(0);
    Pipeline pipeline({track}, "-q videotestsrc is-live=true ! fakesink fakesrc num-buffers=0", logging::Nop(),
                      messages, nullptr);
    if (!pipeline.Start()) {
      state.SkipWithError("the pipeline did not start");
      return;
    }
    const int port = bench::PipelinePort(pipeline.Pid());
    const auto reader_rate = bench::BurstTakenPerSecond(port, kPackets, kPayload, false);
    if (!reader_rate) {
      state.SkipWithError("no reader port");
      return;
    }
    reader_pps += *reader_rate;
    state.counters["reader_written_packets"] = static_cast<double>(track->count.load());
    pipeline.Stop();

    // gst-launch-1.0 reading the same burst.
    const auto gst_rate = bench::GstUdpsrcTakenPerSecond(kPackets, kPayload, false);
    if (!gst_rate) {
      state.SkipWithError("gst-launch-1.0 did not bind its port");
      return;
    }
    gst_pps += *gst_rate;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["reader_packets_per_s"] = reader_pps / n;
  state.counters["gst_udpsrc_fakesink_packets_per_s"] = gst_pps / n;
  state.counters["reader_to_gst_ratio"] = reader_pps / gst_pps;
}
BENCHMARK(BM_VideoReaderForwarding)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::kinds::video::gst

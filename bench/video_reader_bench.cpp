// The video pipeline's stream reader: RTP packets per second it forwards
// from loopback UDP into a track, beside gst-launch-1.0 reading the same
// stream with "udpsrc ! fakesink", in one run.
//
// The same burst of packets goes to each reader's port as fast as one
// sender can write it; a reader that cannot keep up loses packets in its
// socket's receive queue, which the kernel counts (/proc/net/udp "drops").
// Each reader's rate is the packets it took over the burst's duration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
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
    const auto drops_before = bench::UDPDrops(port);
    if (port == 0 || !drops_before) {
      state.SkipWithError("no reader port");
      return;
    }
    const double reader_s = bench::RTPBurst(port, kPackets, kPayload, false);
    std::this_thread::sleep_for(500ms);  // the queue drains
    const auto reader_drops = bench::UDPDrops(port).value_or(0) - *drops_before;
    reader_pps += static_cast<double>(kPackets - reader_drops) / reader_s;
    state.counters["reader_written_packets"] = static_cast<double>(track->count.load());
    pipeline.Stop();

    // gst-launch-1.0 reading the same burst.
    const int gst_port = bench::FreeUDPPort();
    auto gst = process::Process::Start(
        {.Argv = {"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(gst_port), "!",
                  "fakesink"}});
    if (!gst || !bench::WaitUDPBound(gst_port)) {
      state.SkipWithError("gst-launch-1.0 did not bind its port");
      return;
    }
    const auto gst_before = bench::UDPDrops(gst_port).value_or(0);
    const double gst_s = bench::RTPBurst(gst_port, kPackets, kPayload, false);
    std::this_thread::sleep_for(500ms);
    const auto gst_drops = bench::UDPDrops(gst_port).value_or(0) - gst_before;
    gst_pps += static_cast<double>(kPackets - gst_drops) / gst_s;
    (void)(*gst)->Signal(SIGKILL);
    (*gst)->Wait();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["reader_packets_per_s"] = reader_pps / n;
  state.counters["gst_udpsrc_fakesink_packets_per_s"] = gst_pps / n;
  state.counters["reader_to_gst_ratio"] = reader_pps / gst_pps;
}
BENCHMARK(BM_VideoReaderForwarding)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::kinds::video::gst

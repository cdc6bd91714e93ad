// fMP4 to H.264 RTP: the whip-sender's packetizer with pacing off (the
// fragments of a file parsed, every sample split into payloads of at most
// 1200 bytes, parameter sets before each), beside gst-launch-1.0 doing the
// same to the same file: filesrc ! qtdemux ! h264parse ! rtph264pay !
// fakesink sync=false. Both times include reading and parsing the file; the
// pipeline's time includes its process start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "internal/components/int/whip-sender/track.h"
#include "internal/shared/message-types/gst_test_util.h"
#include "internal/shared/message-types/mp4/mp4.h"
#include "internal/shared/process/process.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace tarvo;

void BM_WHIPPacketizerBesideRtph264pay(benchmark::State& state) {
  if (media_testing::GstLaunchMissing()) {
    state.SkipWithError("gst-launch-1.0 is not installed");
    return;
  }
  tarvo::testing::TempDir dir;
  const std::string path = dir / "clip.mp4";
  if (!media_testing::GstLaunch("videotestsrc num-buffers=600 ! video/x-raw,width=640,height=480,framerate=30/1 ! "
                                "videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency "
                                "speed-preset=ultrafast key-int-max=30 ! video/x-h264,profile=constrained-baseline ! "
                                "h264parse ! mp4mux fragment-duration=1000 ! filesink location='" +
                                path + "'")) {
    state.SkipWithError("the test file could not be made");
    return;
  }
  double ours_s = 0;
  double gst_s = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    std::uint64_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    {
      kinds::whip_sender::H264Packetizer packetizer(
          Context::Background(), logging::Nop(), [&n](rtp::WirePacket, time::TimePoint) { ++n; }, /*pace=*/false);
      std::istringstream in(tarvo::testing::ReadFile(path));
      auto parser = mp4::NewFMP4StreamParser(logging::Nop());
      auto status = parser->ConsumeStream(Context::Background(), in, [&](mp4::FragmentPtr f) {
        return packetizer.ProcessFragment(Context::Background(), *f, {});
      });
      if (!status) {
        state.SkipWithError(status.error().what().c_str());
        return;
      }
    }
    ours_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    packets = n;

    const auto t1 = std::chrono::steady_clock::now();
    auto child = process::Process::Start({.Argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!",
                                                   "qtdemux", "!", "h264parse", "!", "rtph264pay", "!", "fakesink",
                                                   "sync=false"}});
    if (!child) {
      state.SkipWithError(child.error().what().c_str());
      return;
    }
    (*child)->Wait();
    gst_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["packetizer_ms"] = ours_s / iterations * 1000;
  state.counters["gst_rtph264pay_ms"] = gst_s / iterations * 1000;
  state.counters["packetizer_to_gst_time_ratio"] = ours_s / gst_s;
}

BENCHMARK(BM_WHIPPacketizerBesideRtph264pay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

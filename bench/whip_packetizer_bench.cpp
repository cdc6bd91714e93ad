// fMP4 to H.264 RTP: the whip-sender's packetizer with pacing off (the
// fragments of a file parsed, every sample split into payloads of at most
// 1200 bytes, parameter sets before each), beside gst-launch-1.0 doing the
// same to the same file: filesrc ! qtdemux ! h264parse ! rtph264pay !
// fakesink sync=false. Both times include reading and parsing the file.
//
// A gst-launch-1.0 run costs its process start and registry load before
// the first packet, which would dominate the ratio. Each side therefore
// also runs over a one-frame clip, and the ratio compares what the long
// clip costs beyond it, per packet: the cost of packetizing, not of
// starting. The whole times are reported as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

// One clip of `frames` frames of 640x480 H.264 in fragmented MP4.
bool MakeClip(const std::string& path, int frames) {
  return media_testing::GstLaunch("videotestsrc num-buffers=" + std::to_string(frames) +
                                  " ! video/x-raw,width=640,height=480,framerate=30/1 ! "
                                  "videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency "
                                  "speed-preset=ultrafast key-int-max=30 ! video/x-h264,profile=constrained-baseline ! "
                                  "h264parse ! mp4mux fragment-duration=1000 ! filesink location='" +
                                  path + "'");
}

// The packetizer over the clip: its packets, or the failure.
Result<std::uint64_t> Packetize(const std::string& path) {
  std::uint64_t n = 0;
  kinds::whip_sender::H264Packetizer packetizer(
      Context::Background(), logging::Nop(), [&n](rtp::WirePacket, time::TimePoint) { ++n; }, /*pace=*/false);
  std::istringstream in(tarvo::testing::ReadFile(path));
  auto parser = mp4::NewFMP4StreamParser(logging::Nop());
  auto status = parser->ConsumeStream(Context::Background(), in, [&](mp4::FragmentPtr f) {
    return packetizer.ProcessFragment(Context::Background(), *f, {});
  });
  if (!status) {
    return std::unexpected(status.error());
  }
  return n;
}

// gst-launch-1.0 over the clip, start-up included.
Status RunPipeline(const std::string& path) {
  auto child = process::Process::Start({.Argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux",
                                                 "!", "h264parse", "!", "rtph264pay", "!", "fakesink", "sync=false"}});
  if (!child) {
    return std::unexpected(child.error());
  }
  (*child)->Wait();
  return Ok();
}

template <class F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_WHIPPacketizerBesideRtph264pay(benchmark::State& state) {
  if (media_testing::GstLaunchMissing()) {
    state.SkipWithError("gst-launch-1.0 is not installed");
    return;
  }
  tarvo::testing::TempDir dir;
  const std::string path = dir / "clip.mp4";
  const std::string tiny = dir / "frame.mp4";
  if (!MakeClip(path, 1200) || !MakeClip(tiny, 1)) {
    state.SkipWithError("the test files could not be made");
    return;
  }
  double ours_s = 0;
  double ours_tiny_s = 0;
  double gst_s = 0;
  double gst_tiny_s = 0;
  std::uint64_t packets = 0;
  std::uint64_t tiny_packets = 0;
  std::optional<Error> failed;
  for (auto _ : state) {
    ours_s += Seconds([&] {
      auto n = Packetize(path);
      n ? void(packets = *n) : void(failed = n.error());
    });
    ours_tiny_s += Seconds([&] {
      auto n = Packetize(tiny);
      n ? void(tiny_packets = *n) : void(failed = n.error());
    });
    gst_s += Seconds([&] {
      if (auto ran = RunPipeline(path); !ran) {
        failed = ran.error();
      }
    });
    gst_tiny_s += Seconds([&] {
      if (auto ran = RunPipeline(tiny); !ran) {
        failed = ran.error();
      }
    });
    if (failed) {
      state.SkipWithError(failed->what().c_str());
      return;
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double extra_packets = static_cast<double>(packets - std::min(packets, tiny_packets));
  const double ours_net = (ours_s - ours_tiny_s) / iterations;
  const double gst_net = (gst_s - gst_tiny_s) / iterations;
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["packetizer_ms"] = ours_s / iterations * 1000;
  state.counters["gst_rtph264pay_ms"] = gst_s / iterations * 1000;
  state.counters["gst_startup_ms"] = gst_tiny_s / iterations * 1000;
  if (extra_packets <= 0 || gst_net <= 0 || ours_net <= 0) {
    state.SkipWithError("the long clip costs no more than the one-frame clip: make it longer");
    return;
  }
  state.counters["packetizer_ns_per_packet"] = ours_net / extra_packets * 1e9;
  state.counters["gst_rtph264pay_ns_per_packet"] = gst_net / extra_packets * 1e9;
  // Per-packet cost of the packetizer against gst-launch-1.0's, start-up
  // taken out of both.
  state.counters["packetizer_to_gst_time_ratio"] = ours_net / gst_net;
}

BENCHMARK(BM_WHIPPacketizerBesideRtph264pay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

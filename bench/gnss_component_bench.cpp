// Septentrio epochs (PVTGeodetic, ReceiverTime, PosCovGeodetic, AttEuler,
// AttCovEuler, ExtSensorMeas, DOP) written into a socat pseudo-terminal and
// read by a started "gnss" component, with one subscriber on every topic its
// frames define and an outward router that asks each message for its JSON
// form; beside the Septentrio machine decoding the same bytes in-process
// with no publication, in the same run. Both sides are warmed up untimed
// and take turns at going first; gnss_component_to_decoder_ratio is the
// component's time per frame over the decoder's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bench/encoding_router.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/gnss/component.h"
#include "internal/gnss/framing.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/gnss/epochs.h"
#include "testing/gnss/receiver_double.h"
#include "testing/support/pty_pair.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace tarvo;
using tarvo::bench::EncodingRouter;
using tarvo::bench::NewComponentBenchContext;

constexpr int kEpochsPerPass = 200;
constexpr int kFramesPerEpoch = 7;

// Frames decoded, nothing published.
class Counting final : public gnss::FrameConsumer {
 public:
  void OnSbf(const gnss::SbfBlock& block, const gnss::FrameBytes&) override {
    benchmark::DoNotOptimize(block.record);
    ++frames;
  }
  void OnUbx(const gnss::UbxMessage&, const gnss::FrameBytes&) override { ++frames; }
  void OnNmea(const gnss::NmeaFrame&) override { ++frames; }
  void OnRtcm(const gnss::RtcmHeader&, const std::shared_ptr<const nlohmann::json>&, const gnss::FrameBytes&) override {
    ++frames;
  }
  void OnCommandReply(const gnss::FrameBytes&) override { ++frames; }
  std::int64_t frames = 0;
};

std::vector<std::uint8_t> Pass() {
  std::vector<std::uint8_t> out;
  const auto epoch = testing::gnss::SeptentrioEpoch();
  for (int i = 0; i < kEpochsPerPass; ++i) {
    out.insert(out.end(), epoch.begin(), epoch.end());
  }
  return out;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Until the router has seen `target` messages; false after 30 s.
bool AwaitRouted(const EncodingRouter& router, std::int64_t target) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (router.routed.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Until the router has seen nothing new for 200 ms.
void Settle(const EncodingRouter& router) {
  std::int64_t seen = -1;
  while (router.routed.load() != seen) {
    seen = router.routed.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_GnssComponentBesideDecoder(benchmark::State& state) {
  testing::TempDir dir;
  testing::PtyPair pty(dir.path() + "/rx", dir.path() + "/rx-feed");
  if (!pty.Ready()) {
    state.SkipWithError("socat made no pseudo-terminals");
    return;
  }
  auto [ctx, cancel, router] = NewComponentBenchContext("gnss");

  auto component = std::make_shared<kinds::gnss::C>();
  component->SetLog(logging::Nop());
  types::v1::ComponentConfig config;
  config.ID = "gnss";
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"name", "bench"}, {"protocol", "sbf"}, {"endpoint", {{"type", "serial"}, {"address", pty.dev()}}}});
  if (!component->SetConfig(config)) {
    state.SkipWithError("settings refused");
    return;
  }
  embedded_types::InitEmbeddedTypes(*component, ctx);
  if (!component->Start(ctx)) {
    state.SkipWithError("start failed");
    return;
  }
  while (component->Session() == nullptr || !component->Session()->Connected()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int feed = testing::OpenFeed(pty.feed());
  const std::vector<std::uint8_t> pass = Pass();

  // The first pass defines the topics; then one subscriber on each, and an
  // untimed pass tells how many messages a pass routes.
  WriteAll(feed, pass);
  while (component->GetSourceDefinition("parsed/dop") == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Settle(*router);  // the pass's tail, untimed
  types::TreelikeQuery all{types::kTreelikeQueryAll, nullptr};
  for (const auto& [topic, definition] : component->GetSourceDefinitions(all)) {
    (void)component->Subscribe(topic);
  }
  std::int64_t before = router->routed.load();
  WriteAll(feed, pass);
  // Every message of a pass, counted once the pass has gone through.
  Settle(*router);
  const std::int64_t per_pass = router->routed.load() - before;

  Counting counting;
  gnss::SeptentrioMachine decoder(logging::Nop(), counting);
  decoder.Process(pass);

  double component_s = 0;
  double decoder_s = 0;
  bool component_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      if ((side == 0) == component_first) {
        before = router->routed.load();
        WriteAll(feed, pass);
        if (!AwaitRouted(*router, before + per_pass)) {
          state.SkipWithError("the component fell behind");
          break;
        }
        component_s += Seconds(start);
      } else {
        decoder.Process(pass);
        decoder_s += Seconds(start);
      }
    }
    component_first = !component_first;
  }
  const double frames = static_cast<double>(state.iterations()) * kEpochsPerPass * kFramesPerEpoch;
  state.counters["messages_routed_per_pass"] = static_cast<double>(per_pass);
  state.counters["component_frames_per_s"] = component_s > 0 ? frames / component_s : 0;
  state.counters["decoder_frames_per_s"] = decoder_s > 0 ? frames / decoder_s : 0;
  state.counters["gnss_component_to_decoder_ratio"] = decoder_s > 0 ? component_s / decoder_s : 0;
  ::close(feed);
  (void)component->Stop();
  embedded_types::StopEmbeddedTypes(*component);
  cancel();
}
BENCHMARK(BM_GnssComponentBesideDecoder)->Unit(benchmark::kMillisecond);

}  // namespace

// Data-channel throughput between two in-process peers (the session helper
// answering an operator on the same stack through the platform double): the
// helper's flow-controlled Send beside the stack's bare send of the same
// bytes, in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/webrtc/testpeers/in_process_operator.h"
#include "internal/webrtc/webrtc-helpers/data_helper.h"
#include "testing/platform_double.h"

namespace tarvo::webrtchelpers {
namespace {

constexpr std::size_t kTotal = 16 * 1024 * 1024;
constexpr std::size_t kMessage = 16 * 1024;
constexpr char kStream[] = "/bench/rover/data";

// Sends kTotal bytes with send, then waits until the operator has them all.
// Gives the seconds taken and the peak buffered amount seen after a send.
template <class SendFn>
std::pair<double, std::uint64_t> Transfer(webrtc::DataChannel& out, std::atomic<std::size_t>& received, SendFn send) {
  const std::string message(kMessage, 'm');
  const std::size_t start = received;
  std::uint64_t peak = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kTotal; sent += kMessage) {
    if (!send(message)) {
      return {-1, peak};
    }
    peak = std::max(peak, out.BufferedAmount());
  }
  const auto deadline = t0 + std::chrono::minutes(5);
  while (received - start < kTotal && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), peak};
}

void BM_DataChannelSend(benchmark::State& state) {
  webrtc::UseLoopbackOnlyForTests(true);
  auto platform = tarvo::testing::PlatformDouble::Start();
  if (!platform) {
    state.SkipWithError("the platform double did not start");
    return;
  }
  DefaultWebRTCDataHelper helper;
  helper.SetSignallingServer(url::URL{.Scheme = "grpc", .Host = (*platform)->grpc_address()});
  // Host candidates on loopback only; the server is never reached.
  helper.SetStunServers({{.Urls = {"stun:127.0.0.1:9"}}});
  auto opened = std::async(std::launch::async, [&] { return helper.Open(Context::Background(), kStream); });
  (*platform)->WaitForOpenStreams("/kestrel.v1.camera/connect", 1, std::chrono::seconds(30));
  auto op = webrtc::testpeers::InProcessOperator::Offer(**platform, kStream, 1, 1);
  if (!op || opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready || !opened.get()) {
    helper.Close();
    state.SkipWithError("no session");
    return;
  }
  std::atomic<std::size_t> received{0};
  op->channel->OnMessage([&](const webrtc::DataChannelMessage& m) { received += m.Data.size(); });
  auto channel = helper.AddDataChannel(1, "bench");
  while (channel && (*channel)->Internal().ReadyState() != webrtc::DataChannelState::kOpen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!channel) {
    state.SkipWithError("no channel");
    return;
  }
  double bare_s = 0;
  double flow_s = 0;
  std::uint64_t bare_peak = 0;
  std::uint64_t flow_peak = 0;
  for (auto _ : state) {
    auto bare = Transfer((*channel)->Internal(), received,
                         [&](const std::string& m) { return (*channel)->Internal().Send(m).has_value(); });
    auto flow = Transfer((*channel)->Internal(), received,
                         [&](const std::string& m) { return (*channel)->Send(m).has_value(); });
    bare_s += bare.first;
    flow_s += flow.first;
    bare_peak = std::max(bare_peak, bare.second);
    flow_peak = std::max(flow_peak, flow.second);
  }
  const double mb = static_cast<double>(kTotal) / 1e6 * static_cast<double>(state.iterations());
  state.counters["bare_MBps"] = mb / bare_s;
  state.counters["flow_controlled_MBps"] = mb / flow_s;
  state.counters["flow_to_bare_ratio"] = (mb / flow_s) / (mb / bare_s);
  state.counters["bare_peak_buffered_bytes"] = static_cast<double>(bare_peak);
  state.counters["flow_peak_buffered_bytes"] = static_cast<double>(flow_peak);
  helper.Close();
}
BENCHMARK(BM_DataChannelSend)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::webrtchelpers

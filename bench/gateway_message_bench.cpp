// The telemetry gateway's message conversion: a v1 wire message with a 1 KiB
// payload and four metadata keys converted into the gateway's Telemetry and
// back into a fresh wire message, timed beside protobuf's CopyFrom of the
// same wire message, which moves the same bytes without any parsing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "marmalade/message/messagev1.h"

namespace {

namespace message = tarvo::marmalade::message;
namespace messagev1 = tarvo::marmalade::messagev1;

// Builds a fresh heap message on each call; the benchmark calls it once and uses the result as the
// input of both timed loops.
std::shared_ptr<::marmalade::v1::TelemetryMessage> wireMessage() {
  auto wire = std::make_shared<::marmalade::v1::TelemetryMessage>();
  wire->set_source("/arm/state?rx.p=unary&enc=CBOR");
  wire->set_callsign("rover7");
  wire->set_payload(std::string(1024, 'x'));
  wire->set_created(1'700'000'000'000'000'000);
  wire->set_seq(12);
  wire->set_uid("0123456789abcdef0123456789abcdef");
  auto& meta = *wire->mutable_meta();
  meta["ttl"] = "10s";
  meta["encoding"] = "CBOR";
  meta["t.gw.in"] = "17a2b3c4d5e6f708";
  meta["schema"] = "arm-state";
  return wire;
}

void BM_GatewayConvertBesideCopy(benchmark::State& state) {
  const messagev1::TelemetryMessageWrapped in(wireMessage(), "p-bench", "s1");
  auto converter = messagev1::NewConverter();
  std::int64_t rounds = 0;
  double convert_s = 0;
  double copy_s = 0;
  const auto seconds_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  // Each pair of clock reads spans 64 conversions or copies, so the cost of reading the clock is
  // spread thin.
  constexpr int kPerIteration = 64;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      auto msg = converter->Into(&in);
      // The target is allocated inside the timed loop because the copy loop allocates its own as
      // well; both sides then pay for one new message per round.
      messagev1::TelemetryMessageWrapped out(std::make_shared<::marmalade::v1::TelemetryMessage>(), "", "");
      // The result of Into is tested before it is dereferenced. A failure on either leg returns at
      // once, so no counters are set from a partial run.
      if (!msg || !converter->From(&*msg, &out)) {
        state.SkipWithError("a conversion failed");
        return;
      }
      benchmark::DoNotOptimize(out.TelemetryMessage->source().data());
    }
    convert_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      auto copy = std::make_shared<::marmalade::v1::TelemetryMessage>();
      copy->CopyFrom(*in.TelemetryMessage);
      benchmark::DoNotOptimize(copy->source().data());
    }
    copy_s += seconds_since(start);
    rounds += kPerIteration;
  }
  state.SetItemsProcessed(rounds);
  // The benchmark's own time covers both loops, so the separate rates come from the two sums. Both
  // sums cover the same number of rounds, which makes their quotient the cost ratio: 0.2 s against
  // 0.1 s gives 2. A zero sum yields 0 instead of a division by zero.
  state.counters["convert_per_s"] = convert_s > 0 ? static_cast<double>(rounds) / convert_s : 0;
  state.counters["copy_per_s"] = copy_s > 0 ? static_cast<double>(rounds) / copy_s : 0;
  state.counters["convert_to_copy_ratio"] = copy_s > 0 ? convert_s / copy_s : 0;
}
BENCHMARK(BM_GatewayConvertBesideCopy);

}  // namespace

// Events: messages through one event handler beside the bare condition.
//
//   BM_EventHandlerMessages   messages through one level event's handler
//                             (payload decoded, `$msg` and `$meta` imported,
//                             condition evaluated, event metadata made,
//                             published through the component's telemetry
//                             part) against the same condition evaluated in
//                             a bare loop of a one-shot helper
//
// The "ratio" counter says how many times longer a message through the
// handler takes than the bare evaluation.
#include <benchmark/benchmark.h>

#include <chrono>

#include "corelib/js/js.h"
#include "internal/components/int/events/events_test_util.h"

namespace {

using tarvo::kinds::events::testutil::Definition;
using tarvo::kinds::events::testutil::EventsEnv;
using tarvo::kinds::events::testutil::json;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_EventHandlerMessages(benchmark::State& state) {
  constexpr int kMessages = 1000;
  const std::string condition = "$msg.value > 10 && $meta.robot === 'r1'";
  EventsEnv env;
  env.c->SetLog(tarvo::logging::Nop());
  env.Start({{"hot", Definition("hot", "level", condition)}});
  if (!env.WaitLive("hot")) {
    state.SkipWithError("no subscription");
    return;
  }
  env.Watch("hot");
  auto live = env.Live("hot");
  auto bare = tarvo::js::NewPureJSHelper(std::make_shared<tarvo::js::SimpleJSTransformCache>());
  const tarvo::Context ctx;
  double handler_seconds = 0;
  double bare_seconds = 0;
  std::size_t published = 0;
  for (auto _ : state) {
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      live->cb(tarvo::types::NewTelemetryMessage(tarvo::types::NewValuePayload(json{{"value", 11 + i % 5}}),
                                                 {{"robot", "r1"}}));
    }
    handler_seconds += Seconds(begun);
    begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      const tarvo::vm::HostMap msg = {{"value", 11 + i % 5}};
      const tarvo::vm::HostMap meta = {{"robot", "r1"}};
      auto [limited, cancel] = tarvo::WithTimeout(ctx, std::chrono::milliseconds(250));
      auto fired = bare->Eval(limited, condition,
                              {tarvo::js::WithImport("$msg", msg), tarvo::js::WithImport("$meta", meta)})
                       ->AsBool();
      cancel();
      if (!fired || !*fired) {
        state.SkipWithError("bare condition failed");
        return;
      }
    }
    bare_seconds += Seconds(begun);
  }
  published = env.Published("hot").size();
  const double messages = static_cast<double>(state.iterations()) * kMessages;
  if (published != static_cast<std::size_t>(messages)) {
    state.SkipWithError("not every message was dispatched");
    return;
  }
  state.counters["handler_messages_per_s"] = messages / handler_seconds;
  state.counters["bare_conditions_per_s"] = messages / bare_seconds;
  state.counters["handler_to_bare_time_ratio"] = handler_seconds / bare_seconds;
}
BENCHMARK(BM_EventHandlerMessages)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

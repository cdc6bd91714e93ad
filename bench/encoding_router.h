// The outward telemetry router of the component benchmarks: each message's
// JSON form is made, as a sender would, and dropped; routed counts them.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"

namespace tarvo::bench {

class EncodingRouter final : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr message) override {
    auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
    benchmark::DoNotOptimize(bytes);
    routed.fetch_add(1, std::memory_order_release);
  }
  std::atomic<std::int64_t> routed{0};
};

}  // namespace tarvo::bench

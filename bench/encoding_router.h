// The outward telemetry router of the component benchmarks: each message's
// JSON form is made, as a sender would, and dropped; routed counts them.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "internal/components/dependency/registry/registry.h"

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

// The registry a component kind's benchmark runs its instance in: a silent
// logger, the instance's name ("<kind>" / "bench"), the URI builder of
// project "p-bench" and callsign "rover", and an EncodingRouter as the
// outward router. cancel ends the context.
struct ComponentBenchContext {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<EncodingRouter> router;
};

inline ComponentBenchContext NewComponentBenchContext(const std::string& kind) {
  auto [base, cancel] = WithCancel(Context::Background());
  auto log = std::make_shared<logging::Logger>(logging::Nop());
  Context ctx = registry::ContextWithRegistry(base, log);
  registry::Register(ctx, log);
  registry::Register(ctx, types::NewComponentName(kind, "bench"));
  registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(
                              types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
  auto router = std::make_shared<EncodingRouter>();
  registry::Register(ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
  return {std::move(ctx), std::move(cancel), std::move(router)};
}

}  // namespace tarvo::bench

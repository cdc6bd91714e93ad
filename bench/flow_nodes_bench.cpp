// Synchronous service-node calls of a flow beside the bare caller loop they
// stand for:
//
//   BM_FlowServiceNodeCalls   "call_sync" of a synchronous call-service node
//                             (the native callable, the node's token, the
//                             JSON payload, the request, the response
//                             collection and the "$done" output) against
//                             Caller::CallAndHandleResponses of the same
//                             request, both through one caller, the inward
//                             service router and a component's service that
//                             answers one success at once.
//
// "node_calls_per_s" is the node's rate, "bare_calls_per_s" the bare loop's,
// and "node_to_bare_time_ratio" how many times longer one node call takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/service-router-in/router.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/thread_context.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/flow/stub_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::Context;
namespace ft = tarvo::flow::types;
namespace tt = tarvo::types;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class Provider final : public tarvo::embedded_types::DefaultCallable {
 public:
  ~Provider() override { DefaultCallableStop(); }
};

// The caller's outward side for local endpoints: straight to the inward router.
class LocalRoutes final : public tt::OutwardServiceRouter {
 public:
  explicit LocalRoutes(std::shared_ptr<tarvo::kinds::service_router_in::Router> inward) : inward_(std::move(inward)) {}
  tarvo::Result<tt::CallableResponseQueue> RouteOutward(const Context& ctx,
                                                        std::shared_ptr<tt::CallableRequest> request) override {
    return inward_->RouteInward(ctx, std::move(request));
  }

 private:
  std::shared_ptr<tarvo::kinds::service_router_in::Router> inward_;
};

// The flow's "$done": counts.
class Done final : public ft::DefaultSymbol, public ft::CallableSymbol {
 public:
  tarvo::Result<ft::Value> Call(const Context&, const ft::ValueList&) override {
    ++calls;
    return ft::Value();
  }
  std::shared_ptr<const ft::Signature> GetSignature() override { return std::make_shared<ft::DefaultSignature>(); }
  std::int64_t calls = 0;
};

void BM_FlowServiceNodeCalls(benchmark::State& state) {
  constexpr int kCalls = 2000;
  auto [base, cancel] = WithCancel(Context::Background());
  auto log = std::make_shared<tarvo::logging::Logger>(tarvo::logging::Nop());
  Context ctx = tarvo::registry::ContextWithRegistry(base, log);
  tarvo::registry::Register(ctx, log);
  std::shared_ptr<tt::TarvoURIBuilder> builder = tt::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"});
  tarvo::registry::Register(ctx, builder);
  auto inward = std::make_shared<tarvo::kinds::service_router_in::Router>();
  (void)inward->SetConfig({});
  (void)inward->Start(ctx);
  tarvo::registry::Register(ctx, std::shared_ptr<tt::InwardServiceRouter>(inward));
  Context providerCtx = tarvo::dependency::Inherit(ctx);
  tarvo::registry::Register(providerCtx, tt::NewComponentName("bench", "maps"));
  auto provider = std::make_shared<Provider>();
  tarvo::embedded_types::InitEmbeddedTypes(*provider, providerCtx);
  auto definition = std::make_shared<tt::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  provider->AddCallableDefinition(
      "get", {definition, [](const Context& c, std::shared_ptr<tt::CallableRequest> request,
                             tt::CallableResponseQueue responses) {
                tt::CallableResponse answer;
                answer.Payload = request->Payload();
                answer.TxID = request->TxID();
                (void)responses->send(c, std::move(answer));
                responses->close();
              }});
  tarvo::registry::Register(providerCtx, std::shared_ptr<tt::Callable>(provider));

  tt::ActionDeps deps = tt::RegistryActionDeps(ctx);
  auto routes = std::make_shared<LocalRoutes>(inward);
  deps.outward_service_router = [routes] { return routes; };
  auto caller = tt::NewCaller(ctx, deps);

  tarvo::flow::loader::LoaderOptions options;
  auto loader = tarvo::flow::loader::Loader::New(std::move(options));
  loader->SetHostAccessor(std::make_shared<tarvo::testing::StubFlowHost>(caller, /*with_callable=*/false));
  (void)loader->RegisterProvider("native", std::make_shared<tarvo::flow::providers::native::Provider>());
  (void)loader->CreateRuntimeInstance(Context(), "native", "native", {});
  (void)loader->LoadSource(Context(), {std::make_shared<tarvo::testing::StubFlowSource>("<native>", "native", "native"), ""});
  const Context flowCtx = ft::ContextWithThreadInfo(ft::WithFlowRoot(ctx), 1, 2);
  auto ctor = loader->LookupCallableWithPath(nullptr, "messaging.construct_node_call_service_sync");
  auto made = ctor ? (*ctor)->Call(flowCtx, {ft::Value(), ft::Value::Of("bench")}) : tarvo::Result<ft::Value>();
  auto node = made ? tarvo::flow::providers::SymbolFromValue(*made) : nullptr;
  auto done = std::make_shared<Done>();
  auto call = node ? loader->LookupCallable(node, {"call_sync"}) : tarvo::Result<std::shared_ptr<ft::CallableSymbol>>();
  if (!call || node == nullptr || !loader->Register(node, "$done", "<bench>", done)) {
    state.SkipWithError("no service node");
    (void)inward->Stop();
    cancel();
    return;
  }
  const ft::Value uri = ft::Value::Of(builder->MustFromLocal("/maps/get"));
  const ft::ValueList args = {uri, ft::Value::MapOf({{"id", ft::Value::Of(7)}}), ft::Value::StringMapOf({{"k", "v"}})};
  const tt::TarvoURI target = builder->MustFromLocal("/maps/get");

  double nodeSeconds = 0;
  double bareSeconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!(*call)->Call(flowCtx, args)) {
        state.SkipWithError("a node call failed");
        break;
      }
    }
    nodeSeconds += Seconds(begun);
    begun = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto request = std::make_shared<tt::DefaultCallableRequest>(std::make_shared<tt::TarvoURI>(target), R"({"id":7})",
                                                                  "tx" + std::to_string(i),
                                                                  std::map<std::string, std::string>{{"k", "v"}},
                                                                  tarvo::time::Now());
      if (!caller->CallAndHandleResponses(ctx, request)) {
        state.SkipWithError("a bare call failed");
        break;
      }
    }
    bareSeconds += Seconds(begun);
    calls += kCalls;
  }
  state.SetItemsProcessed(calls);
  state.counters["node_calls_per_s"] = nodeSeconds > 0 ? static_cast<double>(calls) / nodeSeconds : 0;
  state.counters["bare_calls_per_s"] = bareSeconds > 0 ? static_cast<double>(calls) / bareSeconds : 0;
  state.counters["node_to_bare_time_ratio"] = bareSeconds > 0 ? nodeSeconds / bareSeconds : 0;
  state.counters["dones"] = static_cast<double>(done->calls);
  loader->ShutdownRuntimes();
  loader.reset();
  (void)inward->Stop();
  cancel();
}
BENCHMARK(BM_FlowServiceNodeCalls)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A call through the agent timed beside the bare call it stands for: the
// agent's side the service benchmarks share and their timing loop.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/service-router-in/router.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::bench {

// The agent's side of a routed service call: a registry for the robot
// "rover" of project "p-bench", the inward service router, and the
// component "bench/spot" that offers the services added through Add once
// Offer has registered it.
class RoutedServices {
 public:
  RoutedServices() {
    auto [base, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto log = std::make_shared<logging::Logger>(logging::Nop());
    ctx_ = registry::ContextWithRegistry(base, log);
    registry::Register(ctx_, log);
    registry::Register(ctx_, std::shared_ptr<types::TarvoURIBuilder>(
                                 types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
    (void)inward_->SetConfig({});
    (void)inward_->Start(ctx_);
    registry::Register(ctx_, std::shared_ptr<types::InwardServiceRouter>(inward_));
    provider_ctx_ = dependency::Inherit(ctx_);
    registry::Register(provider_ctx_, types::NewComponentName("bench", "spot"));
    embedded_types::InitEmbeddedTypes(*provider_, provider_ctx_);
  }
  ~RoutedServices() {
    (void)inward_->Stop();
    cancel_();
  }
  RoutedServices(const RoutedServices&) = delete;
  RoutedServices& operator=(const RoutedServices&) = delete;

  // The adder a client's service bootstrap takes.
  std::function<void(const std::string&, types::CallableImp)> Add() {
    return [provider = provider_](const std::string& name, types::CallableImp imp) {
      provider->AddCallableDefinition(name, std::move(imp));
    };
  }
  // The component joins the registry with the services added so far.
  void Offer() { registry::Register(provider_ctx_, std::shared_ptr<types::Callable>(provider_)); }

  // The context of the agent's side (its registry holds the URI builder) and
  // the inward router, for callers that build their own requests.
  const Context& context() const { return ctx_; }
  Result<types::CallableResponseQueue> Route(std::shared_ptr<types::CallableRequest> request) {
    return inward_->RouteInward(ctx_, std::move(request));
  }

  // Calls the component's service topic with an empty payload through the
  // router under transaction tx; true when its last answer passes accept.
  bool Call(const std::string& topic, const std::string& tx,
            const std::function<bool(const types::CallableResponse&)>& accept) {
    types::TarvoURI endpoint;
    endpoint.Path = {.Project = "p-bench", .Callsign = "rover", .Component = "spot", .Topic = topic};
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(endpoint)), "", tx, std::map<std::string, std::string>{},
        time::Now());
    auto answers = inward_->RouteInward(ctx_, request);
    if (!answers) {
      return false;
    }
    bool ok = false;
    while (auto answer = (*answers)->receive(ctx_)) {
      ok = accept(*answer);
    }
    return ok;
  }

 private:
  class Provider final : public embedded_types::DefaultCallable {
   public:
    ~Provider() override { DefaultCallableStop(); }
  };

  CancelFunc cancel_;
  Context ctx_;
  Context provider_ctx_;
  std::shared_ptr<kinds::service_router_in::Router> inward_ = std::make_shared<kinds::service_router_in::Router>();
  std::shared_ptr<Provider> provider_ = std::make_shared<Provider>();
};

// In every iteration of state, per_iteration calls of routed, then as many
// of bare (each returns whether its call succeeded; a failure ends the run
// with an error). Reports "service_calls_per_s", "bare_calls_per_s" and
// "service_to_bare_time_ratio". calls counts the calls each side has made
// so far; routed may read it (to name its transactions, say).
template <class Routed, class Bare>
void TimeServiceBesideBare(benchmark::State& state, int per_iteration, std::int64_t& calls, Routed&& routed,
                           Bare&& bare) {
  const auto seconds_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  double routed_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_iteration; ++i) {
      if (!routed()) {
        state.SkipWithError("a routed call failed");
        break;
      }
    }
    routed_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_iteration; ++i) {
      if (!bare()) {
        state.SkipWithError("a bare call failed");
        break;
      }
    }
    bare_s += seconds_since(start);
    calls += per_iteration;
  }
  state.SetItemsProcessed(calls);
  state.counters["service_calls_per_s"] = routed_s > 0 ? static_cast<double>(calls) / routed_s : 0;
  state.counters["bare_calls_per_s"] = bare_s > 0 ? static_cast<double>(calls) / bare_s : 0;
  state.counters["service_to_bare_time_ratio"] = bare_s > 0 ? routed_s / bare_s : 0;
}

// What a paired timing loop summed: in every iteration of state one call of
// through and one of bare, each returning how long it took (in the unit the
// benchmark reports), and the iterations run.
struct BesideBareSums {
  double through = 0;
  double bare = 0;
  double iterations = 0;
  // through's time over bare's; 0 when bare took none.
  double Ratio() const { return bare > 0 ? through / bare : 0; }
};

template <class Through, class Bare>
BesideBareSums SumBesideBare(benchmark::State& state, Through&& through, Bare&& bare) {
  BesideBareSums sums;
  for (auto _ : state) {
    sums.through += through();
    sums.bare += bare();
  }
  sums.iterations = static_cast<double>(state.iterations());
  return sums;
}

// Reports each side's mean time per iteration under its name, and the
// ratio of the two under ratio.
inline void ReportMeansBesideBare(benchmark::State& state, const BesideBareSums& sums, const char* through,
                                  const char* bare, const char* ratio) {
  state.counters[through] = sums.through / sums.iterations;
  state.counters[bare] = sums.bare / sums.iterations;
  state.counters[ratio] = sums.Ratio();
}

// Reports each side's calls per unit of time (a rate when the calls return
// seconds) under its name, and the ratio of their times under ratio.
inline void ReportRatesBesideBare(benchmark::State& state, const BesideBareSums& sums, const char* through,
                                  const char* bare, const char* ratio) {
  state.counters[through] = sums.through > 0 ? sums.iterations / sums.through : 0;
  state.counters[bare] = sums.bare > 0 ? sums.iterations / sums.bare : 0;
  state.counters[ratio] = sums.Ratio();
}

}  // namespace tarvo::bench

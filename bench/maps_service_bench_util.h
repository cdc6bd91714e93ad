// What the benchmarks of a dynamic map's services share: a map whose
// services are offered through the inward service router, calls of them as
// the platform's calls arrive, and two sides timed in turns.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "testing/support/temp_dir.h"

namespace tarvo::bench {

// The map "lab" running, its services behind the router; stopped when the
// record goes.
class RoutedMap {
 public:
  RoutedMap() {
    auto deps = std::make_shared<maps::ComponentDependencies>();
    deps->Root = [] { return std::string("spot"); };
    deps->GetTopicPrefix = [] { return std::string("dynamicMaps/lab"); };
    deps->AddSourceDefinition = [](const std::string&, const std::string&,
                                   const std::vector<maps::SourceDefinitionOption>&) {};
    deps->CheckForTopicSubscribers = [](const std::string&) { return false; };
    deps->SendTelemetryMessage = [](const std::string&, types::TelemetryMessagePtr,
                                    const std::vector<maps::SendTelemetryOption>&) {};
    deps->AddCallableDefinition = routed_.Add();
    auto made = maps::dynamicmap::NewDefaultDynamicMap("lab", deps, nlohmann::json::object(), dir_.path() + "/lab",
                                                       logging::Nop());
    if (!made) {
      error_ = made.error().what();
      return;
    }
    map_ = *made;
    auto [runCtx, endRun] = WithCancel(routed_.context());
    endRun_ = endRun;
    map_->Run(runCtx);
    routed_.Offer();
  }
  ~RoutedMap() {
    if (map_ != nullptr) {
      endRun_();
      map_->Wait();
    }
  }
  RoutedMap(const RoutedMap&) = delete;
  RoutedMap& operator=(const RoutedMap&) = delete;

  // Empty when the map runs.
  const std::string& error() const { return error_; }
  maps::dynamicmap::DefaultDynamicMap& map() { return *map_; }

  // Calls the map's service (its path after the prefix) through the router:
  // how many success responses came, -1 when one failed.
  int Call(const std::string& path, const std::string& payload) {
    types::TarvoURI endpoint;
    endpoint.Path = {.Project = "p-bench", .Callsign = "rover", .Component = "spot", .Topic = "dynamicMaps/lab" + path};
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(endpoint)), payload, fmt::format("tx-{}", ++calls_),
        std::map<std::string, std::string>{}, time::Now());
    auto answers = routed_.Route(request);
    if (!answers) {
      return -1;
    }
    int succeeded = 0;
    bool failed = false;
    while (auto answer = (*answers)->receive(routed_.context())) {
      succeeded += answer->Status == types::CallableStatusSuccess ? 1 : 0;
      failed = failed || answer->Status == types::CallableStatusFailed;
    }
    return failed ? -1 : succeeded;
  }

 private:
  RoutedServices routed_;
  testing::TempDir dir_;
  std::shared_ptr<maps::dynamicmap::DefaultDynamicMap> map_;
  CancelFunc endRun_;
  std::string error_;
  int calls_ = 0;
};

// Both sides once untimed, then rounds in which they take turns at going
// first; each side's mean time per run in milliseconds. before runs
// (untimed) ahead of every side. False when a side failed.
inline bool TakeTurns(int rounds, const std::function<bool()>& a, const std::function<bool()>& b, double& aMs,
                      double& bMs, const std::function<void()>& before = [] {}) {
  const auto timed = [&](const std::function<bool()>& side, double& ms) {
    before();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = side();
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
    return ok;
  };
  double warm = 0;
  if (!timed(a, warm) || !timed(b, warm)) {
    return false;
  }
  for (int round = 0; round < rounds; ++round) {
    const bool ok = round % 2 == 0 ? timed(a, aMs) && timed(b, bMs) : timed(b, bMs) && timed(a, aMs);
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::bench

// Shared pieces of the Spot provider's tests: graph documents of a chain of
// nodes, a loaded source, and a host whose service caller answers from a
// table and records every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers::spot::testutil {

class Source final : public types::FlowSourceDefinition {
 public:
  explicit Source(std::string path, std::string provider = "spot") : path_(std::move(path)), provider_(std::move(provider)) {}
  std::string Path() override { return path_; }
  std::string Provider() override { return provider_; }
  std::string Runtime() override { return "walks"; }
  types::ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
  std::string provider_;
};

inline types::FlowLoadedSourceDefinition Loaded(const std::string& path, const std::string& bytes) {
  return {std::make_shared<Source>(path), bytes};
}

// One node of a chain: its kind and its defaults.
struct ChainNode {
  std::string kind;
  nlohmann::json defaults;
};

// A document with one graph "main" whose forward input "start" runs the
// nodes n0, n1, ... in order into the forward output "end".
inline nlohmann::json ChainGraph(const std::vector<ChainNode>& nodes) {
  nlohmann::json n = nlohmann::json::object();
  nlohmann::json fc = nlohmann::json::array();
  nlohmann::json from = {{"fi", "start"}};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    n[id] = {{"name", nodes[i].kind}, {"defaults", nodes[i].defaults}};
    fc.push_back({{"i", {{"node", id}, {"port", "in"}}}, {"o", nlohmann::json::array({from})}});
    from = {{"node", id}, {"port", "out"}};
  }
  fc.push_back({{"i", {{"fo", "end"}}}, {"o", nlohmann::json::array({from})}});
  return {{"fi", {{"start", nlohmann::json::object()}}}, {"fo", {{"end", nlohmann::json::object()}}}, {"n", n}, {"fc", fc}};
}

inline std::string ChainDoc(const std::vector<ChainNode>& nodes) {
  return nlohmann::json{{"nodes", nlohmann::json::object()}, {"graphs", {{"main", ChainGraph(nodes)}}}}.dump();
}

// The service caller of the test host: answers each service (by its local
// path) from the table, the default a success with "{}", and records the
// local paths and payloads in call order. A handler may block on the call's
// context.
class TableCaller final : public tarvo::types::Caller {
 public:
  using Handler = std::function<Result<std::string>(const Context& ctx, const std::string& payload)>;

  void Set(const std::string& service, Handler h) {
    const core::MutexLock lock(mu_);
    table_[service] = std::move(h);
  }
  std::vector<std::string> Calls() const {
    const core::MutexLock lock(mu_);
    return calls_;
  }
  std::vector<std::string> Payloads(const std::string& service) const {
    const core::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i] == service) {
        out.push_back(payloads_[i]);
      }
    }
    return out;
  }
  void Clear() {
    const core::MutexLock lock(mu_);
    calls_.clear();
    payloads_.clear();
  }

  Result<tarvo::types::CallableResponseQueue> Call(const Context&, std::shared_ptr<tarvo::types::CallableRequest>) override {
    return Fail("not used");
  }
  Result<tarvo::types::CallableResponse> CallAndHandleResponses(
      const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> request) override {
    auto local = request->Endpoint()->ToLocal();
    if (!local) {
      return Fail(local.error());
    }
    Handler h;
    {
      const core::MutexLock lock(mu_);
      calls_.push_back(*local);
      payloads_.push_back(request->Payload());
      if (auto it = table_.find(*local); it != table_.end()) {
        h = it->second;
      }
    }
    auto payload = h ? h(ctx, request->Payload()) : Result<std::string>("{}");
    if (!payload) {
      return Fail(payload.error());
    }
    tarvo::types::CallableResponse r;
    r.Status = tarvo::types::CallableStatusSuccess;
    r.Payload = *payload;
    r.TxID = request->TxID();
    r.Created = time::Now();
    return r;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, Handler> table_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> payloads_ TARVO_GUARDED_BY(mu_);
};

// The host accessor whose caller is a TableCaller.
using CallerHost = flow::testutil::Host;

}  // namespace tarvo::flow::providers::spot::testutil

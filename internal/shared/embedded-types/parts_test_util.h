// Helpers shared by the tests of the capability parts: a component context
// over a real registry store, fake routers and providers registered in it, and
// readers of the log lines the parts write.
#pragma once

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"

namespace tarvo::embedded_types::testutil {

// The context of one component instance as the component manager prepares
// it: a tenant store with the agent's URI builder, and in the component scope
// the instance's name and a trace-level logger writing into `lines`.
struct ComponentContext {
  explicit ComponentContext(std::string kind = "camera", std::string name = "camera1")
      : lines(std::make_shared<logging::MemoryOutput>()) {
    auto [base, end] = WithCancel(Context());
    cancel = end;
    ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>());
    registry::Register(ctx, std::make_shared<logging::Logger>(
                                logging::Logger().with_output(lines).with_level(logging::Severity::kTrace)));
    registry::Register(ctx, types::NewComponentName(std::move(kind), std::move(name)));
    std::shared_ptr<types::TarvoURIBuilder> builder =
        types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
    registry::Register(ctx, builder);
  }
  ~ComponentContext() { cancel(); }

  // The parsed log lines.
  std::vector<nlohmann::json> Lines() const { return tarvo::testing::LogEntries(*lines); }
  // The lines with the message.
  std::vector<nlohmann::json> LinesWith(std::string_view msg) const {
    return tarvo::testing::LogEntriesWith(*lines, msg);
  }

  std::shared_ptr<logging::MemoryOutput> lines;
  Context ctx;
  CancelFunc cancel;
};

// An outward telemetry router that records what it is given.
class RecordingRouter final : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr message) override {
    const core::MutexLock lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<types::TelemetryMessagePtr> Messages() const {
    const core::MutexLock lock(mu_);
    return messages_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<types::TelemetryMessagePtr> messages_ TARVO_GUARDED_BY(mu_);
};

// The endpoints of a message, sorted.
inline std::vector<std::string> SortedEndpoints(const types::TelemetryMessage& message) {
  auto endpoints = message.Endpoints();
  std::sort(endpoints.begin(), endpoints.end());
  return endpoints;
}

// A JSON message with the metadata, created at the given time.
inline types::TelemetryMessagePtr MessageAt(time::TimePoint created, types::Metadata meta = {}) {
  return types::NewEncodedTelemetryMessageAtTime("{\"v\":1}", std::move(meta), created, {}, types::JSONPayloadCodec);
}

// A request to the service `name` of the component `component`.
inline std::shared_ptr<types::CallableRequest> Request(const std::string& component, const std::string& name,
                                                       std::string payload = "", std::string tx_id = "tx-1") {
  auto endpoint = std::make_shared<types::TarvoURI>();
  endpoint->Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = component, .Topic = name};
  return std::make_shared<types::DefaultCallableRequest>(endpoint, std::move(payload), std::move(tx_id),
                                                         std::map<std::string, std::string>{}, time::Now());
}

// A tree-like query of the type with the data object.
inline types::TreelikeQuery Query(std::uint32_t type, nlohmann::json data = nullptr) {
  types::TreelikeQuery query;
  query.Type = type;
  if (!data.is_null()) {
    query.Data = std::make_shared<const nlohmann::json>(std::move(data));
  }
  return query;
}

// A response with the status, message and transaction id.
inline types::CallableResponse Response(types::CallableResultStatus status, std::string msg = "",
                                        std::string tx_id = "") {
  types::CallableResponse response;
  response.Status = status;
  response.Msg = std::move(msg);
  response.TxID = std::move(tx_id);
  return response;
}

// Every response of a call until the callee closes the queue (bounded by a
// deadline, so that a callee that never closes fails the test instead of
// hanging it).
inline std::vector<types::CallableResponse> Drain(const types::CallableResponseQueue& responses,
                                                  std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Context(), within);
  std::vector<types::CallableResponse> out;
  while (auto response = responses->receive(ctx)) {
    out.push_back(std::move(*response));
  }
  return out;
}

// The one response of a call, or a failed response carrying the reason the
// call gave none (or more than one).
inline types::CallableResponse CallOnce(types::Callable& callable, const Context& ctx,
                                        std::shared_ptr<types::CallableRequest> request) {
  auto queue = callable.HandleCall(ctx, std::move(request));
  if (!queue) {
    return Response(types::CallableStatusFailed, "no call: " + queue.error().what());
  }
  auto responses = Drain(*queue);
  if (responses.size() != 1) {
    return Response(types::CallableStatusFailed, "responses: " + std::to_string(responses.size()));
  }
  return responses.front();
}

// The member names of a JSON object text, in order.
inline std::vector<std::string> MemberNames(const std::string& text) {
  std::vector<std::string> names;
  const auto object = nlohmann::json::parse(text);
  for (const auto& [name, value] : object.items()) {
    names.push_back(name);
  }
  return names;
}

}  // namespace tarvo::embedded_types::testutil

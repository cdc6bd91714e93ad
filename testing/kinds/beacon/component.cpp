/*
 * Keeps a list of live subscription groups and lets a test read it and emit to it through two JSON
 * services. Each group callback started by Run() adds its entry, waits for its context to end and
 * removes the entry; Runs() and Emit() work on what the list holds at that moment. The list is
 * shared by pointer and guarded by its mutex.
 */
#include "testing/kinds/beacon/component.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "testing/kinds/json_service.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"

namespace tarvo::kinds::beacon {
namespace {

using nlohmann::json;
using testkinds::JsonService;

}  // namespace

Status Beacon::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  AddCallableDefinition("runs", JsonService([this](const std::string&) { return Runs(); }));
  AddCallableDefinition("emit", JsonService([this](const std::string& payload) { return Emit(payload); }));
  for (const auto& topic : topics_) {
    std::vector<types::TelemetryAdvertisementOption> options;
    // Zero means no spacing: the option is left out rather than set to 0.
    if (minInterval_ > std::chrono::nanoseconds(0)) {
      options.push_back([min = minInterval_](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(min); });
    }
    Advertise(
        ctx, topic,
        [groups = groups_, topic](const Context& group_ctx, const types::TarvoURI& uri,
                                  types::TelemetryEmitCallback emit) {
          // Kept across the wait: a std::list iterator stays valid while other groups come and go.
          std::list<Group>::iterator it;
          {
            const core::MutexLock lock(groups->mu);
            auto local = uri.ToLocal();
            it = groups->list.insert(groups->list.end(),
                                     Group{topic, local ? *local : uri.ToCanonical(), std::move(emit)});
          }
          // Waits with the lock released, since one group holding it would block every other group
          // and both services.
          group_ctx.wait();
          const core::MutexLock lock(groups->mu);
          groups->list.erase(it);
        },
        std::move(options));
  }
  ctx.wait();
  return ctx.status();
}

std::string Beacon::Runs() {
  std::vector<std::string> uris;
  {
    const core::MutexLock lock(groups_->mu);
    for (const auto& group : groups_->list) {
      uris.push_back(group.uri);
    }
  }
  // Groups are listed in the order they started; sorting makes the answer independent of it. Two
  // groups with the same URI appear twice.
  std::sort(uris.begin(), uris.end());
  return json{{"runs", uris}}.dump();
}

std::string Beacon::Emit(const std::string& payload) {
  const json request = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) {
    return json{{"error", "not an object"}}.dump();
  }
  const std::string topic = request.value("topic", "");
  const time::TimePoint at{std::chrono::nanoseconds(request.value("at", std::int64_t{0}))};
  // Copies, so that the callbacks stay usable after the lock is released, even if a group is
  // removed meanwhile.
  std::vector<types::TelemetryEmitCallback> emits;
  {
    const core::MutexLock lock(groups_->mu);
    for (const auto& group : groups_->list) {
      if (group.topic == topic) {
        emits.push_back(group.emit);
      }
    }
  }
  // Emitted with no lock held: the subscription manager routes from it.
  std::optional<std::int64_t> next;
  for (const auto& emit : emits) {
    const auto bytes = json{{"value", request.value("value", json())}}.dump();
    const auto result = emit(types::NewEncodedTelemetryMessageAtTime(bytes, {}, at, {}, types::JSONPayloadCodec));
    // The first result stands in for the missing minimum: 50 then 20 gives min(50, 50) = 50, then
    // min(50, 20) = 20.
    next = std::min(next.value_or(result.NextReadyIn.count()), static_cast<std::int64_t>(result.NextReadyIn.count()));
  }
  return json{{"groups", emits.size()}, {"nextReadyIn", next.value_or(0)}}.dump();
}

}  // namespace tarvo::kinds::beacon

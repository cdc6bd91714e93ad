// The telemetry-to-control bridge: every telemetry message of a configured
// source is re-sent as a control message to that source's endpoint, with the
// payload's JSON bytes, the message's meta and a new random transaction id,
// and no acknowledgement asked for.
//
// Settings: "name" and "sources", an object with one member per route: the
// member's name is the source URI (canonical, or local when it begins with
// "/"), its value the endpoint text or {"endpoint": text, "maxQueued": N}.
// A route with "maxQueued" passes its messages through a queue of N and one
// worker, in arrival order; a full queue drops the newest message, with one
// warning per route and minute. Without it, messages are converted and sent
// on the task that delivers them.
//
// Each route is set up on a task of its own: subscribing to another robot's
// topic returns only at that topic's first message, and a silent topic must
// not hold up Start or the other routes. Stop ends the routing context, which
// ends every subscription of the bridge, and waits for the set-up tasks and
// the queue workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::kinds::telemetry_control_bridge {

inline constexpr const char* kKind = "telemetry-control-bridge";
// The subscriber name of every route.
inline constexpr const char* kSubscriberName = "telemetry-control-bridge";
// At most one queue-full warning per route in this span.
inline constexpr std::chrono::seconds kDropWarningSpan{60};

// One route.
struct TelemetryControlConfig {
  types::TarvoURI Uri;
  std::string Endpoint;
  std::optional<std::int64_t> MaxQueued;

  // {"uri": the URI's JSON form, "endpoint": ..., "maxQueued": ... (left out
  // when absent)}.
  std::string JSON() const;
};

class Bridge final : public types::v1::LifecycleComponent {
 public:
  // ctx: the component's context; its registry serves every lookup. The
  // registry is held weakly: the registry's entries hold the component, and
  // a strong reference back would keep both alive for good.
  Bridge(const Context& ctx, std::shared_ptr<types::Suppression> drop_warnings);
  ~Bridge() override;

  // The configured routes, in the order routing takes them.
  std::vector<TelemetryControlConfig> Sources() const;

 private:
  struct Route;

  // Replaces the routes; on an error none is kept and the bridge stays
  // unconfigured.
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // Subscribes one route; on a routing task, as the subscription may wait
  // for a remote topic's first message.
  void SetUpRoute(const Context& routing, const TelemetryControlConfig& config, types::TelemetryCallback handler);

  const std::weak_ptr<dependency::Registry> registry_;
  const std::shared_ptr<types::Suppression> dropWarnings_;

  mutable core::SharedMutex sourcesLock_;
  std::vector<TelemetryControlConfig> sources_ TARVO_GUARDED_BY(sourcesLock_);

  // The routing of one Start: its set-up tasks and queue workers run on the
  // group's context, the routing context.
  std::unique_ptr<TaskGroup> routing_;
  CancelCallback routingLink_;  // ends the routing with the context given to Start
};

}  // namespace tarvo::kinds::telemetry_control_bridge

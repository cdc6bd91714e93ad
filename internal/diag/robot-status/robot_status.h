// The robot status manager: every part of the agent contributes a health or
// a readiness value under a name, for as long as a context of its choosing
// lives; the manager combines the live contributions (the largest value of
// each kind wins, 0 is no opinion, the configured defaults stand in when no
// live value is above 0), tells its watchers of each change and offers a
// snapshot of the contributors for telemetry.
//
// Nothing here holds a thread while idle: the removal of a contribution or a
// watcher is a DoneWatchers entry on its context, and the dispatcher that
// hands aggregates to the watchers runs only while aggregates are queued.
//
// Locks, outermost first: the named-handle lock, then the status lock; the
// watcher lock, then the status lock. Watchers are told after every lock is
// released, so a setter may be called under a caller's own lock (the
// registry's proxy calls its provider that way) as long as that caller's
// watcher queues never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::diag {

// One status polling rule: a local telemetry source and a JavaScript
// expression per kind, and the silence after which the half is stale (0 or
// less: never).
struct StatusPollConfig {
  std::string healthSource;
  std::string healthValue;
  std::chrono::nanoseconds healthTimeout{0};
  std::string readinessSource;
  std::string readinessValue;
  std::chrono::nanoseconds readinessTimeout{0};
};

// The "status" settings: the defaults as given (verbatim and parsed) and the
// polling rules by name.
struct StatusConfig {
  std::optional<nlohmann::json> rawDefaultHealth;
  std::optional<nlohmann::json> rawDefaultReadiness;
  std::optional<types::RobotHealth> defaultHealth;
  std::optional<types::RobotReadiness> defaultReadiness;
  std::map<std::string, StatusPollConfig> polling;
};

// One contributor in the contributors topic.
struct ContributorInfo {
  std::string id;
  std::string component;  // "kind:instance" of the contributor's context, empty without one
  std::uint32_t value = 0;
  std::string reason;
  bool active = false;  // holds the aggregate's value, which is not 0
};

// Both lists, each sorted by id.
struct StatusContributors {
  std::vector<ContributorInfo> health;
  std::vector<ContributorInfo> readiness;
};

class StatusManager final : public types::RobotStatusManager {
 public:
  // ctx is the owning component's context: everything the manager keeps
  // ends with it.
  explicit StatusManager(const Context& ctx);
  ~StatusManager() override;
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  types::SetRobotHealth ContributeHealth(const Context& ctx, const std::string& contributor) override;
  types::SetRobotReadiness ContributeReadiness(const Context& ctx, const std::string& contributor) override;
  std::shared_ptr<types::RobotStatus> GetRobotStatus() override;
  // First the current aggregate, then every dispatched change, until ctx or
  // the component's context ends.
  std::shared_ptr<Channel<std::shared_ptr<types::RobotStatus>>> WatchRobotStatus(const Context& ctx) override;

  // A contribution under a name, made on first use and kept as long as the
  // component.
  void SetNamedHealth(const std::string& name, types::RobotHealth health, const std::string& reason);
  void SetNamedReadiness(const std::string& name, types::RobotReadiness readiness, const std::string& reason);

  // Replaces the defaults and the polling rules, recomputes and notifies.
  void ApplyStatusConfig(StatusConfig config);
  StatusConfig Config() const;

  StatusContributors SnapshotStatusContributors();

  // Set when a changed aggregate was dispatched.
  types::PendingUpdateGroup& StatusChanged();
  // Set when a contribution appeared or the aggregate was recomputed.
  types::PendingUpdateGroup& ContributorsChanged();

  // Once the component's context has ended: waits until the dispatcher has
  // finished.
  void Wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// {"health": number, "readiness": number}.
nlohmann::ordered_json StatusJSON(const types::RobotStatus& status);
// {"health": [records] or null, "readiness": [records] or null}: a kind
// without live contributors is null.
nlohmann::ordered_json ContributorsJSON(const StatusContributors& contributors);

// The bodies of "robot/status/setHealth" and "robot/status/setReadiness":
// {"id", "health" (or "readiness"), "reason"}; sets the named contribution,
// or fails with "failed to unmarshal request: …", "id is required" or the
// value parser's text and changes nothing.
Status SetHealthFromRequest(StatusManager& manager, const std::string& payload);
Status SetReadinessFromRequest(StatusManager& manager, const std::string& payload);

}  // namespace tarvo::diag

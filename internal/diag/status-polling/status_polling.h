// Status polling rules: configuration derives the robot's health and
// readiness from telemetry that other components publish. Each rule half
// (health or readiness) subscribes to one local topic, hands every decoded
// message to a JavaScript expression as `msg` and contributes the result to
// the robot status manager; with a timeout, a silent source reverts the
// contribution to 0 with the reason "<rule> (stale)".
//
// A half holds no thread while idle: its watchdog is a Timer, deliveries run
// on the inward router's tasks, and its interpreter is made at its first
// message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/diag/robot-status/robot_status.h"

namespace tarvo::diag {

// The evaluation limit of one expression.
inline constexpr std::chrono::milliseconds kStatusEvalDeadline{250};

// Reads the "status" settings object (null or absent reads as empty). The
// defaults are kept verbatim and parsed when they parse; a timeout that is
// not a number or a text fails with "invalid duration".
Result<StatusConfig> ParseStatusConfig(const nlohmann::json& section);

// The "status" section of a diagnostics component's settings object, as
// ParseStatusConfig reads it. Settings that are no object, or a section of
// the wrong form, fail with "failed to unmarshal settings: …".
Result<StatusConfig> ReadStatusSettings(const nlohmann::json& settings);

// The JSON Schema of the "status" settings object.
nlohmann::ordered_json StatusConfigSchema();

using StatusSubscribeFunc = std::function<Status(const Context& ctx, const std::string& subscriber_id,
                                                 const types::TarvoURI& pattern, types::TelemetryCallback cb)>;

// What the rules need of their component.
struct StatusPollingDeps {
  std::string instanceName;                         // the component's instance name
  std::unique_ptr<types::TarvoURIBuilder> builder;  // a copy of the registry's; null fails every source
  StatusSubscribeFunc subscribe;                    // the component's subscriber
  // Lets go of a subscriber at the end of the run; may be empty.
  std::function<void(const std::string& subscriber_id)> unsubscribe;
  logging::Logger log;
};

// The component's running rules. Starting subscribes every complete half;
// Stop (and the destructor) ends them: after it returns no delivery reaches
// the manager, no watchdog fires and the interpreters are gone.
class StatusPolling {
 public:
  StatusPolling(const Context& ctx, StatusManager& manager, StatusPollingDeps deps,
                const std::map<std::string, StatusPollConfig>& rules);
  ~StatusPolling();
  StatusPolling(const StatusPolling&) = delete;
  StatusPolling& operator=(const StatusPolling&) = delete;

  void Stop();

  // The subscriber names in use ("<instance>::status-polling::<rule>:<kind>").
  std::vector<std::string> Subscribers() const;

  struct Half;

 private:
  std::vector<std::shared_ptr<Half>> halves_;
  std::vector<std::string> subscribers_;
  std::function<void(const std::string&)> unsubscribe_;
};

}  // namespace tarvo::diag

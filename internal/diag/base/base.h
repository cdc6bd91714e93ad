// The diagnostics base: the common core of the diagnostics components. It
// is the robot status manager of its registry, runs the status polling
// rules, answers the liveness controls and services, the token refresh, the
// component reset and the status services, publishes the identity, version,
// token, clock and status topics, measures network bandwidth for the
// instrumentation and republishes every instrumentation value of its
// registry as a topic of its own.
//
// An embedding component constructs it with its construction context,
// reads its settings (SettingsJSON), calls InitializeBase, ApplyStatusConfig
// and RunBase with its own ComponentBehavior, whose hooks add what only it
// has.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/timer.h"
#include "internal/diag/robot-status/robot_status.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/instrumented.h"

namespace tarvo::diag {

inline constexpr std::chrono::seconds kTopicDefaultInterval{1};
inline constexpr std::chrono::milliseconds kTopicMinInterval{50};
inline constexpr const char* kWallClockCallbackKey = "diag-clock";

// Unix nanoseconds of an agent clock time with 64-bit wrap-around: the zero
// time point, which GetTokenExpiry gives without a token, is not reachable
// through signed arithmetic without overflow.
std::int64_t UnixNanosWrapped(std::chrono::system_clock::time_point t);
// RFC 3339 in the local zone, nanoseconds with trailing zeros dropped, of a
// Unix nanosecond count.
std::string LocalRFC3339(std::int64_t unix_nanos);

// {"up", "down"} and {"rate", "transferred"}.
struct NetStats {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};
struct BandwidthStats {
  NetStats rate;
  NetStats transferred;
};
// {"agg", "components"}.
struct NetworkBandwidth {
  BandwidthStats agg;
  std::map<std::string, BandwidthStats> components;
};
nlohmann::ordered_json BandwidthJSON(const NetworkBandwidth& b);
// "aggregate" and then each component in order, one "%-40s %s" line each.
std::string BandwidthSummary(const NetworkBandwidth& b);

class BaseComponent;

// What an embedding component adds, called by RunBase in the order
// controls, services, telemetry, instrumentation.
class ComponentBehavior {
 public:
  virtual ~ComponentBehavior() = default;
  virtual void BootstrapControls(BaseComponent& base) = 0;
  virtual void BootstrapInstrumentation(BaseComponent& base) = 0;
  virtual void BootstrapServices(BaseComponent& base) = 0;
  virtual void BootstrapTelemetry(BaseComponent& base) = 0;
};

class BaseComponent : public types::RobotStatusManager,
                      public embedded_types::DefaultAdvertisingSourcer,
                      public embedded_types::DefaultControllable,
                      public embedded_types::DefaultInstrumented,
                      public instrumentation::Publisher {
 public:
  // ctx: the construction context, which every task of the base ends with.
  explicit BaseComponent(const Context& ctx);
  ~BaseComponent() override;

  const Context Ctx;
  logging::Logger Log = logging::Nop();

  // The component's settings object from its configuration (an empty object
  // without one).
  static nlohmann::json SettingsJSON(const Context& ctx);

  // The embedded parts, the logger, the instance name and the kind; the
  // built-in service and topic definitions.
  void InitializeBase(const Context& ctx, const std::string& kind);
  // Runs until ctx ends, then waits for the base's work; returns no error.
  Status RunBase(const Context& ctx, ComponentBehavior& behaviour);

  std::string InstanceName() const { return instance_; }

  // The robot status manager.
  types::SetRobotHealth ContributeHealth(const Context& ctx, const std::string& contributor) override;
  types::SetRobotReadiness ContributeReadiness(const Context& ctx, const std::string& contributor) override;
  std::shared_ptr<types::RobotStatus> GetRobotStatus() override;
  std::shared_ptr<Channel<std::shared_ptr<types::RobotStatus>>> WatchRobotStatus(const Context& ctx) override;
  void ApplyStatusConfig(StatusConfig config);
  StatusManager& Manager() { return status_; }

  void PublishInstrumentation(const instrumentation::EndpointPtr& endpoint,
                              const instrumentation::Value& value) override;

  // A service on the callable part: its request and response schemas (as
  // JSON Schema bodies) and its handler.
  void AddService(const std::string& name, const nlohmann::json& request, const nlohmann::json& response,
                  types::CallableHandler handler, bool hidden = false);
  // An advertised topic whose messages the producer makes, with the default
  // and minimum intervals of the diagnostics topics and, when given, a
  // change signal.
  void AdvertiseProduced(const Context& ctx, const std::string& topic, const std::string& schema,
                         types::TelemetryMessageProducer producer, types::PendingUpdateGroup* changed = nullptr);
  // The telemetry schema "/" + instance + "/" + topic of a JSON Schema body.
  std::string TopicSchema(const std::string& topic, const nlohmann::json& body) const;

 private:
  void bootstrapControls();
  void bootstrapServices();
  void bootstrapTelemetry(const Context& ctx);
  void publishBandwidth();

  std::string instance_ = "diagnostics";
  StatusManager status_;
  std::unique_ptr<core::Ticker> bandwidth_;
};

}  // namespace tarvo::diag

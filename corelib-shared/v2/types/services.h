#pragma once
// The agent's shared service interfaces and the small pieces every component
// uses: actions, callers, controllers and subscribers over the routers;
// suppression of repeated log lines; pending-update signals; durations in
// settings; content hashes; platform addresses; host and directory records;
// a completion watchdog; robot health and readiness.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/url/url.h"

namespace tarvo::auth {
class RobotIdentity;
}  // namespace tarvo::auth

namespace bosdyn::api::graph_nav {
class Graph;
}  // namespace bosdyn::api::graph_nav

namespace tarvo::types {

class TelemetryMessage;
class InwardTelemetryRouter;

// ---------------------------------------------------------------------------
// Small shared types

enum ActionType : std::uint32_t {
  ActionTypeService = 0,
  ActionTypeCommand = 1,
  ActionTypeControl = 2,
};

// "service", "command", "control", otherwise "unknown".
std::string ActionTypeString(std::uint32_t type);

// One action of a scheduled or event rule. JSON form (services_json.h):
// {"type": number, "uri": the URI's JSON form, "request": base64, "meta"}.
struct ActionConfig {
  std::uint32_t Type = ActionTypeService;
  TarvoURI URI;
  std::string Request;
  std::map<std::string, std::string> Meta;
};

// The component manager's view of one instance. JSON form (services_json.h):
// {} when State is "running", Retries 0 and LastError empty, otherwise
// {"state", "retries", "lastError"}.
struct ManagedConfigDiagnosticInfo {
  std::string State;
  std::uint32_t Retries = 0;
  std::string LastError;

  bool operator==(const ManagedConfigDiagnosticInfo&) const = default;
};

// A component kind's mandatory flag and configuration schema. JSON form
// (services_json.h): {"mandatory", "schema"}; Schema holds the schema's JSON
// value, null when the kind has none.
struct DefinitionInfo {
  bool Mandatory = false;
  std::shared_ptr<const nlohmann::json> Schema;
};

// A duration in settings and documents. JSON form (services_json.h): written
// as the duration text ("1h2m3s", "1.5s", "250ms", "0s"); read from such a
// text (the empty text is zero) or from a number of nanoseconds (fractions
// truncated); anything else fails with "invalid duration".
struct Duration {
  std::chrono::nanoseconds value{0};

  constexpr Duration() = default;
  constexpr Duration(std::chrono::nanoseconds v) : value(v) {}           // NOLINT: implicit by design
  constexpr operator std::chrono::nanoseconds() const { return value; }  // NOLINT: implicit by design

  std::string String() const;
  auto operator<=>(const Duration&) const = default;
};

// The duration syntax ("1h30m", "1.5s", "-2m"); failing that, a decimal
// signed integer of milliseconds ("1500" is 1.5 s); failing that too, the
// integer parser's error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Lower-case hexadecimal MD5 digest of the bytes (32 characters).
std::string Hash(std::string_view bytes);

struct StreamHash {
  std::string Digest;       // lower-case hexadecimal MD5 of the whole stream
  std::uint64_t Bytes = 0;  // bytes read
};
// The MD5 digest of everything the stream gives. A read error fails with
// "failed to read file: ..." and the cause.
Result<StreamHash> HashWithReader(std::istream& in);

// The JSON text of the object (canonical: members sorted, "<", ">" and "&"
// escaped), or "failed to marshal map to json" with the cause.
Result<std::string> MapToString(const nlohmann::json& map);

// Re-arms the timer with fn after d, cancelling an arming that has not fired
// yet; never waits. An expiry the timer already delivered (posted to an
// inbox) is not taken back.
void ResetTimer(Timer& timer, Timer::Clock::duration d, std::function<void()> fn);

// Runs op on the calling thread. When it has not returned within limit,
// on_timeout runs on a watcher thread while op goes on. Returns when op has
// returned, without waiting for an on_timeout still running; that watcher
// thread is owned process-wide and joined once it ends (at the latest when
// the process exits).
void MustComplete(const std::function<void()>& op, std::chrono::nanoseconds limit,
                  const std::function<void()>& on_timeout);

// The address as a URL: text with "://" is parsed as a URL; text without ":"
// is a host; otherwise host and port (a host with ":" is bracketed). The URL
// has the default scheme and no path in the last two cases.
Result<url::URL> ParseAddress(std::string_view address, std::string_view default_scheme);

// ---------------------------------------------------------------------------
// Host and directories

std::shared_ptr<Host> NewHost(std::string version, std::string build, std::string release);
std::shared_ptr<Paths> NewPaths(std::string config, std::string cache, std::string temp);

// ---------------------------------------------------------------------------
// Platform identity and addresses

// The platform's addresses; each operation returns a fresh copy.
class PlatformURI {
 public:
  virtual ~PlatformURI() = default;
  virtual url::URL GRPC() const = 0;
  virtual url::URL NTP() const = 0;
  virtual url::URL Portal() const = 0;
  virtual url::URL REST() const = 0;
};

// ParseAddress of the REST address with "https", the gRPC address with "dns",
// the NTP address with "ntp" and the portal address with "https"; the first
// failure, in that order.
Result<std::shared_ptr<PlatformURI>> NewPlatformURI(std::string_view rest, std::string_view grpc, std::string_view ntp,
                                                    std::string_view portal);

class Platformer {
 public:
  virtual ~Platformer() = default;
  virtual std::string GetCallsign() = 0;
  // The robot identity, or null when there is none.
  virtual std::shared_ptr<auth::RobotIdentity> GetID() = 0;
  virtual std::string GetProjectID() = 0;
  virtual std::string GetSubsystem() = 0;
  virtual std::string GetToken() = 0;
};

class AuthWaiter {
 public:
  virtual ~AuthWaiter() = default;
  virtual bool IsAuthOk() = 0;
  // Returns once authentication is healthy, or the context's error.
  virtual Status WaitForAuth(const Context& ctx) = 0;
};

// "expired" or "invalid".
using AuthIssueReason = std::string;

class AuthIssueReporter {
 public:
  virtual ~AuthIssueReporter() = default;
  virtual void ReportAuthIssue(const AuthIssueReason& reason) = 0;
};

// ---------------------------------------------------------------------------
// Robot health and readiness

enum RobotHealth : std::uint32_t {
  RobotHealthUnknown = 0,
  RobotHealthNormal = 1,
  RobotHealthAbnormal = 2,
  RobotHealthCritical = 3,
};

enum RobotReadiness : std::uint32_t {
  RobotReadinessUnknown = 0,
  RobotReadinessIdle = 1,
  RobotReadinessBusy = 2,
};

// "unknown", "normal", "abnormal", "critical"; "unknown" for other values.
std::string RobotHealthString(std::uint32_t health);
// "unknown", "idle", "busy"; "unknown" for other values.
std::string RobotReadinessString(std::uint32_t readiness);

// A value from JSON: a number (a fraction is truncated) in range, or one of
// the texts compared without regard to case; anything else fails.
Result<RobotHealth> ParseRobotHealth(const nlohmann::json& value);
Result<RobotReadiness> ParseRobotReadiness(const nlohmann::json& value);

// JSON form (services_json.h): {"health": number, "readiness": number}.
class RobotStatus {
 public:
  virtual ~RobotStatus() = default;
  virtual RobotHealth Health() const = 0;
  virtual RobotReadiness Readiness() const = 0;
};

std::shared_ptr<RobotStatus> NewRobotStatus(RobotHealth health, RobotReadiness readiness);

using SetRobotHealth = std::function<void(RobotHealth, const std::string& reason)>;
using SetRobotReadiness = std::function<void(RobotReadiness, const std::string& reason)>;

// Combines contributions to the robot's status; each contribution lives as
// long as the context given for it.
class RobotStatusManager {
 public:
  virtual ~RobotStatusManager() = default;
  virtual SetRobotHealth ContributeHealth(const Context& ctx, const std::string& contributor) = 0;
  virtual SetRobotReadiness ContributeReadiness(const Context& ctx, const std::string& contributor) = 0;
  virtual std::shared_ptr<RobotStatus> GetRobotStatus() = 0;
  virtual std::shared_ptr<Channel<std::shared_ptr<RobotStatus>>> WatchRobotStatus(const Context& ctx) = 0;
};

// ---------------------------------------------------------------------------
// Registry interfaces of the agent

class Subber {
 public:
  virtual ~Subber() = default;
  virtual bool IsSubscribed(const std::string& source, const std::string& sender_id) = 0;
  // IsSubscribed for every sender and source: the answer for senders[s] and
  // sources[e] is at [s * sources.size() + e]. A provider may answer the
  // whole table in one pass; this default asks pair by pair, sender by
  // sender.
  virtual std::vector<bool> AreSubscribed(const std::vector<std::string>& sources,
                                          const std::vector<std::string>& sender_ids) {
    std::vector<bool> answers;
    answers.reserve(sources.size() * sender_ids.size());
    for (const auto& sender : sender_ids) {
      for (const auto& source : sources) {
        answers.push_back(IsSubscribed(source, sender));
      }
    }
    return answers;
  }
  virtual void Subscribe(const std::string& source, const std::string& sender_id) = 0;
  virtual void Unsubscribe(const std::string& source, const std::string& sender_id) = 0;
  virtual void UnsubscribeAll(const std::string& sender_id) = 0;
};

class TelemetrySender {
 public:
  virtual ~TelemetrySender() = default;
  virtual Status Send(std::shared_ptr<TelemetryMessage> message) = 0;
  virtual std::string UID() = 0;
};

// The same callback type as the telemetry routers' (telemetry.h).
using TelemetryCallback = std::function<void(std::shared_ptr<TelemetryMessage>)>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual Status Subscribe(const Context& ctx, const std::string& subscriber_id, const TarvoURI& pattern,
                           TelemetryCallback cb) = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual void Send(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) = 0;
};

class Caller {
 public:
  virtual ~Caller() = default;
  virtual Result<CallableResponseQueue> Call(const Context& ctx, std::shared_ptr<CallableRequest> request) = 0;
  // The first success response of the call, or the failure.
  virtual Result<CallableResponse> CallAndHandleResponses(const Context& ctx,
                                                          std::shared_ptr<CallableRequest> request) = 0;
};

class Actioner {
 public:
  virtual ~Actioner() = default;
  virtual Status CallCommand(const Context& ctx, const TarvoURI& command,
                             const std::map<std::string, std::string>& params) = 0;
  virtual Status CallService(const Context& ctx, const TarvoURI& service, std::string request,
                             const std::map<std::string, std::string>& meta) = 0;
  virtual Status PerformAction(const Context& ctx, const ActionConfig& action) = 0;
  virtual Status SendControl(const Context& ctx, const TarvoURI& destination, std::string payload,
                             const std::map<std::string, std::string>& meta) = 0;
};

class ControlSender : public virtual v1::Component {
 public:
  virtual std::vector<TarvoURI> GetEndpoints() = 0;
  virtual Status Send(std::shared_ptr<ControlMessage> message) = 0;
  virtual Status SendWithAck(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) = 0;
};

class ServiceSender : public virtual v1::Component {
 public:
  virtual Result<CallableResponseQueue> Call(const Context& ctx, std::shared_ptr<CallableRequest> request) = 0;
  virtual std::vector<TarvoURI> GetEndpoints() = 0;
};

class ComponentManager {
 public:
  virtual ~ComponentManager() = default;
  // Instance name to its state.
  virtual std::map<std::string, ManagedConfigDiagnosticInfo> GetComponentsStatus() = 0;
  // Component kind to its definition.
  virtual std::map<std::string, DefinitionInfo> GetSchemas() = 0;
};

class Resetter {
 public:
  virtual ~Resetter() = default;
  // Restarts the instance; an error when the name is unknown.
  virtual Status ResetComponent(const std::string& instance_name) = 0;
};

class Resettable {
 public:
  virtual ~Resettable() = default;
  virtual void Reset() = 0;
};

class SpotGraphProvider {
 public:
  virtual ~SpotGraphProvider() = default;
  virtual Status ClearGraph(const Context& ctx) = 0;
  virtual Result<std::string> DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) = 0;
  virtual Result<std::string> DownloadWaypointSnapshot(const Context& ctx, const std::string& waypoint_snapshot_id) = 0;
  virtual Status UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) = 0;
  virtual Status UploadGraph(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph) = 0;
  virtual Status UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) = 0;
};

// ---------------------------------------------------------------------------
// Actions, callers, controllers and subscribers

// What the actions, callers, controllers and subscribers use from the
// dependency registry, looked up on every use. A lookup that gives null
// fails the operation with "unable to access item in dependency registry".
struct ActionDeps {
  std::function<logging::Logger()> log;
  std::function<std::shared_ptr<InwardServiceRouter>()> inward_service_router;
  std::function<std::shared_ptr<OutwardServiceRouter>()> outward_service_router;
  std::function<std::shared_ptr<OutwardControlRouter>()> outward_control_router;
  std::function<std::shared_ptr<Commandable>()> commandable;
  std::function<std::shared_ptr<InwardTelemetryRouter>()> inward_telemetry_router;
};

// Actions of the component with the context ctx. Control actions route on
// tasks of the actioner's own, which end with ctx and are joined when the
// actioner is destroyed.
std::shared_ptr<Actioner> NewActioner(const Context& ctx, ActionDeps deps);
// Call routes through the outward service router.
std::shared_ptr<Caller> NewCaller(const Context& ctx, ActionDeps deps);
// Send routes through the outward control router.
std::shared_ptr<Controller> NewController(const Context& ctx, ActionDeps deps);
// Subscribe subscribes at the inward telemetry router.
std::shared_ptr<Subscriber> NewSubscriber(const Context& ctx, ActionDeps deps);

// The dependencies as found in the dependency registry that ctx carries, each
// looked up again on every use: the component's logger and the routers and
// command executor (the registry's proxies). Without a store every lookup
// gives null, so the operations fail as above and log nothing.
ActionDeps RegistryActionDeps(const Context& ctx);
// The same four over the registry that ctx carries.
std::shared_ptr<Actioner> NewActioner(const Context& ctx);
std::shared_ptr<Caller> NewCaller(const Context& ctx);
std::shared_ptr<Controller> NewController(const Context& ctx);
std::shared_ptr<Subscriber> NewSubscriber(const Context& ctx);

// ---------------------------------------------------------------------------
// Suppression

// A log line at the severity DoLogAtLevel chose, waiting for its message.
class LogEvent {
 public:
  LogEvent(logging::Logger log, logging::Severity severity) : log_(std::move(log)), severity_(severity) {}
  logging::Severity severity() const { return severity_; }
  void Msg(std::string_view message, logging::Fields fields = {}) const { log_.log(severity_, message, fields); }

 private:
  logging::Logger log_;
  logging::Severity severity_;
};

// Remembers keys of repeated failures so that each episode is logged once.
class Suppression {
 public:
  virtual ~Suppression() = default;
  // True once per key until the key is reset (or its timeout passed).
  virtual bool Do(const std::string& key) = 0;
  // Do(key); the event is at first_level when that was true, at repeat_level
  // otherwise (levels 0 panic ... 6 trace).
  virtual LogEvent DoLogAtLevel(const logging::Logger& log, const std::string& key, logging::Level first_level,
                                logging::Level repeat_level) = 0;
  // As Do, but a key let through is suppressed only for the duration.
  virtual bool DoWithTimeout(const std::string& key, std::chrono::nanoseconds duration) = 0;
  // True when the key is not recorded (a lapsed timeout does not count).
  virtual bool Done(const std::string& key) = 0;
  virtual void Reset(const std::string& key) = 0;
  virtual void ResetAll() = 0;
};

std::shared_ptr<Suppression> NewSuppression();

// ---------------------------------------------------------------------------
// Pending updates

// A re-armable one-shot signal. Waiters that took a signal are released by
// that signal only: Reset after Set gives later callers a new one.
class PendingUpdate {
 public:
  virtual ~PendingUpdate() = default;
  // The current signal: a context that ends when the signal fires.
  virtual Context Pending() = 0;
  // Replaces a fired signal with a new unfired one.
  virtual void Reset() = 0;
  // Fires the current signal.
  virtual void Set() = 0;
};

// A new, unfired pending-update signal.
std::shared_ptr<PendingUpdate> NewPendingUpdate();

class PendingUpdateGroup {
 public:
  PendingUpdateGroup() = default;
  PendingUpdateGroup(const PendingUpdateGroup&) = delete;
  PendingUpdateGroup& operator=(const PendingUpdateGroup&) = delete;

  // A new unfired watcher and the operation that removes it from the group
  // (which does nothing once the group is gone).
  std::pair<std::shared_ptr<PendingUpdate>, std::function<void()>> Add();
  // Fires every watcher recorded at the time of the call, outside the
  // group's lock.
  void Set();

 private:
  struct Watchers {
    core::Mutex watchersLock;
    std::set<std::shared_ptr<PendingUpdate>> watchers TARVO_GUARDED_BY(watchersLock);
  };
  std::shared_ptr<Watchers> state_ = std::make_shared<Watchers>();
};

}  // namespace tarvo::types

// The "scheduler" component: jobs of the configuration group "schedules"
// run on cron schedules with jitter, following the agent clock.
//
// Each job ({"action": {"type", "uri", "request" (base64), "meta"},
// "enabled", "skippable", "repeating", "jobId", "name", "schedule",
// "jitter"}) performs one action at each activation: a service call through
// the inward service router, a command through the command executor (its
// request a JSON object of strings, 30 s deadline) or a control message
// through the outward control router. Per job the component publishes
// "<name>/nextTime" and "<name>/prevTime" (Unix nanoseconds) and
// "<name>/prevStatus" every second and "<name>/status" after every run.
//
// Every change of the group is one update, applied one at a time: the
// current generation (its job actions and its status ticks) is cancelled,
// the cron is stopped and its job tasks awaited, then the new jobs are
// validated and scheduled. A bad job fails the whole update and leaves the
// cron stopped, with the jobs applied last kept, so that the next update
// removes their entries and topics.
//
// After every time-sync check of the agent clock the cron re-arms its timer,
// so that the jobs follow the corrected clock.
//
// An older-generation component: the manager drives it through its adaptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/time/sync.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/components/int/scheduler/cron/cron.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::config {
class ConfigGroup;
}  // namespace tarvo::config

namespace tarvo::kinds::scheduler {

inline constexpr const char* kKind = "scheduler";
inline constexpr const char* kGroup = "schedules";
inline constexpr const char* kTimeSyncCallbackKey = "schedulerWallClockChangeCB";
inline constexpr std::chrono::seconds kStatusPeriod{1};
// How long one run's action may take: a target that never answers has the
// action cancelled then.
inline constexpr std::chrono::minutes kActionTimeout{5};
// How many runs of one job may go at once; a run due while that many still
// go is skipped and counted.
inline constexpr std::size_t kMaxOverlappingRuns = 4;

// The topic suffixes of a job.
inline constexpr const char* kNextTime = "/nextTime";
inline constexpr const char* kPrevTime = "/prevTime";
inline constexpr const char* kPrevStatus = "/prevStatus";
inline constexpr const char* kStatus = "/status";

// The validated form of one job.
struct jobDefinition {
  types::TarvoURI uri;
  std::string request;  // decoded
  std::map<std::string, std::string> meta;
  cron::SchedulePtr schedule;
  std::string id;
  std::string name;
  std::uint32_t jobType = types::ActionTypeService;
  std::chrono::nanoseconds jitter{0};
  bool enabled = false;
  bool skippable = false;
  bool repeating = false;
  // Whether the last completed run succeeded; written by the job's task,
  // read by the status ticks.
  std::atomic<bool> lastStatus{false};
  // Runs going now, and runs skipped because kMaxOverlappingRuns went.
  std::atomic<std::size_t> running{0};
  std::atomic<std::uint64_t> skipped{0};
  cron::EntryID entryID = 0;
};
using JobDefinitionPtr = std::shared_ptr<jobDefinition>;
using JobDefinitions = std::map<std::string, JobDefinitionPtr>;

// The job definitions of the "jobs" object; the first bad job fails all.
// builder reads the URIs.
Result<JobDefinitions> createJobDefinitions(const nlohmann::json& jobs, const types::TarvoURIBuilder& builder,
                                            const logging::Logger& log);

// Nanoseconds since the Unix epoch; the zero time (no activation) is
// January 1 of year 1, UTC, whose count wraps in 64 bits to
// -6795364578871345152 (computed without signed overflow).
std::int64_t UnixNano(cron::TimePoint t);

// A "run once" wrapper: the job runs at its first activation only. The run
// claims the job when it starts, so an activation that comes while the first
// run is still going returns without running it; after the run the entry is
// removed from the cron.
cron::JobWrapper runOnceJob(cron::Cron& cron, const JobDefinitionPtr& def, const logging::Logger& log);

// How the component makes the actioner of each run (tests replace it).
using ActionerFactory = std::function<std::shared_ptr<types::Actioner>(const Context& ctx)>;

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  // clock: the agent clock whose time-sync checks re-arm the cron (the
  // process's default clock when null).
  explicit C(time::Time* clock = nullptr);
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // For tests; set before Start.
  void SetActionerFactory(ActionerFactory factory) { actionerFactory_ = std::move(factory); }
  // The cron's entries (for tests).
  std::vector<cron::Entry> Entries();

 private:
  struct Generation;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // The update procedure, under updateMu_.
  Status handleUpdatedConfigGroup() TARVO_REQUIRES(updateMu_);
  void runUpdate();
  std::function<void()> createCallback(const JobDefinitionPtr& def, const Context& generation);
  void sendJobMessages(const JobDefinitions& defs);
  void sendMessage(const std::string& topic, const nlohmann::json& value, const char* type);
  std::string schemaOf(const std::string& topic, const char* type);

  time::Time* clock_;
  ActionerFactory actionerFactory_;
  logging::Logger cronLog_;

  core::Mutex updateMu_;  // one update at a time; taken by Stop too
  JobDefinitions jobDefs_ TARVO_GUARDED_BY(updateMu_);
  std::shared_ptr<cron::Cron> scheduler_;
  std::shared_ptr<config::ConfigGroup> configGroup_ TARVO_GUARDED_BY(updateMu_);
  Context ctx_;  // the component context
  CancelFunc cancel_;
  CancelFunc groupCancel_ TARVO_GUARDED_BY(updateMu_);
  std::unique_ptr<Ticker> statusTicker_ TARVO_GUARDED_BY(updateMu_);
};

}  // namespace tarvo::kinds::scheduler

#include "internal/components/int/scheduler/component.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::scheduler {

using nlohmann::json;

namespace {

// A job as configured, before its validation.
struct jobConfiguration {
  std::string type;
  std::string uri;
  std::string request;
  std::map<std::string, std::string> meta;
  bool enabled = false;
  bool skippable = false;
  bool repeating = false;
  std::string jobId;
  std::string name;
  std::string schedule;
  std::string jitter;
};

struct Settings {
  std::string name;
};

const settings::Spec<Settings>& SettingsSpec() {
  // Only a non-empty text names the instance; no other setting is read.
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent)};
  return spec;
}

Status ReadText(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail("\"{}\" must be a string", key);
  out = it->get<std::string>();
  return Ok();
}

Status ReadBool(const json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail("\"{}\" must be a boolean", key);
  out = it->get<bool>();
  return Ok();
}

// The "configitems" of the group: {"jobs": {any key: job}}.
Result<std::vector<jobConfiguration>> DecodeConfigItems(const json& items) {
  std::vector<jobConfiguration> out;
  if (items.is_null()) return out;
  if (!items.is_object()) return Fail("the config items must be an object");
  auto jobs = items.find("jobs");
  if (jobs == items.end() || jobs->is_null()) return out;
  if (!jobs->is_object()) return Fail("\"jobs\" must be an object");
  for (const auto& [key, job] : jobs->items()) {
    if (!job.is_object()) return Fail("job '{}' must be an object", key);
    jobConfiguration c;
    if (auto action = job.find("action"); action != job.end() && !action->is_null()) {
      if (!action->is_object()) return Fail("\"action\" must be an object");
      for (auto [k, field] : {std::pair{"type", &c.type}, std::pair{"uri", &c.uri}, std::pair{"request", &c.request}}) {
        if (auto read = ReadText(*action, k, *field); !read) return Fail(read.error());
      }
      if (auto meta = action->find("meta"); meta != action->end() && !meta->is_null()) {
        if (!meta->is_object()) return Fail("\"meta\" must be an object");
        for (const auto& [mk, mv] : meta->items()) {
          if (!mv.is_string()) return Fail("\"meta\" values must be strings");
          c.meta[mk] = mv.get<std::string>();
        }
      }
    }
    for (auto [k, field] :
         {std::pair{"enabled", &c.enabled}, std::pair{"skippable", &c.skippable}, std::pair{"repeating", &c.repeating}}) {
      if (auto read = ReadBool(job, k, *field); !read) return Fail(read.error());
    }
    for (auto [k, field] : {std::pair{"jobId", &c.jobId}, std::pair{"name", &c.name},
                            std::pair{"schedule", &c.schedule}, std::pair{"jitter", &c.jitter}}) {
      if (auto read = ReadText(job, k, *field); !read) return Fail(read.error());
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A command's parameters: a JSON object whose values are all strings.
bool IsObjectOfStrings(const std::string& text) {
  const json parsed = canonical_json::ParseOrDiscarded(text);
  if (!parsed.is_object()) return false;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return false;
  }
  return true;
}

// Adapts the component's logger to the cron library's.
class cronLogger final : public cron::Logger {
 public:
  explicit cronLogger(logging::Logger log) : log_(std::move(log)) {}
  void Info(std::string_view msg, const cron::KeyValues& kv) override { with(kv).info(msg); }
  void Error(const core::Error& err, std::string_view msg, const cron::KeyValues& kv) override {
    with(kv).error(msg, {{"error", err}});
  }

 private:
  logging::Logger with(const cron::KeyValues& kv) const {
    logging::Logger out = log_;
    for (const auto& pair : kv) {
      std::string value = std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              return v;
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              return std::to_string(v);
            } else if constexpr (std::is_same_v<V, cron::TimePoint>) {
              return cron::IsZero(v) ? std::string("0001-01-01T00:00:00Z") : time::FormatRFC3339Nano(v);
            } else {
              return duration::Format(v);
            }
          },
          pair.value);
      out = out.with({{pair.key, std::move(value)}});
    }
    return out;
  }

  logging::Logger log_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::int64_t UnixNano(cron::TimePoint t) {
  if (cron::IsZero(t)) {
    // January 1 of year 1, UTC, in seconds from the epoch; its nanosecond
    // count wraps, as 64-bit arithmetic does (unsigned, so without
    // undefined behaviour).
    constexpr std::int64_t kYearOneSeconds = -62135596800;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(kYearOneSeconds) * std::uint64_t{1000000000});
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

namespace {

Result<JobDefinitions> definitionsOf(const std::vector<jobConfiguration>& configs,
                                     const types::TarvoURIBuilder& builder, const logging::Logger& log) {
  JobDefinitions defs;
  for (const auto& c : configs) {
    auto def = std::make_shared<jobDefinition>();
    if (c.type == "command") {
      def->jobType = types::ActionTypeCommand;
    } else if (c.type == "control") {
      def->jobType = types::ActionTypeControl;
    } else if (c.type == "service") {
      def->jobType = types::ActionTypeService;
    } else {
      return Fail("unknown job type '{}'", c.type);
    }
    auto uri = builder.FromCanonical(c.uri);
    if (!uri) return Fail(uri.error(), "invalid uri for job '{}'", c.uri);
    def->uri = std::move(*uri);
    auto schedule = cron::ParseStandard(c.schedule);
    if (!schedule) return Fail(schedule.error(), "invalid schedule for job '{}'", c.schedule);
    def->schedule = std::move(*schedule);
    if (!c.jitter.empty()) {
      auto jitter = duration::Parse(c.jitter);
      if (!jitter) return Fail(jitter.error(), "invalid jitter specification for job '{}'", c.jitter);
      def->jitter = *jitter;
    }
    auto request = strings::Base64Decode(c.request);
    if (!request) return Fail(request.error(), "unable to decode action request");
    def->request = std::move(*request);
    def->meta = c.meta;
    def->id = c.jobId;
    def->name = c.name;
    def->enabled = c.enabled;
    def->skippable = c.skippable;
    def->repeating = c.repeating;
    log.trace("added job definition", {{"jobId", c.jobId}, {"name", c.name}, {"enabled", c.enabled}});
    defs[c.name] = std::move(def);
  }
  return defs;
}

}  // namespace

Result<JobDefinitions> createJobDefinitions(const json& jobs, const types::TarvoURIBuilder& builder,
                                            const logging::Logger& log) {
  auto configs = DecodeConfigItems(json{{"jobs", jobs}});
  if (!configs) return Fail(configs.error());
  return definitionsOf(*configs, builder, log);
}

cron::JobWrapper runOnceJob(cron::Cron& cron, const JobDefinitionPtr& def, const logging::Logger& log) {
  return [&cron, def, log](cron::JobPtr job) -> cron::JobPtr {
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    return std::make_shared<cron::FuncJob>([&cron, def, log, job, claimed] {
      // The first run claims the job as it starts; an activation that comes
      // while it runs (or before its entry is gone) does not run it again.
      if (claimed->exchange(true)) {
        return;
      }
      job->Run();
      cron.Remove(def->entryID);
      log.debug("run once job removed", {{"name", def->name}, {"id", def->id}, {"entryID", def->entryID}});
    });
  };
}

// ---------------------------------------------------------------------------

C::C(time::Time* clock)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    .Serialized()
                                    .FailedStartLeaves(std::nullopt)
                                    .Logs("starting scheduler source", "", "stopping scheduler source...",
                                          "stopped scheduler source")),
      clock_(clock != nullptr ? clock : &time::Default()) {}

C::~C() {
  cancel_();  // nothing when never started
  clock_->RemoveOnTimeSyncCallback(std::string(kTimeSyncCallbackKey));
  const core::MutexLock lock(updateMu_);
  statusTicker_.reset();
  if (scheduler_) {
    scheduler_->Stop().wait();
  }
}

std::vector<cron::Entry> C::Entries() { return scheduler_ ? scheduler_->Entries() : std::vector<cron::Entry>{}; }

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  if (auto settings = SettingsSpec().Read(config.Settings, Log); !settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  auto [component, cancel] = WithCancel(ctx);
  ctx_ = component;
  cancel_ = cancel;
  cronLog_ = Log;
  // The run loop's informational lines are not written anywhere: the cron
  // keeps its default logger.
  scheduler_ = std::make_shared<cron::Cron>(std::vector<cron::Option>{cron::WithTimeCallback([] { return time::Now(); })});

  auto registry = dependency::FromContext(ctx_);
  auto manager = registry ? dependency::GetFromRegistry<config::ConfigManager>(*registry) : nullptr;
  auto group = manager ? manager->NewConfigGroup(ctx_, kGroup,
                                                 {config::WithManagement(config::ManagementAuto),
                                                  config::WithCallback([this](const Context&) { runUpdate(); })})
                       : Result<std::shared_ptr<config::ConfigGroup>>(Fail("no configuration manager"));
  if (!group) {
    cancel_();
    SetState(types::v1::ComponentFailed);
    return Fail("failed to create config group receiver for scheduler");
  }
  {
    const core::MutexLock lock(updateMu_);
    configGroup_ = *group;
  }

  runUpdate();

  // The clock starts each callback on a task of its own, which may still be
  // under way when the callback is removed: it holds the cron weakly.
  std::weak_ptr<cron::Cron> weak = scheduler_;
  const logging::Logger log = Log;
  Status added = clock_->AddOnTimeSyncCallback(std::string(kTimeSyncCallbackKey), [weak, log] {
    log.trace("executing the re-calculate scheduler timers callback");
    if (auto cron = weak.lock()) {
      cron->RecalculateNextEvent();
    }
  });
  if (!added) {
    Log.error("could not set the scheduler wall-clock change callback", {{"error", added.error()}});
    return added;
  }
  Log.debug("callback added to rtime wall clock change", {{"callback-key", kTimeSyncCallbackKey}});
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  return Ok();
}

void C::OnStop() {
  ClearSourceDefinitions();
  ClearSubscribers();
  clock_->RemoveOnTimeSyncCallback(std::string(kTimeSyncCallbackKey));
  cancel_();
  const core::MutexLock lock(updateMu_);
  statusTicker_.reset();
  groupCancel_();
  scheduler_->Stop().wait();
}

void C::runUpdate() {
  const core::MutexLock lock(updateMu_);
  if (ctx_.done()) {
    return;  // stopped meanwhile: the cron stays stopped
  }
  if (configGroup_ == nullptr) {
    return;  // a change told while the group is made: Start runs the update next
  }
  if (auto updated = handleUpdatedConfigGroup(); !updated) {
    Log.error("error updating scheduler config", {{"error", updated.error()}});
  }
}

Status C::handleUpdatedConfigGroup() {
  Log.trace("scheduler config update");
  statusTicker_.reset();
  groupCancel_();
  scheduler_->Stop().wait();

  auto decoded = DecodeConfigItems(configGroup_->Config()->Get("configitems"));
  if (!decoded) {
    return Fail(decoded.error(), "unable to unmarshal the config items");
  }
  const std::vector<jobConfiguration> configs = std::move(*decoded);

  auto registry = dependency::FromContext(ctx_);
  auto builder = registry ? dependency::GetFromRegistry<types::TarvoURIBuilder>(*registry) : nullptr;
  if (builder == nullptr) {
    Log.error("error adding job definitions", {{"error", "unable to access item in dependency registry"}});
    return Fail("unable to access item in dependency registry");
  }
  auto defs = definitionsOf(configs, *builder, Log);
  if (!defs) {
    Log.error("error adding job definitions", {{"error", defs.error()}});
    return Fail(defs.error());
  }

  for (const auto& [name, old] : jobDefs_) {
    scheduler_->Remove(old->entryID);
    auto now = defs->find(name);
    if (now == defs->end() || !now->second->enabled) {
      for (const char* suffix : {kNextTime, kPrevTime, kPrevStatus, kStatus}) {
        RemoveSourceDefinition(name + suffix);
      }
    }
  }

  auto [generation, cancel] = WithCancel(ctx_);
  auto logger = std::make_shared<cronLogger>(cronLog_);
  for (const auto& [name, def] : *defs) {
    if (!def->enabled) {
      continue;
    }
    auto body = std::make_shared<cron::FuncJob>(createCallback(def, generation));
    cron::JobPtr job;
    if (!def->repeating) {
      job = cron::DelayIfStillRunning(logger)(runOnceJob(*scheduler_, def, Log)(body));
    } else if (def->skippable) {
      job = cron::SkipIfStillRunning(logger)(body);
    } else {
      job = body;  // its runs may overlap
    }
    def->entryID = scheduler_->ScheduleWithJitter(def->schedule, job, def->jitter);
    Log.trace("scheduled job", {{"name", name}, {"id", def->id}, {"entryID", def->entryID}});
  }

  scheduler_->Start();
  JobDefinitions published = *defs;
  sendJobMessages(published);
  statusTicker_ = std::make_unique<Ticker>(kStatusPeriod, [this, published, generation = generation] {
    if (!generation.done()) {
      sendJobMessages(published);
    }
  });
  jobDefs_ = std::move(*defs);
  groupCancel_ = cancel;
  return Ok();
}

std::function<void()> C::createCallback(const JobDefinitionPtr& def, const Context& generation) {
  return [this, def, generation] {
    // Runs of a job may overlap, each on a thread of its own, but only so
    // many: a target that never answers must not gather a thread a run.
    const std::size_t going = def->running.fetch_add(1);
    if (going >= kMaxOverlappingRuns) {
      def->running.fetch_sub(1);
      const std::uint64_t skipped = ++def->skipped;
      Log.warn("skipped a job run while its earlier runs still go",
               {{"name", def->name}, {"running", going}, {"skipped", skipped}});
      return;
    }
    struct Going {
      std::atomic<std::size_t>& running;
      ~Going() { running.fetch_sub(1); }
    } counted{def->running};
    types::ActionConfig action;
    action.Type = def->jobType;
    action.URI = def->uri.Copy();
    action.Request = def->request;
    action.Meta = def->meta;
    bool ok = false;
    if (def->jobType == types::ActionTypeCommand && !IsObjectOfStrings(def->request)) {
      // The executor would take an empty or null body as no parameters; a
      // command job's request must be its parameters.
      Log.error("command job request is not a JSON object of strings", {{"name", def->name}});
    } else {
      auto actioner = actionerFactory_ ? actionerFactory_(generation) : types::NewActioner(generation);
      auto [run, endRun] = WithTimeout(generation, kActionTimeout);
      Status performed = actioner->PerformAction(run, action);
      endRun();
      if (!performed) {
        Log.debug("scheduled job action failed", {{"name", def->name}, {"error", performed.error()}});
      }
      ok = performed.has_value();
    }
    // A run that ends while the component stops publishes nothing: its
    // topics are gone.
    if (!ctx_.done()) {
      sendMessage(def->name + kStatus, ok, "boolean");
    }
    def->lastStatus.store(ok);
  };
}

void C::sendJobMessages(const JobDefinitions& defs) {
  const auto entries = scheduler_->Entries();
  for (const auto& [name, def] : defs) {
    if (def->entryID == 0) {
      continue;
    }
    for (const auto& entry : entries) {
      if (entry.ID != def->entryID) {
        continue;
      }
      sendMessage(name + kNextTime, UnixNano(entry.Next), "integer");
      if (!cron::IsZero(entry.Prev)) {
        sendMessage(name + kPrevTime, UnixNano(entry.Prev), "integer");
        sendMessage(name + kPrevStatus, def->lastStatus.load(), "boolean");
      }
      break;
    }
  }
}

std::string C::schemaOf(const std::string& topic, const char* type) {
  return canonical_json::LenientDump(json{{"$id", fmt::format("/{}/{}", InstanceName(), topic)},
                                          {"$schema", "https://json-schema.org/draft-07/schema#"},
                                          {"type", type}});
}

void C::sendMessage(const std::string& topic, const json& value, const char* type) {
  if (GetSourceDefinition(topic) == nullptr) {
    AddSourceDefinition(topic, schemaOf(topic, type));
  }
  SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(value)));
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::scheduler

#include "internal/components/int/flow-engine/component.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/clock.h"
#include "corelib/core/timer.h"
#include "internal/components/int/flow-engine/accessor.h"
#include "internal/config/group/config_manager.h"
#include "internal/flow/types/json.h"
#include "internal/shared/http/helper.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::flow_engine {

using flow::types::FlowLoaderPtr;

namespace {

struct Settings {
  std::string name;
};

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent)};
  return spec;
}

// Counts the downloads of the resource manager in the engine's network
// statistics.
class NetworkerCounter final : public http::ByteCounter {
 public:
  explicit NetworkerCounter(embedded_types::DefaultNetworker* n) : n_(n) {}
  void RegisterSent(std::chrono::system_clock::time_point t, std::uint64_t bytes) override { n_->RegisterSent(t, bytes); }
  void RegisterReceived(std::chrono::system_clock::time_point t, std::uint64_t bytes) override {
    n_->RegisterReceived(t, bytes);
  }

 private:
  embedded_types::DefaultNetworker* n_;
};

}  // namespace

std::string FlowDataMapJSON(const std::map<std::string, FlowData>& flows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, d] : flows) {
    nlohmann::ordered_json e;
    e["id"] = d.ID;
    e["instanceid"] = d.InstanceID;
    e["tim"] = time::FormatRFC3339Nano(d.Tim);
    e["log_level"] = d.LogLevel;
    e["state"] = d.State;
    out[id] = std::move(e);
  }
  return out.dump();
}

C::C()
    : LifecycleComponent(kKind, tarvo::types::v1::LifecycleOptions()
                                    .Serialized()
                                    .Logs("starting flow engine component", "", "stopping flow engine component...",
                                          "stopped flow engine component")),
      runsHost_(std::make_unique<RunsHost>(this)),
      flowRuns_(std::make_unique<flow::engine::runs::Runs>(*runsHost_, Log, debugger_)) {}

C::~C() {
  if (housekeeping_ != nullptr) {
    housekeepingCancel_();
    housekeeping_->wait();
  }
  std::unique_ptr<TaskGroup> runs;
  {
    const core::MutexLock lock(runsLock_);
    runs = std::move(runs_);
  }
  runs.reset();
  flowAutostarter_.reset();
}

Status C::OnConfigure(const tarvo::types::v1::ComponentConfig& config) {
  if (auto settings = SettingsSpec().Read(config.Settings, Log); !settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  return Ok();
}

std::shared_ptr<flow::engine::resource::Manager> C::manager() {
  const core::ReaderLock lock(managerLock_);
  return flowResourceManager_;
}

Status C::OnStart(const Context& ctx) {
  ctx_ = ctx;
  (void)InstanceName();
  debugger_.SetLog(Log);
  auto counter = std::make_shared<NetworkerCounter>(this);
  auto made = flow::engine::resource::Manager::NewManager(
      ctx, this, Log, GetUID(),
      [counter](const logging::Logger& log) { return http::NewHelper(log, http::ForExternalTraffic(counter)); });
  if (!made) {
    // The state becomes failed (not left starting), so that a later Start
    // tries again instead of answering success with nothing running.
    return Fail(made.error(), "failed to setup resource folder monitoring");
  }
  {
    const core::WriterLock lock(managerLock_);
    flowResourceManager_ = *made;
  }
  {
    const core::WriterLock lock(runningFlowsLock_);
    runningFlows_.clear();
    accepting_ = true;
  }
  {
    const core::WriterLock lock(completedFlowsLock_);
    completedFlows_.clear();
  }
  {
    // Started again, the engine is followed again.
    const core::MutexLock lock(heldStatesLock_);
    heldStates_.clear();
    heardAt_.reset();
  }
  {
    const core::MutexLock lock(runsLock_);
    runs_ = std::make_unique<TaskGroup>(Context::Background(), "flow-runs");
  }
  flowAutostarter_ = std::make_unique<flow::engine::autostarter::Autostarter>(std::make_shared<Controller>(this), Log);
  auto [hk, hk_cancel] = WithCancel(ctx);
  housekeepingCancel_ = hk_cancel;

  auto registry = dependency::FromContext(hk);
  auto cm = registry ? dependency::GetFromRegistry<config::ConfigManager>(*registry) : nullptr;
  auto group = cm ? cm->NewConfigGroup(hk, kGroup,
                                       {config::WithManagement(config::ManagementAuto),
                                        config::WithCallback([this](const Context&) { updateConfig(); })})
                  : Result<std::shared_ptr<config::ConfigGroup>>(Fail("no configuration manager"));
  if (!group) {
    Log.error("failed to create config group receiver for flows", {{"error", group.error()}});
    hk_cancel();
    (*made)->Stop();
    {
      const core::WriterLock lock(runningFlowsLock_);
      accepting_ = false;
    }
    const core::WriterLock lock(managerLock_);
    flowResourceManager_.reset();
    return Fail("failed to create config group receiver for flows");
  }
  cg_ = *group;
  updateConfig();
  (*made)->ValidateResources();
  SetState(tarvo::types::v1::ComponentStarted);
  resourceLoop_ = std::make_unique<TaskGroup>(Context::Background(), "flow-resources");
  resourceLoop_->spawn([m = *made](const Context&) { m->Start(); });
  housekeeping_ = std::make_unique<TaskGroup>(Context::Background(), "flow-housekeep");
  housekeeping_->spawn([this, hk](const Context&) { runHousekeeping(hk); });
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapServiceDefinitions();
  return Ok();
}

void C::OnStop() {
  std::shared_ptr<flow::engine::resource::Manager> m;
  {
    const core::WriterLock lock(managerLock_);
    m = std::move(flowResourceManager_);
  }
  if (m != nullptr) {
    m->Stop();
  }
  if (resourceLoop_ != nullptr) {
    resourceLoop_->wait();
    resourceLoop_.reset();
  }
  housekeepingCancel_();
  housekeepingCancel_ = CancelFunc();
  if (housekeeping_ != nullptr) {
    // The housekeeping task ends only after it has stopped every flow.
    housekeeping_->wait();
    housekeeping_.reset();
  } else {
    stopAllRunningFlows();
  }
  // The monitoring and restart tasks end with their flows; a run being
  // prepared when the flows were stopped was refused or cancelled.
  {
    const core::MutexLock lock(runsLock_);
    if (runs_ != nullptr) {
      while (runs_->running() > 0) {
        runs_->wait();
      }
    }
  }
  ClearSourceDefinitions();
  ClearSubscribers();
  {
    const core::WriterLock lock(runningFlowsLock_);
    runningFlows_.clear();
  }
  {
    const core::WriterLock lock(completedFlowsLock_);
    completedFlows_.clear();
  }
  cg_.reset();
}

void C::spawnRunTask(std::function<void()> fn) {
  const core::MutexLock lock(runsLock_);
  if (runs_ != nullptr) {
    runs_->spawn([fn = std::move(fn)](const Context&) { fn(); });
  }
}

void C::updateConfig() {
  Log.trace("handling config update...");
  if (cg_ == nullptr) {
    return;
  }
  auto config = cg_->Config();
  const nlohmann::json items = config->Get("configitems");
  if (!items.is_object()) {
    Log.error("couldn't get items from config");
    return;
  }
  auto flows = items.find("flows");
  if (flows == items.end() || !flows->is_object()) {
    Log.error("couldn't get flows from config");
    return;
  }
  std::map<std::string, flow::engine::definition::DefinitionPtr> defs;
  for (const auto& [key, value] : flows->items()) {
    const std::string text = value.dump();
    auto def = flow::engine::definition::ParseDefinition(text);
    if (!def) {
      Log.error("unable to unmarshal config key", {{"key", key}, {"value", text}, {"error", def.error()}});
      return;
    }
    if (*def != nullptr) {
      (*def)->IsProtected = true;
    }
    defs[key] = *def;
  }
  auto m = manager();
  if (m == nullptr) {
    Log.error("flow resource manager has not been created properly");
    return;
  }
  if (auto updated = m->UpdateFlowDefinitions(defs, false); !updated) {
    Log.error("error updating flow definitions", {{"error", updated.error()}});
    return;
  }
  if (flowAutostarter_ != nullptr) {
    flowAutostarter_->AutostartFlows(ctx_, defs);
  }
}

void C::runHousekeeping(const Context& ctx) {
  enum Tick : int { kSummary = 0, kSweep = 1 };
  auto inbox = std::make_shared<Channel<int>>(8);
  {
    Ticker summary(kSummaryPeriod, [inbox] { (void)inbox->try_send(kSummary); });
    Ticker sweep(kSweepPeriod, [inbox] { (void)inbox->try_send(kSweep); });
    advertiseFlowStatusTopics();
    while (auto tick = inbox->receive(ctx)) {
      if (*tick == kSweep) {
        HandleCompletedFlows();
      } else {
        runsHost_->PublishRunningFlows();
      }
    }
  }
  stopAllRunningFlows();
}

void C::stopAllRunningFlows() {
  Log.debug("stopping running flows...");
  std::vector<RecordPtr> records;
  {
    const core::WriterLock lock(runningFlowsLock_);
    accepting_ = false;
    for (const auto& [id, r] : runningFlows_) {
      records.push_back(r);
    }
  }
  for (const auto& r : records) {
    Log.info("stopping flow...", {{"instanceID", r->instanceID}});
    r->cancel();
  }
  for (const auto& r : records) {
    r->wg.Wait();
  }
  Log.debug("all flows stopped");
}

Status C::Subscribe(const std::string& source) {
  if (Status s = SubscribeDefinedSource(State() == tarvo::types::v1::ComponentStarted, kKind, source, Log); !s) {
    return s;
  }
  const std::string topic = source.substr(0, source.find('?'));
  std::vector<HeldState> held;
  {
    const core::MutexLock lock(heldStatesLock_);
    const time::TimePoint now = time::Now();
    for (auto it = heldStates_.begin(); it != heldStates_.end();) {
      if (it->topic == topic && now - it->at < kHeldStatesFor) {
        held.push_back(std::move(*it));
        it = heldStates_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent outside the lock, as everything the engine publishes.
  for (const HeldState& state : held) {
    sendJSON(state.topic, state.text, state.meta);
  }
  return Ok();
}

void C::RegisterSourceDefinitionsCB(const std::string& key, const tarvo::types::TreelikeQuery& query,
                                    tarvo::types::SourceDefinitionsCallback cb) {
  const bool listening = static_cast<bool>(cb);
  DefaultSourcer::RegisterSourceDefinitionsCB(key, query, std::move(cb));
  if (listening) {
    const core::MutexLock lock(heldStatesLock_);
    if (!heardAt_) {
      heardAt_ = time::Now();
    }
  }
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == tarvo::types::v1::ComponentStarted, source, Log);
}

C::RecordPtr C::find(const std::string& instance_id) {
  const core::ReaderLock lock(runningFlowsLock_);
  auto it = runningFlows_.find(instance_id);
  return it != runningFlows_.end() ? it->second : nullptr;
}

Status C::SetBlackboardVariable(const std::string& instance_id, const std::string& key,
                                const flow::types::Value& value) {
  // The loader is called with no engine lock held: its update callbacks run
  // flow code, which may publish, stop flows or call the engine.
  auto record = find(instance_id);
  auto loader = record != nullptr ? record->loader() : nullptr;
  if (loader == nullptr) {
    return Fail("unable to set blackboard variable; unknown flow instance: {}", instance_id);
  }
  return loader->SetGlobal(key, value);
}

Result<flow::types::Value> C::GetBlackboardVariable(const std::string& instance_id, const std::string& key) {
  auto record = find(instance_id);
  auto loader = record != nullptr ? record->loader() : nullptr;
  if (loader == nullptr) {
    return Fail("unable to get blackboard variable; unknown flow instance: {}", instance_id);
  }
  return loader->GetGlobal(key);
}

Status C::RemoveDefinition(const std::string& flow_id) {
  auto m = manager();
  if (m == nullptr) {
    return Fail(kNotRunning);
  }
  if (IsFlowRunning(flow_id)) {
    return Fail("flow is still running");
  }
  return m->RemoveDefinition(flow_id);
}

Status C::insertNewRunningFlow(const RecordPtr& record, bool allow_multiple) {
  const core::WriterLock lock(runningFlowsLock_);
  if (!accepting_) {
    return Fail(kNotRunning);
  }
  if (runningFlows_.contains(record->instanceID)) {
    return Fail("instance id already exists");
  }
  if (!allow_multiple) {
    for (const auto& [id, r] : runningFlows_) {
      if (r->flowID == record->flowID) {
        return Fail("multiple instances of flow id not permitted");
      }
    }
  }
  runningFlows_[record->instanceID] = record;
  return Ok();
}

void C::removeFlow(const std::string& instance_id, const FlowLoaderPtr& loader) {
  {
    const core::WriterLock lock(runningFlowsLock_);
    runningFlows_.erase(instance_id);
  }
  if (loader != nullptr) {
    loader->RemoveAllDynamicServices();
  }
}

std::map<std::string, FlowData> C::GetRunningFlowData() {
  std::vector<RecordPtr> records;
  {
    const core::ReaderLock lock(runningFlowsLock_);
    for (const auto& [id, r] : runningFlows_) {
      records.push_back(r);
    }
  }
  std::map<std::string, FlowData> out;
  for (const auto& r : records) {
    const core::MutexLock lock(r->mu);
    out[r->instanceID] = r->data;
  }
  return out;
}

bool C::IsFlowRunning(const std::string& flow_id) {
  const core::ReaderLock lock(runningFlowsLock_);
  for (const auto& [id, r] : runningFlows_) {
    if (r->flowID == flow_id) {
      return true;
    }
  }
  return false;
}

Result<std::string> C::StartFlow(const Context& ctx, flow::types::StartFlowInfo info) {
  flow::types::RestartFlowPolicy policy = flow::types::RestartFlowPolicy::kNo;
  if (info.Settings) {
    policy = info.Settings->RestartPolicy;
    if (policy == flow::types::RestartFlowPolicy::kUnknown) {
      return Fail(Error("invalid restart policy"), "failed to create restart config");
    }
    Log.trace("restart policy extracted from start flow settings",
              {{"restart", flow::types::RestartFlowPolicyString(policy)}});
  }
  auto m = manager();
  if (m == nullptr) {
    return Fail(kNotRunning);
  }
  auto def = m->GetDefinition(info.ID);
  if (def == nullptr) {
    return Fail("failed to get flow definition");
  }
  auto request = std::make_shared<flow::types::StartFlowInfo>(std::move(info));
  if (auto started = flowRuns_->StartWithRestartPolicy(ctx, policy, request, def, false); !started) {
    return Fail(started.error(), "failed to prep and start flow");
  }
  return request->InstanceID;
}

Status C::StopFlow(const std::string& instance_id) {
  auto record = find(instance_id);
  if (record == nullptr) {
    return Fail("flow instance id not found");
  }
  record->cancel();
  record->wg.Wait();
  const core::WriterLock lock(completedFlowsLock_);
  completedFlows_.push_back({record->flowID, instance_id, record->loader()});
  return Ok();
}

Status C::WaitForFlowReadyStatus(const Context& ctx, const std::string& flow_id) {
  while (true) {
    if (!ctx.wait_for(std::chrono::seconds(1))) {
      return ctx.status();
    }
    auto m = manager();
    if (m == nullptr) {
      return Fail(kNotRunning);
    }
    auto status = m->GetDefinitionStatus(flow_id);
    if (!status) {
      return Fail("failed to get flow status for id: {}", flow_id);
    }
    if (status->Ready) {
      return Ok();
    }
  }
}

}  // namespace tarvo::kinds::flow_engine

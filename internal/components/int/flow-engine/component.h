// The "flow-engine" component: keeps the flow definitions, starts, watches,
// restarts and stops flow instances, and reports them as telemetry.
//
// Definitions come from the configuration group "cadencia" (replacing the
// whole set at every change, marked protected, then autostarted) or from
// the service "loadDefinitions" (merged). The resource manager fetches and
// checks their files. The runs are the flow library's (flow::engine::runs)
// on the engine's table, topics and tasks: each start prepares a run
// (manifest, checked and converted arguments, instance id, loggers, tracer,
// loader, instance and its record in the running-flow table), publishes
// "starting", loads the
// instance, publishes "running" and starts it; a monitoring task reads the
// instance's reports to its end and publishes the final state ("completed",
// "failed" or "cancelled"). A restart policy other than "no" runs the same
// definition again under the same record and instance id after a 60 s
// cooldown. The housekeeping task publishes the running flows on "flows"
// every second, withdraws the topics of completed flows every five minutes
// and stops every flow when the engine stops.
//
// Locks: the table lock guards only the table; a record's own lock guards
// its state, its current instance and its tracer. No engine lock is held
// while a loader is called (its globals run flow code in update callbacks)
// or while anything is published. Operations that come while or after the
// engine stops fail with "flow engine is not running" and never touch the
// released resource manager or the discarded table.
//
// An older-generation component: the manager drives it through its adaptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/flow/debugging/callstack_tracer.h"
#include "internal/flow/engine/autostarter/autostarter.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/engine/runs/runs.h"
#include "internal/flow/engine/resource/manager.h"
#include "internal/flow/types/flow_records.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::config {
class ConfigGroup;
}  // namespace tarvo::config

namespace tarvo::kinds::flow_engine {

inline constexpr const char* kKind = "flow-engine";
inline constexpr const char* kGroup = "cadencia";
inline constexpr std::chrono::seconds kSummaryPeriod{1};
inline constexpr std::chrono::seconds kSweepPeriod{300};

// The error of an operation that came while or after the engine stopped.
inline constexpr const char* kNotRunning = "flow engine is not running";

// The summary of one running flow instance: JSON {"id", "instanceid",
// "tim", "log_level", "state"}.
using FlowData = flow::engine::runs::FlowData;
std::string FlowDataMapJSON(const std::map<std::string, FlowData>& flows);

class C final : public tarvo::types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultPlatformer,
                public embedded_types::DefaultInstrumented,
                public embedded_types::DefaultNetworker {
 public:
  C();
  ~C() override;

  // A subscription that comes for a state topic after states went out on it
  // unheard (see heldStates_) is sent those states first.
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  // Notes when the subscription manager began to listen to the engine's
  // definitions.
  void RegisterSourceDefinitionsCB(const std::string& key, const tarvo::types::TreelikeQuery& query,
                                   tarvo::types::SourceDefinitionsCallback cb) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The flow controller.
  bool IsFlowRunning(const std::string& flow_id);
  Result<std::string> StartFlow(const Context& ctx, flow::types::StartFlowInfo info);
  Status StopFlow(const std::string& instance_id);
  Status WaitForFlowReadyStatus(const Context& ctx, const std::string& flow_id);

  // The blackboard of a running instance: the globals of its loader.
  Status SetBlackboardVariable(const std::string& instance_id, const std::string& key, const flow::types::Value& value);
  Result<flow::types::Value> GetBlackboardVariable(const std::string& instance_id, const std::string& key);
  Status RemoveDefinition(const std::string& flow_id);

  // A copy of the summary of every running instance.
  std::map<std::string, FlowData> GetRunningFlowData();
  // The completed-flow sweep (every 300 s).
  void HandleCompletedFlows();

 private:
  class Accessor;
  class Controller;
  class RunsHost;
  using RecordPtr = flow::engine::runs::RecordPtr;
  struct Completed {
    std::string id;
    std::string instanceId;
    flow::types::FlowLoaderPtr loader;
  };
  Status OnConfigure(const tarvo::types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // The resource manager while the engine runs, else null.
  std::shared_ptr<flow::engine::resource::Manager> manager();
  void updateConfig();
  void runHousekeeping(const Context& ctx);
  void stopAllRunningFlows();
  Status insertNewRunningFlow(const RecordPtr& record, bool allow_multiple);
  void removeFlow(const std::string& instance_id, const flow::types::FlowLoaderPtr& loader);
  RecordPtr find(const std::string& instance_id);

  // Runs: the flow library's, wired to the engine's table, topics and tasks.
  logging::Logger flowLogger(const std::string& instance_id, const std::string& flow_id);
  void spawnRunTask(std::function<void()> fn);

  // Topics.
  std::string topicSchema(const std::string& topic, bool return_topic = false);
  void advertiseFlowStatusTopics();
  void advertiseFlowTopics(const flow::types::FlowLoaderPtr& loader, const std::string& instance_id,
                           const std::string& flow_id);
  void setUpTracing(const flow::types::FlowLoaderPtr& loader, const std::string& instance_id, const std::string& flow_id,
                    flow::debugging::FlowCallstackTracer& tracer);
  void publishRegistryAndSnapshot(const flow::types::FlowLoaderPtr& loader, flow::debugging::FlowCallstackTracer* tracer,
                                  const std::string& flow_id, const std::string& instance_id);
  void updateFlowState(const std::string& flow_id, const std::string& instance_id, const std::string& state,
                       const std::optional<flow::types::ValueMap>& values);
  void sendJSON(const std::string& topic, std::string json, const std::optional<tarvo::types::Metadata>& meta);
  // Sends the value on the topic when the topic has a subscriber; value is
  // asked for only then.
  void sendShared(const std::string& topic, const std::function<const nlohmann::json&()>& value,
                  const tarvo::types::Metadata& meta);
  // A tracing feed ("registry", "snapshot", "history") of a run: the JSON
  // text that write gives, bare on the instance's topic and as the member of
  // a container {"id", "instance_id", member} on "flows/agg/<feed>" and the
  // definition's. write runs at most once, and only when one of the three
  // topics has a subscriber.
  void publishFeed(const std::string& feed, const char* member, const std::function<std::string()>& write,
                   const std::string& flow_id, const std::string& instance_id, const tarvo::types::Metadata& meta);
  // The globals as the topics carry them: a value without a JSON form goes
  // out as null (with a warning at most every kGlobalsWarningInterval), so
  // it never blanks the others.
  flow::types::ValueMap encodableGlobals(const flow::types::ValueMap& globals, const std::string& flow_id,
                                         const std::string& instance_id);

  // Services.
  void bootstrapServiceDefinitions();
  tarvo::types::CallableHandler wrapServiceCall(tarvo::types::CallableHandler impl);
  void cbStartFlowImpl(const integration::ServiceCall& call);
  void cbStopFlowImpl(const integration::ServiceCall& call);
  void cbStartFlowAndWaitImpl(const integration::ServiceCall& call);
  void cbLoadDefsImpl(const integration::ServiceCall& call);
  void cbGetDefsImpl(const integration::ServiceCall& call);
  void cbRemoveDefinitionImpl(const integration::ServiceCall& call);
  void cbWaitFlowReadyImpl(const integration::ServiceCall& call);
  void cbGetManifestImpl(const integration::ServiceCall& call);
  void cbSetBlackboardVariableImpl(const integration::ServiceCall& call);
  void cbGetBlackboardVariableImpl(const integration::ServiceCall& call);

  Context ctx_;
  std::shared_ptr<config::ConfigGroup> cg_;
  CancelFunc housekeepingCancel_;
  std::unique_ptr<TaskGroup> housekeeping_;
  std::unique_ptr<TaskGroup> resourceLoop_;
  flow::debugging::FlowDebugger debugger_;
  std::unique_ptr<flow::engine::autostarter::Autostarter> flowAutostarter_;
  std::unique_ptr<RunsHost> runsHost_;
  std::unique_ptr<flow::engine::runs::Runs> flowRuns_;

  core::SharedMutex managerLock_;
  std::shared_ptr<flow::engine::resource::Manager> flowResourceManager_ TARVO_GUARDED_BY(managerLock_);

  core::SharedMutex runningFlowsLock_;
  std::map<std::string, RecordPtr> runningFlows_ TARVO_GUARDED_BY(runningFlowsLock_);
  // False from the moment the engine begins to stop all flows: nothing
  // enters the table after that.
  bool accepting_ TARVO_GUARDED_BY(runningFlowsLock_) = false;

  core::SharedMutex completedFlowsLock_;
  std::vector<Completed> completedFlows_ TARVO_GUARDED_BY(completedFlowsLock_);

  static constexpr std::chrono::seconds kGlobalsWarningInterval{10};
  core::Mutex globalsWarningLock_;
  time::TimePoint nextGlobalsWarning_ TARVO_GUARDED_BY(globalsWarningLock_){};
  std::uint64_t skippedGlobalsWarnings_ TARVO_GUARDED_BY(globalsWarningLock_) = 0;

  // The states sent while the subscription manager may not have heard of
  // the engine's topics yet. It follows a component that has just started
  // within about a second and hears its definitions from then on; a
  // subscription that it holds for a topic defined before that is completed
  // only then, after the first states of a run started at once went out to
  // nobody. Until the manager has listened for kStatesUnheardFor, a state
  // sent on a topic without a subscriber is kept (at most kHeldStatesPerTopic
  // per topic and kMaxHeldStates in all, each for kHeldStatesFor) and sent
  // again, in order, once a subscription for the topic comes.
  struct HeldState {
    std::string topic;
    std::string text;
    tarvo::types::Metadata meta;
    time::TimePoint at;
  };
  static constexpr std::chrono::seconds kStatesUnheardFor{1};
  static constexpr std::chrono::seconds kHeldStatesFor{3};
  static constexpr std::size_t kHeldStatesPerTopic = 4;
  static constexpr std::size_t kMaxHeldStates = 64;
  void sendState(const std::string& topic, const std::string& text, const tarvo::types::Metadata& meta);
  core::Mutex heldStatesLock_;
  std::vector<HeldState> heldStates_ TARVO_GUARDED_BY(heldStatesLock_);
  std::optional<time::TimePoint> heardAt_ TARVO_GUARDED_BY(heldStatesLock_);

  // The monitoring and restart tasks of every run.
  core::Mutex runsLock_;
  std::unique_ptr<TaskGroup> runs_ TARVO_GUARDED_BY(runsLock_);
};

}  // namespace tarvo::kinds::flow_engine

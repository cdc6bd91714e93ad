// The life of one flow instance: preparation (manifest, checked and
// converted arguments, instance id, loggers, tracer, loader, instance and
// its record in the host's running-flow table), start, monitoring to the
// final state, completion, and restarts under a restart policy.
//
// The runs know nothing of the component that hosts them: its table, its
// topics, its tasks and the accessor a loader reaches the agent through are
// the host's (`Host`), called with no lock of the runs held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/flow/debugging/callstack_tracer.h"
#include "internal/flow/types/flow_records.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::engine::runs {

// How long a run that the policy restarts waits before it runs again.
inline constexpr std::chrono::seconds kRestartCooldown{60};

// The summary of one running flow instance.
struct FlowData {
  std::string ID;
  std::string InstanceID;
  time::TimePoint Tim{};
  std::uint32_t LogLevel = 0;
  std::string State;
};

// The verdict on a run's end: "cancelled" only for exactly the cancellation
// error (the context's, else main's), "failed" with the context's error or
// main's, else "completed".
struct FinalState {
  std::string State;
  std::optional<Error> Err;
};
FinalState DecideFinalState(const Status& context_status, const std::optional<Error>& main_error);

// Whether a run that ended in the state, with or without an error, runs
// again under the policy: never after "cancelled"; "always"; "on-failure"
// after an error or "failed"; "on-success" after neither.
bool ShouldRestart(types::RestartFlowPolicy policy, const std::string& state, bool has_error);

// Counts what still belongs to a record's run: a stop waits for it.
struct WaitGroup {
  void Add();
  void Done();
  void Wait();
  core::Mutex mu;
  std::condition_variable cv;
  int count TARVO_GUARDED_BY(mu) = 0;
};

// One running instance as the host's table holds it. A restart keeps the
// record and its instance id and replaces its instance.
struct Record {
  std::string flowID;
  std::string instanceID;
  Context ctx;
  CancelFunc cancel;
  WaitGroup wg;
  core::Mutex mu;
  FlowData data TARVO_GUARDED_BY(mu);
  std::shared_ptr<types::FlowInstance> i TARVO_GUARDED_BY(mu);
  // The current traced run's tracer, replaced only by a restart, once the
  // run before it has been monitored to its end.
  std::unique_ptr<debugging::FlowCallstackTracer> tracer TARVO_GUARDED_BY(mu);

  // The current instance's loader, or null before it has one.
  types::FlowLoaderPtr loader();
};
using RecordPtr = std::shared_ptr<Record>;

// A prepared run, ready to start.
struct Preparation {
  RecordPtr Instance;
  std::string InstanceID;
  logging::Logger Log;
  bool Tracing = false;
  // The run's own instance (a restart's is not yet the record's).
  std::shared_ptr<types::FlowInstance> Run;
};

// Where a run's final state goes when someone waits for it (the restart
// policy, a caller that waits for the flow's end) instead of its completion.
using ResultQueue = std::shared_ptr<Channel<FinalState>>;

// What the runs need of the component that hosts them.
class Host {
 public:
  virtual ~Host() = default;

  // The host's own context (its registry is the runs' registry).
  virtual Context EngineContext() = 0;
  // The running-flow table.
  virtual Status Insert(const RecordPtr& record, bool allow_multiple) = 0;
  virtual RecordPtr Find(const std::string& instance_id) = 0;
  virtual void Remove(const std::string& instance_id, const types::FlowLoaderPtr& loader) = 0;
  // A run that has ended and left the table, whose topics go later.
  virtual void Completed(const std::string& flow_id, const std::string& instance_id,
                         const types::FlowLoaderPtr& loader) = 0;
  // The accessor through which a loader of a run on run_ctx reaches the agent.
  virtual types::HostAccessorPtr NewAccessor(const Context& run_ctx) = 0;
  // The logger of one instance's engine lines.
  virtual logging::Logger FlowLogger(const std::string& instance_id, const std::string& flow_id) = 0;
  // Runs fn on a task of the host's that the host waits for when it stops.
  virtual void Spawn(std::function<void()> fn) = 0;

  // Topics.
  virtual void AdvertiseFlowTopics(const types::FlowLoaderPtr& loader, const std::string& instance_id,
                                   const std::string& flow_id) = 0;
  // The run's record takes the tracer once this returns.
  virtual void SetUpTracing(const types::FlowLoaderPtr& loader, const std::string& instance_id,
                            const std::string& flow_id, debugging::FlowCallstackTracer& tracer) = 0;
  virtual void PublishRegistryAndSnapshot(const types::FlowLoaderPtr& loader, debugging::FlowCallstackTracer* tracer,
                                          const std::string& flow_id, const std::string& instance_id) = 0;
  virtual void UpdateFlowState(const std::string& flow_id, const std::string& instance_id, const std::string& state,
                               const std::optional<types::ValueMap>& values) = 0;
  // The summary of every running flow.
  virtual void PublishRunningFlows() = 0;
  // What main returned, as JSON {"val", "err"}, of a traced run.
  virtual void PublishReturn(const std::string& flow_id, const std::string& instance_id, std::string json) = 0;
};

class Runs {
 public:
  // log is the host's logger, read at every use; host and debugger outlive
  // the runs and every task they spawn.
  Runs(Host& host, const logging::Logger& log, const debugging::FlowDebugger& debugger)
      : host_(host), log_(log), debugger_(debugger) {}

  // Prepares and starts a run of def, and under a policy other than "no"
  // watches its end and runs it again. A first start does not end with its
  // caller's context; a restart (restart true) runs under the record's.
  Status StartWithRestartPolicy(const Context& ctx, types::RestartFlowPolicy policy,
                                const std::shared_ptr<types::StartFlowInfo>& info,
                                const std::shared_ptr<types::StoredFlowDefinition>& def, bool restart);
  // Prepares a run: a successful preparation must be started next.
  Result<Preparation> Prepare(const Context& ctx, const std::string& instance_id, const std::string& flow_id,
                              const std::shared_ptr<types::StoredFlowDefinition>& def,
                              const std::optional<types::StartFlowSettings>& settings, bool restart);
  // Starts a prepared run and monitors it to its end; its final state goes
  // to results when given, else the run completes.
  void Start(const Preparation& prep, const ResultQueue& results);
  // Takes an ended run out of the table.
  void Complete(const RecordPtr& record);

 private:
  Result<RecordPtr> prepareNewRecord(const Context& ctx, const std::string& instance_id, const std::string& flow_id,
                                     const std::shared_ptr<types::StoredFlowDefinition>& def,
                                     std::uint32_t log_level);
  void monitor(const Preparation& prep, const std::shared_ptr<Channel<types::FlowStateResponse>>& reports,
               const ResultQueue& results);
  Status handleRestartPolicy(const Context& ctx, types::RestartFlowPolicy policy,
                             const std::shared_ptr<types::StartFlowInfo>& info, const Preparation& prep,
                             const std::shared_ptr<types::StoredFlowDefinition>& def, const ResultQueue& results);

  Host& host_;
  const logging::Logger& log_;
  const debugging::FlowDebugger& debugger_;
};

}  // namespace tarvo::flow::engine::runs

// The autostarter: after every configuration update of the flow engine it
// stops the autostarted flows whose definition went or lost its
// "autostart", and starts every autostart definition once its files are
// ready, unless it already runs up to date. A cache remembers, per started
// flow, the digests of its files then, so a later update can tell whether a
// running autostarted flow is outdated.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/types/flow_records.h"

namespace tarvo::flow::engine::autostarter {

// What the autostarter needs of the engine.
class FlowController {
 public:
  virtual ~FlowController() = default;
  virtual bool IsFlowRunning(const std::string& flow_id) = 0;
  virtual Result<std::string> StartFlow(const Context& ctx, const types::StartFlowInfo& info) = 0;
  // Returns once the instance has ended.
  virtual Status StopFlow(const std::string& instance_id) = 0;
  // No error once the definition is ready; the context's error when it ends
  // first; an error when the status is not available.
  virtual Status WaitForFlowReadyStatus(const Context& ctx, const std::string& flow_id) = 0;
};

// Flow ID to the digests of its files when the autostarter started it.
class Cache {
 public:
  // Every cached flow not in defs or no longer marked autostart.
  std::vector<std::string> GetRemoved(const std::map<std::string, definition::DefinitionPtr>& defs) const;
  void Insert(const std::string& flow_id, const definition::Definition& def);
  // True without an entry, when the entry's size differs from the number of
  // resources, or when a resource's digest is not in it (so a definition
  // with two resources of one digest is always outdated).
  bool IsOutdated(const std::string& flow_id, const definition::Definition& def) const;
  std::size_t Len() const;
  void Remove(const std::string& flow_id);

 private:
  mutable core::SharedMutex flowsLock_;
  std::map<std::string, std::set<std::string>> flows_ TARVO_GUARDED_BY(flowsLock_);
};

// The agent's verbosity of a logger's level: trace 6 … panic 0; any other
// level gives info (4).
std::uint32_t VerbosityOf(logging::Severity level);

class Autostarter {
 public:
  Autostarter(std::shared_ptr<FlowController> controller, logging::Logger log);
  // Ends the current pass and waits for its tasks.
  ~Autostarter();
  Autostarter(const Autostarter&) = delete;
  Autostarter& operator=(const Autostarter&) = delete;

  // Starts a new pass: cancels the previous one and waits for its tasks,
  // stops removed flows on the caller's task, then starts one task per
  // autostart definition and returns. Called by one task at a time.
  void AutostartFlows(const Context& ctx, const std::map<std::string, definition::DefinitionPtr>& defs);

  const Cache& GetCache() const { return cache_; }

 private:
  void AutostartFlowWhenReady(const Context& ctx, const std::string& flow_id, const definition::DefinitionPtr& def);

  Cache cache_;
  std::shared_ptr<FlowController> controller_;
  const logging::Logger log_;
  std::unique_ptr<TaskGroup> pass_;
};

}  // namespace tarvo::flow::engine::autostarter

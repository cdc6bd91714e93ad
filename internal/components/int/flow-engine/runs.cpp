// The engine's flow runs: the flow library's runs, wired to the engine's
// running-flow table, topics, loggers and run tasks.
#include <utility>

#include "internal/components/int/flow-engine/accessor.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/debugging/debug_entry.h"

namespace tarvo::kinds::flow_engine {

// Gives a flow's log lines its two IDs and also sends each event that reaches the hook to the
// flow's debug entries. The hook keeps copies of the IDs but only a pointer to the engine, so the
// logger must not be used after the engine is gone.
logging::Logger C::flowLogger(const std::string& instance_id, const std::string& flow_id) {
  return Log.with({{"instance-id", instance_id}, {"id", flow_id}})
      .with_hook([this, instance_id, flow_id](const logging::Event& event, logging::Severity severity,
                                              std::string_view message) {
        flow::debugging::SendDebugEntrySourcer(this, instance_id, flow_id, severity, "<engine>", "<engine>", message,
                                               event);
      });
}

void C::RunsHost::Completed(const std::string& flow_id, const std::string& instance_id,
                            const flow::types::FlowLoaderPtr& loader) {
  // Other users of completedFlows_ must take the same lock, since the append may move the list's
  // elements.
  const core::WriterLock lock(c_->completedFlowsLock_);
  c_->completedFlows_.push_back({flow_id, instance_id, loader});
}

void C::RunsHost::PublishRunningFlows() { c_->sendJSON("flows", FlowDataMapJSON(c_->GetRunningFlowData()), std::nullopt); }

void C::RunsHost::PublishReturn(const std::string& flow_id, const std::string& instance_id, std::string json) {
  // Flow "f1" with instance "ab" publishes on "flows/f1/ab/return". The metadata repeats both IDs,
  // so a reader need not take the topic apart.
  c_->sendJSON("flows/" + flow_id + "/" + instance_id + "/return", std::move(json),
               tarvo::types::Metadata{{"flow.id", flow_id}, {"flow.instanceid", instance_id}});
}

}  // namespace tarvo::kinds::flow_engine

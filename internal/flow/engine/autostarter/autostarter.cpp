#include "internal/flow/engine/autostarter/autostarter.h"

#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::flow::engine::autostarter {

std::vector<std::string> Cache::GetRemoved(const std::map<std::string, definition::DefinitionPtr>& defs) const {
  const core::ReaderLock lock(flowsLock_);
  std::vector<std::string> removed;
  for (const auto& [id, digests] : flows_) {
    auto it = defs.find(id);
    if (it == defs.end() || it->second == nullptr || !it->second->Autostart) {
      removed.push_back(id);
    }
  }
  return removed;
}

void Cache::Insert(const std::string& flow_id, const definition::Definition& def) {
  std::set<std::string> digests;
  for (const auto& [key, res] : def.Resources) {
    digests.insert(res.Hash);
  }
  const core::WriterLock lock(flowsLock_);
  flows_[flow_id] = std::move(digests);
}

bool Cache::IsOutdated(const std::string& flow_id, const definition::Definition& def) const {
  const core::ReaderLock lock(flowsLock_);
  auto it = flows_.find(flow_id);
  if (it == flows_.end() || it->second.size() != def.Resources.size()) {
    return true;
  }
  for (const auto& [key, res] : def.Resources) {
    if (!it->second.contains(res.Hash)) {
      return true;
    }
  }
  return false;
}

std::size_t Cache::Len() const {
  const core::ReaderLock lock(flowsLock_);
  return flows_.size();
}

void Cache::Remove(const std::string& flow_id) {
  const core::WriterLock lock(flowsLock_);
  flows_.erase(flow_id);
}

std::uint32_t VerbosityOf(logging::Severity level) {
  return logging::ConvertLoggerLevelToLevel(level);
}

Autostarter::Autostarter(std::shared_ptr<FlowController> controller, logging::Logger log)
    : controller_(std::move(controller)), log_(std::move(log)) {}

Autostarter::~Autostarter() {
  if (pass_ != nullptr) {
    pass_->cancel();
    pass_->wait();
  }
}

void Autostarter::AutostartFlows(const Context& ctx, const std::map<std::string, definition::DefinitionPtr>& defs) {
  if (pass_ != nullptr) {
    pass_->cancel();
    pass_->wait();
  }
  pass_ = std::make_unique<TaskGroup>(ctx);
  for (const std::string& id : cache_.GetRemoved(defs)) {
    if (controller_->IsFlowRunning(id)) {
      if (Status st = controller_->StopFlow(id); !st) {
        log_.error("failed to stop removed autostart flow", {{"error", st.error().what()}, {"flowID", id}});
      }
    }
    cache_.Remove(id);
  }
  for (const auto& [id, def] : defs) {
    if (def == nullptr || !def->Autostart) {
      continue;
    }
    pass_->spawn([this, id = id, def = def](const Context& pass_ctx) { AutostartFlowWhenReady(pass_ctx, id, def); });
  }
}

void Autostarter::AutostartFlowWhenReady(const Context& ctx, const std::string& flow_id,
                                         const definition::DefinitionPtr& def) {
  const logging::Logger log = log_.with({{"flowID", flow_id}});
  if (controller_->IsFlowRunning(flow_id)) {
    if (!cache_.IsOutdated(flow_id, *def)) {
      return;
    }
    if (Status st = controller_->StopFlow(flow_id); !st) {
      log.error("failed to stop outdated autostart flow", {{"error", st.error().what()}});
      return;
    }
  }
  if (Status st = controller_->WaitForFlowReadyStatus(ctx, flow_id); !st) {
    log.error("failed to wait for flow ready status to autostart flow", {{"error", st.error().what()}});
    return;
  }
  log.info("autostarting flow...");
  types::StartFlowInfo info;
  info.InstanceID = flow_id;
  info.ID = flow_id;
  info.Settings = types::StartFlowSettings{
      .LogLevel = VerbosityOf(log_.level()),
      .Tracing = false,
      .RestartPolicy = types::RestartFlowPolicy::kAlways,
      .Arguments = {},
  };
  if (auto started = controller_->StartFlow(ctx, info); !started) {
    log.error("failed to autostart flow", {{"error", started.error().what()}});
    return;
  }
  cache_.Insert(flow_id, *def);
  log.info("successfully autostarted flow");
}

}  // namespace tarvo::flow::engine::autostarter

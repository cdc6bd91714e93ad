// The engine's faces: the host accessor through which a flow run reaches
// the agent, and the flow controller the autostarter is given.
#pragma once

#include <memory>
#include <string>

#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::kinds::flow_engine {

// The caller and the control sender are bound to the run's context (and so
// to the registry the flow was started with); the command executor and the
// subscriber are looked up in the engine's registry at every call. The
// engine outlives every run, and every loader it keeps.
class C::Accessor final : public flow::types::HostAccessor {
 public:
  Accessor(C* c, const Context& run_ctx);

  std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() override;
  std::string GetHostAddress() override {
    std::string address = "/";
    address += c_->InstanceName();
    return address;
  }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return c_; }
  std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() override { return caller_; }
  std::shared_ptr<tarvo::types::Controller> GetHostAsController() override { return controller_; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() override;
  tarvo::types::Sourcer* GetHostAsSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() override;

 private:
  C* c_;
  std::shared_ptr<tarvo::types::Caller> caller_;
  std::shared_ptr<tarvo::types::Controller> controller_;
};

class C::Controller final : public flow::engine::autostarter::FlowController {
 public:
  explicit Controller(C* c) : c_(c) {}
  bool IsFlowRunning(const std::string& flow_id) override { return c_->IsFlowRunning(flow_id); }
  Result<std::string> StartFlow(const Context& ctx, const flow::types::StartFlowInfo& info) override {
    return c_->StartFlow(ctx, info);
  }
  Status StopFlow(const std::string& instance_id) override { return c_->StopFlow(instance_id); }
  Status WaitForFlowReadyStatus(const Context& ctx, const std::string& flow_id) override {
    return c_->WaitForFlowReadyStatus(ctx, flow_id);
  }

 private:
  C* c_;
};

}  // namespace tarvo::kinds::flow_engine

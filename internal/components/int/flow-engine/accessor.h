// The engine's faces: the host accessor through which a flow run reaches
// the agent, the flow controller the autostarter is given, and the host of
// the engine's flow runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/engine/runs/runs.h"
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

// The runs' table is the engine's running-flow table, their topics the
// engine's and their tasks the engine's run tasks.
class C::RunsHost final : public flow::engine::runs::Host {
 public:
  explicit RunsHost(C* c) : c_(c) {}
  Context EngineContext() override { return c_->ctx_; }
  Status Insert(const RecordPtr& record, bool allow_multiple) override {
    return c_->insertNewRunningFlow(record, allow_multiple);
  }
  RecordPtr Find(const std::string& instance_id) override { return c_->find(instance_id); }
  void Remove(const std::string& instance_id, const flow::types::FlowLoaderPtr& loader) override {
    c_->removeFlow(instance_id, loader);
  }
  void Completed(const std::string& flow_id, const std::string& instance_id,
                 const flow::types::FlowLoaderPtr& loader) override;
  flow::types::HostAccessorPtr NewAccessor(const Context& run_ctx) override {
    return std::make_shared<Accessor>(c_, run_ctx);
  }
  logging::Logger FlowLogger(const std::string& instance_id, const std::string& flow_id) override {
    return c_->flowLogger(instance_id, flow_id);
  }
  void Spawn(std::function<void()> fn) override { c_->spawnRunTask(std::move(fn)); }
  void AdvertiseFlowTopics(const flow::types::FlowLoaderPtr& loader, const std::string& instance_id,
                           const std::string& flow_id) override {
    c_->advertiseFlowTopics(loader, instance_id, flow_id);
  }
  void SetUpTracing(const flow::types::FlowLoaderPtr& loader, const std::string& instance_id, const std::string& flow_id,
                    flow::debugging::FlowCallstackTracer& tracer) override {
    c_->setUpTracing(loader, instance_id, flow_id, tracer);
  }
  void PublishRegistryAndSnapshot(const flow::types::FlowLoaderPtr& loader,
                                  flow::debugging::FlowCallstackTracer* tracer, const std::string& flow_id,
                                  const std::string& instance_id) override {
    c_->publishRegistryAndSnapshot(loader, tracer, flow_id, instance_id);
  }
  void UpdateFlowState(const std::string& flow_id, const std::string& instance_id, const std::string& state,
                       const std::optional<flow::types::ValueMap>& values) override {
    c_->updateFlowState(flow_id, instance_id, state, values);
  }
  void PublishRunningFlows() override;
  void PublishReturn(const std::string& flow_id, const std::string& instance_id, std::string json) override;

 private:
  C* c_;
};

}  // namespace tarvo::kinds::flow_engine

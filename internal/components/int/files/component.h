// The "files" component: file operations, extended attributes and directory
// monitoring for operators, and the front of the cloud-storage transfer
// component (its four transfer services forwarded, its two progress topics
// published again under this component's name).
//
// Services (under the instance name): "ops/copy", "attributes/get",
// "attributes/list", "ops/list", "ops/move", "ops/mkdir", "ops/remove",
// "ops/read", "attributes/remove", "attributes/set",
// "transfers/downloads/start", "monitoring/start", "transfers/uploads/start",
// "transfers/downloads/stop", "monitoring/stop", "transfers/uploads/stop",
// "ops/write". Topics: "transfers/downloads", "transfers/uploads" (defined
// at start), "monitoring/status" (once a second) and "monitoring/changes/" +
// path (at the first change of the path; removed with a removal or rename).
//
// Settings: "name", "downloader" and "uploader" ({"start", "stop",
// "monitor"}: local URIs of the transfer component's services and topic).
//
// An older-generation component: SetConfig, Start, Stop. The forwarded
// transfer topics' callbacks reach the component through a guard that Stop
// clears, so that a delivery after Stop (or after the component is gone)
// does nothing.
#pragma once

#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/files/processor.h"
#include "internal/components/int/files/schemas.h"
#include "internal/components/int/files/settings.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::files {

inline constexpr const char* kKind = "files";

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  // ctx: the registry context the component was built with; the registry is
  // held weakly (its entries hold the component).
  explicit C(const Context& ctx);
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  std::string Root() override { return DefaultSourcer::Root(); }

  downloadUploadConfig DownloadConfig() const;
  downloadUploadConfig UploadConfig() const;

 private:
  struct Relay;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Reports started itself, before the transfer topics are defined.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void AfterStop() override;

  void createCallableDefinition(const ServiceSpec& service);
  void handleLocal(const std::string& opcode, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& responses);
  void handleForward(Forward forward, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                     const types::CallableResponseQueue& responses);
  Status subscribeTransferTopics(const Context& run);
  void sendActiveMonitoringProcessesMessage(const activeMonitoringProcessesMessage& message);
  void sendFileChangeMessage(const fileChangeEvent& event);
  void endRun();

  const std::weak_ptr<dependency::Registry> registry_;

  mutable core::Mutex configLock_;
  downloadUploadConfig downloadConfig_ TARVO_GUARDED_BY(configLock_) = DefaultDownloadConfig();
  downloadUploadConfig uploadConfig_ TARVO_GUARDED_BY(configLock_) = DefaultUploadConfig();
  std::uint64_t maxContentBytes_ TARVO_GUARDED_BY(configLock_) = kDefaultMaxContentBytes;

  // Of the current start; set and cleared by Start and Stop.
  core::Mutex runLock_;
  std::shared_ptr<types::Caller> serviceCaller_ TARVO_GUARDED_BY(runLock_);
  CancelFunc runLoopCancel_ TARVO_GUARDED_BY(runLock_);
  CancelFunc subscriptionsCancel_ TARVO_GUARDED_BY(runLock_);
  std::shared_ptr<Relay> relay_ TARVO_GUARDED_BY(runLock_);
  // Kept after Stop for calls still running.
  std::shared_ptr<filesProcessor> processor_ TARVO_GUARDED_BY(runLock_);
};

}  // namespace tarvo::kinds::files

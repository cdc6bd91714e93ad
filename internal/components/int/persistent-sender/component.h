// The persistent sender: store-and-forward of chosen telemetry to the
// platform's storage pipeline.
//
// It subscribes, under its UID, the topics of every storage stream of the
// configuration group "streams" (each source carrying its stream in
// "lantern.id") and, unless "disableAlwaysOn", the two always-on diagnostics
// topics (stream "always-on"). Every routed message becomes one record per
// subscribed endpoint, committed to the store file "telemetry.db" of the
// cache directory (SafeSender, store.h); a record is accepted once
// committed. The store drains itself, oldest first, through the transfer
// manager.
//
// Send only queues the message: one conversion task takes the messages in
// routing order and stores them, so a burst costs no thread per message.
// That task, the inbox's worker, runs while messages come and lingers 2 s
// for the next, so that a steady stream keeps one task and an idle
// component holds no thread: the store's purge, report and pump hold none
// between their steps either, and a change of the group "streams" is
// applied on a task started for it.
//
// Settings: "name", "address" (the pipeline's; the platform's gRPC address by
// default), "dbPurgeTimerMins" (0: every 10 s), "maxStoredMB" (0: 1024),
// "sendBatchSize" (0: 1; at most 100), "sendDeadline" (read, unused: each
// call has its own 1 s deadline) and "disableAlwaysOn". Numbers are
// truncated towards zero; a negative "maxStoredMB" reads as the default, a
// negative purge period as 10 s and a negative batch size as 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/task.h"
#include "corelib/url/url.h"
#include "internal/components/int/persistent-sender/store.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::config {
class ConfigGroup;
}  // namespace tarvo::config

namespace tarvo::kinds::persistent_sender {

class PersistentSender final : public types::v1::LifecycleComponent,
                               public embedded_types::DefaultPlatformer,
                               public networker::DefaultGRPCNetworker,
                               public embedded_types::DefaultInstrumented,
                               public types::TelemetrySender {
 public:
  PersistentSender();
  ~PersistentSender() override;

  // Queues the message for storing; never fails. Dropped while neither
  // starting nor running.
  Status Send(types::TelemetryMessagePtr message) override;
  // kind:instance name.
  std::string UID() override;
  bool IsReceiver() { return true; }

  // The context of a pipeline call: the robot's callsign, project and
  // subsystem and the agent's version as outgoing metadata.
  Context addMetadataToContext(const Context& ctx);

  // Keeps the component's context too, to find whether it has an identity
  // holder at all.
  void DefaultPlatformerInit(const Context& ctx) override;

  // The settings read by SetConfig (for tests).
  const StoreSettings& storeSettings() const { return store_; }
  bool alwaysOnDisabled() const { return disableAlwaysOn_; }
  // The running store, or null (for tests).
  std::shared_ptr<SafeSender> Store();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Every Start, whatever the state: the address and the identity holder
  // are required once configured ("invalid configuration").
  Status PrepareStart(const Context& ctx) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // Drops every subscription of the UID and makes them again from the
  // always-on topics and the group "streams".
  void updateConfig();

  // The changes of the group "streams" not yet applied. The configuration
  // manager calls back under its lock, so updateConfig runs on a task of the
  // component, started for a change and ended once none is left; changes
  // that come while it runs fold into one more update after it.
  // The callback holds them, and may be called until the working context
  // has ended: it reaches the component only through owner.
  struct Changes {
    core::Mutex mu;
    // The component, with its tasks, from the end of its start to its stop.
    PersistentSender* owner TARVO_GUARDED_BY(mu) = nullptr;
    bool waiting TARVO_GUARDED_BY(mu) = false;   // a change not yet applied
    bool applying TARVO_GUARDED_BY(mu) = false;  // a task applies them
    bool ended TARVO_GUARDED_BY(mu) = false;     // the component stops
  };
  // The group's callback.
  static void Changed(const std::shared_ptr<Changes>& changes);
  // Starts the task that applies the changes, on the owner's tasks.
  static void StartApplying(const std::shared_ptr<Changes>& changes) TARVO_REQUIRES(changes->mu);
  void applyChanges(const Context& ctx, const std::shared_ptr<Changes>& changes);
  // Ends the changes and the working context and joins the component's
  // tasks.
  void stopWorking();
  // Stores each subscribed endpoint of the message as a record.
  void sendPersistentMessage(const types::TelemetryMessagePtr& message);

  bool HasAuthManager() const;

  Context componentCtx_;  // the creation context, for the registry
  std::optional<url::URL> address_;
  StoreSettings store_;
  bool disableAlwaysOn_ = false;
  std::string agentVersion_;
  std::shared_ptr<networker::stats::Handler> statsHandler_;

  Context registryCtx_;  // the start context, while running
  CancelFunc cancelWorking_;
  std::shared_ptr<config::ConfigGroup> cg_;
  core::Mutex mu_;
  std::shared_ptr<SafeSender> safeSender_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<core::Channel<types::TelemetryMessagePtr>> inbox_ TARVO_GUARDED_BY(mu_);
  // The inbox's worker, from the end of the start to the stop; a drain of
  // the inbox is posted to it unless one is posted and not begun yet.
  std::unique_ptr<core::Serial> inboxWorker_ TARVO_GUARDED_BY(mu_);
  std::atomic<bool> drainPosted_{false};
  // Posts a drain of the inbox to its worker, when there is one.
  void postDrain();
  std::shared_ptr<Changes> changes_;
  std::unique_ptr<TaskGroup> workingWG_;  // last: its tasks use the members above
};

}  // namespace tarvo::kinds::persistent_sender

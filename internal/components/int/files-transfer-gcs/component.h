// The "files-transfer-gcs" component: single files moved between the robot
// and cloud object storage through pre-signed URLs that every request brings,
// as transfers of the transfer manager.
//
// Services (hidden, under the instance name): "transfers/downloads/start",
// "transfers/uploads/start", "transfers/downloads/stop",
// "transfers/uploads/stop". Topics: "transfers/downloads" and
// "transfers/uploads", the progress of every work item by its id, sent once a
// second and whenever the set of work items changes (an empty object when
// there is none); each topic is defined by its first publication.
//
// A start request becomes a work item with the id "<id> (<uuid>)"; a second
// request for a local path already in transfer (either direction) is ignored.
// The transfer manager runs the item's attempts on its own tasks, retries a
// failed one (12 retries, 5 s to 600 s apart) and may interrupt a chunked
// upload; every attempt starts from the first byte. Attempts hold what they
// use (the work item, the logger, the byte counter) by shared ownership, so
// one that is still running when the component has stopped, or is gone, stays
// sound; its bytes are then no longer counted.
//
// An older-generation component on the lifecycle base; its only setting is "name".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/files-transfer-gcs/work_item.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::files_transfer_gcs {

inline constexpr const char* kKind = "files-transfer-gcs";
inline constexpr std::string_view kDownloadsTopic = "transfers/downloads";
inline constexpr std::string_view kUploadsTopic = "transfers/uploads";
inline constexpr std::int64_t kTransferRetries = 12;
inline constexpr std::chrono::seconds kTransferBackoffMin{5};
inline constexpr std::chrono::seconds kTransferBackoffMax{600};

// Settings: "name", the instance name (the kind when absent or empty).
struct Settings {
  std::string name;
};

const settings::Spec<Settings>& SettingsSpec();

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultNetworker {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  std::string Root() override { return DefaultSourcer::Root(); }

  // The ids of the work items listed now.
  std::vector<std::string> WorkItemIDs();

  // The service handlers, as the services call them: the empty result or the
  // error the caller receives.
  Status startTransferCB(bool upload, std::string_view payload);
  Status stopTransferCallback(std::string_view kind, std::string_view payload);

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  class byteRelay;
  struct runState;

  void createCallableDefinition(const std::string& service, bool start, bool upload);
  // True when the item was stored; false for a duplicate local path.
  bool addWorkItem(const std::shared_ptr<filesWorkItem>& item);
  void removeWorkItem(const std::string& id);
  Status enqueueTransferItem(const std::shared_ptr<filesWorkItem>& item);
  void sendWorkItemUpdate();
  void sendMessage(const std::string& topic, const std::string& schema, const nlohmann::json& value);
  std::shared_ptr<runState> currentRun();
  void endRun();

  const std::shared_ptr<byteRelay> counter_;

  // Guards workItems_ and run_.
  core::Mutex lock_;
  std::map<std::string, std::shared_ptr<filesWorkItem>> workItems_ TARVO_GUARDED_BY(lock_);
  std::shared_ptr<runState> run_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::kinds::files_transfer_gcs

// The flow resource manager: holds the flow definitions the agent knows and
// keeps their files in the flow resource folder. Every file a definition
// references and the folder lacks is downloaded once (one request per
// digest) as a transfer, retried without limit; a download is written only
// when its body's SHA-256 matches the digest, through a hidden temporary
// file renamed onto its name, so no reader ever sees a half-written or
// wrong file under a digest's name. Validation (after every folder change
// the watcher reports, every update and every removal) deletes files no
// definition references or whose content does not match, and cancels
// downloads no longer wanted. The readiness of every definition is
// published once per second on "flows/<id>".
//
// Only digests of 64 lower-case hexadecimal characters are taken: a
// resource with any other "hash" is never downloaded, read or ready, since
// the digest becomes a file name in the folder.
//
// Locks: defsLock_ before prefetchLock_ when both are held; the download
// callback takes only prefetchLock_; no lock is held across file work,
// transfers or sourcer calls except the status computation, which lists
// the folder under defsLock_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/types/flow_records.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/http/helper.h"

namespace tarvo::filehelpers {
class FileWatcher;
}

namespace tarvo::flow::engine::resource {

// A download that receives nothing for this long (from its start, or since
// its last bytes) is given up; the transfer tries again later.
inline constexpr std::chrono::seconds kDownloadStallTimeout{30};

// Makes the HTTP helper of one download attempt.
using NewClientFunc = std::function<std::shared_ptr<http::Helper>(const logging::Logger& log)>;

// The JSON text of a status record.
std::string FlowDefinitionStatusJSON(const types::FlowDefinitionStatus& status);

// The URL of a content link: "http…" unchanged, else the REST address with
// one trailing "/" dropped, joined to the link with one "/".
std::string ResolveContentLink(const std::string& rest, const std::string& link);

class Manager final : public types::FlowResourceManager {
 public:
  // Makes sure the folder exists and watches it. ctx carries the registry
  // (Paths, PlatformURI, Auther, TransferManager, Instrumentation).
  static Result<std::shared_ptr<Manager>> NewManager(const Context& ctx, embedded_types::DefaultSourcer* sourcer,
                                                     const logging::Logger& log, tarvo::types::v1::ComponentUID uid,
                                                     NewClientFunc new_client);
  ~Manager() override;

  // Replaces (merge off) or adds to (merge on) the held definitions. A null
  // definition fails with "definition for id '<id>' is null" and nothing is
  // stored.
  Status UpdateFlowDefinitions(const std::map<std::string, definition::DefinitionPtr>& defs, bool merge);

  std::shared_ptr<types::StoredFlowDefinition> GetDefinition(const std::string& id) override;
  std::vector<std::string> GetDefinitionIdentifiers() override;
  std::optional<types::FlowDefinitionStatus> GetDefinitionStatus(const std::string& id) override;
  Status RemoveDefinition(const std::string& id) override;
  // Runs the loop (watcher events, the 1 s status tick) until Stop.
  void Start() override;
  void Stop() override;
  void ValidateResources() override;

  // The folder's path.
  const std::string& Folder() const { return folder_; }

 private:
  struct PrefetchResource {
    std::string data;
    std::string hash;
    std::string uri;
  };
  struct PrefetchRequest {
    PrefetchResource res;
    Context ctx;
    CancelFunc cancel;
  };
  using RequestPtr = std::shared_ptr<PrefetchRequest>;

  Manager(const Context& ctx, embedded_types::DefaultSourcer* sourcer, const logging::Logger& log,
          tarvo::types::v1::ComponentUID uid, NewClientFunc new_client);

  Status CreateResourceDirectoryIfNotExists();
  Result<std::shared_ptr<filehelpers::FileWatcher>> CreateDirectoryWatcher();
  RequestPtr CreatePrefetchRequest(const Context& ctx, const PrefetchResource& res);
  void AttemptPrefetch(const RequestPtr& request);
  Status DownloadItem(const Context& ctx, const logging::Logger& log, const RequestPtr& request,
                      const std::string& url);
  void Instrument();
  void CancelOutdatedPrefetches(const std::map<std::string, PrefetchResource>& wanted);
  // The status of the resources, and whether the folder could be listed.
  std::pair<types::FlowDefinitionStatus, bool> ComputeStatus(const std::map<std::string, definition::Resource>& res);
  void UpdateStatusTopics();
  std::string StatusSchema(const std::string& id) const;

  const Context ctx_;
  embedded_types::DefaultSourcer* const sourcer_;
  const logging::Logger log_;
  const tarvo::types::v1::ComponentUID uid_;
  const NewClientFunc newClient_;
  const std::string folder_;

  core::SharedMutex defsLock_;
  std::map<std::string, definition::DefinitionPtr> defs_ TARVO_GUARDED_BY(defsLock_);
  core::SharedMutex prefetchLock_;
  std::map<std::string, RequestPtr> prefetch_ TARVO_GUARDED_BY(prefetchLock_);

  core::Mutex watcherLock_;
  std::shared_ptr<filehelpers::FileWatcher> watcher_ TARVO_GUARDED_BY(watcherLock_);

  Context resourceCtx_;
  CancelFunc resourceCancel_;
  // Last: invalidated first. The transfer callbacks hold its references, so
  // an attempt the transfer manager runs later does not keep the manager.
  core::WeakFactory<Manager> weak_{this};
};

}  // namespace tarvo::flow::engine::resource

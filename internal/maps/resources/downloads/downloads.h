// Downloads of static map and asset files from the platform.
//
// The Downloader fetches one file from the platform's REST service with the
// robot's bearer token, and hands each download to the agent's transfer
// manager as one transfer (retried without limit, 100 ms to 60 s apart); it
// starts no task of its own. A File is one managed file of the "maps" or
// "assets" directory: its hash (the file name), its remote URI and its
// status, with an asynchronous download.
//
// A download is written to a temporary file beside the target and renamed
// onto it only when the whole body has arrived, so the target only ever
// holds a complete file, and a failed or cancelled download leaves no file.
// Its size is bounded: a Content-Length above the limit is refused before
// anything is written, and the body is cut off once it passes the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/http/helper.h"

namespace tarvo::maps::resources::downloads {

// The default bound on one downloaded file.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{8} << 30;

// Makes the HTTP helper of one download.
using NewClientFunc = std::function<std::shared_ptr<http::Helper>(const logging::Logger& log)>;

// A download job: runs on a worker task of the transfer manager with the
// transfer's run context.
using Job = std::function<Status(const Context& ctx)>;

class Downloader : public std::enable_shared_from_this<Downloader> {
 public:
  // ctx is the component's context (its registry holds the platform's
  // addresses and the transfer manager); the robot identity is asked of the
  // Auther once, here.
  static Result<std::shared_ptr<Downloader>> New(const Context& ctx, const std::shared_ptr<auth::Auther>& auther,
                                                 logging::Logger log, NewClientFunc newClient,
                                                 std::uint64_t maxBytes = kDefaultMaxDownloadBytes);

  // Cancels every queued or running transfer once.
  void ClearAll();
  // Cancels the key's transfer, if there is one.
  void Dequeue(const std::string& key);
  // Fetches the source into the target: "source URI is not set", "target
  // URI is not set", "robot has an invalid token" (nothing is sent), or
  // "network request failed with '<code>' status code".
  Status Download(const Context& ctx, const std::string& source, const std::string& target);
  // Queues the job as one transfer named by the key, replacing the key's
  // earlier entry.
  Status Enqueue(const std::string& key, Job job);
  const logging::Logger& Log() const { return log_; }
  // The REST address followed by "/graphs/projects/" and the project id.
  std::string ProjectURI() const;
  // The number of transfers the downloader tracks.
  std::size_t Pending();

 private:
  Downloader(const Context& ctx, std::shared_ptr<auth::RobotIdentity> identity, logging::Logger log,
             NewClientFunc newClient, std::uint64_t maxBytes);
  void forget(const std::string& key, const std::shared_ptr<void>& token);

  const Context ctx_;
  const logging::Logger log_;
  const std::shared_ptr<auth::RobotIdentity> identity_;
  const NewClientFunc newClient_;
  const std::uint64_t maxBytes_;

  struct Entry {
    CancelFunc cancel;
    std::shared_ptr<void> token;  // tells this entry from a later one of the key
  };
  core::Mutex transferLock_;
  std::map<std::string, Entry> transfers_ TARVO_GUARDED_BY(transferLock_);
  // Forgets each transfer when it ends, on the task that ends it.
  core::DoneWatchers watchers_;
};

enum FileStatus : int {
  StatusAbsent = 0,       // not on disk, or its download failed
  StatusDownloading = 1,  // a download is queued or running
  StatusReady = 2,        // on disk
};

// Called with the download's outcome once it has run; its result is the
// transfer's.
using CompletionHandler = std::function<Status(const Status& downloaded)>;

class File : public std::enable_shared_from_this<File> {
 public:
  // The file named by the hash in the directory; "invalid <what> hash ..."
  // for a hash that is no map hash. Ready when a regular file is there.
  static Result<std::shared_ptr<File>> New(const Context& parent, std::string_view what, const std::string& hash,
                                           const std::string& dir, std::string remoteURI);

  // Cancels the download, marks the file absent and deletes it (a missing
  // file is no error).
  tarvo::Status Delete();
  // Starts the download unless one is queued or running or the file is
  // ready; fails only when the download could not be queued ("failed to
  // enqueue download for file: <hash>: <cause>").
  tarvo::Status DownloadAsync(const std::shared_ptr<Downloader>& downloader, CompletionHandler handler);
  const std::string& Hash() const { return hash_; }
  const std::string& LocalURI() const { return localURI_; }
  const std::string& RemoteURI() const { return remoteURI_; }
  FileStatus Status();

 private:
  File(const Context& parent, std::string hash, std::string localURI, std::string remoteURI, FileStatus status);

  const Context parent_;
  const std::string hash_;
  const std::string localURI_;
  const std::string remoteURI_;
  core::SharedMutex statusLock_;
  FileStatus status_ TARVO_GUARDED_BY(statusLock_);
  std::function<void()> cancelDownload_ TARVO_GUARDED_BY(statusLock_);
};

}  // namespace tarvo::maps::resources::downloads

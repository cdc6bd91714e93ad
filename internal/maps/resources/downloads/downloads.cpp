/*
 * Fetches files over HTTP into a local directory and tracks whether each one is absent,
 * downloading or ready. A File queues a job with the Downloader under its hash, the transfer
 * manager runs it, and the job calls back into Downloader::Download, which streams the body to
 * disk. The job then records the outcome in the File and passes it to the completion handler,
 * whose result decides whether the transfer is complete. Where both locks are needed, a File's
 * statusLock_ is taken before the Downloader's transferLock_; keep that order.
 */
#include "internal/maps/resources/downloads/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/maps/resources/resources.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::maps::resources::downloads {

namespace fs = std::filesystem;
namespace tm = transfer_manager;

namespace {

// Bounds of the wait between two tries of one transfer.
constexpr std::chrono::milliseconds kMinBackoff{100};
constexpr std::chrono::seconds kMaxBackoff{60};

// Uses lstat, so a symbolic link does not count, even when it points to a regular file.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Downloader::Downloader(const Context& ctx, std::shared_ptr<auth::RobotIdentity> identity, logging::Logger log,
                       NewClientFunc newClient, std::uint64_t maxBytes)
    : ctx_(ctx),
      log_(std::move(log)),
      identity_(std::move(identity)),
      newClient_(std::move(newClient)),
      maxBytes_(maxBytes) {}

Result<std::shared_ptr<Downloader>> Downloader::New(const Context& ctx, const std::shared_ptr<auth::Auther>& auther,
                                                    logging::Logger log, NewClientFunc newClient,
                                                    std::uint64_t maxBytes) {
  if (auther == nullptr) {
    return Fail("no robot identity service");
  }
  auto id = auther->GetID();
  if (!id) {
    return std::unexpected(id.error());
  }
  // The object must be owned by a shared_ptr, since Enqueue calls weak_from_this.
  return std::shared_ptr<Downloader>(new Downloader(ctx, *id, std::move(log), std::move(newClient), maxBytes));
}

std::string Downloader::ProjectURI() const {
  auto registry = dependency::FromContext(ctx_);
  auto platform = registry == nullptr ? nullptr : dependency::GetFromRegistry<types::PlatformURI>(*registry);
  std::string rest;
  if (platform != nullptr) {
    const url::URL u = platform->REST();
    rest = (u.Scheme.empty() ? std::string("https") : u.Scheme) + "://" + u.Host + u.Path;
  }
  return rest + "/graphs/projects/" + (identity_ != nullptr ? identity_->ProjectID() : std::string());
}

std::size_t Downloader::Pending() {
  const core::MutexLock lock(transferLock_);
  return transfers_.size();
}

// Removes the entry only if it still belongs to the transfer that holds this token. When a key is
// queued again, the replaced transfer ends later, and without the comparison its watcher would
// erase the newer entry. The tokens are compared by address; the int inside has no meaning.
void Downloader::forget(const std::string& key, const std::shared_ptr<void>& token) {
  const core::MutexLock lock(transferLock_);
  if (auto it = transfers_.find(key); it != transfers_.end() && it->second.token == token) {
    transfers_.erase(it);
  }
}

// Queues a job under a key, with at most one tracked transfer per key: a new one replaces and
// cancels the old one.
Status Downloader::Enqueue(const std::string& key, Job job) {
  auto registry = dependency::FromContext(ctx_);
  auto transfers = registry == nullptr ? nullptr : dependency::GetFromRegistry<tm::TransferManager>(*registry);
  if (transfers == nullptr) {
    return Fail("no transfer manager in the registry");
  }
  auto [tctx, cancel] = WithCancel(ctx_);
  auto token = std::make_shared<int>(0);
  std::optional<CancelFunc> replaced;
  {
    const core::MutexLock lock(transferLock_);
    if (auto it = transfers_.find(key); it != transfers_.end()) {
      replaced = it->second.cancel;
    }
    // Stored before the transfer manager sees the job, so a Dequeue that comes right after can
    // already cancel it.
    transfers_[key] = Entry{cancel, token};
  }
  // Runs after the lock is released, so that anything set off by the cancel can take transferLock_
  // itself.
  if (replaced) {
    (*replaced)();
  }
  // Turns the job's status into a transfer outcome: success completes it, cancellation ends it,
  // and other errors are passed on unchanged for another try.
  tm::TransferCB run = [job = std::move(job)](const Context& ctx, const tm::TransferConstraints&, const std::any&,
                                              tm::TransferProgressFn) -> tm::TransferRunOutcome {
    Status done = job(ctx);
    if (done) {
      return {tm::TransferRunResult::Complete(), Ok()};
    }
    if (ctx.done() || done.error().is(core::ErrCanceled)) {
      // Cancelled: the transfer ends and is not tried again.
      return {tm::TransferRunResult(), Fail(Error(tm::ErrTransferCancelled, "", done.error()))};
    }
    return {tm::TransferRunResult(), done};
  };
  auto item = transfers->Enqueue(tctx, key, tm::NewTransferCharacteristics(std::string(tm::TransferDirectionDownload)),
                                 std::move(run), {tm::WithRetries(-1), tm::WithBackoff(kMinBackoff, kMaxBackoff)});
  // The entry was stored ahead of this call, so it has to be taken back. A transfer it replaced
  // stays cancelled.
  if (!item) {
    forget(key, token);
    return std::unexpected(item.error());
  }
  // Held weakly, so a watcher waiting for a long transfer does not keep the Downloader alive.
  std::weak_ptr<Downloader> self = weak_from_this();
  watchers_.Watch((*item)->Done(), [self, key, token] {
    if (auto d = self.lock()) {
      d->forget(key, token);
    }
  });
  return Ok();
}

// Does nothing for an unknown key. The entry is erased first and cancelled once the lock is free.
void Downloader::Dequeue(const std::string& key) {
  std::optional<CancelFunc> cancel;
  {
    const core::MutexLock lock(transferLock_);
    if (auto it = transfers_.find(key); it != transfers_.end()) {
      cancel = it->second.cancel;
      transfers_.erase(it);
    }
  }
  if (cancel) {
    (*cancel)();
  }
}

void Downloader::ClearAll() {
  std::map<std::string, Entry> old;
  {
    const core::MutexLock lock(transferLock_);
    // The swap empties the table in one step, so the cancels run without the lock. Transfers
    // queued meanwhile enter the new table and are not cancelled.
    old.swap(transfers_);
  }
  for (auto& [key, entry] : old) {
    entry.cancel();
  }
}

Status Downloader::Download(const Context& ctx, const std::string& source, const std::string& target) {
  log_.trace("downloading file...", {{"source", source}, {"target", target}});
  if (source.empty()) {
    return Fail("source URI is not set");
  }
  if (target.empty()) {
    return Fail("target URI is not set");
  }
  // Read on each call, so a later try uses the token the identity holds at that time.
  const std::string token = identity_ != nullptr ? identity_->Token() : std::string();
  if (token.empty()) {
    return Fail("robot has an invalid token");
  }
  const fs::path path(target);
  filehelpers::AtomicWriteOptions options;
  // For a target "/maps/abc" the temporary is "/maps/.abc.download".
  options.mode = 0664;
  // One temporary per target, beside it; removed when the write fails.
  options.temporary = (path.parent_path() / fmt::format(".{}.download", path.filename().string())).string();
  options.remove_temporary_on_failure = true;
  auto helper = newClient_(log_);
  Status got = helper->Get(
      ctx, source,
      [&](http::Response& response) -> Status {
        if (response.StatusCode < 200 || response.StatusCode > 299) {
          return Fail("network request failed with '{}' status code", response.StatusCode);
        }
        if (response.Body == nullptr) {
          return Fail("network request gave no body");
        }
        // Refuses an oversized body by its declared length before anything is written. The reader
        // below still counts the bytes, as the header need not match what arrives.
        if (http::GetContentLengthFromResponseHeaders(response) > maxBytes_) {
          return Fail("download of {} bytes is larger than the limit of {} bytes",
                      http::GetContentLengthFromResponseHeaders(response), maxBytes_);
        }
        std::uint64_t total = 0;
        auto read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
          // Checked before each chunk, so a cancel stops a long body at the next read.
          if (ctx.done()) {
            return std::unexpected(ctx.status().error());
          }
          auto got = response.Body->Read(buf, n);
          if (!got) {
            return got;
          }
          total += *got;
          // A body of exactly maxBytes_ passes. With a limit of 10, chunks of 6 and 4 are
          // accepted, and one more byte makes 11 and fails the write.
          if (total > maxBytes_) {
            return Fail("download is larger than the limit of {} bytes", maxBytes_);
          }
          return got;
        };
        return filehelpers::WriteFileAtomically(target, read, options);
      },
      {http::WithHeader("Content-Type", "application/json"), http::WithHeader("Authorization", "Bearer " + token)});
  // A request can fail before the writer starts, in which case a temporary left by an earlier run
  // would remain. The result of unlink is ignored because there is often nothing to remove.
  if (!got) {
    ::unlink(options.temporary.c_str());
    return got;
  }
  log_.trace("successfully completed file download", {{"source", source}, {"target", target}});
  return Ok();
}

File::File(const Context& parent, std::string hash, std::string localURI, std::string remoteURI, FileStatus status)
    : parent_(parent),
      hash_(std::move(hash)),
      localURI_(std::move(localURI)),
      remoteURI_(std::move(remoteURI)),
      status_(status) {}

Result<std::shared_ptr<File>> File::New(const Context& parent, std::string_view what, const std::string& hash,
                                        const std::string& dir, std::string remoteURI) {
  // Checked first because the hash becomes the file name under dir.
  if (auto valid = ValidateMapHash(what, hash); !valid) {
    return std::unexpected(valid.error());
  }
  std::string local = (fs::path(dir) / hash).string();
  // A file already on disk starts as ready, so DownloadAsync will not fetch it again.
  const FileStatus status = isRegularFile(local) ? StatusReady : StatusAbsent;
  return std::shared_ptr<File>(new File(parent, hash, std::move(local), std::move(remoteURI), status));
}

FileStatus File::Status() {
  const core::ReaderLock lock(statusLock_);
  return status_;
}

// Returns once the job is queued. If the file is already ready or downloading it returns Ok and
// the handler is not called. The lock is held to the end, so a job that starts at once waits
// before writing its status; otherwise its result could be overwritten by StatusDownloading below.
Status File::DownloadAsync(const std::shared_ptr<Downloader>& downloader, CompletionHandler handler) {
  const core::WriterLock lock(statusLock_);
  if (status_ == StatusDownloading || status_ == StatusReady) {
    downloader->Log().trace("skip file download", {{"hash", hash_}});
    return Ok();
  }
  auto [dctx, cancel] = WithCancel(parent_);
  std::weak_ptr<File> self = weak_from_this();
  // The job holds the File weakly, so a queued download does not keep it alive. It watches two
  // contexts: ctx belongs to the transfer, dctx to this request and the File's parent.
  Job job = [self, dctx, downloader, handler = std::move(handler)](const Context& ctx) -> tarvo::Status {
    auto file = self.lock();
    // This early exit does not call the handler.
    if (file == nullptr || dctx.done()) {
      if (file != nullptr) {
        const core::WriterLock lock(file->statusLock_);
        file->status_ = StatusAbsent;
      }
      return Fail("download was canceled before it started");
    }
    tarvo::Status downloaded = downloader->Download(ctx, file->remoteURI_, file->localURI_);
    {
      const core::WriterLock lock(file->statusLock_);
      // Delete cancels dctx under the same lock. It therefore either comes before this check, and
      // the file is removed here, or comes after the status is set and removes the file itself.
      if (downloaded && dctx.done()) {
        // Deleted while the last bytes came: what arrived goes too.
        ::unlink(file->localURI_.c_str());
        downloaded = Fail("download was canceled");
      }
      // After a failed try the status is absent, even if another try follows. A DownloadAsync in
      // that gap queues a new job, and Enqueue cancels the one still held under the hash.
      file->status_ = downloaded ? StatusReady : StatusAbsent;
    }
    // The handler's result becomes the job's, so an error from it makes the transfer fail even
    // when the download succeeded.
    return handler(downloaded);
  };
  // On failure status_ is left as it was, so the caller can simply ask again.
  if (auto queued = downloader->Enqueue(hash_, std::move(job)); !queued) {
    cancel();
    return Fail(queued.error(), "failed to enqueue download for file: {}", hash_);
  }
  std::weak_ptr<Downloader> weakDownloader = downloader;
  // Cancels both contexts: Dequeue stops the transfer, and cancel marks this request so that the
  // job sees it in dctx.
  cancelDownload_ = [weakDownloader, hash = hash_, cancel] {
    if (auto d = weakDownloader.lock()) {
      d->Dequeue(hash);
    }
    cancel();
  };
  status_ = StatusDownloading;
  return Ok();
}

// Cancels a download in progress before removing the file. A file that does not exist counts as
// deleted, and the status is absent even when unlink fails.
Status File::Delete() {
  const core::WriterLock lock(statusLock_);
  if (cancelDownload_) {
    cancelDownload_();
    cancelDownload_ = nullptr;
  }
  status_ = StatusAbsent;
  if (::unlink(localURI_.c_str()) != 0 && errno != ENOENT) {
    return Fail("failed to delete file {}: {}", localURI_, std::generic_category().message(errno));
  }
  return Ok();
}

}  // namespace tarvo::maps::resources::downloads

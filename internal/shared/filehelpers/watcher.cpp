#include "internal/shared/filehelpers/watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/filehelpers/polling_watcher.h"

namespace tarvo::filehelpers {

std::string FileOperation::String() const {
  static constexpr std::pair<FileOperation, std::string_view> kNames[] = {
      {FileOperation::CREATE, "CREATE"}, {FileOperation::WRITE, "WRITE"}, {FileOperation::REMOVE, "REMOVE"},
      {FileOperation::RENAME, "RENAME"}, {FileOperation::CHMOD, "CHMOD"},
  };
  std::string out;
  for (const auto& [op, name] : kNames) {
    if (Contains(op)) {
      if (!out.empty()) {
        out += '|';
      }
      out += name;
    }
  }
  return out;
}

namespace {

// The process as it was loaded. A process forked from it (a test's child that
// carries on to crash on purpose) has none of its threads: neither the shared
// listing thread nor the timer thread that makes a shared watcher due, and a
// lock one of them held at the fork stays held. Watchers made there list on
// threads of their own.
const pid_t kLoadedPid = ::getpid();

bool InForkedProcess() { return ::getpid() != kLoadedPid; }

}  // namespace

struct FileWatcher::Impl {
  Impl(FileWatcher& owner, const Context& ctx, logging::Logger log, ErrorHandler on_error, EventHandler on_event)
      : owner(owner),
        log(std::move(log)),
        on_error(std::move(on_error)),
        on_event(std::move(on_event)),
        pollers(ctx) {
    auto [c, cancel] = WithCancel(Context::Background());
    stop_ctx = c;
    stop = cancel;
  }

  void RunLoop();
  // The sink of the poller: what a listing found goes to the user.
  PollingWatcher::Sink MakeSink();
  bool Deliver(const Context& ctx, Change change);
  void WaitForPath(const std::string& path, bool recursive, std::uint64_t id, const Context& ctx);
  Status Announce(const std::string& path, const Context& ctx);
  Status Walk(const std::string& path, const std::map<std::string, FileStatus>& known, const Context& ctx);

  FileWatcher& owner;
  logging::Logger log;
  ErrorHandler on_error;  // none: errors go to Error()
  EventHandler on_event;  // none: events go to Event()
  PollingWatcher watcher;
  // Ends at Close: bounds the sends to the user.
  Context stop_ctx;
  CancelFunc stop;

  struct Waiting {
    std::uint64_t id;
    CancelFunc cancel;
  };
  core::Mutex waiting_mu;  // never held while waiting on a channel
  std::map<std::string, Waiting> waiting TARVO_GUARDED_BY(waiting_mu);
  std::uint64_t next_id TARVO_GUARDED_BY(waiting_mu) = 0;
  TaskGroup pollers;  // one task per missing path; ends with the watcher's context

  std::once_flag closed;
  // The watcher's one thread: it lists the paths after each change and
  // hands what changed to the user. None when both handlers are given: the
  // process's shared listing thread then lists and calls them.
  std::unique_ptr<Task> run;
};

std::unique_ptr<FileWatcher> FileWatcher::NewFileWatcher(const Context& ctx, logging::Logger log,
                                                         Duration polling_interval,
                                                         Duration non_existent_polling_interval,
                                                         ErrorHandler on_error, EventHandler on_event) {
  if (polling_interval < kMinPollingInterval) {
    log.warn(
        "unsupported polling interval; the minimum polling interval is 100ms; using default polling interval of "
        "100ms",
        {{"pollingInterval", static_cast<std::int64_t>(polling_interval.count())}});
    polling_interval = kMinPollingInterval;
  }
  if (non_existent_polling_interval < polling_interval) {
    log.warn(
        "unsupported non-existent polling interval; must be larger or equal to polling interval; using default "
        "polling interval of 5s",
        {{"nonExistentPollingInterval", static_cast<std::int64_t>(non_existent_polling_interval.count())}});
    non_existent_polling_interval = kDefaultNonExistentPollingInterval;
  }
  return std::make_unique<FileWatcher>(Private{}, ctx, std::move(log), polling_interval,
                                       non_existent_polling_interval, std::move(on_error), std::move(on_event));
}

FileWatcher::FileWatcher(Private, const Context& ctx, logging::Logger log, Duration polling, Duration non_existent,
                         ErrorHandler on_error, EventHandler on_event)
    : polling_interval_(polling),
      non_existent_polling_interval_(non_existent),
      impl_(std::make_unique<Impl>(*this, ctx, std::move(log), std::move(on_error), std::move(on_event))) {
  if (impl_->on_error && impl_->on_event && !InForkedProcess()) {
    // Nothing waits for the user: the listing can share the process's thread.
    impl_->log.trace("started file watcher run loop", {{"pollingInterval", duration::Format(polling_interval_)}});
    if (auto st = impl_->watcher.StartShared(polling_interval_, impl_->MakeSink()); !st) {
      impl_->log.error("error starting file watcher polling loop", {{"err", st.error()}});
    }
    return;
  }
  impl_->run = std::make_unique<Task>(Context::Background(), "file-watcher", [this](const Context&) { impl_->RunLoop(); });
}

FileWatcher::~FileWatcher() { Close(); }

PollingWatcher::Sink FileWatcher::Impl::MakeSink() {
  return [this](const Context& ctx, PollItem item) {
    if (auto* err = std::get_if<core::Error>(&item)) {
      if (stop_ctx.done()) {
        return false;
      }
      if (on_error) {
        on_error(*err);
        return true;
      }
      return owner.errors_.send(ctx, std::move(*err));
    }
    return Deliver(ctx, std::get<Change>(std::move(item)));
  };
}

void FileWatcher::Impl::RunLoop() {
  log.trace("started file watcher run loop",
            {{"pollingInterval", duration::Format(owner.polling_interval_)}});
  // The listing and the delivery share this thread: a listing's changes go
  // to the user one by one, each send waiting until the user takes it.
  if (auto st = watcher.Start(owner.polling_interval_, MakeSink()); !st) {
    log.error("error starting file watcher polling loop", {{"err", st.error()}});
  }
  log.trace("stopped file watcher run loop");
  owner.events_.close();
  owner.errors_.close();
}

bool FileWatcher::Impl::Deliver(const Context& ctx, Change change) {
  if (IsHiddenFile(change.path)) {
    return true;
  }
  auto send = [&](FileEvent ev) {
    if (stop_ctx.done()) {
      return false;
    }
    if (on_event) {
      on_event(std::move(ev));
      return true;
    }
    return owner.events_.send(ctx, std::move(ev));
  };
  switch (change.kind) {
    case ChangeKind::kMove:  // a move is reported as a rename
    case ChangeKind::kRename: {
      const std::string name = change.info ? change.info->name : files::BaseName(change.path);
      return send(FileEvent{std::nullopt, FileOperation::RENAME, change.old_path, name}) &&
             send(FileEvent{std::move(change.info), FileOperation::CREATE, change.path, name});
    }
    case ChangeKind::kCreate:
      return send(FileEvent{std::move(change.info), FileOperation::CREATE, change.path, ""});
    case ChangeKind::kWrite:
      return send(FileEvent{std::move(change.info), FileOperation::WRITE, change.path, ""});
    case ChangeKind::kRemove:
      return send(FileEvent{std::move(change.info), FileOperation::REMOVE, change.path, ""});
    case ChangeKind::kChmod:
      return send(FileEvent{std::move(change.info), FileOperation::CHMOD, change.path, ""});
  }
  return true;
}

Status FileWatcher::Add(const std::string& given, bool recursive) {
  if (given.empty()) {
    return Fail("path is empty");
  }
  const std::string path = files::CleanPath(given);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    return impl_->watcher.Add(path, recursive);
  }
  const int err = errno;
  if (err != ENOENT) {
    return Fail(files::PathError("stat", path, err));
  }

  impl_->log.trace("path does not yet exist", {{"path", path}});
  const core::MutexLock lock(impl_->waiting_mu);
  if (impl_->waiting.contains(path)) {
    impl_->log.trace("path is already being watched", {{"path", path}});
    return Ok();
  }
  auto [ctx, cancel] = WithCancel(impl_->pollers.context());
  const std::uint64_t id = ++impl_->next_id;
  impl_->waiting.emplace(path, Impl::Waiting{id, cancel});
  impl_->pollers.spawn([impl = impl_.get(), path, recursive, id, ctx = ctx](const Context&) {
    impl->WaitForPath(path, recursive, id, ctx);
  });
  return Ok();
}

void FileWatcher::Impl::WaitForPath(const std::string& path, bool recursive, std::uint64_t id, const Context& ctx) {
  while (ctx.wait_for(owner.non_existent_polling_interval_)) {
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const int err = exists ? 0 : errno;
    const std::string err_text = err == 0 ? "" : files::SystemErrorText(err);
    log.trace("checking if path exists",
              {{"exists", exists}, {"err", err == 0 ? logging::FieldValue(nullptr) : err_text}, {"path", path}});
    if (!exists && err == ENOENT) {
      continue;
    }
    {
      // Forget the path, unless Remove or Close got there first.
      const core::MutexLock lock(waiting_mu);
      auto it = waiting.find(path);
      if (ctx.done() || it == waiting.end() || it->second.id != id) {
        return;
      }
      waiting.erase(it);
    }
    if (!exists) {
      log.error("failed to check if path exists", {{"err", files::PathError("stat", path, err)}, {"path", path}});
      return;
    }
    log.trace("path now exists", {{"path", path}});
    if (auto st2 = owner.Add(path, recursive); !st2) {
      log.error("failed to add path", {{"err", st2.error()}, {"path", path}});
    }
    if (auto st2 = Announce(path, ctx); !st2) {
      log.error("failed to trigger events for path", {{"err", st2.error()}, {"path", path}});
    }
    return;
  }
}

// Reports CREATE for a path that has just appeared and for what it holds, as
// far as the poller watches it, by feeding the changes through the poller's
// own output.
Status FileWatcher::Impl::Announce(const std::string& path, const Context& ctx) {
  const std::map<std::string, FileStatus> known = watcher.WatchedFiles();
  if (!watcher.WaitStarted(ctx)) {
    return Ok();  // closing
  }
  return Walk(path, known, ctx);
}

Status FileWatcher::Impl::Walk(const std::string& path, const std::map<std::string, FileStatus>& known,
                               const Context& ctx) {
  auto it = known.find(path);
  if (it == known.end()) {
    return Ok();
  }
  if (!watcher.Feed(ctx, Change{ChangeKind::kCreate, path, {}, it->second})) {
    return Ok();  // closing
  }
  if (!it->second.is_dir) {
    return Ok();
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    return Fail("open {}: {}", path, files::SystemErrorText(errno));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto st = Walk(files::JoinPath(path, name), known, ctx); !st) {
      return st;
    }
  }
  return Ok();
}

Status FileWatcher::Remove(const std::string& given, bool recursive) {
  const std::string path = files::CleanPath(given);
  {
    const core::MutexLock lock(impl_->waiting_mu);
    if (auto it = impl_->waiting.find(path); it != impl_->waiting.end()) {
      impl_->log.trace("canceling non-existent path watcher", {{"path", path}});
      it->second.cancel();
      impl_->waiting.erase(it);
      return Ok();
    }
  }
  return impl_->watcher.Remove(path, recursive);
}

void FileWatcher::Close() {
  std::call_once(impl_->closed, [this] {
    impl_->log.trace("stopping file watcher...");
    impl_->stop();
    impl_->watcher.Close();
    if (!impl_->run) {
      impl_->log.trace("stopped file watcher run loop");  // the shared listing thread lists no more for it
    }
    {
      const core::MutexLock lock(impl_->waiting_mu);
      for (auto& [path, waiting] : impl_->waiting) {
        waiting.cancel();
      }
      impl_->waiting.clear();
    }
    impl_->pollers.stop();
    impl_->log.trace("stopped file watcher");
    if (impl_->run) {
      impl_->run->stop();  // the run loop's listing has ended: it closed Event and Error
    } else {
      events_.close();
      errors_.close();
    }
  });
}

}  // namespace tarvo::filehelpers

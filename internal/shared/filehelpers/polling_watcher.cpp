#include "internal/shared/filehelpers/polling_watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib/core/task.h"

namespace tarvo::filehelpers {
namespace {

bool IsBelow(const std::string& root, const std::string& path) {
  if (root == "/") {
    return path.size() > 1 && path.front() == '/';
  }
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

// True when a root added with the flag covers the path.
bool Covers(const std::string& root, bool recursive, const std::string& path) {
  if (path == root) {
    return true;
  }
  if (recursive) {
    return IsBelow(root, path);
  }
  return IsBelow(root, path) && files::DirName(path) == root;
}

FileStatus StatusOf(const std::string& path, const struct stat& st) {
  FileStatus info;
  info.name = files::BaseName(path);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mode = st.st_mode;
  info.mod_time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

}  // namespace

// The process's one listing thread for the pollers started with
// StartShared. A poller is due once, right after it starts, then one
// interval after each change its signal reports (or after each listing where
// changes are not notified); a due poller waits in the thread's queue. Like
// the change notifier, it starts with the first shared poller and is never
// destroyed, so that a poller closed during the process's exit never finds
// it gone.
class SharedPoller {
 public:
  static SharedPoller& Instance() {
    static SharedPoller* const instance = new SharedPoller();  // never destroyed: see above
    return *instance;
  }

  // Makes the poller known under a new id, which it keeps in its run.
  std::uint64_t Register(PollingWatcher* poller) {
    const core::MutexLock lock(mu_);
    const std::uint64_t id = ++next_id_;
    poller->shared_->id = id;
    pollers_.emplace(id, poller);
    return id;
  }

  // Makes the poller due at once.
  void MakeDue(std::uint64_t id) { due_.send(id); }

  // Forgets the poller; waits for a listing of it that is running, unless
  // called on the shared thread. Its timer is the caller's to stop.
  void Unregister(std::uint64_t id) {
    core::UniqueLock lock(mu_);
    pollers_.erase(id);
    armed_.erase(id);
    if (std::this_thread::get_id() != thread_id_) {
      lock.Wait(idle_, [&]() TARVO_REQUIRES(mu_) { return current_ != id; });
    }
  }

  // Makes the poller due one interval from now, unless it is already.
  void Arm(std::uint64_t id) {
    const core::MutexLock lock(mu_);
    auto it = pollers_.find(id);
    if (it == pollers_.end() || !armed_.insert(id).second) {
      return;
    }
    // The timer's callback only posts, so re-arming (which waits for a
    // callback in progress) never waits for this lock.
    PollingWatcher::SharedRun& run = *it->second->shared_;
    run.timer.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(run.interval),
                    [this, id] { due_.send(id); });
  }

 private:
  SharedPoller() : thread_([this] { Loop(); }) { thread_id_ = thread_.get_id(); }

  void Loop() {
    core::SetThreadName("file-watch");
    while (auto id = due_.receive()) {
      PollingWatcher* poller = nullptr;
      {
        const core::MutexLock lock(mu_);
        auto it = pollers_.find(*id);
        if (it == pollers_.end()) {
          continue;  // closed meanwhile
        }
        armed_.erase(*id);
        current_ = *id;
        poller = it->second;
      }
      poller->PollShared();
      {
        const core::MutexLock lock(mu_);
        current_ = 0;
      }
      idle_.notify_all();
    }
  }

  core::Mutex mu_;
  std::condition_variable_any idle_;  // a listing has ended
  std::map<std::uint64_t, PollingWatcher*> pollers_ TARVO_GUARDED_BY(mu_);
  std::set<std::uint64_t> armed_ TARVO_GUARDED_BY(mu_);  // a timer runs for them
  std::uint64_t next_id_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t current_ TARVO_GUARDED_BY(mu_) = 0;  // listing now
  Channel<std::uint64_t> due_;
  std::thread thread_;
  std::thread::id thread_id_;  // set once, before any poller is registered
};

PollingWatcher::PollingWatcher() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

PollingWatcher::~PollingWatcher() { Close(); }

Status PollingWatcher::Add(const std::string& given, bool recursive) {
  const std::string path = files::CleanPath(given);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(files::PathError("stat", path, errno));
  }
  Snapshot found;
  std::vector<Error> errors;
  const core::MutexLock lock(mu_);
  auto known = roots_.find(path);
  const bool deep = recursive || (known != roots_.end() && known->second);
  Scan(path, deep, found, errors);
  if (!errors.empty()) {
    return Fail(std::move(errors.front()));
  }
  roots_.insert_or_assign(path, deep);
  for (auto& [p, entry] : found) {
    files_.insert_or_assign(p, std::move(entry));
  }
  RaiseSignal();  // the running poll watches the new directories
  return Ok();
}

Status PollingWatcher::Remove(const std::string& given, bool recursive) {
  const std::string path = files::CleanPath(given);
  const core::MutexLock lock(mu_);
  roots_.erase(path);
  if (recursive) {
    std::erase_if(roots_, [&](const auto& root) { return IsBelow(path, root.first); });
  }
  std::erase_if(files_, [&](const auto& file) TARVO_REQUIRES(mu_) {
    return std::none_of(roots_.begin(), roots_.end(),
                        [&](const auto& root) { return Covers(root.first, root.second, file.first); });
  });
  RaiseSignal();
  return Ok();
}

void PollingWatcher::RaiseSignal() {
  std::shared_ptr<ChangeSignal> signal;
  {
    const core::MutexLock lock(state_mu_);
    signal = signal_;
  }
  if (signal) {
    signal->Raise();
  }
}

void PollingWatcher::Scan(const std::string& root, bool recursive, Snapshot& out, std::vector<Error>& errors) const {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      errors.push_back(files::PathError("stat", root, errno));
      CarryOver(root, recursive, root, out);
    }
    return;  // a watched path that is gone holds nothing until it is back
  }
  out.insert_or_assign(root, Entry{StatusOf(root, st), st.st_dev, st.st_ino});
  if (S_ISDIR(st.st_mode)) {
    ScanDirectory(root, recursive, root, out, errors);
  }
}

void PollingWatcher::ScanDirectory(const std::string& root, bool recursive, const std::string& dir, Snapshot& out,
                                   std::vector<Error>& errors) const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) {
      errors.push_back(files::PathError("open", dir, errno));
      CarryOver(root, recursive, dir, out);
    }
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  const int read_error = errno;
  ::closedir(d);
  if (read_error != 0) {
    errors.push_back(files::PathError("readdirent", dir, read_error));
    CarryOver(root, recursive, dir, out);
    return;
  }
  for (const std::string& name : names) {
    const std::string path = files::JoinPath(dir, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        errors.push_back(files::PathError("lstat", path, errno));
        if (auto old = files_.find(path); old != files_.end()) {
          out.insert_or_assign(path, old->second);
        }
      }
      continue;  // removed while the directory was read
    }
    out.insert_or_assign(path, Entry{StatusOf(path, st), st.st_dev, st.st_ino});
    if (recursive && S_ISDIR(st.st_mode)) {
      ScanDirectory(root, recursive, path, out, errors);
    }
  }
}

// A directory that cannot be read keeps what was known below it, so that a
// passing failure does not read as every entry removed and created again.
void PollingWatcher::CarryOver(const std::string& root, bool recursive, const std::string& dir, Snapshot& out) const {
  for (auto it = files_.lower_bound(dir); it != files_.end() && (it->first == dir || IsBelow(dir, it->first));
       ++it) {
    if (Covers(root, recursive, it->first)) {
      out.insert_or_assign(it->first, it->second);
    }
  }
}

std::vector<PollItem> PollingWatcher::Poll() {
  const core::MutexLock lock(mu_);
  Snapshot next;
  std::vector<Error> errors;
  for (const auto& [root, recursive] : roots_) {
    Scan(root, recursive, next, errors);
  }

  std::vector<Change> created;
  std::vector<Change> removed;
  std::vector<Change> changed;
  for (const auto& [path, entry] : next) {
    auto old = files_.find(path);
    if (old == files_.end()) {
      created.push_back(Change{ChangeKind::kCreate, path, {}, entry.info});
      continue;
    }
    const Entry& before = old->second;
    if (before.device != entry.device || before.inode != entry.inode || before.info.size != entry.info.size ||
        before.info.mod_time != entry.info.mod_time) {
      changed.push_back(Change{ChangeKind::kWrite, path, {}, entry.info});
    }
    if (before.info.mode != entry.info.mode) {
      changed.push_back(Change{ChangeKind::kChmod, path, {}, entry.info});
    }
  }
  for (const auto& [path, entry] : files_) {
    if (!next.contains(path)) {
      removed.push_back(Change{ChangeKind::kRemove, path, {}, entry.info});
    }
  }

  // A file that left one watched path and appeared under another was renamed
  // or moved: same device and inode.
  std::vector<Change> renamed;
  for (auto r = removed.begin(); r != removed.end();) {
    const Entry& gone = files_.at(r->path);
    auto c = std::find_if(created.begin(), created.end(), [&](const Change& change) {
      const Entry& appeared = next.at(change.path);
      return appeared.device == gone.device && appeared.inode == gone.inode;
    });
    if (c == created.end()) {
      ++r;
      continue;
    }
    const ChangeKind kind =
        files::DirName(r->path) == files::DirName(c->path) ? ChangeKind::kRename : ChangeKind::kMove;
    renamed.push_back(Change{kind, c->path, r->path, c->info});
    created.erase(c);
    r = removed.erase(r);
  }

  files_ = std::move(next);

  std::vector<PollItem> items;
  for (auto& c : renamed) items.emplace_back(std::move(c));
  for (auto& c : created) items.emplace_back(std::move(c));
  for (auto& c : changed) items.emplace_back(std::move(c));
  // Entries before the directories that held them.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) items.emplace_back(std::move(*it));

  // A listing error is reported when it first occurs, not at every poll.
  std::set<std::string> current;
  for (auto& e : errors) {
    std::string text = e.what();
    if (!reported_errors_.contains(text)) {
      items.emplace_back(std::move(e));
    }
    current.insert(std::move(text));
  }
  reported_errors_ = std::move(current);
  return items;
}

Status PollingWatcher::Start(std::chrono::nanoseconds interval, Sink sink) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return Fail("polling interval must be positive");
  }
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  auto signal = std::make_shared<ChangeSignal>();
  {
    const core::MutexLock lock(state_mu_);
    if (closed_) {
      return Ok();
    }
    if (polling_) {
      return Fail("polling already started");
    }
    polling_ = true;
    if (notifier != nullptr) {
      signal_ = signal;
    }
    sink_ = sink;
  }
  state_cv_.notify_all();
  Watched watched;
  bool notified = notifier != nullptr && Notify(*notifier, signal, watched);
  for (;;) {
    // Wait for a change, then the interval, so that what changes together
    // is listed together; the interval alone where changes are not notified.
    if (notified && !signal->Wait(stop_ctx_)) {
      break;
    }
    if (!stop_ctx_.wait_for(interval)) {
      break;
    }
    signal->Clear();  // what is raised from here on is listed next time
    for (auto& item : Poll()) {
      bool delivered = false;
      if (sink) {
        const core::MutexLock deliver(deliver_mu_);
        delivered = sink(stop_ctx_, std::move(item));
      } else {
        delivered = output_.send(stop_ctx_, std::move(item));
      }
      if (!delivered) {
        break;
      }
    }
    notified = notifier != nullptr && Notify(*notifier, signal, watched);
  }
  if (notifier != nullptr) {
    notifier->Forget(signal.get());
  }
  {
    const core::MutexLock lock(state_mu_);
    polling_ = false;
    signal_.reset();
    sink_ = nullptr;
  }
  state_cv_.notify_all();
  return Ok();
}

Status PollingWatcher::StartShared(std::chrono::nanoseconds interval, Sink sink) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return Fail("polling interval must be positive");
  }
  ChangeNotifier* notifier = ChangeNotifier::Shared();
  auto run = std::make_unique<SharedRun>();
  run->interval = interval;
  run->sink = sink;
  run->signal = std::make_shared<ChangeSignal>();
  run->notifier = notifier;
  {
    const core::MutexLock lock(state_mu_);
    if (closed_) {
      return Ok();
    }
    if (polling_ || shared_) {
      return Fail("polling already started");
    }
    polling_ = true;
    if (notifier != nullptr) {
      signal_ = run->signal;
    }
    sink_ = std::move(sink);
    shared_ = std::move(run);
  }
  state_cv_.notify_all();
  SharedPoller& poller = SharedPoller::Instance();
  const std::uint64_t id = poller.Register(this);
  shared_->signal->OnRaise([&poller, id] { poller.Arm(id); });
  poller.MakeDue(id);
  return Ok();
}

void PollingWatcher::PollShared() {
  SharedRun& run = *shared_;
  if (run.started) {
    run.signal->Clear();  // what is raised from here on is listed next time
    for (auto& item : Poll()) {
      const core::MutexLock deliver(deliver_mu_);
      if (stop_ctx_.done() || !run.sink(stop_ctx_, std::move(item))) {
        break;
      }
    }
  }
  run.started = true;
  // Where changes are notified the signal's hook makes the next turn due
  // (Notify raises it for a directory newly watched); elsewhere the next
  // turn comes one interval from now.
  if (run.notifier == nullptr || !Notify(*run.notifier, run.signal, run.watched)) {
    SharedPoller::Instance().Arm(run.id);
  }
}

PollingWatcher::Watched PollingWatcher::WatchedDirectories() const {
  Watched dirs;
  for (const auto& [path, entry] : files_) {
    if (entry.info.is_dir) {
      dirs.insert_or_assign(path, std::nullopt);
    }
  }
  for (const auto& [root, recursive] : roots_) {
    if (root == "/") {
      continue;
    }
    auto it = dirs.try_emplace(files::DirName(root), std::set<std::string>{}).first;
    if (!it->second) {
      continue;  // listed: every change counts already
    }
    struct stat st{};
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      it->second.reset();
    } else {
      it->second->insert(files::BaseName(root));
    }
  }
  return dirs;
}

bool PollingWatcher::Notify(ChangeNotifier& notifier, const std::shared_ptr<ChangeSignal>& signal,
                            Watched& watched) {
  Watched wanted;
  std::set<std::string> parents;
  bool errors = false;
  {
    const core::MutexLock lock(mu_);
    wanted = WatchedDirectories();
    for (const auto& [root, recursive] : roots_) {
      if (root != "/") {
        parents.insert(files::DirName(root));
      }
    }
    // A listing that failed is listed again at the interval until it works.
    errors = !reported_errors_.empty();
  }
  std::set<std::string> dirs;
  std::map<std::string, std::set<std::string>> only_names;
  for (const auto& [dir, names] : wanted) {
    dirs.insert(dir);
    if (names) {
      only_names.emplace(dir, *names);
    }
  }
  const std::map<std::string, int> failed = notifier.Watch(signal, dirs, only_names);
  bool covered = !errors;
  for (const auto& [dir, err] : failed) {
    // A listed directory that has gone since was seen going by its own
    // directory's watch; a watched path's directory has no watch above it.
    if ((err != ENOENT && err != ENOTDIR) || parents.contains(dir)) {
      covered = false;
    }
  }
  bool added = false;
  Watched now;
  for (auto& [dir, names] : wanted) {
    if (failed.contains(dir)) {
      continue;
    }
    auto before = watched.find(dir);
    if (before == watched.end()) {
      added = true;
    } else if (before->second) {
      // Watched before for some names only: more of it concerns it now.
      added = added || !names || !std::includes(before->second->begin(), before->second->end(), names->begin(),
                                                names->end());
    }
    now.emplace(dir, std::move(names));
  }
  watched = std::move(now);
  if (added || !failed.empty()) {
    signal->Raise();
  }
  return covered;
}

bool PollingWatcher::WaitStarted(const Context& ctx) {
  core::UniqueLock lock(state_mu_);
  lock.Wait(state_cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(state_mu_) { return polling_ || closed_; });
  return polling_ && !closed_;
}

std::map<std::string, FileStatus> PollingWatcher::WatchedFiles() const {
  const core::MutexLock lock(mu_);
  std::map<std::string, FileStatus> out;
  for (const auto& [path, entry] : files_) {
    out.emplace(path, entry.info);
  }
  return out;
}

bool PollingWatcher::Feed(const Context& ctx, Change change) {
  auto [both, cancel] = WithCancel(ctx);
  const CancelCallback on_stop = stop_ctx_.on_cancel(cancel);
  Sink sink;
  {
    const core::MutexLock lock(state_mu_);
    sink = sink_;
  }
  bool sent = false;
  if (sink) {
    const core::MutexLock deliver(deliver_mu_);
    sent = !both.done() && sink(both, PollItem(std::move(change)));
  } else {
    sent = output_.send(both, PollItem(std::move(change)));
  }
  cancel();
  return sent;
}

void PollingWatcher::Close() {
  bool shared = false;
  {
    core::UniqueLock lock(state_mu_);
    closed_ = true;
    stop_();
    state_cv_.notify_all();
    shared = shared_ != nullptr;
    if (!shared) {
      // A poll that is sending sees the stop at once; wait for it to return.
      lock.Wait(state_cv_, [&]() TARVO_REQUIRES(state_mu_) { return !polling_; });
    }
  }
  if (shared) {
    // Closing again finds nothing left to undo.
    SharedPoller::Instance().Unregister(shared_->id);
    shared_->timer.stop();
    if (shared_->notifier != nullptr) {
      shared_->notifier->Forget(shared_->signal.get());
    }
    {
      const core::MutexLock lock(state_mu_);
      polling_ = false;
      signal_.reset();
      sink_ = nullptr;
    }
    state_cv_.notify_all();
  }
  output_.close_discarding();
}

}  // namespace tarvo::filehelpers

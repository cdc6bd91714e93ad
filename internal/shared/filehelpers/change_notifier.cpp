#include "internal/shared/filehelpers/change_notifier.h"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarvo::filehelpers {
namespace {

// What makes a directory's listing change: its entries coming, going,
// changing content, times or mode, and the directory itself going.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes may be made where this kernel does not see
// them (another host, a user-space server) or that produce no
// notifications: these are polled.
bool NotifiesReliably(const std::string& dir) {
  struct statfs fs{};
  if (::statfs(dir.c_str(), &fs) != 0) {
    return true;  // the watch itself reports the failure
  }
  static constexpr std::array<std::uint32_t, 14> kUnnotified = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x01161970,  // GFS2
      0x0BD00BD0,  // Lustre
      0x9FA0,      // proc
      0x62656572,  // sysfs
  };
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  for (const std::uint32_t t : kUnnotified) {
    if (t == type) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ChangeSignal::Raise() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    const core::MutexLock lock(mu_);
    raised_ = true;
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) {
    (*hook)();
  }
}

void ChangeSignal::OnRaise(std::function<void()> hook) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(hook));
  const core::MutexLock lock(mu_);
  hook_ = std::move(shared);
}

bool ChangeSignal::Wait(const Context& ctx) {
  core::UniqueLock lock(mu_);
  return lock.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return raised_; });
}

void ChangeSignal::Clear() {
  const core::MutexLock lock(mu_);
  raised_ = false;
}

ChangeNotifier* ChangeNotifier::Shared() {
  // Deliberately never destroyed: see the header.
  static ChangeNotifier* const instance = [] () -> ChangeNotifier* {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    return fd < 0 ? nullptr : new ChangeNotifier(fd);
  }();
  return instance;
}

ChangeNotifier::ChangeNotifier(int fd) : fd_(fd) {}

std::map<std::string, int> ChangeNotifier::Watch(const std::shared_ptr<ChangeSignal>& signal,
                                                 const std::set<std::string>& dirs,
                                                 const std::map<std::string, std::set<std::string>>& only_names) {
  std::call_once(started_, [this] { thread_ = std::jthread([this] { Loop(); }); });
  std::map<std::string, int> failed;
  // The file system types are read before the lock: a network file system
  // that hangs then holds up this watcher alone, not every other one.
  for (const std::string& dir : dirs) {
    if (!NotifiesReliably(dir)) {
      failed.emplace(dir, EOPNOTSUPP);
    }
  }
  const core::MutexLock lock(mu_);
  Watcher& w = watchers_[signal.get()];
  w.signal = signal;
  std::map<std::string, int> next;
  for (const std::string& dir : dirs) {
    if (failed.contains(dir)) {
      continue;
    }
    // Adding a directory watched already gives its descriptor again; the
    // mask is the same for every watch.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      failed.emplace(dir, errno);
      continue;
    }
    next.emplace(dir, wd);
    ++users_[wd][signal.get()];
  }
  // The previous watches go after the new ones are counted, so that a
  // directory kept keeps its watch throughout.
  for (const auto& [dir, wd] : w.dirs) {
    Release(wd, signal.get());
  }
  // A directory named twice (a link) concerns the signal with every change
  // if either name needs all of them, else with the names of both.
  std::map<int, std::set<std::string, std::less<>>> names;
  std::set<int> everything;
  for (const auto& [dir, wd] : next) {
    auto only = only_names.find(dir);
    if (only == only_names.end()) {
      everything.insert(wd);
    } else {
      names[wd].insert(only->second.begin(), only->second.end());
    }
  }
  for (const int wd : everything) {
    names.erase(wd);
  }
  w.dirs = std::move(next);
  w.names = std::move(names);
  return failed;
}

void ChangeNotifier::Forget(const ChangeSignal* signal) {
  const core::MutexLock lock(mu_);
  auto it = watchers_.find(signal);
  if (it == watchers_.end()) {
    return;
  }
  for (const auto& [dir, wd] : it->second.dirs) {
    Release(wd, signal);
  }
  watchers_.erase(it);
}

void ChangeNotifier::Release(int wd, const ChangeSignal* signal) {
  auto users = users_.find(wd);
  if (users == users_.end()) {
    return;  // the kernel dropped it (IN_IGNORED)
  }
  auto user = users->second.find(signal);
  if (user != users->second.end() && --user->second == 0) {
    users->second.erase(user);
  }
  if (users->second.empty()) {
    users_.erase(users);
    (void)::inotify_rm_watch(fd_, wd);
  }
}

bool ChangeNotifier::Concerns(const ChangeSignal* signal, int wd, std::string_view name) const {
  if (name.empty()) {
    return true;  // the directory itself changed
  }
  auto w = watchers_.find(signal);
  if (w == watchers_.end()) {
    return true;
  }
  auto only = w->second.names.find(wd);
  return only == w->second.names.end() || only->second.contains(name);
}

std::size_t ChangeNotifier::WatchCount() const {
  const core::MutexLock lock(mu_);
  return users_.size();
}

void ChangeNotifier::Loop() {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // cannot happen on a valid descriptor; watchers then see no more changes
    }
    std::vector<std::shared_ptr<ChangeSignal>> raise;
    {
      const core::MutexLock lock(mu_);
      bool everyone = false;
      std::set<const ChangeSignal*> raised;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          everyone = true;  // changes were lost: every watcher lists again
          continue;
        }
        auto users = users_.find(ev->wd);
        if (users == users_.end()) {
          continue;
        }
        // The kernel pads the name with NULs; events about the directory
        // itself carry none.
        const std::string_view name(ev->name, ev->len > 0 ? ::strnlen(ev->name, ev->len) : 0);
        for (const auto& [signal, count] : users->second) {
          if (Concerns(signal, ev->wd, name)) {
            raised.insert(signal);
          }
        }
        if ((ev->mask & IN_IGNORED) != 0) {
          users_.erase(users);  // the directory went; the kernel dropped its watch
        }
      }
      for (const auto& [key, w] : watchers_) {
        if (everyone || raised.contains(key)) {
          if (auto signal = w.signal.lock()) {
            raise.push_back(std::move(signal));
          }
        }
      }
    }
    for (const auto& signal : raise) {
      signal->Raise();
    }
  }
}

}  // namespace tarvo::filehelpers

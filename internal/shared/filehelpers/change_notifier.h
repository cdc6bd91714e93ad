// The process's one kernel change notifier (inotify), shared by every
// polling watcher: a watcher names the directories whose entries it lists,
// and the notifier raises the watcher's ChangeSignal whenever the kernel
// reports a change in one of them. The watcher then lists its paths once
// instead of at every polling interval, so an idle watcher costs no wake-up.
// A directory watched only for some of its entries (the directory of a
// watched file) raises the signal only for changes of those entries, so that
// files written beside a watched one do not wake its watcher.
// Not for direct use outside this directory.
//
// One thread reads the notifications; it starts with the first watch and is
// never destroyed (like the process's scheduler), so that a watcher ending
// during the process's exit never finds it gone. Signals are raised outside
// the notifier's lock, and a watcher holds its signal shared, so a signal
// raised while its watcher goes away touches nothing freed.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"

namespace tarvo::filehelpers {

// Raised by the notifier, waited for by one watcher (or handed on by a hook).
class ChangeSignal {
 public:
  // Also calls the hook, outside the signal's lock.
  void Raise();
  // Called at each Raise from then on, on the raising thread (the
  // notifier's, or a watcher's user's): it must only post or signal.
  void OnRaise(std::function<void()> hook);
  // Waits until the signal is raised; false when ctx ends first. Leaves the
  // signal raised: Clear() takes it down.
  bool Wait(const Context& ctx);
  void Clear();

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ TARVO_GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> hook_ TARVO_GUARDED_BY(mu_);
};

class ChangeNotifier {
 public:
  // The process's notifier, started on first use; nullptr when the kernel
  // gives this process no notification instance (then watchers poll).
  static ChangeNotifier* Shared();

  // Makes dirs exactly the directories that raise signal, and gives those
  // that cannot be watched with the reason (an errno value): ENOENT and
  // ENOTDIR for paths that are no directory now, EOPNOTSUPP for a file
  // system whose changes the kernel does not see (network and FUSE file
  // systems, changed from elsewhere), and the kernel's refusals (ENOSPC: the
  // watch limit, EACCES).
  // A directory of dirs that only_names holds raises signal only for changes
  // of the entries it names there, and for those of the directory itself
  // (its removal or move) or lost ones (the kernel's queue overflowing);
  // the others raise it for every change in them. Where two of dirs are one
  // directory (a link), it raises for every change if either is not in
  // only_names, else for the names of both.
  std::map<std::string, int> Watch(const std::shared_ptr<ChangeSignal>& signal, const std::set<std::string>& dirs,
                                   const std::map<std::string, std::set<std::string>>& only_names = {});
  // Drops every watch of signal.
  void Forget(const ChangeSignal* signal);

  // Directories watched right now, over every signal (for tests).
  std::size_t WatchCount() const;

  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

 private:
  explicit ChangeNotifier(int fd);
  void Loop();
  void Release(int wd, const ChangeSignal* signal) TARVO_REQUIRES(mu_);
  // True when a change of the entry name (empty: of the directory itself)
  // in the directory of wd concerns signal.
  bool Concerns(const ChangeSignal* signal, int wd, std::string_view name) const TARVO_REQUIRES(mu_);

  const int fd_;
  mutable core::Mutex mu_;
  struct Watcher {
    std::weak_ptr<ChangeSignal> signal;
    std::map<std::string, int> dirs;  // path -> watch descriptor
    // watch descriptor -> the only entry names whose changes concern the
    // signal there; a directory not held here concerns it with every change
    std::map<int, std::set<std::string, std::less<>>> names;
  };
  std::map<const ChangeSignal*, Watcher> watchers_ TARVO_GUARDED_BY(mu_);
  // watch descriptor -> the signals that use it, with how many of their
  // paths name it (two paths may name one directory)
  std::map<int, std::map<const ChangeSignal*, int>> users_ TARVO_GUARDED_BY(mu_);
  std::once_flag started_;
  std::jthread thread_;  // reads fd_; never joined, as the notifier is never destroyed
};

}  // namespace tarvo::filehelpers

// The file-system poller under FileWatcher: it lists its watched paths,
// compares each listing with the one before and reports the differences as
// changes. Not for direct use outside this directory.
//
// Where the kernel notifies changes (the process's ChangeNotifier), a
// running poller lists only after a notification, one interval after it, so
// that the changes of that interval come in one listing as before; where it
// cannot (no notifier, a network file system, a watch limit reached, a
// directory that cannot be read or a watched path whose directory is gone)
// it lists at every interval, and tries the kernel again after each listing.
//
// A poller started with StartShared lists on the process's one shared
// listing thread instead of a thread of its own: however many such pollers
// run, they cost that one thread, which waits while none has anything due.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/shared/filehelpers/change_notifier.h"
#include "internal/shared/filehelpers/watcher.h"

namespace tarvo::filehelpers {

// What the poller reports. kMove is a rename into another directory.
enum class ChangeKind { kCreate, kWrite, kRemove, kRename, kChmod, kMove };

struct Change {
  ChangeKind kind = ChangeKind::kCreate;
  std::string path;      // the new path of a rename or move
  std::string old_path;  // set for a rename or move only
  std::optional<FileStatus> info;
};

// One item of the poller's output: a change or an error of a listing.
using PollItem = std::variant<Change, Error>;

class PollingWatcher {
 public:
  PollingWatcher();
  ~PollingWatcher();  // Close()
  PollingWatcher(const PollingWatcher&) = delete;
  PollingWatcher& operator=(const PollingWatcher&) = delete;

  // Watches an existing path: the path itself and, for a directory, its direct
  // entries (recursive: everything below it). Its current state is the base of
  // the next comparison; adding reports nothing. Fails with the status error
  // of the path. Watched paths stay watched when they disappear.
  Status Add(const std::string& path, bool recursive);
  // Forgets a path given to Add; recursive also forgets every watched path
  // below it. Unknown paths are no error.
  Status Remove(const std::string& path, bool recursive);

  // Where Start delivers instead of Output(): called on the polling thread
  // for each item, and by Feed, one call at a time; ctx ends with Close()
  // (and, for Feed, with Feed's own ctx). False ends the delivery of that
  // listing.
  using Sink = std::function<bool(const Context& ctx, PollItem item)>;

  // Lists the watched paths after every change (or every interval where
  // changes are not notified) until Close(), on the calling thread, and
  // hands what changed to sink, or to Output() without one. Fails at once
  // for an interval that is not positive or when already polling; gives Ok
  // after Close().
  Status Start(std::chrono::nanoseconds interval, Sink sink = nullptr);
  // As Start, but returns at once: the process's shared listing thread
  // lists the paths and calls sink, so sink must hand its items on without
  // waiting (every shared poller waits while it runs). Close() stops it; a
  // sink must not close its own poller.
  Status StartShared(std::chrono::nanoseconds interval, Sink sink);
  // Waits until Start() is polling; false when ctx ends or the watcher closes
  // first.
  bool WaitStarted(const Context& ctx);

  // Every file watched right now, by path, as last listed.
  std::map<std::string, FileStatus> WatchedFiles() const;

  // Changes and errors, one at a time: a poll waits for room for each. Closed,
  // with what was queued dropped, by Close().
  Channel<PollItem>& Output() { return output_; }
  // Puts a change into the output (or the running Start's sink) as if a
  // poll had found it; false when ctx ends or the watcher is closed first.
  bool Feed(const Context& ctx, Change change);

  // Stops polling (waiting for a running poll to return) and closes Output().
  void Close();

  // Lists the watched paths once, makes the listing the base of the next
  // comparison and gives what changed since the last one (new listing errors
  // last). Start() sends this to Output() at every interval.
  std::vector<PollItem> Poll();

 private:
  struct Entry {
    FileStatus info;
    dev_t device = 0;
    ino_t inode = 0;
  };
  using Snapshot = std::map<std::string, Entry>;

  void Scan(const std::string& root, bool recursive, Snapshot& out, std::vector<Error>& errors) const
      TARVO_REQUIRES(mu_);
  void ScanDirectory(const std::string& root, bool recursive, const std::string& dir, Snapshot& out,
                     std::vector<Error>& errors) const TARVO_REQUIRES(mu_);
  // Directory -> the only entry names whose changes concern the poller
  // there (none: every change in it).
  using Watched = std::map<std::string, std::optional<std::set<std::string>>>;
  // The directories whose notifications cover the listing: every directory
  // listed, with all its changes, and the directory of each watched path,
  // with only the changes of that path unless the path is a symbolic link
  // (its target may be replaced beside it) or the directory is listed too.
  Watched WatchedDirectories() const TARVO_REQUIRES(mu_);
  // Points the kernel's notifications at what the last listing holds; false
  // when they do not cover it (then the poller lists at every interval).
  // Raises signal when a directory is watched that was not before, or for
  // changes it was not before, since it may have changed between its
  // listing and its watch.
  bool Notify(ChangeNotifier& notifier, const std::shared_ptr<ChangeSignal>& signal, Watched& watched);
  // Makes the running poll list again and renew its watches.
  void RaiseSignal();
  void CarryOver(const std::string& root, bool recursive, const std::string& dir, Snapshot& out) const
      TARVO_REQUIRES(mu_);

  friend class SharedPoller;
  // What a poller started with StartShared keeps between its listings. Set
  // by StartShared before the poller is registered and used by the shared
  // thread while it is, so only one thread uses it at a time.
  struct SharedRun {
    std::chrono::nanoseconds interval{};
    Sink sink;
    std::shared_ptr<ChangeSignal> signal;
    ChangeNotifier* notifier = nullptr;
    Watched watched;
    std::uint64_t id = 0;
    bool started = false;  // the first turn only points the notifier at the paths
    core::Timer timer;     // the next listing, one interval after a change
  };
  // One turn on the shared thread: a listing and its delivery.
  void PollShared();
  std::unique_ptr<SharedRun> shared_;

  Channel<PollItem> output_{1};

  mutable core::Mutex mu_;
  std::map<std::string, bool> roots_ TARVO_GUARDED_BY(mu_);  // path -> recursive
  Snapshot files_ TARVO_GUARDED_BY(mu_);
  // Listing errors reported and not yet cleared.
  std::set<std::string> reported_errors_ TARVO_GUARDED_BY(mu_);

  core::Mutex state_mu_;
  std::condition_variable_any state_cv_;
  bool polling_ TARVO_GUARDED_BY(state_mu_) = false;
  bool closed_ TARVO_GUARDED_BY(state_mu_) = false;
  // Set at construction; stop_ ends stop_ctx_ (Close).
  Context stop_ctx_;
  CancelFunc stop_;
  // While Start runs with notifications: raised by Add and Remove.
  std::shared_ptr<ChangeSignal> signal_ TARVO_GUARDED_BY(state_mu_);
  Sink sink_ TARVO_GUARDED_BY(state_mu_);  // while Start runs with a sink
  core::Mutex deliver_mu_;                 // one sink call at a time
};

}  // namespace tarvo::filehelpers

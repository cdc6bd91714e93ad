// A polling file watcher that also waits for paths that do not exist yet and
// never reports hidden files (a base name beginning with ".").
//
//   auto w = FileWatcher::NewFileWatcher(ctx, log, 250ms, 1s);
//   if (auto st = w->Add("/etc/x/group.json", false); !st) { ... }
//   while (auto ev = w->Event().receive(ctx)) { ... }
//   w->Close();
//
// The watcher lists its watched paths at the polling interval and compares
// what it finds with the previous listing. A change becomes one event with one
// bit of FileOperation set; a file renamed or moved between two watched places
// gives two events, RENAME with the old path and then CREATE with the new one,
// both carrying the base name in Name. A watched path stays watched when it is
// removed: it gives REMOVE, and CREATE once it is there again.
//
// Event() and Error() have no storage: each send waits until the user takes
// the item, so a user that stops reading them stalls the watcher, and an item
// the user has not taken when Close() comes is never delivered. Close() ends
// such a wait at once and then closes both. Ending the context given to
// NewFileWatcher stops only the waiting for missing paths.
//
// A user that only reports the errors gives an error handler instead: the
// watcher's own thread calls it with each error of a listing, and Error()
// then carries nothing, so the user needs no thread to read it. In the same
// way an event handler takes the events in place of Event(): it is called
// with one event at a time, in the order Event() would give them, on the
// watcher's thread (or, for the CREATE events of a path that has just
// appeared, on the thread that found it). A handler must not wait for the
// watcher (Close() from a handler would wait for the handler to return); what
// it hands on takes no thread of the user's while nothing changes.
//
// A watcher costs one thread of its own, which lists and delivers; with both
// handlers it needs none: the process's one shared listing thread lists for
// every such watcher and calls their handlers, so those must hand on what
// they get without waiting for long. (In a process forked from the agent,
// which has none of its threads, such a watcher takes a thread of its own.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::filehelpers {

// A set of change kinds.
class FileOperation {
 public:
  static const FileOperation CREATE;
  static const FileOperation WRITE;
  static const FileOperation REMOVE;
  static const FileOperation RENAME;
  static const FileOperation CHMOD;

  constexpr FileOperation() = default;
  constexpr explicit FileOperation(std::uint32_t bits) : bits_(bits) {}
  constexpr std::uint32_t bits() const { return bits_; }

  // True when both sets are equal.
  bool Equals(FileOperation other) const { return bits_ == other.bits_; }
  // True when every bit of other is set here.
  bool Contains(FileOperation other) const { return (bits_ & other.bits_) == other.bits_; }
  // The names of the set bits joined by "|", lowest bit first ("CREATE|WRITE");
  // empty when no bit is set.
  std::string String() const;

  friend constexpr FileOperation operator|(FileOperation a, FileOperation b) {
    return FileOperation(a.bits_ | b.bits_);
  }
  friend constexpr bool operator==(FileOperation a, FileOperation b) = default;

 private:
  std::uint32_t bits_ = 0;
};

inline constexpr FileOperation FileOperation::CREATE{1};
inline constexpr FileOperation FileOperation::WRITE{2};
inline constexpr FileOperation FileOperation::REMOVE{4};
inline constexpr FileOperation FileOperation::RENAME{8};
inline constexpr FileOperation FileOperation::CHMOD{16};

// The status of a file as the watcher last saw it.
struct FileStatus {
  std::string name;  // base name
  std::int64_t size = 0;
  mode_t mode = 0;  // type and permission bits, as stat(2) gives them
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;
};

struct FileEvent {
  std::optional<FileStatus> FileInfo;  // none for the RENAME event of a rename
  FileOperation Operations;            // one bit
  std::string Path;
  std::string Name;  // base name; set only on the two events of a rename
};

class FileWatcher {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Duration = std::chrono::nanoseconds;
  // Called on the watcher's thread; must not wait for the watcher.
  using ErrorHandler = std::function<void(const core::Error&)>;
  // Called one event at a time; must not wait for the watcher.
  using EventHandler = std::function<void(FileEvent)>;

  static constexpr Duration kMinPollingInterval = std::chrono::milliseconds(100);
  static constexpr Duration kDefaultNonExistentPollingInterval = std::chrono::seconds(5);

  // A started watcher. A polling interval below 100 ms becomes 100 ms; a
  // missing-path interval below the polling interval becomes 5 s. Each
  // correction is logged as a warning. With on_error, the errors of a
  // listing go to it instead of Error(); with on_event, the events go to it
  // instead of Event().
  static std::unique_ptr<FileWatcher> NewFileWatcher(const Context& ctx, logging::Logger log,
                                                     Duration polling_interval,
                                                     Duration non_existent_polling_interval,
                                                     ErrorHandler on_error = nullptr,
                                                     EventHandler on_event = nullptr);

  // Made by NewFileWatcher only.
  FileWatcher(Private, const Context& ctx, logging::Logger log, Duration polling, Duration non_existent,
              ErrorHandler on_error, EventHandler on_event);
  ~FileWatcher();  // Close()
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches path: recursive, a directory and everything below it; otherwise the
  // path and, for a directory, its direct entries. A path that does not exist
  // is checked for at the missing-path interval; once it appears it is watched
  // and CREATE is reported for it and everything it holds. Fails with "path is
  // empty" and with status errors other than "does not exist".
  core::Status Add(const std::string& path, bool recursive);
  // Stops watching (or waiting for) a path given to Add. A path that is
  // neither is no error.
  core::Status Remove(const std::string& path, bool recursive);
  // Stops the watcher and closes Event() and Error(). Safe to call again.
  void Close();

  Duration GetPollingInterval() const { return polling_interval_; }
  Duration GetNonExistentPollingInterval() const { return non_existent_polling_interval_; }

  Channel<FileEvent>& Event() { return events_; }
  Channel<core::Error>& Error() { return errors_; }

 private:
  struct Impl;

  Duration polling_interval_;
  Duration non_existent_polling_interval_;
  Channel<FileEvent> events_{0};
  Channel<core::Error> errors_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::filehelpers

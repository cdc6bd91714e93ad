// The files processor: the file operations, extended attributes and
// directory monitoring behind the files component's services.
//
// Process runs one operation, named by its service name (the opcode), on the
// request payload, on the calling task, and gives its reply as JSON bytes.
// Copies, moves and writes go through the position-tagging writer, under the
// processor's run context (its position lookup ends with that context).
//
// Monitoring: "monitoring.start" watches paths for an id (a new random id
// when none is given) through one polling watcher, made at the first start;
// a registration lasts until "monitoring.stop" names its id or the processor
// ends, whatever happens to the call that made it. Each changed path is
// debounced for 100 ms after its last change (the burst's operations joined),
// then judged under the path table's lock, and handed, in that order, to the
// publishing worker, which reads the content where an id asked for it (a
// regular file only) and calls the change callback. Once a second the status
// of every id's paths goes to the status callback.
//
// Tasks: the status ticks (a pass each second, on a task started for it) and
// the teardown when the run context ends, and from the first start request the watcher's two readers,
// the debounce worker and the publishing worker. Debounce timers only post
// into the debounce worker's queue. Lock order: the watcher lock before the
// path table's lock; the debouncers' lock is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/files/settings.h"
#include "internal/shared/filehelpers/watcher.h"

namespace tarvo::kinds::files {

// How long a path must be quiet before its change is processed.
inline constexpr std::chrono::milliseconds kDebounceDelay{100};
// How often the monitoring status is sent.
inline constexpr std::chrono::seconds kStatusPeriod{1};
// The watcher's polling intervals: existing paths, paths not there yet.
inline constexpr std::chrono::milliseconds kWatchPollingInterval{100};
inline constexpr std::chrono::seconds kMissingPathPollingInterval{5};

// One processed change.
struct fileChangeEvent {
  filehelpers::FileOperation Operations;
  std::string Name;     // the changed path as the watcher reported it
  std::string Content;  // standard base64 with padding, or empty
  std::int64_t ModifiedTime = 0;  // nanoseconds since the Unix epoch; 0 when unknown
  bool IsDir = false;
};

// Which ids watch which paths: id to {path to "content wanted"}.
struct activeMonitoringProcessesMessage {
  std::map<std::string, std::map<std::string, bool>> processes;
};
// {"processes": {id: {"paths": {path: content flag}}}}.
nlohmann::json ToJSON(const activeMonitoringProcessesMessage& message);

class filesProcessor {
 public:
  using StatusCallback = std::function<void(const activeMonitoringProcessesMessage&)>;
  using ChangeCallback = std::function<void(const fileChangeEvent&)>;

  // Starts the processor's task on the run context; it ends, after tearing
  // the monitoring down, when that context ends.
  static std::unique_ptr<filesProcessor> NewFilesProcessor(const Context& run, StatusCallback status,
                                                           ChangeCallback changes, logging::Logger log);
  ~filesProcessor();
  filesProcessor(const filesProcessor&) = delete;
  filesProcessor& operator=(const filesProcessor&) = delete;

  // Runs the operation; an unknown opcode does nothing and gives an empty
  // reply.
  Result<std::string> Process(const Context& ctx, std::string_view opcode, std::string_view payload);

  // Waits until the teardown that follows the run context's end has run.
  void Wait();

  // The largest file whose content a read or a publication with content
  // carries (kDefaultMaxContentBytes until set); a larger one is refused.
  void SetMaxContentBytes(std::uint64_t max) { maxContentBytes_.store(max); }

 private:
  struct Private {};

 public:
  filesProcessor(Private, const Context& run, StatusCallback status, ChangeCallback changes, logging::Logger log);

 private:
  struct pathWatchInfo {
    std::map<std::string, bool> ids;  // monitoring id to "content wanted"
  };
  struct debounceInfo {
    std::unique_ptr<Timer> d;
    filehelpers::FileOperation ops;
    filehelpers::FileEvent latest;
    std::uint64_t arming = 0;  // the arming whose firing counts
  };
  struct Due {
    std::string path;
    std::uint64_t arming = 0;
  };
  struct Publication {
    fileChangeEvent event;
    bool withContent = false;  // an id asked for the content
    bool readable = false;     // the status was read and is no directory
  };

  // File operations and attributes.
  Result<std::string> copyFile(std::string_view payload);
  Result<std::string> moveFile(std::string_view payload);
  Result<std::string> listFiles(const Context& ctx, std::string_view payload);
  Result<std::string> readFile(std::string_view payload);
  Result<std::string> writeFile(std::string_view payload);
  Result<std::string> makeDir(std::string_view payload);
  Result<std::string> removeFile(std::string_view payload);
  Result<std::string> getFileAttribute(std::string_view payload);
  Result<std::string> listFileAttributes(std::string_view payload);
  Result<std::string> setFileAttribute(std::string_view payload);
  Result<std::string> removeFileAttribute(std::string_view payload);

  // Monitoring.
  Status startMonitoring(std::string_view payload);
  Status stopMonitoring(std::string_view payload);
  Status startMonitoringInternal(std::string id, const std::vector<std::string>& paths, bool content);
  Status stopMonitoringInternal(const std::string& id);
  void runMonitoringEvents(const Context& ctx, filehelpers::FileWatcher* watcher);
  void runDebounced(const Context& ctx);
  void runPublishing(const Context& ctx);
  void processEventDebouncing(const filehelpers::FileEvent& event);
  void processEvent(const filehelpers::FileEvent& event);
  void sendActiveMonitoringProcessesMessage();
  friend class ProcessorTestAccess;
  void teardown();

  const StatusCallback activeMonitoringProcessesCallback_;
  const ChangeCallback fileChangesCallback_;
  const Context ctx_;  // the run context
  const logging::Logger log_;
  std::atomic<std::uint64_t> maxContentBytes_{kDefaultMaxContentBytes};

  core::Mutex watcherLock_;
  std::unique_ptr<filehelpers::FileWatcher> watcher_ TARVO_GUARDED_BY(watcherLock_);
  // The monitoring tasks, on a context of their own.
  std::unique_ptr<TaskGroup> monitoring_ TARVO_GUARDED_BY(watcherLock_);
  bool tornDown_ TARVO_GUARDED_BY(watcherLock_) = false;

  core::Mutex watchedPathsLock_;
  std::map<std::string, pathWatchInfo> watchedPaths_ TARVO_GUARDED_BY(watchedPathsLock_);

  core::Mutex watchEventDebouncersLock_;
  std::map<std::string, debounceInfo> watchEventDebouncers_ TARVO_GUARDED_BY(watchEventDebouncersLock_);
  std::uint64_t armings_ TARVO_GUARDED_BY(watchEventDebouncersLock_) = 0;

  Channel<Due> due_;                   // unbounded: timers post here
  Channel<Publication> publications_;  // unbounded: in the order changes were judged

  // Last: stopped before the members above go.
  std::unique_ptr<PeriodicTask> status_;
};

}  // namespace tarvo::kinds::files

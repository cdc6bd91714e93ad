#include "internal/components/int/files/processor.h"

#include <sys/stat.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"
#include "internal/components/int/files/decode.h"
#include "internal/components/int/files/file_access.h"

namespace tarvo::kinds::files {
namespace {

using filehelpers::FileOperation;

std::int64_t EventNanoseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether the watched path covers the changed one: the same path, its
// directory, or a beginning of it as text.
bool Covers(const std::string& watched, const std::string& changed) {
  const std::string w = tarvo::files::CleanPath(watched);
  const std::string p = tarvo::files::CleanPath(changed);
  return w == p || w == tarvo::files::DirName(changed) || p.starts_with(w);
}

}  // namespace

nlohmann::json ToJSON(const activeMonitoringProcessesMessage& message) {
  nlohmann::json processes = nlohmann::json::object();
  for (const auto& [id, paths] : message.processes) {
    nlohmann::json entry = nlohmann::json::object();
    for (const auto& [path, content] : paths) {
      entry[path] = content;
    }
    processes[id] = nlohmann::json{{"paths", std::move(entry)}};
  }
  return nlohmann::json{{"processes", std::move(processes)}};
}

std::unique_ptr<filesProcessor> filesProcessor::NewFilesProcessor(const Context& run, StatusCallback status,
                                                                  ChangeCallback changes, logging::Logger log) {
  return std::make_unique<filesProcessor>(Private{}, run, std::move(status), std::move(changes), std::move(log));
}

filesProcessor::filesProcessor(Private, const Context& run, StatusCallback status, ChangeCallback changes,
                               logging::Logger log)
    : activeMonitoringProcessesCallback_(std::move(status)),
      fileChangesCallback_(std::move(changes)),
      ctx_(run),
      log_(std::move(log)) {
  log_.info("starting files processor");
  status_ = std::make_unique<PeriodicTask>(
      run, "files-process", kStatusPeriod, [this](const Context&) { sendActiveMonitoringProcessesMessage(); },
      PeriodicTask::Options{.phase = Ticker::Phase::kShared, .end = [this] { teardown(); }});
}

filesProcessor::~filesProcessor() {
  if (status_ != nullptr) {
    status_->stop();
  }
}

void filesProcessor::Wait() { status_->wait(); }

Result<std::string> filesProcessor::Process(const Context& ctx, std::string_view opcode, std::string_view payload) {
  log_.debug("handle file operation", {{"opcode", opcode}});
  Result<std::string> reply = std::string();
  if (opcode == "ops.copy") {
    reply = copyFile(payload);
  } else if (opcode == "ops.move") {
    reply = moveFile(payload);
  } else if (opcode == "ops.mkdir") {
    reply = makeDir(payload);
  } else if (opcode == "ops.remove") {
    reply = removeFile(payload);
  } else if (opcode == "ops.write") {
    reply = writeFile(payload);
  } else if (opcode == "ops.read") {
    reply = readFile(payload);
  } else if (opcode == "ops.list") {
    reply = listFiles(ctx, payload);
  } else if (opcode == "attributes.get") {
    reply = getFileAttribute(payload);
  } else if (opcode == "attributes.list") {
    reply = listFileAttributes(payload);
  } else if (opcode == "attributes.set") {
    reply = setFileAttribute(payload);
  } else if (opcode == "attributes.remove") {
    reply = removeFileAttribute(payload);
  } else if (opcode == "monitoring.start") {
    auto s = startMonitoring(payload);
    reply = s ? Result<std::string>(std::string()) : Fail(std::move(s).error());
  } else if (opcode == "monitoring.stop") {
    auto s = stopMonitoring(payload);
    reply = s ? Result<std::string>(std::string()) : Fail(std::move(s).error());
  }
  if (!reply) {
    log_.error("error occurred attempting to handle file operation", {{"opcode", opcode}, {"err", reply.error()}});
  }
  return reply;
}

// ---------------------------------------------------------------------------
// The status ticks and the teardown

void filesProcessor::teardown() {
  log_.info("stopping files processor");
  std::unique_ptr<filehelpers::FileWatcher> watcher;
  std::unique_ptr<TaskGroup> monitoring;
  {
    const core::MutexLock lock(watcherLock_);
    tornDown_ = true;
    if (watcher_ != nullptr) {
      watcher_->Close();
    }
    watcher = std::move(watcher_);
    monitoring = std::move(monitoring_);
  }
  // The monitoring tasks read the watcher: it goes only after they ended.
  if (monitoring != nullptr) {
    monitoring->stop();
  }
  watcher.reset();
  {
    const core::MutexLock lock(watchedPathsLock_);
    watchedPaths_.clear();
    log_.info("cancelling all monitored ids...");
  }
  {
    const core::MutexLock lock(watchEventDebouncersLock_);
    watchEventDebouncers_.clear();
  }
  due_.clear();
  publications_.clear();
  log_.info("stopped files processor");
}

void filesProcessor::sendActiveMonitoringProcessesMessage() {
  log_.trace("generating monitoring status");
  const core::MutexLock lock(watchedPathsLock_);
  activeMonitoringProcessesMessage message;
  for (const auto& [path, info] : watchedPaths_) {
    for (const auto& [id, content] : info.ids) {
      message.processes[id][path] = content;
    }
  }
  if (activeMonitoringProcessesCallback_) {
    activeMonitoringProcessesCallback_(message);
  }
}

// ---------------------------------------------------------------------------
// Monitoring requests

Status filesProcessor::startMonitoring(std::string_view payload) {
  std::vector<std::string> paths;
  std::string id;
  bool content = false;
  if (auto s = decode::Record(payload, "StartMonitoring",
                              {decode::StringList("paths", &paths), decode::String("id", &id),
                               decode::Bool("content", &content)});
      !s) {
    return s;
  }
  return startMonitoringInternal(std::move(id), paths, content);
}

Status filesProcessor::stopMonitoring(std::string_view payload) {
  std::string id;
  if (auto s = decode::Record(payload, "StopMonitoring", {decode::String("id", &id)}); !s) {
    return s;
  }
  return stopMonitoringInternal(id);
}

Status filesProcessor::startMonitoringInternal(std::string id, const std::vector<std::string>& paths, bool content) {
  if (id.empty()) {
    auto generated = randomid::GenerateRandomID();
    if (!generated) {
      return Fail(std::move(generated).error(), "failed to generate ID for anonymous monitoring job");
    }
    id = std::move(*generated);
  }
  log_.debug("start monitoring", {{"id", id}});

  const core::MutexLock watcher_lock(watcherLock_);
  if (tornDown_) {
    return Fail("files processor has stopped");
  }
  if (watcher_ == nullptr) {
    log_.info("creating file monitor instance...");
    // A listing's errors are logged on the watcher's own thread.
    watcher_ = filehelpers::FileWatcher::NewFileWatcher(
        ctx_, log_, kWatchPollingInterval, kMissingPathPollingInterval,
        [log = log_](const core::Error& err) { log.error("file monitor reports an async error", {{"err", err}}); });
    // The monitoring tasks end at the teardown, not with any other context.
    monitoring_ = std::make_unique<TaskGroup>(Context::Background());
    filehelpers::FileWatcher* watcher = watcher_.get();
    monitoring_->spawn([this, watcher](const Context& ctx) { runMonitoringEvents(ctx, watcher); });
    monitoring_->spawn([this](const Context& ctx) { runDebounced(ctx); });
    monitoring_->spawn([this](const Context& ctx) { runPublishing(ctx); });
  }

  const core::MutexLock paths_lock(watchedPathsLock_);
  for (const std::string& path : paths) {
    if (auto it = watchedPaths_.find(path); it != watchedPaths_.end()) {
      it->second.ids[id] = content;
      log_.trace("already watching; adding id to register", {{"id", id}, {"path", path}});
      continue;
    }
    if (auto s = watcher_->Add(path, false); !s) {
      return Fail(std::move(s).error(), "failed to start watching path");
    }
    watchedPaths_[path].ids[id] = content;
    log_.trace("started watching path", {{"id", id}, {"path", path}});
  }
  return Ok();
}

Status filesProcessor::stopMonitoringInternal(const std::string& id) {
  log_.debug("stop monitoring", {{"monitoring-id", id}});
  const core::MutexLock watcher_lock(watcherLock_);
  const core::MutexLock paths_lock(watchedPathsLock_);
  for (auto it = watchedPaths_.begin(); it != watchedPaths_.end();) {
    auto& ids = it->second.ids;
    if (ids.erase(id) == 0) {
      ++it;
      continue;
    }
    log_.trace("already watching; removing id from register", {{"id", id}, {"path", it->first}});
    if (!ids.empty()) {
      ++it;
      continue;
    }
    const std::string path = it->first;
    it = watchedPaths_.erase(it);
    log_.trace("stopped watching path; no registered ids left", {{"path", path}});
    if (watcher_ != nullptr) {
      if (auto s = watcher_->Remove(path, false); !s) {
        return Fail(std::move(s).error(), "failed to stop monitor on path");
      }
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Monitoring tasks

void filesProcessor::runMonitoringEvents(const Context& ctx, filehelpers::FileWatcher* watcher) {
  log_.debug("started file monitor");
  while (auto event = watcher->Event().receive(ctx)) {
    if (tarvo::files::BaseName(event->Path).starts_with('.')) {
      continue;
    }
    processEventDebouncing(*event);
  }
  if (!ctx.done()) {
    log_.warn("file monitor reports EOF");
  }
  log_.debug("stopped file monitor");
}

void filesProcessor::processEventDebouncing(const filehelpers::FileEvent& event) {
  const core::MutexLock lock(watchEventDebouncersLock_);
  debounceInfo& info = watchEventDebouncers_[event.Path];
  if (info.d == nullptr) {
    info.d = std::make_unique<Timer>();
  }
  info.ops = info.ops | event.Operations;
  info.latest = event;
  info.arming = ++armings_;
  // The timer only posts: the debounce worker does the processing.
  info.d->reset(kDebounceDelay, [this, due = Due{event.Path, info.arming}]() mutable { due_.try_send(std::move(due)); });
}

void filesProcessor::runDebounced(const Context& ctx) {
  while (auto due = due_.receive(ctx)) {
    filehelpers::FileEvent event;
    std::unique_ptr<Timer> fired;
    {
      const core::MutexLock lock(watchEventDebouncersLock_);
      auto it = watchEventDebouncers_.find(due->path);
      if (it == watchEventDebouncers_.end() || it->second.arming != due->arming) {
        continue;  // a later change of the path restarted its delay
      }
      event = std::move(it->second.latest);
      event.Operations = it->second.ops;
      fired = std::move(it->second.d);
      watchEventDebouncers_.erase(it);
    }
    if (ctx_.done()) {
      continue;
    }
    processEvent(event);
  }
}

void filesProcessor::processEvent(const filehelpers::FileEvent& event) {
  if (event.Operations == FileOperation::CHMOD) {
    log_.trace("ignoring CHMOD event", {{"path", event.Path}});
    return;
  }
  log_.debug("handling file event...", {{"path", event.Path}, {"op", event.Operations.String()}});
  const core::MutexLock lock(watchedPathsLock_);
  bool content = false;
  for (const auto& [watched, info] : watchedPaths_) {
    if (!Covers(watched, event.Path)) {
      continue;
    }
    for (const auto& [id, wanted] : info.ids) {
      content = content || wanted;
    }
  }

  Publication publication;
  fileChangeEvent& change = publication.event;
  change.Operations = event.Operations;
  change.Name = event.Path;
  if (event.FileInfo) {
    change.ModifiedTime = EventNanoseconds(event.FileInfo->mod_time);
    change.IsDir = event.FileInfo->is_dir;
  }
  if (!event.Operations.Contains(FileOperation::REMOVE) && !event.Operations.Contains(FileOperation::RENAME)) {
    struct stat st {};
    bool stated = false;
    if (::stat(event.Path.c_str(), &st) != 0) {
      log_.error("could not get file system information",
                 {{"err", Error("unable to retrieve file information",
                                tarvo::files::PathError("stat", event.Path, errno))}});
    } else {
      stated = true;
      change.ModifiedTime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      change.IsDir = S_ISDIR(st.st_mode);
    }
    if (content) {
      publication.withContent = true;
      publication.readable = stated && !change.IsDir;
      publications_.send(std::move(publication));
      return;
    }
  }
  log_.trace("processed event", {{"path", event.Path}});
  publications_.send(std::move(publication));
}

void filesProcessor::runPublishing(const Context& ctx) {
  while (auto publication = publications_.receive(ctx)) {
    fileChangeEvent& change = publication->event;
    if (publication->withContent) {
      if (publication->readable) {
        auto content = ReadRegularFileUpTo(change.Name, maxContentBytes_.load());
        if (!content) {
          log_.error("could not get file content",
                     {{"err", Error("unable to retrieve file content", std::move(content).error())}});
        } else {
          change.Content = types::internal::EncodeBase64(*content);
        }
      }
      log_.trace("processed event with content", {{"path", change.Name}});
    }
    if (fileChangesCallback_) {
      fileChangesCallback_(change);
    }
  }
}

}  // namespace tarvo::kinds::files

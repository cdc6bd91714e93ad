// What the files component's tests share: a processor on a run context of
// its own, with the monitoring callbacks recorded.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/files/processor.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::files {

// Reaches the processor's debouncing, to feed it watcher events directly.
class ProcessorTestAccess {
 public:
  static void Debounce(filesProcessor& processor, const filehelpers::FileEvent& event) {
    processor.processEventDebouncing(event);
  }
};

namespace testutil {

using nlohmann::json;

class ProcessorFixture {
 public:
  ProcessorFixture() {
    auto [run, cancel] = WithCancel(Context::Background());
    run_ = run;
    cancel_ = cancel;
    processor_ = filesProcessor::NewFilesProcessor(
        run_,
        [this](const activeMonitoringProcessesMessage& m) {
          const core::MutexLock lock(mu_);
          statuses_.push_back(ToJSON(m));
          cv_.notify_all();
        },
        [this](const fileChangeEvent& e) {
          const core::MutexLock lock(mu_);
          changes_.push_back(e);
          cv_.notify_all();
        },
        logging::Nop());
  }
  ~ProcessorFixture() {
    cancel_();
    processor_->Wait();
  }

  filesProcessor& processor() { return *processor_; }
  const Context& run() const { return run_; }
  void End() {
    cancel_();
    processor_->Wait();
  }

  Result<std::string> Call(std::string_view opcode, const json& request) {
    return processor_->Process(Context::Background(), opcode, request.dump());
  }
  Result<std::string> CallRaw(std::string_view opcode, std::string_view payload) {
    return processor_->Process(Context::Background(), opcode, payload);
  }

  std::vector<fileChangeEvent> Changes() {
    const core::MutexLock lock(mu_);
    return changes_;
  }
  std::vector<json> Statuses() {
    const core::MutexLock lock(mu_);
    return statuses_;
  }
  // Waits (bounded) until the recorded changes satisfy the condition.
  bool WaitForChanges(const std::function<bool(const std::vector<fileChangeEvent>&)>& done,
                      std::chrono::milliseconds within = tarvo::testing::kTestWait) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, within, [&]() TARVO_REQUIRES(mu_) { return done(changes_); });
  }
  bool WaitForStatusCount(std::size_t n, std::chrono::milliseconds within = tarvo::testing::kTestWait) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, within, [&]() TARVO_REQUIRES(mu_) { return statuses_.size() >= n; });
  }
  bool WaitForStatus(const std::function<bool(const json&)>& done,
                     std::chrono::milliseconds within = tarvo::testing::kTestWait) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, within, [&]() TARVO_REQUIRES(mu_) { return !statuses_.empty() && done(statuses_.back()); });
  }

 private:
  Context run_;
  CancelFunc cancel_;
  std::unique_ptr<filesProcessor> processor_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::vector<fileChangeEvent> changes_ TARVO_GUARDED_BY(mu_);
  std::vector<json> statuses_ TARVO_GUARDED_BY(mu_);
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace testutil
}  // namespace tarvo::kinds::files

// The parts both generations of the time-sync manager are made of: the
// low-pass filter, the wall-clock check, the callback registry, and the core
// that runs synchronisations and the periodic worker. Not for use outside
// the clock libraries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::time::internal {

// The default filter: y = 0.003 × (sum of the last four raw offsets) +
// 0.988 × previous output.
inline const std::vector<std::int64_t> kDefaultNumerators = {3, 3, 3, 3};
inline constexpr std::int64_t kDefaultDivider = 1000;

struct coefficients {
  std::vector<std::int64_t> numerators;
  std::int64_t denominator = 0;  // divider minus the sum of the numerators
  std::int64_t divider = 1;
};

// A unity-gain low-pass filter over the last `order` raw offsets (in
// nanoseconds). The first `order` inputs pass unchanged. With
// `cleanWindow` (the first generation) outliers of the window are replaced
// by the mean of the others before the weighted sum.
class filter {
 public:
  filter(std::vector<std::int64_t> numerators, std::int64_t divider, bool cleanWindow = false);

  std::int64_t Apply(std::int64_t x);
  // Moves the window and the previous output by d: after a wall-clock jump
  // they stay comparable with the offsets measured from then on. The previous
  // output moves too: with the window alone, the feedback term (0.988 of the
  // output by default) would keep most of the old frame's offset, and the
  // agent clock would be off by nearly the whole jump for hours.
  void Shift(std::int64_t d);

  const coefficients& coes() const { return coes_; }
  int order() const { return order_; }
  const std::vector<std::int64_t>& xns() const { return xns_; }
  std::int64_t yn1() const { return yn1_; }
  std::int64_t counter() const { return counter_; }

 private:
  coefficients coes_;
  int order_;
  std::vector<std::int64_t> xns_;
  std::int64_t yn1_ = 0;
  std::int64_t counter_ = 0;
  bool clean_;
};

// "CEST:UTC+2:00\n" for t in the host's zone.
std::string FormatTimeZone(TimePoint t);

// The real host clocks.
std::shared_ptr<HostClock> RealHostClock();

// The wall-clock check: the monotonic minus the wall-clock time elapsed since
// the previous check; a change of more than 3 ms either way is a jump.
class WallClockCheck {
 public:
  // Runs a check (the first one only records the time).
  std::pair<bool, std::chrono::nanoseconds> Check(HostClock& host);
  // The result of the latest check.
  std::pair<bool, std::chrono::nanoseconds> Last();
  TimePoint LastCheckTime();
  // Makes t the time of the latest check, as if taken now.
  void SetLastCheckTime(HostClock& host, TimePoint t);

 private:
  core::Mutex mu_;  // wallClockChangeLock
  TimePoint lastCheckWallClockTime_ TARVO_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastCheckMonotonic_ TARVO_GUARDED_BY(mu_);
  bool initialCheckWallClockTimeSet_ TARVO_GUARDED_BY(mu_) = false;
  bool hasWallClockChanged_ TARVO_GUARDED_BY(mu_) = false;
  std::chrono::nanoseconds wallClockChangeDuration_ TARVO_GUARDED_BY(mu_){0};
};

// Callbacks by key, each started on a task of its own.
class CallbackRegistry {
 public:
  // Fails with "nil key" or with not_comparable; a null callback removes
  // the key's registration.
  Status Add(const CallbackKey& key, Callback cb, const char* not_comparable);
  void Remove(const CallbackKey& key);
  // Starts every callback in tasks of the group, under the registry's lock.
  void RunAll(TaskGroup& tasks);

 private:
  core::Mutex mu_;
  std::vector<std::pair<CallbackKey, Callback>> callbacks_ TARVO_GUARDED_BY(mu_);
};

// The synchronisation state and operations shared by both managers.
class SyncCore {
 public:
  struct Parts {
    std::shared_ptr<syncer::Syncer> timeSyncer;
    std::shared_ptr<syncer::Syncer> ntpSyncer;
    std::shared_ptr<HostClock> hostClock;
    std::atomic<std::int64_t>* offsetCell = nullptr;  // null: the core's own
    bool firstGeneration = false;
  };
  explicit SyncCore(Parts parts);
  // Stops the tasks; a derived manager calls StopTasks() first in its own
  // destructor, before its members go.
  virtual ~SyncCore();

  void StopTasks() { tasks_.stop(); }

  logging::Logger log();
  void SetLog(logging::Logger log);

  std::chrono::nanoseconds ClockOffset() const { return std::chrono::nanoseconds(offset_->load()); }
  bool ClockSyncOk() const { return clockSyncOk_.load(); }
  TimePoint LastSyncTime();
  TimePoint NextSyncTime();
  std::chrono::nanoseconds Period();
  Status SetPeriod(std::chrono::nanoseconds period);
  TimePoint Now() { return hostClock_->SystemNow() + std::chrono::duration_cast<TimePoint::duration>(ClockOffset()); }

  void SetTimeSyncServerAddress(std::string address) { timeSyncer_->SetSyncServerAddress(std::move(address)); }
  void SetNtpServerAddress(std::string address) { ntpSyncer_->SetSyncServerAddress(std::move(address)); }

  CallbackRegistry& syncCallbacks() { return onTimeSyncCallbacks_; }
  void TriggerOnSyncCallbacks() { onTimeSyncCallbacks_.RunAll(tasks_); }

  // One synchronisation (see sync.h). On success storeRaw is given the
  // measured (unfiltered) offset while the sync lock is still held, so that
  // whoever the synchronisation callbacks tell already sees it.
  Result<std::chrono::nanoseconds> RunCheckTimeSync(const std::function<void(std::int64_t)>& storeRaw = {});

  // Starts the worker once. With a wake-up queue, a wake-up runs onWake
  // instead of a periodic synchronisation.
  void StartWorker(core::Channel<int>* wake, std::function<void()> onWake);
  bool WorkerStarted() const { return workerStarted_.load(); }

  TimeSyncManagerParameters Snapshot(WallClockCheck& wall);
  Status Update(const TimeSyncManagerParameters& params, WallClockCheck& wall);

  // The filter, under its lock.
  template <class F>
  auto WithFilter(F&& f) {
    core::MutexLock lock(filterMu_);
    return f(lowpassFilter_);
  }
  HostClock& host() { return *hostClock_; }
  TaskGroup& tasks() { return tasks_; }
  const Context& context() const { return tasks_.context(); }

 private:
  std::shared_ptr<syncer::Syncer> timeSyncer_;
  std::shared_ptr<syncer::Syncer> ntpSyncer_;
  std::shared_ptr<HostClock> hostClock_;
  bool firstGeneration_;

  core::Mutex logMu_;
  logging::Logger log_ TARVO_GUARDED_BY(logMu_);
  // Failures of one kind are logged as errors once, then at debug level until
  // the next success, so that an unreachable server fills no log.
  std::shared_ptr<types::Suppression> failures_;
  void LogFailure(const char* key, std::string_view message, const Error& err);
  void LogRecovery(const char* key, std::string_view message);

  std::atomic<std::int64_t> ownOffset_{0};
  std::atomic<std::int64_t>* offset_;  // clockOffset

  core::SharedMutex syncMu_;  // syncLock: serialises measurements
  std::atomic<bool> clockSyncOk_{false};
  TimePoint timeLastSync_ TARVO_GUARDED_BY(syncMu_);
  TimePoint timeNextSync_ TARVO_GUARDED_BY(syncMu_);

  core::Mutex periodMu_;  // timeSyncPeriodLock
  std::chrono::nanoseconds timeSyncPeriod_ TARVO_GUARDED_BY(periodMu_) = std::chrono::minutes(5);

  core::Mutex filterMu_;
  filter lowpassFilter_ TARVO_GUARDED_BY(filterMu_);

  CallbackRegistry onTimeSyncCallbacks_;
  std::atomic<bool> workerStarted_{false};
  TaskGroup tasks_;
};

// The clock over a manager: the operations both generations share. Impl is
// the manager's own class, whose Now reads the host clock it was made with.
template <class TimeBase, class Manager, class Impl>
class syncTimeOver : public TimeBase {
 public:
  explicit syncTimeOver(std::shared_ptr<Manager> m) : manager(std::move(m)) {}

  Status AddOnTimeSyncCallback(const CallbackKey& key, Callback cb) override {
    return manager->AddOnSyncCallback(key, std::move(cb));
  }
  Result<std::chrono::nanoseconds> CheckTimeSync() override { return manager->CheckTimeSync(); }
  std::chrono::nanoseconds GetClockOffset() override { return manager->GetClockOffset(); }
  bool GetClockSyncOk() override { return manager->GetClockSyncOk(); }
  std::string GetFormattedTimeZone() override { return FormatTimeZone(Now()); }
  TimePoint GetLastSyncTime() override { return manager->GetLastSyncTime(); }
  TimePoint GetNextSyncTime() override { return manager->GetNextSyncTime(); }
  TimeSyncManagerParameters GetTimeSyncManagerParameters() override { return manager->GetTimeSyncManagerParameters(); }
  std::chrono::nanoseconds GetTimeSyncPeriod() override { return manager->GetTimeSyncPeriod(); }
  std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() override { return manager->HasWallClockChanged(); }
  TimePoint Now() override {
    if (auto* m = dynamic_cast<Impl*>(manager.get())) {
      return m->Now();
    }
    return core::WallClock::now() +
           std::chrono::duration_cast<TimePoint::duration>(manager->GetClockOffset());
  }
  void RemoveOnTimeSyncCallback(const CallbackKey& key) override { manager->RemoveOnSyncCallback(key); }
  void SetLog(logging::Logger log) override { manager->SetLog(std::move(log)); }
  void SetNtpServerAddress(std::string address) override { manager->SetNtpServerAddress(std::move(address)); }
  Status SetTimeSyncPeriod(std::chrono::nanoseconds period) override { return manager->SetTimeSyncPeriod(period); }
  void SetTimeSyncServerAddress(std::string address) override {
    manager->SetTimeSyncServerAddress(std::move(address));
  }
  void StartClockSyncWorker() override { manager->StartClockSyncWorker(); }
  std::chrono::nanoseconds Until(TimePoint t) override { return t - Now(); }
  Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) override {
    return manager->UpdateTimeSyncManagerParameters(params);
  }

  std::shared_ptr<Manager> manager;
};

}  // namespace tarvo::time::internal

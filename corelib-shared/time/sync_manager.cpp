/*
 * Keeps a corrected clock by measuring its offset from a time server and smoothing it with a
 * filter, while a timer looks for jumps of the host's wall clock. A jump is logged, starts the
 * change callbacks and, once the worker runs, wakes it through a one-slot channel to shift the
 * filter's history and synchronise at once. SyncCore does the measuring and holds the offset; the
 * manager adds the filter statistics and the wall-clock state. The process-wide default clock is
 * made on first use, over the offset cell that time::Now() reads.
 */
#include <memory>
#include <mutex>

#include "corelib-shared/time/sync.h"
#include "corelib-shared/time/sync_core.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"

namespace tarvo::time {

namespace {

class timeSyncManager final : public SyncManager {
 public:
  timeSyncManager(SyncManagerSettings s, std::atomic<std::int64_t>* offsetCell)
      : core_({s.timeSyncer, s.ntpSyncer, s.hostClock, offsetCell, false}), interval_(s.wallClockCheckInterval) {
    // 5 samples and 3 attempts are also the process-wide counts the syncers start with. The
    // default numerators 3, 3, 3, 3 over 1000 add up to 0.012, the share of a sudden step that the
    // filter lets through at first.
    filterStats_.Params = {{5, 3}, {internal::kDefaultNumerators, internal::kDefaultDivider}};
    // The wall-clock check is short (two clock readings and a comparison):
    // it runs on the timer thread, one per interval for the manager's life.
    wallClockTicker_ = std::make_unique<Ticker>(interval_, [this] { CheckWallClock(); });
  }
  ~timeSyncManager() override {
    // The ticker's function uses core_, wall_ and the callback registry, so it has to stop before
    // core_ ends the tasks that a check may start.
    wallClockTicker_->stop();
    core_.StopTasks();
  }

  Status AddOnSyncCallback(const CallbackKey& key, Callback cb) override {
    // The last argument is the error text for a key without equality. It differs from the one for
    // wall-clock callbacks, and callers see both word for word.
    return core_.syncCallbacks().Add(key, std::move(cb), "key is not comparable");
  }
  Status AddOnWallClockChangeCallback(const CallbackKey& key, Callback cb) override {
    return onWallClockChangeCb_.Add(key, std::move(cb), "key must be comparable");
  }
  void RemoveOnSyncCallback(const CallbackKey& key) override { core_.syncCallbacks().Remove(key); }
  void RemoveOnWallClockChangeCallback(const CallbackKey& key) override { onWallClockChangeCb_.Remove(key); }

  Result<std::chrono::nanoseconds> CheckTimeSync() override {
    // The raw offset is stored from inside the run, before the NTP comparison and the callbacks,
    // so both find the new value. statsMu_ is held for the store alone, which lets GetFilterStats
    // answer while a measurement waits on the network.
    return core_.RunCheckTimeSync([this](std::int64_t raw) {
      core::MutexLock lock(statsMu_);
      filterStats_.RawOffset = raw;
    });
  }

  std::chrono::nanoseconds GetClockOffset() override { return core_.ClockOffset(); }
  bool GetClockSyncOk() override { return core_.ClockSyncOk(); }
  FilterParams GetFilterParameters() override {
    core::MutexLock lock(statsMu_);
    return filterStats_.Params;
  }
  FilterStats GetFilterStats() override {
    core::MutexLock lock(statsMu_);
    return filterStats_;
  }
  // Waits for a measurement in progress, unlike the offset, the sync status and the filter
  // statistics.
  TimePoint GetLastSyncTime() override { return core_.LastSyncTime(); }
  TimePoint GetNextSyncTime() override { return core_.NextSyncTime(); }
  TimeSyncManagerParameters GetTimeSyncManagerParameters() override { return core_.Snapshot(wall_); }
  std::chrono::nanoseconds GetTimeSyncPeriod() override { return core_.Period(); }
  // Reports the latest check, so a jump shows as changed until a later check finds the clock
  // steady again.
  std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() override { return wall_.Last(); }

  void ResetFilter() override {
    std::vector<std::int64_t> numerators = internal::kDefaultNumerators;
    std::int64_t divider = internal::kDefaultDivider;
    {
      core::MutexLock lock(statsMu_);
      if (filterStats_.RawOffset != 0) {  // a measurement has succeeded
        numerators = filterStats_.Params.Stage2.Numerators;
        divider = filterStats_.Params.Stage2.Divider;
      }
    }
    // A new filter has no history, so the next offset passes through unsmoothed. The parameters
    // were copied out above so that statsMu_ is not held while the filter is replaced.
    core_.WithFilter([&](internal::filter& f) { f = internal::filter(numerators, divider); });
  }

  void SetFilterParameters(const FilterParams& params) override {
    {
      core::MutexLock lock(statsMu_);
      // Zero, negative or empty values leave the setting as it was, which allows partial updates.
      // The sample and retry counts are process-wide: setting them here also changes other
      // managers' syncers that have no fixed counts, while the copy in filterStats_ belongs to
      // this manager.
      if (params.Stage1.SampleSize > 0) {
        syncer::SetTimeSyncsSample(params.Stage1.SampleSize);
        filterStats_.Params.Stage1.SampleSize = params.Stage1.SampleSize;
      }
      if (params.Stage1.MaxSyncRetries > 0) {
        syncer::SetTimeSyncMaxRetries(params.Stage1.MaxSyncRetries);
        filterStats_.Params.Stage1.MaxSyncRetries = params.Stage1.MaxSyncRetries;
      }
      if (!params.Stage2.Numerators.empty()) {
        filterStats_.Params.Stage2.Numerators = params.Stage2.Numerators;
      }
      if (params.Stage2.Divider > 0) {
        filterStats_.Params.Stage2.Divider = params.Stage2.Divider;
      }
    }
    // ResetFilter takes statsMu_ itself, so the scope above has to end first.
    ResetFilter();
  }

  void SetLog(logging::Logger log) override { core_.SetLog(std::move(log)); }
  void SetNtpServerAddress(std::string address) override { core_.SetNtpServerAddress(std::move(address)); }
  Status SetTimeSyncPeriod(std::chrono::nanoseconds period) override { return core_.SetPeriod(period); }
  void SetTimeSyncServerAddress(std::string address) override { core_.SetTimeSyncServerAddress(std::move(address)); }

  void StartClockSyncWorker() override {
    core_.StartWorker(&wallClockCheckTimeSync_, [this] { AfterWallClockChange(); });
  }
  void TriggerOnSyncCallbacks() override { core_.TriggerOnSyncCallbacks(); }
  Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) override {
    return core_.Update(params, wall_);
  }

  TimePoint Now() { return core_.Now(); }

 private:
  // One check of the wall clock; a change wakes the worker and starts the
  // change callbacks on tasks of their own, so nothing here blocks.
  void CheckWallClock() {
    const auto [changed, change] = wall_.Check(core_.host());
    if (!changed) {
      return;
    }
    core_.log().warn("wall clock change detected",
                     {{"difference", duration::Format(change)},
                      {"systemTime", FormatRFC3339Nano(core_.host().SystemNow())}});
    // Without a worker nobody would take the wake-up from the channel; the callbacks below run
    // either way.
    if (core_.WorkerStarted()) {
      wallClockCheckTimeSync_.try_send(1);  // a wake-up already pending is enough
    }
    onWallClockChangeCb_.RunAll(core_.tasks());
  }

  // The worker's answer to a wake-up: keep the filter's history in the new
  // frame of the host clock, then synchronise at once.
  void AfterWallClockChange() {
    const auto log = core_.log();
    log.debug("wall clock change detected", {{"systemTime", FormatRFC3339Nano(core_.host().SystemNow())}});
    const auto change = wall_.Last().second;
    // The shift comes before the measurement, or the filter would smooth the new offset against
    // history from the old frame. When the host goes 2 s forward the change is -2 s, and a history
    // near 5 s moves to 3 s, where the next raw offset is expected.
    core_.WithFilter([&](internal::filter& f) { f.Shift(change.count()); });
    log.debug("attempting time sync since wall clock change detected",
              {{"wallClockChangeDuration", duration::Format(change)}});
    if (auto offset = CheckTimeSync(); !offset) {
      log.error("error checking time sync after wall clock change detected",
                {{logging::kErrorFieldName, offset.error()}});
    }
  }

  internal::SyncCore core_;
  std::chrono::nanoseconds interval_;
  internal::WallClockCheck wall_;
  internal::CallbackRegistry onWallClockChangeCb_;
  // One slot is enough: the value carries nothing, and several jumps before the worker wakes need
  // one synchronisation.
  core::Channel<int> wallClockCheckTimeSync_{1};
  core::Mutex statsMu_;
  FilterStats filterStats_ TARVO_GUARDED_BY(statsMu_);
  std::unique_ptr<Ticker> wallClockTicker_;  // last: stopped before the rest goes
};

std::shared_ptr<timeSyncManager> MakeManager(std::vector<SyncManagerOption> options,
                                             std::atomic<std::int64_t>* offsetCell) {
  SyncManagerSettings s;
  // Options apply in order, so for the same setting the last one wins.
  for (const auto& opt : options) {
    opt(s);
  }
  return std::make_shared<timeSyncManager>(std::move(s), offsetCell);
}

class syncTime final : public internal::syncTimeOver<Time, SyncManager, timeSyncManager> {
 public:
  using syncTimeOver::syncTimeOver;

  Status AddOnWallClockChangeCallback(const CallbackKey& key, Callback cb) override {
    return manager->AddOnWallClockChangeCallback(key, std::move(cb));
  }
  FilterParams GetFilterParameters() override { return manager->GetFilterParameters(); }
  FilterStats GetFilterStats() override { return manager->GetFilterStats(); }
  void RemoveOnWallClockChangeCallback(const CallbackKey& key) override {
    manager->RemoveOnWallClockChangeCallback(key);
  }
  void ResetFilter() override { manager->ResetFilter(); }
  void SetFilterParameters(const FilterParams& params) override { manager->SetFilterParameters(params); }
};

}  // namespace

SyncManagerOption WithTimeSyncer(std::shared_ptr<syncer::Syncer> s) {
  // The option keeps its own reference and copies it into the settings, so one option can serve
  // several managers, which then share the syncer.
  return [s = std::move(s)](SyncManagerSettings& settings) { settings.timeSyncer = s; };
}
SyncManagerOption WithNtpSyncer(std::shared_ptr<syncer::Syncer> s) {
  return [s = std::move(s)](SyncManagerSettings& settings) { settings.ntpSyncer = s; };
}
SyncManagerOption WithHostClock(std::shared_ptr<HostClock> clock) {
  return [clock = std::move(clock)](SyncManagerSettings& settings) { settings.hostClock = clock; };
}
SyncManagerOption WithWallClockCheckInterval(std::chrono::nanoseconds interval) {
  return [interval](SyncManagerSettings& settings) { settings.wallClockCheckInterval = interval; };
}

std::shared_ptr<SyncManager> NewSyncManager(std::vector<SyncManagerOption> options) {
  return MakeManager(std::move(options), nullptr);
}

std::shared_ptr<Time> NewSyncTime(std::shared_ptr<SyncManager> manager) {
  return std::make_shared<syncTime>(std::move(manager));
}

// Initialising a function-local static is thread-safe, so callers racing on the first call get the
// same clock. That first call also starts the wall-clock timer.
Time& Default() {
  // Made once and never destroyed: its watcher runs for the life of the
  // process, and time::Now() reads the offset it keeps.
  static Time* const clock = new syncTime(MakeManager({}, &internal::DefaultClockOffset()));
  return *clock;
}

Result<std::chrono::nanoseconds> CheckTimeSync() { return Default().CheckTimeSync(); }

void RemoveOnWallClockChangeCallback(const CallbackKey& key) { Default().RemoveOnWallClockChangeCallback(key); }

}  // namespace tarvo::time

// Time synchronisation of the agent clock.
//
// The agent clock (clock.h) is the host's system time plus an offset to the
// platform's clock. A time-sync manager measures that offset against the
// platform's time endpoint, smooths it with a low-pass filter, repeats the
// measurement periodically in its worker, compares it (for the log only)
// with an NTP server, watches the host's wall clock for jumps, and tells
// registered callbacks after each synchronisation and each detected jump.
//
// Reading a clock never waits: a synchronisation holds the manager's sync
// lock for its whole duration (up to about 90 s with the default back-off),
// while Now reads the offset as one atomic value.
//
// There is one default clock per process (Default()); its offset is the one
// time::Now() applies. Start-up configures it (SetLog, SetTimeSyncPeriod,
// SetTimeSyncServerAddress), synchronises once and starts its worker; until
// then its offset is zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/syncer/syncer.h"
#include "corelib/core/error.h"

namespace tarvo::time {

// The key of a callback registration: any value that can be compared for
// equality (a pointer, a number, a text, ...). A default-made key or a null
// pointer is absent; a value whose type has no == is not comparable.
class CallbackKey {
 public:
  CallbackKey() = default;
  CallbackKey(std::nullptr_t) {}  // NOLINT: implicit by design, as below
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, CallbackKey> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>)
  CallbackKey(T&& value) {  // NOLINT
    using V = std::decay_t<T>;
    if constexpr (std::is_pointer_v<V>) {
      if (value == nullptr) {
        return;
      }
    }
    auto held = std::make_shared<V>(std::forward<T>(value));
    type_ = std::type_index(typeid(V));
    holder_ = held;
    if constexpr (std::equality_comparable<V>) {
      equals_ = [](const void* a, const void* b) { return *static_cast<const V*>(a) == *static_cast<const V*>(b); };
    }
  }

  bool present() const { return holder_ != nullptr; }
  bool comparable() const { return static_cast<bool>(equals_); }
  bool operator==(const CallbackKey& other) const {
    return present() && other.present() && comparable() && type_ == other.type_ &&
           equals_(holder_.get(), other.holder_.get());
  }

 private:
  std::type_index type_ = std::type_index(typeid(void));
  std::shared_ptr<const void> holder_;
  bool (*equals_)(const void*, const void*) = nullptr;
};

// Callbacks take nothing and return nothing; each runs on a task of its own.
using Callback = std::function<void()>;

// Filter parameters; the JSON keys are in sync_json.h.
struct FilterStage1 {
  int SampleSize = 0;      // samples per measurement
  int MaxSyncRetries = 0;  // measurement attempts
  bool operator==(const FilterStage1&) const = default;
};
struct FilterStage2 {
  std::vector<std::int64_t> Numerators;
  std::int64_t Divider = 0;
  bool operator==(const FilterStage2&) const = default;
};
struct FilterParams {
  FilterStage1 Stage1;
  FilterStage2 Stage2;
  bool operator==(const FilterParams&) const = default;
};
struct FilterStats {
  FilterParams Params;
  std::int64_t RawOffset = 0;  // nanoseconds: the last unfiltered measurement
  bool operator==(const FilterStats&) const = default;
};

// A snapshot of a manager's state; UpdateTimeSyncManagerParameters installs one.
struct TimeSyncManagerParameters {
  std::chrono::nanoseconds ClockOffset{0};
  bool ClockSyncStatus = false;
  TimePoint TimeLastSync;
  TimePoint TimeNextSync;
  std::chrono::nanoseconds TimeSyncPeriod{0};
  TimePoint LastCheckWallClockTime;
};

// The manager behind a clock.
class SyncManager {
 public:
  virtual ~SyncManager() = default;
  virtual Status AddOnSyncCallback(const CallbackKey& key, Callback cb) = 0;
  virtual Status AddOnWallClockChangeCallback(const CallbackKey& key, Callback cb) = 0;
  // One synchronisation: the filtered offset, or the error when the
  // measurement failed (the offset then stays as it was: GetClockOffset).
  virtual Result<std::chrono::nanoseconds> CheckTimeSync() = 0;
  virtual std::chrono::nanoseconds GetClockOffset() = 0;
  virtual bool GetClockSyncOk() = 0;
  virtual FilterParams GetFilterParameters() = 0;
  virtual FilterStats GetFilterStats() = 0;
  // Both wait while a synchronisation runs.
  virtual TimePoint GetLastSyncTime() = 0;
  virtual TimePoint GetNextSyncTime() = 0;
  virtual TimeSyncManagerParameters GetTimeSyncManagerParameters() = 0;
  virtual std::chrono::nanoseconds GetTimeSyncPeriod() = 0;
  // The result of the latest wall-clock check: changed, and by how much
  // (monotonic minus wall-clock time elapsed).
  virtual std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() = 0;
  virtual void RemoveOnSyncCallback(const CallbackKey& key) = 0;
  virtual void RemoveOnWallClockChangeCallback(const CallbackKey& key) = 0;
  virtual void ResetFilter() = 0;
  virtual void SetFilterParameters(const FilterParams& params) = 0;
  virtual void SetLog(logging::Logger log) = 0;
  virtual void SetNtpServerAddress(std::string address) = 0;
  // Fails with "period must be greater than zero" for zero or less.
  virtual Status SetTimeSyncPeriod(std::chrono::nanoseconds period) = 0;
  virtual void SetTimeSyncServerAddress(std::string address) = 0;
  // Starts the periodic worker; later calls do nothing.
  virtual void StartClockSyncWorker() = 0;
  // Starts every synchronisation callback on a task of its own.
  virtual void TriggerOnSyncCallbacks() = 0;
  virtual Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) = 0;
};

// The clock as the rest of the agent sees it.
class Time {
 public:
  virtual ~Time() = default;
  virtual Status AddOnTimeSyncCallback(const CallbackKey& key, Callback cb) = 0;
  virtual Status AddOnWallClockChangeCallback(const CallbackKey& key, Callback cb) = 0;
  virtual Result<std::chrono::nanoseconds> CheckTimeSync() = 0;
  virtual std::chrono::nanoseconds GetClockOffset() = 0;
  virtual bool GetClockSyncOk() = 0;
  virtual FilterParams GetFilterParameters() = 0;
  virtual FilterStats GetFilterStats() = 0;
  // The zone abbreviation of now in the host's zone, ":UTC", the zone's
  // offset as sign, hours, ":" and two-digit minutes, and a line feed:
  // "CEST:UTC+2:00\n".
  virtual std::string GetFormattedTimeZone() = 0;
  virtual TimePoint GetLastSyncTime() = 0;
  virtual TimePoint GetNextSyncTime() = 0;
  virtual TimeSyncManagerParameters GetTimeSyncManagerParameters() = 0;
  virtual std::chrono::nanoseconds GetTimeSyncPeriod() = 0;
  virtual std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() = 0;
  // The system time plus the current offset.
  virtual TimePoint Now() = 0;
  virtual void RemoveOnTimeSyncCallback(const CallbackKey& key) = 0;
  virtual void RemoveOnWallClockChangeCallback(const CallbackKey& key) = 0;
  virtual void ResetFilter() = 0;
  virtual void SetFilterParameters(const FilterParams& params) = 0;
  virtual void SetLog(logging::Logger log) = 0;
  virtual void SetNtpServerAddress(std::string address) = 0;
  virtual Status SetTimeSyncPeriod(std::chrono::nanoseconds period) = 0;
  virtual void SetTimeSyncServerAddress(std::string address) = 0;
  virtual void StartClockSyncWorker() = 0;
  // t minus Now.
  virtual std::chrono::nanoseconds Until(TimePoint t) = 0;
  virtual Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) = 0;
};

// The host clocks a manager reads: system (wall-clock) and monotonic time.
class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual TimePoint SystemNow() = 0;
  virtual std::chrono::steady_clock::time_point MonotonicNow() = 0;
};

// What a new manager is made of; its options edit it.
struct SyncManagerSettings {
  std::shared_ptr<syncer::Syncer> timeSyncer;  // default: NewTarvoSyncer()
  std::shared_ptr<syncer::Syncer> ntpSyncer;   // default: NewNtpServer()
  // The host clocks of the wall-clock watcher; default: the real ones.
  std::shared_ptr<HostClock> hostClock;
  std::chrono::nanoseconds wallClockCheckInterval = std::chrono::seconds(10);
};
using SyncManagerOption = std::function<void(SyncManagerSettings&)>;

SyncManagerOption WithTimeSyncer(std::shared_ptr<syncer::Syncer> s);
SyncManagerOption WithNtpSyncer(std::shared_ptr<syncer::Syncer> s);
SyncManagerOption WithHostClock(std::shared_ptr<HostClock> clock);
SyncManagerOption WithWallClockCheckInterval(std::chrono::nanoseconds interval);

// A manager with the default filter and period, logging nothing until SetLog;
// its wall-clock watcher runs from now on. Its tasks end when it goes.
std::shared_ptr<SyncManager> NewSyncManager(std::vector<SyncManagerOption> options = {});
// A clock over the manager.
std::shared_ptr<Time> NewSyncTime(std::shared_ptr<SyncManager> manager);

// The process's default clock, made on first use and never destroyed; its
// offset is what time::Now() applies.
Time& Default();
// CheckTimeSync of the default clock.
Result<std::chrono::nanoseconds> CheckTimeSync();
void RemoveOnWallClockChangeCallback(const CallbackKey& key);

}  // namespace tarvo::time

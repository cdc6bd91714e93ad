// The first-generation agent clock, which the local gateway libraries stamp
// their messages with: a separate instance of the agent clock with its own
// default clock, manager and syncers. Compared with the current clock
// (corelib-shared/time/sync.h) it has no wall-clock watcher and no
// wall-clock callbacks (HasWallClockChanged checks on demand and resyncs),
// no filter parameters or statistics, a filter that replaces the outliers of
// its window, and fixed counts: 5 samples per measurement, at most 3
// attempts. Nothing in the agent configures or starts it, so its offset stays
// zero there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/time/sync.h"

namespace tarvo::time::v1 {

using time::Callback;
using time::CallbackKey;
using time::TimeSyncManagerParameters;

class SyncManager {
 public:
  virtual ~SyncManager() = default;
  virtual Status AddOnSyncCallback(const CallbackKey& key, Callback cb) = 0;
  virtual Result<std::chrono::nanoseconds> CheckTimeSync() = 0;
  virtual std::chrono::nanoseconds GetClockOffset() = 0;
  virtual bool GetClockSyncOk() = 0;
  virtual TimePoint GetLastSyncTime() = 0;
  virtual TimePoint GetNextSyncTime() = 0;
  virtual TimeSyncManagerParameters GetTimeSyncManagerParameters() = 0;
  virtual std::chrono::nanoseconds GetTimeSyncPeriod() = 0;
  // Checks the wall clock now, on the caller's task; after a jump it
  // synchronises until the offset settles (within 500 ms of the one before).
  virtual std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() = 0;
  virtual void RemoveOnSyncCallback(const CallbackKey& key) = 0;
  virtual void SetLog(logging::Logger log) = 0;
  virtual void SetNtpServerAddress(std::string address) = 0;
  virtual Status SetTimeSyncPeriod(std::chrono::nanoseconds period) = 0;
  virtual void SetTimeSyncServerAddress(std::string address) = 0;
  virtual void StartClockSyncWorker() = 0;
  virtual void TriggerOnSyncCallbacks() = 0;
  virtual Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) = 0;
};

class Time {
 public:
  virtual ~Time() = default;
  virtual Status AddOnTimeSyncCallback(const CallbackKey& key, Callback cb) = 0;
  virtual Result<std::chrono::nanoseconds> CheckTimeSync() = 0;
  virtual std::chrono::nanoseconds GetClockOffset() = 0;
  virtual bool GetClockSyncOk() = 0;
  virtual std::string GetFormattedTimeZone() = 0;
  virtual TimePoint GetLastSyncTime() = 0;
  virtual TimePoint GetNextSyncTime() = 0;
  virtual TimeSyncManagerParameters GetTimeSyncManagerParameters() = 0;
  virtual std::chrono::nanoseconds GetTimeSyncPeriod() = 0;
  virtual std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() = 0;
  virtual TimePoint Now() = 0;
  virtual void RemoveOnTimeSyncCallback(const CallbackKey& key) = 0;
  virtual void SetLog(logging::Logger log) = 0;
  virtual void SetNtpServerAddress(std::string address) = 0;
  virtual Status SetTimeSyncPeriod(std::chrono::nanoseconds period) = 0;
  virtual void SetTimeSyncServerAddress(std::string address) = 0;
  virtual void StartClockSyncWorker() = 0;
  virtual std::chrono::nanoseconds Until(TimePoint t) = 0;
  virtual Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) = 0;
};

// The built-in platform address whose "/time" the cloud syncer asks when no
// address was set (a reserved domain: an unconfigured clock asks nobody).
inline constexpr std::string_view kDefaultPlatformAddress = "https://robots.tarvo.invalid";

struct SyncManagerSettings {
  std::shared_ptr<syncer::Syncer> timeSyncer;  // default: 5 samples, 3 attempts, kDefaultPlatformAddress + "/time"
  std::shared_ptr<syncer::Syncer> ntpSyncer;   // default: NewNtpServer()
  std::shared_ptr<HostClock> hostClock;        // default: the real host clocks
};
using SyncManagerOption = std::function<void(SyncManagerSettings&)>;
SyncManagerOption WithTimeSyncer(std::shared_ptr<syncer::Syncer> s);
SyncManagerOption WithNtpSyncer(std::shared_ptr<syncer::Syncer> s);
SyncManagerOption WithHostClock(std::shared_ptr<HostClock> clock);

// The first generation's cloud syncer: fixed counts, its own default address.
std::shared_ptr<syncer::Syncer> NewTarvoSyncer(std::vector<syncer::TarvoSyncerOption> options = {});

// A manager that starts no task until StartClockSyncWorker.
std::shared_ptr<SyncManager> NewSyncManager(std::vector<SyncManagerOption> options = {});
std::shared_ptr<Time> NewSyncTime(std::shared_ptr<SyncManager> manager);

// The first generation's default clock, made on first use, never destroyed.
Time& Default();
// Now and Until of the default clock.
TimePoint Now();
std::chrono::nanoseconds Until(TimePoint t);

}  // namespace tarvo::time::v1

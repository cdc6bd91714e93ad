/*
 * Builds the agent clock of this namespace: a manager that hands nearly all its work to a shared
 * synchronisation core, and a time object on top of it. Options fill a settings struct, from which
 * the manager sets up the core. The process-wide clock differs from other managers in that its
 * core is given default_offset, the cell that the free function Now() adds to the wall clock.
 * Handling a jump of the wall clock is the one longer procedure kept here.
 */
#include "corelib-shared/time/v1/clock.h"

#include "corelib-shared/time/sync_core.h"
#include "corelib/core/backoff.h"
#include "corelib/duration/duration.h"

namespace tarvo::time::v1 {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettledWithin = 500ms;

// Initialised at compile time, so Now() may be called even while other static objects are being
// constructed; it then adds 0.
constinit std::atomic<std::int64_t> default_offset{0};

class timeSyncManager final : public SyncManager {
 public:
  timeSyncManager(SyncManagerSettings s, std::atomic<std::int64_t>* offsetCell)
      : core_({s.timeSyncer ? s.timeSyncer : NewTarvoSyncer(), s.ntpSyncer, s.hostClock, offsetCell, true}) {}
  // Stops the tasks while core_ and wall_ both exist; the members are destroyed only after this
  // body.
  ~timeSyncManager() override { core_.StopTasks(); }

  Status AddOnSyncCallback(const CallbackKey& key, Callback cb) override {
    return core_.syncCallbacks().Add(key, std::move(cb), "key is not comparable");
  }
  Result<std::chrono::nanoseconds> CheckTimeSync() override { return core_.RunCheckTimeSync(); }
  std::chrono::nanoseconds GetClockOffset() override { return core_.ClockOffset(); }
  bool GetClockSyncOk() override { return core_.ClockSyncOk(); }
  TimePoint GetLastSyncTime() override { return core_.LastSyncTime(); }
  TimePoint GetNextSyncTime() override { return core_.NextSyncTime(); }
  TimeSyncManagerParameters GetTimeSyncManagerParameters() override { return core_.Snapshot(wall_); }
  std::chrono::nanoseconds GetTimeSyncPeriod() override { return core_.Period(); }

  // Blocks the caller until the offset has settled or the manager is stopping, which can take
  // several measurements with waits that start at 1 s and are capped at 60 s.
  std::pair<bool, std::chrono::nanoseconds> HasWallClockChanged() override {
    const auto [changed, change] = wall_.Check(core_.host());
    if (!changed) {
      return {false, change};
    }
    core_.log().warn("wall clock change detected; syncing clock",
                     {{"difference", duration::Format(change)},
                      {"systemTime", FormatRFC3339Nano(core_.host().SystemNow())}});
    // The filter is moved by the size of the jump before the first new measurement, so that its
    // state matches the changed wall clock.
    core_.WithFilter([&](internal::filter& f) { f.Shift(change.count()); });
    core::Backoff backoff(1s, 60s);
    std::chrono::nanoseconds previous{0};
    for (;;) {
      if (auto offset = CheckTimeSync(); !offset) {
        core_.log().error("error checking time sync after wall clock change detected",
                          {{logging::kErrorFieldName, offset.error()}});
      }
      const auto current = core_.ClockOffset();
      // Two offsets in a row must be less than 500 ms apart. As previous starts at 0, offsets of 3
      // s and then 3.1 s take two rounds, while 200 ms ends the loop in the first. A failed check
      // is only logged; the comparison still runs on the offset the core holds.
      if (current - previous < kSettledWithin && previous - current < kSettledWithin) {
        break;
      }
      if (!core::WaitUntilBackoffComplete(core_.context(), backoff)) {
        break;  // the manager is going
      }
      previous = current;
    }
    return {true, change};
  }

  void RemoveOnSyncCallback(const CallbackKey& key) override { core_.syncCallbacks().Remove(key); }
  void SetLog(logging::Logger log) override { core_.SetLog(std::move(log)); }
  void SetNtpServerAddress(std::string address) override { core_.SetNtpServerAddress(std::move(address)); }
  Status SetTimeSyncPeriod(std::chrono::nanoseconds period) override { return core_.SetPeriod(period); }
  void SetTimeSyncServerAddress(std::string address) override { core_.SetTimeSyncServerAddress(std::move(address)); }
  void StartClockSyncWorker() override { core_.StartWorker(nullptr, {}); }
  void TriggerOnSyncCallbacks() override { core_.TriggerOnSyncCallbacks(); }
  Status UpdateTimeSyncManagerParameters(const TimeSyncManagerParameters& params) override {
    return core_.Update(params, wall_);
  }

  TimePoint Now() { return core_.Now(); }

 private:
  internal::SyncCore core_;
  internal::WallClockCheck wall_;
};

std::shared_ptr<timeSyncManager> MakeManager(std::vector<SyncManagerOption> options,
                                             std::atomic<std::int64_t>* offsetCell) {
  SyncManagerSettings s;
  // Options run in the given order, so the last one to set a field wins.
  for (const auto& opt : options) {
    opt(s);
  }
  return std::make_shared<timeSyncManager>(std::move(s), offsetCell);
}

using syncTime = internal::syncTimeOver<Time, SyncManager, timeSyncManager>;

}  // namespace

SyncManagerOption WithTimeSyncer(std::shared_ptr<syncer::Syncer> s) {
  // The pointer is copied each time the option is applied, so managers made from the same option
  // share one syncer. A null pointer leaves the choice to the manager, which then makes its own
  // cloud syncer.
  return [s = std::move(s)](SyncManagerSettings& settings) { settings.timeSyncer = s; };
}
SyncManagerOption WithNtpSyncer(std::shared_ptr<syncer::Syncer> s) {
  return [s = std::move(s)](SyncManagerSettings& settings) { settings.ntpSyncer = s; };
}
SyncManagerOption WithHostClock(std::shared_ptr<HostClock> clock) {
  return [clock = std::move(clock)](SyncManagerSettings& settings) { settings.hostClock = clock; };
}

std::shared_ptr<syncer::Syncer> NewTarvoSyncer(std::vector<syncer::TarvoSyncerOption> options) {
  // Inserted at the front so that the caller's options come after these defaults. The fixed counts
  // keep this syncer from changing the process-wide ones.
  options.insert(options.begin(), {syncer::WithFixedCounts(5, 3),
                                   syncer::WithDefaultURL(std::string(kDefaultPlatformAddress) + "/time")});
  return syncer::NewTarvoSyncer(std::move(options));
}

std::shared_ptr<SyncManager> NewSyncManager(std::vector<SyncManagerOption> options) {
  // Without a cell, this manager's offset does not reach the free function Now().
  return MakeManager(std::move(options), nullptr);
}

std::shared_ptr<Time> NewSyncTime(std::shared_ptr<SyncManager> manager) {
  return std::make_shared<syncTime>(std::move(manager));
}

Time& Default() {
  // Made on the first call, which is thread-safe for a function's static. It is not deleted, so it
  // stays usable while other static objects are destroyed at exit.
  static Time* const clock = new syncTime(MakeManager({}, &default_offset));
  return *clock;
}

TimePoint Now() {
  // The offset is server minus local time: at 12:00:00 local, an offset of 1.5 s gives 12:00:01.5.
  // A relaxed load is enough because no other data is read along with the value.
  return core::WallClock::now() + std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(
                                                default_offset.load(std::memory_order_relaxed)));
}

// Negative once t has passed on the corrected clock.
std::chrono::nanoseconds Until(TimePoint t) { return t - Now(); }

}  // namespace tarvo::time::v1

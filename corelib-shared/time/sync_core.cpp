/*
 * Keeps a running estimate of how far the host clock is off: RunCheckTimeSync measures a raw
 * offset, smooths it in the filter and publishes the result in an atomic cell, which Now() adds to
 * the host's wall clock. A worker repeats this once per period, or after a back-off when a
 * synchronisation is overdue. Apart from that path, WallClockCheck compares wall and monotonic
 * time to detect jumps of the host clock. syncMu_ is the outermost lock: the period, filter and
 * log locks are taken while it is held, so code holding one of those must not ask for syncMu_.
 */
#include "corelib-shared/time/sync_core.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <tuple>

#include "corelib/core/backoff.h"
#include "corelib/duration/duration.h"

namespace tarvo::time::internal {

namespace {

using namespace std::chrono_literals;

__extension__ typedef __int128 Wide;

// Saturates instead of wrapping: a sum one above the int64 maximum comes back as the maximum, so
// an extreme offset never changes sign.
std::int64_t Clamp(Wide v) {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

constexpr auto kWallClockThreshold = 3ms;

class realHostClock final : public HostClock {
 public:
  TimePoint SystemNow() override { return core::WallClock::now(); }
  std::chrono::steady_clock::time_point MonotonicNow() override { return core::SteadyClock::now(); }
};

}  // namespace

filter::filter(std::vector<std::int64_t> numerators, std::int64_t divider, bool cleanWindow) : clean_(cleanWindow) {
  // An empty list or a divider of zero or less replaces both values together, so order_ is at
  // least 1 and Apply never divides by zero.
  if (numerators.empty() || divider <= 0) {
    numerators = kDefaultNumerators;
    divider = kDefaultDivider;
  }
  std::int64_t sum = 0;
  for (std::int64_t n : numerators) {
    sum = Clamp(static_cast<Wide>(sum) + n);
  }
  // Giving the previous output whatever the numerators leave makes the weights add up to the
  // divider. With the defaults this is 1000 - 12 = 988, so a steady input of 1000 yields 4 × 3 +
  // 988 = 1000.
  coes_.denominator = Clamp(static_cast<Wide>(divider) - sum);
  coes_.divider = divider;
  coes_.numerators = std::move(numerators);
  order_ = static_cast<int>(coes_.numerators.size());
  xns_.assign(static_cast<std::size_t>(order_), 0);
}

std::int64_t filter::Apply(std::int64_t x) {
  ++counter_;
  // Dropping the oldest sample for each new one keeps xns_ at exactly order_ entries. The zeros it
  // starts with are all gone by the time the window is first used.
  xns_.erase(xns_.begin());
  xns_.push_back(x);
  if (counter_ <= order_) {
    yn1_ = x;
    return x;
  }
  // Outliers are replaced in a copy; xns_ keeps the raw samples, so a value that is extreme now is
  // judged afresh in the next window.
  std::vector<std::int64_t> window = xns_;
  if (clean_) {
    const auto [mn, mx] = std::minmax_element(window.begin(), window.end());
    // The extremes are copied because the iterators point into the window, which the second loop
    // overwrites while still comparing against them.
    const std::int64_t lo = *mn;
    const std::int64_t hi = *mx;
    if (lo != hi) {
      Wide sum = 0;
      std::int64_t count = 0;
      for (std::int64_t v : window) {
        if (v != lo && v != hi) {
          sum += v;
          ++count;
        }
      }
      // {10, 12, 14, 100} becomes {13, 12, 14, 13}. When each sample is an extreme, as in {5, 5,
      // 9, 9}, nothing is left to average and the oldest sample, here 5, fills the window.
      const std::int64_t mean = count > 0 ? static_cast<std::int64_t>(sum / count) : window.front();
      for (std::int64_t& v : window) {
        if (v == lo || v == hi) {
          v = mean;
        }
      }
    }
  }
  // Each term is divided separately, truncated toward zero, as the filter
  // is defined; the products are taken wide so that no offset overflows.
  Wide y = 0;
  for (int i = 0; i < order_; ++i) {
    // The index runs backwards so that the first numerator weighs the newest sample. With the
    // defaults, a single 1000000 after a run of zeros moves the output only to 3000.
    y += static_cast<Wide>(window[static_cast<std::size_t>(order_ - 1 - i)]) * coes_.numerators[static_cast<std::size_t>(i)] /
         coes_.divider;
  }
  y += static_cast<Wide>(yn1_) * coes_.denominator / coes_.divider;
  yn1_ = Clamp(y);
  return yn1_;
}

void filter::Shift(std::int64_t d) {
  for (std::int64_t& v : xns_) {
    v = Clamp(static_cast<Wide>(v) + d);
  }
  yn1_ = Clamp(static_cast<Wide>(yn1_) + d);
}

std::string FormatTimeZone(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // If the local conversion fails, the time is reported as UTC with a zero offset rather than from
  // an unfilled structure.
  if (localtime_r(&tt, &tm) == nullptr) {
    gmtime_r(&tt, &tm);
    tm.tm_gmtoff = 0;
    tm.tm_zone = "UTC";
  }
  long offset = tm.tm_gmtoff;
  const char* sign = "+";
  // The sign is split off first so that hours and minutes are both formatted from a positive
  // number: -12600 seconds gives "-3:30", not a minus sign in each part.
  if (offset < 0) {
    sign = "-";
    offset = -offset;
  }
  const std::string zone = fmt::format("{}{}:{:02d}\n", sign, offset / 3600, (offset % 3600) / 60);
  return fmt::format("{}:UTC{}", tm.tm_zone != nullptr ? tm.tm_zone : "", zone);
}

std::shared_ptr<HostClock> RealHostClock() {
  static const auto clock = std::make_shared<realHostClock>();
  return clock;
}

namespace {

// One wall-clock reading with the monotonic time taken at the same moment:
// the wall clock is read between two monotonic readings, and the pair is
// taken again when the task was held up between them, so that a pause of the
// task is never mistaken for a jump of the wall clock.
std::pair<TimePoint, std::chrono::steady_clock::time_point> ReadClocks(HostClock& host) {
  constexpr auto kTightReading = std::chrono::microseconds(500);
  std::pair<TimePoint, std::chrono::steady_clock::time_point> best;
  auto best_gap = std::chrono::steady_clock::duration::max();
  // Keeps the tightest of up to five readings and stops early at a gap of 500 µs or less. If none
  // is that tight, the best one is still used. Taking the midpoint limits the pairing error to
  // half the gap.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto before = host.MonotonicNow();
    const TimePoint wall = host.SystemNow();
    const auto after = host.MonotonicNow();
    const auto gap = after - before;
    if (gap < best_gap) {
      best = {wall, before + gap / 2};
      best_gap = gap;
    }
    if (gap <= kTightReading) {
      break;
    }
  }
  return best;
}

}  // namespace

std::pair<bool, std::chrono::nanoseconds> WallClockCheck::Check(HostClock& host) {
  core::MutexLock lock(mu_);
  // The first call sets its own baseline and then reads again, so it reports a change near zero
  // instead of the time since the epoch.
  if (!initialCheckWallClockTimeSet_) {
    std::tie(lastCheckWallClockTime_, lastCheckMonotonic_) = ReadClocks(host);
    initialCheckWallClockTimeSet_ = true;
  }
  const auto [wall, mono] = ReadClocks(host);
  const auto monoElapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - lastCheckMonotonic_);
  const auto wallElapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - lastCheckWallClockTime_);
  lastCheckWallClockTime_ = wall;
  lastCheckMonotonic_ = mono;
  // A wall clock set forward by 10 s gives about -10 s, which is the amount the offset must move
  // for Now() to stay put.
  const auto change = monoElapsed - wallElapsed;
  // Exactly 3 ms does not count as a jump. As the baseline has already moved on, a jump is
  // reported by one Check only, and Last() repeats it until the next.
  hasWallClockChanged_ = change > kWallClockThreshold || change < -kWallClockThreshold;
  wallClockChangeDuration_ = change;
  return {hasWallClockChanged_, change};
}

std::pair<bool, std::chrono::nanoseconds> WallClockCheck::Last() {
  core::MutexLock lock(mu_);
  return {hasWallClockChanged_, wallClockChangeDuration_};
}

TimePoint WallClockCheck::LastCheckTime() {
  core::MutexLock lock(mu_);
  return lastCheckWallClockTime_;
}

void WallClockCheck::SetLastCheckTime(HostClock& host, TimePoint t) {
  core::MutexLock lock(mu_);
  // A time given from outside carries no monotonic reading: pair it with the
  // monotonic time that lies as far back as t does, so the next check only
  // sees real jumps.
  const auto [wall, mono] = ReadClocks(host);
  lastCheckWallClockTime_ = t;
  // If t lies 10 s before the current wall time, the monotonic baseline is also put 10 s back, and
  // both elapsed times agree at the next check.
  lastCheckMonotonic_ = mono - std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - t);
  initialCheckWallClockTimeSet_ = true;
}

Status CallbackRegistry::Add(const CallbackKey& key, Callback cb, const char* not_comparable) {
  if (!key.present()) {
    return Fail("nil key");
  }
  // Must come before the search below, which compares keys with ==.
  if (!key.comparable()) {
    return Fail(Error(not_comparable));
  }
  core::MutexLock lock(mu_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](const auto& e) { return e.first == key; });
  // Removing a key that was never registered also succeeds.
  if (!cb) {
    if (it != callbacks_.end()) {
      callbacks_.erase(it);
    }
    return Ok();
  }
  if (it != callbacks_.end()) {
    it->second = std::move(cb);
  } else {
    callbacks_.emplace_back(key, std::move(cb));
  }
  return Ok();
}

void CallbackRegistry::Remove(const CallbackKey& key) {
  core::MutexLock lock(mu_);
  std::erase_if(callbacks_, [&](const auto& e) { return e.first == key; });
}

void CallbackRegistry::RunAll(TaskGroup& tasks) {
  core::MutexLock lock(mu_);
  for (const auto& [key, cb] : callbacks_) {
    // The task gets its own copy of the callback, since the entry may be replaced or erased before
    // it runs. A callback can therefore still run after Remove has returned.
    tasks.spawn([cb = cb](const Context&) { cb(); });
  }
}

// Null parts get the standard implementations. A caller's offset cell is only pointed to, so it
// must outlive the core. Logging stays disabled until SetLog is called.
SyncCore::SyncCore(Parts parts)
    : timeSyncer_(parts.timeSyncer ? std::move(parts.timeSyncer) : syncer::NewTarvoSyncer()),
      ntpSyncer_(parts.ntpSyncer ? std::move(parts.ntpSyncer) : syncer::NewNtpServer()),
      hostClock_(parts.hostClock ? std::move(parts.hostClock) : RealHostClock()),
      firstGeneration_(parts.firstGeneration),
      log_(logging::Root().with_level(logging::Severity::kDisabled)),
      failures_(types::NewSuppression()),
      offset_(parts.offsetCell != nullptr ? parts.offsetCell : &ownOffset_),
      lowpassFilter_(kDefaultNumerators, kDefaultDivider, parts.firstGeneration) {}

SyncCore::~SyncCore() { tasks_.stop(); }

logging::Logger SyncCore::log() {
  core::MutexLock lock(logMu_);
  return log_;
}

void SyncCore::SetLog(logging::Logger log) {
  core::MutexLock lock(logMu_);
  log_ = std::move(log);
}

TimePoint SyncCore::LastSyncTime() {
  core::ReaderLock lock(syncMu_);
  return timeLastSync_;
}

TimePoint SyncCore::NextSyncTime() {
  core::ReaderLock lock(syncMu_);
  return timeNextSync_;
}

std::chrono::nanoseconds SyncCore::Period() {
  core::MutexLock lock(periodMu_);
  return timeSyncPeriod_;
}

Status SyncCore::SetPeriod(std::chrono::nanoseconds period) {
  // A period of zero or less would make each synchronisation overdue at once, leaving the worker
  // to run on its back-off alone. A new period applies from the worker's next pass; a wait in
  // progress is not shortened.
  if (period <= std::chrono::nanoseconds::zero()) {
    return Fail("period must be greater than zero");
  }
  core::MutexLock lock(periodMu_);
  timeSyncPeriod_ = period;
  return Ok();
}

void SyncCore::LogFailure(const char* key, std::string_view message, const Error& err) {
  failures_->DoLogAtLevel(log(), key, 2, 5).Msg(message, {{logging::kErrorFieldName, err}});
}

void SyncCore::LogRecovery(const char* key, std::string_view message) {
  if (!failures_->Done(key)) {
    failures_->Reset(key);
    // An empty message clears the key's failure state without logging a line.
    if (!message.empty()) {
      log().info(message);
    }
  }
}

Result<std::chrono::nanoseconds> SyncCore::RunCheckTimeSync(const std::function<void(std::int64_t)>& storeRaw) {
  const Context& ctx = context();
  // Held during the server call, so concurrent synchronisations queue up and readers of the sync
  // times wait for the result.
  core::WriterLock sync(syncMu_);
  auto raw = timeSyncer_->Sync(ctx);
  if (!raw) {
    // A failure clears only the status: the last offset, the filter and the last sync time stay in
    // force. The callbacks still run, so listeners learn of the lost sync.
    clockSyncOk_ = false;
    sync.Unlock();
    LogFailure("cloud", "error doing safe time sync", raw.error());
    TriggerOnSyncCallbacks();
    return Fail(std::move(raw.error()));
  }
  const std::int64_t filtered = WithFilter([&](filter& f) { return f.Apply(raw->count()); });
  if (firstGeneration_) {
    log().trace("offset is filtered", {{"rawOffset", raw->count()}, {"filteredOffset", filtered}});
  } else {
    log().trace("offset is filtered",
                {{"raw", duration::Format(*raw)}, {"filtered", duration::Format(std::chrono::nanoseconds(filtered))}});
  }
  offset_->store(filtered);
  clockSyncOk_ = true;
  // Taken after the new offset is stored, because Now() adds that offset; earlier, the time would
  // be in the old frame.
  timeLastSync_ = Now();
  if (storeRaw) {
    storeRaw(raw->count());
  }
  sync.Unlock();
  LogRecovery("cloud", "time sync recovered");
  log().trace("offset calculated from tarvo server", {{"offset", duration::Format(std::chrono::nanoseconds(filtered))}});

  // The NTP result is only logged and changes neither the offset, the status nor the return value.
  // The lock was released in between so that waiting readers can see the new times first.
  core::WriterLock ntp(syncMu_);
  auto ntpOffset = ntpSyncer_->Sync(ctx);
  ntp.Unlock();
  if (!ntpOffset) {
    LogFailure("ntp", "failed to calculate offset from ntp server for comparison", ntpOffset.error());
  } else {
    LogRecovery("ntp", "ntp comparison recovered");
    log().trace("offset calculated from ntp server for comparison", {{"offset", duration::Format(*ntpOffset)}});
  }
  TriggerOnSyncCallbacks();
  return std::chrono::nanoseconds(filtered);
}

void SyncCore::StartWorker(core::Channel<int>* wake, std::function<void()> onWake) {
  // A later call returns here and its arguments are dropped. onWake must be callable whenever a
  // queue is given, as it is called without a check.
  if (workerStarted_.exchange(true)) {
    return;
  }
  tasks_.spawn([this, wake, onWake = std::move(onWake)](const Context& ctx) {
    core::Backoff backoff(1s, 10min);
    while (!ctx.done()) {
      std::chrono::nanoseconds wait{0};
      {
        core::WriterLock sync(syncMu_);
        timeNextSync_ = timeLastSync_ + std::chrono::duration_cast<TimePoint::duration>(Period());
        const TimePoint now = Now();
        // With a last sync at 12:00 and a period of 5 minutes, the next is due at 12:05. If that
        // one fails, timeLastSync_ stays put, the due time is past and the back-off sets the
        // delay. A core that has never synchronised starts here too.
        if (now > timeNextSync_) {
          timeNextSync_ = now + std::chrono::duration_cast<TimePoint::duration>(backoff.Next());
        }
        // The clock is read again here, so the result can be negative; the waits below raise it to
        // zero.
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(timeNextSync_ - Now());
      }
      bool woken = false;
      if (wake != nullptr) {
        auto [waitCtx, cancel] = WithTimeout(ctx, std::max(wait, std::chrono::nanoseconds::zero()));
        woken = wake->receive(waitCtx).has_value();
        cancel();
      } else {
        ctx.wait_for(std::max(wait, std::chrono::nanoseconds::zero()));
      }
      // An empty receive can mean a timeout or a stop, and only this test tells them apart before
      // a synchronisation starts.
      if (ctx.done()) {
        return;
      }
      if (woken) {
        onWake();
        backoff.Reset();
        continue;
      }
      if (!firstGeneration_) {
        log().debug("waiting for time sync", {{"waitTime", duration::Format(wait)}});
      }
      if (auto offset = RunCheckTimeSync(); !offset) {
        if (!firstGeneration_) {
          LogFailure("check", "error checking time sync", offset.error());
        }
        continue;  // the back-off grows
      }
      LogRecovery("check", "");  // the recovery itself is logged once, above
      backoff.Reset();
    }
  });
}

TimeSyncManagerParameters SyncCore::Snapshot(WallClockCheck& wall) {
  TimeSyncManagerParameters p;
  p.TimeSyncPeriod = Period();
  {
    // One reader lock covers these four values, so they cannot mix two synchronisations.
    core::ReaderLock sync(syncMu_);
    p.ClockOffset = ClockOffset();
    p.ClockSyncStatus = clockSyncOk_;
    p.TimeLastSync = timeLastSync_;
    p.TimeNextSync = timeNextSync_;
  }
  p.LastCheckWallClockTime = wall.LastCheckTime();
  return p;
}

Status SyncCore::Update(const TimeSyncManagerParameters& params, WallClockCheck& wall) {
  // Done first because it is the only step that can fail: a bad period leaves everything else
  // unchanged.
  if (auto st = SetPeriod(params.TimeSyncPeriod); !st) {
    return st;
  }
  {
    core::WriterLock sync(syncMu_);
    offset_->store(params.ClockOffset.count());
    clockSyncOk_ = params.ClockSyncStatus;
    timeLastSync_ = params.TimeLastSync;
    // The worker recomputes this from the last sync time and the period on its next pass. The
    // filter's history is not touched by an update.
    timeNextSync_ = params.TimeNextSync;
  }
  wall.SetLastCheckTime(*hostClock_, params.LastCheckWallClockTime);
  TriggerOnSyncCallbacks();
  return Ok();
}

}  // namespace tarvo::time::internal

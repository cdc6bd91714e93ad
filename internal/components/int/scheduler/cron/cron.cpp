/*
 * Keeps a table of entries sorted by next activation and drives it with one one-shot timer at a
 * time. While running, adding, removing and recalculating work under mu_ and re-arm the timer for
 * the front entry; wake starts whatever is due, computes the following activations, sorts and arms
 * again. The arming number ties a callback to the latest timer, so a superseded callback returns
 * without effect. Jobs are counted separately under jobsMu_, which may be taken while mu_ is held
 * but not the other way round. Stop ties the context it returns to that count reaching zero.
 */
#include "internal/components/int/scheduler/cron/cron.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
#include "corelib/core/clock.h"
#include "corelib/core/random.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::scheduler::cron {

namespace {

using std::chrono::nanoseconds;

// A wait for "no activation": the loop still wakes, far in the future.
constexpr std::chrono::hours kIdleWait(100000);

std::string ValueText(const KeyValue& kv) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, TimePoint>) {
          return IsZero(v) ? std::string("0001-01-01T00:00:00Z") : time::FormatRFC3339(v);
        } else {
          // The one alternative left is nanoseconds; a new type in the variant would land in this
          // branch too.
          return duration::Format(v);
        }
      },
      kv.value);
}

class printfLogger final : public Logger {
 public:
  printfLogger(std::function<void(const std::string&)> write, bool log_info)
      : write_(std::move(write)), logInfo_(log_info) {}

  void Info(std::string_view msg, const KeyValues& kv) override {
    if (logInfo_) {
      write_(FormatLine(msg, kv));
    }
  }
  void Error(const core::Error& err, std::string_view msg, const KeyValues& kv) override {
    KeyValues all;
    all.reserve(kv.size() + 1);
    all.push_back({"error", err.what()});
    all.insert(all.end(), kv.begin(), kv.end());
    write_(FormatLine(msg, all));
  }

 private:
  std::function<void(const std::string&)> write_;
  bool logInfo_;
};

class discardLogger final : public Logger {
 public:
  void Info(std::string_view, const KeyValues&) override {}
  void Error(const core::Error&, std::string_view, const KeyValues&) override {}
};

// Orders entries without an activation last, so the front entry is the one to wait for. Two zero
// times compare as equal in both directions, which keeps this a valid strict ordering for the
// sort.
bool Earlier(const Entry& a, const Entry& b) {
  if (IsZero(a.Next)) return false;
  if (IsZero(b.Next)) return true;
  return a.Next < b.Next;
}

}  // namespace

// ---------------------------------------------------------------------------

JobPtr Chain::Then(JobPtr job) const {
  // With wrappers {A, B} the job becomes B(job), then A(B(job)), so A's code is entered first. An
  // empty chain returns the job itself.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) {
    job = (*it)(std::move(job));
  }
  return job;
}

std::string FormatLine(std::string_view msg, const KeyValues& kv) {
  std::string line(msg);
  for (std::size_t i = 0; i < kv.size(); ++i) {
    line += ", ";
    line += kv[i].key;
    line += '=';
    line += ValueText(kv[i]);
  }
  return line;
}

LoggerPtr PrintfLogger(std::function<void(const std::string& line)> write, bool log_info) {
  return std::make_shared<printfLogger>(std::move(write), log_info);
}

LoggerPtr DefaultLogger() {
  static const LoggerPtr logger = PrintfLogger(
      [](const std::string& line) {
        // "cron: " and the local date and time of day, as a line logger
        // writes them.
        const std::string stamp = time::FormatRFC3339(time::Now());
        // Characters 0 to 9 are the date, 10 is the "T" and 11 to 18 the time of day; the zone
        // offset after them is dropped.
        const std::string date_time = stamp.substr(0, 10) + " " + stamp.substr(11, 8);
        std::fputs(fmt::format("cron: {} {}\n", date_time, line).c_str(), stdout);
        std::fflush(stdout);
      },
      false);
  return logger;
}

LoggerPtr DiscardLogger() {
  static const LoggerPtr logger = std::make_shared<discardLogger>();
  return logger;
}

JobWrapper SkipIfStillRunning(LoggerPtr logger) {
  return [logger](JobPtr job) -> JobPtr {
    // Created when the wrapper is applied, not per run, so overlapping runs of one wrapped job
    // share it. The same job added as two entries gets two independent permits.
    auto permit = std::make_shared<std::atomic<bool>>(false);
    return std::make_shared<FuncJob>([logger, job, permit] {
      // The exchange tests and takes the permit in one step; with a separate load and store, two
      // runs starting together could both see false.
      if (permit->exchange(true)) {
        logger->Info("skip", {});
        return;
      }
      job->Run();
      permit->store(false);
    });
  };
}

JobWrapper DelayIfStillRunning(LoggerPtr logger) {
  return [logger](JobPtr job) -> JobPtr {
    auto lock = std::make_shared<core::Mutex>();
    return std::make_shared<FuncJob>([logger, job, lock] {
      // Taken before the lock, so the difference is the time spent queueing. The wait happens on
      // the run's own task and holds up neither the timer nor other entries.
      const auto start = core::SteadyClock::now();
      const core::MutexLock held(*lock);
      const auto waited = std::chrono::duration_cast<nanoseconds>(core::SteadyClock::now() - start);
      if (waited > std::chrono::minutes(1)) {
        logger->Info("delay", {{"duration", waited}});
      }
      job->Run();
    });
  };
}

Option WithTimeCallback(TimeCallback fn) {
  return [fn = std::move(fn)](Cron& c) { c.timeCallback_ = fn; };
}

TimePoint Jittered(TimePoint activation, nanoseconds jitter) {
  // Zero means "no activation" and has to stay exactly zero, because sorting, arming and wake test
  // for it.
  if (IsZero(activation) || jitter <= nanoseconds::zero()) {
    return activation;
  }
  // The upper bound is one less than the jitter so that the offset stays below it: a jitter of 1
  // ns leaves only offset 0.
  const std::int64_t offset = core::RandomInt(0, jitter.count() - 1);
  const auto room = TimePoint::max() - activation;
  if (room < nanoseconds(offset)) {
    return TimePoint::max();
  }
  return activation + nanoseconds(offset);
}

// ---------------------------------------------------------------------------

Cron::Cron(std::vector<Option> options)
    : logger_(DefaultLogger()), location_(LocalZone()), parser_(&StandardParser()) {
  for (const auto& option : options) {
    option(*this);
  }
}

Cron::~Cron() {
  // Stopping comes first so that no later wake can start another job while the wait below drains
  // the tasks.
  Stop();
  jobs_.wait();
}

// Callers hold mu_, so the time callback runs under the table's lock and must not wait for a
// thread that needs this Cron's table.
TimePoint Cron::now() const {
  return timeCallback_ ? timeCallback_() : TimePoint(core::WallClock::now().time_since_epoch());
}

bool Cron::running() {
  const core::MutexLock lock(mu_);
  return running_;
}

EntryID Cron::ScheduleWithJitter(std::shared_ptr<const cron::Schedule> schedule, JobPtr job, nanoseconds jitter) {
  core::Scheduler::Id replaced = 0;
  EntryID id = 0;
  {
    const core::MutexLock lock(mu_);
    // Incremented before use, so the first identifier is 1 and 0 stays free to mark an invalid
    // entry.
    id = ++nextID_;
    cron::Entry entry;
    entry.ID = id;
    entry.Schedule = std::move(schedule);
    // The chain gets a copy of the pointer; this has to precede the move on the next line, which
    // empties job.
    entry.WrappedJob = chain_.Then(job);
    entry.Job = std::move(job);
    // The magnitude, without overflow for the most negative duration.
    entry.Jitter = jitter < nanoseconds::zero()
                       ? (jitter == nanoseconds::min() ? nanoseconds::max() : -jitter)
                       : jitter;
    if (running_) {
      const TimePoint t = now();
      entry.Next = Jittered(entry.Schedule->Next(t), entry.Jitter);
      logger_->Info("added", {{"now", t}, {"entry", id}, {"next", entry.Next}});
      entries_.push_back(std::move(entry));
      // Arming looks at the front entry only, so the table must be sorted before it.
      sortLocked();
      replaced = armLocked(t);
    } else {
      // Next stays zero until Start computes it.
      entries_.push_back(std::move(entry));
    }
  }
  cancelTimer(replaced);
  return id;
}

EntryID Cron::Schedule(std::shared_ptr<const cron::Schedule> schedule, JobPtr job) {
  return ScheduleWithJitter(std::move(schedule), std::move(job), nanoseconds::zero());
}

Result<EntryID> Cron::AddJobWithJitter(std::string_view spec, JobPtr job, nanoseconds jitter) {
  // Parsing comes before the table is touched, so a bad spec uses up no identifier.
  auto schedule = parser_->Parse(spec);
  if (!schedule) {
    return Fail(schedule.error());
  }
  return ScheduleWithJitter(std::move(*schedule), std::move(job), jitter);
}

Result<EntryID> Cron::AddJob(std::string_view spec, JobPtr job) {
  return AddJobWithJitter(spec, std::move(job), nanoseconds::zero());
}

Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> fn) {
  return AddJob(spec, std::make_shared<FuncJob>(std::move(fn)));
}

Result<EntryID> Cron::AddFuncWithJitter(std::string_view spec, std::function<void()> fn, nanoseconds jitter) {
  return AddJobWithJitter(spec, std::make_shared<FuncJob>(std::move(fn)), jitter);
}

std::vector<cron::Entry> Cron::Entries() {
  const core::MutexLock lock(mu_);
  return entries_;
}

cron::Entry Cron::Entry(EntryID id) {
  const core::MutexLock lock(mu_);
  for (const auto& e : entries_) {
    if (e.ID == id) {
      return e;
    }
  }
  return {};
}

void Cron::Remove(EntryID id) {
  core::Scheduler::Id replaced = 0;
  {
    const core::MutexLock lock(mu_);
    // Erasing keeps the order of the rest, so no new sort is needed before arming. A job already
    // started goes on, since its task holds its own pointer to it.
    std::erase_if(entries_, [id](const cron::Entry& e) { return e.ID == id; });
    if (running_) {
      const TimePoint t = now();
      logger_->Info("removed", {{"entry", id}});
      replaced = armLocked(t);
    }
  }
  cancelTimer(replaced);
}

void Cron::Start() {
  core::Scheduler::Id replaced = 0;
  {
    const core::MutexLock lock(mu_);
    if (running_) {
      return;
    }
    running_ = true;
    logger_->Info("start", {});
    const TimePoint t = now();
    // Activations are computed afresh from one reading of the time, so those that passed while the
    // runner was stopped are not made up for.
    for (auto& entry : entries_) {
      entry.Next = Jittered(entry.Schedule->Next(t), entry.Jitter);
      logger_->Info("schedule", {{"now", t}, {"entry", entry.ID}, {"next", entry.Next}});
    }
    sortLocked();
    replaced = armLocked(t);
  }
  cancelTimer(replaced);
}

void Cron::Run() {
  Context ended;
  {
    const core::MutexLock lock(mu_);
    if (running_) {
      return;
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    ended = ctx;
    // Stored before Start, so that a Stop arriving once the loop runs finds the context it has to
    // end.
    runEnded_ = cancel;
  }
  Start();
  ended.wait();
}

Context Cron::Stop() {
  core::Scheduler::Id replaced = 0;
  CancelFunc run_ended;
  {
    const core::MutexLock lock(mu_);
    if (running_) {
      running_ = false;
      // Cancelling alone may come too late for a callback already waiting on mu_; the new number
      // makes it return even if Start has run again by then.
      ++arming_;
      replaced = timer_;
      timer_ = 0;
      logger_->Info("stop", {});
    }
    run_ended = std::exchange(runEnded_, CancelFunc());
  }
  cancelTimer(replaced);
  run_ended();
  auto [done, signal] = WithCancel(Context::Background());
  const core::MutexLock lock(jobsMu_);
  // The count is checked and the signal queued under one lock, so the last job cannot finish in
  // between and leave the signal unsent. With two jobs running, the signal fires when the count
  // goes from 2 through 1 to 0.
  if (jobWaiter_ == 0) {
    signal();
  } else {
    idle_.push_back(signal);
  }
  return done;
}

void Cron::RecalculateNextEvent() {
  core::Scheduler::Id replaced = 0;
  {
    const core::MutexLock lock(mu_);
    if (!running_) {
      return;  // no loop to re-arm: the next Start computes everything anew
    }
    // Only the wait is measured again. With Next at 10:00 and a timer armed at 09:00 for an hour,
    // a correction of the clock to 09:50 re-arms it for ten minutes.
    replaced = armLocked(now());
  }
  cancelTimer(replaced);
}

void Cron::sortLocked() { std::stable_sort(entries_.begin(), entries_.end(), Earlier); }

// Turns the front entry's activation into a wait: zero if it has passed, otherwise the distance
// from t, capped at kIdleWait. A capped wait does no harm, as wake finds nothing due and arms
// again.
core::Scheduler::Id Cron::armLocked(TimePoint t) {
  nanoseconds wait = kIdleWait;
  if (!entries_.empty() && !IsZero(entries_.front().Next)) {
    const TimePoint next = entries_.front().Next;
    // Both are real instants; the difference of far-apart ones saturates.
    if (next <= t) {
      wait = nanoseconds::zero();
    } else if (next - t < kIdleWait) {
      wait = std::chrono::duration_cast<nanoseconds>(next - t);
    }
  }
  const std::uint64_t arming = ++arming_;
  const core::Scheduler::Id replaced = timer_;
  // The deadline is on the steady clock, so wall clock changes do not move it. The callback
  // carries its number by value: if 5 was armed and a Remove arms 6, the callback holding 5 does
  // nothing.
  timer_ = core::Scheduler::Instance().schedule(core::SteadyClock::now() + wait, [this, arming] { wake(arming); });
  return replaced;
}

void Cron::cancelTimer(core::Scheduler::Id id) {
  // Zero stands for "no timer was armed".
  if (id != 0) {
    core::Scheduler::Instance().cancel(id);
  }
}

void Cron::wake(std::uint64_t arming) {
  const core::MutexLock lock(mu_);
  if (!running_ || arming != arming_) {
    return;  // stopped, or re-armed since this timer was set
  }
  timer_ = 0;
  const TimePoint t = now();
  logger_->Info("wake", {{"now", t}});
  for (auto& entry : entries_) {
    // The table is sorted, so the first entry that is not due ends the scan. Entries updated in
    // the loop are put back in order only after it, which keeps the iteration valid.
    if (IsZero(entry.Next) || entry.Next > t) {
      break;
    }
    startJobLocked(entry.WrappedJob);
    entry.Prev = entry.Next;
    // Computed from t rather than from the old Next, which folds missed activations into one run.
    // For an hourly entry without jitter due at 10:00 and a wake at 13:05, the job starts once,
    // Prev becomes 10:00 and Next 14:00.
    entry.Next = Jittered(entry.Schedule->Next(t), entry.Jitter);
    logger_->Info("run", {{"now", t}, {"entry", entry.ID}, {"next", entry.Next}});
  }
  sortLocked();
  // On the timer thread, and this arming's own timer has fired: nothing to
  // cancel.
  (void)armLocked(t);
}

void Cron::startJobLocked(const JobPtr& job) {
  {
    const core::MutexLock lock(jobsMu_);
    // Counted before the task is spawned; if the task counted itself, a Stop in between could see
    // zero and report completion too early.
    ++jobWaiter_;
  }
  jobs_.spawn("cron-job", [this, job](const Context&) {
    job->Run();
    jobDone();
  });
}

void Cron::jobDone() {
  std::vector<CancelFunc> signals;
  {
    const core::MutexLock lock(jobsMu_);
    if (--jobWaiter_ == 0) {
      // Signals are moved out and called after the lock is released, so code they trigger can take
      // jobsMu_. Each waiting Stop has its own signal here.
      signals = std::move(idle_);
      idle_.clear();
    }
  }
  for (const auto& signal : signals) {
    signal();
  }
}

}  // namespace tarvo::kinds::scheduler::cron

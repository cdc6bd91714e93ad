// A cron runner: a table of entries (a schedule, a job and a jitter each)
// whose jobs start, each on a task of its own, at the activations of their
// schedules.
//
//   cron::Cron c({cron::WithTimeCallback([] { return time::Now(); })});
//   auto id = c.AddFuncWithJitter("0 * * * *", [] { ... }, 10min);
//   c.Start();
//   ...
//   c.Stop().wait();   // the stop, then every job task started has returned
//
// Every activation is delayed by a fresh random offset below the entry's
// jitter. The current time is always read from the time callback (the
// system clock without one), never from the timer: the timer only measures
// how long to wait, so when the time source is corrected the user calls
// RecalculateNextEvent and the wait is re-armed against the corrected time.
// After a forward correction every entry whose activation has passed starts
// once (missed activations are not replayed); after a backward one nothing
// starts before the time source reaches its activation.
//
// While running, the table belongs to the run loop: the loop's steps run
// under the table's lock, on the process's timer thread when the timer
// fires and on the caller's task for a request (add, remove, snapshot,
// recalculation), which therefore returns once the loop has taken it. A
// running Cron with nothing due costs no thread; a job runs on a thread of
// its own for as long as it runs, counted until it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/task.h"
#include "internal/components/int/scheduler/cron/schedule.h"

namespace tarvo::kinds::scheduler::cron {

// ---------------------------------------------------------------------------
// Jobs and wrappers

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};
using JobPtr = std::shared_ptr<Job>;

// A plain function as a Job.
class FuncJob final : public Job {
 public:
  explicit FuncJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

using JobWrapper = std::function<JobPtr(JobPtr)>;

class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<JobWrapper> wrappers) : wrappers(std::move(wrappers)) {}
  // Applies the wrappers from the last to the first: the first wrapper is
  // the outermost.
  JobPtr Then(JobPtr job) const;

  std::vector<JobWrapper> wrappers;
};

// ---------------------------------------------------------------------------
// Logging

struct KeyValue {
  std::string key;
  std::variant<std::string, std::int64_t, TimePoint, std::chrono::nanoseconds> value;
};
using KeyValues = std::vector<KeyValue>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const core::Error& err, std::string_view msg, const KeyValues& kv) = 0;
  virtual void Info(std::string_view msg, const KeyValues& kv) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

// The line of a message and its pairs: the message, then ", " and
// "key=value" per pair joined by ", "; times as RFC 3339 with seconds and
// the zone offset.
std::string FormatLine(std::string_view msg, const KeyValues& kv);

// A Logger over a line writer; Info writes only when log_info is set, Error
// always, with ("error", the error) before the given pairs.
LoggerPtr PrintfLogger(std::function<void(const std::string& line)> write, bool log_info);
// Errors only, to standard output, each line after "cron: " and the local
// date and time of day.
LoggerPtr DefaultLogger();
// Writes nothing.
LoggerPtr DiscardLogger();

// Each wrapped job gets one run permit: a run while another holds it logs
// "skip" and does not run the job.
JobWrapper SkipIfStillRunning(LoggerPtr logger);
// Each wrapped job gets one lock: runs wait for each other and never
// overlap; a wait of more than one minute logs "delay" (field "duration").
JobWrapper DelayIfStillRunning(LoggerPtr logger);

// ---------------------------------------------------------------------------
// The runner

using EntryID = std::int64_t;

struct Entry {
  EntryID ID = 0;
  std::shared_ptr<const cron::Schedule> Schedule;
  TimePoint Next = kZeroTime;  // the next activation; zero when unknown or none
  TimePoint Prev = kZeroTime;  // the activation the job last started at; zero before
  JobPtr WrappedJob;           // the job after the runner's chain: what runs
  std::shared_ptr<cron::Job> Job;
  std::chrono::nanoseconds Jitter{0};

  bool Valid() const { return ID != 0; }
};

class Cron;
using Option = std::function<void(Cron&)>;
using TimeCallback = std::function<TimePoint()>;

// The current time is read from fn.
Option WithTimeCallback(TimeCallback fn);

// activation delayed by a random offset in [0, jitter) (from the process's
// one pseudo-random source); a zero activation and a zero jitter leave it
// as it is. Saturates at the largest time point.
TimePoint Jittered(TimePoint activation, std::chrono::nanoseconds jitter);

class Cron {
 public:
  // No entries, not running, DefaultLogger, the host's local zone, the
  // standard parser and the system clock; then the options in order.
  explicit Cron(std::vector<Option> options = {});
  // Stops and waits for every job task.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds an entry with the absolute value of jitter; returns its identifier
  // (1 for the first, never reused).
  EntryID ScheduleWithJitter(std::shared_ptr<const cron::Schedule> schedule, JobPtr job,
                             std::chrono::nanoseconds jitter);
  EntryID Schedule(std::shared_ptr<const cron::Schedule> schedule, JobPtr job);
  // Parses spec with the runner's parser; the parse error, nothing added.
  Result<EntryID> AddJobWithJitter(std::string_view spec, JobPtr job, std::chrono::nanoseconds jitter);
  Result<EntryID> AddJob(std::string_view spec, JobPtr job);
  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> fn);
  Result<EntryID> AddFuncWithJitter(std::string_view spec, std::function<void()> fn, std::chrono::nanoseconds jitter);

  // Copies of the entries: sorted by Next while running, else as stored.
  std::vector<cron::Entry> Entries();
  // The entry with that identifier, or an invalid one.
  cron::Entry Entry(EntryID id);
  // Drops the entries with that identifier (none: nothing).
  void Remove(EntryID id);

  // Starts the loop; nothing when running.
  void Start();
  // Starts the loop and returns once it is stopped.
  void Run();
  // Ends the loop (when running). The context ends once every job task
  // started so far has returned; jobs are not interrupted.
  Context Stop();
  // Re-arms the loop's timer against the time source; the entries'
  // activations stay. Dropped when the loop is not running; never blocks
  // for long.
  void RecalculateNextEvent();

  // The zone the loop reads the current time in.
  Location location() const { return location_; }
  bool running();

  void SetLogger(LoggerPtr logger) { logger_ = std::move(logger); }
  void SetChain(cron::Chain chain) { chain_ = std::move(chain); }

 private:
  friend Option WithTimeCallback(TimeCallback fn);

  TimePoint now() const;
  void sortLocked() TARVO_REQUIRES(mu_);
  // Arms the timer for the first entry; returns the timer it replaces, to
  // be cancelled once the lock is released.
  core::Scheduler::Id armLocked(TimePoint now) TARVO_REQUIRES(mu_);
  void wake(std::uint64_t arming);
  void startJobLocked(const JobPtr& job) TARVO_REQUIRES(mu_);
  void jobDone();
  static void cancelTimer(core::Scheduler::Id id);

  cron::Chain chain_;
  LoggerPtr logger_;
  Location location_;
  const Parser* parser_;
  TimeCallback timeCallback_;

  core::Mutex mu_;  // the table's lock (runningMu); the loop's steps run under it
  std::vector<cron::Entry> entries_ TARVO_GUARDED_BY(mu_);
  bool running_ TARVO_GUARDED_BY(mu_) = false;
  EntryID nextID_ TARVO_GUARDED_BY(mu_) = 0;
  // Stamps the timer's arming: a callback of an earlier arming does nothing.
  std::uint64_t arming_ TARVO_GUARDED_BY(mu_) = 0;
  core::Scheduler::Id timer_ TARVO_GUARDED_BY(mu_) = 0;
  CancelFunc runEnded_ TARVO_GUARDED_BY(mu_);  // ends the context Run waits on

  core::Mutex jobsMu_;
  std::int64_t jobWaiter_ TARVO_GUARDED_BY(jobsMu_) = 0;
  std::vector<CancelFunc> idle_ TARVO_GUARDED_BY(jobsMu_);  // Stop's signals waiting for zero
  TaskGroup jobs_{Context::Background(), "cron-job"};
};

}  // namespace tarvo::kinds::scheduler::cron

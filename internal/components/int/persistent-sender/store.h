// SafeSender: the persistent sender's store file "telemetry.db" in the cache
// directory, its purge and its drain.
//
// Records are kept in the single-file store (corelib/kvstore) with its
// defaults: each commit is written to the file before Send returns (a killed
// process loses nothing committed) and the file is flushed once a second (a
// power cut loses at most the last second); the store compacts itself above
// 32 MiB once it has doubled since its last compaction; nothing expires.
// Keys sort in storing order (randomid::TimeOrderedIDs), so ascending order
// is oldest first.
//
// Start begins three activities, which go on until the working context ends
// or Stop; none holds a thread between its steps:
//   - the purge: every purge period, the first one purge period after the
//     start, it compacts the file when that reclaims a real share of it (or,
//     over the limit, any dead bytes) and, while the file is still over its
//     limit, deletes the oldest records (as many as the excess holds at the
//     average record size) and compacts again; a tick with nothing to
//     reclaim writes nothing;
//   - the report: every 3 s it publishes the file's size and record count
//     ("persistent/cacheSize", "persistent/cacheLength"), at the moments
//     every 3 s status ticker of the process shares (the first within 3 s of
//     the start). The purge's and the report's ticks each run on a task
//     started for them, one at a time;
//   - the pump: woken by every stored record, it enqueues one drain transfer
//     "persistent-sender-drain" at the registry's transfer manager unless one
//     is queued or running (the drain lock), on a task started for that
//     enqueueing (a wake may come on the timer thread or inside the transfer
//     manager's own callbacks). Each run of the transfer sends
//     batches of the oldest records to the storage pipeline, one concurrent
//     unary call per record, and deletes what the pipeline accepted (or
//     refused as too large); it goes on with the next batch while every call
//     succeeds, records are left, the run's byte grant has room and its
//     context (the manager's preemption and stop) allows, and ends after
//     kDrainSlice so that other transfers get their turn. The next batch is
//     read while a batch's calls are in flight, and a batch that went
//     through whole is deleted (and its calls freed) while the calls of the
//     batch after it are in flight, so that between two batches only the
//     calls go out. A run deletes everything it delivered before it
//     returns; when a deletion fails, the batch then in flight is the last
//     one sent. One run per activation tick would cap the drain at about
//     ten batches a second, below what a busy topic stores.
//
// The drain lock is released exactly once per transfer: when a run completes
// or is cancelled, or when the transfer's item reaches a final state in any
// other way (as an item run by the transfer manager proxy's fallback does
// after one run). Then the pump is woken again if records are left, after a
// back-off (100 ms to 60 s, with jitter) when the last run failed. A link
// that comes back (LinkReady) ends every such wait, the transfer manager's
// own wait to retry a failed run too: the transfer waiting to be retried is
// ended and the next one enqueued at once. Delivery
// is at least once: a record whose acceptance arrived just before the
// process died is sent again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/backoff.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/kvstore/kvstore.h"
#include "corelib/randomid/time_ordered.h"
#include "internal/components/int/persistent-sender/record.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace grpc {
class CallCredentials;
class Channel;
class ChannelArguments;
class Status;
}  // namespace grpc

namespace pipeline::v1 {
class DataMessage;
}  // namespace pipeline::v1

namespace tarvo::kinds::persistent_sender {

inline constexpr const char* kStoreFile = "telemetry.db";
inline constexpr const char* kDrainName = "persistent-sender-drain";
inline constexpr const char* kCacheSizeTopic = "persistent/cacheSize";
inline constexpr const char* kCacheLengthTopic = "persistent/cacheLength";
inline constexpr std::chrono::seconds kReportPeriod{3};
inline constexpr std::chrono::seconds kDefaultPurgePeriod{10};

// The arguments of the connection to the storage pipeline: keep-alive pings
// after 10 s without activity, 5 s for their answer, also without calls; the
// record size as the message limit both ways; no bandwidth probe (it sizes
// the window of what the connection receives, which is only the pipeline's
// short answers, and costs a ping, its answer and a timer of gRPC's after
// the answers it reads, at idle too).
void SetPipelineChannelArguments(grpc::ChannelArguments& args);
inline constexpr std::int64_t kDefaultMaxStoredMB = 1024;
inline constexpr std::int64_t kMaxBatchSize = 100;
// The deadline of every storage-pipeline call (on real time: it is the
// transport's).
inline constexpr std::chrono::seconds kCallDeadline{1};
// How long one drain run goes on sending batch after batch before it hands
// its turn back to the transfer manager.
inline constexpr std::chrono::seconds kDrainSlice{1};

// What the store needs of its component.
struct StoreDeps {
  logging::Logger log;
  // The cache directory of the store file.
  std::string cacheDirectory;
  // The call metadata of a pipeline call ("r-cs", "r-p", "r-s", "r-v").
  std::function<Context(const Context&)> addMetadataToContext;
  // The per-call credentials of a pipeline call (none towards a private IP).
  std::function<std::vector<std::shared_ptr<grpc::CallCredentials>>()> callCredentials;
  // Reports an authentication problem of a failed call.
  std::function<void(const grpc::Status&)> handleGRPCError;
  std::function<std::shared_ptr<instrumentation::Instrumentation>()> instrumentation;
};

struct StoreSettings {
  int purgeInterval = 0;      // minutes; 0: 10 s
  std::int64_t dbMax = 0;     // MiB; 0: 1024
  std::int64_t batchSize = 0; // 0 (or less): 1; at most 100
  int deadline = 0;           // kept; pipeline calls have their own 1 s deadline
};

// The number of oldest records a purge deletes: the excess over the limit
// divided by the average record size (both whole bytes). 0 when there are no
// records or the file is within the limit.
std::int64_t PurgeCount(std::int64_t size, std::int64_t records, std::int64_t limit);

// A purge takes the live records down to the limit less one kPurgeHeadroom-th
// of it (PurgeTarget), so that the records that come next do not put the
// file over the limit at once.
inline constexpr std::int64_t kPurgeHeadroom = 10;
std::int64_t PurgeTarget(std::int64_t limit);

// The limit in bytes and the purge period of the settings.
std::int64_t StoreLimitBytes(const StoreSettings& settings);
std::chrono::nanoseconds PurgePeriod(const StoreSettings& settings);

class SafeSender : public std::enable_shared_from_this<SafeSender> {
 public:
  // Opens (creating it and the directory when needed) the store file of the
  // cache directory; a file the store cannot open is moved aside under
  // "telemetry_error_<agent clock time>.db" and replaced by a new one. A file
  // another store holds (another process of this agent) is not touched: that
  // fails.
  static Result<std::shared_ptr<SafeSender>> NewSafeSender(const Context& working, StoreDeps deps,
                                                           std::shared_ptr<grpc::Channel> channel,
                                                           StoreSettings settings);
  ~SafeSender();
  SafeSender(const SafeSender&) = delete;
  SafeSender& operator=(const SafeSender&) = delete;

  // Starts the purge, the report and the pump (at once: records already
  // stored are drained) on a child of working, and returns. Once only.
  void Start(const Context& working);
  // Ends what Start began (as the end of working does), waits for a drain
  // run in progress to end (its calls are cancelled) and closes the store.
  // The destructor stops too; a second call does nothing.
  void Stop();

  // Stores one record and wakes the pump. Failures are logged; the record
  // is then dropped.
  void Send(const pipeline::v1::DataMessage& record);

  // One purge tick and one report tick, as the purge task runs them.
  void PurgeTick();
  void ReportTick();

  // One run of the drain callback, as the transfer manager makes it.
  transfer_manager::TransferRunOutcome DrainRun(const Context& ctx, const transfer_manager::TransferConstraints& grant,
                                                const transfer_manager::TransferProgressFn& progress);

  // The connection to the pipeline is ready again: a back-off wait after
  // failed runs ends now, the transfer manager's wait to retry a failed
  // drain transfer included (that transfer is ended and a new one enqueued
  // at once), so the drain resumes as soon as the platform is back.
  void LinkReady();

  // The file's size in bytes, -1 when it cannot be read.
  std::int64_t getDBSize();
  // Records dropped because the store refused to write them (a full disk).
  std::uint64_t Dropped() const { return dropped_.load(); }
  const std::string& Path() const { return telemetryDBPath_; }
  // The store, for tests.
  kvstore::Store& Store() { return *db_; }
  // Whether a drain transfer holds the drain lock now.
  bool DrainHeld() const { return drainHeld_.load(); }

 private:
  struct Token;
  SafeSender(const Context& working, StoreDeps deps, std::shared_ptr<grpc::Channel> channel, StoreSettings settings);
  Status open(const Context& working);
  Status replaceCorruptedDatabaseFile();

  void enqueueDrainTransfer(const Context& working);
  // Releases the drain lock of token's transfer, once, and wakes the pump
  // when records are left.
  void release(const std::shared_ptr<Token>& token);
  // Takes the drain lock and starts a task that enqueues the drain transfer,
  // unless the lock is held (the transfer that holds it wakes the pump again
  // as it ends) or the store is not running. Never blocks.
  void wake();
  // What one run has sent so far, over its batches.
  struct RunTally {
    std::size_t records = 0;
    std::uint64_t bytes = 0;
    bool report = false;  // a batch went out and its deletions were made
  };
  // The records of one batch, read and decoded (defined where it is used).
  struct Fetched;
  struct BatchOutcome {
    transfer_manager::TransferRunOutcome outcome;
    // The batch went through whole and records are left: the run may go on.
    bool more = false;
    // With more: the next batch, read while this one's calls were in flight.
    std::shared_ptr<Fetched> ahead;
  };
  transfer_manager::TransferRunOutcome drainRun(const Context& ctx, const transfer_manager::TransferConstraints& grant,
                                                const transfer_manager::TransferProgressFn& progress);
  // What a batch that went through whole leaves to be done while the calls
  // of the next one are in flight: the deletion of the records it delivered
  // and the freeing of its calls.
  struct Behind {
    std::vector<std::string> delivered;
    std::shared_ptr<Fetched> spent;
  };
  // One batch: ahead, when given, holds its records already (those still
  // stored are sent); otherwise they are read first. behind is what the
  // batch before left; its deletion is made while this batch's calls are in
  // flight (or before the store is read again from its start). It is left
  // empty or, with more, holds this batch's.
  BatchOutcome drainBatch(const Context& ctx, const Context& call_ctx, const std::optional<std::uint64_t>& limit,
                          RunTally& tally, std::shared_ptr<Fetched> ahead, Behind& behind);
  // Reads up to batch_size records in key order, after the key after (all
  // when empty), within the byte limit given held bytes already granted.
  Result<std::shared_ptr<Fetched>> fetchBatch(const std::string& after, std::size_t batch_size,
                                              const std::optional<std::uint64_t>& limit, std::uint64_t held);
  // The run's progress: what it sent and what is left.
  void reportProgress(const transfer_manager::TransferProgressFn& progress, const RunTally& tally);
  // Deletes the records that were delivered but whose deletion failed.
  Status deleteDelivered();
  // Deletes delivered records and empties keys; the keys of a deletion that
  // fails are kept among the delivered ones, not sent again.
  Status deleteSent(std::vector<std::string>& keys);
  Result<std::size_t> count();

  StoreDeps deps_;
  StoreSettings settings_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<void> stub_;  // the pipeline client on channel_
  std::string telemetryDBPath_;
  std::unique_ptr<kvstore::Store> db_;
  randomid::TimeOrderedIDs keys_;

  // Between Start and Stop: the context of everything Start began, its
  // cancellation and the group of the pump's tasks.
  core::Mutex runMu_;
  Context running_ TARVO_GUARDED_BY(runMu_);
  CancelFunc stopRunning_ TARVO_GUARDED_BY(runMu_);
  std::unique_ptr<TaskGroup> pumps_ TARVO_GUARDED_BY(runMu_);
  bool started_ TARVO_GUARDED_BY(runMu_) = false;
  bool stopped_ TARVO_GUARDED_BY(runMu_) = false;
  // The purge's and the report's ticks run one at a time.
  core::Mutex ticksMu_;
  std::unique_ptr<core::PeriodicTask> purge_ TARVO_GUARDED_BY(runMu_);
  std::unique_ptr<core::PeriodicTask> report_ TARVO_GUARDED_BY(runMu_);
  // Records the pipeline accepted whose deletion failed (a full disk): they
  // are not sent again while they wait, and their deletion is tried again
  // at the start of every run, after the transfer's back-off.
  core::Mutex deliveredMu_;
  std::set<std::string> delivered_ TARVO_GUARDED_BY(deliveredMu_);
  std::atomic<std::uint64_t> dropped_{0};
  std::shared_ptr<types::Suppression> suppress_;
  std::atomic<bool> drainHeld_{false};
  // Runs of the drain in progress; the store closes once none is.
  core::Mutex runsMu_;
  std::condition_variable runsCv_;
  int runs_ TARVO_GUARDED_BY(runsMu_) = 0;
  bool closed_ TARVO_GUARDED_BY(runsMu_) = false;
  // The back-off after failed runs, when the pump must wake itself.
  core::Mutex backoffMu_;
  core::Backoff backoff_ TARVO_GUARDED_BY(backoffMu_);
  bool lastRunFailed_ TARVO_GUARDED_BY(backoffMu_) = false;
  bool backoffPending_ TARVO_GUARDED_BY(backoffMu_) = false;  // the timer will wake the pump
  // The drain transfer enqueued last and the end of its own context, which
  // LinkReady uses to end the transfer manager's wait to retry it.
  core::Mutex itemMu_;
  std::shared_ptr<transfer_manager::TransferItem> item_ TARVO_GUARDED_BY(itemMu_);
  CancelFunc endItem_ TARVO_GUARDED_BY(itemMu_);
  core::DoneWatchers itemWatchers_;
  core::Timer backoffTimer_;  // last but one: stopped before what it wakes goes
};

}  // namespace tarvo::kinds::persistent_sender

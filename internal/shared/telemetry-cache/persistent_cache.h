// The send cache of a persisted source: one store file per sender and
// source, so that unsent telemetry survives a lost link and a restart.
//
// Each entry is stored under its key with an expiry of its remaining time to
// live; Queue flushes its commit (fdatasync) before it returns, so an entry
// that Queue accepted survives a crash. The flush holds up neither the send
// task's reads nor its deletions, which are written without a flush of
// their own: a power loss may bring a sent entry back (it goes again),
// never lose an accepted one. When the file reaches half
// the cache's maximum size, each Queue marks the oldest entries for deletion
// (counted "obsolete"): none beyond the oldest one at half the maximum, all
// of them from the maximum on. Marked entries leave the file at the worker's
// next DeleteMarkedKeys; the file shrinks at the compaction that follows.
// Until then Dequeue leaves them out (DequeueSkipsMarked), so the worker
// removes what it sent while its next call is under way.
//
// A deletion that fails (a full disk) does not put the entry back into
// play: its key is kept as sent, never handed out again, and its deletion
// is tried again after a back-off (100 ms doubling to 10 s), when the cache
// raises its pending-deletes signal by itself. Until then Dequeue skips it.
//
// A reopened file still holds the entries of the previous worker. Their keys
// must not be reused for new messages (a set replaces the stored value):
// HighestSeq gives the highest stored sequence number, and the worker starts
// its numbering one past it (NextSeq).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <thread>

#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

#include "corelib/kvstore/kvstore.h"
#include "internal/shared/telemetry-cache/cache.h"
#include "internal/shared/telemetry-cache/supervisor.h"

namespace tarvo::telemetry_cache {

class PersistentCache final : public Cache {
 public:
  // Closes the store when still open.
  ~PersistentCache() override;

  // Closes the store (the file stays) and tells the supervisor.
  void Close() override;
  void DeleteMarkedKeys() override;
  // Leaves out the entries marked for deletion and not yet removed.
  Result<std::optional<Uncached>> Dequeue() override;
  bool DequeueSkipsMarked() override { return true; }
  Context HasPendingDeletes() override;
  bool HasViableEntries() override;
  std::uint64_t Length() override;
  void MarkForDeletion(const std::string& key) override;
  // Written and flushed when this returns without an error. A failed write
  // (a full disk) fails with the store's error (kvstore::ErrWrite); a closed
  // cache fails with ErrCacheClosed.
  Status Queue(CacheablePtr msg) override;
  // Queues several messages in one flushed commit; one status per message,
  // in order. An encoding failure fails only its message; a failed write
  // fails them all.
  std::vector<Status> QueueAll(std::span<const CacheablePtr> msgs) override;

  // Marks the oldest entries not yet marked, at least one when the cache
  // holds any: fraction of the entries, rounded up. Each counts "obsolete".
  void Trim(double fraction);
  // The highest sequence number in the file; nothing when it is empty.
  std::optional<std::uint64_t> HighestSeq() override;
  const std::string& FilePath() const { return filepath_; }
  // Keys sent whose deletion failed and waits for its next try.
  std::size_t UndeletedCount();
  // Messages the store refused to write (a full disk), since the opening.
  std::uint64_t Refused() const { return refused_.load(); }

 private:
  friend Result<std::shared_ptr<PersistentCache>> NewPersistentCache(logging::Logger log, const Config& config,
                                                                     sender_stats::WorkerStatsPtr stats,
                                                                     std::string path, std::function<void()> on_closed,
                                                                     bool report_failure);
  PersistentCache(logging::Logger log, const Config& config, sender_stats::WorkerStatsPtr stats, std::string path,
                  std::function<void()> on_closed);

  // Marks the oldest entries when the file has grown past trimSize.
  void checkDiskUse();
  Result<std::optional<Uncached>> readEntry(kvstore::Tx& tx, const std::string& key, bool& stop, Status& failure);
  void startCompaction();
  bool undeleted(const std::string& key);

  cacheBase base_;
  transportconfig::DQPolicy policy_;
  std::int64_t trimSize_;
  std::string filepath_;
  std::function<void()> onClosed_;

  // Guards store_: shared for every operation, exclusive for Close.
  core::SharedMutex storeMu_;
  std::unique_ptr<kvstore::Store> store_ TARVO_GUARDED_BY(storeMu_);
  std::string lastSentKey_;  // LAST only; written by Dequeue on the send task
  // The key Dequeue handed out last: it may be on its way, so a trim leaves
  // it alone (it would count as sent and as obsolete).
  core::Mutex inFlightMu_;
  std::string inFlight_ TARVO_GUARDED_BY(inFlightMu_);

  // Sent keys whose deletion failed, and when to try again.
  core::Mutex undeletedMu_;
  std::set<std::string> undeleted_ TARVO_GUARDED_BY(undeletedMu_);
  core::SteadyClock::time_point retryAt_ TARVO_GUARDED_BY(undeletedMu_){};
  std::chrono::nanoseconds retryDelay_ TARVO_GUARDED_BY(undeletedMu_){0};
  std::shared_ptr<types::Suppression> suppress_ = types::NewSuppression();
  std::atomic<std::uint64_t> refused_{0};
  core::Timer retryTimer_;

  core::Mutex shrinkMu_;
  bool shrink_ TARVO_GUARDED_BY(shrinkMu_) = false;
  core::SteadyClock::time_point shrinkDue_ TARVO_GUARDED_BY(shrinkMu_);
  bool compacting_ TARVO_GUARDED_BY(shrinkMu_) = false;
  bool closing_ TARVO_GUARDED_BY(shrinkMu_) = false;
  std::optional<Task> compaction_;  // the last compaction started
};

// Opens (or creates) the cache file at path: fails with "cache config has
// nil persist field" without persistence settings, "invalid dequeuing
// policy" for a policy other than FIFO, FILO and LAST, and with the store's
// error for a file that cannot be opened (a damaged one is left as it is).
// on_closed runs once the cache is closed. report_failure false leaves the
// failure unlogged (the caller limits how often a failing file is reported).
Result<std::shared_ptr<PersistentCache>> NewPersistentCache(logging::Logger log, const Config& config,
                                                            sender_stats::WorkerStatsPtr stats, std::string path,
                                                            std::function<void()> on_closed,
                                                            bool report_failure = true);

}  // namespace tarvo::telemetry_cache

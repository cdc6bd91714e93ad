// The memory send caches: QueueCache (every message, served oldest first or
// newest first) and LastCache (only the newest message).
//
// Neither has a capacity: entries leave by expiry, by deletion after the
// worker marked them, by replacement (LastCache) or by Close. Expiry is
// looked at only at the front of the queue and while dequeuing, never by a
// timer.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/shared/telemetry-cache/cache.h"
#include "internal/shared/transportconfig/transportconfig.h"

namespace tarvo::telemetry_cache {

class QueueCache final : public Cache {
 public:
  // Use NewQueueCache.
  QueueCache(logging::Logger log, std::chrono::nanoseconds ttl, transportconfig::DQPolicy policy,
             sender_stats::WorkerStatsPtr stats);

  // Empties the cache for good: later Queue calls keep nothing, Dequeue fails
  // with "cache is closed", Length is 0.
  void Close() override;
  void DeleteMarkedKeys() override;
  Result<std::optional<Uncached>> Dequeue() override;
  Context HasPendingDeletes() override;
  // Looks at the newest entry only.
  bool HasViableEntries() override;
  std::uint64_t Length() override;
  void MarkForDeletion(const std::string& key) override;
  Status Queue(CacheablePtr msg) override;

 private:
  // Removes expired entries from the front (lowest keys), counting each.
  void removeExpired();

  cacheBase base_;
  transportconfig::DQPolicy policy_;
  // Held only briefly (the job task queues while the send loop takes and
  // deletes): a plain mutex costs less than a reader/writer lock.
  std::mutex lock_;
  // Sequence number to entry: the order of the keys (KeyOf of the number).
  std::map<std::uint64_t, CacheablePtr> cache_;
  bool closed_ = false;
};

// A QueueCache for FIFO or FILO; any other policy fails with "invalid
// dequeuing policy" (logged at error level).
Result<std::shared_ptr<QueueCache>> NewQueueCache(logging::Logger log, std::chrono::nanoseconds ttl,
                                                  transportconfig::DQPolicy policy, sender_stats::WorkerStatsPtr stats);

class LastCache final : public Cache {
 public:
  LastCache(logging::Logger log, std::chrono::nanoseconds ttl, sender_stats::WorkerStatsPtr stats);

  // Empties the cache; it stays usable.
  void Close() override;
  // Also counts as obsolete every replaced message that was never marked.
  void DeleteMarkedKeys() override;
  // The held message while it is viable (it stays held).
  Result<std::optional<Uncached>> Dequeue() override;
  Context HasPendingDeletes() override;
  bool HasViableEntries() override;
  std::uint64_t Length() override;
  void MarkForDeletion(const std::string& key) override;
  // Keeps the message unless an older sequence number than the held one or
  // the last one handed out (then counted as obsolete).
  Status Queue(CacheablePtr msg) override;

 private:
  cacheBase base_;
  std::shared_mutex lock_;
  std::string key_;
  CacheablePtr item_;
  std::uint64_t lastSentSeq_ = 0;
  std::set<std::string> obsoleteCandidates_;
};

}  // namespace tarvo::telemetry_cache

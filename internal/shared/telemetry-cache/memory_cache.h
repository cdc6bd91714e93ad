// The memory send caches: QueueCache (every message, served oldest first or
// newest first) and LastCache (only the newest message).
//
// Entries leave by expiry, by deletion after the worker marked them, by
// replacement (LastCache) or by Close; a QueueCache also drops its oldest
// entries (counted "obsolete") once it holds more than its bounds allow, so
// that a source whose platform is away cannot grow without limit. Expiry is
// looked at only at the front of the queue and while dequeuing, never by a
// timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/timer.h"
#include "internal/shared/telemetry-cache/cache.h"
#include "internal/shared/transportconfig/transportconfig.h"

namespace tarvo::telemetry_cache {

// The memory that memory queue caches hold together. Every QueueCache
// charges its entries' estimated sizes (EntrySize) to one budget, the
// process's own (ProcessMemoryBudget) unless it is given another; a cache
// whose queueing takes the total past the budget's bound drops its own
// oldest entries, counted "obsolete", until the total is within the bound
// again or it holds only the new message. So however many sources and
// senders keep memory caches, those hold at most the bound plus one message
// each. A LastCache holds one message per source and is not counted.
class MemoryBudget {
 public:
  // 0: no bound.
  explicit MemoryBudget(std::uint64_t max_bytes) : max_(max_bytes) {}
  void Add(std::uint64_t bytes) { used_.fetch_add(bytes); }
  void Remove(std::uint64_t bytes) { used_.fetch_sub(bytes); }
  bool Over() const { return max_ != 0 && used_.load() > max_; }
  std::uint64_t Used() const { return used_.load(); }
  std::uint64_t Max() const { return max_; }

 private:
  const std::uint64_t max_;
  std::atomic<std::uint64_t> used_{0};
};

// How often a memory cache that drops its oldest messages for room warns.
inline constexpr std::chrono::seconds kFullWarningPeriod{10};

// The bound of the process's budget: eight memory caches at their default
// bound of 8 MiB each.
inline constexpr std::uint64_t kMemoryCachesMaxBytes = 64ULL << 20;

// The budget that every memory queue cache of the process shares.
std::shared_ptr<MemoryBudget> ProcessMemoryBudget();

// How much one memory queue cache may hold: its entries' estimated sizes
// (EntrySize) and their number. 0 means no bound of that kind. Beyond these,
// all of them together stay within their MemoryBudget. At the defaults the
// bytes bind first: every entry is taken to cost at least 256 bytes, so a
// cache of small messages holds up to about 32,000 of them (a burst of
// tens of thousands of small messages waits whole for the platform); the
// count is the ceiling for a byte bound raised in the settings.
struct MemoryBounds {
  std::uint64_t MaxBytes = 8ULL << 20;
  std::uint64_t MaxLength = 100000;

  bool operator==(const MemoryBounds&) const = default;
};

// The memory an entry is taken to hold: its payload's JSON encoding, its
// meta's keys and values and a fixed share for the entry itself.
std::uint64_t EntrySize(const Cacheable& entry);

class QueueCache final : public Cache {
 public:
  // Use NewQueueCache.
  QueueCache(logging::Logger log, std::chrono::nanoseconds ttl, transportconfig::DQPolicy policy,
             sender_stats::WorkerStatsPtr stats, MemoryBounds bounds = {},
             std::shared_ptr<MemoryBudget> budget = ProcessMemoryBudget());
  // Gives what it still holds back to the budget.
  ~QueueCache() override;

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
  // Past the bounds or the budget, drops the oldest entries (lowest keys),
  // counted "obsolete" and told in a warning at most once per
  // kFullWarningPeriod, with the count since the last one; the new message
  // itself is always kept. Drops that come within the period after a
  // warning are told when it ends, whether or not more drops follow.
  Status Queue(CacheablePtr msg) override;
  // The estimated bytes held now.
  std::uint64_t Bytes();

 private:
  // Removes expired entries from the front (lowest keys), counting each.
  void removeExpired();
  void eraseLocked(std::map<std::uint64_t, CacheablePtr>::iterator it) TARVO_REQUIRES(lock_);

  cacheBase base_;
  transportconfig::DQPolicy policy_;
  MemoryBounds bounds_;
  const std::shared_ptr<MemoryBudget> budget_;
  std::uint64_t bytes_ TARVO_GUARDED_BY(lock_) = 0;
  // Each entry's EntrySize when it was queued, by sequence number.
  std::unordered_map<std::uint64_t, std::uint64_t> sizes_ TARVO_GUARDED_BY(lock_);
  // Held only briefly (the job task queues while the send loop takes and
  // deletes): a plain mutex costs less than a reader/writer lock.
  core::Mutex lock_;
  // Sequence number to entry: the order of the keys (KeyOf of the number).
  std::map<std::uint64_t, CacheablePtr> cache_ TARVO_GUARDED_BY(lock_);
  bool closed_ TARVO_GUARDED_BY(lock_) = false;
  // Warns of the drops since the last warning, if there are any.
  void warnFullLocked() TARVO_REQUIRES(lock_);

  // The drops of a full cache since its last warning, and when that was.
  std::uint64_t unwarned_ TARVO_GUARDED_BY(lock_) = 0;
  std::optional<core::SteadyClock::time_point> warned_ TARVO_GUARDED_BY(lock_);
  // Set while warnAt_ is armed for the end of the period.
  bool warnArmed_ TARVO_GUARDED_BY(lock_) = false;
  // The warning at the end of a period with drops left untold runs on a
  // task of its own only while it writes (the timer thread only posts).
  // Last: stopped and finished before the rest goes.
  core::Serial warner_{"cache-warn"};
  core::Timer warnAt_;
};

// A QueueCache for FIFO or FILO; any other policy fails with "invalid
// dequeuing policy" (logged at error level).
Result<std::shared_ptr<QueueCache>> NewQueueCache(logging::Logger log, std::chrono::nanoseconds ttl,
                                                  transportconfig::DQPolicy policy, sender_stats::WorkerStatsPtr stats,
                                                  MemoryBounds bounds = {},
                                                  std::shared_ptr<MemoryBudget> budget = ProcessMemoryBudget());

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
  core::SharedMutex lock_;
  std::string key_ TARVO_GUARDED_BY(lock_);
  CacheablePtr item_ TARVO_GUARDED_BY(lock_);
  std::uint64_t lastSentSeq_ TARVO_GUARDED_BY(lock_) = 0;
  std::set<std::string> obsoleteCandidates_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::telemetry_cache

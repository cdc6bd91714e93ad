// The send caches of the telemetry sender's workers: the contract every kind
// fulfils and the part every kind shares.
//
// A worker keeps the messages of its one source in a cache from their
// arrival until their delivery is confirmed, they expire, or a newer message
// makes them obsolete. A cache never removes an entry when it hands it out:
//
//   cache->Queue(msg);                       // the worker's queueing task
//   cache->DeleteMarkedKeys();               // the worker's send task ...
//   auto next = cache->Dequeue();            // ... the next viable entry, left in place
//   if (send(next->Msg) succeeded) cache->MarkForDeletion(next->Key);
//
// so an entry whose send fails is offered again. A cache whose Dequeue
// leaves marked keys out (DequeueSkipsMarked) may have them removed later,
// while the next send is under way. Keys are the worker's
// sequence numbers as 16 lower-case hexadecimal digits, so ordering keys as
// text orders them by sequence number.
//
// The kinds: QueueCache (memory, oldest or newest first), LastCache (memory,
// the newest message only) and PersistentCache (one file per source). The
// Supervisor makes them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/sender-stats/stats.h"

namespace tarvo::telemetry_cache {

// One cached message and the sequence number its worker gave it.
struct Cacheable {
  types::TelemetryMessagePtr TelemetryMessage;
  std::uint64_t Seq = 0;
};
// Shared between the worker and the cache, never copied.
using CacheablePtr = std::shared_ptr<const Cacheable>;

// One dequeued entry.
struct Uncached {
  CacheablePtr Msg;
  std::string Key;
  // The remaining time to live when the entry was dequeued.
  std::chrono::nanoseconds Remaining{0};
};

// The key of a sequence number: "%016x".
std::string KeyOf(std::uint64_t seq);
// The sequence number of a key: at most 16 hexadecimal digits (either case).
std::optional<std::uint64_t> SeqOf(std::string_view key);

// The remaining time to live of a message under ttl: ttl minus the message's
// age on the agent clock. A message is viable while this is above zero.
std::chrono::nanoseconds Remaining(const types::TelemetryMessage& msg, std::chrono::nanoseconds ttl);

class Cache {
 public:
  virtual ~Cache() = default;
  // Drops the cache's content (see each kind); a second Close does nothing.
  virtual void Close() = 0;
  // Removes every marked key now and lowers the pending-deletes signal.
  virtual void DeleteMarkedKeys() = 0;
  // The next viable entry by the cache's policy, left in place; nothing and
  // no error when nothing is viable.
  virtual Result<std::optional<Uncached>> Dequeue() = 0;
  // Whether Dequeue leaves out the keys marked for deletion and not yet
  // removed, so that their removal may wait until the next send is under
  // way; a cache that does not needs DeleteMarkedKeys before each Dequeue.
  virtual bool DequeueSkipsMarked() { return false; }
  // A signal that ends while marked keys wait for removal; a closed cache
  // gives one that never ends.
  virtual Context HasPendingDeletes() = 0;
  // Whether the newest entry is still viable.
  virtual bool HasViableEntries() = 0;
  virtual std::uint64_t Length() = 0;
  // Marks key for removal and raises the pending-deletes signal.
  virtual void MarkForDeletion(const std::string& key) = 0;
  // Adds a message. A failure is already counted; the worker reports it.
  virtual Status Queue(CacheablePtr msg) = 0;
  // Adds the messages in order, one result each. A cache that writes to
  // disk commits them together (one flushed write instead of one each).
  virtual std::vector<Status> QueueAll(std::span<const CacheablePtr> msgs) {
    std::vector<Status> results;
    results.reserve(msgs.size());
    for (const auto& msg : msgs) {
      results.push_back(Queue(msg));
    }
    return results;
  }
  // The highest sequence number the cache already holds from an earlier
  // worker (a reopened file); nothing for the memory caches. A new worker
  // numbers its messages from one past it, so that they never replace
  // stored entries.
  virtual std::optional<std::uint64_t> HighestSeq() { return std::nullopt; }
};
using CachePtr = std::shared_ptr<Cache>;

// The sequence number a worker starts from with this cache: one past
// HighestSeq, 0 when the cache holds nothing.
std::uint64_t NextSeq(Cache& cache);

// A set of keys, safe from any task.
class keySet {
 public:
  void Add(std::string key);
  void Clear();
  // The members in no particular order.
  std::vector<std::string> Get() const;
  // Get and Clear in one step, so that a key marked meanwhile is not lost.
  std::vector<std::string> Take();
  bool Contains(const std::string& key) const;
  bool Empty() const;

 private:
  mutable core::Mutex mu_;
  std::set<std::string> set_ TARVO_GUARDED_BY(mu_);
};

// What every cache kind holds: the worker's logger (with "source"), the
// marked keys and their signal, the source's time to live and its counters.
struct cacheBase {
  cacheBase(logging::Logger log, std::chrono::nanoseconds ttl, sender_stats::WorkerStatsPtr stats);

  // Remaining(msg, ttl).
  std::chrono::nanoseconds RemainingOf(const types::TelemetryMessage& msg) const { return Remaining(msg, ttl); }
  void Mark(const std::string& key) {
    deleteSet.Add(key);
    deleteUpdate->Set();
  }

  logging::Logger log;
  keySet deleteSet;
  std::shared_ptr<types::PendingUpdate> deleteUpdate;
  std::chrono::nanoseconds ttl;
  sender_stats::WorkerStatsPtr stats;
};

// A cache that was closed keeps nothing: "cache is closed".
extern const ErrorKind ErrCacheClosed;

// The signal of a cache without pending deletes for good: it never ends.
Context NeverReady();

}  // namespace tarvo::telemetry_cache

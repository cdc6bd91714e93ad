/*
 * Holds queued messages in memory until they are sent, expire or must make room. QueueCache keeps
 * a map ordered by sequence number, and charges the measured size of each entry both to itself and
 * to a budget shared with other caches; every removal must give back exactly what was charged.
 * LastCache keeps one message and remembers the keys it replaced until it is known whether they
 * were sent. In both, sending only marks a key, and DeleteMarkedKeys does the removal, so Dequeue
 * can offer an unsent entry again.
 */
#include "internal/shared/telemetry-cache/memory_cache.h"

#include <algorithm>

namespace tarvo::telemetry_cache {
namespace {

bool Malformed(const CacheablePtr& msg) { return msg == nullptr || msg->TelemetryMessage == nullptr; }

// What a map entry and its message cost beside their payload and meta.
constexpr std::uint64_t kEntryOverhead = 256;

}  // namespace

// Adds up the estimate: a payload of 100 encoded bytes with the meta entry "a" = "bc" gives 256 +
// 100 + 3 = 359. A payload that fails to encode adds nothing.
std::uint64_t EntrySize(const Cacheable& entry) {
  std::uint64_t size = kEntryOverhead;
  if (entry.TelemetryMessage == nullptr) {
    return size;
  }
  // An encoding the payload already holds (the worker's own) is measured;
  // only a payload without any is encoded, once, as JSON.
  if (auto payload = entry.TelemetryMessage->Payload()) {
    const types::PayloadCodec* codec = types::JSONPayloadCodec;
    if (const auto held = payload->Codecs(); !held.empty() &&
                                             std::find(held.begin(), held.end(), codec->Name()) == held.end()) {
      // A held encoding whose name has no known codec leaves JSON as the choice.
      if (const auto* first = types::GetCodecByName(held.front())) {
        codec = first;
      }
    }
    if (auto bytes = payload->Bytes(codec)) {
      size += bytes->size();
    }
  }
  for (const auto& [key, value] : entry.TelemetryMessage->Meta()) {
    size += key.size() + value.size();
  }
  return size;
}

// The static local is built once, on the first call, even when several threads make that call
// together; each cache then shares its ownership.
std::shared_ptr<MemoryBudget> ProcessMemoryBudget() {
  static const auto budget = std::make_shared<MemoryBudget>(kMemoryCachesMaxBytes);
  return budget;
}

// ---------------------------------------------------------------------------
// QueueCache

QueueCache::QueueCache(logging::Logger log, std::chrono::nanoseconds ttl, transportconfig::DQPolicy policy,
                       sender_stats::WorkerStatsPtr stats, MemoryBounds bounds, std::shared_ptr<MemoryBudget> budget)
    : base_(std::move(log), ttl, std::move(stats)),
      policy_(policy),
      bounds_(bounds),
      budget_(budget != nullptr ? std::move(budget) : std::make_shared<MemoryBudget>(0)) {}

QueueCache::~QueueCache() { Close(); }

Result<std::shared_ptr<QueueCache>> NewQueueCache(logging::Logger log, std::chrono::nanoseconds ttl,
                                                  transportconfig::DQPolicy policy, sender_stats::WorkerStatsPtr stats,
                                                  MemoryBounds bounds, std::shared_ptr<MemoryBudget> budget) {
  if (policy != transportconfig::DQPolicy::FIFO && policy != transportconfig::DQPolicy::FILO) {
    Error err("invalid dequeuing policy");
    log.error("will not be able to cache or send messages", {{"err", err}});
    return Fail(std::move(err));
  }
  return std::make_shared<QueueCache>(std::move(log), ttl, policy, std::move(stats), bounds, std::move(budget));
}

// Gives back the size recorded at queueing instead of measuring again, because the payload's
// encodings, and with them its measured size, may have changed since. The iterator is invalid
// after the call.
void QueueCache::eraseLocked(std::map<std::uint64_t, CacheablePtr>::iterator it) {
  if (auto size = sizes_.find(it->first); size != sizes_.end()) {
    bytes_ = bytes_ > size->second ? bytes_ - size->second : 0;
    budget_->Remove(size->second);
    sizes_.erase(size);
  }
  cache_.erase(it);
}

std::uint64_t QueueCache::Bytes() {
  const core::MutexLock lock(lock_);
  return bytes_;
}

// Stops at the first viable entry, so an expired one behind it stays for now. Takes lock_ itself,
// so it must be called before the caller locks.
void QueueCache::removeExpired() {
  const core::MutexLock lock(lock_);
  if (closed_) {
    return;
  }
  while (!cache_.empty()) {
    auto front = cache_.begin();
    // An entry whose age equals the ttl has nothing left and counts as expired.
    if (base_.RemainingOf(*front->second->TelemetryMessage) > std::chrono::nanoseconds::zero()) {
      return;
    }
    base_.stats->AddDropDueToTTL();
    eraseLocked(front);
  }
}

Status QueueCache::Queue(CacheablePtr msg) {
  {
    const core::MutexLock lock(lock_);
    if (closed_) {
      return Ok();
    }
  }
  if (Malformed(msg)) {
    base_.stats->AddDropDueToMalformed();
    return Fail("cannot cache nil message");
  }
  if (base_.RemainingOf(*msg->TelemetryMessage) <= std::chrono::nanoseconds::zero()) {
    base_.stats->AddDropDueToTTL();
    return Fail("cannot cache expired message");
  }
  removeExpired();
  // The lock was free while expired entries were removed, so the cache may have been closed since
  // the first check.
  const core::MutexLock lock(lock_);
  if (closed_) {
    return Fail("cache is closed");
  }
  // Rising sequence numbers append at the back: the hint makes that constant
  // time. A key already present keeps its place; only its message changes.
  const std::uint64_t seq = msg->Seq;
  // The old entry is erased first so that its size leaves both totals before the new size is
  // charged. A replacement is not counted as a drop.
  if (auto held = cache_.find(seq); held != cache_.end()) {
    eraseLocked(held);
  }
  const std::uint64_t size = EntrySize(*msg);
  bytes_ += size;
  budget_->Add(size);
  sizes_[seq] = size;
  cache_.insert_or_assign(cache_.end(), seq, std::move(msg));
  // Over a bound of its own or over the budget of all memory caches: the
  // oldest entries make room. An entry the worker has already sent (marked)
  // goes uncounted; the others are lost, "obsolete".
  const auto over = [&]() TARVO_REQUIRES(lock_) {
    // Reaching a bound is allowed, only passing it is not: with MaxLength 3 the third entry stays
    // and the fourth pushes one out.
    return (bounds_.MaxLength != 0 && cache_.size() > bounds_.MaxLength) ||
           (bounds_.MaxBytes != 0 && bytes_ > bounds_.MaxBytes) || budget_->Over();
  };
  std::uint64_t dropped = 0;
  // The last entry is never dropped, so a single message larger than MaxBytes is still kept and
  // offered.
  while (cache_.size() > 1 && over()) {
    auto oldest = cache_.begin();
    // Newer entries are not dropped in its place, so the cache may stay over its bound until a
    // later call: with MaxLength 2, queueing 0 into {2, 3} leaves three entries.
    if (oldest->first == seq) {
      break;  // the new message is the oldest: it stays
    }
    // Here the key set's own mutex is taken while lock_ is held; keySet never takes lock_, so the
    // two cannot deadlock.
    if (!base_.deleteSet.Contains(KeyOf(oldest->first))) {
      base_.stats->AddDropDueToObsolete();
      ++dropped;
    }
    eraseLocked(oldest);
  }
  if (dropped > 0) {
    // Lost messages the platform never sees: told, but not once per message.
    unwarned_ += dropped;
    const auto now = core::SteadyClock::now();
    // With a warning at 0 s, a drop at 3 s arms the timer for 10 s, and further drops until then
    // only raise the count.
    if (!warned_ || now - *warned_ >= kFullWarningPeriod) {
      warnFullLocked();
    } else if (!warnArmed_) {
      // The rest of a burst is told at the end of the period, even when no
      // drop follows.
      warnArmed_ = true;
      warnAt_.reset_at(*warned_ + kFullWarningPeriod, [this] {
        (void)warner_.Send([this] {
          const core::MutexLock lock(lock_);
          warnArmed_ = false;
          warnFullLocked();
        });
      });
    }
  }
  return Ok();
}

// The count may already be zero when the timer's task gets here, because a drop after the period's
// end can warn directly first. Returning early then leaves the start of the current period
// unchanged.
void QueueCache::warnFullLocked() {
  if (unwarned_ == 0) {
    return;
  }
  base_.log.warn("memory cache full; dropped oldest messages",
                 {{"count", unwarned_},
                  {"length", cache_.size()},
                  {"bytes", bytes_},
                  {"maxLength", bounds_.MaxLength},
                  {"maxBytes", bounds_.MaxBytes},
                  {"budgetUsed", budget_->Used()}});
  warned_ = core::SteadyClock::now();
  unwarned_ = 0;
}

// Expired entries left behind a viable front are passed over without being removed or counted;
// removeExpired counts them once they reach the front.
Result<std::optional<Uncached>> QueueCache::Dequeue() {
  removeExpired();
  const core::MutexLock lock(lock_);
  if (closed_) {
    return Fail("cache is closed");
  }
  const auto visit = [&](const auto& entry) -> std::optional<Uncached> {
    const auto remaining = base_.RemainingOf(*entry.second->TelemetryMessage);
    if (remaining <= std::chrono::nanoseconds::zero()) {
      base_.log.trace("dequeuing policy: skipping expired message", {{"key", KeyOf(entry.first)}});
      return std::nullopt;
    }
    return Uncached{entry.second, KeyOf(entry.first), remaining};
  };
  // The map's order decides, not the order of arrival: entries queued as 3, 1, 2 come out from 3
  // downwards here and from 1 upwards below.
  if (policy_ == transportconfig::DQPolicy::FILO) {
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
      if (auto found = visit(*it)) {
        return found;
      }
    }
  } else {
    for (const auto& entry : cache_) {
      if (auto found = visit(entry)) {
        return found;
      }
    }
  }
  return std::optional<Uncached>();
}

bool QueueCache::HasViableEntries() {
  const core::MutexLock lock(lock_);
  if (closed_ || cache_.empty()) {
    return false;
  }
  return base_.RemainingOf(*cache_.rbegin()->second->TelemetryMessage) > std::chrono::nanoseconds::zero();
}

std::uint64_t QueueCache::Length() {
  const core::MutexLock lock(lock_);
  return closed_ ? 0 : cache_.size();
}

// The key need not be held; one that matches no entry is ignored when the marks are worked off.
void QueueCache::MarkForDeletion(const std::string& key) {
  {
    const core::MutexLock lock(lock_);
    if (closed_) {
      return;
    }
  }
  base_.Mark(key);
}

Context QueueCache::HasPendingDeletes() {
  {
    const core::MutexLock lock(lock_);
    if (closed_) {
      return NeverReady();
    }
  }
  return base_.deleteUpdate->Pending();
}

void QueueCache::DeleteMarkedKeys() {
  // Lower the signal before taking the keys. A key marked in between raises it again, at worst for
  // an empty set; in the reverse order its signal would be lost while the key still waits.
  base_.deleteUpdate->Reset();
  const auto keys = base_.deleteSet.Take();
  if (keys.empty()) {
    return;
  }
  const core::MutexLock lock(lock_);
  if (closed_) {
    return;
  }
  for (const auto& key : keys) {
    if (const auto seq = SeqOf(key)) {
      // The entry may already be gone, through expiry or to make room.
      if (auto it = cache_.find(*seq); it != cache_.end()) {
        eraseLocked(it);
      }
    }
  }
}

void QueueCache::Close() {
  const core::MutexLock lock(lock_);
  if (closed_) {
    return;
  }
  closed_ = true;
  cache_.clear();
  sizes_.clear();
  // Returns the whole charge at once, so bytes_ must still hold the sum here. The early return
  // above keeps a second call, such as the destructor's, from returning it again.
  budget_->Remove(bytes_);
  bytes_ = 0;
}

// ---------------------------------------------------------------------------
// LastCache

LastCache::LastCache(logging::Logger log, std::chrono::nanoseconds ttl, sender_stats::WorkerStatsPtr stats)
    : base_(std::move(log), ttl, std::move(stats)) {}

Status LastCache::Queue(CacheablePtr msg) {
  if (Malformed(msg)) {
    base_.stats->AddDropDueToMalformed();
    return Fail("cannot cache nil message");
  }
  if (base_.RemainingOf(*msg->TelemetryMessage) <= std::chrono::nanoseconds::zero()) {
    base_.stats->AddDropDueToTTL();
    return Fail("cannot cache expired message");
  }
  const core::WriterLock lock(lock_);
  // Comparing with the last number handed out keeps order even when nothing is held: after 5 was
  // handed out and deleted, 4 is refused.
  if (msg->Seq < lastSentSeq_ || (item_ != nullptr && msg->Seq < item_->Seq)) {
    base_.stats->AddDropDueToObsolete();
    return Ok();
  }
  if (item_ != nullptr) {
    // Whether the replaced message was sent is not known yet, so it is not counted here;
    // DeleteMarkedKeys decides.
    obsoleteCandidates_.insert(key_);
  }
  key_ = KeyOf(msg->Seq);
  item_ = std::move(msg);
  return Ok();
}

// Needs the writer lock because it records the number handed out and may drop an expired message.
Result<std::optional<Uncached>> LastCache::Dequeue() {
  const core::WriterLock lock(lock_);
  if (item_ == nullptr) {
    return std::optional<Uncached>();
  }
  const auto remaining = base_.RemainingOf(*item_->TelemetryMessage);
  if (remaining > std::chrono::nanoseconds::zero()) {
    lastSentSeq_ = item_->Seq;
    return std::optional<Uncached>(Uncached{item_, key_, remaining});
  }
  base_.log.trace("dequeuing policy: skipping expired message", {{"key", key_}});
  key_.clear();
  item_ = nullptr;
  base_.stats->AddDropDueToTTL();
  return std::optional<Uncached>();
}

bool LastCache::HasViableEntries() {
  const core::ReaderLock lock(lock_);
  return item_ != nullptr && base_.RemainingOf(*item_->TelemetryMessage) > std::chrono::nanoseconds::zero();
}

// Takes no lock itself, since HasViableEntries does. An expired message that is still held counts
// as 0.
std::uint64_t LastCache::Length() { return HasViableEntries() ? 1 : 0; }

void LastCache::MarkForDeletion(const std::string& key) { base_.Mark(key); }

Context LastCache::HasPendingDeletes() { return base_.deleteUpdate->Pending(); }

void LastCache::DeleteMarkedKeys() {
  base_.deleteUpdate->Reset();
  const core::WriterLock lock(lock_);
  for (const auto& key : base_.deleteSet.Take()) {
    // A marked key was sent, so it is no loss. If 1 was replaced by 2 and only 2 is marked, 1
    // remains and is counted below; had 1 been marked too, nothing would be.
    obsoleteCandidates_.erase(key);
    // A mark for a message replaced meanwhile does not match, so the newer one stays.
    if (key == key_) {
      key_.clear();
      item_ = nullptr;
    }
  }
  for (std::size_t i = 0; i < obsoleteCandidates_.size(); ++i) {
    base_.stats->AddDropDueToObsolete();
  }
  obsoleteCandidates_.clear();
}

// lastSentSeq_ survives, so messages older than the last one handed out are still refused
// afterwards.
void LastCache::Close() {
  const core::WriterLock lock(lock_);
  item_ = nullptr;
  key_.clear();
}

}  // namespace tarvo::telemetry_cache

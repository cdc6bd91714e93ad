#include "internal/shared/telemetry-cache/memory_cache.h"

#include <mutex>

namespace tarvo::telemetry_cache {
namespace {

bool Malformed(const CacheablePtr& msg) { return msg == nullptr || msg->TelemetryMessage == nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// QueueCache

QueueCache::QueueCache(logging::Logger log, std::chrono::nanoseconds ttl, transportconfig::DQPolicy policy,
                       sender_stats::WorkerStatsPtr stats)
    : base_(std::move(log), ttl, std::move(stats)), policy_(policy) {}

Result<std::shared_ptr<QueueCache>> NewQueueCache(logging::Logger log, std::chrono::nanoseconds ttl,
                                                  transportconfig::DQPolicy policy,
                                                  sender_stats::WorkerStatsPtr stats) {
  if (policy != transportconfig::DQPolicy::FIFO && policy != transportconfig::DQPolicy::FILO) {
    Error err("invalid dequeuing policy");
    log.error("will not be able to cache or send messages", {{"err", err}});
    return Fail(std::move(err));
  }
  return std::make_shared<QueueCache>(std::move(log), ttl, policy, std::move(stats));
}

void QueueCache::removeExpired() {
  const std::lock_guard lock(lock_);
  if (closed_) {
    return;
  }
  while (!cache_.empty()) {
    auto front = cache_.begin();
    if (base_.RemainingOf(*front->second->TelemetryMessage) > std::chrono::nanoseconds::zero()) {
      return;
    }
    base_.stats->AddDropDueToTTL();
    cache_.erase(front);
  }
}

Status QueueCache::Queue(CacheablePtr msg) {
  {
    const std::lock_guard lock(lock_);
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
  const std::lock_guard lock(lock_);
  if (closed_) {
    return Fail("cache is closed");
  }
  // Rising sequence numbers append at the back: the hint makes that constant
  // time. A key already present keeps its place; only its message changes.
  const std::uint64_t seq = msg->Seq;
  cache_.insert_or_assign(cache_.end(), seq, std::move(msg));
  return Ok();
}

Result<std::optional<Uncached>> QueueCache::Dequeue() {
  removeExpired();
  const std::lock_guard lock(lock_);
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
  const std::lock_guard lock(lock_);
  if (closed_ || cache_.empty()) {
    return false;
  }
  return base_.RemainingOf(*cache_.rbegin()->second->TelemetryMessage) > std::chrono::nanoseconds::zero();
}

std::uint64_t QueueCache::Length() {
  const std::lock_guard lock(lock_);
  return closed_ ? 0 : cache_.size();
}

void QueueCache::MarkForDeletion(const std::string& key) {
  {
    const std::lock_guard lock(lock_);
    if (closed_) {
      return;
    }
  }
  base_.Mark(key);
}

Context QueueCache::HasPendingDeletes() {
  {
    const std::lock_guard lock(lock_);
    if (closed_) {
      return NeverReady();
    }
  }
  return base_.deleteUpdate->Pending();
}

void QueueCache::DeleteMarkedKeys() {
  base_.deleteUpdate->Reset();
  const auto keys = base_.deleteSet.Take();
  if (keys.empty()) {
    return;
  }
  const std::lock_guard lock(lock_);
  if (closed_) {
    return;
  }
  for (const auto& key : keys) {
    if (const auto seq = SeqOf(key)) {
      cache_.erase(*seq);
    }
  }
}

void QueueCache::Close() {
  const std::lock_guard lock(lock_);
  if (closed_) {
    return;
  }
  closed_ = true;
  cache_.clear();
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
  const std::unique_lock lock(lock_);
  if (msg->Seq < lastSentSeq_ || (item_ != nullptr && msg->Seq < item_->Seq)) {
    base_.stats->AddDropDueToObsolete();
    return Ok();
  }
  if (item_ != nullptr) {
    obsoleteCandidates_.insert(key_);
  }
  key_ = KeyOf(msg->Seq);
  item_ = std::move(msg);
  return Ok();
}

Result<std::optional<Uncached>> LastCache::Dequeue() {
  const std::unique_lock lock(lock_);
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
  const std::shared_lock lock(lock_);
  return item_ != nullptr && base_.RemainingOf(*item_->TelemetryMessage) > std::chrono::nanoseconds::zero();
}

std::uint64_t LastCache::Length() { return HasViableEntries() ? 1 : 0; }

void LastCache::MarkForDeletion(const std::string& key) { base_.Mark(key); }

Context LastCache::HasPendingDeletes() { return base_.deleteUpdate->Pending(); }

void LastCache::DeleteMarkedKeys() {
  base_.deleteUpdate->Reset();
  const std::unique_lock lock(lock_);
  for (const auto& key : base_.deleteSet.Take()) {
    obsoleteCandidates_.erase(key);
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

void LastCache::Close() {
  const std::unique_lock lock(lock_);
  item_ = nullptr;
  key_.clear();
}

}  // namespace tarvo::telemetry_cache

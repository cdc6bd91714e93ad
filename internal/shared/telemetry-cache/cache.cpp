/*
 * Turns sequence numbers into text keys and back, works out how long a message has left, and holds
 * the marked keys that worker tasks share. Marks go into keySet through cacheBase and are later
 * drained in one step. Its methods lock their own mutex, so callers need no lock around them.
 */
#include "internal/shared/telemetry-cache/cache.h"

#include <fmt/format.h>

#include <charconv>

#include "corelib-shared/time/clock.h"

namespace tarvo::telemetry_cache {

std::string KeyOf(std::uint64_t seq) { return fmt::format("{:016x}", seq); }

std::optional<std::uint64_t> SeqOf(std::string_view key) {
  if (key.empty() || key.size() > 16) {
    return std::nullopt;
  }
  std::uint64_t seq = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, seq, 16);
  // from_chars stops at the first character that is no digit and reports success, so "00x1" would
  // pass as 0 without the check of ptr.
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return seq;
}

// Falls to zero or below once the message expires: with a ttl of 10 s, one that is 12 s old gives
// -2 s.
std::chrono::nanoseconds Remaining(const types::TelemetryMessage& msg, std::chrono::nanoseconds ttl) {
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now() - msg.Created());
  return ttl - age;
}

std::uint64_t NextSeq(Cache& cache) {
  auto highest = cache.HighestSeq();
  return highest ? *highest + 1 : 0;
}

void keySet::Add(std::string key) {
  const core::MutexLock lock(mu_);
  set_.insert(std::move(key));
}

void keySet::Clear() {
  const core::MutexLock lock(mu_);
  set_.clear();
}

std::vector<std::string> keySet::Get() const {
  const core::MutexLock lock(mu_);
  return {set_.begin(), set_.end()};
}

std::vector<std::string> keySet::Take() {
  const core::MutexLock lock(mu_);
  std::vector<std::string> keys(set_.begin(), set_.end());
  set_.clear();
  return keys;
}

bool keySet::Contains(const std::string& key) const {
  const core::MutexLock lock(mu_);
  return set_.contains(key);
}

bool keySet::Empty() const {
  const core::MutexLock lock(mu_);
  return set_.empty();
}

// A null stats_ is replaced by a detached record, so the caches count drops without checking the
// pointer.
cacheBase::cacheBase(logging::Logger log_, std::chrono::nanoseconds ttl_, sender_stats::WorkerStatsPtr stats_)
    : log(std::move(log_)),
      deleteUpdate(types::NewPendingUpdate()),
      ttl(ttl_),
      stats(stats_ ? std::move(stats_) : sender_stats::DetachedWorkerStats()) {}

const ErrorKind ErrCacheClosed("cache is closed");

Context NeverReady() { return Context::Background(); }

}  // namespace tarvo::telemetry_cache

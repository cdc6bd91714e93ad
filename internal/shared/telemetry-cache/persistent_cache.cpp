#include "internal/shared/telemetry-cache/persistent_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/shared/telemetry-cache/serialize.h"

namespace tarvo::telemetry_cache {
namespace {

constexpr std::chrono::seconds kShrinkInterval{10};
// The waits before a failed deletion is tried again.
constexpr std::chrono::milliseconds kRetryMin{100};
constexpr std::chrono::seconds kRetryMax{10};
// At most one error line per period for deletions that keep failing.
constexpr std::chrono::seconds kDeleteLogPeriod{10};

Error Logged(const logging::Logger& log, Error err, const char* text) {
  log.error(text, {{"err", err}});
  return err;
}

}  // namespace

PersistentCache::PersistentCache(logging::Logger log, const Config& config, sender_stats::WorkerStatsPtr stats,
                                 std::string path, std::function<void()> on_closed)
    : base_(std::move(log), config.TTL, std::move(stats)),
      policy_(config.DequeuePolicy),
      trimSize_(config.Persist ? config.Persist->MaxSize / 2 : 0),
      filepath_(std::move(path)),
      onClosed_(std::move(on_closed)),
      shrinkDue_(core::SteadyClock::now() + kShrinkInterval) {}

PersistentCache::~PersistentCache() { Close(); }

Result<std::shared_ptr<PersistentCache>> NewPersistentCache(logging::Logger log, const Config& config,
                                                            sender_stats::WorkerStatsPtr stats, std::string path,
                                                            std::function<void()> on_closed, bool report_failure) {
  if (!config.Persist) {
    return Fail(Logged(log, Error("cache config has nil persist field"), "could not create persistent cache"));
  }
  using transportconfig::DQPolicy;
  if (config.DequeuePolicy != DQPolicy::FIFO && config.DequeuePolicy != DQPolicy::FILO &&
      config.DequeuePolicy != DQPolicy::LAST) {
    return Fail(Logged(log, Error("invalid dequeuing policy"), "will not be able to cache or send messages"));
  }
  std::shared_ptr<PersistentCache> cache(
      new PersistentCache(log, config, std::move(stats), std::move(path), std::move(on_closed)));

  kvstore::Options options;
  options.log = log;
  // Only the commits of Queue are flushed, each by Queue itself and outside
  // the store's lock (so the send task's reads and deletions go on
  // meanwhile). A deletion is left to the next flush: after a power loss a
  // sent entry may come back and go once more, an accepted one never goes.
  options.config.sync = kvstore::SyncPolicy::Never;
  options.config.autoShrinkPercentage = 0;
  options.config.autoShrinkMinSize = config.Persist->MaxSize;
  // Expired items leave the file through the store's own pass, counted once:
  // a key already marked (sent, trimmed, or found expired by Dequeue) has
  // been accounted for. The store is closed before the cache goes.
  PersistentCache* self = cache.get();
  options.config.onExpired = [self](kvstore::Tx& tx, const std::string& key) {
    (void)tx.Delete(key);
    if (!self->base_.deleteSet.Contains(key) && !self->undeleted(key)) {
      self->base_.stats->AddDropDueToTTL();
    }
  };
  auto store = kvstore::Store::Open(cache->filepath_, std::move(options));
  if (!store) {
    if (report_failure) {
      log.error("could not create persistent cache", {{"err", store.error()}, {"filepath", cache->filepath_}});
    }
    return Fail(std::move(store.error()));
  }
  if (::chmod(cache->filepath_.c_str(), 0660) != 0) {
    Error err(std::string("chmod ") + cache->filepath_ + ": " + std::strerror(errno));
    log.error("couldn't chmod telemetry database", {{"err", err}});
    (void)(*store)->Close();
    return Fail(std::move(err));
  }
  {
    const core::WriterLock lock(cache->storeMu_);  // not shared yet: never contended
    cache->store_ = *std::move(store);
  }
  cache->base_.log = cache->base_.log.with({{"filepath", cache->filepath_}});
  return cache;
}

Status PersistentCache::Queue(CacheablePtr msg) {
  auto results = QueueAll(std::span<const CacheablePtr>(&msg, 1));
  return std::move(results.front());
}

std::vector<Status> PersistentCache::QueueAll(std::span<const CacheablePtr> msgs) {
  std::vector<Status> results(msgs.size(), Ok());
  std::vector<std::pair<std::size_t, std::string>> encoded;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& msg = msgs[i];
    auto value =
        msg == nullptr ? Result<std::string>(Fail("cannot encode nil message")) : Serialize(msg->TelemetryMessage);
    if (!value) {
      base_.stats->AddDropDueToMalformed();
      results[i] = Fail(std::move(value.error()));
      continue;
    }
    encoded.emplace_back(i, *std::move(value));
  }
  if (encoded.empty()) {
    return results;
  }
  Status committed = Ok();
  {
    const core::ReaderLock lock(storeMu_);
    if (store_ == nullptr) {
      // Closed: nothing is kept, and the caller must not take it for kept.
      for (const auto& [i, value] : encoded) {
        results[i] = Fail(Error(ErrCacheClosed, "cache is closed"));
      }
      return results;
    }
    committed = store_->Update([&](kvstore::Tx& tx) -> Status {
      for (auto& [i, value] : encoded) {
        const auto& msg = msgs[i];
        if (auto set = tx.Set(KeyOf(msg->Seq), std::move(value), base_.RemainingOf(*msg->TelemetryMessage)); !set) {
          return set;
        }
      }
      return Ok();
    });
    if (committed) {
      // Accepted only once on disk. What the send task wrote meanwhile
      // shares this flush.
      committed = store_->Flush();
      if (!committed) {
        // Not durable, so not accepted: the entries leave again rather than
        // go out as refused.
        (void)store_->Update([&](kvstore::Tx& tx) -> Status {
          for (const auto& [i, value] : encoded) {
            (void)tx.Delete(KeyOf(msgs[i]->Seq));
          }
          return Ok();
        });
      }
    }
  }
  checkDiskUse();
  if (!committed) {
    refused_.fetch_add(encoded.size());
    for (const auto& [i, value] : encoded) {
      results[i] = Fail(Error("failed to write message to cache file", committed.error()));
    }
  }
  return results;
}

void PersistentCache::checkDiskUse() {
  struct stat info {};
  if (::stat(filepath_.c_str(), &info) != 0) {
    base_.log.warn("failed to get file length", {{"filepath", filepath_}, {"err", std::strerror(errno)}});
    return;
  }
  if (trimSize_ > 0 && info.st_size >= trimSize_) {
    Trim(static_cast<double>(info.st_size) / static_cast<double>(trimSize_) - 1.0);
  }
}

void PersistentCache::Trim(double fraction) {
  const std::uint64_t length = Length();
  const auto n = static_cast<std::uint64_t>(std::ceil(static_cast<double>(length) * std::max(0.0, fraction)));
  std::uint64_t marked = 0;
  Status viewed = Ok();
  std::string inFlight;
  {
    const core::MutexLock lock(inFlightMu_);
    inFlight = inFlight_;
  }
  {
    const core::ReaderLock lock(storeMu_);
    if (store_ == nullptr) {
      return;
    }
    viewed = store_->View([&](kvstore::Tx& tx) {
      return tx.Ascend([&](const std::string& key) {
        // A key marked already (sent, or trimmed before) is not counted
        // twice, nor is the entry being sent.
        if (base_.deleteSet.Contains(key) || key == inFlight || undeleted(key)) {
          return true;
        }
        base_.stats->AddDropDueToObsolete();
        base_.Mark(key);
        ++marked;
        return marked < std::max<std::uint64_t>(n, 1);
      });
    });
  }
  if (!viewed) {
    base_.log.warn("cache reduction error", {{"err", viewed.error()}});
  }
  const core::MutexLock lock(shrinkMu_);
  shrink_ = true;
}

Result<std::optional<Uncached>> PersistentCache::readEntry(kvstore::Tx& tx, const std::string& key, bool& stop,
                                                           Status& failure) {
  auto value = tx.Get(key);
  if (!value) {
    if (value.error().is(kvstore::ErrNotFound)) {
      base_.log.trace("dequeuing policy: skipping expired message", {{"key", key}});
      return std::optional<Uncached>();
    }
    base_.log.error("dequeuing policy: error fetching queued message", {{"key", key}, {"err", value.error()}});
    stop = true;
    failure = Fail(std::move(value.error()));
    return std::optional<Uncached>();
  }
  auto seq = SeqOf(key);
  if (!seq) {
    base_.Mark(key);
    return std::optional<Uncached>();
  }
  auto message = Deserialize(*value);
  if (!message || *message == nullptr) {
    base_.log.trace("dequeuing policy: dropping malformed message", {{"key", key}});
    base_.stats->AddDropDueToMalformed();
    base_.Mark(key);
    return std::optional<Uncached>();
  }
  const auto remaining = base_.RemainingOf(**message);
  if (remaining <= std::chrono::nanoseconds::zero()) {
    // Expired but not yet removed: the store expires in whole seconds, and a
    // reopened file counts them from its modification time. Never handed out.
    base_.log.trace("dequeuing policy: skipping expired message", {{"key", key}});
    if (!base_.deleteSet.Contains(key)) {
      base_.stats->AddDropDueToTTL();
      base_.Mark(key);
    }
    return std::optional<Uncached>();
  }
  auto entry = std::make_shared<const Cacheable>(Cacheable{*message, *seq});
  stop = true;
  return std::optional<Uncached>(Uncached{std::move(entry), key, remaining});
}

Result<std::optional<Uncached>> PersistentCache::Dequeue() {
  const core::ReaderLock lock(storeMu_);
  if (store_ == nullptr) {
    return Fail("cache is nil");
  }
  std::optional<Uncached> found;
  Status failure = Ok();
  auto viewed = store_->View([&](kvstore::Tx& tx) -> Status {
    const auto visit = [&](const std::string& key) {
      if (undeleted(key) || base_.deleteSet.Contains(key)) {
        return true;  // sent, obsolete or expired; only its deletion is still due
      }
      if (policy_ == transportconfig::DQPolicy::LAST && key < lastSentKey_) {
        base_.Mark(key);
        base_.stats->AddDropDueToObsolete();
        base_.log.trace("dequeuing policy: skipping obsolete message", {{"key", key}});
        return true;
      }
      bool stop = false;
      auto entry = readEntry(tx, key, stop, failure);
      if (entry && entry->has_value()) {
        found = std::move(*entry);
      }
      return !stop;
    };
    Status iterated = policy_ == transportconfig::DQPolicy::FIFO ? tx.Ascend(visit) : tx.Descend(visit);
    if (!iterated) {
      return iterated;
    }
    return failure;
  });
  if (!viewed) {
    if (viewed.error().is(kvstore::ErrDatabaseClosed)) {
      base_.log.warn("sender worker queue closed", {{"err", viewed.error()}});
    } else {
      base_.log.error("dequeuing policy: iteration failed", {{"err", viewed.error()}});
    }
    return Fail(std::move(viewed.error()));
  }
  if (!found) {
    base_.log.trace("dequeuing policy: found nothing to send");
    const core::MutexLock in_flight(inFlightMu_);
    inFlight_.clear();
    return std::optional<Uncached>();
  }
  if (policy_ == transportconfig::DQPolicy::LAST) {
    lastSentKey_ = found->Key;
  }
  {
    const core::MutexLock in_flight(inFlightMu_);
    inFlight_ = found->Key;
  }
  return found;
}

bool PersistentCache::HasViableEntries() {
  const core::ReaderLock lock(storeMu_);
  if (store_ == nullptr) {
    return false;
  }
  bool viable = false;
  (void)store_->View([&](kvstore::Tx& tx) {
    return tx.Descend([&](const std::string& key) {
      // From the index: whether the entry is there and not expired, without
      // reading its value back from the file.
      viable = !undeleted(key) && tx.Length(key).has_value();
      return false;
    });
  });
  return viable;
}

std::uint64_t PersistentCache::Length() {
  const core::ReaderLock lock(storeMu_);
  if (store_ == nullptr) {
    return 0;
  }
  std::uint64_t length = 0;
  auto viewed = store_->View([&](kvstore::Tx& tx) -> Status {
    auto n = tx.Len();
    if (!n) {
      return Fail(std::move(n.error()));
    }
    length = *n;
    return Ok();
  });
  if (!viewed) {
    base_.log.warn("error retrieving cache length", {{"err", viewed.error()}});
    return 0;
  }
  return length;
}

std::optional<std::uint64_t> PersistentCache::HighestSeq() {
  const core::ReaderLock lock(storeMu_);
  if (store_ == nullptr) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> highest;
  (void)store_->View([&](kvstore::Tx& tx) {
    return tx.Descend([&](const std::string& key) {
      highest = SeqOf(key);
      return !highest.has_value();  // skip keys that are not sequence numbers
    });
  });
  return highest;
}

void PersistentCache::MarkForDeletion(const std::string& key) { base_.Mark(key); }

Context PersistentCache::HasPendingDeletes() {
  const core::ReaderLock lock(storeMu_);
  if (store_ == nullptr) {
    return NeverReady();
  }
  return base_.deleteUpdate->Pending();
}

bool PersistentCache::undeleted(const std::string& key) {
  const core::MutexLock lock(undeletedMu_);
  return undeleted_.contains(key);
}

std::size_t PersistentCache::UndeletedCount() {
  const core::MutexLock lock(undeletedMu_);
  return undeleted_.size();
}

void PersistentCache::DeleteMarkedKeys() {
  base_.deleteUpdate->Reset();
  {
    const core::ReaderLock lock(storeMu_);
    if (store_ == nullptr) {
      return;
    }
    bool waiting = false;
    {
      const core::MutexLock retry(undeletedMu_);
      waiting = !undeleted_.empty() && core::SteadyClock::now() < retryAt_;
    }
    if (base_.deleteSet.Empty() && (waiting || UndeletedCount() == 0)) {
      return;
    }
    bool any = false;
    std::vector<std::string> failed;
    auto deleted = store_->Update([&](kvstore::Tx& tx) -> Status {
      // Taken under the store's write lock, so that the store's expiry pass
      // sees every key as marked until it is gone.
      std::vector<std::string> keys = base_.deleteSet.Take();
      {
        const core::MutexLock retry(undeletedMu_);
        if (waiting) {
          // Still backing off: what was marked meanwhile waits with the
          // rest, still never handed out.
          undeleted_.insert(keys.begin(), keys.end());
          return Ok();
        }
        keys.insert(keys.end(), undeleted_.begin(), undeleted_.end());
        // Until the commit is known the keys stay out of play.
        undeleted_.insert(keys.begin(), keys.end());
      }
      for (const auto& key : keys) {
        any = true;
        auto removed = tx.Delete(key);
        if (removed) {
          if (base_.log.enabled(logging::Severity::kTrace)) {
            base_.log.trace("deleted message from cache", {{"key", key}, {"new-cache-length", tx.Len().value_or(0)}});
          }
        } else if (removed.error().is(kvstore::ErrNotFound)) {
          base_.log.trace("could not delete from queue; key not found", {{"key", key}});
        } else {
          failed.push_back(key);
          if (suppress_->DoWithTimeout("delete-key", kDeleteLogPeriod)) {
            base_.log.error("could not delete from queue", {{"key", key}, {"err", removed.error()}});
          }
        }
      }
      return Ok();
    });
    std::optional<std::chrono::nanoseconds> retry_in;
    {
      const core::MutexLock retry(undeletedMu_);
      if (!deleted) {
        // The entries stay in the file, sent: kept out of play and tried
        // again after the back-off.
        retryDelay_ = retryDelay_ == std::chrono::nanoseconds::zero()
                          ? std::chrono::nanoseconds(kRetryMin)
                          : std::min<std::chrono::nanoseconds>(2 * retryDelay_, kRetryMax);
        retryAt_ = core::SteadyClock::now() + retryDelay_;
        retry_in = retryDelay_;
      } else if (!waiting) {
        undeleted_.clear();
        undeleted_.insert(failed.begin(), failed.end());
        if (failed.empty()) {
          retryDelay_ = std::chrono::nanoseconds::zero();
        } else {
          retryDelay_ = std::max<std::chrono::nanoseconds>(kRetryMin, retryDelay_);
          retryAt_ = core::SteadyClock::now() + retryDelay_;
          retry_in = retryDelay_;
        }
      }
    }
    if (!deleted) {
      if (suppress_->DoWithTimeout("delete", kDeleteLogPeriod)) {
        base_.log.error("could not delete from queue", {{"err", deleted.error()}, {"waiting", UndeletedCount()}});
      }
    } else if (!waiting && failed.empty()) {
      suppress_->Reset("delete");
      suppress_->Reset("delete-key");
    }
    if (retry_in) {
      // The worker deletes when the signal is raised: it is raised again
      // once the back-off is over.
      auto update = base_.deleteUpdate;
      retryTimer_.reset(*retry_in, [update] { update->Set(); });
    }
    if (any && deleted) {
      const core::MutexLock shrink(shrinkMu_);
      if (core::SteadyClock::now() >= shrinkDue_) {
        shrink_ = true;
      }
    }
  }
  startCompaction();
}

void PersistentCache::startCompaction() {
  const core::MutexLock lock(shrinkMu_);
  if (!shrink_ || compacting_ || closing_) {
    return;
  }
  compacting_ = true;
  // Joins the previous compaction, which has finished.
  compaction_.emplace(Context::Background(), "cache-compact", [this](const Context&) {
    {
      const core::ReaderLock store_lock(storeMu_);
      if (store_ != nullptr) {
        if (auto shrunk = store_->Shrink(); !shrunk) {
          base_.log.warn("cache compaction failed", {{"err", shrunk.error()}});
        }
      }
    }
    const core::MutexLock done(shrinkMu_);
    shrink_ = false;
    shrinkDue_ = core::SteadyClock::now() + kShrinkInterval;
    compacting_ = false;
  });
  if (const Status& started = compaction_->status(); !started) {
    // The file stays as it is until the next deletion asks again.
    compacting_ = false;
    base_.log.warn("cache compaction not started", {{"err", started.error()}});
  }
}

void PersistentCache::Close() {
  retryTimer_.stop();
  {
    const core::MutexLock lock(shrinkMu_);
    closing_ = true;
  }
  if (compaction_) {
    compaction_->wait();
  }
  std::unique_ptr<kvstore::Store> store;
  {
    const core::WriterLock lock(storeMu_);
    store = std::move(store_);
  }
  if (store == nullptr) {
    return;
  }
  (void)store->Close();
  store.reset();
  if (onClosed_) {
    auto on_closed = std::move(onClosed_);
    onClosed_ = nullptr;
    on_closed();
  }
}

}  // namespace tarvo::telemetry_cache

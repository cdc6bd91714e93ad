#include "internal/shared/telemetry-cache/supervisor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "internal/shared/telemetry-cache/memory_cache.h"
#include "internal/shared/telemetry-cache/persistent_cache.h"

namespace tarvo::telemetry_cache {

const ErrorKind ErrCacheInUse("cache file is already open");

namespace {

constexpr std::string_view kCachePrefix = "telemetry.";
constexpr std::string_view kCacheSuffix = ".db";
// At most one report per period of a cache file that cannot be opened.
constexpr std::chrono::seconds kOpenErrorLogPeriod{10};

// The cache files open in this process. Every supervisor records its caches
// here and deletes only files that are not in it, so that one sender's
// reduction never deletes a file another sender's worker has open.
struct OpenPaths {
  core::Mutex mu;
  std::set<std::string> paths TARVO_GUARDED_BY(mu);
};

OpenPaths& Open() {
  static OpenPaths* open = new OpenPaths();  // never destroyed: used until exit
  return *open;
}

std::string Normal(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

Error RemoveError(const std::string& path, int err) { return Errorf("remove {}: {}", path, std::strerror(err)); }

// The cache files of the directory, by full path.
Result<std::vector<std::string>> ListCacheFiles(const std::string& directory, bool missing_is_empty) {
  std::vector<std::string> matches;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    if (missing_is_empty && (errno == ENOENT || errno == ENOTDIR)) {
      return matches;
    }
    return Fail("open {}: {}", directory, std::strerror(errno));
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (IsCacheFileName(entry->d_name)) {
      matches.push_back(directory + "/" + entry->d_name);
    }
  }
  ::closedir(dir);
  return matches;
}

class supervisor final : public Supervisor, public std::enable_shared_from_this<supervisor> {
 public:
  supervisor(std::string directory, logging::Logger log, sender_stats::TelemetrySenderStatsPtr stats,
             std::string sender_uid, std::int64_t budget_bytes)
      : path_(std::move(directory)),
        log_(std::move(log)),
        stats_(std::move(stats)),
        senderUID_(std::move(sender_uid)),
        trimPersistSize_(budget_bytes / 2) {}

  Result<CachePtr> Get(const Config& config) override {
    auto worker_stats = stats_ ? stats_->GetWorkerStats(config.Source) : sender_stats::DetachedWorkerStats();
    auto log = log_.with({{"source", config.Source}});
    if (config.Persist) {
      return openPersistent(config, std::move(log), std::move(worker_stats));
    }
    switch (config.DequeuePolicy) {
      case transportconfig::DQPolicy::FIFO:
      case transportconfig::DQPolicy::FILO: {
        auto cache = NewQueueCache(std::move(log), config.TTL, config.DequeuePolicy, std::move(worker_stats), config.Memory);
        if (!cache) {
          return Fail(std::move(cache.error()));
        }
        return CachePtr(*std::move(cache));
      }
      case transportconfig::DQPolicy::LAST:
        return CachePtr(std::make_shared<LastCache>(std::move(log), config.TTL, std::move(worker_stats)));
    }
    return Fail("unknown dequeue policy");
  }

  void Run(const Context& ctx) override {
    while (ctx.wait_for(kPersistCacheSupervisionPeriod)) {
      Supervise();
    }
  }

  void Supervise() override {
    const std::string pattern = path_ + "/telemetry.*.db";
    auto files = ListCacheFiles(path_, false);
    if (!files) {
      log_.error("failed to glob", {{"pattern", pattern}, {"err", files.error()}});
      return;
    }
    std::int64_t total = 0;
    std::vector<std::pair<std::string, std::int64_t>> unused;
    for (const auto& file : *files) {
      struct stat info {};
      if (::stat(file.c_str(), &info) != 0) {
        log_.error("failed to check cache file size", {{"path", file}, {"err", std::strerror(errno)}});
        continue;
      }
      total += info.st_size;
      const core::MutexLock lock(Open().mu);
      if (!Open().paths.contains(Normal(file))) {
        unused.emplace_back(file, info.st_size);
      }
    }
    if (total > trimPersistSize_) {
      reduce(total - trimPersistSize_, unused);
    }
  }

 private:
  Result<CachePtr> openPersistent(const Config& config, logging::Logger log, sender_stats::WorkerStatsPtr stats) {
    const std::string name = CacheFileName(senderUID_, config.Source);
    const std::string path = path_ + "/" + name;
    const std::string key = Normal(path);
    stats->SetHash(name.substr(kCachePrefix.size(), name.size() - kCachePrefix.size() - kCacheSuffix.size()));
    const core::WriterLock lock(persistLock_);
    {
      const core::MutexLock open(Open().mu);
      if (!Open().paths.insert(key).second) {
        return Fail(Error(ErrCacheInUse, path));
      }
    }
    std::weak_ptr<supervisor> weak = weak_from_this();
    auto on_closed = [weak, key] {
      if (auto self = weak.lock()) {
        const core::WriterLock lock(self->persistLock_);
        self->openFiles_.erase(key);
      }
      const core::MutexLock open(Open().mu);
      Open().paths.erase(key);
    };
    auto cache = NewPersistentCache(log, config, stats, path, on_closed, false);
    const bool damaged = !cache && cache.error().is(kvstore::ErrDamaged);
    if (!cache && (damaged || NoRegularFile(path))) {
      // A damaged file, or something else in the file's place (a FIFO, a
      // link, a directory), would fail every message of the source for
      // good: it is kept under another name, outside the cache files'
      // pattern (so no budget pass deletes it), and a fresh file takes its
      // place.
      if (auto moved = moveAside(path)) {
        log.error(damaged ? "damaged send-cache file moved aside; a new one takes its place"
                          : "send-cache path that is no regular file moved aside; a new file takes its place",
                  {{"path", *moved}, {"err", cache.error()}});
        cache = NewPersistentCache(log, config, stats, path, on_closed, false);
      } else if (suppress_->DoWithTimeout("move:" + key, kOpenErrorLogPeriod)) {
        log.error("could not move damaged send-cache file aside", {{"filepath", path}, {"err", moved.error()}});
      }
    }
    if (!cache) {
      // Each message of the source tries again: reported once per period.
      if (suppress_->DoWithTimeout("open:" + key, kOpenErrorLogPeriod)) {
        log.error("could not create persistent cache", {{"err", cache.error()}, {"filepath", path}});
      }
      const core::MutexLock open(Open().mu);
      Open().paths.erase(key);
      return Fail(std::move(cache.error()));
    }
    suppress_->Reset("open:" + key);
    openFiles_[key] = *cache;
    return CachePtr(*std::move(cache));
  }

  // Whether something other than a regular file is at path (a link is
  // looked at itself, not followed).
  static bool NoRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
  }

  // Renames a damaged cache file to "telemetry_error_<digest>_<agent clock
  // time>.db" in the same directory; the new path.
  Result<std::string> moveAside(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string digest =
        name.substr(kCachePrefix.size(), name.size() - kCachePrefix.size() - kCacheSuffix.size());
    const std::time_t t = std::chrono::system_clock::to_time_t(time::Now());
    std::tm local{};
    ::localtime_r(&t, &local);
    const std::string base =
        fmt::format("{}/telemetry_error_{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", path_, digest, local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // A second damaged file within the same second keeps the first one.
    std::string moved = base + ".db";
    for (int n = 1; std::filesystem::exists(moved) && n < 1000; ++n) {
      moved = base + "-" + std::to_string(n) + ".db";
    }
    if (::rename(path.c_str(), moved.c_str()) != 0) {
      return Fail("rename {} {}: {}", path, moved, std::strerror(errno));
    }
    return moved;
  }

  // Deletes unused files first, then trims every open cache of this
  // supervisor by the share of the excess left.
  void reduce(std::int64_t excess, const std::vector<std::pair<std::string, std::int64_t>>& unused) {
    // Released after the lock: the last reference to a cache closes it, and
    // closing takes the lock.
    std::vector<std::shared_ptr<PersistentCache>> open;
    const core::WriterLock lock(persistLock_);
    for (const auto& [file, size] : unused) {
      {
        const core::MutexLock guard(Open().mu);
        if (Open().paths.contains(Normal(file))) {
          continue;  // opened since the listing
        }
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
          log_.warn("failed to delete unused db file", {{"path", file}, {"size", size}, {"err", std::strerror(errno)}});
          continue;
        }
      }
      if (excess <= size) {
        return;
      }
      excess -= size;
    }
    const double fraction = static_cast<double>(excess) / static_cast<double>(excess + trimPersistSize_);
    for (const auto& [key, weak] : openFiles_) {
      if (auto cache = weak.lock()) {
        open.push_back(std::move(cache));
      }
    }
    for (const auto& cache : open) {
      cache->Trim(fraction);
    }
  }

  std::string path_;
  logging::Logger log_;
  sender_stats::TelemetrySenderStatsPtr stats_;
  std::string senderUID_;
  std::int64_t trimPersistSize_;
  core::SharedMutex persistLock_;
  // The caches this supervisor opened and that are still open, by path; the
  // worker owns each.
  std::map<std::string, std::weak_ptr<PersistentCache>> openFiles_ TARVO_GUARDED_BY(persistLock_);
  std::shared_ptr<types::Suppression> suppress_ = types::NewSuppression();
};

}  // namespace

Config FromSourceConfig(const transportconfig::SourceConfig& source) {
  Config config{.Source = source.Source, .DequeuePolicy = source.DequeuePolicy, .TTL = source.TTL, .Persist = {}};
  if (source.Persist) {
    config.Persist = PersistConfig{.MaxSize = source.Persist->MaxTopicSize};
  }
  return config;
}

bool IsCacheFileName(std::string_view name) {
  return name.size() >= kCachePrefix.size() + kCacheSuffix.size() && name.starts_with(kCachePrefix) &&
         name.ends_with(kCacheSuffix);
}

Result<bool> DeletePersistentCache(const std::string& directory) {
  auto matches = ListCacheFiles(directory, true);
  if (!matches) {
    return Fail(std::move(matches.error()));
  }
  if (matches->empty()) {
    return false;
  }
  std::string failures;
  for (const auto& path : *matches) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures += (failures.empty() ? "" : "; ") + RemoveError(path, errno).what();
    }
  }
  if (!failures.empty()) {
    return Fail(Error(std::move(failures)));
  }
  return true;
}

std::vector<std::string> OpenCachePaths() {
  const core::MutexLock lock(Open().mu);
  return {Open().paths.begin(), Open().paths.end()};
}

std::string CacheFileName(std::string_view sender_uid, std::string_view source) {
  std::string input(sender_uid);
  input += source;
  return std::string(kCachePrefix) + types::Hash(input) + std::string(kCacheSuffix);
}

SupervisorPtr NewSupervisor(const Context& ctx, logging::Logger log, sender_stats::TelemetrySenderStatsPtr stats,
                            std::string sender_uid, std::int64_t budget_bytes) {
  std::string directory = dependency::Get<types::Paths>(ctx)->Cache();
  return NewSupervisorInDirectory(std::move(directory), std::move(log), std::move(stats), std::move(sender_uid),
                                  budget_bytes);
}

SupervisorPtr NewSupervisorInDirectory(std::string directory, logging::Logger log,
                                       sender_stats::TelemetrySenderStatsPtr stats, std::string sender_uid,
                                       std::int64_t budget_bytes) {
  return std::make_shared<supervisor>(std::move(directory), std::move(log), std::move(stats), std::move(sender_uid),
                                      budget_bytes);
}

}  // namespace tarvo::telemetry_cache

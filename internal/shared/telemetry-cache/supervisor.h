// The cache supervisor of one telemetry sender: it makes every worker's send
// cache and keeps the sender's cache files within its disk budget.
//
//   auto supervisor = NewSupervisor(ctx, log, stats, "telemetry-sender:telemetry-sender", 1 << 30);
//   tasks.Go([&](const Context& c) { supervisor->Run(c); });   // a pass every 15 s
//   auto cache = supervisor->Get(FromSourceConfig(source_config));
//
// A persisted source's cache is a file in the agent's cache directory named
// "telemetry." + MD5(sender UID + source) + ".db", so the source text never
// becomes part of a path. Other sources get a memory cache: QueueCache for
// FIFO and FILO, LastCache for LAST.
//
// Every pass lists "telemetry.*.db" in the directory; when the files together
// exceed half the budget, files that no cache of this process has open are
// deleted first, then every open cache of this supervisor is trimmed (its
// oldest entries marked and counted "obsolete"). Which files are open is one
// set for the whole process, so that one sender's pass never deletes the
// files of another sender's workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/sender-stats/stats.h"
#include "internal/shared/telemetry-cache/cache.h"
#include "internal/shared/telemetry-cache/memory_cache.h"
#include "internal/shared/transportconfig/transportconfig.h"

namespace tarvo::telemetry_cache {

struct PersistConfig {
  // The cache's maximum size in bytes.
  std::int64_t MaxSize = 0;

  bool operator==(const PersistConfig&) const = default;
};

// What a worker asks of its cache.
struct Config {
  std::string Source;
  transportconfig::DQPolicy DequeuePolicy = transportconfig::DQPolicy::FIFO;
  std::chrono::nanoseconds TTL{0};
  // Present when the source is persisted.
  std::optional<PersistConfig> Persist{};
  // The bounds of a memory queue cache (FIFO and FILO).
  MemoryBounds Memory{};
};

// The cache configuration of a source's transport settings.
Config FromSourceConfig(const transportconfig::SourceConfig& source);

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // The cache of a worker; fails when a persisted source's file cannot be
  // opened (the other workers are not affected), and with ErrCacheInUse
  // while a cache of this process still has the file open.
  virtual Result<CachePtr> Get(const Config& config) = 0;
  // Runs a supervision pass every period until ctx ends.
  virtual void Run(const Context& ctx) = 0;
  // One supervision pass now.
  virtual void Supervise() = 0;
};
using SupervisorPtr = std::shared_ptr<Supervisor>;

inline constexpr std::chrono::seconds kPersistCacheSupervisionPeriod{15};

// A supervisor for the cache directory of the Paths entry in ctx's registry.
// budget_bytes is the sender's "persistMaxSize"; the pass keeps the files
// under half of it.
SupervisorPtr NewSupervisor(const Context& ctx, logging::Logger log, sender_stats::TelemetrySenderStatsPtr stats,
                            std::string sender_uid, std::int64_t budget_bytes);
// The same with the cache directory given.
SupervisorPtr NewSupervisorInDirectory(std::string directory, logging::Logger log,
                                       sender_stats::TelemetrySenderStatsPtr stats, std::string sender_uid,
                                       std::int64_t budget_bytes);

extern const ErrorKind ErrCacheInUse;  // "cache file is already open"

// Whether a file name is a send-cache file's: "telemetry.*.db" (the
// persistent sender's "telemetry.db" is not).
bool IsCacheFileName(std::string_view name);

// Removes every send-cache file of the directory: true when there were some
// and all are gone (a file that disappears meanwhile counts as gone); a
// listing error, or one error naming every file that could not be removed
// (their texts joined by "; "), otherwise. A missing directory has none.
Result<bool> DeletePersistentCache(const std::string& directory);

// The paths of the cache files open in this process, whichever supervisor
// opened them.
std::vector<std::string> OpenCachePaths();

// The file name of a persisted source's cache: "telemetry." + the lower-case
// hexadecimal MD5 digest of sender_uid immediately followed by source + ".db".
std::string CacheFileName(std::string_view sender_uid, std::string_view source);

}  // namespace tarvo::telemetry_cache

#include "internal/shared/telemetry-cache/supervisor.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/shared/telemetry-cache/memory_cache.h"

namespace tarvo::telemetry_cache {
namespace {

class supervisor final : public Supervisor {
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
      return Fail("persistent send caches are not available");
    }
    switch (config.DequeuePolicy) {
      case transportconfig::DQPolicy::FIFO:
      case transportconfig::DQPolicy::FILO: {
        auto cache = NewQueueCache(std::move(log), config.TTL, config.DequeuePolicy, std::move(worker_stats));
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
    while (!ctx.wait_for(kPersistCacheSupervisionPeriod)) {
    }
  }

 private:
  std::string path_;
  logging::Logger log_;
  sender_stats::TelemetrySenderStatsPtr stats_;
  std::string senderUID_;
  std::int64_t trimPersistSize_;
};

}  // namespace

Config FromSourceConfig(const transportconfig::SourceConfig& source) {
  Config config{.Source = source.Source, .DequeuePolicy = source.DequeuePolicy, .TTL = source.TTL, .Persist = {}};
  if (source.Persist) {
    config.Persist = PersistConfig{.MaxSize = source.Persist->MaxTopicSize};
  }
  return config;
}

std::string CacheFileName(std::string_view sender_uid, std::string_view source) {
  std::string input(sender_uid);
  input += source;
  return "telemetry." + types::Hash(input) + ".db";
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

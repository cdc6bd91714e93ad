// Helpers the send-cache tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/shared/sender-stats/stats.h"
#include "internal/shared/telemetry-cache/cache.h"

namespace tarvo::telemetry_cache::testutil {

// A message {"n": seq} created now, with the given sequence number.
inline CacheablePtr Msg(std::uint64_t seq) {
  auto message = types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json{{"n", seq}}), {{"k", "v"}});
  return std::make_shared<const Cacheable>(Cacheable{message, seq});
}

// The sequence numbers of a cache's counters and log, for one source.
struct Recorded {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  sender_stats::TelemetrySenderStatsPtr sender = sender_stats::NewTelemetrySenderStats(nullptr, "test");
  sender_stats::WorkerStatsPtr stats = sender->GetWorkerStats("/src");

  sender_stats::WorkerStatsData Data() const { return *stats->Data(); }
  std::uint64_t Obsolete() const { return Dropped(&sender_stats::MessagesDropped::Obsolete); }
  std::uint64_t Expired() const { return Dropped(&sender_stats::MessagesDropped::Expired); }
  std::uint64_t Malformed() const { return Dropped(&sender_stats::MessagesDropped::Malformed); }

 private:
  std::uint64_t Dropped(std::optional<sender_stats::Counts> sender_stats::MessagesDropped::*field) const {
    auto data = Data();
    if (!data.Dropped || !((*data.Dropped).*field)) {
      return 0;
    }
    return ((*data.Dropped).*field)->Total;
  }
};

// The sequence number a dequeue handed out, or -1 for nothing.
inline std::int64_t Next(Cache& cache) {
  auto next = cache.Dequeue();
  if (!next || !next->has_value()) {
    return -1;
  }
  return static_cast<std::int64_t>((*next)->Msg->Seq);
}

}  // namespace tarvo::telemetry_cache::testutil

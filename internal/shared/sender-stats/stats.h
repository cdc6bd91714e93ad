// The telemetry sender's counters: per source (WorkerStats, one record per
// source) and for the whole sender (the period counters that restart after
// every publication, and the wire bytes of its gRPC connection).
//
//   auto stats = NewTelemetrySenderStats([] { return instr; }, "telemetry-sender");
//   auto worker = stats->GetWorkerStats("/arm/pose?ttl=5s");
//   worker->AddToSendsQueued();
//   worker->AddToSendsComplete(payload_bytes);
//   stats->Publish();  // once a second, under "telemetry/telemetry-sender/"
//
// Every operation is safe from any task; one mutex guards the whole object.
// A handle whose source record was removed changes nothing, also in the
// sender-wide counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "corelib/core/error.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::networker::stats {
class Handler;
}  // namespace tarvo::networker::stats

namespace tarvo::sender_stats {

// A count since the record was made (JSON "total") and since the previous
// publication (JSON "rate"); an increment adds to both.
struct Counts {
  std::uint64_t Total = 0;
  std::uint64_t Rate = 0;

  bool operator==(const Counts&) const = default;
};

// Drops by reason; each count exists from its first increment on.
struct MessagesDropped {
  std::optional<Counts> Obsolete;   // "obsolete"
  std::optional<Counts> Expired;    // "expired"
  std::optional<Counts> Malformed;  // "malformed"
  std::optional<Counts> Oversize;   // "oversize"

  bool operator==(const MessagesDropped&) const = default;
};

// The record of one source.
struct WorkerStatsData {
  Counts Sent;                              // "sent"
  Counts PayloadBytesSent;                  // "payloadBytesSent"
  Counts Queued;                            // "queued"
  std::optional<MessagesDropped> Dropped;   // "dropped", left out while absent
  std::chrono::nanoseconds EstNetDelay{0};  // "estNetDelay", integer nanoseconds
  std::string State;                        // "state"
  std::uint64_t CacheLength = 0;            // "inQueue"
  std::string Hash;                         // "hash", left out while empty

  bool operator==(const WorkerStatsData&) const = default;
};

// The JSON form of a record (keys as above; counts as {"total", "rate"}).
nlohmann::json ToJSON(const WorkerStatsData& data);
// The text block of one source in the summary ("Sender worker: ...").
std::string SummaryBlock(const std::string& source, const WorkerStatsData& data);

// The handle of one source's record.
class WorkerStats {
 public:
  virtual ~WorkerStats() = default;
  virtual void AddDropDueToMalformed() = 0;
  virtual void AddDropDueToObsolete() = 0;
  virtual void AddDropDueToOversize() = 0;
  virtual void AddDropDueToTTL() = 0;
  virtual void AddToSendsComplete(std::uint64_t payload_bytes) = 0;
  virtual void AddToSendsQueued() = 0;
  // A copy of the record; "data does not exist" once it was removed.
  virtual Result<WorkerStatsData> Data() = 0;
  virtual void SetCacheLength(std::uint64_t length) = 0;
  virtual void SetHash(std::string hash) = 0;
  virtual void SetState(std::string state) = 0;
  virtual void UpdateEstNetDelay(std::chrono::nanoseconds delay) = 0;
};
using WorkerStatsPtr = std::shared_ptr<WorkerStats>;

// A handle bound to no record: every operation does nothing and Data fails.
// For caches made outside a sender (tests, tools).
WorkerStatsPtr DetachedWorkerStats();

class TelemetrySenderStats {
 public:
  virtual ~TelemetrySenderStats() = default;
  // The handle of source's record, made empty when the source has none.
  virtual WorkerStatsPtr GetWorkerStats(const std::string& source) = 0;
  // Publishes the counters (see the .cpp) and starts every rate and period
  // counter again from zero.
  virtual void Publish() = 0;
  virtual void RemoveWorkerStats(const std::string& source) = 0;
  virtual void SetConnectCycle(std::uint64_t cycles) = 0;
};
using TelemetrySenderStatsPtr = std::shared_ptr<TelemetrySenderStats>;

// Counters published under "telemetry/" + instance_name + "/" to the
// Instrumentation that instrumentation() returns at each publication.
TelemetrySenderStatsPtr NewTelemetrySenderStats(
    std::function<std::shared_ptr<instrumentation::Instrumentation>()> instrumentation, std::string instance_name);

// The gRPC statistics handler of the sender's connection: the wire length of
// every outgoing payload counts upstream, of every incoming payload, header
// and trailer downstream. stats must come from NewTelemetrySenderStats.
std::shared_ptr<networker::stats::Handler> NewStatsHandler(const TelemetrySenderStatsPtr& stats);

// The summary text of all sources: one block per source, the blocks sorted
// as texts and joined with "\n"; empty without sources.
std::string Summary(const std::map<std::string, WorkerStatsData>& workers);

}  // namespace tarvo::sender_stats

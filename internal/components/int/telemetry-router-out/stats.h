// The outward router's counters and their publication.
//
// Four counts, each a pair of "total" (since the router started) and "rate"
// (since the previous publication): "queued" (messages handed to the queue),
// "dequeued" (routing jobs that ran), and under "dropped", created at their
// first increment, "queueFull" (waiting messages pushed out by a newer one)
// and "timeout" (messages whose "queueTimeout" had passed when their turn
// came). "dropped" is null until the first drop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/mutex.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::kinds::telemetry_router_out {

struct Counts {
  std::uint64_t total = 0;
  std::uint64_t rate = 0;

  bool operator==(const Counts&) const = default;
};

struct StatsData {
  Counts queued;
  Counts dequeued;
  std::optional<Counts> queueFull;  // absent until the first such drop
  std::optional<Counts> timeout;    // absent until the first such drop

  // {"queued", "dequeued", "dropped": null or {"queueFull"?, "timeout"?}},
  // each count as {"total", "rate"}.
  nlohmann::json ToJSON() const;
  // The text summary published beside the counters, one line per count.
  std::string Summary() const;

  bool operator==(const StatsData&) const = default;
};

// The counters of one run of the router. Safe to use from any task.
class Stats {
 public:
  void AddDequeued();
  void AddDropDueToQueueFull();
  void AddDropDueToTimeout();
  void AddQueued();
  // A copy of the counters; then every rate starts again from zero. An
  // increment after the copy counts in the next publication's rates.
  StatsData TakeSnapshot();
  // The counters as they stand, rates untouched.
  StatsData Peek() const;
  // Publishes TakeSnapshot() to "telemetry/router/out/stats" and its summary
  // to "telemetry/router/out/statsSummary".
  void Publish(instrumentation::Instrumentation& instr);

 private:
  mutable core::Mutex mu_;
  StatsData data_ TARVO_GUARDED_BY(mu_);
};

inline constexpr const char* kStatsTopic = "telemetry/router/out/stats";
inline constexpr const char* kStatsSummaryTopic = "telemetry/router/out/statsSummary";

}  // namespace tarvo::kinds::telemetry_router_out

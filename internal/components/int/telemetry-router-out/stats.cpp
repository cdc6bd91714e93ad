#include "internal/components/int/telemetry-router-out/stats.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::telemetry_router_out {
namespace {

nlohmann::json CountsJSON(const Counts& c) { return {{"total", c.total}, {"rate", c.rate}}; }

void Add(Counts& c) {
  ++c.total;
  ++c.rate;
}

void Add(std::optional<Counts>& c) {
  if (!c) {
    c.emplace();
  }
  Add(*c);
}

}  // namespace

nlohmann::json StatsData::ToJSON() const {
  nlohmann::json out = {{"queued", CountsJSON(queued)}, {"dequeued", CountsJSON(dequeued)}, {"dropped", nullptr}};
  if (queueFull || timeout) {
    nlohmann::json dropped = nlohmann::json::object();
    if (queueFull) {
      dropped["queueFull"] = CountsJSON(*queueFull);
    }
    if (timeout) {
      dropped["timeout"] = CountsJSON(*timeout);
    }
    out["dropped"] = std::move(dropped);
  }
  return out;
}

std::string StatsData::Summary() const {
  std::string text = fmt::format("  Queued (Rate): {} ({}/s)\n", queued.total, queued.rate);
  text += fmt::format("  Dequeued (Rate): {} ({}/s)\n", dequeued.total, dequeued.rate);
  if (queueFull) {
    text += fmt::format("  Dropped - Queue Full (Rate): {} ({}/s)\n", queueFull->total, queueFull->rate);
  }
  if (timeout) {
    text += fmt::format("  Dropped - Timeout    (Rate): {} ({}/s)\n", timeout->total, timeout->rate);
  }
  return text;
}

void Stats::AddDequeued() {
  const core::MutexLock lock(mu_);
  Add(data_.dequeued);
}

void Stats::AddDropDueToQueueFull() {
  const core::MutexLock lock(mu_);
  Add(data_.queueFull);
}

void Stats::AddDropDueToTimeout() {
  const core::MutexLock lock(mu_);
  Add(data_.timeout);
}

void Stats::AddQueued() {
  const core::MutexLock lock(mu_);
  Add(data_.queued);
}

StatsData Stats::TakeSnapshot() {
  const core::MutexLock lock(mu_);
  StatsData copy = data_;
  data_.queued.rate = 0;
  data_.dequeued.rate = 0;
  if (data_.queueFull) {
    data_.queueFull->rate = 0;
  }
  if (data_.timeout) {
    data_.timeout->rate = 0;
  }
  return copy;
}

StatsData Stats::Peek() const {
  const core::MutexLock lock(mu_);
  return data_;
}

void Stats::Publish(instrumentation::Instrumentation& instr) {
  const StatsData snapshot = TakeSnapshot();
  instr.Endpoint(kStatsTopic)->Async(snapshot.ToJSON());
  instr.Endpoint(kStatsSummaryTopic)->Async(snapshot.Summary());
}

}  // namespace tarvo::kinds::telemetry_router_out

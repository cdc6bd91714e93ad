/*
 * Counts what a telemetry sender does, per source and in total, and publishes the figures through
 * instrumentation. GetWorkerStats creates a source's record and returns a handle that knows only
 * the owner and the source name. Each update finds the record again under one mutex, so once
 * RemoveWorkerStats has erased it, updates do nothing and Data fails. The RPC stats handler adds
 * wire sizes to the same data. Publish copies the data, restarts the period counters and rates,
 * and formats and writes the copy without holding the lock.
 */
#include "internal/shared/sender-stats/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::sender_stats {
namespace {

// Total grows for the life of the record, while Publish sets Rate back to zero, so Rate is the
// growth since the last reset. Payloads of 100 and 50 bytes make both 150; after a reset, 10 more
// bytes make them 160 and 10.
void Add(Counts& c, std::uint64_t n = 1) {
  c.Total += n;
  c.Rate += n;
}

// The counter comes into being with its first event. A drop reason that never occurred stays
// empty, and ToJSON and DroppedLine then leave it out instead of showing zeros.
void Add(std::optional<Counts>& c) {
  if (!c) {
    c.emplace();
  }
  Add(*c);
}

void ResetRate(std::optional<Counts>& c) {
  if (c) {
    c->Rate = 0;
  }
}

nlohmann::json CountsJSON(const Counts& c) { return {{"total", c.Total}, {"rate", c.Rate}}; }

// The sender-wide counters; the nine period counters restart after every
// publication.
struct SenderData {
  std::uint64_t numSendsQueued = 0;
  std::uint64_t numSendsComplete = 0;
  std::uint64_t numSendsDroppedTTL = 0;
  std::uint64_t numSendsDroppedObsolete = 0;
  std::uint64_t numSendsDroppedMalformed = 0;
  std::uint64_t numSendsDroppedOversize = 0;
  std::uint64_t payloadBytesSent = 0;
  std::uint64_t wiresizeDownstream = 0;
  std::uint64_t wiresizeUpstream = 0;
  // Overwritten by SetConnectCycle rather than added to, and not restarted by Publish.
  std::uint64_t connectCycles = 0;
  // Keyed by source. Erasing a record leaves the sender-wide counters above as they are.
  std::map<std::string, WorkerStatsData> workers;
};

class telemetrySenderStats;

// A handle to one source's record. It stores the name and not a pointer to the record, so the
// record can be erased while handles are still in use; if the source is created again, old handles
// work on the new record. The shared owner keeps the counters alive as long as a handle exists.
class workerStats final : public WorkerStats {
 public:
  workerStats(std::shared_ptr<telemetrySenderStats> owner, std::string source)
      : owner_(std::move(owner)), source_(std::move(source)) {}

  void AddDropDueToMalformed() override;
  void AddDropDueToObsolete() override;
  void AddDropDueToOversize() override;
  void AddDropDueToTTL() override;
  void AddToSendsComplete(std::uint64_t payload_bytes) override;
  void AddToSendsQueued() override;
  Result<WorkerStatsData> Data() override;
  void SetCacheLength(std::uint64_t length) override;
  void SetHash(std::string hash) override;
  void SetState(std::string state) override;
  void UpdateEstNetDelay(std::chrono::nanoseconds delay) override;

 private:
  // Runs fn with the sender's counters and the source's record, under the
  // lock, while the record exists.
  template <class F>
  void With(F&& fn);

  std::shared_ptr<telemetrySenderStats> owner_;
  std::string source_;
};

// Must be owned by a shared_ptr, because GetWorkerStats calls shared_from_this.
// NewTelemetrySenderStats creates it that way.
class telemetrySenderStats final : public TelemetrySenderStats,
                                   public std::enable_shared_from_this<telemetrySenderStats> {
 public:
  // Instrumentation is passed as a function and asked for on each Publish, so it may be missing at
  // first and appear later. An instance named "a" publishes under paths such as
  // "telemetry/a/txBytesSent".
  telemetrySenderStats(std::function<std::shared_ptr<instrumentation::Instrumentation>()> instrumentation,
                       std::string instance_name)
      : instrumentation_(std::move(instrumentation)), prefix_("telemetry/" + instance_name + "/") {}

  WorkerStatsPtr GetWorkerStats(const std::string& source) override {
    {
      const core::MutexLock lock(mu_);
      // An existing record is left alone, so asking twice for a source gives two handles on one
      // record, with its totals kept.
      data_.workers.try_emplace(source);
    }
    return std::make_shared<workerStats>(shared_from_this(), source);
  }

  void RemoveWorkerStats(const std::string& source) override {
    const core::MutexLock lock(mu_);
    data_.workers.erase(source);
  }

  void SetConnectCycle(std::uint64_t cycles) override {
    const core::MutexLock lock(mu_);
    data_.connectCycles = cycles;
  }

  void Publish() override {
    SenderData copy;
    {
      const core::MutexLock lock(mu_);
      copy = data_;
    }
    {
      const core::MutexLock lock(mu_);
      data_.numSendsQueued = 0;
      data_.numSendsComplete = 0;
      data_.numSendsDroppedTTL = 0;
      data_.numSendsDroppedObsolete = 0;
      data_.numSendsDroppedMalformed = 0;
      data_.numSendsDroppedOversize = 0;
      data_.payloadBytesSent = 0;
      data_.wiresizeDownstream = 0;
      data_.wiresizeUpstream = 0;
      // Only the rates restart. Totals, state, hash, cache length and delay carry over to the next
      // publication.
      for (auto& [source, record] : data_.workers) {
        record.Sent.Rate = 0;
        record.PayloadBytesSent.Rate = 0;
        record.Queued.Rate = 0;
        if (record.Dropped) {
          ResetRate(record.Dropped->Obsolete);
          ResetRate(record.Dropped->Expired);
          ResetRate(record.Dropped->Malformed);
          ResetRate(record.Dropped->Oversize);
        }
      }
    }
    std::shared_ptr<instrumentation::Instrumentation> instr = instrumentation_ ? instrumentation_() : nullptr;
    if (instr == nullptr) {
      // Counters and rates have already been restarted here, so a period without instrumentation
      // is not added to the next one.
      return;
    }
    // Starts as an object so that a sender without sources publishes {} and not null.
    nlohmann::json workers = nlohmann::json::object();
    std::uint64_t queue_size = 0;
    for (const auto& [source, record] : copy.workers) {
      workers[source] = ToJSON(record);
      queue_size += record.Queued.Total;
    }
    auto publish = [&](const char* name, const instrumentation::Value& value) {
      instr->Endpoint(prefix_ + name)->Async(value);
    };
    publish("connectionCount", copy.connectCycles);
    publish("senderStats", workers);
    publish("senderStatsSummary", Summary(copy.workers));
    publish("wiresizeDown", copy.wiresizeDownstream);
    publish("wiresizeUp", copy.wiresizeUpstream);
    publish("txMsgsQueued", copy.numSendsQueued);
    publish("txMsgsSent", copy.numSendsComplete);
    publish("txBytesSent", copy.payloadBytesSent);
    publish("txMsgsDroppedTTL", copy.numSendsDroppedTTL);
    publish("txMsgsDroppedObsolete", copy.numSendsDroppedObsolete);
    publish("txMsgsDroppedMalformed", copy.numSendsDroppedMalformed);
    publish("txMsgsDroppedOversize", copy.numSendsDroppedOversize);
    instr->Endpoint(prefix_ + "txQueueSize")->Sync(queue_size);
  }

  // Under the lock: fn(sender counters, the source's record) while the
  // record exists.
  template <class F>
  void With(const std::string& source, F&& fn) {
    const core::MutexLock lock(mu_);
    auto it = data_.workers.find(source);
    // Without a record fn does not run at all, so an event reported after removal is missing from
    // the sender-wide counters as well.
    if (it != data_.workers.end()) {
      // Both references are valid only during this call. fn must not keep them, since the record
      // can be erased once the lock is released.
      fn(data_, it->second);
    }
  }

  // Returns a copy so that the caller can read it without the lock; an empty result means that the
  // source has no record.
  std::optional<WorkerStatsData> Copy(const std::string& source) {
    const core::MutexLock lock(mu_);
    auto it = data_.workers.find(source);
    if (it == data_.workers.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  void AddWire(std::uint64_t up, std::uint64_t down) {
    const core::MutexLock lock(mu_);
    data_.wiresizeUpstream += up;
    data_.wiresizeDownstream += down;
  }

 private:
  std::function<std::shared_ptr<instrumentation::Instrumentation>()> instrumentation_;
  std::string prefix_;
  core::Mutex mu_;
  SenderData data_ TARVO_GUARDED_BY(mu_);
};

// Defined only here because it needs the complete telemetrySenderStats, which was merely declared
// when workerStats was written.
template <class F>
void workerStats::With(F&& fn) {
  owner_->With(source_, std::forward<F>(fn));
}

// Creates the group of drop counters on the first drop of any kind. The result points into the
// record, so call this only inside a With callback.
MessagesDropped& Dropped(WorkerStatsData& record) {
  if (!record.Dropped) {
    record.Dropped.emplace();
  }
  return *record.Dropped;
}

void workerStats::AddDropDueToMalformed() {
  With([](SenderData& s, WorkerStatsData& r) {
    ++s.numSendsDroppedMalformed;
    Add(Dropped(r).Malformed);
  });
}

void workerStats::AddDropDueToObsolete() {
  With([](SenderData& s, WorkerStatsData& r) {
    ++s.numSendsDroppedObsolete;
    Add(Dropped(r).Obsolete);
  });
}

void workerStats::AddDropDueToOversize() {
  With([](SenderData& s, WorkerStatsData& r) {
    ++s.numSendsDroppedOversize;
    Add(Dropped(r).Oversize);
  });
}

void workerStats::AddDropDueToTTL() {
  With([](SenderData& s, WorkerStatsData& r) {
    ++s.numSendsDroppedTTL;
    Add(Dropped(r).Expired);
  });
}

// One finished send counts as one message but as payload_bytes bytes. Sender-wide and per-source
// figures change in the same locked step.
void workerStats::AddToSendsComplete(std::uint64_t payload_bytes) {
  With([payload_bytes](SenderData& s, WorkerStatsData& r) {
    ++s.numSendsComplete;
    s.payloadBytesSent += payload_bytes;
    Add(r.Sent);
    Add(r.PayloadBytesSent, payload_bytes);
  });
}

void workerStats::AddToSendsQueued() {
  With([](SenderData& s, WorkerStatsData& r) {
    ++s.numSendsQueued;
    Add(r.Queued);
  });
}

Result<WorkerStatsData> workerStats::Data() {
  auto copy = owner_->Copy(source_);
  if (!copy) {
    return Fail("data does not exist");
  }
  return *std::move(copy);
}

void workerStats::SetCacheLength(std::uint64_t length) {
  With([length](SenderData&, WorkerStatsData& r) { r.CacheLength = length; });
}

// Capturing by reference works because With runs the callback before it returns. If the record is
// gone, the string is simply discarded.
void workerStats::SetHash(std::string hash) {
  With([&hash](SenderData&, WorkerStatsData& r) { r.Hash = std::move(hash); });
}

void workerStats::SetState(std::string state) {
  With([&state](SenderData&, WorkerStatsData& r) { r.State = std::move(state); });
}

void workerStats::UpdateEstNetDelay(std::chrono::nanoseconds delay) {
  With([delay](SenderData&, WorkerStatsData& r) { r.EstNetDelay = delay; });
}

// Accepts updates and keeps nothing. Data fails with the same message as a handle whose record was
// removed, so callers need no special case for it.
class detachedWorkerStats final : public WorkerStats {
 public:
  void AddDropDueToMalformed() override {}
  void AddDropDueToObsolete() override {}
  void AddDropDueToOversize() override {}
  void AddDropDueToTTL() override {}
  void AddToSendsComplete(std::uint64_t) override {}
  void AddToSendsQueued() override {}
  Result<WorkerStatsData> Data() override { return Fail("data does not exist"); }
  void SetCacheLength(std::uint64_t) override {}
  void SetHash(std::string) override {}
  void SetState(std::string) override {}
  void UpdateEstNetDelay(std::chrono::nanoseconds) override {}
};

class statsHandler final : public networker::stats::Handler {
 public:
  explicit statsHandler(std::shared_ptr<telemetrySenderStats> stats) : stats_(std::move(stats)) {}

  Context TagRPC(const Context& ctx, const networker::stats::RPCTagInfo&) override { return ctx; }
  Context TagConn(const Context& ctx, const networker::stats::ConnTagInfo&) override { return ctx; }
  void HandleConn(const Context&, const networker::stats::ConnStats&) override {}

  // Upstream counts outgoing payloads only. Downstream adds up incoming payloads, headers and
  // trailers. Other events are ignored.
  void HandleRPC(const Context&, const networker::stats::RPCStats& event) override {
    namespace s = networker::stats;
    if (const auto* out = std::get_if<s::OutPayload>(&event)) {
      stats_->AddWire(out->WireLength, 0);
    } else if (const auto* in = std::get_if<s::InPayload>(&event)) {
      stats_->AddWire(0, in->WireLength);
    } else if (const auto* header = std::get_if<s::InHeader>(&event)) {
      stats_->AddWire(0, header->WireLength);
    } else if (const auto* trailer = std::get_if<s::InTrailer>(&event)) {
      stats_->AddWire(0, trailer->WireLength);
    }
  }

 private:
  std::shared_ptr<telemetrySenderStats> stats_;
};

std::string Capitalised(std::string text) {
  // Writing to the first character of an empty string is not allowed, so an empty state stays
  // empty.
  if (!text.empty()) {
    text[0] = strings::ToUpper(text[0]);
  }
  return text;
}

void DroppedLine(std::string& block, const char* label, const std::optional<Counts>& c) {
  if (c) {
    block += fmt::format("  Dropped - {} (Rate): {} ({}/s)\n", label, c->Total, c->Rate);
  }
}

}  // namespace

// "dropped" and "hash" appear only when there is something to show, so readers must treat both as
// optional. The delay is written as a whole number of nanoseconds.
nlohmann::json ToJSON(const WorkerStatsData& data) {
  nlohmann::json out = {
      {"sent", CountsJSON(data.Sent)},
      {"payloadBytesSent", CountsJSON(data.PayloadBytesSent)},
      {"queued", CountsJSON(data.Queued)},
      {"estNetDelay", data.EstNetDelay.count()},
      {"state", data.State},
      {"inQueue", data.CacheLength},
  };
  if (data.Dropped) {
    nlohmann::json dropped = nlohmann::json::object();
    const auto put = [&](const char* key, const std::optional<Counts>& c) {
      if (c) {
        dropped[key] = CountsJSON(*c);
      }
    };
    put("obsolete", data.Dropped->Obsolete);
    put("expired", data.Dropped->Expired);
    put("malformed", data.Dropped->Malformed);
    put("oversize", data.Dropped->Oversize);
    out["dropped"] = std::move(dropped);
  }
  if (!data.Hash.empty()) {
    out["hash"] = data.Hash;
  }
  return out;
}

// The labels of the dropped lines are padded to equal width, which keeps their figures in one
// column.
std::string SummaryBlock(const std::string& source, const WorkerStatsData& data) {
  std::string block = fmt::format("Sender worker: {}\n", source);
  block += fmt::format("  State: {}\n", Capitalised(data.State));
  block += fmt::format("  Queued (Rate): {} ({}/s)\n", data.Queued.Total, data.Queued.Rate);
  block += fmt::format("  Msgs in Queue: {}\n", data.CacheLength);
  if (data.Dropped) {
    DroppedLine(block, "TTL Expired", data.Dropped->Expired);
    DroppedLine(block, "Obsolete   ", data.Dropped->Obsolete);
    DroppedLine(block, "Malformed  ", data.Dropped->Malformed);
    DroppedLine(block, "Oversize   ", data.Dropped->Oversize);
  }
  // Integer division rounds down: 1023 bytes show as 0KB and 1536 bytes as 1KB.
  block += fmt::format("  Sent (Rate): {} ({}/s) -> {}KB ({}KB/s)\n", data.Sent.Total, data.Sent.Rate,
                       data.PayloadBytesSent.Total / 1024, data.PayloadBytesSent.Rate / 1024);
  block += fmt::format("  Est Net Delay: {}\n", duration::Format(data.EstNetDelay));
  return block;
}

std::string Summary(const std::map<std::string, WorkerStatsData>& workers) {
  std::vector<std::string> blocks;
  blocks.reserve(workers.size());
  for (const auto& [source, data] : workers) {
    blocks.push_back(SummaryBlock(source, data));
  }
  // Sorts by the full text of the blocks. They share the same opening words, so the source name is
  // the first thing to differ.
  std::sort(blocks.begin(), blocks.end());
  std::string text;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Each block already ends with a line break, so this one puts an empty line between blocks.
    // Without sources the text is empty.
    if (i > 0) {
      text += "\n";
    }
    text += blocks[i];
  }
  return text;
}

WorkerStatsPtr DetachedWorkerStats() { return std::make_shared<detachedWorkerStats>(); }

TelemetrySenderStatsPtr NewTelemetrySenderStats(
    std::function<std::shared_ptr<instrumentation::Instrumentation>()> instrumentation, std::string instance_name) {
  return std::make_shared<telemetrySenderStats>(std::move(instrumentation), std::move(instance_name));
}

std::shared_ptr<networker::stats::Handler> NewStatsHandler(const TelemetrySenderStatsPtr& stats) {
  auto own = std::dynamic_pointer_cast<telemetrySenderStats>(stats);
  // The cast fails for a null pointer and for another implementation of the interface, since
  // AddWire exists only on this class. Callers have to expect a null handler.
  if (own == nullptr) {
    return nullptr;
  }
  return std::make_shared<statsHandler>(std::move(own));
}

}  // namespace tarvo::sender_stats

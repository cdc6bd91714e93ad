// Messages per second through the outward telemetry router: RouteMessage,
// the Subber's IsSubscribed for every endpoint and sender, and three
// senders, beside the bare job queue in the same run.
//
// The Subber is a stand-in for the subscription manager's ledger with 1,000
// entries, answering as the manager does: one lookup when the endpoint is a
// ledger key, otherwise a scan of every entry for the endpoint as an active
// status key (the path of concrete endpoints of wildcard subscriptions),
// with the "<id>::<detail>" rule for the senders.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/task.h"
#include "corelib/job-queue/job_queue.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-router-out/router.h"

namespace tarvo {
namespace {

class LedgerStandIn final : public types::Subber {
 public:
  struct Entry {
    std::map<std::string, bool> statuses;
    std::set<std::string> senders;
  };

  explicit LedgerStandIn(int entries) {
    for (int i = 0; i < entries; ++i) {
      const std::string root = "/src" + std::to_string(i);
      Entry& e = subs_[root + "/*"];
      e.statuses[root + "/data"] = true;
      e.statuses[root + "/status"] = false;
      e.senders = {"telemetry-sender:cloud", "persistent-sender:store",
                   "telemetry-router-in:telemetry-router-in::viewer"};
    }
  }

  bool IsSubscribed(const std::string& source, const std::string& sender) override {
    const std::shared_lock lock(mu_);
    if (auto it = subs_.find(source); it != subs_.end() && Holds(it->second, sender)) {
      return true;
    }
    for (const auto& [key, entry] : subs_) {
      if (auto s = entry.statuses.find(source); s != entry.statuses.end() && s->second && Holds(entry, sender)) {
        return true;
      }
    }
    return false;
  }
  void Subscribe(const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}

 private:
  static bool Holds(const Entry& e, const std::string& sender) {
    for (const auto& id : e.senders) {
      if (id == sender || (id.size() > sender.size() + 2 && id.starts_with(sender) &&
                           id.compare(sender.size(), 2, "::") == 0)) {
        return true;
      }
    }
    return false;
  }

  std::shared_mutex mu_;
  std::map<std::string, Entry> subs_;
};

class CountingSender final : public types::TelemetrySender {
 public:
  explicit CountingSender(std::string uid) : uid_(std::move(uid)) {}
  Status Send(types::TelemetryMessagePtr) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return Ok();
  }
  std::string UID() override { return uid_; }
  std::atomic<std::int64_t> count{0};

 private:
  std::string uid_;
};

constexpr int kMessages = 20'000;

// The bare job queue: kMessages jobs, one producer, its one worker.
double JobQueueSeconds() {
  auto q = job_queue::New(0);
  std::atomic<int> done{0};
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    q->In().send(job_queue::NewWorkItem([&](const Context&) { done.fetch_add(1); }, 0));
  }
  while (done.load() < kMessages) {
    std::this_thread::yield();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  cancel();
  return took.count();
}

void BM_RouteMessage(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  auto [root, cancel] = WithCancel(Context());
  auto ctx = registry::ContextWithRegistry(root, std::make_shared<logging::Logger>(logging::Nop()));
  registry::Register(ctx, std::make_shared<LedgerStandIn>(entries));
  auto cloud = std::make_shared<CountingSender>("telemetry-sender:cloud");
  registry::Register(ctx, cloud);
  registry::Register(ctx, std::make_shared<CountingSender>("persistent-sender:store"));
  registry::Register(ctx, std::make_shared<CountingSender>("telemetry-router-in:telemetry-router-in"));

  auto router = std::make_shared<kinds::telemetry_router_out::Router>();
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  (void)router->SetConfig(config);
  (void)router->Start(ctx);

  // The concrete endpoint of the last entry: found only by the status scan.
  const std::string endpoint = "/src" + std::to_string(entries - 1) + "/data";
  auto payload = types::NewValuePayload(nlohmann::json{{"v", 1}});
  double route_seconds = 0;
  double queue_seconds = 0;
  std::int64_t routed = 0;
  for (auto _ : state) {
    const std::int64_t target = cloud->count.load() + kMessages;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto m = types::NewTelemetryMessage(payload);
      m->AddEndpoint(endpoint);
      router->RouteMessage(std::move(m));
    }
    while (cloud->count.load() < target) {
      std::this_thread::yield();
    }
    route_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    queue_seconds += JobQueueSeconds();
    routed += kMessages;
  }
  (void)router->Stop();
  cancel();
  state.SetItemsProcessed(routed);
  state.counters["route_msgs_per_s"] = static_cast<double>(routed) / route_seconds;
  state.counters["jobqueue_jobs_per_s"] = static_cast<double>(routed) / queue_seconds;
  state.counters["jobqueue_over_route"] = route_seconds / queue_seconds;
}
BENCHMARK(BM_RouteMessage)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo

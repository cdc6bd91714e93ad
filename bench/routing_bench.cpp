// Messages per second through the outward telemetry router: RouteMessage,
// the subscription manager's answers for every endpoint and sender, and
// three senders, beside the job queue doing the work any router must in the
// same run: the same message made and queued, and handed on the worker to
// each of three senders. The bare job (one counter increment, as BM_JobQueue
// measures it) is timed too, for comparison with earlier figures.
//
// The ledger of the real manager holds 1,000 wildcard entries
// "/fleet/d<i>/*", each active on one concrete key "/fleet/d<i>/data" of one
// producer, held by the three senders (the inward router's through its
// "<id>::<detail>" member). The routed endpoint is the last entry's concrete
// key: not a ledger key itself, so every answer is found among the status
// keys, the path of every message of a wildcard subscription.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/task.h"
#include "corelib/job-queue/job_queue.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/subscription-manager/manager.h"
#include "internal/components/int/telemetry-router-out/router.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo {
namespace {

// One producer with a definition per ledger entry.
class FleetSourcer final : public types::Sourcer {
 public:
  explicit FleetSourcer(int topics) {
    for (int i = 0; i < topics; ++i) {
      definitions_[fmt::format("d{}/data", i)] = std::make_shared<embedded_types::DefaultSourceDefinition>("{}");
    }
  }
  types::SourceDefinitionPtr GetSourceDefinition(const std::string& path) override {
    auto it = definitions_.find(path);
    return it == definitions_.end() ? nullptr : it->second;
  }
  types::SourceDefinitionMap GetSourceDefinitions(const types::TreelikeQuery& query) override {
    // The manager asks by path: a wildcard for its listener, one topic's
    // pattern for each subscription.
    const std::string path = query.Data && query.Data->is_object() ? query.Data->value("path", "*") : "*";
    if (path == "*") {
      return definitions_;
    }
    types::SourceDefinitionMap out;
    const std::string prefix = path.substr(0, path.find('*'));
    for (auto it = definitions_.lower_bound(prefix); it != definitions_.end() && it->first.starts_with(prefix); ++it) {
      out.insert(*it);
    }
    return out;
  }
  void RegisterSourceDefinitionsCB(const std::string&, const types::TreelikeQuery&,
                                   types::SourceDefinitionsCallback) override {}
  std::string Root() override { return "fleet"; }
  Status Subscribe(const std::string&) override { return Ok(); }
  void Unsubscribe(const std::string&) override {}

 private:
  types::SourceDefinitionMap definitions_;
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

// The bare job queue: kMessages jobs, one producer, its one worker, on the
// same messages count as the routing run beside it.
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

// The work of any router on the job queue: kMessages messages made as the
// routing run makes them, each queued as one job that hands the message to
// each of three senders, without any subscription lookup.
double DeliveringQueueSeconds(const std::string& endpoint, const types::PayloadPtr& payload) {
  auto q = job_queue::New(0);
  const std::vector<std::shared_ptr<CountingSender>> senders = {
      std::make_shared<CountingSender>("a"), std::make_shared<CountingSender>("b"),
      std::make_shared<CountingSender>("c")};
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto m = types::NewTelemetryMessage(payload);
    m->AddEndpoint(endpoint);
    q->In().send(job_queue::NewWorkItem(
        [&senders, m = std::move(m)](const Context&) {
          for (const auto& sender : senders) {
            (void)sender->Send(m);
          }
        },
        0));
  }
  while (senders.back()->count.load() < kMessages) {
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
  registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(
                              types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
  auto [sources_ctx, end_sources] = WithCancel(ctx);
  registry::Register(sources_ctx, std::shared_ptr<types::Sourcer>(std::make_shared<FleetSourcer>(entries)));
  auto manager = std::make_shared<kinds::subscription_manager::SubscriptionManager>(ctx);
  types::v1::ComponentConfig manager_config;
  manager_config.ID = kinds::subscription_manager::kKind;
  (void)manager->SetConfig(manager_config);
  auto [manager_ctx, end_manager] = WithCancel(ctx);
  (void)manager->Start(manager_ctx);
  registry::Register(manager_ctx, std::shared_ptr<types::Subber>(manager));
  for (int i = 0; i < entries; ++i) {
    const std::string source = "/fleet/d" + std::to_string(i) + "/*";
    for (const char* sender : {"telemetry-sender:cloud", "persistent-sender:store",
                               "telemetry-router-in:telemetry-router-in::viewer"}) {
      manager->Subscribe(source, sender);
    }
  }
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
  const std::string endpoint = "/fleet/d" + std::to_string(entries - 1) + "/data";
  if (!manager->IsSubscribed(endpoint, "telemetry-router-in:telemetry-router-in")) {
    state.SkipWithError("the ledger was not filled");
  }
  auto payload = types::NewValuePayload(nlohmann::json{{"v", 1}});
  double route_seconds = 0;
  double queue_seconds = 0;
  double bare_seconds = 0;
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
    queue_seconds += DeliveringQueueSeconds(endpoint, payload);
    bare_seconds += JobQueueSeconds();
    routed += kMessages;
  }
  (void)router->Stop();
  end_manager();
  (void)manager->Stop();
  end_sources();
  cancel();
  state.SetItemsProcessed(routed);
  state.counters["route_msgs_per_s"] = static_cast<double>(routed) / route_seconds;
  state.counters["jobqueue_msgs_per_s"] = static_cast<double>(routed) / queue_seconds;
  state.counters["bare_jobs_per_s"] = static_cast<double>(routed) / bare_seconds;
  // How many times longer a message takes through the router, the ledger
  // and three senders than through the job queue to the same three senders.
  state.counters["route_to_jobqueue_time_ratio"] = route_seconds / queue_seconds;
  // The same against the bare job (the figure printed before the baseline
  // delivered the messages).
  state.counters["route_to_bare_job_time_ratio"] = route_seconds / bare_seconds;
}
BENCHMARK(BM_RouteMessage)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo

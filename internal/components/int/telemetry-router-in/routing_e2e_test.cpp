// Both routers and the subscription manager in the agent's own wiring: a
// local subscriber's telemetry travels from the outward router's proxy
// through the manager's ledger to the inward router and its callback.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-router-out/stats.h"
#include "internal/instrumentation/instrumentation.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::telemetry_router_in {
namespace {

using testing::Eventually;

class TopicRecorder final : public instrumentation::Instrumentation {
 public:
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    const core::MutexLock lock(mu_);
    topics_.emplace(topic);
    return instrumentation::NoopEndpoint(std::string(topic));
  }
  bool Has(const std::string& topic) {
    const core::MutexLock lock(mu_);
    return topics_.contains(topic);
  }

 private:
  core::Mutex mu_;
  std::set<std::string> topics_ TARVO_GUARDED_BY(mu_);
};

TEST(RoutingEndToEndTest, ALocalSubscriberReceivesWhatIsRoutedOutward) {
  auto agent = tarvo::testing::AgentHarness::Start();
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  const Context& ctx = (*agent)->context();
  auto instr = std::make_shared<TopicRecorder>();
  registry::Register(ctx, std::shared_ptr<instrumentation::Instrumentation>(instr));
  // The mandatory routers and the subscription manager come with the first
  // settings, configured or not.
  ASSERT_TRUE((*agent)->PushSettings(nlohmann::json::array()).has_value());
  ASSERT_TRUE((*agent)->WaitForState("telemetry-router-out:telemetry-router-out", "running"));
  ASSERT_TRUE((*agent)->WaitForState("telemetry-router-in:telemetry-router-in", "running"));
  ASSERT_TRUE((*agent)->WaitForState("subscription-manager:subscription-manager", "running"));
  auto subber = dependency::Get<types::Subber>(ctx);
  constexpr const char* kRouterIn = "telemetry-router-in:telemetry-router-in";

  core::Mutex mu;
  std::vector<int> got;
  auto [sub_ctx, end] = WithCancel(ctx);
  auto uri = dependency::Get<types::TarvoURIBuilder>(ctx)->FromLocal("/camera/front");
  ASSERT_TRUE(uri.has_value());
  ASSERT_TRUE(dependency::Get<types::InwardTelemetryRouter>(ctx)
                  ->Subscribe(sub_ctx, "viewer", *uri,
                              [&](types::TelemetryMessagePtr m) {
                                const core::MutexLock lock(mu);
                                got.push_back(std::get<nlohmann::json>(**m->Payload()->Value()).at("n").get<int>());
                              })
                  .has_value());
  // No component "camera" runs: the subscription waits in the ledger, and
  // its sender id "<router>::viewer" answers for the router.
  ASSERT_TRUE(Eventually([&] { return subber->IsSubscribed("/camera/front", kRouterIn); }));
  EXPECT_FALSE(subber->IsSubscribed("/lidar/scan", kRouterIn));

  auto outward = dependency::Get<types::OutwardTelemetryRouter>(ctx);
  auto message = [](int n, const char* endpoint) {
    auto m = types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json{{"n", n}}));
    m->AddEndpoint(endpoint);
    return m;
  };
  // The first messages may meet the routers before the subscription is
  // live; keep routing until one arrives, then check the order.
  int n = 0;
  ASSERT_TRUE(Eventually([&] {
    outward->RouteMessage(message(++n, "/camera/front"));
    outward->RouteMessage(message(-1, "/lidar/scan"));  // subscribed by nobody
    const core::MutexLock lock(mu);
    return !got.empty();
  }));
  ASSERT_TRUE(Eventually([&] {
    const core::MutexLock lock(mu);
    return got.back() == n;
  }));
  {
    const core::MutexLock lock(mu);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "one subscriber sees the order of routing";
    EXPECT_EQ(std::count(got.begin(), got.end(), -1), 0);
  }

  // The outward router's counters and the manager's report reach the
  // registry's instrumentation.
  EXPECT_TRUE(Eventually([&] { return instr->Has(telemetry_router_out::kStatsTopic); }, std::chrono::seconds(5)));
  EXPECT_TRUE(Eventually([&] { return instr->Has("subscription-manager/subscriptions"); }, std::chrono::seconds(5)));

  // The subscriber's end withdraws its subscription.
  end();
  EXPECT_TRUE(Eventually([&] { return !subber->IsSubscribed("/camera/front", kRouterIn); }));
  // The registry's proxy keeps an ended subscription (and its context, which
  // carries the registry) until it next trims; the subscriber's leaving
  // releases it.
  dependency::Get<types::InwardTelemetryRouter>(ctx)->UnsubscribeAll("viewer");
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_router_in

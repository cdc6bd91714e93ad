#include "internal/components/int/service-router-in/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/saturating.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/parts_test_util.h"

namespace tarvo::kinds::service_router_in {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;

// A member of the Callable group that records the calls it is given and
// answers with a queue of its own (or the error it was told to give).
class FakeCallable final : public types::Callable {
 public:
  explicit FakeCallable(std::string root, std::optional<std::string> refuse = std::nullopt)
      : root_(std::move(root)), refuse_(std::move(refuse)) {}

  std::optional<types::CallableDefinitionPtr> GetCallableDefinition(const std::string&) override { return {}; }
  types::CallableDefinitions GetCallableDefinitions(const types::TreelikeQuery&) override { return {}; }
  void RegisterServiceDefinitionsCB(const std::string&, const types::TreelikeQuery&,
                                    types::ServiceDefinitionsCallback) override {}
  std::string Root() override { return root_; }

  Result<types::CallableResponseQueue> HandleCall(const Context& ctx,
                                                  std::shared_ptr<types::CallableRequest> request) override {
    const core::MutexLock lock(mu_);
    calls_.push_back({ctx, std::move(request)});
    if (refuse_) {
      return Fail(Error(*refuse_));
    }
    return queue_;
  }

  struct Call {
    Context ctx;
    std::shared_ptr<types::CallableRequest> request;
  };
  std::vector<Call> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }
  const types::CallableResponseQueue& queue() const { return queue_; }

 private:
  std::string root_;
  std::optional<std::string> refuse_;
  types::CallableResponseQueue queue_ = std::make_shared<Channel<types::CallableResponse>>(0);
  core::Mutex mu_;
  std::vector<Call> calls_ TARVO_GUARDED_BY(mu_);
};

// A started router in a registry whose robot is p-alpha/rover7, with
// members added under contexts of their own.
struct RouterFixture {
  RouterFixture() {
    router->SetLog(logging::Logger().with_output(env.lines).with_level(logging::Severity::kTrace));
    EXPECT_TRUE(router->SetConfig({}).has_value());
    EXPECT_TRUE(router->Start(env.ctx).has_value());
  }
  ~RouterFixture() { (void)router->Stop(); }

  std::shared_ptr<FakeCallable> Add(const std::string& root, std::optional<std::string> refuse = std::nullopt) {
    auto member = std::make_shared<FakeCallable>(root, std::move(refuse));
    registry::Register(env.ctx, std::shared_ptr<types::Callable>(member));
    return member;
  }

  ComponentContext env{"service-router-in", "service-router-in"};
  std::shared_ptr<Router> router = std::make_shared<Router>();
};

std::shared_ptr<types::CallableRequest> Request(types::TarvoURI endpoint) {
  return std::make_shared<types::DefaultCallableRequest>(std::make_shared<types::TarvoURI>(std::move(endpoint)), "in",
                                                         "tx-1", std::map<std::string, std::string>{}, time::Now());
}

types::TarvoURI Endpoint(std::string component, std::string topic = "svc") {
  types::TarvoURI uri;
  uri.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = std::move(component), .Topic = std::move(topic)};
  return uri;
}

TEST(ServiceRouterInTest, EndpointsFitTheMemberWhoseRootMatchesOrNoneAtAll) {
  struct Case {
    std::string name;
    types::TarvoURI endpoint;
    bool routed;
  };
  auto other_callsign = Endpoint("arm");
  other_callsign.Path.Callsign = "rover8";
  auto svc_scheme = Endpoint("arm");
  svc_scheme.Scheme = "svc";
  auto grpc_scheme = Endpoint("arm");
  grpc_scheme.Scheme = "grpc";
  auto authority = Endpoint("arm");
  authority.Authority = "gateway.example";
  types::TarvoURI no_robot;
  no_robot.Path = {.Component = "arm", .Topic = "svc"};
  const std::vector<Case> cases = {
      {"own robot and the member's root", Endpoint("arm"), true},
      {"no project or callsign", no_robot, true},
      {"scheme svc", svc_scheme, true},
      {"another robot", other_callsign, false},
      {"scheme grpc", grpc_scheme, false},
      {"an authority (the builder has no default for it)", authority, true},
      {"another component", Endpoint("leg"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture fixture;
    auto member = fixture.Add("/arm/");  // slashes around the root do not count
    auto routed = fixture.router->RouteInward(fixture.env.ctx, Request(c.endpoint));
    if (c.routed) {
      ASSERT_TRUE(routed.has_value()) << routed.error().what();
      EXPECT_EQ(*routed, member->queue()) << "the member's own queue comes back";
      ASSERT_EQ(member->Calls().size(), 1u);
      EXPECT_EQ(member->Calls()[0].request->TxID(), "tx-1");
    } else {
      ASSERT_FALSE(routed.has_value());
      EXPECT_EQ(routed.error().what(), "no route to service endpoint");
      EXPECT_TRUE(member->Calls().empty());
      EXPECT_EQ(fixture.env.LinesWith("no route to service endpoint").size(), 1u);
    }
  }
}

TEST(ServiceRouterInTest, AnEndpointWithoutComponentFitsTheOnlyMember) {
  RouterFixture fixture;
  auto member = fixture.Add("arm");
  ASSERT_TRUE(fixture.router->RouteInward(fixture.env.ctx, Request(Endpoint(""))).has_value());
  EXPECT_EQ(member->Calls().size(), 1u);
}

TEST(ServiceRouterInTest, TheMembersRefusalAndAnEmptyGroupAreErrors) {
  RouterFixture fixture;
  auto none = fixture.router->RouteInward(fixture.env.ctx, Request(Endpoint("arm")));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "no route to service endpoint");

  fixture.Add("arm", "no such service definition: /arm/svc");
  auto refused = fixture.router->RouteInward(fixture.env.ctx, Request(Endpoint("arm")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "no such service definition: /arm/svc");
}

TEST(ServiceRouterInTest, TtlSetsTheTimeOutFromTheLastValueAndBadValuesFailTheCall) {
  ScopedManualClock clock;
  struct Case {
    std::string name;
    std::vector<std::string> ttl;
    std::optional<Context::Clock::duration> timeout;  // nothing: the call fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"last value counts", {"5s", "1s"}, 1s, ""},
      {"zero", {"0"}, 0s, ""},
      {"negative", {"-2s"}, -2s, ""},
      {"no values", {}, std::nullopt, "no values provided with ttl query"},
      {"not a duration", {"soon"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture fixture;
    auto member = fixture.Add("arm");
    auto endpoint = Endpoint("arm");
    endpoint.Query = types::QueryMap{{"ttl", c.ttl}};
    auto routed = fixture.router->RouteInward(fixture.env.ctx, Request(endpoint));
    if (!c.timeout) {
      ASSERT_FALSE(routed.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(routed.error().what(), c.error);
      }
      EXPECT_TRUE(member->Calls().empty()) << "the member is never asked";
      EXPECT_EQ(fixture.env.LinesWith("error extracting ttl from uri query").size(), 1u);
      continue;
    }
    ASSERT_TRUE(routed.has_value()) << routed.error().what();
    ASSERT_EQ(member->Calls().size(), 1u);
    const Context call = member->Calls()[0].ctx;
    ASSERT_TRUE(call.deadline().has_value());
    EXPECT_EQ(*call.deadline(), Context::Clock::now() + *c.timeout);
    EXPECT_EQ(call.done(), *c.timeout <= 0s) << "a ttl that has passed still hands the call over";
  }
}

TEST(ServiceRouterInTest, AHugeTtlSaturatesInsteadOfOverflowing) {
  RouterFixture fixture;
  auto member = fixture.Add("arm");
  auto endpoint = Endpoint("arm");
  // Within a second of the largest duration: added to any clock reading past
  // the first second it overflows.
  endpoint.Query = types::QueryMap{{"ttl", {"2562047h47m16s"}}};
  ASSERT_TRUE(fixture.router->RouteInward(fixture.env.ctx, Request(endpoint)).has_value());
  ASSERT_EQ(member->Calls().size(), 1u);
  const Context call = member->Calls()[0].ctx;
  EXPECT_EQ(call.deadline(), Context::Clock::time_point::max());
  EXPECT_FALSE(call.done());
  EXPECT_EQ(core::SaturatingAdd(Context::Clock::time_point(5ns), -7ns), Context::Clock::time_point(-2ns));
  EXPECT_EQ(core::SaturatingAdd(Context::Clock::time_point(-5ns), Context::Clock::duration::min()),
            Context::Clock::time_point::min());
}

TEST(ServiceRouterInTest, NohupOutlivesTheCallerButKeepsTheRegistryAndMetadata) {
  ScopedManualClock clock;
  struct Case {
    std::string name;
    types::QueryMap query;
    std::optional<Context::Clock::duration> timeout;
  };
  const std::vector<Case> cases = {
      {"alone, even with the value false", {{"nohup", {"false"}}}, std::nullopt},
      {"with a ttl", {{"nohup", {}}, {"ttl", {"30s"}}}, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture fixture;
    auto member = fixture.Add("arm");
    auto endpoint = Endpoint("arm");
    endpoint.Query = c.query;
    // The caller has no registry of its own: the router gives it its own.
    auto [caller, hang_up] = WithTimeout(ctxmeta::AppendToOutgoingContext(Context(), {{"r-cs", "caller"}}), 1s);
    ASSERT_TRUE(fixture.router->RouteInward(caller, Request(endpoint)).has_value());
    hang_up();
    ASSERT_EQ(member->Calls().size(), 1u);
    const Context call = member->Calls()[0].ctx;
    EXPECT_TRUE(caller.done());
    EXPECT_FALSE(call.done()) << "the call no longer hangs on its caller";
    EXPECT_NE(dependency::FromContext(call), nullptr) << "registry lookups of the service still work";
    EXPECT_NE(dependency::Get<types::TarvoURIBuilder>(call), nullptr);
    auto metadata = ctxmeta::FromOutgoingContext(call);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->First("r-cs"), "caller");
    EXPECT_EQ(call.deadline().has_value(), c.timeout.has_value());
    if (c.timeout) {
      clock.Advance(*c.timeout);
      EXPECT_TRUE(call.done());
    }
  }
}

TEST(ServiceRouterInTest, WithoutNohupTheCallEndsWithItsCaller) {
  RouterFixture fixture;
  auto member = fixture.Add("arm");
  auto [caller, hang_up] = WithCancel(Context());
  ASSERT_TRUE(fixture.router->RouteInward(caller, Request(Endpoint("arm"))).has_value());
  ASSERT_EQ(member->Calls().size(), 1u);
  EXPECT_NE(dependency::FromContext(member->Calls()[0].ctx), nullptr);
  hang_up();
  EXPECT_TRUE(member->Calls()[0].ctx.done());
}

TEST(ServiceRouterInTest, RoutesOnlyWhileStarted) {
  ComponentContext env{"service-router-in", "service-router-in"};
  auto member = std::make_shared<FakeCallable>("arm");
  registry::Register(env.ctx, std::shared_ptr<types::Callable>(member));
  Router router;
  auto not_configured = router.Start(env.ctx);
  ASSERT_FALSE(not_configured.has_value());
  EXPECT_EQ(not_configured.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(router.State(), types::v1::ComponentFailed);
  auto before = router.RouteInward(env.ctx, Request(Endpoint("arm")));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().what(), "can't route; component not started");

  ASSERT_TRUE(router.SetConfig({}).has_value());
  EXPECT_EQ(router.ComponentID(), "service-router-in");
  ASSERT_TRUE(router.Start(env.ctx).has_value());
  EXPECT_TRUE(router.RouteInward(env.ctx, Request(Endpoint("arm"))).has_value());
  EXPECT_FALSE(router.SetConfig({}).has_value()) << "no configuration while started";
  ASSERT_TRUE(router.Stop().has_value());
  auto after = router.RouteInward(env.ctx, Request(Endpoint("arm")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().what(), "can't route; component not started");
  EXPECT_EQ(router.Stop().error().what(), "attempted to stop component which is not started");
}

TEST(ServiceRouterInTest, TheSettingNameBecomesTheInstanceName) {
  Router router;
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "inward"}});
  ASSERT_TRUE(router.SetConfig(config).has_value());
  EXPECT_EQ(router.InstanceName(), "inward");
}

}  // namespace
}  // namespace tarvo::kinds::service_router_in

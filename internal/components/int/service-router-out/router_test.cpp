/*
 * Checks where the router sends a call, using a fake inward router and fake senders that count
 * their calls and answer with a queue of their own. Comparing the returned queue with a fake's
 * queue shows who took the call, since no message is ever sent on it. The fixture registers the
 * fakes in the same registry the router is started with, which is how the router finds them. The
 * last test does without the fixture, because it needs the router before Start and after Stop.
 */
#include "internal/components/int/service-router-out/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/parts_test_util.h"

namespace tarvo::kinds::service_router_out {
namespace {

using embedded_types::testutil::ComponentContext;

// What a fake router or sender answers: its own queue, which tells who took
// the call.
types::CallableResponseQueue NewQueue() { return std::make_shared<Channel<types::CallableResponse>>(0); }

// Stands for this robot's own routing. It notes whether the context it was given carries a
// registry, as the tests call the router with an empty context and the registry can then only come
// from the router.
class FakeInward final : public types::InwardServiceRouter {
 public:
  Result<types::CallableResponseQueue> RouteInward(const Context& ctx,
                                                   std::shared_ptr<types::CallableRequest>) override {
    calls++;
    had_registry = dependency::FromContext(ctx) != nullptr;
    return queue;
  }
  types::CallableResponseQueue queue = NewQueue();
  std::atomic<int> calls = 0;
  std::atomic<bool> had_registry = false;
};

// A sender with a fixed list of receivers. With a refusal text set, Call still counts the call and
// then fails with that text, so a test can follow an error from the sender back to the caller.
class FakeSender final : public types::v1::DefaultComponent, public types::ServiceSender {
 public:
  FakeSender(std::string name, std::vector<types::TarvoURI> receivers, std::optional<std::string> refuse = {})
      : receivers_(std::move(receivers)), refuse_(std::move(refuse)) {
    SetComponentID("service-sender");
    SetInstanceName(std::move(name));
  }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::vector<types::TarvoURI> GetEndpoints() override {
    // Counted apart from the calls, so that a test can show a sender was not even consulted.
    asked++;
    return receivers_;
  }
  Result<types::CallableResponseQueue> Call(const Context& ctx, std::shared_ptr<types::CallableRequest>) override {
    calls++;
    had_registry = dependency::FromContext(ctx) != nullptr;
    if (refuse_) {
      return Fail(Error(*refuse_));
    }
    return queue;
  }
  types::CallableResponseQueue queue = NewQueue();
  std::atomic<int> asked = 0;
  std::atomic<int> calls = 0;
  std::atomic<bool> had_registry = false;

 private:
  std::vector<types::TarvoURI> receivers_;
  std::optional<std::string> refuse_;
};

types::TarvoURI Robot(std::string project, std::string callsign, std::string subsystem = "") {
  types::TarvoURI uri;
  uri.Scheme = "svc";
  uri.Path = {.Project = std::move(project), .Callsign = std::move(callsign), .Subsystem = std::move(subsystem)};
  return uri;
}

// Fills in the component and topic, so that a test names only the robot. The transaction id is the
// same each time, which does no harm here because the fakes do not look at it.
std::shared_ptr<types::CallableRequest> Request(types::TarvoURI endpoint) {
  endpoint.Path.Component = "arm";
  endpoint.Path.Topic = "stow";
  return std::make_shared<types::DefaultCallableRequest>(std::make_shared<types::TarvoURI>(std::move(endpoint)), "",
                                                         "tx-1", std::map<std::string, std::string>{}, time::Now());
}

// A started router on p-alpha/rover7 with a fake inward router.
struct RouterFixture {
  // The inward router is registered before Start, and the log is captured down to trace level
  // because the line naming the chosen sender is a trace line.
  RouterFixture() {
    registry::Register(env.ctx, std::shared_ptr<types::InwardServiceRouter>(inward));
    router->SetLog(logging::Logger().with_output(env.lines).with_level(logging::Severity::kTrace));
    EXPECT_TRUE(router->SetConfig({}).has_value());
    EXPECT_TRUE(router->Start(env.ctx).has_value());
  }
  ~RouterFixture() { (void)router->Stop(); }

  std::shared_ptr<FakeSender> AddSender(std::shared_ptr<FakeSender> sender) {
    registry::Register(env.ctx, std::shared_ptr<types::ServiceSender>(sender));
    return sender;
  }

  ComponentContext env{"service-router-out", "service-router-out"};
  std::shared_ptr<FakeInward> inward = std::make_shared<FakeInward>();
  std::shared_ptr<Router> router = std::make_shared<Router>();
};

TEST(ServiceRouterOutTest, LocalEndpointsGoToTheInwardRouterWithTheRouterRegistry) {
  types::TarvoURI component_only;
  // Names this robot in full but without a scheme, while the endpoint above names no robot at all;
  // both have to count as local.
  types::TarvoURI own_robot = Robot("p-alpha", "rover7");
  own_robot.Scheme = "";
  for (const auto& endpoint : {component_only, own_robot}) {
    SCOPED_TRACE(endpoint.ToCanonical());
    RouterFixture fixture;
    // This sender lists the robot itself, so it would fit the second endpoint if the router asked
    // the senders before testing for a local call.
    auto sender = fixture.AddSender(std::make_shared<FakeSender>("s1", std::vector{Robot("p-alpha", "rover7")}));
    auto routed = fixture.router->RouteOutward(Context(), Request(endpoint));
    ASSERT_TRUE(routed.has_value()) << routed.error().what();
    EXPECT_EQ(*routed, fixture.inward->queue);
    EXPECT_TRUE(fixture.inward->had_registry) << "a caller without a registry gets the router's";
    EXPECT_EQ(sender->asked, 0) << "senders are not asked about local calls";
  }
}

TEST(ServiceRouterOutTest, RemoteEndpointsGoToTheFirstSenderThatReachesTheRobot) {
  RouterFixture fixture;
  // Lists no receivers, as a sender without a healthy stream does, and so has to be passed over.
  auto unhealthy = fixture.AddSender(std::make_shared<FakeSender>("down", std::vector<types::TarvoURI>{}));
  // The wanted robot is the second receiver, which shows that the whole list of a sender is
  // searched and not just its head.
  auto reaching = fixture.AddSender(
      std::make_shared<FakeSender>("up", std::vector{Robot("p-alpha", "rover8"), Robot("p-beta", "drone1")}));
  auto routed = fixture.router->RouteOutward(Context(), Request(Robot("p-beta", "drone1")));
  ASSERT_TRUE(routed.has_value()) << routed.error().what();
  EXPECT_EQ(*routed, reaching->queue);
  EXPECT_EQ(reaching->calls, 1);
  EXPECT_TRUE(reaching->had_registry);
  EXPECT_EQ(unhealthy->calls, 0);
  EXPECT_EQ(fixture.inward->calls, 0);
  EXPECT_EQ(fixture.env.LinesWith("routing service call via sender").at(0)["sender"], "service-sender:up");
}

TEST(ServiceRouterOutTest, ExactlyOneOfTwoSendersReachingTheRobotGetsTheCall) {
  RouterFixture fixture;
  auto a = fixture.AddSender(std::make_shared<FakeSender>("a", std::vector{Robot("p-beta", "drone1")}));
  // Both senders fit equally. The sum is checked rather than either count, so the test does not
  // depend on the order in which the group is walked.
  auto b = fixture.AddSender(std::make_shared<FakeSender>("b", std::vector{Robot("p-beta", "drone1")}));
  ASSERT_TRUE(fixture.router->RouteOutward(Context(), Request(Robot("p-beta", "drone1"))).has_value());
  EXPECT_EQ(a->calls + b->calls, 1);
}

TEST(ServiceRouterOutTest, UnreachableRobotsAndRefusalsAreErrors) {
  struct Case {
    std::string name;
    types::TarvoURI endpoint;
    std::vector<types::TarvoURI> receivers;
    std::optional<std::string> refuse;
    // Empty stands for the router's own error text; the check in the loop puts it in.
    std::string error;
  };
  // The project and callsign are this robot's, so the authority alone keeps the call from the
  // inward router. With no receivers listed, it then ends as unrouted.
  auto with_authority = Robot("p-alpha", "rover7");
  with_authority.Authority = "gateway.example";
  auto grpc_scheme = Robot("p-beta", "drone1");
  grpc_scheme.Scheme = "grpc";
  const std::vector<Case> cases = {
      {"no sender lists the robot", Robot("p-beta", "drone2"), {Robot("p-beta", "drone1")}, {}, ""},
      {"an authority is never local", with_authority, {}, {}, ""},
      {"another scheme fits no receiver", grpc_scheme, {Robot("p-beta", "drone1")}, {}, ""},
      {"the sender's refusal comes back unchanged",
       Robot("p-beta", "drone1"),
       {Robot("p-beta", "drone1")},
       "can't route; stream unhealthy",
       "can't route; stream unhealthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture fixture;
    fixture.AddSender(std::make_shared<FakeSender>("s", c.receivers, c.refuse));
    auto routed = fixture.router->RouteOutward(Context(), Request(c.endpoint));
    ASSERT_FALSE(routed.has_value());
    EXPECT_EQ(routed.error().what(), c.error.empty() ? "service call could not be routed" : c.error);
    EXPECT_EQ(fixture.inward->calls, 0);
  }
}

TEST(ServiceRouterOutTest, RoutesOnlyWhileStarted) {
  ComponentContext env{"service-router-out", "service-router-out"};
  Router router;
  // The context passed in has a registry, so the refusal comes from the router's own state and not
  // from the caller's context.
  auto before = router.RouteOutward(env.ctx, Request(Robot("p-alpha", "rover7")));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().what(), "can't route; component not started");
  ASSERT_TRUE(router.SetConfig({}).has_value());
  ASSERT_TRUE(router.Start(env.ctx).has_value());
  EXPECT_EQ(router.Start(env.ctx).error().what(), "attempted to start component which is already started");
  ASSERT_TRUE(router.Stop().has_value());
  // Stop has to bring back the same refusal as before Start, with the same text.
  auto after = router.RouteOutward(env.ctx, Request(Robot("p-alpha", "rover7")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().what(), "can't route; component not started");
}

}  // namespace
}  // namespace tarvo::kinds::service_router_out

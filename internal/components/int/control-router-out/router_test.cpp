#include "internal/components/int/control-router-out/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/parts_test_util.h"

namespace tarvo::kinds::control_router_out {
namespace {

using embedded_types::testutil::ComponentContext;

class FakeInward final : public types::InwardControlRouter {
 public:
  void RouteInward(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback ack) override {
    calls++;
    if (ack) {
      types::ControlAck done{"tx-1", "inward", true, "final"};
      (void)ack(&done);
    }
  }
  std::atomic<int> calls = 0;
};

class FakeSender final : public types::v1::DefaultComponent, public types::ControlSender {
 public:
  FakeSender(std::string name, std::vector<types::TarvoURI> endpoints, int failures = 0)
      : endpoints_(std::move(endpoints)), failures_(failures) {
    SetComponentID("control-sender");
    SetInstanceName(std::move(name));
  }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::vector<types::TarvoURI> GetEndpoints() override { return endpoints_; }
  Status Send(std::shared_ptr<types::ControlMessage> message) override { return SendWithAck(message, nullptr); }
  Status SendWithAck(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback ack) override {
    calls++;
    if (failures_-- > 0) {
      return Fail("link down");
    }
    if (ack) {
      types::ControlAck done{"", InstanceName(), true, "final"};
      (void)ack(&done);
    }
    return Ok();
  }
  std::atomic<int> calls = 0;

 private:
  std::vector<types::TarvoURI> endpoints_;
  int failures_;
};

types::TarvoURI Project(std::string project) {
  types::TarvoURI uri;
  uri.Path.Project = std::move(project);
  return uri;
}

types::TarvoURI To(std::string project, std::string callsign, std::string authority = "") {
  types::TarvoURI uri;
  uri.Authority = std::move(authority);
  uri.Path = {.Project = std::move(project), .Callsign = std::move(callsign), .Component = "arm", .Topic = "move"};
  return uri;
}

struct Fixture {
  explicit Fixture(bool start = true) {
    registry::Register(env.ctx, std::shared_ptr<types::InwardControlRouter>(inward));
    router->SetLog(logging::Logger().with_output(env.lines).with_level(logging::Severity::kTrace));
    EXPECT_TRUE(router->SetConfig({}).has_value());
    if (start) {
      EXPECT_TRUE(router->Start(env.ctx).has_value());
    }
  }
  ~Fixture() {
    if (router->State() == types::v1::ComponentStarted) {
      (void)router->Stop();
    }
  }
  std::shared_ptr<FakeSender> AddSender(std::shared_ptr<FakeSender> sender) {
    registry::Register(env.ctx, std::shared_ptr<types::ControlSender>(sender));
    return sender;
  }
  std::vector<types::ControlAck> Route(const types::TarvoURI& destination, bool with_callback = true) {
    std::vector<types::ControlAck> acks;
    types::ControlAckCallback cb;
    if (with_callback) {
      cb = [&](const types::ControlAck* ack) -> Status {
        acks.push_back(*ack);
        return Ok();
      };
    }
    router->RouteOutward(types::NewControlMessage("{}", {}, destination, "tx-1"), cb);
    return acks;
  }

  ComponentContext env{"control-router-out", "control-router-out"};
  std::shared_ptr<FakeInward> inward = std::make_shared<FakeInward>();
  std::shared_ptr<Router> router = std::make_shared<Router>();
};

TEST(ControlRouterOutTest, LocalDestinationsGoToTheInwardRouter) {
  for (const auto& destination : {To("", ""), To("p-alpha", "rover7")}) {
    SCOPED_TRACE(destination.ToCanonical());
    Fixture f;
    auto sender = f.AddSender(std::make_shared<FakeSender>("s1", std::vector{Project("p-alpha")}));
    auto acks = f.Route(destination);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].Message, "inward");
    EXPECT_EQ(f.inward->calls, 1);
    EXPECT_EQ(sender->calls, 0);
  }
}

TEST(ControlRouterOutTest, RemoteDestinationsGoToEverySenderThatServesThem) {
  Fixture f;
  auto a = f.AddSender(std::make_shared<FakeSender>("a", std::vector{Project("p-alpha")}));
  auto b = f.AddSender(std::make_shared<FakeSender>("b", std::vector{Project("p-alpha"), Project("p-alpha")}));
  auto other = f.AddSender(std::make_shared<FakeSender>("c", std::vector{Project("p-beta")}));
  auto acks = f.Route(To("p-alpha", "rover8"));
  EXPECT_EQ(acks.size(), 2u) << "each serving sender acknowledges through the same callback";
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1) << "a sender that took the message is not asked again for its next endpoint";
  EXPECT_EQ(other->calls, 0);
  EXPECT_EQ(f.inward->calls, 0);
}

TEST(ControlRouterOutTest, AFailingSenderIsTriedWithItsNextFittingEndpoint) {
  Fixture f;
  auto flaky = f.AddSender(std::make_shared<FakeSender>("f", std::vector{Project("p-alpha"), Project("p-alpha")}, 1));
  auto acks = f.Route(To("p-alpha", "rover8"));
  EXPECT_EQ(flaky->calls, 2);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].Success);
  EXPECT_EQ(f.env.LinesWith("error routing control message to sender").size(), 1u);
}

TEST(ControlRouterOutTest, UnroutableDestinationsGetOneFinalRefusal) {
  struct Case {
    std::string name;
    types::TarvoURI destination;
    bool with_sender;
    int failures;
  };
  const std::vector<Case> cases = {
      {"another project", To("p-beta", "drone1"), true, 0},
      {"an authority is never local", To("p-alpha", "rover7", "gw.example"), false, 0},
      {"no control sender", To("p-alpha", "rover8"), false, 0},
      {"the only sender fails", To("p-alpha", "rover8"), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.with_sender) {
      f.AddSender(std::make_shared<FakeSender>("s", std::vector{Project("p-alpha")}, c.failures));
    }
    auto acks = f.Route(c.destination);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], (types::ControlAck{"tx-1",
                                          "control message with ack could not be routed to " +
                                              c.destination.ToCanonical(),
                                          false, "final"}));
    EXPECT_EQ(f.inward->calls, 0);
    EXPECT_TRUE(f.Route(c.destination, false).empty());
  }
}

TEST(ControlRouterOutTest, NothingIsRoutedOrAcknowledgedUnlessStarted) {
  Fixture f(false);
  auto sender = f.AddSender(std::make_shared<FakeSender>("s", std::vector{Project("p-alpha")}));
  EXPECT_TRUE(f.Route(To("p-alpha", "rover8")).empty());
  EXPECT_TRUE(f.Route(To("", "")).empty());
  ASSERT_TRUE(f.router->Start(f.env.ctx).has_value());
  ASSERT_TRUE(f.router->Stop().has_value());
  EXPECT_TRUE(f.Route(To("p-alpha", "rover8")).empty());
  EXPECT_EQ(sender->calls, 0);
  EXPECT_EQ(f.inward->calls, 0);
}

}  // namespace
}  // namespace tarvo::kinds::control_router_out

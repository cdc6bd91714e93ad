/*
 * Checks which controllable RouteInward picks and who acknowledges, using real registry contexts.
 * Fixture supplies a router that is configured but not started, so each test decides whether to
 * call Start. AddArm puts a counting controllable into the group, and Route sends one message and
 * returns the acknowledgements made during that call. The tests then compare those
 * acknowledgements with the handled counters and, for handler errors, with the captured log.
 */
#include "internal/components/int/control-router-in/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"

namespace tarvo::kinds::control_router_in {
namespace {

using embedded_types::testutil::ComponentContext;

// A component with the control part; its handler of "move" records what
// reaches it and answers with `answer`.
class Arm final : public types::Component, public embedded_types::DefaultControllable {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  std::atomic<int> handled = 0;
};

// A member of the group whose HandleControl fails without acknowledging.
class Failing final : public types::Controllable {
 public:
  explicit Failing(std::string root) : root_(std::move(root)) {}
  // The callback is dropped unused, so an acknowledgement seen in a test with this member could
  // only come from the router.
  Status HandleControl(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback) override {
    return Fail("handler broke");
  }
  std::string Root() override { return root_; }

 private:
  std::string root_;
};

// The default "tx-1" is the TxID that the expected acknowledgements below carry.
std::shared_ptr<types::ControlMessage> Message(types::TarvoURI destination, std::string tx = "tx-1") {
  return types::NewControlMessage("{}", {}, destination, std::move(tx));
}

// The topic is fixed to "move", the one topic AddArm sets a handler for; project and callsign stay
// empty unless a test wants to show that they are ignored.
types::TarvoURI To(std::string component, std::string project = "", std::string callsign = "") {
  types::TarvoURI uri;
  uri.Path = {.Project = std::move(project), .Callsign = std::move(callsign), .Component = std::move(component),
              .Topic = "move"};
  return uri;
}

struct Fixture {
  Fixture() {
    // Logging at trace level into env.lines lets a test look up what the router logged.
    router->SetLog(logging::Logger().with_output(env.lines).with_level(logging::Severity::kTrace));
    EXPECT_TRUE(router->SetConfig({}).has_value());
  }
  ~Fixture() {
    // A test may have stopped the router itself or never started it, so only a running one is
    // stopped here.
    if (router->State() == types::v1::ComponentStarted) {
      (void)router->Stop();
    }
    arm_end();
  }

  // An "arm" instance (its registry names it `name`) in the group.
  std::shared_ptr<Arm> AddArm(const std::string& name) {
    auto arm = std::make_shared<Arm>();
    auto [ctx, end] = WithCancel(dependency::Inherit(env.ctx));
    arm_end = end;
    // This name becomes the arm's root: a message to "arm1" reaches the arm registered as "arm1".
    registry::Register(ctx, types::NewComponentName("arm", name));
    embedded_types::InitEmbeddedTypes(*arm, ctx);
    // The handler is stored in the arm itself, so it captures a raw pointer; a shared_ptr would
    // make the arm own itself and never be freed.
    arm->SetControlHandler("move", [a = arm.get()](std::shared_ptr<types::ControlMessage>) {
      a->handled++;
      // The TxID is left empty here, yet the tests expect "tx-1" in the result: the embedded
      // control part fills it in from the message.
      return embedded_types::ControllableResult{
          std::make_shared<types::ControlAck>(types::ControlAck{"", "moving", true, "final"}), std::nullopt};
    });
    registry::Register(ctx, std::shared_ptr<types::Controllable>(arm));
    contexts.push_back(ctx);
    return arm;
  }

  // The callback refers to the local vector, so a handler used with Route must acknowledge before
  // it returns and must not keep the callback.
  std::vector<types::ControlAck> Route(types::TarvoURI destination, bool with_callback = true) {
    std::vector<types::ControlAck> acks;
    types::ControlAckCallback cb;
    // Without this branch cb stays empty, which is how a test reaches the early return in Refuse.
    if (with_callback) {
      cb = [&](const types::ControlAck* ack) -> Status {
        acks.push_back(*ack);
        return Ok();
      };
    }
    router->RouteInward(Message(std::move(destination)), cb);
    return acks;
  }

  ComponentContext env{"control-router-in", "control-router-in"};
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::vector<Context> contexts;
  CancelFunc arm_end;
};

TEST(ControlRouterInTest, TheComponentPartAloneChoosesTheControllable) {
  Fixture f;
  auto arm = f.AddArm("arm1");
  ASSERT_TRUE(f.router->Start(f.env.ctx).has_value());
  // Project, callsign and the rest do not take part.
  for (const auto& destination : {To("arm1"), To("arm1", "p-other", "rover99")}) {
    SCOPED_TRACE(destination.ToCanonical());
    auto acks = f.Route(destination);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], (types::ControlAck{"tx-1", "moving", true, "final"})) << "the controllable's own ack";
  }
  // One call for each of the two destinations, although the second names another project and
  // callsign.
  EXPECT_EQ(arm->handled, 2);
}

TEST(ControlRouterInTest, UndeliverableMessagesGetOneFinalRefusal) {
  struct Case {
    std::string name;
    bool start;
    types::TarvoURI destination;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no component of that root", true, To("gripper"), "no route to control endpoint: "},
      {"the root compared case-sensitively", true, To("ARM1"), "no route to control endpoint: "},
      {"router not started", false, To("arm1"), "can't route; router component not started: "},
  };
  // A new Fixture for each case keeps the unstarted router apart from the started ones and lets
  // the arm's counter begin at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto arm = f.AddArm("arm1");
    if (c.start) {
      ASSERT_TRUE(f.router->Start(f.env.ctx).has_value());
    }
    auto acks = f.Route(c.destination);
    ASSERT_EQ(acks.size(), 1u);
    // For "ARM1" the expected text is "no route to control endpoint: " followed by the canonical
    // destination, with the case as sent.
    EXPECT_EQ(acks[0], (types::ControlAck{"tx-1", c.prefix + c.destination.ToCanonical(), false, "final"}));
    EXPECT_EQ(arm->handled, 0);
    // The same message again, now with an empty callback: the refusal must cope with having nobody
    // to tell.
    EXPECT_TRUE(f.Route(c.destination, false).empty()) << "without a callback nothing is reported";
  }
}

TEST(ControlRouterInTest, AfterStopEveryMessageIsRefused) {
  Fixture f;
  auto arm = f.AddArm("arm1");
  ASSERT_TRUE(f.router->Start(f.env.ctx).has_value());
  // The arm stays registered after Stop, so the refusal below comes from the state check and not
  // from a failed search.
  ASSERT_TRUE(f.router->Stop().has_value());
  auto acks = f.Route(To("arm1"));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Message, "can't route; router component not started: " + To("arm1").ToCanonical());
  EXPECT_EQ(arm->handled, 0);
}

TEST(ControlRouterInTest, TwoControllablesOfOneRootGetTheMessageOnce) {
  Fixture f;
  auto a = f.AddArm("arm1");
  auto b = f.AddArm("arm1");
  ASSERT_TRUE(f.router->Start(f.env.ctx).has_value());
  EXPECT_EQ(f.Route(To("arm1")).size(), 1u);
  // Which arm comes first in the group is left open: the counts may be 1 and 0 or 0 and 1, but the
  // sum must be 1 because the search stops at its first match.
  EXPECT_EQ(a->handled + b->handled, 1);
}

TEST(ControlRouterInTest, AHandlerErrorIsLoggedAndNotAcknowledgedByTheRouter) {
  Fixture f;
  // The test keeps no pointer of its own, so the member lives on through its registration alone.
  registry::Register(f.env.ctx, std::shared_ptr<types::Controllable>(std::make_shared<Failing>("broken")));
  ASSERT_TRUE(f.router->Start(f.env.ctx).has_value());
  // An empty result shows that the handler's error was not turned into a refusal.
  EXPECT_TRUE(f.Route(To("broken")).empty());
  auto warned = f.env.LinesWith("error response from controllable");
  ASSERT_EQ(warned.size(), 1u);
  // The logged value is the root that matched during the search.
  EXPECT_EQ(warned[0]["controllable"], "broken");
}

}  // namespace
}  // namespace tarvo::kinds::control_router_in

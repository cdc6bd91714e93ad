#include "internal/shared/embedded-types/controllable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/shared/embedded-types/parts_test_util.h"

namespace tarvo::embedded_types {
namespace {

using testutil::ComponentContext;

class ControlComponent : public types::Component, public DefaultControllable {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
};

std::shared_ptr<types::ControlMessage> Message(const std::string& topic, const std::string& tx_id = "tx-9") {
  types::TarvoURI endpoint;
  endpoint.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "arm1", .Topic = topic};
  return types::NewControlMessage("{}", {}, endpoint, tx_id);
}

ControllableHandler Answer(ControllableResult result) {
  return [result](std::shared_ptr<types::ControlMessage>) { return result; };
}

std::shared_ptr<types::ControlAck> Ack(bool success, std::string message, std::string stage = "final") {
  return std::make_shared<types::ControlAck>(types::ControlAck{"", std::move(message), success, std::move(stage)});
}

TEST(Controllable, EachOutcomeBecomesOneAcknowledgementAndItsError) {
  struct Case {
    std::string name;
    ControllableHandler handler;  // the handler of the topic "move"; none when empty
    types::ControlAck ack;        // what the callback receives
    std::string error;            // what HandleControl returns; empty for success
  };
  const std::vector<Case> cases = {
      {"no handler", nullptr, {"tx-9", "missing controllable handler", false, "final"}, "missing controllable handler"},
      {"nothing returned", Answer({}), {"tx-9", "ack is nil", false, "final"}, "ack is nil"},
      {"an error only", Answer({nullptr, Error("arm is folded")}), {"tx-9", "arm is folded", false, "final"},
       "arm is folded"},
      {"a refusal without error", Answer({Ack(false, "busy", "queued"), std::nullopt}),
       {"tx-9", "busy", false, "queued"}, "busy"},
      {"an error with its own acknowledgement", Answer({Ack(false, "stalled"), Error("motor fault")}),
       {"tx-9", "stalled", false, "final"}, "motor fault"},
      {"success", Answer({Ack(true, "moving"), std::nullopt}), {"tx-9", "moving", true, "final"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentContext env("arm", "arm1");
    ControlComponent component;
    InitEmbeddedTypes(component, env.ctx);
    if (c.handler) {
      component.SetControlHandler("move", c.handler);
    }
    std::vector<types::ControlAck> acks;
    auto status = component.HandleControl(Message("move"), [&](const types::ControlAck* ack) -> Status {
      acks.push_back(*ack);
      return Ok();
    });
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], c.ack);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().what(), c.error);
    }
  }
}

TEST(Controllable, TopicHandlersComeBeforeTheDefaultOne) {
  ComponentContext env("arm", "arm1");
  ControlComponent component;
  InitEmbeddedTypes(component, env.ctx);
  std::vector<std::string> ran;
  component.SetControlHandler("move", [&](auto message) {
    ran.push_back("move:" + message->Endpoint()->Path.Topic);
    return ControllableResult{Ack(true, "ok"), std::nullopt};
  });
  component.SetDefaultControlHandler([&](auto message) {
    ran.push_back("default:" + message->Endpoint()->Path.Topic);
    return ControllableResult{Ack(true, "ok"), std::nullopt};
  });
  EXPECT_TRUE(component.HandleControl(Message("move"), nullptr).has_value());
  EXPECT_TRUE(component.HandleControl(Message("grip"), nullptr).has_value());
  EXPECT_EQ(ran, (std::vector<std::string>{"move:move", "default:grip"}));

  component.ClearControlHandlers();
  auto status = component.HandleControl(Message("move"), nullptr);
  ASSERT_FALSE(status.has_value()) << "without a callback the outcome is still returned";
  EXPECT_EQ(status.error().what(), "missing controllable handler");
}

TEST(Controllable, TheCallbacksErrorIsReturnedAfterASuccessAndTheRootComesFromTheRegistry) {
  ComponentContext env("arm", "arm1");
  ControlComponent component;
  InitEmbeddedTypes(component, env.ctx);
  component.SetDefaultControlHandler(Answer({Ack(true, "ok"), std::nullopt}));
  auto status = component.HandleControl(Message("move"), [](const types::ControlAck*) -> Status {
    return Fail("sender gone");
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().what(), "sender gone");
  EXPECT_EQ(component.Root(), "arm1");
}

}  // namespace
}  // namespace tarvo::embedded_types

/*
 * Checks ContextKeepingComponent through a subclass that opens up its protected RunContext. One
 * test follows the instance name, the refused calls and the kept context through a whole run,
 * while the other compares the debug messages left by accepted and refused calls. Both configure
 * the component before the start that is meant to succeed.
 */
#include "corelib-shared/types/context_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::types::v1 {
namespace {

ComponentConfig KeeperConfig(std::string id, nlohmann::json settings) {
  ComponentConfig c;
  c.ID = std::move(id);
  c.Enabled = true;
  c.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return c;
}

// ContextKeepingComponent with its run context in view.
class Keeper : public ContextKeepingComponent {
 public:
  Keeper() : ContextKeepingComponent("keeper", "keeper") {}
  using ContextKeepingComponent::RunContext;
};

TEST(ContextKeepingComponent, NameLifecycleAndRunContext) {
  Keeper k;
  auto st = k.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrStartWithoutConfig));
  EXPECT_EQ(k.State(), ComponentFailed);

  // An empty or non-text name leaves the kind as the instance name.
  ASSERT_TRUE(k.SetConfig(KeeperConfig("other", {{"name", ""}})));
  // The kind comes from the constructor, so the ID "other" in the configuration does not show up
  // in the UID.
  EXPECT_EQ(k.GetUID(), (ComponentUID{"keeper", "keeper"}));
  // A new component, so that its name cannot be left over from the configuration given to the
  // first one.
  Keeper numbered;
  ASSERT_TRUE(numbered.SetConfig(KeeperConfig("keeper", {{"name", 7}})));
  EXPECT_EQ(numbered.GetUID(), (ComponentUID{"keeper", "keeper"}));
  ASSERT_TRUE(k.SetConfig(KeeperConfig("keeper", {{"name", "keeper-2"}})));
  EXPECT_EQ(k.GetUID(), (ComponentUID{"keeper", "keeper-2"}));

  // A context that is already cancelled serves as a marker: RunContext being done after Start
  // shows that this context was kept, and not being done after Stop shows that it was replaced by
  // an empty one.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(k.Start(ctx));
  EXPECT_EQ(k.State(), ComponentStarted);
  EXPECT_TRUE(k.RunContext().done());
  st = k.Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrAlreadyStarted));
  st = k.SetConfig(KeeperConfig("keeper", nlohmann::json::object()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrConfigWhileStarted));

  ASSERT_TRUE(k.Stop());
  EXPECT_EQ(k.State(), ComponentStopped);
  EXPECT_FALSE(k.RunContext().done());  // let go of
  st = k.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrStopWhenNotStarted));
}

// The debug lines, in order, and only for calls that start or stop.
TEST(ContextKeepingComponent, DebugLines) {
  auto lines = std::make_shared<logging::MemoryOutput>();
  Keeper k;
  k.SetLog(logging::Nop().with_output(lines).with_level(logging::Severity::kDebug));
  ASSERT_TRUE(k.SetConfig(KeeperConfig("keeper", nlohmann::json::object())));
  ASSERT_TRUE(k.Start(Context::Background()));
  ASSERT_FALSE(k.Start(Context::Background()));
  ASSERT_TRUE(k.Stop());
  ASSERT_FALSE(k.Stop());
  std::vector<std::string> messages;
  for (const auto& line : lines->lines()) {
    messages.push_back(nlohmann::json::parse(line).value("msg", ""));
  }
  // Four calls leave three lines: the good start logs one because its closing text is empty, the
  // good stop logs two, and the refused second start and second stop log none.
  EXPECT_EQ(messages, (std::vector<std::string>{"starting keeper...", "stopping keeper...", "stopped keeper"}));
}

}  // namespace
}  // namespace tarvo::types::v1

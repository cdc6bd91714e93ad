/*
 * Starts the engine's C object directly, with no agent around it, in two setups that cannot
 * succeed. One has no configuration, the other a cache directory that cannot be created. Both
 * tests check the returned error and the state left behind; the second goes on to a repeated start
 * and to operations on the failed engine.
 */
#include "internal/components/int/flow-engine/component.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/services.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::flow_engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FlowEngineTest, StartWithoutConfigurationFails) {
  C c;
  // This context carries no registry either, yet the missing configuration is the error reported.
  auto started = c.Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(c.State(), tarvo::types::v1::ComponentFailed);
}

TEST(FlowEngineTest, AFailedResourceFolderLeavesTheEngineFailedSoTheNextStartTriesAgain) {
  tarvo::testing::TempDir dir;
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  // The cache directory's parent does not exist: the folder cannot be made.
  dependency::Register<tarvo::types::Paths>(
      *registry, tarvo::types::NewPaths(dir / "config", dir / "missing/cache", dir / "tmp"), dependency::TenantScope);
  // The paths reach the engine through this context's registry, so both starts are given the same
  // one.
  const Context ctx = dependency::WithRegistry(Context::Background(), registry);
  C c;
  ASSERT_TRUE(c.SetConfig({.ID = kKind, .Enabled = true}));
  auto first = c.Start(ctx);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().what(), StartsWith("failed to setup resource folder monitoring: "));
  EXPECT_EQ(c.State(), tarvo::types::v1::ComponentFailed);
  // Not an answer of success with nothing running: the start runs again.
  auto second = c.Start(ctx);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().what(), StartsWith("failed to setup resource folder monitoring: "));
  // Operations find no engine to work on.
  flow::types::StartFlowInfo info;
  info.ID = "f";
  // No definition "f" was ever loaded, but the answer is kNotRunning: that check comes before any
  // lookup.
  auto refused = c.StartFlow(Context::Background(), info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), kNotRunning);
  EXPECT_EQ(c.RemoveDefinition("f").error().what(), kNotRunning);
}

}  // namespace
}  // namespace tarvo::kinds::flow_engine

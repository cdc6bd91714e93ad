/*
 * Checks the sender without routing any telemetry: how SetConfig turns JSON settings into stored
 * values, how Start fails when identity is lacking, and what DeleteCache removes. The settings
 * test feeds one component a series of configurations, each replacing the last, and reads the
 * results through the accessors meant for tests. The start test needs a harness agent, since the
 * identity is looked up in its context. Log lines are captured in memory, because some outcomes
 * show only there.
 */
#include "internal/components/int/persistent-sender/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/auth/auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/persistent-sender/delete_cache.h"
#include "internal/components/int/persistent-sender/store_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::persistent_sender {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using tarvo::testing::AgentHarness;

// Wraps the settings as an enabled component of this kind; settings left out stay absent, so a
// test sees their defaults.
types::v1::ComponentConfig Config(json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Enabled = true;
  config.Settings = std::make_shared<const json>(std::move(settings));
  config.AgentVersion = "1.2.3";
  return config;
}

TEST(PersistentSenderTest, SettingsAreReadWithTheirDefaults) {
  auto lines = std::make_shared<logging::MemoryOutput>();
  PersistentSender sender;
  sender.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
  ASSERT_TRUE(sender.SetConfig(Config(json::object())).has_value());
  EXPECT_EQ(sender.UID(), "persistent-sender:persistent-sender");
  EXPECT_EQ(sender.storeSettings().purgeInterval, 0);
  EXPECT_EQ(sender.storeSettings().dbMax, 0);
  EXPECT_EQ(sender.storeSettings().batchSize, 0);
  EXPECT_FALSE(sender.alwaysOnDisabled());
  // Counted before the later SetConfig calls, which write to the same captured log.
  for (const char* key : {"dbPurgeTimerMins", "maxStoredMB", "sendBatchSize", "sendDeadline"}) {
    EXPECT_EQ(lines->count(std::string("could not set configuration for component: ") + key + " not found"), 1u)
        << key;
  }
  EXPECT_THAT(lines->last(), HasSubstr("\"id\":\"persistent-sender:persistent-sender\""));

  // Numbers are truncated towards zero; texts are no numbers.
  ASSERT_TRUE(sender
                  .SetConfig(Config({{"name", "store-a"},
                                     {"dbPurgeTimerMins", 2.9},
                                     {"maxStoredMB", 100},
                                     {"sendBatchSize", -3.7},
                                     {"sendDeadline", "5"},
                                     {"disableAlwaysOn", true}}))
                  .has_value());
  EXPECT_EQ(sender.UID(), "persistent-sender:store-a");
  EXPECT_EQ(sender.storeSettings().purgeInterval, 2);
  EXPECT_EQ(sender.storeSettings().dbMax, 100);
  // The sign survives truncation: -3.7 becomes -3, where flooring would give -4. The negative
  // batch size is kept as read here, unlike a negative "maxStoredMB", which already reads back as
  // 0.
  EXPECT_EQ(sender.storeSettings().batchSize, -3);
  // The text "5" is not converted, so the deadline stays 0.
  EXPECT_EQ(sender.storeSettings().deadline, 0);
  EXPECT_TRUE(sender.alwaysOnDisabled());
  // A negative limit reads as the default; a huge one is held.
  ASSERT_TRUE(sender.SetConfig(Config({{"maxStoredMB", -5}, {"name", ""}})).has_value());
  EXPECT_EQ(sender.storeSettings().dbMax, 0);
  // An empty name counts as none: the UID falls back to the kind instead of keeping "store-a" from
  // the previous configuration.
  EXPECT_EQ(sender.UID(), "persistent-sender:persistent-sender");
  // 1e300 exceeds every integer type, so only a positive result is required, not a particular
  // limit.
  ASSERT_TRUE(sender.SetConfig(Config({{"maxStoredMB", 1e300}})).has_value());
  EXPECT_GT(sender.storeSettings().dbMax, 0);

  auto bad = sender.SetConfig(Config({{"address", "a:b:c"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().what(), HasSubstr("failed to parse address"));
}

TEST(PersistentSenderTest, StartNeedsAnIdentityAndAToken) {
  auto agent = AgentHarness::Start();
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  auto lines = std::make_shared<logging::MemoryOutput>();
  struct Case {
    const char* error;
    types::v1::ComponentState state;
  };
  // First no identity holder at all; then an identity without a token: the
  // start fails, and a stop says it never started.
  for (const Case& c : {Case{"invalid configuration", types::v1::ComponentStopped},
                        Case{"could not retrieve robot identity", types::v1::ComponentFailed}}) {
    SCOPED_TRACE(c.error);
    if (c.state == types::v1::ComponentFailed) {
      registry::Register((*agent)->context(), std::make_shared<testutil::FixedIdentity>(auth::NewRobotIdentity(
                                                  AgentHarness::kCallsign, AgentHarness::kProject, "", "", "")));
    }
    PersistentSender sender;
    embedded_types::InitEmbeddedTypes(sender, (*agent)->context());
    sender.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    ASSERT_TRUE(sender.SetConfig(Config(json::object())).has_value());
    auto started = sender.Start((*agent)->context());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().what(), c.error);
    // The two failures leave different states: a start refused for its configuration leaves the
    // component stopped, while one that gets as far as retrieving the identity marks it failed.
    EXPECT_EQ(sender.State(), c.state);
    auto stopped = sender.Stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().what(), "attempted to stop component which is not started");
    embedded_types::StopEmbeddedTypes(sender);
  }
  // Both passes share the log, so a count of 1 shows that the second pass found its identity
  // holder.
  EXPECT_EQ(lines->count("auth manager must be set"), 1u);
}

TEST(PersistentSenderTest, DeleteCacheRemovesOnlyTheStoreFile) {
  tarvo::testing::TempDir dir;
  EXPECT_EQ(DeleteCache(dir.path()), false);
  tarvo::testing::WriteFile(dir.file("telemetry.db"), "x");
  // A neighbour with a similar name, which removal by pattern could take too.
  tarvo::testing::WriteFile(dir.file("telemetry.a.db"), "y");
  EXPECT_EQ(DeleteCache(dir.path()), true);
  EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("telemetry.a.db")));
  // A directory in the file's place makes unlink fail with something other than ENOENT, which must
  // surface as an error rather than false.
  std::filesystem::create_directories(dir.file("telemetry.db/inside"));
  auto failed = DeleteCache(dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "remove " + dir.file("telemetry.db") + ": Is a directory");
}

}  // namespace
}  // namespace tarvo::kinds::persistent_sender

/*
 * Runs the whole registration through Setup, with terminal input and output replaced by
 * ScopedTerminal and the platform by the shared fixture. The tests compare what reaches the
 * terminal with what reaches the log, then look at the stored identity and the cache files. The
 * last test needs no platform and calls the two removal functions on a temporary directory.
 */
#include "internal/setup/setup.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/colour/colour.h"
#include "internal/setup/setup_test_util.h"

namespace tarvo::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using namespace tarvo::setup::testing;

const std::string kPAT = "pat-secret-4567";

// Prepares one profile and one personal access token for "proj". Users and robots are left to the
// tests, because whether a robot exists decides which questions the dialogue asks.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    platform.api->SetRobotDefinitions("proj", Json::array({{{"id", "def1"}, {"name", "Spot"}}}));
    platform.api->AddPAT(kPAT, "proj");
  }

  // The options start without a token, which means an interactive run; a test sets pat to change
  // the mode.
  SetupOptions Options() {
    SetupOptions options;
    options.logger = platform.captured.log;
    return options;
  }

  PlatformFixture platform;
};

TEST_F(SetupTest, NoRegistrationNeedsAPAT) {
  ScopedTerminal terminal("");
  SetupOptions options = Options();
  options.noRegistration = true;
  auto st = setup::Setup(platform.ctx, nullptr, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "no-registration can only be used together with a PAT");
  // The whole output is compared, so any further message or prompt would fail the test. The start
  // message still appears, because it is shown before the options are checked.
  EXPECT_EQ(terminal.output(), colour::Result("Starting setup.") + "\n" +
                                   colour::Error("invalid setup configuration: no-registration can only be used "
                                                 "together with a PAT") +
                                   "\n");
  EXPECT_TRUE(platform.rest->Requests().empty());
}

TEST_F(SetupTest, APATRunWritesOnlyToTheLog) {
  ScopedTerminal terminal("");
  SetupOptions options = Options();
  options.pat = kPAT;
  options.callsign = "Spot-01";
  options.robotName = "Spot One";
  ASSERT_TRUE(setup::Setup(platform.ctx, nullptr, options));
  EXPECT_EQ(terminal.output(), "");
  // Each message must occur exactly once, so this check has to come before the second run below,
  // which logs both again.
  for (const char* message : {"Starting setup.", "provisioning agent in non-interactive mode"}) {
    const auto entries = platform.captured.With(message);
    ASSERT_EQ(entries.size(), 1u) << message;
    EXPECT_EQ(entries[0]["level"], "info");
    EXPECT_EQ(entries[0]["task"], "setup");
  }
  EXPECT_EQ(platform.StoredRobot()["callsign"], "spot-01");
  EXPECT_EQ(platform.api->Robots("proj").at(0).name, "Spot One");
  EXPECT_THAT(platform.captured.All(), Not(HasSubstr(kPAT)));
  EXPECT_THAT(ReadFile(platform.dir.file("agent.json")), Not(HasSubstr(kPAT)));

  // A failing run is an error entry; the terminal still sees nothing.
  options.pat = "unknown-pat";
  auto st = setup::Setup(platform.ctx, nullptr, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(terminal.output(), "");
  const auto failed = platform.captured.With("could not register robot in non-interactive mode");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  // The entry has the general message, while the cause stands in its own field, "err".
  EXPECT_EQ(failed[0]["err"], "error response from PAT request");
}

TEST_F(SetupTest, AFetchOnlyPATRunUsesOnlyThePATAndTheCallsign) {
  platform.api->AddRobot("proj", {"spot-01", "Spot", "", "physical"});
  SetupOptions options = Options();
  options.pat = kPAT;
  options.callsign = "spot-01";
  // The name and force are set so that a run that used them would be noticed: the robot must still
  // be called "Spot" at the end.
  options.robotName = "ignored";
  options.force = true;
  options.noRegistration = true;
  ASSERT_TRUE(setup::Setup(platform.ctx, nullptr, options));
  EXPECT_EQ(platform.StoredRobot()["callsign"], "spot-01");
  // The token request goes to a longer path below the robot, so it does not match the path for
  // creating records.
  for (const auto& r : platform.rest->Requests()) {
    EXPECT_NE(r.path, "/projects/proj/robots") << "no robot record is created or changed";
  }
  EXPECT_EQ(platform.api->Robots("proj").at(0).name, "Spot");

  options.callsign = "nobody";
  ASSERT_FALSE(setup::Setup(platform.ctx, nullptr, options));
  EXPECT_EQ(platform.captured.With("could not fetch robot token in non-interactive mode").size(), 1u);
}

TEST_F(SetupTest, AnInteractiveRunFromLoginToCleanUp) {
  // There is one account with one project, so neither has to be chosen and the typed lines go from
  // the login code straight to the callsign.
  platform.api->AddUser("the-code", UserToken(), {{"accounts", {{{"id", "a"}, {"name", "Acme"},
                                                                 {"projects", {{{"id", "proj"}, {"name", "Main"}}}}}}}});
  WriteFile(platform.dir.file("telemetry.db"), "old");
  WriteFile(platform.dir.file("telemetry.abc.db"), "old");
  // This file begins like the caches but does not end in ".db", so it has to survive the clean-up.
  WriteFile(platform.dir.file("telemetry.json"), "kept");
  // The code; then the robot: callsign "Field Bot", the default name, the
  // first profile.
  ScopedTerminal terminal("the-code\nField Bot\n\n1\n");
  SetupOptions options = Options();
  options.callsign = "ignored-callsign";  // interactive runs ask instead
  options.robotName = "ignored-name";
  auto st = setup::Setup(platform.ctx, nullptr, options);
  // The error is read only when the assertion fails, so a successful result is never asked for
  // one.
  ASSERT_TRUE(st) << st.error().what() << "\n" << terminal.output();

  const std::string shown = terminal.output();
  EXPECT_THAT(shown, ::testing::StartsWith(colour::Result("Starting setup.") + "\n"));
  EXPECT_THAT(shown, HasSubstr("There is only one project in this account (Main - proj)"));
  EXPECT_THAT(shown, HasSubstr(colour::Result("old telemetry.db removed") + "\n" +
                               colour::Result("old telemetry cache removed") + "\n"));
  // "Field Bot" is cut at the space and lowercased to "field"; the empty line then accepts the
  // default name "Field".
  EXPECT_EQ(platform.StoredRobot()["callsign"], "field");
  EXPECT_EQ(platform.api->Robots("proj").at(0).name, "Field");
  EXPECT_FALSE(std::filesystem::exists(platform.dir.file("telemetry.db")));
  EXPECT_FALSE(std::filesystem::exists(platform.dir.file("telemetry.abc.db")));
  EXPECT_TRUE(std::filesystem::exists(platform.dir.file("telemetry.json")));
}

TEST_F(SetupTest, AFailedCleanUpIsOnlyInformation) {
  platform.api->AddUser("the-code", UserToken(), {{"accounts", {{{"id", "a"}, {"name", "Acme"},
                                                                 {"projects", {{{"id", "proj"}, {"name", "Main"}}}}}}}});
  platform.api->AddRobot("proj", {"spot-01", "Spot", "", "physical"});
  // A store that cannot be removed: a directory with something in it.
  std::filesystem::create_directories(platform.dir.file("telemetry.db/x"));
  ScopedTerminal terminal("the-code\n2\n");  // link to the only robot
  ASSERT_TRUE(setup::Setup(platform.ctx, nullptr, Options()));
  EXPECT_THAT(terminal.output(), HasSubstr(colour::Result("telemetry.db not removed: remove " +
                                                          platform.dir.file("telemetry.db") + ": Is a directory")));
  // The second removal still ran, but it found no per-source cache and therefore had nothing to
  // report.
  EXPECT_THAT(terminal.output(), Not(HasSubstr("telemetry cache")));
  EXPECT_EQ(platform.StoredRobot()["callsign"], "spot-01");
}

TEST_F(SetupTest, AFailedLoginEndsTheRun) {
  // With no input the login fails at its first question, and neither the project nor the robot
  // step is reached.
  ScopedTerminal terminal("");  // no codes at all
  auto st = setup::Setup(platform.ctx, nullptr, Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "challenge failed");
  EXPECT_THAT(terminal.output(), HasSubstr(colour::Error("the user authentication process failed: challenge failed")));
  EXPECT_TRUE(platform.StoredRobot().is_null());
}

TEST(CacheRemovalTest, OnlyTheTelemetryCaches) {
  TempDir dir;
  // Having nothing to remove gives false and not an error, even if the directory itself does not
  // exist.
  EXPECT_EQ(DeleteCache(dir.path()), false);
  EXPECT_EQ(DeletePersistentCache(dir.path()), false);
  EXPECT_EQ(DeletePersistentCache(dir.file("missing")), false);
  // A per-source cache needs "telemetry." in front and ".db" behind, with a dot for each.
  // "telemetry..db" matches with nothing in between; "telemetry.db" has only one dot and does not.
  // The last two names fail at the end and at the start.
  for (const char* name : {"telemetry.db", "telemetry.a.db", "telemetry..db", "telemetry.db.bak", "other.a.db"}) {
    WriteFile(dir.file(name), "");
  }
  EXPECT_EQ(DeletePersistentCache(dir.path()), true);
  EXPECT_TRUE(std::filesystem::exists(dir.file("telemetry.db")));  // not a per-source cache
  EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry.a.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry..db")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("telemetry.db.bak")));
  EXPECT_EQ(DeleteCache(dir.path()), true);
  EXPECT_FALSE(std::filesystem::exists(dir.file("telemetry.db")));

  // Two directories with contents give two failures, which are needed for the "; " separator to
  // appear. The second is still tried after the first has failed.
  std::filesystem::create_directories(dir.file("telemetry.x.db/inside"));
  std::filesystem::create_directories(dir.file("telemetry.y.db/inside"));
  auto failed = DeletePersistentCache(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().what(), HasSubstr("; "));
  EXPECT_THAT(failed.error().what(), HasSubstr("remove " + dir.file("telemetry.x.db")));
}

}  // namespace
}  // namespace tarvo::setup

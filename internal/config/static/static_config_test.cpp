/*
 * Drives the static configuration against real files in a temporary directory: the order of its
 * layers, the default document of a release, the recovery of an interrupted write, the robot
 * identity and the rule for the version text. The fixture points TARVO_PATH_CONFIG_STATIC at its
 * directory; a test writes "agent.json" there first and then calls SetupRelease, because the setup
 * is what reads the file. The result is process-wide, so StaticConfig, Verbosity, IsLocal and
 * getPath answer for the last setup, and the fixture's destructor has to swap in a configuration
 * without a file. The recovery test forks a child that dies between writing its temporary and
 * renaming it.
 */
#include "internal/config/static/static_config.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "clientkit/common/test_tokens.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/platform/platform.h"
#include "internal/config/internal/backend/file_backend.h"
#include "internal/config/internal/backend/test_util.h"

namespace tarvo::config::static_config {
namespace {

using json = nlohmann::json;
using testing::FakeFlagSet;
using testing::FileExists;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

// A context whose registry holds the Host record of a release, as the program
// entry registers it before the static configuration is set up.
Context WithRelease(const Context& parent, const std::string& release) {
  // The registry is new on each call, so two setups in one test can name different releases
  // without the second Host record meeting the first.
  auto registry = std::make_shared<dependency::Registry>(std::make_shared<logging::Logger>(logging::Nop()));
  dependency::Register<types::Host>(*registry, types::NewHost("1.2.3", "rev", release), dependency::TenantScope);
  return dependency::WithRegistry(parent, registry);
}

// Keeps the process-wide configuration of one test from reaching the next. Tests that need neither
// a file nor a setup use plain TEST instead.
class StaticConfigTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the directory and the environment settings
  // of the fixture are still there while the old watch ends.
  ~StaticConfigTest() override {
    // Replace the static configuration by one without a file, so that the
    // watch of this test's file ends and is joined before the file goes.
    ScopedEnv nowhere("TARVO_PATH_CONFIG_STATIC", dir.file("no-such-directory"));
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which a destructor does
    // not allow. Read-only and a release without a document together make sure that this setup
    // writes nothing.
    EXPECT_TRUE(SetupRelease("no-such-release", {WithReadOnly()}));
    // Automatic management asks a process-wide source for the local mode; clearing it here keeps a
    // test with "local" true from changing how later tests choose their manager.
    SetLocalModeSource(nullptr);
  }

  // The static configuration lives as long as the process, as at start-up.
  Status SetupRelease(const std::string& release, std::vector<ConfigGroupOption> options = {}) {
    // The default Context is not cancelled by anyone, so the configuration and its watch go on
    // until another setup replaces them.
    return SetupStatic(WithRelease(Context(), release), logging::Nop(), std::move(options));
  }

  // Declared first because static_dir takes its path from it: members are made in this order and
  // destroyed in reverse, so the directory goes last.
  TempDir dir;
  ScopedEnv static_dir{"TARVO_PATH_CONFIG_STATIC", dir.path()};
  // The environment outranks the file, so a variable left in the shell that runs the tests would
  // hide what a test writes to "agent.json". These four are unset for the length of each test.
  ScopedEnv no_period{"TARVO_TIME_SYNC_PERIOD", std::nullopt};
  ScopedEnv no_verbosity{"TARVO_VERBOSITY", std::nullopt};
  ScopedEnv no_robot{"TARVO_ROBOT", std::nullopt};
  ScopedEnv no_local{"TARVO_LOCAL", std::nullopt};
};

// Compares the installed layout as one whole document, so a key that is added, dropped or renamed
// fails here as well as a changed value.
TEST(StaticDefaultsTest, EachLayout) {
  // The value ends in a slash and both layouts expect "/scratch/tmp", so this also covers the
  // trimming of the temporary path.
  ScopedEnv tmp("TMPDIR", "/scratch/tmp/");
  const json installed = StaticDefaults(true);
  EXPECT_EQ(installed, json({{"verbosity", 4},
                             {"local", false},
                             {"time-sync-disable", false},
                             {"time-sync-period", "6h"},
                             {"path-config", "/etc/opt/tarvo-agent"},
                             {"path-log", "/opt/tarvo-agent/bin"},
                             {"path-cache", "/var/opt/tarvo-agent"},
                             {"path-bin", "/opt/tarvo-agent/bin"},
                             {"path-res-static", "/opt/tarvo-agent"},
                             {"path-res", "/var/opt/tarvo-agent"},
                             {"path-tmp", "/scratch/tmp"}}));
  // Without an installation the directories collapse to the working directory; the temporary path
  // is the one that still comes from the environment.
  const json local = StaticDefaults(false);
  for (const char* key : {"path-config", "path-log", "path-cache", "path-bin", "path-res-static", "path-res"}) {
    EXPECT_EQ(local[key], ".") << key;
  }
  EXPECT_EQ(local["path-tmp"], "/scratch/tmp");
}

// Covers the two sides of the rule that an empty variable counts as unset: a text is returned as
// it is, an empty one falls through to the layout's own directory.
TEST(StaticPathTest, DirectoryFromTheEnvironment) {
  {
    ScopedEnv set("TARVO_PATH_CONFIG_STATIC", "/somewhere/static");
    EXPECT_EQ(GetStaticConfigPath(), "/somewhere/static");
  }
  ScopedEnv empty("TARVO_PATH_CONFIG_STATIC", "");
  EXPECT_EQ(GetStaticConfigPath(), platform::IsInstalled() ? "/etc/opt/tarvo-agent" : ".");
}

// The keys are spread over the layers so that each step of the order has a visible winner.
// "verbosity" is 4 by default, 2 in the file, 5 in the environment and 6 as a flag, and ends as 6;
// "time-sync-period" goes from "6h" over "1h" to "30m".
TEST_F(StaticConfigTest, LayersDefaultsFileEnvironmentFlags) {
  WriteText(dir.file("agent.json"),
            R"({"verbosity": 2, "time-sync-period": "1h", "path-cache": "/from/file/", "robotsaddress": "https://file"})");
  ScopedEnv period("TARVO_TIME_SYNC_PERIOD", "30m");
  ScopedEnv verbosity("TARVO_VERBOSITY", "5");
  ScopedEnv pat("TARVO_PAT", "personal-token");
  auto flags = std::make_shared<FakeFlagSet>(std::vector<FakeFlagSet::Flag>{
      {"verbosity", 6, true},
      {"local", false, false},
  });
  ASSERT_TRUE(SetupRelease("stable", {WithPflags(flags)}));
  auto config = StaticConfig();
  ASSERT_TRUE(config);
  struct Case {
    std::string key;
    std::string value;
  };
  // String gives numbers and booleans as text, hence "6" and "false". "path-config-static" is in
  // no file: it is the fixture's own TARVO_PATH_CONFIG_STATIC, turned into a key like any other
  // variable with the prefix.
  for (const Case& c : {Case{"verbosity", "6"}, Case{"time-sync-period", "30m"}, Case{"local", "false"},
                        Case{"time-sync-disable", "false"}, Case{"robotsaddress", "https://file"},
                        Case{"path-res", "."}, Case{"path-config-static", dir.path()}}) {
    EXPECT_EQ(config->String(c.key), c.value) << c.key;
  }
  // The file holds "/from/file/"; the stored value keeps its slash and getPath takes it off on
  // reading.
  EXPECT_EQ(getPath("path-cache"), "/from/file");
  EXPECT_EQ(getPath("path-res"), ".");
  EXPECT_FALSE(config->Exists("pat"));
  EXPECT_FALSE(IsLocal());

  // Persisting writes the merged view and not just the changed key: the file's "verbosity" turns
  // from 2 into the flag's 6, and "path-tmp", which the file did not have, is written from the
  // defaults.
  ASSERT_TRUE(config->Set("robot", json{{"callsign", "c"}, {"projectId", "p"}, {"token", "t"}}));
  ASSERT_TRUE(config->Persist());
  auto text = ReadText(dir.file("agent.json"));
  ASSERT_TRUE(text);
  auto doc = json::parse(*text);
  EXPECT_EQ(doc["robot"]["token"], "t");
  EXPECT_EQ(doc["verbosity"], 6);
  EXPECT_EQ(doc["path-tmp"], StaticDefaults(false)["path-tmp"]);
  EXPECT_FALSE(doc.contains("pat"));
  // Looking through the raw text as well finds the token under whatever key it might have been
  // stored.
  EXPECT_EQ(text->find("personal-token"), std::string::npos);
}

// The level must come out between 0 and 6 whatever JSON type the key has, and `replaced` must tell
// a real 4 from a 4 that stands in for a bad value.
TEST_F(StaticConfigTest, VerbosityOutsideTheLevelsFallsBackToTheDefault) {
  struct Case {
    std::string file_value;  // JSON text in agent.json
    std::optional<std::string> env;
    int level;
    bool replaced;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1 if it were
  // narrowed to a signed type before the range check. With "2" in the file and "five" in the
  // environment the result is 4 and not 2: a bad value does not fall back to the layer below.
  const std::vector<Case> cases = {
      {"0", std::nullopt, 0, false},
      {"6", std::nullopt, 6, false},
      {"2", "5", 5, false},  // the environment's text form
      {R"("loud")", std::nullopt, 4, true},
      {"7", std::nullopt, 4, true},
      {"-1", std::nullopt, 4, true},
      {"18446744073709551615", std::nullopt, 4, true},
      {"3.5", std::nullopt, 4, true},
      {"true", std::nullopt, 4, true},
      {"[5]", std::nullopt, 4, true},
      {"2", "five", 4, true},
      {"2", "", 2, false},  // an empty variable sets nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_value + " / " + c.env.value_or("<unset>"));
    WriteText(dir.file("agent.json"), R"({"verbosity": )" + c.file_value + "}");
    // An optional lets the variable be set for some rows only and still last until the end of the
    // round, past the setup and the reading of the level.
    std::optional<ScopedEnv> env;
    if (c.env && !c.env->empty()) {
      env.emplace("TARVO_VERBOSITY", *c.env);
    }
    // Each round sets up anew, since that is when the file just written and the variable are read.
    // Read-only keeps the setup from touching the file.
    ASSERT_TRUE(SetupRelease("no-such-release", {WithReadOnly()}));
    const VerbositySetting got = Verbosity();
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.replaced, c.replaced);
    if (c.replaced) {
      EXPECT_FALSE(got.given.empty());
    }
  }
}

// A robot token that expires at the Unix time exp.
std::string RobotToken(std::int64_t exp) {
  // The expiry is what the recovery compares, so the other claims stay empty.
  return clientkit::common::test_tokens::MakeToken(json::object(), exp);
}

// The project is the same for each robot made here, so in the tests below the callsign alone tells
// one robot from another. All fields are texts, as a valid identity requires.
json Robot(const std::string& callsign, const std::string& token, const std::string& refresh) {
  return {{"callsign", callsign}, {"projectId", "p"}, {"subsystem", ""}, {"token", token}, {"refreshToken", refresh}};
}

// Persists the robot into the group's file in dir from a child process that
// is killed the moment its temporary file is complete, before the rename: what
// a power cut in the middle of a token's persist leaves behind.
void PersistAndDieBeforeTheRename(const std::string& dir, const json& robot) {
  // A real process is needed because SIGKILL cannot be caught: no destructor and no clean-up code
  // runs in the child, and the files stay just as they were at that moment.
  const pid_t pid = ::fork();
  // A fatal assertion leaves only this function, so the caller has to ask HasFatalFailure before
  // it goes on.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    backend::FileBackendServices services;
    services.log = logging::Nop();
    // Replaces the last step of the write. When it is called the temporary is complete and
    // "agent.json" still holds the old document.
    services.rename = [](const std::string&, const std::string&) -> Status {
      ::raise(SIGKILL);
      return Ok();
    };
    auto made = backend::NewFileBackend(Context(), std::string(kGroupName), {backend::BackendWithFilePath(dir)},
                                        std::move(services));
    // If the backend cannot be made, the child runs on to _exit(3), which skips the exit handlers
    // and buffered output copied from the parent by the fork.
    if (made) {
      (void)(*made)->Config()->Set("robot", robot);
      (void)(*made)->Config()->Persist();
    }
    ::_exit(3);  // never reached when the write got as far as the rename
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGKILL proves that the write got as far as the rename; an exit with status 3 means
  // that it did not, and fails here with the raw status.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(StaticConfigTest, AWriteInterruptedBeforeItsRenameIsFinishedWhenItHoldsNewerTokens) {
  const json old_robot = Robot("spot", RobotToken(1'000'000), "refresh-1");
  struct Case {
    const char* name;
    json written;  // the robot of the interrupted write
    bool taken;
  };
  // Against the old expiry of 1'000'000, a temporary with 2'000'000 for the same robot is taken
  // and one with 500'000 is not. A token without a readable expiry cannot be shown to be newer, so
  // it is refused too.
  const std::vector<Case> cases = {
      {"rotated tokens", Robot("spot", RobotToken(2'000'000), "refresh-2"), true},
      {"a token that expires sooner", Robot("spot", RobotToken(500'000), "refresh-2"), false},
      {"another robot", Robot("other", RobotToken(2'000'000), "refresh-2"), false},
      {"the same tokens", old_robot, false},
      {"a token that does not parse", Robot("spot", "not-a-token", "refresh-2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused temporary stays on disk by design of the setup, so the one of the round before
    // must go before the next child writes.
    std::filesystem::remove(dir.file("agent.bak.json"));
    WriteText(dir.file("agent.json"), json{{"robotsaddress", "https://file"}, {"robot", old_robot}}.dump());
    PersistAndDieBeforeTheRename(dir.path(), c.written);
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(FileExists(dir.file("agent.bak.json")));
    EXPECT_EQ(json::parse(*ReadText(dir.file("agent.json")))["robot"], old_robot);  // the rename never happened

    // Not read-only, because the recovery is part of a writing start only.
    ASSERT_TRUE(SetupRelease("no-such-release"));
    const json robot = StaticConfig()->Get("robot");
    EXPECT_EQ(robot, c.taken ? c.written : old_robot);
    // The path is reported only for a temporary that was taken, so emptiness must be the opposite
    // of `taken`.
    EXPECT_EQ(TakenInterruptedWrite().empty(), !c.taken);
    EXPECT_EQ(FileExists(dir.file("agent.bak.json")), !c.taken);  // otherwise left where it is
    // The child had loaded "agent.json" before it set the robot, so its temporary is a whole
    // document and taking it loses no other key.
    EXPECT_EQ(StaticConfig()->String("robotsaddress"), "https://file");
  }

  // A temporary that is not a whole document is never read, nor is one of a
  // read-only start.
  WriteText(dir.file("agent.json"), json{{"robot", old_robot}}.dump());
  // Two closing braces are missing, as in a write that was cut off half way.
  WriteText(dir.file("agent.bak.json"), R"({"robot": {"callsign": "spot", "projectId": "p")");
  ASSERT_TRUE(SetupRelease("no-such-release"));
  EXPECT_EQ(StaticConfig()->Get("robot"), old_robot);
  // Puts a complete temporary with newer tokens in place, one that a writing start would take. The
  // read-only start that follows must therefore leave it alone for no other reason than being
  // read-only.
  PersistAndDieBeforeTheRename(dir.path(), Robot("spot", RobotToken(2'000'000), "refresh-2"));
  ASSERT_TRUE(SetupStatic(WithRelease(Context(), "no-such-release"), logging::Nop(), {WithReadOnly()}, true));
  EXPECT_EQ(StaticConfig()->Get("robot"), old_robot);
  EXPECT_TRUE(FileExists(dir.file("agent.bak.json")));
}

TEST_F(StaticConfigTest, MissingFileIsWrittenFromTheReleaseDocument) {
  ASSERT_TRUE(SetupRelease("rc"));
  auto document = ReadDefault("defaults/agent-rc.json");
  ASSERT_TRUE(document);
  // Compares bytes: the document is copied as it stands, with its layout and key order, and not
  // parsed and written again.
  EXPECT_EQ(ReadText(dir.file("agent.json")), *document);
  const json addresses = json::parse(*document);
  ASSERT_EQ(addresses.size(), 6u);
  for (const auto& [key, value] : addresses.items()) {
    EXPECT_EQ(StaticConfig()->String(key), value.get<std::string>()) << key;
  }
}

// Holds the documents to one shape, so that a release added or edited by hand cannot drop a key,
// reorder them or mix the hosts of two platforms.
TEST_F(StaticConfigTest, EveryReleaseHasItsDocument) {
  const std::vector<std::string> order = {"accountsaddress", "robotsaddress", "ntpaddress",
                                          "configaddress",   "redirecturl",   "portaladdress"};
  std::set<std::string> ntp_hosts;
  for (const char* release : {"dev", "local", "rc", "stable", "unstable"}) {
    SCOPED_TRACE(release);
    auto text = ReadDefault(fmt::format("defaults/agent-{}.json", release));
    ASSERT_TRUE(text);
    // Exactly the six keys, in their order in the text.
    std::size_t at = 0;
    for (const auto& key : order) {
      const std::size_t found = text->find("\"" + key + "\"");
      ASSERT_NE(found, std::string::npos) << key;
      // The opening brace comes before the first key, so even that one is found past position 0
      // and the strict comparison holds from the start.
      EXPECT_GT(found, at) << key;
      at = found;
    }
    auto doc = UnmarshalUsingDefault(fmt::format("defaults/agent-{}.json", release));
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), 6u);
    // The forms of the addresses: one API host and one portal host.
    const std::string api = (*doc)["robotsaddress"];
    const std::string portal = (*doc)["portaladdress"];
    ASSERT_TRUE(api.starts_with("https://"));
    ASSERT_TRUE(portal.starts_with("https://"));
    const std::string api_host = api.substr(8);
    EXPECT_EQ((*doc)["accountsaddress"], api + "/users");
    EXPECT_EQ((*doc)["configaddress"], "dns://" + api_host + ":443");
    EXPECT_EQ((*doc)["redirecturl"], portal + "/agent-login");
    const std::string ntp = (*doc)["ntpaddress"];
    EXPECT_TRUE(ntp.starts_with("ntp://"));
    ntp_hosts.insert(ntp);
  }
  // A set keeps equal texts once, so a size of 1 means that the five documents name the same
  // server.
  EXPECT_EQ(ntp_hosts.size(), 1u);  // one NTP server for every platform
  EXPECT_EQ(*ReadDefault("defaults/agent-dev.json"), *ReadDefault("defaults/agent-local.json"));
  EXPECT_EQ(*ReadDefault("defaults/agent-stable.json"), *ReadDefault("defaults/agent-unstable.json"));
  EXPECT_NE(*ReadDefault("defaults/agent-dev.json"), *ReadDefault("defaults/agent-rc.json"));
  EXPECT_NE(*ReadDefault("defaults/agent-rc.json"), *ReadDefault("defaults/agent-stable.json"));
  auto missing = ReadDefault("defaults/agent-nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNoFileExist));
  EXPECT_EQ(missing.error().what(), "open defaults/agent-nope.json: file does not exist");
}

TEST_F(StaticConfigTest, CreatingFromADefaultNeverReplacesAFile) {
  const std::string path = dir.file("made.json");
  WriteText(path, "mine");
  // Success although nothing is written: without the last argument an existing file is a reason to
  // do nothing and not an error.
  ASSERT_TRUE(CreateFileFromDefault(path, "defaults/agent-stable.json", false));
  EXPECT_EQ(ReadText(path), "mine");
  ASSERT_TRUE(CreateFileFromDefault(path, "defaults/agent-stable.json", true));
  EXPECT_EQ(ReadText(path), ReadDefault("defaults/agent-stable.json").value());

  // The unknown document is noticed before the target is made, so no empty file is left behind
  // that a later start would take for a configuration.
  auto unknown = CreateFileFromDefault(dir.file("other.json"), "defaults/agent-nope.json", false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrNoFileExist));
  EXPECT_FALSE(FileExists(dir.file("other.json")));
  // Missing parent directories are not created; the failure has the same error kind as a missing
  // document.
  auto unwritable = CreateFileFromDefault(dir.file("no/such/dir.json"), "defaults/agent-stable.json", false);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().is(ErrNoFileExist));
}

// Neither TARVO_PATH_CONFIG_STATIC nor TARVO_INSTALLED: "agent.json" is in the
// working directory, every path key but "path-tmp" is ".", and a hand edit of
// the file there is picked up.
TEST_F(StaticConfigTest, WorkingDirectoryWhenNotInstalled) {
  if (platform::IsInstalled()) {
    GTEST_SKIP() << "TARVO_INSTALLED is set for this process";
  }
  ScopedEnv unset("TARVO_PATH_CONFIG_STATIC", "");
  EXPECT_EQ(GetStaticConfigPath(), ".");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Goes back to the old working directory on every way out, also when an ASSERT returns early. As
  // a local it is destroyed before the fixture, so the process has left the directory by the time
  // that is removed.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};

  ASSERT_TRUE(SetupRelease("dev"));
  EXPECT_TRUE(FileExists(dir.file("agent.json")));
  for (const char* key : {"path-config", "path-log", "path-cache", "path-bin", "path-res-static", "path-res"}) {
    EXPECT_EQ(getPath(key), ".") << key;
  }
  EXPECT_EQ(getPath("path-tmp"), platform::GetTmpPath());
  // Changes one key of the full document, as a hand edit would. The watch notices the file in the
  // background, hence the polling below instead of a single comparison.
  auto doc = json::parse(*ReadText(dir.file("agent.json")));
  doc["verbosity"] = 5;
  WriteText(dir.file("agent.json"), doc.dump());
  EXPECT_TRUE(testing::Eventually([] { return StaticConfig()->Int("verbosity") == 5; }));
}

TEST_F(StaticConfigTest, NoFileWithoutAReleaseDocumentOrWhenReadOnly) {
  ASSERT_TRUE(SetupRelease("no-such-release"));
  EXPECT_FALSE(FileExists(dir.file("agent.json")));
  // A key that no layer sets reads as an empty text and not as a failure, so the setup succeeds
  // without any addresses.
  EXPECT_EQ(StaticConfig()->String("robotsaddress"), "");
  EXPECT_EQ(StaticConfig()->Int("verbosity"), 4);

  // "stable" does have a document, so here it is the read-only option alone that keeps the file
  // from being made.
  ASSERT_TRUE(SetupRelease("stable", {WithReadOnly()}));
  EXPECT_FALSE(FileExists(dir.file("agent.json")));
}

TEST_F(StaticConfigTest, RobotIdentity) {
  struct Case {
    std::string name;
    std::optional<json> file_robot;
    std::optional<std::string> env_robot;
    bool valid;
  };
  // The row with the extra number has all required fields and is still invalid, because one field
  // is not a text. The identity from the environment is one JSON text and not an object, so it
  // does not count either.
  const std::vector<Case> cases = {
      {"complete", json{{"callsign", "c"}, {"projectId", "p"}, {"token", "t"}, {"refreshToken", "r"}}, {}, true},
      {"no token", json{{"callsign", "c"}, {"projectId", "p"}, {"token", ""}}, {}, false},
      {"extra number", json{{"callsign", "c"}, {"projectId", "p"}, {"token", "t"}, {"n", 1}}, {}, false},
      {"only from the environment", {}, R"({"callsign":"c","projectId":"p","token":"t"})", false},
      {"none", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json file = json::object();
    if (c.file_robot) {
      file["robot"] = *c.file_robot;
    }
    WriteText(dir.file("agent.json"), file.dump());
    ScopedEnv robot("TARVO_ROBOT", c.env_robot);
    ASSERT_TRUE(SetupRelease("stable"));
    EXPECT_EQ(IsRobotValid(), c.valid);
    // Reading a field does not depend on the identity being valid: "callsign" is found in the rows
    // without a token or with the number, and is empty when the robot came as text.
    EXPECT_EQ(readRobotField("callsign"), c.file_robot ? "c" : "");
  }
}

// The setup has to pass "local" on to the group options: automatic management then chooses no
// remote manager, while ManagementAlways ignores the local mode. The second option overwrites the
// first one's choice in the same builder.
TEST_F(StaticConfigTest, LocalModeReachesAutomaticManagement) {
  WriteText(dir.file("agent.json"), R"({"local": true})");
  ASSERT_TRUE(SetupRelease("stable"));
  EXPECT_TRUE(IsLocal());
  GroupBuilder builder;
  ASSERT_TRUE(WithManagement(ManagementAuto)(builder));
  EXPECT_EQ(builder.remote_type, RemoteConfigManagerNone);
  ASSERT_TRUE(WithManagement(ManagementAlways)(builder));
  EXPECT_EQ(builder.remote_type, RemoteConfigManagerEdmund);
}

TEST(StaticConfigDeathTest, PathBeforeSetupIsFatal) {
  // The threadsafe style starts the test program again for the death test, so the child has had no
  // setup even when other tests of this process have already made one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(getPath("path-config"), ::testing::ExitedWithCode(1), "");
}

TEST(BuildIdentityTest, Version) {
  TempDir dir;
  const std::set<std::string, std::less<>> linux_only = {"linux"};
  const std::set<std::string, std::less<>> cloud = {"linux", "cloud"};
  // A version fixed at build time is final: neither the "-dev" nor the "-cloud" suffix is added,
  // although the variants hold "cloud".
  EXPECT_EQ(internal::ComputeVersion("2.0.1", dir.path(), cloud), "2.0.1");
  EXPECT_EQ(internal::ComputeVersion("", dir.path(), linux_only), "x.x.x-dev");
  EXPECT_EQ(internal::ComputeVersion("", dir.path(), cloud), "x.x.x-dev-cloud");
  std::filesystem::create_directories(dir.file("internal/config"));
  // Two line ends, of which one is dropped, so the other stays in the middle of the result in
  // front of "-dev".
  WriteText(dir.file("internal/config/version"), "1.4.0\n\n");
  EXPECT_EQ(internal::ComputeVersion("", dir.path(), linux_only), "1.4.0\n-dev");  // one line end dropped
  WriteText(dir.file("internal/config/version"), "1.4.0\n");
  EXPECT_EQ(internal::ComputeVersion("", dir.path(), cloud), "1.4.0-dev-cloud");
  EXPECT_TRUE(BuildVariants().contains("linux"));
}

const char* StampedBuild() noexcept { return "abc123"; }

// The stamp function is passed in, so both the stamped and the unstamped program can be tried in a
// test program that has no stamp itself.
TEST(BuildIdentityTest, BuildComesFromTheStampAlone) {
  EXPECT_EQ(internal::ComputeBuild(&StampedBuild), "abc123");
  EXPECT_EQ(internal::ComputeBuild(nullptr), "");
  // This test program links no stamp. It runs inside the source checkout,
  // so a look-up of the working directory's commit would find one.
  EXPECT_EQ(ReadBuild(), "");
}

}  // namespace
}  // namespace tarvo::config::static_config

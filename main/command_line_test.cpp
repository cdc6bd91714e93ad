/*
 * Checks how environment variables become flag defaults, how parsed flags override them in the
 * final options, and which texts the program prints about itself. The path under test runs from
 * FakeEnv through ReadEnvironment and DefineFlags to Parse and ReadOptions. A map takes the place
 * of the process environment, so the tests neither read nor change the real variables.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace tarvo::entry {
namespace {

// The lambda owns the map, so the pointers it hands out stay valid as long as the Getenv lives. An
// absent name gives null, as getenv does, which keeps an unset variable apart from one set to an
// empty text.
Getenv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(CommandLineTest, EnvironmentGivesTheDefaults) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool init;
    bool multi;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{{"TARVO_INIT", "true"}, {"TARVO_MULTI", "1"}}, true, true},
      {{{"TARVO_INIT", "yes"}, {"TARVO_MULTI", "T"}}, false, true},  // "yes" is not a boolean text
      {{{"TARVO_INIT", ""}, {"TARVO_MULTI", "False"}}, false, false},
  };
  for (const auto& c : cases) {
    const Environment env = ReadEnvironment(FakeEnv(c.vars));
    EXPECT_EQ(env.initAgent, c.init);
    EXPECT_EQ(env.multi, c.multi);
    // Nothing is parsed here, so bool_value gives the default that DefineFlags took from env.
    auto flags = DefineFlags(env);
    EXPECT_EQ(flags->init->bool_value(), c.init);
    EXPECT_EQ(flags->multi->bool_value(), c.multi);
  }

  const Environment env = ReadEnvironment(FakeEnv({{"TARVO_PAT", "pat-123"},
                                                   {"TARVO_CALLSIGN", "spot-7"},
                                                   {"TARVO_NAME", "Spot Seven"},
                                                   {"TARVO_MODE", "virtual"}}));
  auto flags = DefineFlags(env);
  // Just --name is given: robotName must change while callsign keeps the default from the
  // environment.
  ASSERT_TRUE(flags->all.Parse({"--name", "Other"}).has_value());
  const Options options = ReadOptions(env, *flags, false);
  EXPECT_EQ(options.pat, "pat-123");
  EXPECT_EQ(options.callsign, "spot-7");
  EXPECT_EQ(options.robotName, "Other");  // the flag wins over its default
  EXPECT_EQ(options.mode, "virtual");     // no flag sets the mode
  // The personal access token never shows in the listing.
  EXPECT_EQ(flags->all.FlagUsages().find("pat-123"), std::string::npos);
  // The callsign's default does appear, which shows that the listing prints defaults and that the
  // token is left out on purpose.
  EXPECT_NE(flags->all.FlagUsages().find("(default \"spot-7\")"), std::string::npos);
}

TEST(CommandLineTest, EveryFlagWithItsSetLetterAndType) {
  auto flags = DefineFlags({});
  struct Expected {
    std::string name;
    char shorthand;
    std::string type;
    bool in_config;
  };
  // Shorthand 0 marks a flag without a letter. The loop below visits just these rows, so a new
  // flag is checked once it has a row here.
  const std::vector<Expected> expected = {
      {"verbosity", 'v', "uint32", true}, {"local", 'l', "", true},          {"logout", 'o', "", false},
      {"help", 'h', "", false},           {"version", 0, "", false},         {"init", 'i', "", false},
      {"daemon", 'd', "", false},         {"force", 'f', "", false},         {"multi", 'm', "", false},
      {"prof", 'a', "string", false},     {"pat", 'p', "string", false},     {"callsign", 'c', "string", false},
      {"name", 'n', "string", false},     {"no-registration", 0, "", false}, {"debug-port", 0, "string", false},
      {"self-test", 's', "", false},      {"whoami", 'w', "", false},        {"watcher", 'x', "", false},
  };
  for (const auto& e : expected) {
    auto flag = flags->all.Lookup(e.name);
    ASSERT_NE(flag, nullptr) << e.name;
    EXPECT_EQ(flag->shorthand(), e.shorthand) << e.name;
    EXPECT_EQ(flag->type_name(), e.type) << e.name;
    // Together with the next check this demands that a flag sits in exactly one of the sets config
    // and command, while all finds both kinds.
    EXPECT_EQ(flags->config.Lookup(e.name) != nullptr, e.in_config) << e.name;
    EXPECT_EQ(flags->command.Lookup(e.name) != nullptr, !e.in_config) << e.name;
  }
  EXPECT_EQ(flags->verbosity->uint32_value(), 4u);
  EXPECT_EQ(flags->verbosity->usage(),
            "Set default verbosity of log output using a number, corresponding to 0 (panic) 1 (fatal) 2 (error) 3 "
            "(warn) 4 (info) 5 (debug) 6 (trace). Default is 4 (info)");
  EXPECT_EQ(flags->prof->usage(), "Enable CPU or Memory profiling of agent, given args \"cpu\" or \"mem\"");
}

TEST(CommandLineTest, VersionWhoAmIAndBannerTexts) {
  EXPECT_EQ(VersionLine("1.2.3", "abc", "stable"), "v1.2.3 (abc - stable)");
  EXPECT_EQ(VersionLine("1.2.3", "abc", ""), "v1.2.3 (abc)");
  // Without the first value in the parentheses, the space before them goes too.
  EXPECT_EQ(VersionLine("1.2.3", "", "local"), "v1.2.3(local)");
  EXPECT_EQ(VersionLine("1.2.3", "", ""), "v1.2.3");

  EXPECT_EQ(WhoAmIText(true, "arm", "spot-1", "p-1"), "Subsystem: arm\nCallsign: spot-1\nProject: p-1\n");
  EXPECT_EQ(WhoAmIText(false, "arm", "spot-1", "p-1"), "arm.spot-1.p-1\n");
  // Empty fields keep their separators, so the short form still splits into three parts.
  EXPECT_EQ(WhoAmIText(false, "", "", ""), "..\n");

  const std::string platform = BuildPlatform();
  EXPECT_TRUE(platform.starts_with("linux/")) << platform;
  // The expected text reuses the answer of BuildPlatform, so the test does not depend on the
  // processor architecture.
  EXPECT_EQ(BannerLine("1.0", "abc", "dev", 42), "Tarvo Agent v1.0 (SHA: abc) (Release: dev) on " + platform + ", PID: 42");
  EXPECT_EQ(BannerLine("1.0", "", "local", 7), "Tarvo Agent v1.0 (Release: local) on " + platform + ", PID: 7");
}

}  // namespace
}  // namespace tarvo::entry

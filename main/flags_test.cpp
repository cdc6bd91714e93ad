#include "main/flags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace tarvo::entry {
namespace {

// A set like the agent's: a few flags of each type, some with short letters.
struct Fixture {
  FlagSet set{"test"};
  std::shared_ptr<Flag> daemon = set.Bool("daemon", 'd', false, "daemon");
  std::shared_ptr<Flag> init = set.Bool("init", 'i', false, "init");
  std::shared_ptr<Flag> version = set.Bool("version", 0, false, "version");
  std::shared_ptr<Flag> verbosity = set.Uint32("verbosity", 'v', 4, "verbosity");
  std::shared_ptr<Flag> pat = set.Text("pat", 'p', "", "pat");
};

TEST(FlagsTest, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    bool daemon;
    bool init;
    std::uint32_t verbosity;
    std::string pat;
  };
  const std::vector<Case> cases = {
      {{}, false, false, 4, ""},
      {{"--daemon", "--verbosity", "6"}, true, false, 6, ""},
      {{"--verbosity=2", "--pat=a=b"}, false, false, 2, "a=b"},
      {{"-v", "5", "-p", "token"}, false, false, 5, "token"},
      {{"-v3", "-ptoken"}, false, false, 3, "token"},
      {{"-v=1"}, false, false, 1, ""},
      {{"-di"}, true, true, 4, ""},
      {{"-dv6"}, true, false, 6, ""},
      {{"-dp", "x"}, true, false, 4, "x"},
      {{"--daemon=false", "-i=true"}, false, true, 4, ""},
      {{"--pat", "-d"}, false, false, 4, "-d"},          // a value may begin with "-"
      {{"run", "--daemon", "extra"}, true, false, 4, ""},  // other arguments are skipped
      {{"--daemon", "false"}, true, false, 4, ""},       // a boolean takes a value only after "="
      {{"--", "--daemon"}, false, false, 4, ""},         // "--" ends the flags
      {{"-", "-d"}, true, false, 4, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_TRUE(f.set.Parse(c.args).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.daemon->bool_value(), c.daemon) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.init->bool_value(), c.init) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.verbosity->uint32_value(), c.verbosity) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.pat->text_value(), c.pat) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, StopsAtTheFirstBadArgumentKeepingWhatCameBefore) {
  struct Case {
    std::vector<std::string> args;
    bool daemon;
    std::uint32_t verbosity;
  };
  const std::vector<Case> cases = {
      {{"-d", "--unknown", "-v", "5"}, true, 4},
      {{"-d", "-z", "-v", "5"}, true, 4},
      {{"-dz", "-v", "5"}, true, 4},                    // the letters before the unknown one count
      {{"-v", "6", "--verbosity", "loud", "-d"}, false, 6},
      {{"-v", "4294967296", "-d"}, false, 4},           // above 32 bits
      {{"-v", "-1", "-d"}, false, 4},
      {{"-d", "--verbosity"}, true, 4},                 // value missing at the end
      {{"--daemon=yes", "-v", "5"}, false, 4},
      {{"--=x", "-d"}, false, 4},
      {{"--panic-watcher", "-d"}, false, 4},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.set.Parse(c.args).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.daemon->bool_value(), c.daemon) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.verbosity->uint32_value(), c.verbosity) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, MergedSetsShareTheirFlagsAndKeepTheFirstOfOneName) {
  FlagSet config("config");
  FlagSet command("command");
  auto verbosity = config.Uint32("verbosity", 'v', 4, "from config");
  auto again = command.Uint32("verbosity", 'x', 1, "from command");
  auto daemon = command.Bool("daemon", 'd', false, "");
  FlagSet all("union");
  all.AddFlagSet(config);
  all.AddFlagSet(command);
  ASSERT_TRUE(all.Parse({"--verbosity", "6", "-d"}).has_value());
  EXPECT_EQ(verbosity->uint32_value(), 6u);
  EXPECT_TRUE(verbosity->changed());
  EXPECT_EQ(again->uint32_value(), 1u);
  EXPECT_TRUE(daemon->bool_value());
  EXPECT_EQ(all.Lookup("verbosity"), verbosity);
  EXPECT_FALSE(all.Parse({"-x", "2"}).has_value());  // the second one's letter never joined

  // The flag layer sees the merged parse through the original set.
  std::map<std::string, std::pair<nlohmann::json, bool>> seen;
  config.VisitAll([&](std::string_view name, const nlohmann::json& value, bool changed) {
    seen[std::string(name)] = {value, changed};
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen["verbosity"].first, 6);
  EXPECT_TRUE(seen["verbosity"].second);
}

TEST(FlagsTest, UsagesAreSortedAlignedAndShowOnlyVisibleNonZeroDefaults) {
  FlagSet set("s");
  set.Text("pat", 'p', "secret-token", "Personal token")->HideDefault();
  set.Bool("version", 0, false, "Print version");
  set.Uint32("verbosity", 'v', 4, "Verbosity");
  set.Text("callsign", 'c', "spot-1", "Callsign");
  set.Bool("init", 'i', true, "Init");
  set.Text("debug-port", 0, "", "Port");
  const std::string usages = set.FlagUsages();
  EXPECT_EQ(usages,
            "  -c, --callsign string     Callsign (default \"spot-1\")\n"
            "      --debug-port string   Port\n"
            "  -i, --init                Init (default true)\n"
            "  -p, --pat string          Personal token\n"
            "  -v, --verbosity uint32    Verbosity (default 4)\n"
            "      --version             Print version\n");
  EXPECT_EQ(usages.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::entry

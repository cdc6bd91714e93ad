/*
 * Checks how the settings are decoded and how the pure helpers derive names, node arguments, the
 * fallback schema and the package path from them. No test needs a running ROS master: each passes
 * literal values in and compares what comes back. The tables list input and expected output side
 * by side, and the failing row's input is printed with most of their checks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/naming.h"
#include "internal/components/int/ros/settings.h"

namespace tarvo::kinds::ros {
namespace {

using namespace std::chrono_literals;

// Goes through the same spec as the component's settings, so defaults, readers and the refusal
// handler are tested together.
Result<Settings> Read(const nlohmann::json& settings) { return SettingsSpec().ReadChecked(settings); }

// One object mixes fractional numbers with values of the wrong type, which shows that a misfit in
// one setting neither fails the read nor disturbs its neighbours.
TEST(RosSettings, ConversionsDropFractionsAndOtherTypesCountAsAbsent) {
  auto s = Read({{"pollingPeriod", 1500.9},
                 {"publisherLifetime", 2.5},
                 {"delayNewPubs", 499.99},
                 {"masterTimeout", 5},
                 {"keepOldTopics", "yes"},
                 {"ROS_MASTER_URI", 7},
                 {"rosLogLevel", -3.5},
                 {"canaryPublisherName", nullptr}});
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->pollingPeriod, 1500ms);
  EXPECT_EQ(s->publisherLifetime, 2s);
  EXPECT_EQ(s->delayNewPubs, 499ms);
  EXPECT_EQ(s->masterTimeout, 0ns);  // a number is not a duration text
  EXPECT_FALSE(s->keepOldTopics);
  EXPECT_EQ(s->rosMasterURI, "");
  ASSERT_TRUE(s->rosLogLevel.has_value());
  // The level is unsigned, so a negative number must be brought up to 0 and not wrap round to a
  // huge value.
  EXPECT_EQ(*s->rosLogLevel, 0u);
  EXPECT_EQ(s->canaryPublisherName, "canary");

  auto defaults = Read(nlohmann::json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->pollingPeriod, 2000ms);
  EXPECT_EQ(defaults->publisherLifetime, 300s);
  EXPECT_EQ(defaults->actionClientTimeout, 10min);
  // The two optional settings stay empty when absent, which keeps "not given" apart from level 0
  // and from an empty path.
  EXPECT_FALSE(defaults->rosLogLevel.has_value());
  EXPECT_FALSE(defaults->rosPackagePath.has_value());
  EXPECT_EQ(defaults->blacklistServices.size(), 3u);

  // A lifetime of 0 is a real value and must not fall back to the default of 300 seconds.
  auto timed = Read({{"masterTimeout", "1m30s"}, {"publisherLifetime", 0}, {"rosLogLevel", 6}});
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->masterTimeout, 90s);
  EXPECT_EQ(timed->publisherLifetime, 0s);
  EXPECT_EQ(*timed->rosLogLevel, 6u);
}

// The blacklist row puts a valid expression before the broken one, so the error has to name the
// one that failed.
TEST(RosSettings, RefusalsNameTheSettingInTheirOwnWords) {
  struct Case {
    nlohmann::json settings;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{{"masterTimeout", "soon"}}, "invalid masterTimeout parameter; should be string duration: "},
      {{{"actionClientTimeout", "5 parsecs"}}, "invalid actionClientTimeout parameter; should be string duration: "},
      {{{"blacklistServices", {"ok.*", "(unclosed"}}},
       "failed to create regexp from blacklist: failed to compile regexp (unclosed: "},
  };
  for (const Case& c : cases) {
    auto s = Read(c.settings);
    ASSERT_FALSE(s) << c.settings.dump();
    EXPECT_TRUE(s.error().what().starts_with(c.prefix)) << s.error().what();
    // The prefix alone would pass the check above; a longer text proves that the underlying cause
    // was appended.
    EXPECT_GT(s.error().what().size(), c.prefix.size()) << "the cause follows: " << s.error().what();
  }
}

TEST(RosSettings, AGivenBlacklistReplacesTheToolingDefaults) {
  const auto blacklisted = [](const Expressions& list, const std::string& name) {
    // PartialMatch finds an expression anywhere in the name, so "camera" hits "/front/camera/info"
    // and only an explicit ^ ties an expression to the start.
    return std::any_of(list.begin(), list.end(), [&](const auto& re) { return re2::RE2::PartialMatch(name, *re); });
  };
  auto defaults = Read(nlohmann::json::object());
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(blacklisted(defaults->blacklistServices, "/rviz_1700000000/get_loggers"));
  EXPECT_TRUE(blacklisted(defaults->blacklistServices, "/rostopic_12_34/set_logger_level"));
  EXPECT_FALSE(blacklisted(defaults->blacklistServices, "/rviz/get_loggers"));  // no number
  EXPECT_FALSE(blacklisted(defaults->blacklistServices, "/set_flag"));

  auto given = Read({{"blacklistServices", {"camera", 5, "^/lidar/"}}});  // a number is skipped
  ASSERT_TRUE(given) << given.error().what();
  EXPECT_EQ(given->blacklistServices.size(), 2u);
  EXPECT_TRUE(blacklisted(given->blacklistServices, "/front/camera/info"));
  EXPECT_TRUE(blacklisted(given->blacklistServices, "/lidar/reset"));
  // The given list is not merged with the defaults: a tooling service they would have caught is no
  // longer matched.
  EXPECT_FALSE(blacklisted(given->blacklistServices, "/rviz_1700000000/get_loggers"));

  // An empty array is the way to switch the blacklist off, unlike leaving the setting out.
  auto none = Read({{"blacklistServices", nlohmann::json::array()}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->blacklistServices.empty());
}

// Each row goes from the ROS name to the platform name and back. With dN set, a topic/, service/
// or action/ prefix keeps equal names of different sorts apart, so "/fibonacci" yields three
// distinct names; without it all three are "fibonacci".
TEST(RosNaming, BothModesGiveTheTableNames) {
  struct Case {
    std::string ros;
    bool dN;
    std::string source, service, serviceRosName, action, actionRosName;
  };
  const std::vector<Case> cases = {
      {"/a/b", false, "a/b", "a/b", "a/b", "a/b", "a/b"},
      {"/a/b", true, "topic/a/b", "service/a/b", "/a/b", "action/a/b", "/a/b"},
      {"/chatter", false, "chatter", "chatter", "chatter", "chatter", "chatter"},
      {"/service_x/y", true, "topic/service_x/y", "service/service_x/y", "/service_x/y", "action/service_x/y",
       "/service_x/y"},
      {"/fibonacci", true, "topic/fibonacci", "service/fibonacci", "/fibonacci", "action/fibonacci", "/fibonacci"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopicSourceName(c.ros, c.dN), c.source) << c.ros;
    // The topic comes back without its leading slash in both modes, whereas the service and action
    // names regain it only when dN is set.
    EXPECT_EQ(SourceRosTopic(c.source, c.dN), c.ros.substr(1)) << c.ros;
    EXPECT_EQ(ServiceCallableName(c.ros, c.dN), c.service) << c.ros;
    EXPECT_EQ(ServiceRosName(c.service, c.dN), c.serviceRosName) << c.ros;
    EXPECT_EQ(ActionCallableName(c.ros, c.dN), c.action) << c.ros;
    EXPECT_EQ(ActionRosName(c.action, c.dN), c.actionRosName) << c.ros;
  }
  // A leading slash makes no difference to the comparison, but a namespace does.
  EXPECT_TRUE(SameTopic("/canary", "canary"));
  EXPECT_FALSE(SameTopic("/ns/canary", "/canary"));
}

TEST(RosNaming, TheFallbackSchemaHasExactlyItsFourMembersInOrder) {
  // The raw text is compared, not parsed JSON, so a change in member order or spacing fails the
  // test too.
  EXPECT_EQ(FallbackSchema("odd/topic", "acme_msgs/Widget"),
            R"({"$id":"___odd/topic","$schema":"http://json-schema.org/draft-07/schema#",)"
            R"("properties":{"acme_msgs/Widget":{"type":"string"}},"type":"object"})");
}

TEST(RosNode, ArgumentsComeInTheirOrderAndOnlyWhenGiven) {
  Settings only_master;
  only_master.rosMasterURI = "http://127.0.0.1:11311";
  // "__si:=false" is passed even when little else is set. Empty texts and the zero time-out add no
  // argument.
  EXPECT_EQ(NodeArguments(only_master),
            (std::vector<std::string>{"__si:=false", "__master:=http://127.0.0.1:11311"}));

  Settings all;
  all.rosNamespace = "/ns";
  all.rosLogDir = "/tmp/log";
  all.rosHostName = "127.0.0.1";
  all.rosMasterURI = "http://m:1";
  all.masterTimeout = 90s;
  EXPECT_EQ(NodeArguments(all), (std::vector<std::string>{"__si:=false", "__ns:=/ns", "__log:=/tmp/log",
                                                           "__hostname:=127.0.0.1", "__master:=http://m:1",
                                                           "__masterapitimeout:=1m30s"}));
  // The time-out is the last argument, so back() picks it out. Its text is in duration form: 90s
  // gives "1m30s" and half a second gives "500ms".
  all.masterTimeout = 500ms;
  EXPECT_EQ(NodeArguments(all).back(), "__masterapitimeout:=500ms");
}

TEST(RosPackagePath, EntriesMatchedByAGlobAreNotAddedAgain) {
  struct Case {
    std::string current, path;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"/opt/ros/share:/opt/*", "/opt/x", std::nullopt},
      {"/opt/ros/share", "/opt/x", "/opt/ros/share:/opt/x"},
      {"/opt/ros/share:/opt/x", "/opt/x", std::nullopt},  // the second identical SetConfig
      // A value holding ":" is taken entry by entry.
      {"/opt/ros/share", "/opt/x:/opt/y", "/opt/ros/share:/opt/x:/opt/y"},
      {"/opt/ros/share:/opt/x:/opt/y", "/opt/x:/opt/y", std::nullopt},
      {"/opt/ros/share:/opt/x", "/opt/x:/opt/y:/opt/y", "/opt/ros/share:/opt/x:/opt/y"},
      // An entry that is no pattern matches nothing.
      {"/opt/[", "/opt/[", "/opt/[:/opt/["},
      {"/opt/ros/share", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtendPackagePath(c.current, c.path), c.next) << c.current << " + " << c.path;
  }
}

}  // namespace
}  // namespace tarvo::kinds::ros

#include "internal/components/int/shell/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/components/int/shell/shell.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::kinds::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<webrtc::ServerDef> kDeployment = webrtc::DefaultServerDefs("relay.example", "pw");

Result<ParsedSettings> Parse(const json& settings) { return ParseSettings(settings, kDeployment, logging::Nop()); }

TEST(ShellSettings, AnEmptyObjectGivesTheDefaults) {
  auto parsed = Parse(json::object());
  ASSERT_TRUE(parsed);
  const auto& cfg = parsed->config;
  EXPECT_TRUE(cfg.enableInteractiveShells);
  EXPECT_EQ(cfg.shellCommand,
            (std::vector<std::string>{"/usr/bin/env", "bash", "-c", "TERM=xterm-256color sudo login ; true;"}));
  EXPECT_EQ(cfg.commandTemplate, R"(/usr/bin/env bash -c "cd / ; ${$cmd}")");
  EXPECT_EQ(cfg.commandTemplateTimeout, 250ms);
  EXPECT_EQ(cfg.commandOutputLimit, 16U * 1024 * 1024);
  EXPECT_FALSE(cfg.enableRTCLogging);
  EXPECT_EQ(cfg.rtcLogLevel, 3U);
  EXPECT_EQ(parsed->servers, kDeployment);
  ASSERT_EQ(kDeployment.size(), 3U);
  EXPECT_EQ(kDeployment[0].Urls.front(), "turn:relay.example:443?transport=udp");
  EXPECT_FALSE(parsed->name);
  EXPECT_FALSE(parsed->address);
}

TEST(ShellSettings, GoodValuesAreTaken) {
  auto parsed = Parse({{"name", "term"},
                       {"address", "127.0.0.1:9000"},
                       {"servers", {{{"urls", {"stun:127.0.0.1:3478"}}}}},
                       {"shellSessionCommand", R"(/bin/sh -c 'echo "a b"' "c d")"},
                       {"serviceCommandTemplate", "${$cmd}"},
                       {"enableInteractiveShells", false},
                       {"serviceCommandTemplateTimeout", "2s"},
                       {"serviceCommandOutputLimit", 4096},
                       {"rtc", {{"enableLogging", true}, {"logLevel", 5.7}}}});
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(parsed->name, "term");
  ASSERT_TRUE(parsed->address);
  EXPECT_EQ(parsed->address->Scheme, "dns");
  EXPECT_EQ(parsed->address->Host, "127.0.0.1:9000");
  ASSERT_EQ(parsed->servers.size(), 1U);
  EXPECT_EQ(parsed->servers[0], (webrtc::ServerDef{.Urls = {"stun:127.0.0.1:3478"}, .User = "", .Password = ""}));
  EXPECT_EQ(parsed->config.shellCommand, (std::vector<std::string>{"/bin/sh", "-c", R"(echo "a b")", "c d"}));
  EXPECT_EQ(parsed->config.commandTemplate, "${$cmd}");
  EXPECT_FALSE(parsed->config.enableInteractiveShells);
  EXPECT_EQ(parsed->config.commandTemplateTimeout, 2s);
  EXPECT_EQ(parsed->config.commandOutputLimit, 4096U);
  EXPECT_TRUE(parsed->config.enableRTCLogging);
  EXPECT_EQ(parsed->config.rtcLogLevel, 5U);
}

TEST(ShellSettings, LenientValuesKeepTheDefaults) {
  struct Case {
    json settings;
    std::function<void(const ParsedSettings&)> check;
  };
  const std::vector<Case> cases = {
      {{{"shellSessionCommand", "   "}},
       [](const ParsedSettings& p) { EXPECT_EQ(p.config.shellCommand, defaultShellConfig().shellCommand); }},
      {{{"serviceCommandTemplateTimeout", "soon"}},
       [](const ParsedSettings& p) { EXPECT_EQ(p.config.commandTemplateTimeout, 250ms); }},
      {{{"serviceCommandTemplateTimeout", ""}},
       [](const ParsedSettings& p) { EXPECT_EQ(p.config.commandTemplateTimeout, 250ms); }},
      {{{"name", 7}, {"address", 7}}, [](const ParsedSettings& p) {
         EXPECT_FALSE(p.name);
         EXPECT_FALSE(p.address);
       }},
      {{{"servers", json::array()}}, [](const ParsedSettings& p) { EXPECT_TRUE(p.servers.empty()); }},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.settings);
    ASSERT_TRUE(parsed) << c.settings.dump() << ": " << parsed.error().what();
    c.check(*parsed);
  }
}

TEST(ShellSettings, WrongValuesFailWithTheirMessage) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"address", "[::1"}}, "failed to parse address"},
      {{{"servers", "stun:x"}}, "could not remarshal server settings"},
      {{{"servers", {"stun:x"}}}, "could not remarshal server settings"},
      {{{"servers", {{{"urls", "stun:x"}}}}}, "could not remarshal server settings"},
      {{{"shellSessionCommand", 3}}, "'shellSessionCommand' must be a string"},
      {{{"shellSessionCommand", "sh -c 'x"}}, "failed to parse 'shellSessionCommand'"},
      {{{"serviceCommandTemplate", 1}}, "'serviceCommandTemplate' must be a string"},
      {{{"enableInteractiveShells", "yes"}}, "'enableInteractiveShells' should be true or false"},
      {{{"serviceCommandTemplateTimeout", 2}}, "'commandTemplateTimeout' should be a string duration e.g. '2s' or '1000ms'"},
      {{{"serviceCommandOutputLimit", 0}}, "'serviceCommandOutputLimit' should be a positive number of bytes"},
      {{{"serviceCommandOutputLimit", -1}}, "'serviceCommandOutputLimit' should be a positive number of bytes"},
      {{{"serviceCommandOutputLimit", 1.5}}, "'serviceCommandOutputLimit' should be a positive number of bytes"},
      {{{"serviceCommandOutputLimit", "16MiB"}}, "'serviceCommandOutputLimit' should be a positive number of bytes"},
      {{{"rtc", true}}, "'rtc' should be an object"},
      {{{"rtc", {{"enableLogging", 1}}}}, "rtc 'enableLogging' should be true or false"},
      {{{"rtc", {{"logLevel", "debug"}}}}, "rtc 'logLevel' should be a number"},
  };
  for (const auto& [settings, message] : cases) {
    auto parsed = Parse(settings);
    ASSERT_FALSE(parsed) << settings.dump();
    EXPECT_TRUE(parsed.error().what().starts_with(message)) << settings.dump() << ": " << parsed.error().what();
  }
}

// A null is a value of the wrong type where a setting must have its type,
// and is ignored where a wrong type is.
TEST(ShellSettings, NullIsAWrongValueWhereTheTypeIsChecked) {
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"shellSessionCommand", nullptr}}, "'shellSessionCommand' must be a string"},
      {{{"serviceCommandTemplate", nullptr}}, "'serviceCommandTemplate' must be a string"},
      {{{"enableInteractiveShells", nullptr}}, "'enableInteractiveShells' should be true or false"},
      {{{"serviceCommandTemplateTimeout", nullptr}}, "'commandTemplateTimeout' should be a string duration"},
      {{{"serviceCommandOutputLimit", nullptr}}, "'serviceCommandOutputLimit' should be a positive number of bytes"},
      {{{"serviceCommandOutputLimit", 4096.0}}, "'serviceCommandOutputLimit' should be a positive number of bytes"},
      {{{"rtc", nullptr}}, "'rtc' should be an object"},
      {{{"rtc", {{"enableLogging", nullptr}}}}, "rtc 'enableLogging' should be true or false"},
      {{{"rtc", {{"logLevel", nullptr}}}}, "rtc 'logLevel' should be a number"},
      // The first wrong value in reading order is the one named.
      {{{"rtc", 1}, {"shellSessionCommand", 2}}, "'shellSessionCommand' must be a string"},
  };
  for (const auto& [settings, message] : refused) {
    auto parsed = Parse(settings);
    ASSERT_FALSE(parsed) << settings.dump();
    EXPECT_TRUE(parsed.error().what().starts_with(message)) << settings.dump() << ": " << parsed.error().what();
  }
  auto ignored = Parse({{"name", nullptr}, {"address", nullptr}, {"rtc", json::object()}});
  ASSERT_TRUE(ignored) << ignored.error().what();
  EXPECT_FALSE(ignored->name);
  EXPECT_FALSE(ignored->address);
  EXPECT_FALSE(ignored->config.enableRTCLogging);
  EXPECT_EQ(ignored->config.rtcLogLevel, 3U);
}

// The output limit is a byte count of the full unsigned range, taken
// exactly; null "servers" is the empty list, absent "servers" the deployment's.
TEST(ShellSettings, TheOutputLimitIsExactAndNullServersAreNone) {
  for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{9007199254740993u},
                                    std::numeric_limits<std::uint64_t>::max()}) {
    auto parsed = Parse({{"serviceCommandOutputLimit", limit}});
    ASSERT_TRUE(parsed) << limit << ": " << parsed.error().what();
    EXPECT_EQ(parsed->config.commandOutputLimit, limit);
  }
  auto none = Parse({{"servers", nullptr}});
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_TRUE(none->servers.empty());
  auto listed = Parse({{"servers", {{{"urls", {"stun:a:1"}}, {"user", nullptr}, {"other", 1}}, json::object()}}});
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(listed->servers, (std::vector<webrtc::ServerDef>{{.Urls = {"stun:a:1"}}, {}}));
}

types::v1::ComponentConfig Config(json settings) {
  return {.ID = "shell", .Enabled = true, .Settings = std::make_shared<const json>(std::move(settings)), .AgentVersion = "", .Hash = 0};
}

struct ShellLifecycle : ::testing::Test {
  void TearDown() override { embedded_types::StopEmbeddedTypes(*c); }
  std::shared_ptr<C> c = std::make_shared<C>(kDeployment);
};

TEST_F(ShellLifecycle, ABadSettingLeavesTheComponentUnconfiguredAndItsStartFailing) {
  // An unreadable "servers" is an error of SetConfig itself, not a success
  // that only shows at the next start.
  auto set = c->SetConfig(Config({{"servers", "stun:x"}, {"enableInteractiveShells", false}}));
  ASSERT_FALSE(set);
  EXPECT_FALSE(c->Configured());
  EXPECT_TRUE(c->Config().enableInteractiveShells);  // the settings after it were not applied
  auto started = c->Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(c->State(), types::v1::ComponentFailed);
}

TEST_F(ShellLifecycle, StartAndStopFollowTheSharedRules) {
  ASSERT_TRUE(c->SetConfig(Config(json::object())));
  EXPECT_EQ(c->InstanceName(), "shell");
  auto stop_first = c->Stop();
  ASSERT_FALSE(stop_first);
  EXPECT_EQ(stop_first.error().what(), "attempted to stop component which is not started");
  ASSERT_TRUE(c->Start(Context::Background()));
  auto again = c->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "attempted to start component which is already started");
  auto reconfigure = c->SetConfig(Config(json::object()));
  ASSERT_FALSE(reconfigure);
  EXPECT_EQ(reconfigure.error().what(), "attempted to load configuration while started");
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(c->State(), types::v1::ComponentStopped);
  EXPECT_EQ(c->StunServers(), kDeployment);
}

TEST_F(ShellLifecycle, TheServicesFollowTheSwitchForInteractiveShells) {
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [name, definition] : c->GetCallableDefinitions({.Type = types::kTreelikeQueryAll, .Data = {}})) {
      out.push_back(name);
    }
    return out;
  };
  ASSERT_TRUE(c->SetConfig(Config({{"enableInteractiveShells", false}})));
  ASSERT_TRUE(c->Start(Context::Background()));
  EXPECT_EQ(names(), (std::vector<std::string>{"getServices", "getTelemetry", "run"}));
  auto run = c->GetCallableDefinition("run");
  ASSERT_TRUE(run);
  const auto request = json::parse((*run)->Schema.RequestSchema);
  EXPECT_EQ(request["$id"], "/shell/run");
  EXPECT_EQ(request["$schema"], "https://json-schema.org/draft-07/schema#");
  EXPECT_EQ(request["properties"]["cmd"]["type"], "string");
  ASSERT_TRUE(c->Stop());

  ASSERT_TRUE(c->SetConfig(Config({{"name", "term"}})));
  ASSERT_TRUE(c->Start(Context::Background()));
  EXPECT_EQ(names(), (std::vector<std::string>{"getServices", "getTelemetry", "run", "start", "startSession"}));
  for (const char* hidden : {"start", "startSession"}) {
    auto definition = c->GetCallableDefinition(hidden);
    ASSERT_TRUE(definition);
    const auto doc = json::parse((*definition)->Schema.RequestSchema);
    EXPECT_EQ(doc["hidden"], true) << hidden;
    EXPECT_EQ(doc["$id"], std::string("/term/") + hidden);
  }
  ASSERT_TRUE(c->Stop());
}

}  // namespace
}  // namespace tarvo::kinds::shell

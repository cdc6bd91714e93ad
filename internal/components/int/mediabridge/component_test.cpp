// The component's settings, checks and lifecycle, and its server on a
// system-chosen loopback port.
#include "internal/components/int/mediabridge/component.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "corelib-shared/logging/memory_output.h"
#include "internal/components/int/mediabridge/definition.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mediabridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using types::v1::ComponentConfig;

// Wraps the settings in the shared, read-only form that SetConfig takes; the other fields are the
// same for each test.
ComponentConfig Config(nlohmann::json settings) {
  return ComponentConfig{.ID = kKind,
                         .Enabled = true,
                         .Settings = std::make_shared<const nlohmann::json>(std::move(settings)),
                         .AgentVersion = {},
                         .Hash = 0};
}

// A refusal must name the right setting, and an unusable gateway must not be one. Numeric 8080
// gives the same text as an absent address.
TEST(MediabridgeSettingsTest, AddressAndGatewayAreCheckedAsTheyAreRead) {
  struct Case {
    std::string name;
    nlohmann::json settings;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"every interface", {{"address", ":8080"}, {"gateway", "127.0.0.1:443"}}, ""},
      {"host and port", {{"address", "127.0.0.1:0"}, {"gateway", "gw.example:443"}}, ""},
      {"no address", {{"gateway", "127.0.0.1:443"}}, "address must be set for mediabridge component"},
      {"address not text",
       {{"address", 8080}, {"gateway", "127.0.0.1:443"}},
       "address must be set for mediabridge component"},
      {"address without port", {{"address", "robot.local"}, {"gateway", "127.0.0.1:443"}}, "could not parse port: "},
      {"address with a word for a port",
       {{"address", "robot.local:http"}, {"gateway", "127.0.0.1:443"}},
       "could not parse port: "},
      {"no gateway", {{"address", ":8080"}}, "gateway must be set for mediabridge component"},
      // An unusable gateway is logged and kept: its subscriptions fail later.
      {"gateway without port", {{"address", ":8080"}, {"gateway", "gw.example"}}, ""},
  };
  for (const auto& c : cases) {
    // A new component for each case, so that no address or gateway is left over from the one
    // before.
    C component;
    auto set = component.SetConfig(Config(c.settings));
    if (c.error.empty()) {
      EXPECT_TRUE(set.has_value()) << c.name << ": " << (set ? "" : set.error().what());
    } else {
      ASSERT_FALSE(set.has_value()) << c.name;
      // Just the start is compared, because the cause follows "could not parse port: ".
      EXPECT_TRUE(set.error().what().starts_with(c.error)) << c.name << ": " << set.error().what();
    }
  }
  EXPECT_TRUE(verifyAddress(":1").has_value());
  // 22 is the length of the expected prefix, its final space included.
  EXPECT_EQ(verifyAddress("host").error().what().substr(0, 22), "could not parse port: ");
}

// Exactly one trailing slash is dropped before "/jwks" is added, so a base ending in two keeps one
// of them.
TEST(MediabridgeDefinitionTest, TheKeySetLiesBesideTheRobotsAPI) {
  EXPECT_EQ(JwksEndpointOf("https://robots.example"), "https://robots.example/jwks");
  EXPECT_EQ(JwksEndpointOf("https://robots.example/"), "https://robots.example/jwks");
  EXPECT_EQ(JwksEndpointOf("https://robots.example//"), "https://robots.example//jwks");
  EXPECT_EQ(JwksEndpointOf(""), "/jwks");
}

TEST(MediabridgeSettingsTest, NameLogLevelAndCorsAreTaken) {
  C component;
  ASSERT_TRUE(component
                  .SetConfig(Config({{"name", "bridge"},
                                     {"logLevel", 6.7},
                                     {"address", ":0"},
                                     {"gateway", "127.0.0.1:1"},
                                     {"cors", {{"allowOrigin", ""}, {"maxAge", 12.9}}}}))
                  .has_value());
  EXPECT_EQ(component.InstanceName(), "bridge");
  EXPECT_EQ(component.ComponentID(), "mediabridge");
  // A fractional level is accepted: 6.7 ends up as trace.
  EXPECT_EQ(component.Log.level(), logging::Severity::kTrace);

  // An empty name counts as none, and the instance keeps the kind as its name.
  C unnamed;
  ASSERT_TRUE(unnamed.SetConfig(Config({{"name", ""}, {"address", ":0"}, {"gateway", "127.0.0.1:1"}})).has_value());
  EXPECT_EQ(unnamed.InstanceName(), "mediabridge");
}

// In this table null means that the setting is left out altogether; the loop adds a member only
// when its value is not null.
TEST(MediabridgeSettingsTest, PeerBoundsAreTakenWhenUsableAndOtherwiseDefault) {
  struct Case {
    nlohmann::json timeout;
    nlohmann::json max;
    std::chrono::milliseconds want_timeout;
    std::size_t want_max;
  };
  const PeerLimits defaults;
  // "1m30s" is 90 s and 100.9 is cut to 100. 0 and -2 lie below the range that starts at 1, and
  // "-5s" parses but is not positive, so these fall back to the defaults.
  const Case cases[] = {
      {nullptr, nullptr, defaults.ConnectTimeout, defaults.MaxPeers},
      {"5s", 3, 5s, 3},
      {"1m30s", 100.9, 90s, 100},
      {"soon", 0, defaults.ConnectTimeout, defaults.MaxPeers},
      {"-5s", -2, defaults.ConnectTimeout, defaults.MaxPeers},
      {30, "many", defaults.ConnectTimeout, defaults.MaxPeers},
  };
  for (const auto& c : cases) {
    nlohmann::json settings = {{"address", ":0"}, {"gateway", "127.0.0.1:1"}};
    if (!c.timeout.is_null()) {
      settings["peerConnectTimeout"] = c.timeout;
    }
    if (!c.max.is_null()) {
      settings["maxPeers"] = c.max;
    }
    C component;
    ASSERT_TRUE(component.SetConfig(Config(settings)).has_value()) << settings.dump();
    EXPECT_EQ(component.PeerBounds().ConnectTimeout, c.want_timeout) << settings.dump();
    EXPECT_EQ(component.PeerBounds().MaxPeers, c.want_max) << settings.dump();
  }
}

// Only a text or a number that cannot be used is warned about, on the
// component's own logger; a value of another type keeps the default silently.
TEST(MediabridgeSettingsTest, UnusablePeerBoundsAreWarnedAboutOnlyWhenOfTheirOwnType) {
  struct Case {
    nlohmann::json timeout;
    nlohmann::json max;
    std::vector<std::string> warned;  // the settings named by warn lines, in order
  };
  // Unlike in the test above, null is sent here as a value; it is not a text, so it is passed over
  // silently. 5000 is above the limit of 4096 and is warned about.
  const Case cases[] = {
      {"5s", 3, {}},
      {"soon", 0, {"peerConnectTimeout", "maxPeers"}},
      {"-5s", 5000, {"peerConnectTimeout", "maxPeers"}},
      {30, "many", {}},
      {nullptr, true, {}},
      {json::array(), json::object(), {}},
  };
  for (const auto& c : cases) {
    const nlohmann::json settings = {{"name", "mb"},
                                     {"address", ":0"},
                                     {"gateway", "127.0.0.1:1"},
                                     {"peerConnectTimeout", c.timeout},
                                     {"maxPeers", c.max}};
    SCOPED_TRACE(settings.dump());
    ::testing::internal::CaptureStdout();
    C component;
    const bool set = component.SetConfig(Config(settings)).has_value();
    // Pushes out what the C stream still buffers, which the capture could otherwise miss.
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Asserted after the capture has ended, because a failed ASSERT leaves the test at once and
    // would keep the output captured.
    ASSERT_TRUE(set);
    std::vector<std::string> warned;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions off, a line that is not JSON gives a discarded value, which is no object
      // and is skipped.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("level", "") == "warn") {
        EXPECT_EQ(j.value("msg", ""), "invalid " + j.value("setting", "") + ", using the default");
        EXPECT_EQ(j.value("component", ""), "mediabridge:mb");
        warned.push_back(j.value("setting", ""));
      }
    }
    // The order counts too: OnConfigure looks at peerConnectTimeout before maxPeers.
    EXPECT_EQ(warned, c.warned) << out;
  }
}

// Covers starts that are refused before any server exists, and a stop without a start.
TEST(MediabridgeLifecycleTest, StartChecksTheConfigurationAndFailsIntoAConfigurableState) {
  C component;
  // Set so that the missing configuration is the reason for the refusal, not the key set address.
  component.JwksEndpoint = "http://127.0.0.1:1/jwks";
  auto started = component.Start(Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what(), "attempted to start misconfigured component: component has not been configured");
  EXPECT_EQ(component.State(), types::v1::ComponentFailed);

  // The failed state must still accept a configuration, or one early start would leave the
  // component unusable.
  ASSERT_TRUE(component.SetConfig(Config({{"address", "127.0.0.1:0"}, {"gateway", "127.0.0.1:1"}})).has_value());
  C without_keys;
  ASSERT_TRUE(without_keys.SetConfig(Config({{"address", "127.0.0.1:0"}, {"gateway", "127.0.0.1:1"}})).has_value());
  EXPECT_EQ(without_keys.Start(Context::Background()).error().what(),
            "attempted to start misconfigured component: JwksEndpoint is empty");

  // This component has been configured but has not started successfully, so Stop has nothing to
  // end and says so.
  auto stop_before = component.Stop();
  ASSERT_FALSE(stop_before.has_value());
  EXPECT_EQ(stop_before.error().what(), "attempted to stop component which is not started");
}

// The second round shows that Stop leaves the component ready for a new server and thread.
TEST(MediabridgeLifecycleTest, RunsItsServerUntilStoppedAndCanStartAgain) {
  C component;
  component.JwksEndpoint = "http://127.0.0.1:1/jwks";
  ASSERT_TRUE(component.SetConfig(Config({{"address", "127.0.0.1:0"}, {"gateway", "127.0.0.1:1"}})).has_value());
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(component.Start(Context::Background()).has_value());
    // Start returns before the port is bound, so the test has to wait. The thread sets the started
    // state before it listens, so a nonzero port means that the state below is already there.
    ASSERT_TRUE(testing::Eventually([&] { return component.ListeningPort() != 0; }, 10s));
    EXPECT_EQ(component.State(), types::v1::ComponentStarted);
    // While it runs, a second start and a new configuration are both refused, each with its own
    // text.
    auto again = component.Start(Context::Background());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().what(), "attempted to start component which is already started");
    auto set = component.SetConfig(Config({{"address", "127.0.0.1:0"}, {"gateway", "127.0.0.1:1"}}));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().what(), "attempted to load configuration while started");

    httplib::Client client("127.0.0.1", component.ListeningPort());
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status": "UP"})");

    // Read before Stop, which takes the server away and makes ListeningPort return 0.
    const int port = component.ListeningPort();
    ASSERT_TRUE(component.Stop().has_value());
    EXPECT_EQ(component.State(), types::v1::ComponentStopped);
    httplib::Client after("127.0.0.1", port);
    // Limits the attempt to one second; a connection to the closed server has to fail.
    after.set_connection_timeout(1);
    EXPECT_FALSE(after.Get("/health"));
  }
}

// Start succeeds here although the port is in use, since binding happens later on the server's
// thread.
TEST(MediabridgeLifecycleTest, AListenFailureIsLoggedAndTheComponentStillStops) {
  // Keeps its port bound until the test ends, which is what makes the component's listen fail.
  httplib::Server holder;
  const int taken = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  auto lines = std::make_shared<logging::MemoryOutput>();
  C component;
  component.JwksEndpoint = "http://127.0.0.1:1/jwks";
  ASSERT_TRUE(component
                  .SetConfig(Config(
                      {{"address", "127.0.0.1:" + std::to_string(taken)}, {"gateway", "127.0.0.1:1"}, {"logLevel", 6}}))
                  .has_value());
  // Must stand between the two calls: SetConfig replaces Log, and OnStart passes it on to the
  // server.
  component.Log = component.Log.with_output(lines);
  ASSERT_TRUE(component.Start(Context::Background()).has_value());
  ASSERT_TRUE(testing::Eventually([&] { return lines->count("server stopped") == 1; }, 10s));
  // A failed listen leaves the state at started; it is logged but does not change the state.
  EXPECT_EQ(component.State(), types::v1::ComponentStarted);
  // The thread has run to its end or is about to, but it still has to be joined, and Stop does
  // that as usual.
  ASSERT_TRUE(component.Stop().has_value());
  EXPECT_EQ(component.State(), types::v1::ComponentStopped);
}

}  // namespace
}  // namespace tarvo::kinds::mediabridge

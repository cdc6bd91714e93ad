#include "internal/dji/functions/simulation/simulation.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::simulation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace tt = tarvo::types;

// A dock whose reported position moves on every read, so a test sees which
// parts were read from it and when.
struct MovingDock {
  std::atomic<int> reads{0};
  PositionSource Source() {
    return [this] {
      const int n = ++reads;
      return property::Position{.Latitude = 10.0 + n, .Longitude = 20.0 + n, .Altitude = 30.0 + n};
    };
  }
};

struct ConfigCase {
  const char* name;
  json settings;
  std::string error;  // empty: accepted
  Config want;
};

TEST(SimulationConfigure, ReadsPositionsOnlyWithAutoStartAndChecksThem) {
  const std::vector<ConfigCase> cases = {
      {"no section", json::object(), "", {}},
      {"section not an object", {{"simulation", 5}}, "", {}},
      {"off ignores out-of-range positions", {{"simulation", {{"autoStartEnabled", false}, {"autoStartLatitude", 200}}}}, "", {}},
      {"non-boolean switch keeps off", {{"simulation", {{"autoStartEnabled", "true"}, {"autoStartLatitude", 1}}}}, "", {}},
      {"on without position uses the dock", {{"simulation", {{"autoStartEnabled", true}}}}, "", {.AutoStartEnabled = true}},
      {"bounds included",
       {{"simulation", {{"autoStartEnabled", true}, {"autoStartLatitude", 90}, {"autoStartLongitude", -180}, {"autoStartAltitude", -12.5}}}},
       "",
       {.AutoStartEnabled = true, .AutoStartLatitude = 90, .AutoStartLongitude = -180, .AutoStartAltitude = -12.5}},
      {"latitude out of range",
       {{"simulation", {{"autoStartEnabled", true}, {"autoStartLatitude", 90.5}, {"autoStartLongitude", 0}}}},
       "invalid autoStartLatitude; must be between -90 and 90", {}},
      {"longitude out of range",
       {{"simulation", {{"autoStartEnabled", true}, {"autoStartLatitude", 0}, {"autoStartLongitude", -180.01}}}},
       "invalid autoStartLongitude; must be between -180 and 180", {}},
      {"longitude alone", {{"simulation", {{"autoStartEnabled", true}, {"autoStartLongitude", 3}}}},
       "missing autoStartLatitude; latitude is required when longitude is provided", {}},
      {"latitude alone", {{"simulation", {{"autoStartEnabled", true}, {"autoStartLatitude", 3}}}},
       "missing autoStartLongitude; longitude is required when latitude is provided", {}},
      {"a text position counts as absent", {{"simulation", {{"autoStartEnabled", true}, {"autoStartLatitude", "45"}, {"autoStartLongitude", 3}}}},
       "missing autoStartLatitude; latitude is required when longitude is provided", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeComponent cmpt;
    auto cfg = Configure(cmpt, c.settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
    EXPECT_EQ(json(*cfg), json(c.want));
  }
}

TEST(SimulationConfigure, LogsWhatItFallsBackTo) {
  testing::FakeComponent none;
  ASSERT_TRUE(Configure(none, json::object()).has_value());
  EXPECT_EQ(none.Logged("no 'simulation' settings specified in agent settings; using defaults"), 1u);

  testing::FakeComponent dock;
  ASSERT_TRUE(Configure(dock, {{"simulation", {{"autoStartEnabled", true}}}}).has_value());
  EXPECT_EQ(dock.Logged("will be using Dock location"), 1u);
  EXPECT_EQ(dock.Logged("no 'autoStartAltitude' specified in agent settings; will be using Dock altitude"), 1u);
}

TEST(SimulationManager, ServiceParamsAskTheDockForEachMissingPartAtTheCall) {
  auto cmpt = std::make_shared<testing::FakeComponent>();
  MovingDock dock;
  auto m = New(Config{}, cmpt, dock.Source(), 0s);

  // Off: all zero, and the dock is not asked.
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_EQ(m->ServiceParams(), ServiceParams{});
  EXPECT_EQ(dock.reads, 0);

  // Only an altitude: latitude and longitude are the dock's, read now.
  ASSERT_TRUE(m->Enable(EnableParams{.Altitude = 5}).has_value());
  EXPECT_EQ(m->ServiceParams(), (ServiceParams{.IsEnabled = 1, .Latitude = 11, .Longitude = 22, .Altitude = 5}));
  EXPECT_EQ(dock.reads, 2);

  // A full position replaces it; an absent altitude clears the earlier one.
  ASSERT_TRUE(m->Enable(EnableParams{.Latitude = 1, .Longitude = 2, .Altitude = 3}).has_value());
  EXPECT_EQ(m->ServiceParams(), (ServiceParams{.IsEnabled = 1, .Latitude = 1, .Longitude = 2, .Altitude = 3}));
  ASSERT_TRUE(m->Enable(EnableParams{.Latitude = 1, .Longitude = 2}).has_value());
  EXPECT_EQ(m->ServiceParams(), (ServiceParams{.IsEnabled = 1, .Latitude = 1, .Longitude = 2, .Altitude = 33}));

  // Disable clears the override; enabling without one uses the dock again.
  m->Disable();
  EXPECT_EQ(m->ServiceParams(), ServiceParams{});
  ASSERT_TRUE(m->Enable(std::nullopt).has_value());
  EXPECT_EQ(m->ServiceParams(), (ServiceParams{.IsEnabled = 1, .Latitude = 14, .Longitude = 25, .Altitude = 36}));
  EXPECT_EQ(json(m->ServiceParams()).dump(), R"({"altitude":39.0,"is_enable":1,"latitude":17.0,"longitude":28.0})");
}

TEST(SimulationManager, RejectedPositionsChangeNothing) {
  struct Case {
    EnableParams params;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The checks run in this order: range of each, then the pairing.
      {{.Latitude = 90.5, .Altitude = 1}, "invalid latitude; must be between -90 and 90"},
      {{.Latitude = 91, .Longitude = 500}, "invalid latitude; must be between -90 and 90"},
      {{.Latitude = 0, .Longitude = 180.5}, "invalid longitude; must be between -180 and 180"},
      {{.Longitude = 500}, "invalid longitude; must be between -180 and 180"},
      {{.Longitude = 3}, "latitude is required when longitude is provided"},
      {{.Latitude = 3, .Altitude = 2}, "longitude is required when latitude is provided"},
  };
  for (const auto& c : cases) {
    auto cmpt = std::make_shared<testing::FakeComponent>();
    MovingDock dock;
    auto m = New(Config{.AutoStartEnabled = true, .AutoStartLatitude = -1, .AutoStartLongitude = -2, .AutoStartAltitude = -3},
                 cmpt, dock.Source(), 0s);
    auto s = m->Enable(c.params);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), c.error);
    EXPECT_EQ(m->ServiceParams(), (ServiceParams{.IsEnabled = 1, .Latitude = -1, .Longitude = -2, .Altitude = -3}));
  }
  // A rejected enable leaves an off manager off.
  auto cmpt = std::make_shared<testing::FakeComponent>();
  MovingDock dock;
  auto m = New(Config{}, cmpt, dock.Source(), 0s);
  EXPECT_FALSE(m->Enable(EnableParams{.Latitude = 3}).has_value());
  EXPECT_FALSE(m->IsEnabled());
}

// The services through the builder, and the topic sent at once after each
// change and then one period later.
TEST(SimulationManager, ServicesSwitchTheModeAndTickTheTopic) {
  ScopedManualClock clock;
  auto cmpt = std::make_shared<testing::RecordingComponent>();
  MovingDock dock;
  auto m = New(Config{}, cmpt, dock.Source(), 0s);
  TaskGroup tasks(Context::Background());
  tasks.spawn([&](const Context& c) { (void)m->Start(c); });
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return cmpt->ServiceNames().size() == 2; }, ::tarvo::testing::kTestWait));
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] {
        for (const auto& e : cmpt->AllEvents()) {
          if (e == "define simulation/isEnabled") return true;
        }
        return false;
      },
      ::tarvo::testing::kTestWait));
  EXPECT_EQ(cmpt->ServiceNames(), (std::vector<std::string>{"simulation/disable", "simulation/enable"}));

  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& [topic, value] : cmpt->Sent()) {
      if (topic == "simulation/isEnabled") out.push_back(value);
    }
    return out;
  };

  auto ok = cmpt->Call("simulation/enable", R"({"latitude":1,"longitude":2,"altitude":null})");
  EXPECT_EQ(ok.Status, tt::CallableStatusSuccess) << ok.Msg;
  EXPECT_EQ(sent(), std::vector<std::string>{"true"});
  EXPECT_EQ(m->ServiceParams(), (ServiceParams{.IsEnabled = 1, .Latitude = 1, .Longitude = 2, .Altitude = 31}));

  auto only_lat = cmpt->Call("simulation/enable", R"({"latitude":1})");
  EXPECT_EQ(only_lat.Status, tt::CallableStatusFailed);
  EXPECT_EQ(only_lat.Msg, "failed to enter simulation mode; err: longitude is required when latitude is provided");
  auto empty = cmpt->Call("simulation/enable", "");
  EXPECT_EQ(empty.Status, tt::CallableStatusFailed);
  EXPECT_EQ(empty.Msg, "failed to parse request; err: empty payload");
  EXPECT_EQ(sent().size(), 1u);  // nothing changed, nothing sent

  // Any payload of disable is ignored.
  auto off = cmpt->Call("simulation/disable", "not json");
  EXPECT_EQ(off.Status, tt::CallableStatusSuccess) << off.Msg;
  EXPECT_EQ(sent(), (std::vector<std::string>{"true", "false"}));

  // The period counts from the last tick.
  clock.Advance(999ms);
  EXPECT_EQ(sent().size(), 2u);
  clock.Advance(1ms);
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return sent().size() == 3u; }, ::tarvo::testing::kTestWait));
  EXPECT_EQ(sent().back(), "false");

  tasks.stop();
  EXPECT_TRUE(cmpt->ServiceNames().empty());
  // The two tasks undo their parts side by side; each in its own order.
  std::vector<std::string> removals;
  for (const auto& e : cmpt->AllEvents()) {
    if (e.starts_with("remove")) removals.push_back(e);
  }
  std::vector<std::string> services;
  for (const auto& e : removals) {
    if (e.starts_with("remove service")) services.push_back(e);
  }
  EXPECT_EQ(services, (std::vector<std::string>{"remove service simulation/disable", "remove service simulation/enable"}));
  EXPECT_EQ(removals.size(), 3u);
  EXPECT_NE(std::find(removals.begin(), removals.end(), "remove simulation/isEnabled"), removals.end());
}

}  // namespace
}  // namespace tarvo::dji::simulation

// The weather readings: the two tables on their own, then the manager on a
// real router over a socket without a broker, beside a real system manager
// that answers whether the aircraft is docked.
#include "internal/dji/functions/weather/weather.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/dji/shared/socket_rig_test_util.h"

namespace tarvo::dji::weather::test {
namespace {

using nlohmann::json;
using property::Value;
using tarvo::testing::Eventually;

// Calls the tables and the text functions directly, with no manager or router.
TEST(WeatherTables, DjiNumbersMapToTheirValuesAndEveryValueHasItsText) {
  EXPECT_EQ(rainfallEnums, (property::IntEnumTable<Rainfall>{
                               {0, Rainfall::kNone}, {1, Rainfall::kLight}, {2, Rainfall::kModerate},
                               {3, Rainfall::kHeavy}}));
  // The size and the loop together pin the table: nine entries, each mapped to its own number,
  // leave just 0 to 8.
  ASSERT_EQ(directionEnums.size(), 9u);
  for (const auto& [dji, direction] : directionEnums) {
    EXPECT_EQ(static_cast<std::int64_t>(direction), dji);
  }
  // A failed result becomes "error" and a value that is no string "?", so neither can pass for an
  // expected text.
  auto text = [](const Result<Value>& r) { return r ? r->Get<std::string>().value_or("?") : "error"; };
  // The index is the enum's value. The list runs one past the last enumerator, so both 0 and 5
  // must read "unknown".
  const std::vector<std::string> rain = {"unknown", "no rain", "light rain", "moderate rain", "heavy rain", "unknown"};
  for (std::size_t i = 0; i < rain.size(); ++i) {
    EXPECT_EQ(text(RainfallDescription(Value::Of(static_cast<Rainfall>(i)))), rain[i]) << i;
  }
  const std::vector<std::string> wind = {"unknown",    "north", "north east", "east", "south east",
                                         "south",      "south west", "west",   "north west", "unknown"};
  for (std::size_t i = 0; i < wind.size(); ++i) {
    EXPECT_EQ(text(DirectionDescription(Value::Of(static_cast<Direction>(i)))), wind[i]) << i;
  }
  // The other enum, a double, and an integer 1 that would have a text if the number alone counted.
  for (const auto& r : {RainfallDescription(Value::Of(Direction::kEast)), DirectionDescription(Value::Of(3.0)),
                        RainfallDescription(Value::Of(std::int64_t{1}))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(property::ErrTypeConversion));
  }
}

// Ten topics from eight properties: rainfall and wind direction each have a "/desc" beside them.
const std::vector<std::string> kTopics = {
    "weather/rainfall",          "weather/rainfall/desc",        "weather/wind/dock",
    "weather/wind/aircraft",     "weather/wind",                 "weather/wind/direction",
    "weather/wind/direction/desc", "weather/temperature/external", "weather/temperature/internal",
    "weather/humidity"};

// One weather manager with its own router and system manager. The system manager is built but not
// started, so a test chooses when its docked answer begins to follow messages.
struct Fixture : testing::SocketRig {
  Fixture() {
    system = system::New(system::Config{}, cmpt, router);
    manager = New(cmpt, router, system);
  }
  // Stops the tasks while the members still exist, since the task spawned in Start writes status
  // through this.
  ~Fixture() { tasks.stop(); }
  void Start() {
    // The manager's Start blocks until its context ends, so it needs a task. The task holds its
    // own pointer to the manager.
    tasks.spawn([m = manager, this](const Context& c) { status = m->Start(c); });
    // Defined topics do not yet mean the properties read the router: the
    // manager says it has started once every property listens.
    ASSERT_TRUE(Eventually([&] { return Started(); }));
    // Humidity is the last property the constructor adds.
    EXPECT_TRUE(Has("define weather/humidity"));
  }
  // Both fragments must stand in the same line, so that a start message of another sub-component
  // does not count.
  bool Started() const {
    for (const auto& line : cmpt->Lines()) {
      if (line.find(R"("sub-component":"weather")") != std::string::npos &&
          line.find(R"("msg":"manager started")") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Until then the system manager reads nothing: it answers "not docked".
  void StartSystem() {
    tasks.spawn([s = system](const Context& c) { (void)s->Start(c); });
    ASSERT_TRUE(Eventually([&] { return Has("define system/aircraft/isDocked"); }));
  }
  // Hides the rig's function of the same name and parses the payloads, so that tests compare JSON
  // values and not their spelling.
  std::vector<json> On(const std::string& topic) {
    std::vector<json> out;
    for (const std::string& v : SocketRig::On(topic)) {
      out.push_back(json::parse(v));
    }
    return out;
  }
  // Waits for exactly n values: a surplus value already published fails the check just as a
  // missing one does.
  bool Sees(const std::string& topic, std::size_t n) {
    return Eventually([&] { return On(topic).size() == n; });
  }

  std::shared_ptr<system::Manager> system;
  std::shared_ptr<Manager> manager;
  // Empty until the manager's Start has returned.
  std::optional<Status> status;
  // Declared last, so it is destroyed before the members its tasks use.
  TaskGroup tasks{Context::Background()};
};

// Runs each row against a fresh fixture: the getters before the first message, then one message
// from each device, then the topics and the getter.
TEST(WeatherManager, EachReadingFollowsItsOwnDeviceAndKey) {
  struct Row {
    std::vector<std::string> topics;
    bool dock;  // the device it reads
    json data;
    // Matches topics index by index. The first entry is also what the getter must return.
    std::vector<json> published;
    std::function<json(Manager&)> get;
  };
  // The data shows each conversion: rainfall 0 becomes 1, an aircraft wind of 57 becomes 5.7, and
  // a humidity text becomes a number. Enum getters turn into their numbers as JSON, so one numeric
  // comparison serves all rows.
  const std::vector<Row> rows = {
      {{"weather/rainfall", "weather/rainfall/desc"}, true, {{"rainfall", 0}}, {1, "no rain"},
       [](Manager& m) { return json(m.Rainfall()); }},
      {{"weather/wind/dock"}, true, {{"wind_speed", 4.5}}, {4.5}, [](Manager& m) { return json(m.WindSpeedDock()); }},
      {{"weather/wind/aircraft"}, false, {{"wind_speed", 57}}, {5.7},
       [](Manager& m) { return json(m.WindSpeedAircraft()); }},
      {{"weather/wind/direction", "weather/wind/direction/desc"}, false, {{"wind_direction", 3}}, {3, "east"},
       [](Manager& m) { return json(m.WindDirection()); }},
      {{"weather/temperature/external"}, true, {{"environment_temperature", -4.5}}, {-4.5},
       [](Manager& m) { return json(m.TemperatureExternal()); }},
      {{"weather/temperature/internal"}, true, {{"temperature", 31}}, {31.0},
       [](Manager& m) { return json(m.TemperatureInternal()); }},
      {{"weather/humidity"}, true, {{"humidity", "55.5"}}, {55.5}, [](Manager& m) { return json(m.Humidity()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.topics[0]);
    // Two properties read "wind_speed": each row has a manager of its own.
    Fixture f;
    EXPECT_EQ(f.manager->Rainfall(), Rainfall::kUnknown);
    EXPECT_EQ(f.manager->WindDirection(), Direction::kUnknown);
    for (double v : {f.manager->WindSpeed(), f.manager->WindSpeedDock(), f.manager->WindSpeedAircraft(),
                     f.manager->TemperatureExternal(), f.manager->TemperatureInternal(), f.manager->Humidity()}) {
      EXPECT_EQ(v, 0.0);
    }
    f.Start();
    // The other device's message first: it is dropped, so one value only.
    if (row.dock) {
      f.Aircraft(row.data);
      f.Dock(row.data);
    } else {
      f.Dock(row.data);
      f.Aircraft(row.data);
    }
    for (std::size_t i = 0; i < row.topics.size(); ++i) {
      ASSERT_TRUE(f.Sees(row.topics[i], 1));
      const json got = f.On(row.topics[i])[0];
      // Floats get a tolerance because a scaled value such as 57 * 0.1 need not be the same double
      // as the literal. Enum numbers and texts must match exactly.
      if (got.is_number_float()) {
        EXPECT_NEAR(got.get<double>(), row.published[i].get<double>(), 1e-9);
      } else {
        EXPECT_EQ(got, row.published[i]);
      }
    }
    const json got = row.get(*f.manager);
    EXPECT_NEAR(got.get<double>(), row.published[0].get<double>(), 1e-9);
    // The other device's message carried the same key, yet it must not count as a failed reading.
    EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 0u);
  }
}

TEST(WeatherManager, BadReadingsAreLoggedAndUnknownOnesDroppedSilently) {
  Fixture f;
  f.Start();
  std::size_t logged = 0;
  // Waits for the running total before the next message goes out, so each failure can be tied to
  // the message that caused it.
  auto expect_logged = [&](const char* what) {
    ++logged;
    EXPECT_TRUE(Eventually([&] { return f.cmpt->Logged("failed to ingest data") == logged; })) << what;
  };
  // No expect_logged follows: this value is dropped without a log line. Had it been logged, the
  // total compared further down would be too high.
  f.Dock({{"rainfall", 65535}});
  f.Dock({{"rainfall", 4}});
  expect_logged("rainfall 4");
  f.Aircraft({{"wind_direction", 9}});
  expect_logged("direction 9");
  f.Aircraft({{"wind_direction", 65535}});
  // The wind reader does not convert texts, so "57" fails although it spells a number.
  f.Aircraft({{"wind_speed", "57"}});
  expect_logged("an aircraft wind as a text");
  f.Aircraft({{"wind_speed", true}});
  expect_logged("an aircraft wind as a boolean");
  f.Dock({{"humidity", nullptr}});
  expect_logged("a null humidity");
  // Good readings after the bad ones show that the properties still work.
  f.Dock({{"rainfall", 3}});
  // A direction of 0 is a reading like the others, and 20 tenths give 2.0.
  f.Aircraft({{"wind_direction", 0}, {"wind_speed", 20}});
  ASSERT_TRUE(f.Sees("weather/rainfall/desc", 1));
  ASSERT_TRUE(f.Sees("weather/wind/direction/desc", 1));
  ASSERT_TRUE(f.Sees("weather/wind/aircraft", 1));
  // Exactly one value, the 4 made from the dock's 3: the earlier bad readings published nothing.
  EXPECT_EQ(f.On("weather/rainfall"), (std::vector<json>{4}));
  EXPECT_EQ(f.On("weather/rainfall/desc"), (std::vector<json>{"heavy rain"}));
  EXPECT_EQ(f.On("weather/wind/direction"), (std::vector<json>{0}));
  EXPECT_EQ(f.On("weather/wind/direction/desc"), (std::vector<json>{"unknown"}));
  EXPECT_NEAR(f.On("weather/wind/aircraft")[0].get<double>(), 2.0, 1e-9);
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), logged) << "the 65535 readings were silent";

  // The dock's wind as a text is a reading of its own, but not of the
  // combined value.
  f.Dock({{"wind_speed", "4.5"}});
  ASSERT_TRUE(f.Sees("weather/wind/dock", 1));
  EXPECT_EQ(f.On("weather/wind/dock")[0], 4.5);
  expect_logged("a combined wind from a text");
  // The refused text leaves the combined value without a first reading, so the getter still gives
  // its fallback.
  EXPECT_TRUE(f.On("weather/wind").empty());
  EXPECT_EQ(f.manager->WindSpeed(), 0.0);
}

// Follows one manager through a series of messages, so each expected value depends on the aircraft
// speed and the docked flag left by the steps before.
TEST(WeatherManager, TheCombinedWindIsTheDocksWhileDockedElseTheGreater) {
  Fixture f;
  f.Start();
  // Returns the n-th combined value once it is there, or -1.0, which equals no expected speed,
  // when the count is wrong.
  auto wind = [&](std::size_t n) {
    EXPECT_TRUE(f.Sees("weather/wind", n));
    const auto values = f.On("weather/wind");
    return values.size() == n ? values.back().get<double>() : -1.0;
  };
  // No aircraft report yet: the dock's value.
  f.Dock({{"wind_speed", 2.5}});
  EXPECT_EQ(wind(1), 2.5);

  f.Aircraft({{"wind_speed", 57}});
  // The aircraft's property must hold the new speed before the dock's message is sent, because the
  // combined reader looks it up while handling that message.
  ASSERT_TRUE(f.Sees("weather/wind/aircraft", 1));
  f.Dock({{"wind_speed", 4.0}});
  EXPECT_NEAR(wind(2), 5.7, 1e-9);
  f.Dock({{"wind_speed", 4.0}});
  EXPECT_NEAR(wind(3), 5.7, 1e-9) << "a repeat is sent again";
  // The system manager has read nothing and says "not docked"; the message
  // that docks the aircraft says otherwise and wins.
  f.Dock({{"wind_speed", 4.0}, {"drone_in_dock", 1}});
  // The aircraft's 5.7 is still stored, so 4.0 shows that the flag in the message was used.
  EXPECT_EQ(wind(4), 4.0);
  f.Dock({{"wind_speed", 4.0}, {"drone_in_dock", 0}});
  EXPECT_NEAR(wind(5), 5.7, 1e-9);
  // The system manager has not been started, so the flags above never reached it and decided only
  // through the message.
  EXPECT_FALSE(f.system->AircraftIsDocked());

  // Equal or smaller: the dock's.
  f.Aircraft({{"wind_speed", 40}});
  // 40 tenths equal the dock's 4.0, and the 30 that follows is below it.
  ASSERT_TRUE(f.Sees("weather/wind/aircraft", 2));
  f.Dock({{"wind_speed", 4.0}});
  EXPECT_EQ(wind(6), 4.0);
  f.Aircraft({{"wind_speed", 30}});
  ASSERT_TRUE(f.Sees("weather/wind/aircraft", 3));
  f.Dock({{"wind_speed", 4.0}});
  EXPECT_EQ(wind(7), 4.0);
  // A new aircraft reading alone does not change the combined value.
  f.Aircraft({{"wind_speed", 90}});
  ASSERT_TRUE(f.Sees("weather/wind/aircraft", 4));
  // Still the seven values from the dock's messages, though the aircraft now reads 9.0.
  EXPECT_EQ(f.On("weather/wind").size(), 7u);
  EXPECT_EQ(f.manager->WindSpeed(), 4.0);

  // Without a flag in the message the system manager's answer counts.
  f.StartSystem();
  // Carries no "wind_speed", so it adds no combined value and the next one is the eighth.
  f.Dock({{"drone_in_dock", 1}});
  ASSERT_TRUE(Eventually([&] { return f.system->AircraftIsDocked(); }));
  f.Dock({{"wind_speed", 4.0}});
  // The aircraft's stored 9.0 is greater, so 4.0 can only come from the system manager's docked
  // answer.
  EXPECT_EQ(wind(8), 4.0);
  EXPECT_EQ(f.manager->WindSpeed(), 4.0);
}

TEST(WeatherManager, StartReturnsOnlyOnceEveryPropertyHasStoppedAndRemovedItsTopics) {
  Fixture f;
  // A fatal failure inside a helper leaves only the helper. The macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(testing::ExpectRunDefinesThenRemoves(f, kTopics));
}

}  // namespace
}  // namespace tarvo::dji::weather::test

/*
 * Tests the alert parser on its own, then the running manager against a fake component, a fake
 * router and a manual clock. The fixture starts the manager on a background task and waits until
 * its subscription and topic exist. A test then delivers dock events through the router or moves
 * the clock, and reads what the component was sent.
 */
#include "internal/dji/functions/airsense/airsense.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::airsense {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;

// One alert in DJI's keys. The two enumerations default to codes the parser accepts, so a refusal
// case changes just the one it is about.
json Alert(const std::string& icao, int altitude_type = 0, int trend = 0) {
  return {{"icao", icao},          {"warning_level", 3}, {"latitude", 22.5},        {"longitude", 113.9},
          {"altitude", 1200.5},    {"altitude_type", altitude_type}, {"heading", 270.25},
          {"relative_altitude", 150}, {"vert_trend", trend}, {"distance", 2000}};
}

TEST(AirsenseForms, EveryFieldPassesThroughUnderItsOwnKey) {
  const auto alerts = ParseAlerts(json::array({Alert("ABC123", 1, 2)}).dump());
  ASSERT_TRUE(alerts.has_value()) << alerts.error().what();
  // Compared as parsed JSON, so key order plays no part here. Altitude type 1 has to come out as
  // "amsl" and trend 2 as "decrease".
  EXPECT_EQ(json(*alerts),
            json::parse(R"([{"icao":"ABC123","level":3,"latitude":22.5,"longitude":113.9,"altitude":1200.5,"altitudeType":"amsl",)"
            R"("heading":270.25,"verticalDistance":150.0,"verticalTrend":"decrease","horizontalDistance":2000.0}])"));

  struct Case {
    const char* name;
    std::string data;
    // Null where any error will do and no particular kind is expected.
    const ErrorKind* kind;
  };
  for (const auto& c : std::vector<Case>{{"altitude type 2", json::array({Alert("A", 2)}).dump(), &ErrUnknownAltitudeType},
                                         {"vertical trend 3", json::array({Alert("A", 0, 3)}).dump(), &ErrUnknownVerticalTrend},
                                         {"vertical trend -1", json::array({Alert("A", 0, -1)}).dump(), &ErrUnknownVerticalTrend},
                                         {"an object", json{{"icao", "A"}}.dump(), nullptr},
                                         {"an element that is no object", "[1]", nullptr},
                                         {"a distance as text", R"([{"distance":"far"}])", nullptr},
                                         {"not JSON", "[", nullptr}}) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseAlerts(c.data);
    ASSERT_FALSE(parsed.has_value());
    if (c.kind != nullptr) {
      EXPECT_TRUE(parsed.error().is(*c.kind)) << parsed.error().what();
    }
  }
}

class AirsenseManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start blocks until its context ends, hence the task. Without the two waits a test could
    // deliver an event before there is a subscriber for it.
    manager_ = New(cmpt_, router_);
    tasks_.spawn([m = manager_](const Context& c) { (void)m->Start(c); });
    ASSERT_TRUE(Eventually([&] { return router_->Subscriptions().size() == 1; }));
    ASSERT_TRUE(Eventually([&] { return cmpt_->Events().size() == 1; }));
  }
  void TearDown() override { tasks_.stop(); }

  std::vector<json> Sent() {
    std::vector<json> out;
    for (const auto& [t, v] : cmpt_->Sent()) {
      if (t == "airsense") {
        out.push_back(json::parse(v));
      }
    }
    return out;
  }
  void Deliver(const json& data) {
    // The count of 1 shows that exactly one subscription took the event.
    ASSERT_EQ(router_->DeliverEvent(true, types::EventType::kAirsenseWarning, data.dump()), 1u);
  }

  // Declared first, so the manual clock is in place before the manager is built and outlives the
  // task group.
  ScopedManualClock clock_;
  std::shared_ptr<testing::FakeComponent> cmpt_ = std::make_shared<testing::FakeComponent>();
  std::shared_ptr<testing::FakeRouter> router_ = std::make_shared<testing::FakeRouter>();
  std::shared_ptr<Manager> manager_;
  TaskGroup tasks_{Context::Background()};
};

TEST_F(AirsenseManager, OnlyTheDocksWarningsAreFollowed) {
  EXPECT_TRUE(router_->Subscriptions().front().starts_with("dock event 7 ")) << router_->Subscriptions().front();
  EXPECT_EQ(router_->DeliverEvent(false, types::EventType::kAirsenseWarning, "[]"), 0u);
}

TEST_F(AirsenseManager, TheListIsSentEverySecondAndAtOnceWhenAnEventReplacesIt) {
  // The sender arms its period once it has defined its topic, a moment after.
  for (int i = 0; i < 50 && Sent().empty(); ++i) {
    // An advance made before the sender waits on the clock may be lost, so the step is repeated.
    // The loop ends at the first send, or after 50 rounds of up to 100 ms, about 5 seconds.
    clock_.Advance(1s);
    (void)Eventually([&] { return !Sent().empty(); }, 100ms);
  }
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent().back().dump(), "[]");

  // Two alerts of one aircraft are both kept.
  Deliver(json::array({Alert("ABC123"), Alert("ABC123", 1)}));
  ASSERT_EQ(Sent().size(), 2u) << "sent at once, on the event's own task";
  EXPECT_EQ(Sent().back().size(), 2u);
  EXPECT_EQ(Sent().back()[0]["verticalDistance"], 150);
  EXPECT_EQ(Sent().back()[0]["horizontalDistance"], 2000);
  // The keys go out in the form's order.
  const std::string text = cmpt_->Sent().back().second;
  // Checked on the raw text, because parsing into json sorts the keys. rfind from position 0
  // matches at the start alone, which makes it a prefix test.
  EXPECT_EQ(text.rfind(R"([{"icao":"ABC123","level":3,"latitude":22.5,"longitude":113.9,"altitude":1200.5,)"
                       R"("altitudeType":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("heading":270.25,"verticalDistance":150.0,"verticalTrend":)"), std::string::npos) << text;

  // A refused event keeps the list, still sent every second.
  Deliver(json::array({Alert("XYZ", 0, 3)}));
  EXPECT_EQ(cmpt_->Logged("failed to unmarshal airsense event"), 1u);
  // Still one periodic send and one event send. The next second brings the third, again with both
  // earlier alerts.
  EXPECT_EQ(Sent().size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 3; }));
  EXPECT_EQ(Sent().back().size(), 2u);

  Deliver(json::array());
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent().back().dump(), "[]");
  EXPECT_TRUE(manager_->ListAlerts().empty());
}

TEST_F(AirsenseManager, EndingRemovesTheTopicAndTheSubscription) {
  tasks_.stop();
  // Checked without waiting: the manager must have undone both by the time stop returns. TearDown
  // then calls stop a second time.
  EXPECT_TRUE(router_->Subscriptions().empty());
  EXPECT_EQ(cmpt_->Events().back(), "remove airsense");
}

}  // namespace
}  // namespace tarvo::dji::airsense

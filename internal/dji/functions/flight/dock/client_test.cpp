// The flight client: the take-off request's JSON, the lenient decoding of
// the progress events, and a listener's one subscription.
#include "internal/dji/functions/flight/dock/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::flight::dock {
namespace {

using nlohmann::json;

// Records the subscriptions and hands the last handler to the test.
class RecordingRouter final : public named::router::Router {
 public:
  // Stores the method and the data as one string, so a test can check both by prefix. The reply is
  // an empty object.
  Result<std::string> CallService(const Context&, std::string_view method, const std::string& data) override {
    const core::MutexLock lock(mu);
    calls.push_back(std::string(method) + " " + data);
    return std::string("{}");
  }
  tarvo::Status SubscribeDockEvent(std::string_view method, const std::string& id,
                            std::function<void(const std::string&)> cb) override {
    const core::MutexLock lock(mu);
    calls.push_back("subscribe " + std::string(method) + " " + id);
    // A new subscription replaces the handler, and unsubscribing does not clear it.
    handler = std::move(cb);
    return Ok();
  }
  tarvo::Status UnsubscribeDockEvent(std::string_view method, const std::string& id) override {
    const core::MutexLock lock(mu);
    calls.push_back("unsubscribe " + std::string(method) + " " + id);
    return Ok();
  }
  core::Mutex mu;
  std::vector<std::string> calls TARVO_GUARDED_BY(mu);
  std::function<void(const std::string&)> handler TARVO_GUARDED_BY(mu);
};

TEST(FlightClient, TheTakeOffRequestKeepsTheDocksKeyOrder) {
  // The fields left out take their defaults. The number types show in the text: a double 1 is
  // written 1.0, an int32 0 is written 0.
  TakeOffParameters p{.TargetLatitude = 1, .TargetLongitude = 2, .TargetAltitude = 3, .FlightId = "F"};
  EXPECT_EQ(Encode(p),
            R"({"target_latitude":1.0,"target_longitude":2.0,"target_height":3.0,"security_takeoff_height":0.0,)"
            R"("rth_altitude":0,"rth_mode":0,"rc_lost_action":0,"commander_mode_lost_action":0,)"
            R"("commander_flight_height":0.0,"commander_flight_mode":0,"flight_id":"F","max_speed":0,)"
            R"("simulate_mission":null,"flight_safety_advance_check":false})");
  p.Simulation = SimulationParameters{.IsEnabled = 1, .Latitude = 5};
  EXPECT_NE(Encode(p).find(R"("simulate_mission":{"is_enable":1,"latitude":5.0,"longitude":0.0,"altitude":0.0})"),
            std::string::npos);

  auto router = std::make_shared<RecordingRouter>();
  client c;
  c.router = router;
  ASSERT_TRUE(c.CallTakeOff(Context::Background(), p).has_value());
  // The members are guarded by mu, so the lock is needed even though no other thread is running
  // here.
  const core::MutexLock lock(router->mu);
  ASSERT_EQ(router->calls.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(router->calls[0].rfind("takeoff_to_point {\"target_latitude\"", 0), 0u) << router->calls[0];
}

TEST(FlightClient, EventsDecodeLeniently) {
  // The result is missing and reads as 0, and the unknown key "extra" is ignored.
  auto e = DecodeTakeOffProgress(R"({"status":"task_ready","flight_id":"F","extra":1})");
  ASSERT_TRUE(e.has_value()) << e.error().what();
  EXPECT_EQ(e->Status.Value(), "task_ready");
  EXPECT_EQ(e->Result.Value(), 0);
  EXPECT_TRUE(e->PlannedPathPoints.empty());
  auto f = DecodeFlyToPointProgress(
      R"({"fly_to_id":"T","result":514303,"planned_path_points":[{"latitude":1,"longitude":2,"height":3}]})");
  ASSERT_TRUE(f.has_value()) << f.error().what();
  EXPECT_EQ(f->Result.Message().first, "network error; disconnected");
  ASSERT_EQ(f->PlannedPathPoints.size(), 1u);
  EXPECT_EQ(f->PlannedPathPoints[0].Height, 3);
  // A number sent as text and a list in place of the object each fail the whole decode instead of
  // giving zeros.
  EXPECT_FALSE(DecodeTakeOffProgress(R"({"result":"0"})").has_value()) << "a result as text";
  EXPECT_FALSE(DecodeFlyToPointProgress("[]").has_value());
}

TEST(FlightClient, AListenerHoldsOneSubscriptionAndDropsWhatDoesNotDecode) {
  auto router = std::make_shared<RecordingRouter>();
  client c;
  c.router = router;
  tarvo::dji::testing::FakeComponent cmpt;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> heard;
  // The listener blocks until its context ends, so it needs a thread of its own.
  std::jthread listen([&, ctx = ctx] {
    EXPECT_TRUE(c.ListenTakeOffProgress(ctx, cmpt.GetLogger("flight"), [&](const TakeOffProgressEvent& e) {
                   heard.push_back(e.FlightId);
                 }).has_value());
  });
  std::function<void(const std::string&)> handler;
  // The subscription happens on the other thread, so the handler is polled for and copied under
  // the lock. It is then called without the lock, on this thread.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    const core::MutexLock lock(router->mu);
    handler = router->handler;
    return handler != nullptr;
  }));
  // The middle event has a number for flight_id, so it is logged once and dropped, while the one
  // after it still arrives.
  handler(R"({"flight_id":"F1"})");
  handler(R"({"flight_id":1})");
  handler(R"({"flight_id":"F2"})");
  cancel();
  // Joining first makes sure that the unsubscribe has been recorded before the calls are read.
  listen.join();
  EXPECT_EQ(heard, (std::vector<std::string>{"F1", "F2"}));
  EXPECT_EQ(cmpt.Logged("failed to unmarshal take off progress event"), 1u);
  {
    const core::MutexLock lock(router->mu);
    ASSERT_EQ(router->calls.size(), 2u);
    // The first call reads "subscribe takeoff_to_point_progress" and then the id, so the text
    // after the last space is the id: 36 characters, the usual length of a UUID's text.
    const std::string id = router->calls[0].substr(router->calls[0].rfind(' ') + 1);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(router->calls[1], "unsubscribe takeoff_to_point_progress " + id);
  }

  // An ended context: subscribed and removed at once.
  client d;
  d.router = router;
  EXPECT_TRUE(d.ListenFlyToPointProgress(ctx, cmpt.GetLogger("flight"), [](const FlyToPointProgressEvent&) {})
                  .has_value());
  const core::MutexLock lock(router->mu);
  // Two calls from the first listener and two from this one.
  EXPECT_EQ(router->calls.size(), 4u);
}

}  // namespace
}  // namespace tarvo::dji::flight::dock

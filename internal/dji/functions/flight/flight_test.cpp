// The flight manager on a real router over a socket without a broker, with
// the real dock system and simulation managers and a dock that answers every
// service and property set: the settings, "flight/isFlying", take-off,
// fly-to, return to home, the distance-limit setting and the progress
// telemetries.
#include "internal/dji/functions/flight/flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/flight/watch.h"
#include "internal/dji/messaging/named/helpers/helpers.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "internal/dji/shared/socket_rig_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji::flight {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using properties::AircraftState;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

// Records what the flight manager hands over and refuses an empty file.
class FakeAreas final : public areas::Manager {
 public:
  Result<bool> FileExists(const Context&, const std::string&) override { return Fail("no store"); }
  Result<areas::Areas> GetAreas(const Context&, const std::string&) override { return Fail("no store"); }
  Result<std::string> GetAreasFile(const Context&, const std::string&) override { return Fail("no store"); }
  Result<areas::Areas> GetAreasUrl(const Context&, const std::string&) override { return Fail("no store"); }
  Result<areas::Areas> GetCurrentAreas(const Context&) override { return Fail("no store"); }
  std::string GetCurrentFlightId() override { return ""; }
  Result<std::string> LookupLatestFlightIdWithAreas(const Context&) override { return Fail("no store"); }
  // The flight is recorded before the file is checked, so a refused file still leaves its flight
  // id in the list.
  Status ProcessAndSetAreas(const Context&, const std::string& flightId, areas::File* file) override {
    const core::MutexLock lock(mu);
    flights.push_back(flightId);
    // A file is accepted with either member set: Data "{}" without an MD5 passes and gets the MD5
    // "computed", written back into the caller's file.
    if (file->MD5.empty() && file->Data.empty()) {
      return Fail("custom flight areas must have either MD5 or data");
    }
    if (file->MD5.empty()) {
      file->MD5 = "computed";
    }
    return Ok();
  }
  Status SetAreas(const Context&, const std::string&, const areas::File*) override { return Fail("no store"); }
  Status Start(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  Result<std::string> StoreAreas(const Context&, const std::string&) override { return Fail("no store"); }
  std::vector<std::string> Flights() {
    const core::MutexLock lock(mu);
    return flights;
  }

 private:
  core::Mutex mu;
  std::vector<std::string> flights TARVO_GUARDED_BY(mu);
};

// One message the agent published to the dock.
struct Sent {
  std::string topic;
  std::string method;
  // Parsed into the plain json type, which sorts its keys, so this member serves checks of values
  // and dataText serves checks of order.
  json data;
  std::string dataText;  // the data as sent, keys in their order
};

// The rig of a test: real system, simulation and flight managers on one router, a thread that
// plays the dock, and a record of what was sent to it. A test calls Start, brings a state about
// with reports and events, and then checks the record. The manual clock is the first base, so it
// is in place before anything else is built and goes away last.
struct Fixture : testing::ManualClockFirst, testing::SocketRig {
  explicit Fixture(json settings = json::object()) {
    // The order follows the dependencies: the simulation manager needs sys, and the flight manager
    // needs both. The dock thread starts last because RunDock uses the socket and the members
    // under mu.
    sys = system::New(system::Config{}, cmpt, router);
    sim = simulation::New(simulation::Config{}, cmpt, sys, 1s);
    auto c = std::make_shared<dock::client>();
    c->router = named::helpers::WrapRouter(router);
    mgr = New(Configure(*cmpt, settings), cmpt, router, c, sys, sim, areas);
    dock = std::jthread([this](std::stop_token stop) { RunDock(stop); });
  }
  ~Fixture() {
    // The managers are stopped while the dock still answers, so a request sent on the way out can
    // get its reply. Only then is the dock thread told to end.
    tasks.stop();
    dock.request_stop();
  }
  void Start() {
    tasks.spawn([s = sys](const Context& c) { (void)s->Start(c); });
    tasks.spawn([m = mgr](const Context& c) { (void)m->Start(c); });
    // Services are registered on the managers' own tasks, some time after the spawn. Waiting for
    // these three names keeps a test from going on before the flight manager has got that far.
    ASSERT_TRUE(Eventually([&] {
      const auto names = cmpt->ServiceNames();
      return std::find(names.begin(), names.end(), "flight/flyTo") != names.end() &&
             std::find(names.begin(), names.end(), "flight/distanceLimit/horizontal/off") != names.end() &&
             std::find(names.begin(), names.end(), "flight/strobe/off") != names.end();
    }));
  }
  // The dock answers every service with its method's result (0 unless set)
  // and every property set with success.
  void RunDock(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The wait is bounded at 50 ms so that a stop request is noticed even when nothing is
      // published.
      auto p = socket.NextPublishedText(50ms);
      if (!p) {
        continue;
      }
      const std::string& topic = p->first;
      const json msg = json::parse(p->second);
      // A second parse, because msg has its keys sorted. Dumping the ordered form gives the data
      // with its keys as they were sent.
      const auto ordered = nlohmann::ordered_json::parse(p->second);
      Sent s{topic, msg.value("method", ""), msg.value("data", json()),
             ordered.contains("data") ? ordered["data"].dump() : std::string()};
      int result = 0;
      {
        // The message is recorded before the reply goes out, so a test that sees an answered call
        // return also finds its request in the record. The lock ends before Deliver.
        const core::MutexLock lock(mu);
        sent.push_back(s);
        if (auto it = results.find(s.method); it != results.end()) {
          result = it->second;
        }
        // Recorded but not answered: the caller meets only silence, which lets a test cancel a
        // call that still waits for its reply.
        if (unanswered.contains(s.method)) {
          continue;
        }
      }
      if (topic == "thing/product/D/services") {
        socket.Deliver("thing/product/D/services_reply", {{"tid", msg["tid"]},
                                                          {"bid", msg["bid"]},
                                                          {"gateway", "D"},
                                                          {"method", s.method},
                                                          {"data", {{"result", result}}}});
      } else if (topic == "thing/product/D/property/set") {
        // The reply mirrors the request with a result in place of each value:
        // {"commander_flight_height":30} becomes {"commander_flight_height":{"result":0}}, and
        // {"distance_limit_status":{"state":0}} becomes
        // {"distance_limit_status":{"state":{"result":0}}}.
        json reply = s.data;
        for (auto& [key, inner] : reply.items()) {
          if (inner.is_object()) {
            for (auto& [field, value] : inner.items()) {
              value = {{"result", 0}};
            }
          } else {
            inner = {{"result", 0}};
          }
        }
        socket.Deliver("thing/product/D/property/set_reply",
                       {{"tid", msg["tid"]}, {"bid", msg["bid"]}, {"gateway", "D"}, {"data", reply}});
      }
    }
  }
  // Covers the whole test, not just the time since the last call, so the sizes a test expects grow
  // with each operation.
  std::vector<Sent> SentTo(const std::string& method) {
    const core::MutexLock lock(mu);
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.method == method) {
        out.push_back(s);
      }
    }
    return out;
  }
  std::vector<json> PropertySets() {
    const core::MutexLock lock(mu);
    std::vector<json> out;
    for (const auto& s : sent) {
      if (s.topic == "thing/product/D/property/set") {
        out.push_back(s.data);
      }
    }
    return out;
  }
  std::size_t SentCount() {
    const core::MutexLock lock(mu);
    return sent.size();
  }
  void Refuse(const std::string& method, int result) {
    const core::MutexLock lock(mu);
    results[method] = result;
  }
  // The dock takes the method's requests and never replies to them.
  void LeaveUnanswered(const std::string& method) {
    const core::MutexLock lock(mu);
    unanswered.insert(method);
  }
  void Event(const std::string& method, json data) {
    socket.Deliver("thing/product/D/events",
                   {{"tid", "e"}, {"bid", "b"}, {"gateway", "D"}, {"method", method}, {"data", std::move(data)}});
  }
  // The dock reports the docked aircraft at this position.
  void Docked() {
    // Sent until read: the system manager's properties start on their own task.
    ASSERT_TRUE(Eventually([&] {
      Dock({{"drone_in_dock", 1}, {"latitude", 22.5}, {"longitude", 113.9}, {"height", 40.0}});
      // Each round sends once and then waits up to 100 ms for the effect. The altitude is checked
      // along with the docked flag because take-off heights are computed from it.
      return Eventually([&] { return sys->AircraftIsDocked() && sys->Position().Altitude == 40.0; }, 100ms);
    }));
  }

  std::shared_ptr<system::Manager> sys;
  std::shared_ptr<simulation::Manager> sim;
  std::shared_ptr<FakeAreas> areas = std::make_shared<FakeAreas>();
  std::shared_ptr<Manager> mgr;
  core::Mutex mu;
  std::vector<Sent> sent TARVO_GUARDED_BY(mu);
  std::map<std::string, int> results TARVO_GUARDED_BY(mu);
  std::set<std::string> unanswered TARVO_GUARDED_BY(mu);
  TaskGroup tasks{Context::Background()};
  // Declared last and so destroyed first: its destructor joins the thread before the record and
  // the lock that RunDock uses go away.
  std::jthread dock;
};

// An operation run on a thread of its own with a context the test cancels.
struct Running {
  template <class F>
  explicit Running(F op) {
    // The pair goes into members because the test cancels through the object and the thread reads
    // ctx from it. Both are set before the thread starts.
    auto [c, cancel_fn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
    thread = std::jthread([this, op = std::move(op)] {
      // The operation runs without the lock, so Done can be polled meanwhile. The result and the
      // done flag are then set together under it.
      Status s = op(ctx);
      const core::MutexLock lock(mu);
      result = std::move(s);
      done = true;
    });
  }
  bool Done() {
    const core::MutexLock lock(mu);
    return done;
  }
  Status Wait() {
    // Wait works once only, since the thread is no longer joinable after the first join. The test
    // must first bring about the end of the operation, or this blocks.
    thread.join();
    const core::MutexLock lock(mu);
    return result;
  }
  Context ctx = Context::Background();
  CancelFunc cancel;
  core::Mutex mu;
  bool done TARVO_GUARDED_BY(mu) = false;
  Status result TARVO_GUARDED_BY(mu) = Ok();
  // Declared last so that it is joined before the context, the lock and the result are destroyed,
  // all of which the thread uses.
  std::jthread thread;
};

std::string Text(const Status& s) { return s ? "ok" : s.error().what(); }

TEST(FlightConfig, SettingsAndTheirDefaults) {
  testing::RecordingComponent cmpt;
  EXPECT_FALSE(Configure(cmpt, json::object()).DistanceLimitHorizontalIsOn.has_value());
  EXPECT_EQ(cmpt.Logged("no 'flight' settings specified in agent settings; using defaults"), 1u);
  EXPECT_FALSE(Configure(cmpt, {{"flight", {{"limitDistance", "yes"}}}}).DistanceLimitHorizontalIsOn.has_value());
  EXPECT_EQ(cmpt.Logged("invalid 'limitDistance' specified in agent settings; ignoring"), 1u);
  // false is a wanted state of its own and must not be read as "no setting", so the optional has
  // to hold a value.
  EXPECT_EQ(Configure(cmpt, {{"flight", {{"limitDistance", false}}}}).DistanceLimitHorizontalIsOn, false);
  EXPECT_FALSE(Configure(cmpt, {{"flight", json::object()}}).DistanceLimitHorizontalIsOn.has_value());
  EXPECT_EQ(cmpt.Logged("invalid 'limitDistance' specified in agent settings; ignoring"), 1u) << "absent: silent";
  EXPECT_FALSE(Configure(cmpt, {{"flight", {{"limitDistance", nullptr}}}}).DistanceLimitHorizontalIsOn.has_value());
  EXPECT_EQ(cmpt.Logged("invalid 'limitDistance' specified in agent settings; ignoring"), 2u) << "null: a bad value";
}

// A progress event's result beyond its range is refused, never wrapped
// into another code (2^32 would read as 0, a success).
TEST(FlightProgress, AResultBeyondItsRangeIsRefused) {
  testing::FakeComponent cmpt;
  const auto log = cmpt.GetLogger("flight");
  auto ok = internal::ParseToPointProgress(log, R"({"flight_id":"F","status":"task_finish","result":0})", "flight_id", "F");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  // Cut to 32 bits, 4294967296 would become 0 and -2147483649, one below the lowest value, would
  // become 2147483647.
  for (const char* beyond : {R"({"flight_id":"F","status":"task_finish","result":4294967296})",
                             R"({"flight_id":"F","status":"task_finish","result":-2147483649})"}) {
    auto refused = internal::ParseToPointProgress(log, beyond, "flight_id", "F");
    ASSERT_FALSE(refused.has_value()) << beyond;
    EXPECT_NE(refused.error().what().find("range"), std::string::npos) << refused.error().what();
  }
}

// A source handing on progress that nobody takes holds the watch only until
// the watch ends: its end cancels the hand-over, then waits for the source.
TEST(FlightWatch, EndsWhileASourceWaitsToHandOnProgress) {
  struct Step final : integration::Progress {
    Status Error() const override { return Ok(); }
    bool IsLast() const override { return false; }
    std::string Print() const override { return "step"; }
  };
  auto progress = std::make_shared<Channel<integration::ProgressPtr>>(0);  // nobody takes from it
  auto watch = std::make_unique<internal::Watch>(Context::Background(), logging::Nop(), progress);
  std::atomic<bool> handing{false};
  std::atomic<bool> returned{false};
  // The source locks its weak pointer for the length of the hand-over, so the watch's end has to
  // wait for it. The returned flag is set after that pointer has been let go.
  std::jthread source([weak = watch->GetWeak(), &handing, &returned] {
    if (auto w = weak.lock()) {
      handing = true;
      w->Offer(std::make_shared<Step>());
    }
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return handing.load(); }));
  // If the end waited for the source without first cancelling the hand-over, the two would wait
  // for each other and the test would hang here.
  watch.reset();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
}

TEST(FlightIsFlying, ByStateAndForTheUnknownStateByTheDock) {
  struct Row {
    AircraftState state;
    bool docked;
    bool flying;
  };
  // The docked flag matters only for kUnknown: the first two rows differ in it alone and give
  // opposite answers, while kManualFlight counts as flying even when docked. AircraftState{40}
  // tries a value given as a bare number, which must not count as flying.
  for (const Row& r : std::vector<Row>{{AircraftState::kUnknown, false, true},
                                       {AircraftState::kUnknown, true, false},
                                       {AircraftState::kStandby, false, false},
                                       {AircraftState::kTakeoffPreparationFinished, false, false},
                                       {AircraftState::kManualFlight, true, true},
                                       {AircraftState::kThreeBladedLanding, false, true},
                                       {AircraftState::kFirmwareUpgrading, false, false},
                                       {AircraftState::kNoConnection, false, false},
                                       {AircraftState::kVirtualStick, false, true},
                                       {AircraftState::kDockAddressSelection, false, false},
                                       {AircraftState::kPoi, false, true},
                                       {AircraftState{40}, false, false}}) {
    EXPECT_EQ(IsFlyingIn(r.state, r.docked), r.flying) << static_cast<int>(r.state) << " docked " << r.docked;
  }
}

TEST(FlightManager, IsFlyingIsPublishedEverySecond) {
  Fixture f;
  f.Start();
  EXPECT_TRUE(f.On("flight/isFlying").empty()) << "nothing before the first tick";
  f.Aircraft({{"mode_code", 16}});
  // The tick publishes the state it finds, so the report must have been taken in before the clock
  // moves. Otherwise the first message could still tell of the state before it.
  ASSERT_TRUE(Eventually([&] { return f.mgr->Properties()->AircraftState() == AircraftState::kVirtualStick; }));
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.On("flight/isFlying").size() == 1; }));
  EXPECT_EQ(f.On("flight/isFlying").back(), "true");
  f.Aircraft({{"mode_code", 0}});
  ASSERT_TRUE(Eventually([&] { return f.mgr->Properties()->AircraftState() == AircraftState::kStandby; }));
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.On("flight/isFlying").size() == 2; }));
  EXPECT_EQ(f.On("flight/isFlying").back(), "false");
}

TEST(FlightTakeOff, SendsThePayloadAndFollowsOnlyItsOwnFlight) {
  Fixture f;
  f.Start();
  f.Docked();
  Running op([&](const Context& c) {
    // Height, MaxSpeed and RthHeight are left at 0 and so take their defaults 60, 15 and 60. No
    // FlightId is given, so the id is made from the prefix and the clock.
    return f.mgr->TakeOffDo(
        c,
        TakeOffParams{.FlightIdPrefix = "pre", .RcLostStrategy = properties::RcLostStrategy{5},
                      .RcLostExitAction = properties::RcLostExitAction::kHover,
                      .CustomFlightAreas = areas::File{.MD5 = "", .Data = "{}"}},
        nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("takeoff_to_point").size() == 1; }));
  // The target is the docked position: its altitude 40 plus the default height 60 gives
  // target_height 100, while security_takeoff_height and commander_flight_height are the bare 60.
  const json data = f.SentTo("takeoff_to_point")[0].data;
  const std::string id = data["flight_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("pre-[0-9]{14}"))) << id;
  // The areas must be stored under the very id that the dock gets, so the generated id has to be
  // fixed before both steps.
  EXPECT_EQ(f.areas->Flights(), std::vector<std::string>{id});
  // The keys in the dock's order.
  EXPECT_EQ(f.SentTo("takeoff_to_point")[0].dataText,
            R"({"target_latitude":22.5,"target_longitude":113.9,"target_height":100.0,"security_takeoff_height":60.0,)"
            R"("rth_altitude":60,"rth_mode":1,"rc_lost_action":0,"commander_mode_lost_action":-1,)"
            R"("commander_flight_height":60.0,"commander_flight_mode":1,"flight_id":")" + id +
                R"(","max_speed":15,"simulate_mission":{"is_enable":0,"latitude":0.0,"longitude":0.0,"altitude":0.0},)"
                R"("flight_safety_advance_check":1})");
  // Compared as text with the keys sorted on both sides: a comparison of json values would treat
  // 60 and 60.0 as equal, the text does not.
  EXPECT_EQ(data.dump(), json::parse(R"({"target_latitude":22.5,"target_longitude":113.9,"target_height":100.0,
      "security_takeoff_height":60.0,"rth_altitude":60,"rth_mode":1,"rc_lost_action":0,
      "commander_mode_lost_action":-1,"commander_flight_height":60.0,"commander_flight_mode":1,
      "flight_id":")" + id + R"(","max_speed":15,
      "simulate_mission":{"altitude":0.0,"is_enable":0,"latitude":0.0,"longitude":0.0},
      "flight_safety_advance_check":1})").dump());
  // The first event ends a different flight with success and must be skipped. The second belongs
  // to this flight but is not a final one.
  f.Event("takeoff_to_point_progress", {{"flight_id", "other"}, {"status", "task_finish"}, {"result", 0}});
  f.Event("takeoff_to_point_progress", {{"flight_id", id}, {"status", "wayline_progress"}, {"result", 0}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("progress event of another operation; skipping") == 1; }));
  EXPECT_FALSE(op.Done()) << "another flight's last event does not end this take-off";
  // The capitals show that the status is matched without regard to case.
  f.Event("takeoff_to_point_progress", {{"flight_id", id}, {"status", "TASK_FINISH"}, {"result", 0}});
  EXPECT_EQ(Text(op.Wait()), "ok");
  EXPECT_EQ(f.cmpt->Logged("successfully took off"), 1u);
}

TEST(FlightTakeOff, RefusalsAndFailures) {
  Fixture f;
  f.Start();
  const TakeOffParams ok{.FlightId = "F1", .DisableAreasRefresh = true};
  struct Row {
    TakeOffParams params;
    const char* want;
  };
  // The rows go through the checks in turn: the id, the areas against disableAreasRefresh, the
  // storing of the file and last the position. An absent disableAreasRefresh counts as false. With
  // it true, a file with an MD5 is refused at once, but an empty one goes on to the areas manager,
  // whose fake refuses it.
  const std::vector<Row> rows = {
      {TakeOffParams{.DisableAreasRefresh = true},
       "failed to generate flight ID: flightId or flightIdPrefix must be specified"},
      {TakeOffParams{.FlightId = "F1"},
       "invalid custom flight areas parameters: custom flight areas are required when disableAreasRefresh is false"},
      {TakeOffParams{.FlightId = "F1", .DisableAreasRefresh = true, .CustomFlightAreas = areas::File{.MD5 = "m"}},
       "invalid custom flight areas parameters: custom flight area isn't supported when disableAreasRefresh is true"},
      {TakeOffParams{.FlightId = "F1", .DisableAreasRefresh = true, .CustomFlightAreas = areas::File{}},
       "failed to store custom flight areas: failed to process and set custom flight areas: custom flight areas "
       "must have either MD5 or data"},
      // Neither simulated nor docked.
      {ok, "failed to build take off payload: cannot get current position; please turn the aircraft on on the dock "
           "and try again"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Text(f.mgr->TakeOffDo(Context::Background(), row.params, nullptr)), row.want);
  }
  // The aircraft still has no position, so the error expected here also shows that lock mode is
  // checked before the payload is built.
  ASSERT_TRUE(f.sys->EnterLockMode(Context::Background()).has_value());
  EXPECT_EQ(Text(f.mgr->TakeOffDo(Context::Background(), ok, nullptr)), "cannot take off while lock mode is on");
  ASSERT_TRUE(f.sys->ExitLockMode(Context::Background()).has_value());
  EXPECT_TRUE(f.SentTo("takeoff_to_point").empty());

  // Simulation on: its position, docked or not.
  ASSERT_TRUE(f.sim->Enable(simulation::EnableParams{.Latitude = 1.5, .Longitude = 2.5, .Altitude = 10}).has_value());
  // Height 30 on top of the simulated altitude 10 gives the target_height 40 expected below.
  Running op([&](const Context& c) { return f.mgr->TakeOffDo(c, TakeOffParams{.FlightId = "F1", .Height = 30, .DisableAreasRefresh = true}, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("takeoff_to_point").size() == 1; }));
  const json data = f.SentTo("takeoff_to_point")[0].data;
  EXPECT_EQ(data["simulate_mission"], json({{"is_enable", 1}, {"latitude", 1.5}, {"longitude", 2.5}, {"altitude", 10.0}}));
  EXPECT_EQ(data["target_height"], 40.0);
  // With the areas refresh disabled this is sent as 0, against 1 in the test above.
  EXPECT_EQ(data["flight_safety_advance_check"], 0);
  // A failed flight reported with result 0 is a failure.
  f.Event("takeoff_to_point_progress", {{"flight_id", "F1"}, {"status", "wayline_failed"}, {"result", 0}});
  EXPECT_EQ(Text(op.Wait()), "DJI reported status: wayline_failed");

  // Cancelled: the dock is told to stop even though the call's context ended.
  Running cancelled([&](const Context& c) { return f.mgr->TakeOffDo(c, TakeOffParams{.FlightId = "F2", .DisableAreasRefresh = true}, nullptr); });
  // This log line, the second after the simulated flight's, shows that the dock's reply was taken.
  // Cancelling earlier could end the call with the error of the unanswered case below.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("take off service called") == 2; }));
  cancelled.cancel();
  EXPECT_EQ(Text(cancelled.Wait()), "context canceled");
  // A take-off is stopped with the same method as a fly-to.
  EXPECT_EQ(f.SentTo("fly_to_point_stop").size(), 1u);

  // Cancelled before the dock replied: the request is out and the dock may
  // be taking off, so it is told to stop too.
  f.LeaveUnanswered("takeoff_to_point");
  Running unanswered([&](const Context& c) { return f.mgr->TakeOffDo(c, TakeOffParams{.FlightId = "F4", .DisableAreasRefresh = true}, nullptr); });
  // Here the request itself is waited for, since no reply will come. It is the third, after F1 and
  // F2.
  ASSERT_TRUE(Eventually([&] { return f.SentTo("takeoff_to_point").size() == 3; }));
  unanswered.cancel();
  EXPECT_EQ(Text(unanswered.Wait()).rfind("failed to call take off service: ", 0), 0u);
  EXPECT_EQ(f.SentTo("fly_to_point_stop").size(), 2u);
  {
    const core::MutexLock lock(f.mu);
    f.unanswered.clear();
  }

  // A refused request fails the call.
  f.Refuse("takeoff_to_point", 514303);
  auto refused = f.mgr->TakeOffDo(Context::Background(), TakeOffParams{.FlightId = "F3", .DisableAreasRefresh = true}, nullptr);
  EXPECT_EQ(Text(refused).rfind("failed to call take off service: ", 0), 0u) << Text(refused);
}

TEST(FlightTakeOff, TheServiceAnswersWithItsProgressAndItsFailure) {
  Fixture f;
  f.Start();
  auto empty = f.cmpt->Call("flight/takeOff/do", "");
  EXPECT_EQ(empty.Status, tt::CallableStatusFailed);
  EXPECT_EQ(empty.Msg, "failed to parse request; err: empty payload");
  auto refused = f.cmpt->Call("flight/takeOff/do", R"({"flightId":"F1"})");
  EXPECT_EQ(refused.Status, tt::CallableStatusFailed);
  EXPECT_EQ(refused.Msg, "failed to take off; err: invalid custom flight areas parameters: custom flight areas are "
                         "required when disableAreasRefresh is false");
  auto bad = f.cmpt->Call("flight/flyTo/do", "{nope");
  EXPECT_EQ(bad.Msg.rfind("failed to parse request; err: failed to unmarshal request: ", 0), 0u) << bad.Msg;
}

TEST(FlightFlyTo, ValidationInOrder) {
  Fixture f;
  f.Start();
  f.Aircraft({{"elevation", 5}, {"home_distance", 0}});
  ASSERT_TRUE(Eventually([&] { return f.mgr->Properties()->Distance().Vertical == 5; }));
  struct Row {
    FlyToParams params;
    const char* want;
  };
  // The first row lacks both an id and a full target and the second only the target, so the first
  // shows that the id is checked before it. The third has both and fails on its height, 10 being
  // under the minimum of 20.
  for (const Row& r : std::vector<Row>{
           {FlyToParams{.Latitude = 1}, "invalid fly-to params: empty fly-to id"},
           {FlyToParams{.FlyToId = "a"}, "invalid fly-to params: empty target point"},
           {FlyToParams{.FlyToId = "a", .Latitude = 1, .Longitude = 2, .Height = 10},
            "invalid fly-to params: invalid height; must be at least 20.0 meters"},
       }) {
    EXPECT_EQ(Text(f.mgr->FlyToDo(Context::Background(), r.params, nullptr)), r.want);
  }
  EXPECT_TRUE(f.SentTo("fly_to_point").empty());
}

struct FlyFixture : Fixture {
  // The aircraft 30 above its take-off point at altitude 130, preset 80.
  void Flying() {
    // Elevation 30 at altitude 130 puts the take-off point at altitude 100, which is what a height
    // above that point is added to.
    Aircraft({{"elevation", 30}, {"home_distance", 10}, {"latitude", 22.5}, {"longitude", 113.9}, {"height", 130.0},
              {"commander_flight_height", 80}});
    // Each key of the report is its own property, taken in on its own: all
    // three that a flight reads must have come.
    ASSERT_TRUE(Eventually([&] {
      return mgr->Properties()->FlyToHeightPreset() == 80 && mgr->Properties()->Position().Altitude == 130 &&
             mgr->Properties()->Distance().Vertical == 30;
    }));
  }
  std::vector<double> Presets() {
    std::vector<double> out;
    for (const auto& set : PropertySets()) {
      // Each recorded property set must carry this key, so a test that uses Presets must not cause
      // a property set of another kind.
      out.push_back(set["commander_flight_height"].get<double>());
    }
    return out;
  }
};

TEST(FlightFlyTo, AVerticalFlightLowersThePresetAndRestoresItOnEveryWayOut) {
  FlyFixture f;
  f.Start();
  f.Flying();
  // Without latitude and longitude this is a vertical flight at the current position. Both the
  // present height 30 and the target 50 lie below the preset 80.
  const FlyToParams up{.FlyToId = "up", .Height = 50};

  // Success.
  Running ok([&](const Context& c) { return f.mgr->FlyToDo(c, up, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == 1; }));
  EXPECT_EQ(f.Presets(), std::vector<double>{30.0}) << "lowered before the request";
  // The height goes out as an altitude: the take-off point's 100 plus 50 gives 150, at the
  // aircraft's own coordinates.
  EXPECT_EQ(f.SentTo("fly_to_point")[0].data,
            json::parse(R"({"fly_to_id":"up","max_speed":15,"points":[{"latitude":22.5,"longitude":113.9,"height":150.0}]})"));
  f.Event("fly_to_point_progress", {{"fly_to_id", "up"}, {"status", "wayline_ok"}, {"result", 0}});
  EXPECT_EQ(Text(ok.Wait()), "ok");
  // Checked without polling: the preset must be back at 80 when the call returns, not some time
  // later.
  EXPECT_EQ(f.Presets(), (std::vector<double>{30.0, 80.0}));

  // Failure.
  Running failed([&](const Context& c) { return f.mgr->FlyToDo(c, up, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == 2; }));
  f.Event("fly_to_point_progress", {{"fly_to_id", "up"}, {"status", "wayline_cancel"}, {"result", 0}});
  EXPECT_EQ(Text(failed.Wait()), "DJI reported status: wayline_cancel");
  EXPECT_EQ(f.Presets(), (std::vector<double>{30.0, 80.0, 30.0, 80.0}));

  // Cancellation.
  Running cancelled([&](const Context& c) { return f.mgr->FlyToDo(c, up, nullptr); });
  // Waits for the reply to be taken, not only for the request to be sent, so that the cancel falls
  // in the phase where the progress is followed.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("fly-to service called") == 3; }));
  cancelled.cancel();
  EXPECT_EQ(Text(cancelled.Wait()), "context canceled");
  EXPECT_EQ(f.SentTo("fly_to_point_stop").size(), 1u);
  EXPECT_EQ(f.Presets(), (std::vector<double>{30.0, 80.0, 30.0, 80.0, 30.0, 80.0}));

  // Cancelled before the dock replied: it is told to stop all the same.
  f.LeaveUnanswered("fly_to_point");
  Running unanswered([&](const Context& c) { return f.mgr->FlyToDo(c, up, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == 4; }));
  unanswered.cancel();
  EXPECT_EQ(Text(unanswered.Wait()).rfind("failed to call fly-to service: ", 0), 0u);
  EXPECT_EQ(f.SentTo("fly_to_point_stop").size(), 2u);
  {
    const core::MutexLock lock(f.mu);
    f.unanswered.clear();
  }

  // A target at or above the preset leaves it alone.
  Running high([&](const Context& c) { return f.mgr->FlyToDo(c, FlyToParams{.FlyToId = "hi", .Height = 100}, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == 5; }));
  // task_finish ends the operation as a success here, although the telemetry's table for a fly-to
  // calls it unknown.
  f.Event("fly_to_point_progress", {{"fly_to_id", "hi"}, {"status", "task_finish"}, {"result", 0}});
  EXPECT_EQ(Text(high.Wait()), "ok");
  // Four vertical flights with one lowering and one restoring each make 8, and the high one adds
  // none.
  EXPECT_EQ(f.Presets().size(), 8u);
}

TEST(FlightFlyTo, TwoVerticalFlightsAtOnceLeaveThePresetAsItWas) {
  FlyFixture f;
  f.Start();
  f.Flying();
  Running first([&](const Context& c) { return f.mgr->FlyToDo(c, FlyToParams{.FlyToId = "a", .Height = 50}, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == 1; }));
  // The aircraft sinks below the lowered preset: a second vertical flight
  // that read the lowered preset would lower it again and restore 30.
  f.Aircraft({{"elevation", 25}, {"home_distance", 10}});
  ASSERT_TRUE(Eventually([&] { return f.mgr->Properties()->Distance().Vertical == 25; }));
  Running second([&](const Context& c) { return f.mgr->FlyToDo(c, FlyToParams{.FlyToId = "b", .Height = 60}, nullptr); });
  // The second flight logs this line before it waits its turn, so the line together with a single
  // request shows that the flight is being held back.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("flying to...") == 2; }));
  EXPECT_EQ(f.SentTo("fly_to_point").size(), 1u) << "the second waits for the first";
  f.Event("fly_to_point_progress", {{"fly_to_id", "a"}, {"status", "wayline_ok"}, {"result", 0}});
  EXPECT_EQ(Text(first.Wait()), "ok");
  ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == 2; }));
  f.Event("fly_to_point_progress", {{"fly_to_id", "b"}, {"status", "wayline_ok"}, {"result", 0}});
  EXPECT_EQ(Text(second.Wait()), "ok");
  // The second flight reads the preset after 80 is back, lowers it to its present height 25 and
  // restores 80. Had it read 30, the last value would be 30.
  EXPECT_EQ(f.Presets(), (std::vector<double>{30.0, 80.0, 25.0, 80.0}));
  EXPECT_EQ(f.mgr->Properties()->FlyToHeightPreset(), 80.0);
}

TEST(FlightReturnToHome, OutcomesByStateAndExitNotification) {
  Fixture f;
  f.Start();
  f.Aircraft({{"mode_code", 3}});
  ASSERT_TRUE(Eventually([&] { return f.mgr->Properties()->AircraftState() == AircraftState::kManualFlight; }));
  struct Step {
    bool state;  // else an exit notification
    json data;
  };
  struct Row {
    std::vector<Step> steps;
    const char* want;
  };
  // In the first row, notifications with action 0, with an action but no reason, and with a reason
  // but no action must not make the return fail, and mode 0 ends it well. In the second row the
  // forced landing, mode 11, is a failure. In the third a notification with action 1 fails it with
  // the text for reason 5.
  const std::vector<Row> rows = {
      {{{true, {{"mode_code", 9}}}, {true, {{"mode_code", 10}}}, {false, {{"action", 0}, {"reason", 6}}},
        {false, {{"action", 7}}}, {false, {{"reason", 300}}}, {true, {{"mode_code", 0}}}},
       "ok"},
      {{{true, {{"mode_code", 9}}}, {true, {{"mode_code", 11}}}},
       "unexpected aircraft state while returning to home; state: forced landing"},
      {{{true, {{"mode_code", 9}}}, {false, {{"action", 1}, {"reason", 5}}}}, "an obstacle is too close"},
  };
  std::size_t calls = 0;
  for (const auto& row : rows) {
    Running op([&](const Context& c) { return f.mgr->ReturnToHome(c, nullptr); });
    ++calls;
    ASSERT_TRUE(Eventually([&] { return f.SentTo("return_home").size() == calls; }));
    for (const auto& step : row.steps) {
      if (step.state) {
        f.Aircraft(step.data);
      } else {
        f.Event("device_exit_homing_notify", step.data);
      }
    }
    EXPECT_EQ(Text(op.Wait()), row.want);
  }
}

TEST(FlightReturnToHome, StateReportsKeepALongReturnGoingAndCancelSendsTheCancel) {
  Fixture f;
  f.Start();
  auto progress = std::make_shared<Channel<integration::ProgressPtr>>(0);
  Running op([&](const Context& c) { return f.mgr->ReturnToHome(c, progress); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("return_home").size() == 1; }));
  // 400 s of reports, none of them an exit notification; each report is
  // taken (it reaches the progress queue) before time moves on.
  for (int i = 0; i < 8; ++i) {
    f.Aircraft({{"mode_code", 9}, {"n", i}});
    std::optional<integration::ProgressPtr> got;
    ASSERT_TRUE(Eventually([&] { return (got = progress->try_receive()).has_value(); }));
    EXPECT_EQ((*got)->Print(), "state: automatic return");
    ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("RTH service called") == 1; }));
    // Eight steps of 50 s make 400 s, more than the 300 s of silence that end a return, so it can
    // live on only because each report restarts the wait.
    f.clock.Advance(50s);
  }
  EXPECT_FALSE(op.Done());
  EXPECT_EQ(f.cmpt->Logged("progress update timeout"), 0u);
  op.cancel();
  EXPECT_EQ(Text(op.Wait()), "context canceled");
  EXPECT_EQ(f.SentTo("return_home_cancel").size(), 1u);

  // Silence for 300 s ends it.
  Running silent([&](const Context& c) { return f.mgr->ReturnToHome(c, nullptr); });
  ASSERT_TRUE(Eventually([&] { return f.SentTo("return_home").size() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    // The clock is moved on every try: a single step could come before the operation has begun to
    // wait, and would then not count against its limit.
    f.clock.Advance(301s);
    return silent.Done();
  }));
  EXPECT_EQ(Text(silent.Wait()), "progress update timeout");
}

TEST(FlightReturnToHome, OperationsLeaveNoThreadsOrSubscriptionsBehind) {
  Fixture f;
  f.Start();
  auto cycle = [&](int n) {
    Running rth([&](const Context& c) { return f.mgr->ReturnToHome(c, nullptr); });
    ASSERT_TRUE(Eventually([&] { return f.SentTo("return_home").size() == static_cast<std::size_t>(n); }));
    f.Event("device_exit_homing_notify", {{"action", 1}, {"reason", 3}});
    EXPECT_EQ(Text(rth.Wait()), "surrounded by obstacles");
    Running fly([&](const Context& c) {
      return f.mgr->FlyToDo(c, FlyToParams{.FlyToId = "r", .Latitude = 1, .Longitude = 2, .Height = 30}, nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return f.SentTo("fly_to_point").size() == static_cast<std::size_t>(n); }));
    f.Event("fly_to_point_progress", {{"fly_to_id", "r"}, {"status", "wayline_ok"}, {"result", 0}});
    EXPECT_EQ(Text(fly.Wait()), "ok");
  };
  // An ASSERT inside the lambda only leaves the lambda, so ASSERT_NO_FATAL_FAILURE is needed to
  // end the test as well. The first cycle runs before the baseline is taken so that what it
  // creates once for the process is not counted as left behind.
  ASSERT_NO_FATAL_FAILURE(cycle(1));  // lazily made globals
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int n = 2; n <= 5; ++n) {
    ASSERT_NO_FATAL_FAILURE(cycle(n));
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
}

TEST(FlightDistanceLimit, PushedOnReportsAtMostEveryFiveSecondsAndAtOnceByTheService) {
  // The wanted state is off, so a report of state 1 is a mismatch that calls for a push of state
  // 0, and a report of state 0 needs nothing.
  Fixture f({{"flight", {{"limitDistance", false}}}});
  f.Start();
  auto on = [&](int n) { f.Aircraft({{"distance_limit_status", {{"state", 1}}}, {"n", n}}); };
  // The setting follows the reports once its task has subscribed: a report
  // of the wanted state, which changes nothing, shows when it has.
  ASSERT_TRUE(Eventually([&] {
    f.Aircraft({{"distance_limit_status", {{"state", 0}}}});
    return f.cmpt->Logged("setting has not changed; skipping") > 0;
  }));
  on(0);
  ASSERT_TRUE(Eventually([&] { return f.PropertySets().size() == 1; }));
  EXPECT_EQ(f.PropertySets()[0], json({{"distance_limit_status", {{"state", 0}}}}));
  // The clock has not moved since the first push, so this mismatch is logged but not pushed.
  on(1);
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("pushed recently; backing off") == 1; }));
  f.clock.Advance(5s);
  on(2);
  ASSERT_TRUE(Eventually([&] { return f.PropertySets().size() == 2; }));

  // The service makes "on" the wanted state and pushes it at once, though the clock has not moved
  // since the last push. The payload plays no part.
  auto r = f.cmpt->Call("flight/distanceLimit/horizontal/on", "ignored");
  EXPECT_EQ(r.Status, tt::CallableStatusSuccess) << r.Msg;
  EXPECT_EQ(f.PropertySets().size(), 3u);
  EXPECT_EQ(f.PropertySets()[2], json({{"distance_limit_status", {{"state", 1}}}}));
}

TEST(FlightTelemetry, TakeOffAndFlyToProgressWithTheirOwnTables) {
  Fixture f;
  f.Start();
  // For a take-off wayline_ok is still progress and goes to flight/takeOff/progress. The failed
  // event is a last one and goes to flight/result instead, which is why each topic gets one
  // message.
  f.Event("takeoff_to_point_progress", {{"flight_id", "F"}, {"status", "wayline_ok"}, {"result", 0}});
  f.Event("takeoff_to_point_progress", {{"flight_id", "F"}, {"status", "wayline_failed"}, {"result", 514303},
                                        {"planned_path_points", {{{"latitude", 1}, {"longitude", 2}, {"height", 3}}}}});
  // The fly-to has a table of its own, in which task_finish is unknown and wayline_ok is success.
  // The results missing from these events do not stop them from being published.
  f.Event("fly_to_point_progress", {{"fly_to_id", "T"}, {"status", "task_finish"}});
  f.Event("fly_to_point_progress", {{"fly_to_id", "T"}, {"status", "wayline_ok"}});
  ASSERT_TRUE(Eventually([&] {
    return f.On("flight/takeOff/progress").size() == 1 && f.On("flight/result").size() == 1 &&
           f.On("flight/flyTo/progress").size() == 2;
  }));
  // The records go out with their members in their order, not sorted.
  EXPECT_EQ(f.On("flight/takeOff/progress")[0],
            R"({"flightId":"F","status":"progress","resultCode":0,"resultMsg":"no error","waypointIndex":0,)"
            R"("waypointDistance":0.0,"waypointDuration":0.0,"waypointList":[]})");
  const json result = json::parse(f.On("flight/result")[0]);
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["resultCode"], 514303);
  const std::string result_text = f.On("flight/result")[0];
  EXPECT_NE(result_text.find(R"("waypointList":[{"latitude":1.0,"longitude":2.0,"height":3.0}]})"), std::string::npos)
      << result_text;
  EXPECT_EQ(f.On("flight/flyTo/progress")[0].rfind(R"({"flyToId":"T","status":)", 0), 0u) << f.On("flight/flyTo/progress")[0];
  const auto fly = f.On("flight/flyTo/progress");
  std::vector<std::string> statuses = {json::parse(fly[0])["status"], json::parse(fly[1])["status"]};
  // Sorted so that the check does not depend on the order in which the two were published.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "unknown (task_finish)"}));
  EXPECT_EQ(json::parse(fly[0])["waypointList"], json::array());
}

}  // namespace
}  // namespace tarvo::dji::flight

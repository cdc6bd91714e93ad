/*
 * Exercises the remote-control code from outside, with an in-memory router in place of the dock
 * and an in-memory component in place of the platform. The first tests call the conversion
 * functions and Configure directly; most later ones use a fixture that runs the manager in a
 * background task under a manual clock. Commands and service calls enter through the component and
 * come out as messages recorded by the router, while pushes enter through the router and come out
 * as telemetry or log lines recorded by the component. A test must know that the loops are running
 * before it advances the clock, and must poll for what those loops send.
 */
#include "internal/dji/functions/drc/drc.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::drc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace tt = tarvo::types;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

// A router that keeps the DRC subscriptions for the test to deliver to,
// records the services called and the DRC messages published, and answers
// services as scripted.
class DrcRouter final : public router::Router {
 public:
  // One outgoing message: seq is the number of the envelope, kept apart from data because stick
  // messages here carry their number in the envelope alone, while heartbeats carry it in both.
  struct Published {
    std::string method;
    std::int32_t seq;
    json data;
  };
  // Empty means that no aircraft has been discovered. It is not guarded by mu_, so change it only
  // while no service call that reads it is running.
  std::optional<std::string> aircraft_sn = "AIR1";

  // A scripted result stays in force for every later call of the method until another Script
  // replaces it. Scripting success has the same effect as scripting nothing, since CallService
  // looks for failures alone.
  void Script(const std::string& method, Status result) {
    const core::MutexLock lock(mu_);
    results_.insert_or_assign(method, std::move(result));
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }
  // Returns copies in the order of publishing, so back() is the latest message and the result
  // stays valid while the manager's tasks go on publishing.
  std::vector<Published> PublishedOf(const std::string& method) {
    const core::MutexLock lock(mu_);
    std::vector<Published> out;
    for (const auto& p : published_) {
      if (p.method == method) out.push_back(p);
    }
    return out;
  }
  bool Subscribed(types::DrcType method) {
    const core::MutexLock lock(mu_);
    return drc_.contains(method);
  }
  // Runs the subscriber's callback on the calling thread, so a test can check its telemetry and
  // log lines right after this returns, without polling. The method must be subscribed already, or
  // at() throws.
  void Deliver(const std::string& method, std::int32_t seq, const json& data) {
    messages::DrcCallback cb;
    {
      // The callback is copied out and the lock released before it is called, so a callback that
      // uses the router can take mu_ itself.
      const core::MutexLock lock(mu_);
      cb = drc_.at(types::DrcTypeFromString(method));
    }
    cb(seq, data.dump());
  }

  Result<messages::RawJson> CallService(const Context&, types::ServiceType method,
                                        const messages::RawJson& data) override {
    const core::MutexLock lock(mu_);
    const std::string name(types::String(method));
    // Recorded before the script is consulted, so a refused call shows up in Calls() too.
    calls_.emplace_back(name, data);
    if (auto it = results_.find(name); it != results_.end() && !it->second) {
      return Fail(it->second.error());
    }
    return messages::RawJson("null");
  }
  Result<std::string> GetAircraftSn() override {
    // This text ends up in the message of the failed start service, where a test compares it word
    // for word.
    if (!aircraft_sn) return Fail("aircraft is not discovered yet");
    return *aircraft_sn;
  }
  Result<std::string> GetDockSn() override { return std::string("DOCK1"); }
  // Answers with a failure, as SetProperty does, so code that came to depend on either would
  // notice instead of carrying on with an empty success.
  Result<router::StopFunc> MonitorDockProgressUpdate(const Context&, router::MonitorDockProgressUpdateParams) override {
    return Fail("not here");
  }
  Status PublishDrc(const Context&, types::DrcType method, std::int32_t seq, const messages::RawJson& data) override {
    const core::MutexLock lock(mu_);
    // Parsed into a tree so that tests compare values whatever the order of the keys; the exact
    // text of stick data is checked on StickControlData. Data that is not valid JSON throws here.
    published_.push_back({std::string(types::String(method)), seq, json::parse(data)});
    return Ok();
  }
  Status RegisterRequestAnswerer(types::RequestType, messages::RequestCallback) override { return Ok(); }
  Status RemoveRequestAnswerer(types::RequestType) override { return Ok(); }
  Status SetProperty(const Context&, const messages::PropertySetData&) override { return Fail("not here"); }
  Status SubscribeAircraftEvent(types::EventType, const std::string&, messages::EventCallback) override { return Ok(); }
  Status SubscribeAircraftOsd(const std::string&, messages::OsdCallback) override { return Ok(); }
  Status SubscribeAircraftState(const std::string&, messages::StateCallback) override { return Ok(); }
  Status SubscribeDockEvent(types::EventType, const std::string&, messages::EventCallback) override { return Ok(); }
  Status SubscribeDockOsd(const std::string&, messages::OsdCallback) override { return Ok(); }
  Status SubscribeDockState(const std::string&, messages::StateCallback) override { return Ok(); }
  // Keyed by method alone: the subscriber's name is ignored, so a second subscription to a method
  // replaces the first, and UnsubscribeDrc removes whichever is there.
  Status SubscribeDrc(types::DrcType method, const std::string&, messages::DrcCallback cb) override {
    const core::MutexLock lock(mu_);
    drc_[method] = std::move(cb);
    return Ok();
  }
  Status SubscribeStatus(const std::string&, messages::StatusCallback) override { return Ok(); }
  Status UnsubscribeAircraftEvent(types::EventType, const std::string&) override { return Ok(); }
  Status UnsubscribeAircraftOsd(const std::string&) override { return Ok(); }
  Status UnsubscribeAircraftState(const std::string&) override { return Ok(); }
  Status UnsubscribeDockEvent(types::EventType, const std::string&) override { return Ok(); }
  Status UnsubscribeDockOsd(const std::string&) override { return Ok(); }
  Status UnsubscribeDockState(const std::string&) override { return Ok(); }
  Status UnsubscribeDrc(types::DrcType method, const std::string&) override {
    const core::MutexLock lock(mu_);
    drc_.erase(method);
    return Ok();
  }
  Status UnsubscribeStatus(const std::string&) override { return Ok(); }

 private:
  // Needed because the manager publishes from its own tasks while the test thread reads the
  // records and changes the scripts.
  core::Mutex mu_;
  std::map<std::string, Status> results_ TARVO_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> calls_ TARVO_GUARDED_BY(mu_);
  std::vector<Published> published_ TARVO_GUARDED_BY(mu_);
  std::map<types::DrcType, messages::DrcCallback> drc_ TARVO_GUARDED_BY(mu_);
};

// A component that also keeps the control handler.
class ControlComponent final : public shared::Component {
 public:
  // Public so that tests can call services and read logs on it directly. Services, telemetry and
  // loggers are forwarded to it; control handlers are kept in this class instead.
  testing::RecordingComponent inner;
  bool CheckForTopicSubscribers(std::string_view t) override { return inner.CheckForTopicSubscribers(t); }
  bool CheckSubscriber(std::string_view s) override { return inner.CheckSubscriber(s); }
  void DefineControl(const std::string& topic, shared::ControlCallback cb) override {
    const core::MutexLock lock(mu_);
    controls_[topic] = std::move(cb);
  }
  void DefineService(const std::string& n, bool h, std::shared_ptr<const schema::JsonType> a,
                     std::shared_ptr<const schema::JsonType> b, shared::ServiceCallback cb) override {
    inner.DefineService(n, h, std::move(a), std::move(b), std::move(cb));
  }
  void DefineTelemetry(const std::string& t, bool h) override { inner.DefineTelemetry(t, h); }
  std::string GetCallsign() override { return inner.GetCallsign(); }
  logging::Logger GetLogger(std::string_view n) override { return inner.GetLogger(n); }
  std::string GetProjectID() override { return inner.GetProjectID(); }
  // This and the source lookups below answer with nothing, and subscriber callbacks are dropped,
  // so no test here can rely on them.
  std::vector<std::string> GetSubscribers() override { return {}; }
  std::optional<tt::QueryMap> QueryFromSource(std::string_view) override { return std::nullopt; }
  void RegisterSubscribersCallback(const std::string&, shared::SubscriberCallback) override {}
  void RemoveControl(const std::string& topic) override {
    const core::MutexLock lock(mu_);
    controls_.erase(topic);
  }
  void RemoveService(const std::string& n) override { inner.RemoveService(n); }
  void RemoveTelemetry(const std::string& t) override { inner.RemoveTelemetry(t); }
  void SendTelemetry(const std::string& t, const json& v) override { inner.SendTelemetry(t, v); }
  void SendTelemetryObject(const std::string& t, std::shared_ptr<const tt::PayloadObject> v) override {
    inner.SendTelemetryObject(t, std::move(v));
  }
  std::optional<std::string> TopicFromSource(std::string_view) override { return std::nullopt; }

  bool HasControl() {
    const core::MutexLock lock(mu_);
    return controls_.contains("drc/control");
  }
  // Delivers a command as the platform would and hands back the handler's own status, so a refused
  // payload is visible to the test. The handler runs on the calling thread, outside the lock, and
  // must have been defined, or at() throws.
  Status Control(const json& payload) {
    shared::ControlCallback cb;
    {
      const core::MutexLock lock(mu_);
      cb = controls_.at("drc/control");
    }
    return cb(tt::agent::NewControlMessage(payload.dump(), {}, nullptr, "tx"));
  }
  // What went out on the topic as text: the trees and the ordered objects
  // (a topic carries one kind or the other).
  std::vector<std::string> SentOn(const std::string& topic) {
    // Order holds within each kind, trees before objects. As a topic carries one kind, back() on
    // the result is still the latest value sent.
    std::vector<std::string> out;
    for (const auto& sent : {inner.Sent(), inner.Objects()}) {
      for (const auto& [t, v] : sent) {
        if (t == topic) out.push_back(v);
      }
    }
    return out;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, shared::ControlCallback> controls_ TARVO_GUARDED_BY(mu_);
};

// One unit of deflection is 660 steps, and the scaled offset is truncated toward zero before 1024
// is added. So -0.001 gives -0.66, cut to 0, hence 1024, where truncating the sum 1023.34 would
// give 1023; 0.9999 gives 659.934, cut to 659, hence 1683.
TEST(DrcSticks, DeflectionsMapOntoTheAircraftsRangeAndAreClamped) {
  const std::vector<std::pair<double, int>> cases = {
      {0, 1024}, {1, 1684}, {-1, 364}, {-0.001, 1024}, {0.5, 1354}, {-0.5, 694}, {0.9999, 1683},
      // Outside -1 to 1: full deflection, never past the aircraft's range.
      {5, 1684}, {7, 1684}, {-3, 364}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(StickValue(in), want) << in;
  }
  // Compared as text to pin the order of the keys. Sticks that are not set rest at 1024, and "seq"
  // appears in the second case, where it is 4, but not in the first, where it is 0.
  EXPECT_EQ(StickControlData({.Throttle = 0.5}), R"({"yaw":1024,"pitch":1024,"roll":1024,"throttle":1354,"gimbal_pitch":1024})");
  EXPECT_EQ(StickControlData({.Yaw = -1, .Seq = 4}), R"({"yaw":364,"pitch":1024,"roll":1024,"throttle":1024,"gimbal_pitch":1024,"seq":4})");
}

TEST(DrcModeEnter, BrokerAddressAndTlsFollowTheEndpoint) {
  // TLS is off for the tcp, mqtt and ws schemes. An endpoint without a scheme keeps its address
  // unchanged and counts as TLS, as the last case shows, and a path after the port stays part of
  // the address.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"mqtts://broker.example:8883", "broker.example:8883", true},
      {"ssl://10.0.0.1:8883", "10.0.0.1:8883", true},
      {"wss://b:443/mqtt", "b:443/mqtt", true},
      {"tcp://127.0.0.1:1883", "127.0.0.1:1883", false},
      {"mqtt://b:1883", "b:1883", false},
      {"ws://b:80", "b:80", false},
      {"b:1883", "b:1883", true},
  };
  for (const auto& [endpoint, address, tls] : cases) {
    EXPECT_EQ(BrokerAddress(endpoint), address) << endpoint;
    EXPECT_EQ(BrokerTls(endpoint), tls) << endpoint;
  }
  ControlConfig cfg{.Mqtt = {.Endpoint = "tcp://127.0.0.1:1883", .User = "u", .Password = "p"}};
  // The client id is "drc-" plus the aircraft's serial number, the expiry passes through as given,
  // and enable_tls is false because the endpoint starts with tcp.
  EXPECT_EQ(DrcModeEnterData(cfg, "AIR1", 1700000000),
            R"({"osd_frequency":10,"hsi_frequency":5,"mqtt_broker":{"address":"127.0.0.1:1883","client_id":"drc-AIR1",)"
            R"("username":"u","password":"p","expire_time":1700000000,"enable_tls":false}})");
}

TEST(DrcConfigure, TruncatesNumbersAndKeepsAUsableControlRate) {
  struct Case {
    // Null stands for settings that have no "drc" section at all, which must give the defaults
    // without a warning.
    json drc;
    bool enabled;
    int osd, hsi, control;
    bool warned;
  };
  // A value of the wrong type falls back to its default silently, as with "yes" for a boolean or
  // "30" for a number. A control rate out of range also falls back to 10 but logs a warning; it is
  // not clamped, so 51 gives 10 and not 50. Truncation comes before the range check: 2.9 becomes a
  // valid 2, while 0.5 becomes 0 and is refused.
  const std::vector<Case> cases = {
      {nullptr, false, 10, 5, 10, false},
      {{{"enabled", true}}, true, 10, 5, 10, false},
      {{{"enabled", "yes"}, {"controlFrequency", 20}}, false, 10, 5, 20, false},
      {{{"osdFrequency", 30.9}, {"hsiFrequency", 2.5}, {"controlFrequency", 2.9}}, false, 30, 2, 2, false},
      {{{"osdFrequency", "30"}, {"controlFrequency", 50}}, false, 10, 5, 50, false},
      // Below 1 the loop would have no period; above 50 it floods the dock.
      {{{"controlFrequency", 0.5}}, false, 10, 5, 10, true},
      {{{"controlFrequency", -4}}, false, 10, 5, 10, true},
      {{{"controlFrequency", 51}}, false, 10, 5, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drc.dump());
    testing::FakeComponent cmpt;
    json settings = {{"mqtt", {{"endpoint", "tcp://127.0.0.1:1883"}}}};
    if (!c.drc.is_null()) settings["drc"] = c.drc;
    const Config cfg = Configure(cmpt, settings, "u", "secret-pw");
    EXPECT_EQ(cfg.Enabled, c.enabled);
    EXPECT_EQ(cfg.Control.OsdFrequency, c.osd);
    EXPECT_EQ(cfg.Control.HsiFrequency, c.hsi);
    EXPECT_EQ(cfg.Control.ControlFrequency, c.control);
    EXPECT_EQ(cfg.Control.Mqtt.Password, "secret-pw");
    EXPECT_EQ(cmpt.Logged("invalid 'controlFrequency'") > 0, c.warned);
    // Every line logged while configuring is searched, since the broker's password must not reach
    // the logs, whether or not the rate was accepted.
    for (const auto& line : cmpt.Lines()) {
      EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
      // The rate refused is shown as it was read, its fraction cut off.
      const json j = json::parse(line);
      if (j.value("msg", "").starts_with("invalid 'controlFrequency'")) {
        // For 0.5 the line must show 0, and for -4 and 51 the number itself. The comparison is by
        // value, so an integer in the log equals the double that trunc returns.
        EXPECT_EQ(j["controlFrequency"], std::trunc(c.drc["controlFrequency"].get<double>())) << line;
      }
    }
  }
}

// A manager with DRC enabled, running in the background from construction to destruction. The task
// holds a pointer to this object, so the fixture must stay where it was built.
struct Running {
  // Declared first so that the manual clock is in place before the manager is built and is
  // destroyed after the other members.
  ScopedManualClock clock;
  std::shared_ptr<ControlComponent> cmpt = std::make_shared<ControlComponent>();
  std::shared_ptr<DrcRouter> router = std::make_shared<DrcRouter>();
  std::shared_ptr<Manager> m;
  TaskGroup tasks{Context::Background()};

  Running() {
    // The rates and the hold limit keep their defaults, and Tick depends on that: ten stick
    // messages a second make a period of 100 ms.
    Config cfg{.Enabled = true, .Control = {.Mqtt = {.Endpoint = "mqtts://b:8883", .User = "u", .Password = "p"}}};
    m = New(cfg, cmpt, router);
    // Start runs until its context ends, so it needs a task of its own; called here directly it
    // would block the constructor.
    tasks.spawn([this](const Context& c) { (void)m->Start(c); });
    // Start sets up its handlers in the background, and a test that delivered a push or a command
    // too early would make at() throw in the fakes. EXPECT is used because an ASSERT macro cannot
    // be used in a constructor.
    EXPECT_TRUE(Eventually(
        [&] {
          return cmpt->HasControl() && router->Subscribed(types::DrcType::kHeartBeat) &&
                 router->Subscribed(types::DrcType::kStickControl) &&
                 router->Subscribed(types::DrcTypeFromString("osd_info_push")) &&
                 router->Subscribed(types::DrcTypeFromString("hsi_info_push")) &&
                 router->Subscribed(types::DrcTypeFromString("delay_info_push"));
        },
        kTestWait));
  }
  // Stops the background task while the component, router and clock it works with still exist;
  // members are destroyed only after this body has run.
  ~Running() { tasks.stop(); }

  tt::CallableResponse Call(const std::string& name) { return cmpt->inner.Call(name, ""); }
  // Starts direct control and waits until both of its tasks run, so that
  // the clock moves only under their tickers.
  void StartControl() {
    // The log keeps lines from earlier starts, so the counts are taken before the call and must
    // grow. Waiting for the mere presence of a line would let a restart pass before its new tasks
    // run. Callers wrap this in ASSERT_NO_FATAL_FAILURE, as a failed ASSERT in here returns from
    // this function alone.
    const std::size_t loops = cmpt->inner.Logged("starting control task...");
    const std::size_t beats = cmpt->inner.Logged("starting heartbeat broadcast...");
    auto started = Call("drc/control/start");
    ASSERT_EQ(started.Status, tt::CallableStatusSuccess) << started.Msg;
    ASSERT_TRUE(Eventually(
        [&] {
          return cmpt->inner.Logged("starting control task...") > loops &&
                 cmpt->inner.Logged("starting heartbeat broadcast...") > beats;
        },
        kTestWait));
  }
  std::size_t Sticks() { return router->PublishedOf("stick_control").size(); }
  // Advances one control period and waits for its stick message.
  json Tick() {
    // Counted before the clock moves, so that the message waited for is one this step caused and
    // not one left from an earlier step.
    const std::size_t before = Sticks();
    clock.Advance(100ms);
    EXPECT_TRUE(Eventually([&] { return Sticks() > before; }, kTestWait));
    return router->PublishedOf("stick_control").back().data;
  }
};

// Follows one manager through three sessions of start and stop, so the later checks depend on the
// state left by the earlier ones, above all on the running message count.
TEST(DrcControl, StartsTheModeAndFliesTheLatestCommandAtTheControlRate) {
  Running r;
  // A command while control is off is never flown.
  ASSERT_TRUE(r.cmpt->Control({{"throttle", 1}, {"duration", 60'000'000'000}}).has_value());
  ASSERT_NO_FATAL_FAILURE(r.StartControl());
  auto calls = r.router->Calls();
  // Exactly two calls, in this order: the flight authority is taken first, with empty data, and
  // only then is the mode entered.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"flight_authority_grab", ""}));
  EXPECT_EQ(calls[1].first, "drc_mode_enter");
  const json enter = json::parse(calls[1].second);
  // The broker credentials expire 24 hours after the start, in whole Unix seconds. No test step
  // has advanced the clock yet, so now is still the time of the start.
  EXPECT_EQ(enter["mqtt_broker"]["expire_time"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>((WallClock::now() + 24h).time_since_epoch()).count());

  // The whole object is compared, so these checks also show that the data has no "seq" key: the
  // number travels in the envelope.
  const json neutral = {{"yaw", 1024}, {"pitch", 1024}, {"roll", 1024}, {"throttle", 1024}, {"gimbal_pitch", 1024}};
  // The command sent before the start asked for 60 seconds and only moments have passed, so
  // neutral sticks show that it was dropped and not that it ran out.
  EXPECT_EQ(r.Tick(), neutral);
  EXPECT_EQ(r.Tick(), neutral);

  // Half throttle for half a second: held through the first tick after it.
  ASSERT_TRUE(r.cmpt->Control({{"throttle", 0.5}, {"duration", 500'000'000}}).has_value());
  std::vector<int> throttle;
  // At 100 ms a tick, 500 ms covers five periods and the tick at the end still counts, which makes
  // six ticks of 1354 (1024 plus 330). The seventh is back at rest.
  for (int i = 0; i < 7; ++i) throttle.push_back(r.Tick()["throttle"].get<int>());
  EXPECT_EQ(throttle, (std::vector<int>{1354, 1354, 1354, 1354, 1354, 1354, 1024}));

  // Of two commands between ticks only the second is flown.
  ASSERT_TRUE(r.cmpt->Control({{"yaw", 1}, {"duration", 0}}).has_value());
  ASSERT_TRUE(r.cmpt->Control({{"roll", -1}, {"duration", 0}}).has_value());
  const json second = r.Tick();
  // Neutral yaw shows that a new command replaces the previous one whole; the sticks are not
  // merged. A duration of 0 still gets one tick, as the next check finds neutral again.
  EXPECT_EQ(second["yaw"], 1024);
  EXPECT_EQ(second["roll"], 364);
  EXPECT_EQ(r.Tick(), neutral);

  // An hour-long command holds for two seconds at most.
  ASSERT_TRUE(r.cmpt->Control({{"pitch", -1}, {"duration", 3'600'000'000'000}}).has_value());
  int held = 0;
  // The limit of 2 s is 20 periods plus the tick at the end, hence 21; the remaining 9 of the 30
  // ticks must be neutral.
  for (int i = 0; i < 30; ++i) held += r.Tick()["pitch"].get<int>() == 364 ? 1 : 0;
  EXPECT_EQ(held, 21);

  // The envelope's sequence numbers count every stick message.
  auto sticks = r.router->PublishedOf("stick_control");
  for (std::size_t i = 0; i < sticks.size(); ++i) {
    EXPECT_EQ(sticks[i].seq, static_cast<std::int32_t>(i));
  }

  // Stop ends the loop; a result of 514303 counts as success.
  r.router->Script("drc_mode_exit", Fail("DJI returned an error: network error; disconnected"));
  auto stopped = r.Call("drc/control/stop");
  EXPECT_EQ(stopped.Status, tt::CallableStatusSuccess) << stopped.Msg;
  const std::size_t after = r.Sticks();
  // One second would be ten stick messages if the loop were still running.
  r.clock.Advance(1s);
  EXPECT_EQ(r.Sticks(), after);

  // The router reports the code by the text of the project's result table.
  ASSERT_NO_FATAL_FAILURE(r.StartControl());
  r.router->Script("drc_mode_exit", jobs::ResultToError(514303));
  EXPECT_EQ(r.Call("drc/control/stop").Status, tt::CallableStatusSuccess);
  const std::size_t before_restart = r.Sticks();

  // After a new start the numbers go on.
  ASSERT_NO_FATAL_FAILURE(r.StartControl());
  r.Tick();
  // Numbers begin at 0, so the count of messages sent so far is the number the next one must have.
  // A stop does not reset it.
  EXPECT_EQ(r.router->PublishedOf("stick_control").back().seq, static_cast<std::int32_t>(before_restart));
  r.router->Script("drc_mode_exit", Fail("DJI returned an error: device busy"));
  auto refused = r.Call("drc/control/stop");
  EXPECT_EQ(refused.Status, tt::CallableStatusFailed);
  EXPECT_EQ(refused.Msg, "failed to stop drc control; err: failed to exit DRC mode: DJI returned an error: device busy");
}

// Fails the start at two different steps and checks that neither leaves a stick or heartbeat loop
// behind.
TEST(DrcControl, AStartThatFailsOpensNothing) {
  Running r;
  r.router->aircraft_sn.reset();
  auto no_sn = r.Call("drc/control/start");
  EXPECT_EQ(no_sn.Status, tt::CallableStatusFailed);
  EXPECT_EQ(no_sn.Msg, "failed to start drc control; err: failed to get aircraft serial number: aircraft is not discovered yet");
  // The serial number is looked up before any service is called, so without an aircraft even the
  // flight authority is left alone.
  EXPECT_TRUE(r.router->Calls().empty());
  r.router->aircraft_sn = "AIR1";
  r.router->Script("drc_mode_enter", Fail("DJI returned an error: busy"));
  auto refused = r.Call("drc/control/start");
  EXPECT_EQ(refused.Msg, "failed to start drc control; err: failed to enter DRC mode: DJI returned an error: busy");
  // Long enough for ten stick messages and one heartbeat, had either loop been started.
  r.clock.Advance(1s);
  EXPECT_EQ(r.Sticks(), 0u);
  EXPECT_TRUE(r.router->PublishedOf("heart_beat").empty());
  // Commands are parsed even while control is off: a malformed one is refused, whereas a valid one
  // is accepted and then not flown.
  EXPECT_FALSE(r.cmpt->Control(json("not an object")).has_value());
}

TEST(DrcHeartbeat, WarnsOnGapsAndWhenTheAircraftFallsSilent) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(r.StartControl());
  auto outgoing = [&] { return r.router->PublishedOf("heart_beat"); };
  auto warnings = [&] { return r.cmpt->inner.Logged("no heartbeat received from aircraft"); };

  for (int i = 0; i < 4; ++i) {
    r.clock.Advance(1s);
    // Each heartbeat is awaited before the next second passes, so that every step of the clock
    // gives exactly one message.
    ASSERT_TRUE(Eventually([&] { return outgoing().size() == static_cast<std::size_t>(i + 1); }, kTestWait));
  }
  // With a watchdog of 2 s and no answer from the aircraft, the four seconds bring one warning at
  // 2 s and another at 4 s.
  EXPECT_TRUE(Eventually([&] { return warnings() == 2u; }, kTestWait));
  auto beats = outgoing();
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].seq, static_cast<std::int32_t>(i));
    // Unlike the stick data, the heartbeat's data carries its number even when it is 0.
    EXPECT_EQ(beats[i].data["seq"], i);
  }

  // Heartbeats coming back reset the watchdog and are checked for gaps.
  r.router->Deliver("heart_beat", 0, {{"seq", 5}, {"timestamp", 1}});
  r.router->Deliver("heart_beat", 0, {{"seq", 6}, {"timestamp", 2}});
  r.router->Deliver("heart_beat", 0, {{"seq", 8}, {"timestamp", 3}});
  r.router->Deliver("heart_beat", 9, {{"seq", 3}, {"timestamp", 4}});  // the envelope's number counts
  EXPECT_EQ(r.cmpt->inner.Logged("heartbeat sequence out of order: 6 -> 8"), 1u);
  EXPECT_EQ(r.cmpt->inner.Logged("heartbeat sequence out of order: 8 -> 9"), 0u);
  EXPECT_EQ(r.cmpt->inner.Logged("heartbeat sequence out of order"), 1u);
  EXPECT_EQ(r.cmpt->SentOn("drc/heartbeat").back(), R"({"seq":9,"timestamp":4})");
}

// Numbers the aircraft or the platform send beyond their fields' range are
// refused, and the sequence check wraps at the end of its range; what comes
// after is handled as before.
TEST(DrcNumbers, OutOfRangeNumbersAreRefusedAndControlGoesOn) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(r.StartControl());
  const json max = INT64_MAX;
  r.router->Deliver("heart_beat", 0, {{"seq", max}, {"timestamp", 1}});
  // The same number twice is out of order even at the top of the range, where the expected
  // successor is INT64_MIN. The next delivery sends just that, and the count of warnings stays at
  // 1.
  r.router->Deliver("heart_beat", 0, {{"seq", max}, {"timestamp", 2}});
  EXPECT_EQ(r.cmpt->inner.Logged("heartbeat sequence out of order: 9223372036854775807 -> 9223372036854775807"), 1u);
  r.router->Deliver("heart_beat", 0, {{"seq", INT64_MIN}, {"timestamp", 3}});  // the next after the last
  EXPECT_EQ(r.cmpt->inner.Logged("heartbeat sequence out of order"), 1u);

  // 1e19 lies above the largest signed 64-bit number, about 9.22e18, and -1e300 far below the
  // smallest. Either one causes the whole heartbeat to be refused, even though its other field is
  // valid.
  r.router->Deliver("heart_beat", 0, {{"seq", 1e19}, {"timestamp", 4}});
  r.router->Deliver("heart_beat", 0, {{"seq", 1}, {"timestamp", -1e300}});
  EXPECT_EQ(r.cmpt->inner.Logged("failed to parse heartbeat info"), 2u);
  r.router->Deliver("delay_info_push", 0, {{"sdr_cmd_delay", 1e19}, {"stick_delay", 3}});
  // A fraction is refused in an integer field, while a whole number written as 4.0, delivered
  // further down, is accepted.
  r.router->Deliver("delay_info_push", 0, {{"sdr_cmd_delay", 1}, {"stick_delay", 2.5}});
  EXPECT_EQ(r.cmpt->inner.Logged("failed to parse delay info"), 2u);
  EXPECT_TRUE(r.cmpt->SentOn("drc/delay").empty());
  // The last command holds the largest unsigned 64-bit number, which JSON can carry as an integer
  // but a signed field cannot hold. The refusal is returned to the sender as a status, where a bad
  // push is just logged.
  for (const json& command : {json{{"seq", 1e19}}, json{{"duration", 1e19}}, json{{"duration", -1e19}},
                              json{{"seq", 18446744073709551615u}}}) {
    auto s = r.cmpt->Control(command);
    ASSERT_FALSE(s.has_value()) << command.dump();
    EXPECT_NE(s.error().what().find("failed to parse drone control request"), std::string::npos) << s.error().what();
  }

  // Still answering: a good heartbeat and a good command.
  r.router->Deliver("heart_beat", 0, {{"seq", 10}, {"timestamp", 5}});
  EXPECT_EQ(r.cmpt->SentOn("drc/heartbeat").back(), R"({"seq":10,"timestamp":5})");
  r.router->Deliver("delay_info_push", 0, {{"sdr_cmd_delay", 4.0}, {"stick_delay", 3}});
  EXPECT_EQ(r.cmpt->SentOn("drc/delay").size(), 1u);
  ASSERT_TRUE(r.cmpt->Control({{"throttle", 1}, {"duration", 1'000'000'000}}).has_value());
  EXPECT_EQ(r.Tick()["throttle"], 1684);
}

TEST(DrcTelemetry, PushesBecomeTopics) {
  Running r;
  // The flight manager defines these topics.
  for (const char* t : {"flight/position", "flight/distance", "flight/heading", "flight/speed"}) {
    r.cmpt->inner.DefineTelemetry(t, false);
  }
  // One push feeds four flight topics and "drc/osd". Height becomes the altitude, home_distance
  // and elevation the two distances, and attitude_head the heading. Integers come out as doubles,
  // and fields the push leaves out stay 0.
  r.router->Deliver("osd_info_push", 0,
                    {{"latitude", 1}, {"longitude", 2}, {"height", 3}, {"home_distance", 4}, {"elevation", 5},
                     {"attitude_head", 90}, {"horizontal_speed", 6}, {"vertical_speed", -1}});
  EXPECT_EQ(r.cmpt->SentOn("flight/position"), std::vector<std::string>{R"({"latitude":1.0,"longitude":2.0,"altitude":3.0})"});
  EXPECT_EQ(r.cmpt->SentOn("flight/distance"), std::vector<std::string>{R"({"horizontal":4.0,"vertical":5.0})"});
  EXPECT_EQ(r.cmpt->SentOn("flight/heading"), std::vector<std::string>{"90.0"});
  EXPECT_EQ(r.cmpt->SentOn("flight/speed"), std::vector<std::string>{R"({"horizontal":6.0,"vertical":-1.0})"});
  // The pushes go out with the dock's keys in their order, not sorted.
  EXPECT_EQ(r.cmpt->SentOn("drc/osd"),
            std::vector<std::string>{
                R"({"attitude_head":90.0,"elevation":5.0,"gimbal_pitch":0.0,"gimbal_roll":0.0,"gimbal_yaw":0.0,)"
                R"("height":3.0,"home_distance":4.0,"latitude":1.0,"longitude":2.0,"horizontal_speed":6.0,)"
                R"("speed_x":0.0,"speed_y":0.0,"speed_z":0.0,"ultrasonic_height":0.0,"vertical_speed":-1.0,)"
                R"("wind_direction":0.0,"wind_speed":0.0})"});
  // An array is valid JSON but not an object, so it is refused; a count of exactly 1 also shows
  // that the good push before it logged no failure.
  r.router->Deliver("osd_info_push", 0, json::array({1}));
  EXPECT_EQ(r.cmpt->inner.Logged("failed to parse osd info"), 1u);

  r.router->Deliver("delay_info_push", 0,
                    {{"sdr_cmd_delay", 12}, {"stick_delay", 3}, {"liveview_delay_list", {{{"liveview_delay_time", 80.5}, {"video_id", "v1"}}}}});
  EXPECT_EQ(r.cmpt->SentOn("drc/delay"),
            std::vector<std::string>{R"({"sdr_cmd_delay":12,"stick_delay":3,"liveview_delay_list":[{"liveview_delay_time":80.5,"video_id":"v1"}]})"});
  // A partial push is accepted: distances it leaves out become 0.0 and flags false, and every key
  // is still published.
  r.router->Deliver("hsi_info_push", 0, {{"up_distance", 2.5}, {"around_distances", {1, 2}}, {"front_work", true}});
  ASSERT_EQ(r.cmpt->SentOn("drc/hsi").size(), 1u);
  EXPECT_EQ(r.cmpt->SentOn("drc/hsi")[0],
            R"({"up_distance":2.5,"down_distance":0.0,"up_enable":false,"up_work":false,"down_enable":false,)"
            R"("down_work":false,"left_enable":false,"left_work":false,"right_enable":false,"right_work":false,)"
            R"("front_enable":false,"front_work":true,"back_enable":false,"back_work":false,)"
            R"("vertical_enable":false,"vertical_work":false,"horizontal_enable":false,"horizontal_work":false,)"
            R"("around_distances":[1,2]})");
  r.router->Deliver("hsi_info_push", 0, {{"around_distances", "far"}});
  EXPECT_EQ(r.cmpt->inner.Logged("failed to parse hsi info"), 1u);
  EXPECT_EQ(StateDescription(State::kConnected), "connected");
  // The enum has a fixed underlying type, so a number without a name is a valid State, and the
  // description must have an answer for it.
  EXPECT_EQ(StateDescription(static_cast<State>(7)), "unknown");
}

TEST(DrcManager, NotEnabledDefinesNothing) {
  auto cmpt = std::make_shared<ControlComponent>();
  auto router = std::make_shared<DrcRouter>();
  auto m = New(Config{}, cmpt, router);
  // Called on the test's own thread, which works because a disabled manager returns at once; an
  // enabled one would run until the context ended.
  EXPECT_TRUE(m->Start(Context::Background()).has_value());
  EXPECT_TRUE(cmpt->inner.ServiceNames().empty());
  EXPECT_FALSE(cmpt->HasControl());
}

}  // namespace
}  // namespace tarvo::dji::drc

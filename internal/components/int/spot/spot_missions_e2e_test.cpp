// Remote missions in the whole agent: the Spot component, run by the
// component manager, serves the "tabletServices" of its settings; the robot double, as
// the robot's mission runner, finds them in its directory and ticks them;
// their actions call a service of another component through the agent's
// outward service router (the component's callService); their state reaches the platform double through
// the telemetry sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/mission/remote.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/shared/embedded-types/callable.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_missions.h"

namespace tarvo::kinds::spot::missions_e2e {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::mission::EstablishSessionResponse;
using bosdyn::api::mission::TickRequest;
using bosdyn::api::mission::TickResponse;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::MissionClient;
using ::tarvo::testing::MissionRunner;

// The stream the telemetry sender opens to the platform double. A telemetry configuration is
// pushed to the double after this stream is open.
constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";

// What the "reports" component was called with.
struct Called {
  std::string service;
  std::string payload;
  // A copy of the request's metadata. The "report" entry's settings put {"k": "v"} here.
  std::map<std::string, std::string> meta;
};
// The record lives at file scope because the factory builds the Reports instance inside the agent,
// where a test has no handle on it. The lock is needed because service calls append while the test
// polls.
core::Mutex calledMu;
std::vector<Called> called TARVO_GUARDED_BY(calledMu);
// Counts "slow" calls whose wait has returned. It is atomic because it is changed outside
// calledMu.
std::atomic<int> slowEnded{0};

// Returns a copy taken under the lock, so a caller can index it freely. Two calls give two
// snapshots, but within a test the list just grows, so `!Calls().empty() && Calls().back()` holds.
std::vector<Called> Calls() {
  const core::MutexLock lock(calledMu);
  return called;
}

// A component of the harness whose services missions call: "record"
// succeeds, "fail" fails, "drop" ends its answers without a final one,
// "slow" answers only when its call ends.
class Reports final : public types::Component, public embedded_types::DefaultCallable {
 public:
  // Stops the calls while the object is still whole, before its base classes are destroyed.
  ~Reports() override { StopCalls(); }
  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    for (const char* name : {"record", "fail", "drop", "slow"}) {
      auto definition = std::make_shared<types::CallableDefinition>();
      definition->Schema = {"{}", "{}"};
      // The handler owns its name as a std::string. With the loop's const char*, the comparisons
      // with "drop", "fail" and "slow" below would compare addresses instead of text.
      AddCallableDefinition(name, {definition, [name = std::string(name)](
                                                   const Context& call, std::shared_ptr<types::CallableRequest> request,
                                                   types::CallableResponseQueue responses) {
                                     {
                                       // Recorded before any answer is sent, so a test that sees
                                       // an outcome also finds the call. The inner scope frees the
                                       // lock before "slow" waits; held across that wait, it would
                                       // block Calls() and with it the test polling for the "slow"
                                       // call.
                                       const core::MutexLock lock(calledMu);
                                       called.push_back({name, request->Payload(), request->Meta()});
                                     }
                                     // Closing without sending is what the mission server reports
                                     // as "service channel closed before success response
                                     // received".
                                     if (name == "drop") {
                                       responses->close();
                                       return;
                                     }
                                     types::CallableResponse r;
                                     // The answer carries the request's transaction ID, which ties
                                     // it to its call.
                                     r.TxID = request->TxID();
                                     r.Created = time::Now();
                                     r.Status = name == "fail" ? types::CallableStatusFailed
                                                               : types::CallableStatusSuccess;
                                     r.Msg = name == "fail" ? "refused by reports" : "";
                                     if (name == "slow") {
                                       // Blocks until the context of the call ends, so an
                                       // increment of slowEnded proves that the caller's end
                                       // reached this service.
                                       call.wait();
                                       ++slowEnded;
                                     }
                                     (void)responses->send(call, std::move(r));
                                     responses->close();
                                   }});
    }
    // The definitions are all added by now; Run then stays here until the component is stopped,
    // which keeps it running between calls.
    ctx.wait();
    return ctx.status();
  }
};

// The kind's name must equal the "id" of the entry in Items(), and each time the factory is asked
// it makes a fresh Reports.
factory::DefinitionPtr ReportsKind() {
  return factory::BaseDefinition("reports", [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<Reports>();
  });
}

// Order matters in this fixture: the robot double and its mission runner stand before the agent
// starts, and the settings that start the components are pushed later, by each test. That leaves a
// test free to alter the settings first.
class SpotMissions : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // File-scope state outlives a fixture, so calls recorded by an earlier test in the same
      // process would otherwise be counted here.
      const core::MutexLock lock(calledMu);
      called.clear();
    }
    slowEnded = 0;
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
    missions_ = MissionRunner::Install(*robot_.robot);
    // Set before any settings are pushed, because the component needs the double's root
    // certificate as soon as it dials the robot.
    SetRobotRootForTests(robot_.robot->root_pem());
    auto started = AgentHarness::Start({.kinds = {ReportsKind()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  void TearDown() override {
    // The agent goes first, so no component is still talking to the robot when the root
    // certificate is changed.
    agent_.reset();
    SetRobotRootForTests("");
  }

  // Positions count: "reports" is 0, "telemetry-sender" is 1 and the Spot entry, when asked for,
  // is 2, which the bad-entry test indexes. Without the Spot entry the same list serves to stop
  // that component while the others stay configured.
  json Items(bool with_spot) {
    json items = json::array(
        {{{"id", "reports"}, {"enabled", true}, {"settings", {{"name", "reports"}}}},
         {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}}});
    if (with_spot) {
      // Four entries, one for each behaviour of Reports. "report" alone has a fixed payload and
      // metadata.
      items.push_back(
          {{"id", kKind},
           {"enabled", true},
           {"settings",
            testutil::SettingsFor(
                *robot_.robot,
                {{"tabletServices",
                  {{"report",
                    {{"uri", "/reports/record"},
                     {"request", {{"payload", R"({"done":true})"}, {"metadata", {{"k", "v"}}}}}}},
                   {"broken", {{"uri", "/reports/fail"}}},
                   {"dropped", {{"uri", "/reports/drop"}}},
                   {"waiting", {{"uri", "/reports/slow"}}}}}})}});
    }
    return items;
  }

  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test too.
  void RunSpot() {
    ASSERT_TRUE(agent_->PushSettings(Items(true), "1").has_value());
    // The services the missions call must be up before the first tick.
    ASSERT_TRUE(agent_->WaitForState("reports:reports", "running"));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_));
    // Every server is in the robot's directory once the component is ready.
    for (const char* name : {"CallService", "broken", "dropped", "report", "waiting"}) {
      ASSERT_TRUE(missions_->Find(name).has_value()) << name;
    }
  }

  // ASSERT macros can't be used in a function that returns a value, so a failure is recorded with
  // EXPECT and reported as null, which the caller must check.
  std::unique_ptr<MissionClient> Connect(const std::string& name) {
    auto client = missions_->Connect(name);
    EXPECT_TRUE(client.has_value()) << client.error().what();
    return client ? std::move(*client) : nullptr;
  }

  static std::string Establish(MissionClient& client) {
    EstablishSessionResponse established;
    EXPECT_TRUE(client.EstablishSession(&established).has_value());
    return established.session_id();
  }

  // Takes a whole request, for ticks that carry inputs or parameters as well as a session.
  static TickResponse::Status Tick(MissionClient& client, const TickRequest& tick) {
    TickResponse ticked;
    EXPECT_TRUE(client.Tick(tick, &ticked).has_value());
    return ticked.status();
  }
  static TickResponse::Status Tick(MissionClient& client, const std::string& session) {
    TickRequest tick;
    tick.set_session_id(session);
    return Tick(client, tick);
  }

  // Ticks until the answer is no longer STATUS_RUNNING.
  static TickResponse::Status Outcome(MissionClient& client, const std::string& session) {
    // If the wait runs out, STATUS_RUNNING is returned and the caller's comparison fails too. Each
    // poll is a real tick of the server.
    TickResponse::Status status = TickResponse::STATUS_RUNNING;
    EXPECT_TRUE(Eventually([&] {
      status = Tick(client, session);
      return status != TickResponse::STATUS_RUNNING;
    }));
    return status;
  }

  // Members are destroyed in reverse order, so the agent would go before the runner and the robot
  // even without TearDown.
  testutil::Robot robot_;
  std::shared_ptr<MissionRunner> missions_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotMissions, AMissionRunsTheEntrysServiceOnceAndSeesItsOutcomeOnEveryLaterTick) {
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  struct Case {
    const char* server;
    const char* service;
    TickResponse::Status outcome;
  };
  for (const Case& c : {Case{"report", "record", TickResponse::STATUS_SUCCESS},
                        Case{"broken", "fail", TickResponse::STATUS_FAILURE},
                        Case{"dropped", "drop", TickResponse::STATUS_FAILURE}}) {
    SCOPED_TRACE(c.server);
    auto client = Connect(c.server);
    ASSERT_NE(client, nullptr);
    // Counted per case, so that exactly one new call is demanded: the three cases start from 0, 1
    // and 2.
    const std::size_t before = Calls().size();
    const std::string session = Establish(*client);
    // The first tick starts the action and must answer RUNNING, even for services that answer at
    // once.
    EXPECT_EQ(Tick(*client, session), TickResponse::STATUS_RUNNING);
    EXPECT_EQ(Outcome(*client, session), c.outcome);
    // Ticks after the end must repeat the outcome. A tick that started the service again would
    // make the count below exceed before + 1.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Tick(*client, session), c.outcome);
    }
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().service, c.service);
  }
  // The failed calls' errors, as the servers log them.
  EXPECT_EQ(agent_->Logged({"error received on action completion", "service failed; uri: ",
                            "/reports/fail, msg: refused by reports"}),
            1u);
  EXPECT_EQ(agent_->Logged({"error received on action completion",
                            "service channel closed before success response received; uri: ", "/reports/drop"}),
            1u);
  // The "report" case ran first, so the front call is the one with the payload and metadata from
  // the settings.
  const auto record = Calls().front();
  EXPECT_EQ(record.payload, R"({"done":true})");
  EXPECT_EQ(record.meta.at("k"), "v");

  // "CallService" takes its target and payload from the mission's call.
  auto call_service = Connect("CallService");
  ASSERT_NE(call_service, nullptr);
  TickRequest tick;
  tick.set_session_id(Establish(*call_service));
  // The URI travels as a tick input and the payload as a parameter, which covers both ways a
  // mission passes values.
  auto* input = tick.add_inputs();
  input->set_key("uri");
  input->mutable_value()->mutable_constant()->set_string_value("/reports/record");
  (*tick.mutable_params()->mutable_values())["payload"].mutable_string_value()->set_value(R"({"via":"CallService"})");
  EXPECT_EQ(Tick(*call_service, tick), TickResponse::STATUS_RUNNING);
  EXPECT_EQ(Outcome(*call_service, tick.session_id()), TickResponse::STATUS_SUCCESS);
  EXPECT_EQ(Calls().back().payload, R"({"via":"CallService"})");
  // Three calls from the loop and one through "CallService".
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(SpotMissions, AServersStateReachesThePlatformWhileItsTopicIsSubscribed) {
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  auto& platform = agent_->platform();
  ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
  // The subscription is pushed over this stream, so it has to be open first.
  ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
  const std::string topic = "tabletServices/report";
  ASSERT_TRUE(platform.PushTelemetryConfig("subscribe", {"/spot/" + topic + "?dqp=FIFO&ttl=1m"}).has_value());

  const auto received = [&](const std::string& wanted) { return ::tarvo::testing::ReceivedOn(platform, kKind, wanted); };
  // Two messages show that the state is sent repeatedly and not just once on subscribing.
  ASSERT_TRUE(Eventually([&] { return received(topic).size() >= 2; }, kTestWait));
  const json state = received(topic).back();
  EXPECT_EQ(state["name"], "report");
  EXPECT_EQ(state["address"]["IP"], "127.0.0.1");
  // The port isn't fixed by the settings, so it is compared with the one registered in the robot's
  // directory.
  EXPECT_EQ(state["address"]["Port"], missions_->Find("report")->port);
  EXPECT_EQ(state["uri"]["path"]["component"], "reports");
  // The "broken" server is running as well, but nobody subscribed to its topic. By now "report"
  // has sent twice.
  EXPECT_TRUE(received("tabletServices/broken").empty());
}

TEST_F(SpotMissions, StoppingTheComponentMidActionEndsTheActionAndLeavesTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  auto client = Connect("waiting");
  ASSERT_NE(client, nullptr);
  const std::string session = Establish(*client);
  EXPECT_EQ(Tick(*client, session), TickResponse::STATUS_RUNNING);
  // Without this wait the settings could change before the service was reached, and slowEnded
  // would stay 0.
  ASSERT_TRUE(Eventually([&] { return !Calls().empty() && Calls().back().service == "slow"; }));

  // The component's context ends: the action ends with it, and every server
  // stops and leaves the directory within its 5 s budget.
  const auto stopping = std::chrono::steady_clock::now();
  // "reports" stays in the list, so what ends the "slow" call is the stop of its caller.
  ASSERT_TRUE(agent_->PushSettings(Items(false), "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone("spot:spot"));
  ASSERT_TRUE(Eventually([&] { return missions_->Entries().empty(); }, 10s));
  // The wait above allows 10 s, so a stop that is merely too slow is caught here: 5 s of budget
  // and 1 s of slack, measured from before the push.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 6s);
  EXPECT_EQ(slowEnded.load(), 1);
  // An empty directory alone would not show that the servers took themselves out by name.
  const auto unregistered = missions_->Unregistered();
  for (const char* name : {"CallService", "broken", "dropped", "report", "waiting"}) {
    EXPECT_NE(std::find(unregistered.begin(), unregistered.end(), name), unregistered.end()) << name;
  }
  EstablishSessionResponse established;
  // The client still holds its old connection; a failed call shows that the server behind it has
  // stopped.
  EXPECT_FALSE(client->EstablishSession(&established).has_value());
}

TEST_F(SpotMissions, ABadEntryFailsTheComponentAndRegistersNothing) {
  json items = Items(true);
  // A number where a string is required, placed in the Spot entry at index 2.
  items[2]["settings"]["tabletServices"]["report"]["request"]["metadata"]["n"] = 5;
  // The push itself succeeds; the bad value shows up when the component reads its settings.
  ASSERT_TRUE(agent_->PushSettings(items, "1").has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"string value expected for metadata entry; key: n, server: report"}, 1));
  EXPECT_TRUE(missions_->Entries().empty());
  // An entry registered and then removed would leave the directory empty, so the calls are checked
  // too. One bad entry holds back the valid ones as well.
  EXPECT_TRUE(robot_.robot->Calls("/bosdyn.api.DirectoryRegistrationService/RegisterService").empty());
}

}  // namespace
}  // namespace tarvo::kinds::spot::missions_e2e

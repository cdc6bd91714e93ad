// The remote-mission configuration: settings into servers, the actions they
// run (with the lease and a recording platform call), the published server
// state, and the start of the configured servers against the robot double.
#include "internal/spot/client/remote-mission-servers/remote_missions.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/mission/remote.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/support/temp_dir.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_missions.h"

namespace tarvo::spot::remote_mission_servers {
namespace {

using nlohmann::json;
using bosdyn::api::mission::TickRequest;

// What the platform call was asked, and what it answers.
struct RecordedCalls {
  struct Call {
    std::string uri;
    std::string payload;
    std::map<std::string, std::string> metadata;
    bool lease_held = false;
  };
  core::Mutex mu;
  std::vector<Call> calls TARVO_GUARDED_BY(mu);
  Status answer = Ok();

  CallServiceFunc Func(LeaseClient* lease = nullptr) {
    return [this, lease](const Context&, const types::TarvoURI& target, std::string payload,
                         const std::map<std::string, std::string>& metadata) -> Status {
      core::MutexLock held(mu);
      calls.push_back({target.ToCanonical(), std::move(payload), metadata, lease && lease->IsValidLeaseHeld()});
      return answer;
    };
  }
  std::vector<Call> All() {
    core::MutexLock held(mu);
    return calls;
  }
};

TickRequest Tick(const std::vector<std::pair<std::string, std::string>>& inputs,
                 const std::map<std::string, std::string>& params = {}) {
  TickRequest tick;
  tick.set_session_id("s");
  for (const auto& [key, value] : inputs) {
    auto* input = tick.add_inputs();
    input->set_key(key);
    input->mutable_value()->mutable_constant()->set_string_value(value);
  }
  for (const auto& [key, value] : params) {
    (*tick.mutable_params()->mutable_values())[key].mutable_string_value()->set_value(value);
  }
  return tick;
}

class RemoteMissionsTest : public ::testing::Test {
 protected:
  RemoteMissionsTest()
      : uris_(types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"})),
        missions_(logging::Nop(), uris_) {}

  std::shared_ptr<types::TarvoURIBuilder> uris_;
  RemoteMissions missions_;
};

TEST_F(RemoteMissionsTest, EachEntryBecomesAServerAndCallServiceIsAlwaysAdded) {
  const json settings = {
      {"tabletServiceIP", "10.1.2.3"},
      {"tabletServices",
       {{"report",
         {{"uri", "/flow/report"},
          {"request", {{"payload", "{\"done\":true}"}, {"metadata", {{"k", "v"}}}}},
          {"hostPort", 8000.7}}},
        {"elsewhere", {{"uri", "robot.proj/flow/x"}, {"hostIP", "127.0.0.2"}, {"hostPort", "9000"}}},
        {"untargeted", {{"uri", 17}, {"hostIP", "not-an-ip"}, {"request", "ignored"}}}}}};
  ASSERT_TRUE(missions_.ConfigureFromSettings(settings).has_value());
  EXPECT_TRUE(missions_.RemoteMissionsAvailable());
  EXPECT_EQ(missions_.Names(), (std::vector<std::string>{"CallService", "elsewhere", "report", "untargeted"}));

  const auto report = missions_.Server("report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(ServerConfigJSON(*report),
            json::parse(R"({"name":"report","payload":"eyJkb25lIjp0cnVlfQ==","metadata":{"k":"v"},
                            "address":{"IP":"10.1.2.3","Port":8000,"Zone":""},
                            "uri":{"scheme":"","authority":"","query":{},
                                   "path":{"project":"proj","callsign":"robot","subsystem":"",
                                           "component":"flow","topic":"report"}}})"));
  const auto elsewhere = missions_.Server("elsewhere");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->Uri->ToCanonical(), "robot.proj/flow/x");
  EXPECT_EQ(elsewhere->Address, (MissionAddress{"127.0.0.2", 0, ""}));
  // Without "request": no payload and empty metadata.
  EXPECT_FALSE(elsewhere->Payload.has_value());
  EXPECT_EQ(elsewhere->Metadata, (std::map<std::string, std::string>{}));
  const auto untargeted = missions_.Server("untargeted");
  ASSERT_TRUE(untargeted.has_value());
  EXPECT_FALSE(untargeted->Uri.has_value());
  EXPECT_EQ(untargeted->Address.ip, "");
  EXPECT_EQ(ServerConfigJSON(*untargeted)["uri"], nullptr);
  EXPECT_EQ(ServerConfigJSON(*untargeted)["payload"], nullptr);
  const auto call_service = missions_.Server("CallService");
  ASSERT_TRUE(call_service.has_value());
  EXPECT_EQ(call_service->Address, (MissionAddress{"10.1.2.3", 0, ""}));
  EXPECT_FALSE(call_service->Uri.has_value());

  // An empty object gives "CallService" alone; no "tabletServices", nothing.
  ASSERT_TRUE(missions_.ConfigureFromSettings({{"tabletServiceIP", "10.1.2.3"}, {"tabletServices", json::object()}})
                  .has_value());
  EXPECT_EQ(missions_.Names(), (std::vector<std::string>{"CallService"}));
  ASSERT_TRUE(missions_.ConfigureFromSettings({{"tabletServiceIP", "10.1.2.3"}}).has_value());
  EXPECT_FALSE(missions_.RemoteMissionsAvailable());
}

TEST_F(RemoteMissionsTest, ABadEntryRejectsTheSettingsWithItsTextAndLeavesNoServer) {
  struct Case {
    const char* name;
    json services;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reserved name", {{"CallService", json::object()}}, "server name is reserved: CallService"},
      {"not an object", {{"a", json::object()}, {"b", "text"}}, "server config should be an object; server name: b"},
      {"metadata number",
       {{"a", {{"request", {{"metadata", {{"ok", "v"}, {"n", 5}}}}}}}},
       "string value expected for metadata entry; key: n, server: a"},
      {"not a uri",
       {{"a", json::object()}, {"bad", {{"uri", "%zz"}}}},
       "error parsing uri for remote mission server: bad: local uri parsing also unsuccessful; err: "},
      {"services not an object", json::array({"a"}), "tabletServices should be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(missions_.ConfigureFromSettings({{"tabletServiceIP", "10.1.2.3"}, {"tabletServices", json::object()}})
                    .has_value());
    auto configured = missions_.ConfigureFromSettings({{"tabletServiceIP", "10.1.2.3"}, {"tabletServices", c.services}});
    ASSERT_FALSE(configured.has_value());
    EXPECT_TRUE(configured.error().what().starts_with(c.error)) << configured.error().what();
    EXPECT_FALSE(missions_.RemoteMissionsAvailable());
  }
  auto reserved = missions_.ConfigureRemoteMissionServers("10.1.2.3", {{"CallService", json::object()}});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().is(ErrCallServiceNameReserved));
}

TEST_F(RemoteMissionsTest, AConfiguredServersActionCallsItsTargetWithItsPayloadAndMetadata) {
  ASSERT_TRUE(missions_
                  .ConfigureRemoteMissionServers(
                      "10.1.2.3", {{"report", {{"uri", "/flow/report"},
                                               {"request", {{"payload", "p"}, {"metadata", {{"k", "v"}}}}}}},
                                   {"untargeted", json::object()}})
                  .has_value());
  RecordedCalls platform;
  auto action = missions_.CreateActionFunction("report", {nullptr, platform.Func()});
  // Inputs and parameters change nothing but "CallService".
  ASSERT_TRUE(action(Context::Background(), Tick({{"uri", "/other/x"}}, {{"payload", "q"}})).has_value());
  platform.answer = Fail("service failed; uri: proj/flow/report, msg: no");
  auto failed = action(Context::Background(), Tick({}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "service failed; uri: proj/flow/report, msg: no");
  const auto calls = platform.All();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.uri, "robot.proj/flow/report");
    EXPECT_EQ(call.payload, "p");
    EXPECT_EQ(call.metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  }

  auto nil = missions_.CreateActionFunction("untargeted", {nullptr, platform.Func()})(Context::Background(), Tick({}));
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(nil.error().is(ErrNilURI));
  EXPECT_EQ(platform.All().size(), 2u);
}

TEST_F(RemoteMissionsTest, CallServiceTakesItsCallFromInputsAndParametersAndKeepsThem) {
  ASSERT_TRUE(missions_.ConfigureRemoteMissionServers("10.1.2.3", json::object()).has_value());
  RecordedCalls platform;
  auto action = missions_.CreateActionFunction("CallService", {nullptr, platform.Func()});
  // Nothing given yet: no target.
  auto nil = action(Context::Background(), Tick({}));
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(nil.error().is(ErrNilURI));

  ASSERT_TRUE(action(Context::Background(), Tick({{"uri", "/flow/report"}, {"payload", "from input"}},
                                                 {{"payload", "from param"}, {"metadata", R"({"a":"b"})"}, {"x", ""}}))
                  .has_value());
  // A later session without inputs or parameters reuses them.
  ASSERT_TRUE(action(Context::Background(), Tick({})).has_value());
  // A value that is not a constant text counts as "".
  TickRequest blank = Tick({});
  blank.add_inputs()->set_key("payload");
  ASSERT_TRUE(action(Context::Background(), blank).has_value());
  const auto calls = platform.All();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].uri, "robot.proj/flow/report");
    EXPECT_EQ(calls[i].payload, "from param");
    EXPECT_EQ(calls[i].metadata, (std::map<std::string, std::string>{{"a", "b"}}));
  }
  EXPECT_EQ(calls[2].payload, "");
  EXPECT_EQ(ServerConfigJSON(*missions_.Server("CallService"))["uri"]["path"]["component"], "flow");

  struct Bad {
    const char* name;
    TickRequest tick;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"input metadata not an object", Tick({{"metadata", "[1]"}}),
       "error parsing deprecated inputs: error parsing metadata from action input: "},
      {"input metadata not JSON", Tick({{"metadata", "{"}}),
       "error parsing deprecated inputs: error parsing metadata from action input: "},
      {"param metadata value not a text", Tick({}, {{"metadata", R"({"a":1})"}}),
       "error parsing params: error parsing metadata from action param: "},
      {"param uri", Tick({}, {{"uri", "%zz"}}),
       "error parsing params: error parsing uri from action param: local uri parsing also unsuccessful"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto result = action(Context::Background(), b.tick);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().what().starts_with(b.error)) << result.error().what();
  }
  EXPECT_EQ(platform.All().size(), 3u);
}

TEST_F(RemoteMissionsTest, PublishesEachServerOnlyWhileItsTopicIsSubscribed) {
  ASSERT_TRUE(missions_.ConfigureRemoteMissionServers("10.1.2.3", {{"report", {{"uri", "/flow/report"}}}}).has_value());
  std::vector<std::pair<std::string, json>> sources;
  missions_.AdvertiseMissionServerSources("spot", [&](const std::string& topic, std::string schema) {
    sources.emplace_back(topic, json::parse(schema));
  });
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].first, "tabletServices/report");
  EXPECT_EQ(sources[1].second["$id"], "/spot/tabletServices/report");
  EXPECT_EQ(sources[1].second["$schema"], "http://json-schema.org/draft-04/schema#");
  EXPECT_EQ(sources[1].second["properties"]["address"]["type"], "object");

  spot::testing::RecordingSourcer sourcer;
  sourcer.Subscribe("tabletServices/report");
  ScopedManualClock clock;
  {
    TaskGroup tasks;
    tasks.spawn([&](const Context& ctx) { missions_.PublishActiveMissionServers(ctx, sourcer); });
    // Steps of 100 ms: the publisher's wait may begin after a step.
    for (int step = 0; step < 100 && sourcer.On("tabletServices/report").size() < 3; ++step) {
      clock.Advance(std::chrono::milliseconds(100));
      (void)tarvo::testing::Eventually([&] { return sourcer.On("tabletServices/report").size() >= 3; },
                                       std::chrono::milliseconds(20));
    }
    ASSERT_GE(sourcer.On("tabletServices/report").size(), 3u);
    tasks.stop();
  }
  EXPECT_EQ(sourcer.On("tabletServices/report").back(), ServerConfigJSON(*missions_.Server("report")));
  EXPECT_TRUE(sourcer.On("tabletServices/CallService").empty());
}

// With the robot double: the lease of a tick, and the start of the servers.
class RemoteMissionsOnRobotTest : public spot::testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    model_ = tarvo::testing::LeaseModel::Install(*robot_);
    directory_model_ = tarvo::testing::MissionRunner::Install(*robot_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto lease = NewLeaseClient(ctx_, nullptr, Dial(), std::make_shared<spot::testing::RecordingSourcer>(), log_);
    ASSERT_TRUE(lease.has_value());
    lease_ = std::move(*lease);
    lease_->SetRedialClient(NewRedialClient([] {}, log_));
    auto directory = NewDirectoryClient(nullptr, Dial(), log_);
    ASSERT_TRUE(directory.has_value());
    directory_ = std::move(*directory);
    directory_->SetRedialClient(NewRedialClient([] {}, log_));
    servers_ = std::make_unique<RemoteMissionServers>(directory_.get(), log_);
  }
  void TearDown() override {
    cancel_();
    servers_.reset();
    lease_.reset();
  }

  std::shared_ptr<types::TarvoURIBuilder> uris_ = types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"});
  std::shared_ptr<tarvo::testing::LeaseModel> model_;
  std::shared_ptr<tarvo::testing::MissionRunner> directory_model_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<LeaseClient> lease_;
  std::unique_ptr<DirectoryClient> directory_;
  std::unique_ptr<RemoteMissionServers> servers_;
};

TEST_F(RemoteMissionsOnRobotTest, ATicksLeaseServesTheActionAndOnlyThatLeaseIsRemovedAfterwards) {
  RemoteMissions missions(log_, uris_);
  ASSERT_TRUE(missions.ConfigureRemoteMissionServers("127.0.0.1", {{"report", {{"uri", "/flow/report"}}}}).has_value());
  RecordedCalls platform;
  TickRequest tick = Tick({});
  auto* lease = tick.add_leases();
  lease->set_resource("body");
  lease->set_epoch("mission");
  lease->add_sequence(9);

  auto action = missions.CreateActionFunction("report", {lease_.get(), platform.Func(lease_.get())});
  ASSERT_TRUE(action(Context::Background(), tick).has_value());
  EXPECT_FALSE(lease_->IsValidLeaseHeld());

  // While the agent holds its own lease, the tick's changes nothing.
  ASSERT_TRUE(lease_->TakeLease(Context::Background()).has_value());
  ASSERT_TRUE(action(Context::Background(), tick).has_value());
  ASSERT_TRUE(lease_->IsValidLeaseHeld());
  EXPECT_EQ(lease_->GetLease()->epoch(), "epoch-1");
  ASSERT_TRUE(lease_->ReturnLease(Context::Background()).has_value());
  ASSERT_FALSE(lease_->IsValidLeaseHeld());

  // An operator's lease set during the action stays.
  bosdyn::api::Lease operators;
  operators.set_resource("body");
  operators.set_epoch("operator");
  operators.add_sequence(3);
  auto replacing = missions.CreateActionFunction(
      "report", {lease_.get(), [&](const Context&, const types::TarvoURI&, std::string,
                             const std::map<std::string, std::string>&) {
                   EXPECT_EQ(lease_->GetLease()->epoch(), "mission");
                   lease_->SetLease(operators);
                   return Status(Ok());
                 }});
  ASSERT_TRUE(replacing(Context::Background(), tick).has_value());
  ASSERT_TRUE(lease_->IsValidLeaseHeld());
  EXPECT_EQ(lease_->GetLease()->epoch(), "operator");

  const auto calls = platform.All();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].lease_held);
  EXPECT_TRUE(calls[1].lease_held);
}

TEST_F(RemoteMissionsOnRobotTest, StartsEveryServerAtItsAddressAndRecordsTheBoundPort) {
  RemoteMissions missions(log_, uris_);
  ASSERT_TRUE(missions.ConfigureRemoteMissionServers("127.0.0.1", {{"report", {{"uri", "/flow/report"}}}}).has_value());
  RecordedCalls platform;
  ASSERT_TRUE(missions.RegisterRemoteMissionServiceServers(ctx_, *servers_, {lease_.get(), platform.Func()}).has_value());
  for (const char* name : {"CallService", "report"}) {
    SCOPED_TRACE(name);
    const auto entry = directory_model_->Find(name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->host, "127.0.0.1");
    EXPECT_GT(entry->port, 0);
    EXPECT_EQ(missions.Server(name)->Address.port, entry->port);
  }

  // A host name as "tabletServiceIP": the first server that uses it fails,
  // and no later one starts.
  RemoteMissions named(log_, uris_);
  ASSERT_TRUE(named.ConfigureRemoteMissionServers("robot.local", {{"later", {{"hostIP", "127.0.0.1"}}}}).has_value());
  auto [other, end_other] = WithCancel(Context::Background());
  auto started = named.RegisterRemoteMissionServiceServers(other, *servers_, {lease_.get(), platform.Func()});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what(), "no tablet service IP provided");
  EXPECT_FALSE(directory_model_->Find("later").has_value());
  end_other();
}

}  // namespace
}  // namespace tarvo::spot::remote_mission_servers

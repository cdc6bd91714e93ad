// "map" end to end on the agent harness: the component manager creates the
// kind from its settings with two dynamic maps; the platform double receives
// "dynamicMaps" and the event messages of a map; "transact", "get" and
// "clear" are called as the inward service router calls them; settings the
// kind refuses start no instance and touch no file; an idle instance with
// idle adapters holds no thread, and gives back all it took when removed.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/map/component.h"
#include "internal/components/int/map/map_e2e_test_util.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/maps/adapters/registry.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::map {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using testutil::Await;

// What the test adapters were given and how many run now.
struct AdapterLog {
  core::Mutex mu;
  std::map<std::string, json> settings TARVO_GUARDED_BY(mu);  // by adapter name, the last given
  // Counts over all instances in the process. Tests compare it with exact numbers, so adapters
  // still running from an earlier test would upset the next one.
  std::atomic<int> running{0};

  // Gives null for a name that was never built. Using find keeps the question from adding an
  // entry, as operator[] would.
  json SettingsOf(const std::string& name) {
    const core::MutexLock lock(mu);
    auto it = settings.find(name);
    return it == settings.end() ? json() : it->second;
  }
};
// Shared by all tests in this program, since the constructors filed below have no fixture to write
// to. Settings stay from test to test until the same adapter name is built again.
AdapterLog adapterLog;

// An adapter that only waits for its context: its run sets up a clean-up
// and returns, so it holds no thread.
class IdleAdapter final : public maps::Adapter {
 public:
  // The type is given from outside, so a test adapter can report another type than the name it is
  // filed under.
  IdleAdapter(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}
  // The map is ignored: these adapters add nothing to a graph, so the counts the tests read come
  // from their own "transact" calls.
  void Attach(std::weak_ptr<maps::DynamicMap>) override {}
  std::string ID() const override { return name_; }
  void Run(const Context& ctx) override {
    // Raised before the watch is set up. With a context that is already done the clean-up may run
    // at once, and the count would otherwise drop below zero for a moment.
    ++adapterLog.running;
    watchers_.Watch(ctx, [] { --adapterLog.running; });
  }
  std::string Type() const override { return type_; }

 private:
  std::string name_;
  std::string type_;
  core::DoneWatchers watchers_;
};

// Makes a constructor that behaves like a real adapter's: it checks the hooks, may refuse its
// settings, and notes what it was given. The type is copied into the closure because the
// registration outlives the argument.
maps::AdapterConstructor Constructor(std::string type) {
  return [type](const std::string& name, std::shared_ptr<const maps::ComponentDependencies> deps,
                const json& settings, logging::Logger) -> Result<std::shared_ptr<maps::Adapter>> {
    // Checks the hooks of the component under test too: a hook missing from MakeDependencies would
    // fail the construction and with it the start.
    if (auto valid = maps::Validate(deps.get()); !valid) {
      return std::unexpected(valid.error());
    }
    // A switch for the tests: {"refuse": true} makes the constructor fail, and settings without
    // the key are accepted.
    if (settings.value("refuse", false)) {
      return Fail("error setting adapter configuration");
    }
    {
      // Reached by accepted settings alone, so SettingsOf tells what a successfully built adapter
      // received. The block ends the lock before the adapter is made.
      const core::MutexLock lock(adapterLog.mu);
      adapterLog.settings[name] = settings;
    }
    return std::make_shared<IdleAdapter>(name, type);
  };
}

// Test-only types, filed at the program's start as adapter kinds file theirs.
const maps::adapters::Registration kIdle("test.idle", Constructor("test.idle"));
// Filed as "test.position" but reporting "position", which is the value configureDynamicMaps
// compares. The rule of one position adapter can so be tested without the settings a real one
// needs.
const maps::adapters::Registration kPosition("test.position", Constructor("position"));

// The smallest entry that passes the checks. It has no "settings", so the constructor receives the
// entry itself.
json Adapter(const std::string& type) { return {{"enabled", true}, {"type", type}}; }


// Starts a fresh agent with its own platform double for each test. Tests push whole component
// lists and then wait on states, logs or services, because a push does not wait for the instance
// to run.
class MapEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    // The start of a map instance fails when it finds no robot identity for its downloader, so the
    // token has to be there before the first push.
    agent_->RegisterIdentity("token-1");
    cache_ = dependency::Get<types::Paths>(agent_->context())->Cache();
  }

  // Forwards telemetry to the platform double. Just the test that reads received messages pushes
  // it; the others look at services, logs or the instance itself.
  json Sender() const {
    return {{"id", "telemetry-sender"},
            {"enabled", true},
            {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }
  json Map(const json& maps) const {
    return {{"id", "map"}, {"enabled", true}, {"settings", {{"dynamicMaps", maps}}}};
  }
  // Replaces the whole component list, so leaving the map out removes it. The version rises with
  // each push to mark it as new settings. A failed assertion returns from this helper alone, which
  // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Push(const json& components) {
    ASSERT_TRUE(agent_->PushSettings(components, std::to_string(++version_)).has_value());
  }
  // Running is reported once the start has begun: waits until the map of
  // the id offers its services.
  bool Ready(const std::string& id) {
    return Eventually(
        [&] {
          // Looked up anew on each try: the instance may not exist yet, and a restart replaces it.
          auto host = testing::FindInstance<C>(agent_->context(), "map");
          return host != nullptr && host->GetCallableDefinition("dynamicMaps/" + id + "/transact").has_value();
        },
        kTestWait);
  }
  fs::path DynamicDir(const std::string& id) const { return fs::path(cache_) / "map-resources" / "dynamic" / id; }

  // Collects all responses of a finished call. A call that fails outright is recorded as a test
  // failure and gives an empty list, so callers check the size before they index, or use at(0).
  std::vector<types::CallableResponse> Call(const std::string& service, const json& payload) {
    auto responses = agent_->Call("map", service, payload.dump());
    EXPECT_TRUE(responses) << service << ": " << (responses ? "" : responses.error().what());
    return responses ? *responses : std::vector<types::CallableResponse>{};
  }

  std::unique_ptr<AgentHarness> agent_;
  std::string cache_;
  int version_ = 0;
};

TEST_F(MapEndToEnd, TopicsAndServicesOfTwoMaps) {
  // Installed before the push, so that the timers of the new instance are made on the manual clock
  // and the one-second lists go out when the test moves it.
  core::ScopedManualClock clock;
  // One map with an adapter and one without any settings; the second is still made, with a
  // warning.
  ASSERT_NO_FATAL_FAILURE(Push({Sender(), Map({{"lab", {{"adapters", {{"idle", Adapter("test.idle")}}}}},
                                               {"yard", json::object()}})}));
  ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
  // The sender's stream must be open before the platform can push a subscription through it. Each
  // try waits 1 ms at most and Await does the repeating.
  ASSERT_TRUE(Await(clock, [&] {
    return agent_->platform().WaitForOpenStreams("/marmalade.v1.TelemetryGateway/RegisterSender", 1, 1ms);
  }));
  // The platform subscribes once both topics are defined; the subscription
  // path's timers run on the manual clock.
  const auto defined = [&](bool subscribed) {
    auto host = testing::FindInstance<C>(agent_->context(), "map");
    // A subscription before the start has ended (every map's services
    // registered) is refused.
    return host != nullptr && host->State() == tarvo::types::v1::ComponentStarted &&
           host->GetSourceDefinition("dynamicMaps/lab") != nullptr &&
           (!subscribed || (host->CheckForTopicSubscribers("dynamicMaps") &&
                            host->CheckForTopicSubscribers("dynamicMaps/lab")));
  };
  ASSERT_TRUE(Await(clock, [&] { return defined(false); }));
  ASSERT_TRUE(agent_->platform()
                  .PushTelemetryConfig("subscribe", {"/map/dynamicMaps?dqp=FIFO&ttl=1m", "/map/dynamicMaps/lab?dqp=FIFO&ttl=1m"})
                  .has_value());
  // Both subscriptions are needed before going on: the due check skips list passes without a
  // subscriber, and the events of the transaction below are to be received on the map's own topic.
  ASSERT_TRUE(Await(clock, [&] { return defined(true); }));

  // "dynamicMaps", one message for each second the clock moves.
  const json both = {{"lab", {{"nodes", 0}, {"edges", 0}}}, {"yard", {{"nodes", 0}, {"edges", 0}}}};
  // Equal to kListPeriod, so one step makes a pass due.
  clock.Advance(1s);
  ASSERT_TRUE(Await(clock, [&] { return !testing::ReceivedOn(agent_->platform(), "map", "dynamicMaps").empty(); }));
  EXPECT_EQ(testing::ReceivedOn(agent_->platform(), "map", "dynamicMaps").back(), both);

  // One transaction of three operations: one message of five events.
  const auto applied = Call("dynamicMaps/lab/transact",
                            {{"operations",
                              {{{"type", "addNode"}, {"details", {{"id", "a"}, {"type", "place"}, {"data", {{"k", 1}}}}}},
                               {{"type", "addNode"}, {"details", {{"id", "b"}, {"type", "place"}}}},
                               {{"type", "addEdge"}, {"details", {{"from", "a"}, {"to", "b"}, {"type", "link"}}}}}}});
  // A transaction answers once, not once per operation.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Status, types::CallableStatusSuccess) << applied[0].Msg;
  ASSERT_TRUE(Await(clock, [&] { return !testing::ReceivedOn(agent_->platform(), "map", "dynamicMaps/lab").empty(); }));
  const auto events = testing::ReceivedOn(agent_->platform(), "map", "dynamicMaps/lab");
  // Asserted before indexing, and a rule in itself: the events of a transaction travel together in
  // one array.
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> types;
  for (const auto& event : events[0]) {
    types.push_back(event.value("type", ""));
  }
  // Order counts here: the start event, two nodes, one edge and the end event make five, in the
  // order the operations were given.
  EXPECT_EQ(types, (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeAddedEvent",
                                              "maps.NodeAddedEvent", "maps.EdgeAddedEvent",
                                              "maps.TransactionEndEvent"}));

  // "get" in one answer and as a stream give the same content.
  const auto whole = Call("dynamicMaps/lab/get", {{"mode", "monolithic"}});
  // The "monolithic" mode sends the graph as a single record under "map".
  ASSERT_EQ(whole.size(), 1u);
  const json map = json::parse(whole[0].Payload).at("map");
  // Rebuilds the monolithic form from the stream, where a record carries either a node or an edge.
  // Both tables exist from the beginning, so a graph without edges would compare equal as well.
  json streamed = {{"nodes", json::object()}, {"edges", json::object()}};
  for (const auto& record : Call("dynamicMaps/lab/get", json::object())) {
    ASSERT_EQ(record.Status, types::CallableStatusSuccess) << record.Msg;
    const json r = json::parse(record.Payload);
    if (r.contains("node")) {
      streamed["nodes"][r["node"]["id"].get<std::string>()] = r["node"];
    } else {
      streamed["edges"][r["edge"]["id"].get<std::string>()] = r["edge"];
    }
  }
  EXPECT_EQ(streamed, map);
  // Keeps the comparison above from passing on two empty graphs.
  EXPECT_EQ(map["nodes"].size(), 2u);

  // The next list must follow the transaction: lab now has 2 nodes and 1 edge, while yard stays at
  // zero because maps do not share a graph.
  clock.Advance(1s);
  EXPECT_TRUE(Await(clock, [&] {
    return testing::ReceivedOn(agent_->platform(), "map", "dynamicMaps").back() ==
           json({{"lab", {{"nodes", 2}, {"edges", 1}}}, {"yard", {{"nodes", 0}, {"edges", 0}}}});
  }));

  // Neither map carries the position adapter.
  const auto position = Call("position/get", json::object());
  // The service is offered even without a provider and answers with one response that carries the
  // reason.
  ASSERT_EQ(position.size(), 1u);
  EXPECT_EQ(position[0].Msg, "position provider not available");

  // "clear" empties the graph and the map's directory.
  std::ofstream(DynamicDir("lab") / "0123456789abcdef0123456789abcdef") << "snapshot";
  // Sent with a JSON null as payload, so the service must not insist on an object.
  const auto cleared = Call("dynamicMaps/lab/clear", nullptr);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].Status, types::CallableStatusSuccess);
  EXPECT_TRUE(fs::is_empty(DynamicDir("lab")));
  // An empty graph streams no records, so the call ends with no response at all.
  EXPECT_TRUE(Call("dynamicMaps/lab/get", json::object()).empty());
  EXPECT_TRUE(fs::is_directory(DynamicDir("yard")));
  // A list with just the sender removes the map instance and leaves the rest of the agent running.
  ASSERT_NO_FATAL_FAILURE(Push({Sender()}));
  ASSERT_TRUE(agent_->WaitForGone("map:map"));
  // Waited for, because the clean-ups that lower the count need not have run by the time the
  // instance is reported gone.
  EXPECT_TRUE(Eventually([] { return adapterLog.running == 0; }, kTestWait)) << "the adapters end with the instance";
}

// Records every instrumentation value published in the agent.
class RecordingPublisher final : public instrumentation::Publisher {
 public:
  // May be called from other threads than the test's, so the lock guards the table. A later value
  // for a topic replaces the earlier one.
  void PublishInstrumentation(const instrumentation::EndpointPtr& endpoint,
                              const instrumentation::Value& value) override {
    const core::MutexLock lock(mu_);
    seen_[endpoint->Topic()] = value;
  }
  // Gives null for a topic without a value, so a polling test can compare it before anything has
  // arrived.
  json Seen(const std::string& topic) const {
    const core::MutexLock lock(mu_);
    auto it = seen_.find(topic);
    return it == seen_.end() ? json() : it->second;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, json> seen_ TARVO_GUARDED_BY(mu_);
};

TEST_F(MapEndToEnd, AMapsHooksAreTheComponentsOwn) {
  ASSERT_NO_FATAL_FAILURE(Push({Map({{"lab", json::object()}})}));
  ASSERT_TRUE(Ready("lab"));
  auto recorder = std::make_shared<RecordingPublisher>();
  registry::Register(agent_->context(), std::shared_ptr<instrumentation::Publisher>(recorder));
  auto host = testing::FindInstance<C>(agent_->context(), "map");
  ASSERT_NE(host, nullptr);
  // Makes a new set of hooks without touching the running map: MakeDependencies just builds
  // closures, so the test can call them as an adapter would.
  auto deps = host->MakeDependencies("lab");
  EXPECT_TRUE(maps::Validate(deps.get()).has_value());
  EXPECT_EQ(deps->Root(), "map");
  EXPECT_EQ(deps->GetTopicPrefix(), "dynamicMaps/lab");
  EXPECT_NE(deps->GetURIBuilder(), nullptr);
  // The endpoint path repeats "map" because the first part is fixed and the second is the instance
  // name. The value is polled for, since it may reach the publisher after the call returns.
  deps->InstrumentSync("frames", 3);
  EXPECT_TRUE(Eventually([&] { return recorder->Seen("map/map/dynamicMaps/lab/instrumentation/frames") == 3; },
                         kTestWait));
}

TEST_F(MapEndToEnd, ASlowStreamDoesNotHoldTheMap) {
  ASSERT_NO_FATAL_FAILURE(Push({Map({{"lab", json::object()}})}));
  ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
  ASSERT_TRUE(Ready("lab"));
  json ops = json::array();
  // Twenty nodes make the stream much longer than the one record the slow caller takes, so 19 are
  // still to come when the second transaction arrives.
  for (int i = 0; i < 20; ++i) {
    ops.push_back({{"type", "addNode"}, {"details", {{"id", "n" + std::to_string(i)}, {"type", "place"}}}});
  }
  ASSERT_EQ(Call("dynamicMaps/lab/transact", {{"operations", ops}}).at(0).Status, types::CallableStatusSuccess);

  // A caller that takes one record of the stream and then stops reading.
  auto slow = agent_->StartCall("map", "dynamicMaps/lab/get", "{}");
  ASSERT_TRUE(slow);
  // Receiving one record proves that the stream has begun before the next change is tried.
  ASSERT_TRUE(slow->queue->receive(slow->context).has_value());
  // Needs to change the graph while the stream is unfinished. If "get" held the map until its
  // reader was done, this call could not succeed.
  const auto added = Call("dynamicMaps/lab/transact",
                          {{"operations", {{{"type", "addNode"}, {"details", {{"id", "late"}, {"type", "place"}}}}}}});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Status, types::CallableStatusSuccess) << added[0].Msg;
  // Ends the call whose records were left unread, so that it is not still waiting when the agent
  // is taken down.
  slow->end();
}

TEST_F(MapEndToEnd, RefusedSettingsStartNothingAndTouchNoFile) {
  // An id that would leave the dynamic directory.
  const fs::path beside = fs::path(cache_) / "map-resources" / "escape";
  // Seen from the dynamic directory, "../escape" is this directory. The file in it shows
  // afterwards whether a refused id was used to empty anything.
  fs::create_directories(beside);
  std::ofstream(beside / "keep") << "keep";
  struct Case {
    std::string name;
    json maps;
    std::string logged;
    std::string also = "";  // a second text of the same line
  };
  // The expected texts follow how the errors are wrapped: configureAdapters gives the innermost
  // part, configureDynamicMaps puts the map's id before it, and OnStart adds "error configuring
  // dynamic maps". The disabled adapter shows that entries are checked whether or not they would
  // be built.
  const std::vector<Case> cases = {
      {"id outside the maps", {{"../escape", json::object()}}, "error configuring dynamic maps", "../escape"},
      {"id of the dynamic directory", {{".", json::object()}}, "error configuring dynamic maps", "invalid dynamic map id"},
      {"map settings not an object",
       {{"lab", json::array()}},
       "error configuring dynamic maps: expected map settings to be an object for map: lab"},
      {"disabled adapter without a type",
       {{"lab", {{"adapters", {{"a", {{"enabled", false}}}}}}}},
       "error configuring dynamic maps: error configuring adapters for map: lab: adapter config missing property "
       "'type'"},
      {"two position adapters",
       {{"lab", {{"adapters", {{"p", Adapter("test.position")}}}}},
        {"yard", {{"adapters", {{"p", Adapter("test.position")}}}}}},
       "error configuring dynamic maps: only one dynamic map can be configured with a position adapter"},
      {"constructor refuses",
       {{"lab", {{"adapters", {{"r", {{"enabled", true}, {"type", "test.idle"}, {"settings", {{"refuse", true}}}}}}}}}},
       "error configuring adapters for map: lab: error constructing adapter: r: error setting adapter configuration"},
  };
  // All cases run on one agent. No instance comes up, so each push is a new attempt to make one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Push({Map(c.maps)}));
    EXPECT_TRUE(agent_->WaitForLogged({"failed to instantiate component", c.logged, c.also}, 1, kTestWait));
  }
  // Checked after all cases, so it covers every refused start and not just the one with the
  // outside id.
  EXPECT_TRUE(fs::exists(beside / "keep"));
}

TEST_F(MapEndToEnd, AdaptersAreBuiltFromTheRegistryByExactName) {
  ASSERT_NO_FATAL_FAILURE(Push({Map({{"lab",
                                      {{"adapters",
                                        {{"whole", {{"enabled", true}, {"type", "test.idle"}, {"x", 1}}},
                                         {"own", {{"enabled", true}, {"type", "test.idle"}, {"settings", {{"y", 2}}}}},
                                         {"off", {{"enabled", false}, {"type", "not.filed"}}},
                                         {"case", Adapter("Test.Idle")}}}}},
                                     {"bare", {{"adapters", {{"only", Adapter("not.filed.either")}}}}}})}));
  ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
  // Two of the five entries are built, "whole" and "own". One is disabled and the other two name
  // types that are not filed.
  ASSERT_TRUE(Eventually([] { return adapterLog.running == 2; }, kTestWait));
  // Without "settings" of its own the adapter sees the complete entry, unknown key "x" included.
  EXPECT_EQ(adapterLog.SettingsOf("whole"), json({{"enabled", true}, {"type", "test.idle"}, {"x", 1}}));
  // With "settings" it sees that object alone, without "enabled" and "type".
  EXPECT_EQ(adapterLog.SettingsOf("own"), json({{"y", 2}}));
  EXPECT_TRUE(agent_->WaitForLogged({"ignoring unknown adapter type", "Test.Idle"}));
  // The map's one adapter was skipped as unknown, so its set is empty. That is a warning, and the
  // map runs all the same.
  EXPECT_TRUE(agent_->WaitForLogged({"no adapters on dynamic map; probably misconfigured", "bare"}));
  // The closing quote is part of the text sought. Without it "not.filed.either", which is logged
  // for the other map, would match too.
  EXPECT_EQ(agent_->Logged({"ignoring unknown adapter type", "not.filed\""}), 0u) << "a disabled entry is not looked up";
  // Changed settings restart the instance, and the new one has no maps, so the count must fall to
  // zero.
  ASSERT_NO_FATAL_FAILURE(Push({Map(json::object())}));
  EXPECT_TRUE(Eventually([] { return adapterLog.running == 0; }, kTestWait)) << "the restart ended them";
}

// The program files the sixteen adapter types under their exact names; each
// built adapter reports the name it was filed under, and a name that
// differs in letter case finds nothing.
TEST_F(MapEndToEnd, TheSixteenAdapterTypesAreFiledByExactName) {
  // The types are filed when the component first builds an adapter.
  ASSERT_NO_FATAL_FAILURE(Push({Map({{"lab", {{"adapters", {{"u", Adapter("not.filed")}}}}}})}));
  // An enabled entry triggers the filing before its own type is looked up, so an unknown type is
  // enough. Once the map offers its services, that step is done.
  ASSERT_TRUE(Ready("lab"));
  auto host = testing::FindInstance<C>(agent_->context(), "map");
  ASSERT_NE(host, nullptr);
  // Real hooks, because a constructor may check them before it looks at the settings.
  auto deps = host->MakeDependencies("lab");
  // The point and grid adapters are built even without settings of their
  // own (and refuse to run); the others refuse empty settings.
  const std::set<std::string> builtBare = {"spot", "ros.occupancy-grid", "ros.laser-scan", "static-pointcloud",
                                           "ros.pointcloud2"};
  const std::vector<std::string> names = {
      "spot",      "ros.occupancy-grid", "ros.laser-scan", "static-pointcloud", "ros.pointcloud2", "ros.path",
      "ros.tf",    "ros.polygon",        "position",       "ros.navsatfix",     "ros.odometry",    "ros.posestamped",
      "ros.pose",  "ros.posearray",      "ros.geoposestamped", "ros.geopose"};
  ASSERT_EQ(names.size(), 16u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto constructor = maps::adapters::GetAdapter(name);
    ASSERT_TRUE(constructor.has_value());
    // Changes just the first letter, as in "Spot" for "spot". The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    EXPECT_FALSE(maps::adapters::GetAdapter(upper).has_value());
    EXPECT_FALSE(maps::adapters::GetAdapter(name + " ").has_value());
    // Built directly with an empty object, so the outcome depends on the adapter type alone and
    // not on the component's checks.
    auto built = (*constructor)("a-" + name, deps, json::object(), logging::Nop());
    if (builtBare.contains(name)) {
      ASSERT_TRUE(built) << built.error().what();
    }
    if (built) {
      EXPECT_EQ((*built)->Type(), name);
      EXPECT_EQ((*built)->ID(), "a-" + name);
    } else {
      // A refusal is fine for the other types, but it must say why.
      EXPECT_FALSE(built.error().what().empty());
    }
  }
  EXPECT_FALSE(maps::adapters::GetAdapter("").has_value());
}

TEST_F(MapEndToEnd, AnIdleInstanceHoldsNoThreadAndGivesAllBack) {
  // Two adapters on one map and one on the other, hence the count of 3 the rounds wait for.
  const json maps = {{"lab", {{"adapters", {{"a", Adapter("test.idle")}, {"b", Adapter("test.idle")}}}}},
                     {"yard", {{"adapters", {{"c", Adapter("test.idle")}}}}}};
  const tarvo::testing::ThreadFilter counted = testutil::CountedThread;
  // One full life of the instance: started, all three adapters running, then removed by an empty
  // component list. The assertions leave just the lambda, so callers wrap it.
  const auto round = [&] {
    ASSERT_NO_FATAL_FAILURE(Push({Map(maps)}));
    ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
    ASSERT_TRUE(Eventually([] { return adapterLog.running == 3; }, kTestWait));
    ASSERT_NO_FATAL_FAILURE(Push(json::array()));
    ASSERT_TRUE(agent_->WaitForGone("map:map"));
  };
  ASSERT_NO_FATAL_FAILURE(round());  // the first round makes what the process keeps
  // Taken with no map instance present, so the comparisons below measure what a running instance
  // adds.
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  ASSERT_NO_FATAL_FAILURE(Push({Map(maps)}));
  ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
  ASSERT_TRUE(Eventually([] { return adapterLog.running == 3; }, kTestWait));
  // No extra thread is tolerated, and one file descriptor is. The check waits, since threads used
  // by the start may take a while to end.
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted))
      << "a running idle instance holds as many threads as none";
  // A change and its event message: the call's and the event task's threads
  // end once they have lingered.
  ASSERT_TRUE(Ready("lab"));
  ASSERT_EQ(Call("dynamicMaps/lab/transact",
                 {{"operations", {{{"type", "addNode"}, {"details", {{"id", "a"}, {"type", "place"}}}}}}})
                .at(0)
                .Status,
            types::CallableStatusSuccess);
  // The same bound as before the call: a change to the graph must leave nothing running behind it.
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted))
      << "a map idle again holds no thread";
  ASSERT_NO_FATAL_FAILURE(Push(json::array()));
  ASSERT_TRUE(agent_->WaitForGone("map:map"));
  // Repeated so that small losses add up: one descriptor lost per round would make five, against
  // the one allowed below.
  for (int i = 0; i < 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(round());
  }
  EXPECT_TRUE(Eventually([] { return adapterLog.running == 0; }, kTestWait));
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted));
}

}  // namespace
}  // namespace tarvo::kinds::map

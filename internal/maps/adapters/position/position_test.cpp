/*
 * Runs the adapter against a real in-memory graph with hooked telemetry, and judges it by the
 * edges left in the map, the service's answers and the log. Fixture builds and starts one adapter
 * per test; its helpers write to the graph as another writer would, deliver messages and call the
 * captured service handler. Effects of messages and writes come later from the worker, so tests
 * poll for them, while effects of a service call are checked at once.
 */
#include "internal/maps/adapters/position/position.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/map.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::position {
namespace {

using nlohmann::json;
using ros::testutil::Eventually;

using Edge = std::pair<std::string, std::string>;  // from, to

struct Answer {
  // Starts as failed, so a call that brought no response cannot pass for a success.
  types::CallableResultStatus status = types::CallableStatusFailed;
  std::string msg;
  json payload;
};

// The adapter made by the constructor over a map of its own, the test's
// nodes written before it runs; "setFrames" is kept to be called.
struct Fixture {
  ros::testutil::Hooks hooks;
  ros::testutil::Logs logs;
  std::shared_ptr<ros::testutil::GraphOnlyMap> map = std::make_shared<ros::testutil::GraphOnlyMap>();
  core::Mutex mu;
  std::string serviceName TARVO_GUARDED_BY(mu);
  types::CallableHandler service TARVO_GUARDED_BY(mu);
  std::shared_ptr<Adapter> adapter;
  // The context the adapter runs under and the function that cancels it; a test may call that
  // early to end the run.
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());

  // Nodes go in before Run, so the first reconciliation already finds them. Tests that want a
  // frame node missing pass their own list.
  explicit Fixture(const json& settings, const std::vector<std::string>& nodes = {"map", "base"}) {
    for (const auto& id : nodes) {
      AddNode(id);
    }
    // A copy of the hooks' dependencies, so that one callback can be replaced for this fixture
    // alone.
    auto deps = std::make_shared<ComponentDependencies>(*hooks.Deps());
    // Captures this, which is one reason why the fixture can be neither copied nor assigned.
    deps->AddCallableDefinition = [this](const std::string& name, types::CallableImp imp) {
      const core::MutexLock lock(mu);
      serviceName = name;
      service = imp.Imp;
    };
    auto made = NewAdapter("pose", deps, settings, logs.log);
    EXPECT_TRUE(made) << (made ? "" : made.error().what());
    if (made) {
      adapter = *made;
      adapter->Attach(map);
      adapter->Run(run.first);
    }
  }
  // Ends the run before the members are destroyed, the hooks, logs and map among them.
  ~Fixture() { run.second(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The cast holds because NewAdapter creates no other type; the adapter must have been made.
  PositionAdapter& position() { return static_cast<PositionAdapter&>(*adapter); }

  // Waits for the telemetry callback to appear, because a message delivered earlier would have no
  // receiver.
  bool Subscribed() {
    return Eventually([&] {
      const core::MutexLock lock(hooks.mu);
      return hooks.callback != nullptr;
    });
  }
  std::string SubscribedSource() {
    const core::MutexLock lock(hooks.mu);
    return hooks.subscribed.ToLocal().value_or("");
  }

  // Writes with a background context that lacks the adapter's key, so the adapter treats the
  // events as somebody else's. The assertion leaves this helper only, not the test that calls it.
  void Write(const std::function<void(graph::MapAccessor)>& fn) {
    ASSERT_TRUE(map->graph->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) {
      fn(m);
      return Ok();
    }));
  }
  void AddNode(const std::string& id) {
    Write([&](graph::MapAccessor m) { EXPECT_TRUE(m.AddNewNode(id, "FRAME", {}, {}, {}).second); });
  }
  // Lists the edges of the position type in visiting order, duplicates included, so comparing with
  // a one-element list also proves that there is no second edge.
  std::vector<Edge> PositionEdges() {
    std::vector<Edge> out;
    EXPECT_TRUE(map->graph->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
      m.Edges().Run([&](const graph::EdgeReadAccessor& e) {
        if (e.Type() == kRobotPositionEdge) {
          out.emplace_back(e.From().ID(), e.To().ID());
        }
        return true;
      });
      return Ok();
    }));
    return out;
  }
  bool EdgesBecome(const std::vector<Edge>& want) {
    return Eventually([&] { return PositionEdges() == want; });
  }

  // Calls the captured handler directly on the test's thread and gathers its responses.
  Answer SetFrames(const std::string& payload) {
    types::CallableHandler handler;
    {
      const core::MutexLock lock(mu);
      // Copied out under the lock and called without it, so the mutex is not held during the wait
      // for the worker.
      handler = service;
    }
    Answer answer;
    if (!handler) {
      ADD_FAILURE() << "setFrames not registered";
      return answer;
    }
    auto responses = std::make_shared<types::CallableResponseQueue::element_type>();
    handler(Context::Background(),
            std::make_shared<types::DefaultCallableRequest>(nullptr, payload, "tx-1",
                                                            std::map<std::string, std::string>{}, types::TimePoint{}),
            responses);
    std::vector<types::CallableResponse> all;
    // Ends when the handler has closed the queue and what it holds has been read.
    while (auto r = responses->receive()) {
      all.push_back(std::move(*r));
    }
    EXPECT_EQ(all.size(), 1u);
    if (!all.empty()) {
      answer.status = all[0].Status;
      answer.msg = all[0].Msg;
      answer.payload = canonical_json::ParseOrDiscarded(all[0].Payload);
      EXPECT_EQ(all[0].TxID, "tx-1");
    }
    return answer;
  }
};

const json kPlain = {{"fixedFrame", "map"}, {"robotFrame", "base"}};
// Gives the robot frame a source but no default, so its id is empty until a message arrives. An
// empty value is left out of the settings, which selects the default expression.
json FromSource(const std::string& value) {
  json robot = {{"source", "/feed/frames"}};
  if (!value.empty()) {
    robot["value"] = value;
  }
  return {{"fixedFrame", "map"}, {"robotFrame", robot}};
}

TEST(PositionAdapter, SettingsAreRefusedWithTheirReason) {
  // The last case has a numeric source, which reads as absent; with the empty default beside it
  // nothing is left to use. Empty settings fail on fixedFrame because that frame is parsed first.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), R"("fixedFrame" must be a string or an object)"},
      {{{"fixedFrame", 3}, {"robotFrame", "base"}}, R"("fixedFrame" must be a string or an object)"},
      {{{"fixedFrame", ""}, {"robotFrame", "base"}}, R"(empty "fixedFrame" provided in settings)"},
      {{{"fixedFrame", "map"}}, R"("robotFrame" must be a string or an object)"},
      {{{"fixedFrame", "map"}, {"robotFrame", {{"value", "x"}, {"default", "base"}}}},
       R"("robotFrame" provides a "value" expression but no "source" to apply it to)"},
      {{{"fixedFrame", "map"}, {"robotFrame", {{"default", ""}, {"source", 7}}}},
       R"("robotFrame" must provide a "default" or a "source")"},
  };
  ros::testutil::Hooks hooks;
  for (const auto& [settings, want] : cases) {
    SCOPED_TRACE(settings.dump());
    auto made = NewAdapter("pose", hooks.Deps(), settings, logging::Nop());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().what(), "error setting adapter configuration: " + want);
  }
  // The settings used here are valid, so the refusal can come from the missing root function
  // alone.
  auto noRoot = std::make_shared<ComponentDependencies>(*hooks.Deps());
  noRoot->Root = nullptr;
  auto made = NewAdapter("pose", noRoot, kPlain, logging::Nop());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().what(), "invalid component dependencies: nil get root func");
}

TEST(PositionAdapter, KeepsExactlyOneEdgeAgainstOtherWriters) {
  Fixture f(kPlain, {"map", "other"});
  // An edge of the type that is not the wanted one goes at once.
  f.Write([](graph::MapAccessor m) { EXPECT_TRUE(m.AddNewEdge("other", "map", "robot.position.v1", {}, {}, {}).second); });
  // Nothing can replace the deleted edge yet, because the "base" node does not exist.
  ASSERT_TRUE(f.EdgesBecome({})) << "the robot node is missing: no edge";

  f.AddNode("base");
  ASSERT_TRUE(f.EdgesBecome({{"map", "base"}})) << "added by the transaction that adds the robot node";

  // Names the edge by the id the graph gave it, built from the type and both node ids.
  f.Write([](graph::MapAccessor m) { EXPECT_TRUE(m.DeleteEdge("robot.position.v1_map_to_base")); });
  ASSERT_TRUE(f.EdgesBecome({{"map", "base"}})) << "a deleted edge is mended";

  // The wanted edge is still there, so this repair deletes without adding.
  f.Write([](graph::MapAccessor m) { EXPECT_TRUE(m.AddNewEdge("base", "other", "robot.position.v1", {}, {}, {}).second); });
  ASSERT_TRUE(f.EdgesBecome({{"map", "base"}})) << "a second edge is deleted";
}

TEST(PositionAdapter, SetFramesAnswersAfterItsReconciliation) {
  Fixture f(kPlain, {"map", "base", "dock"});
  ASSERT_TRUE(f.EdgesBecome({{"map", "base"}}));
  {
    const core::MutexLock lock(f.mu);
    EXPECT_EQ(f.serviceName, "dynamicMaps/lab/pose/position/setFrames");
  }

  // An empty id means that no edge is wanted, so the existing map->base edge becomes stale.
  Answer a = f.SetFrames(R"({"robotFrame": ""})");
  EXPECT_EQ(a.status, types::CallableStatusSuccess) << a.msg;
  EXPECT_EQ(a.payload, (json{{"fixedFrame", "map"}, {"robotFrame", ""}}));
  // Checked without polling: the handler waits for its job on the worker before it answers.
  EXPECT_TRUE(f.PositionEdges().empty()) << "the edge is gone by the time of the answer";

  // An empty object changes nothing and reads back the ids, the cleared robot frame included.
  a = f.SetFrames("{}");
  EXPECT_EQ(a.status, types::CallableStatusSuccess) << a.msg;
  EXPECT_EQ(a.payload, (json{{"fixedFrame", "map"}, {"robotFrame", ""}}));

  a = f.SetFrames(R"({"robotFrame": "dock"})");
  EXPECT_EQ(a.payload, (json{{"fixedFrame", "map"}, {"robotFrame", "dock"}}));
  EXPECT_EQ(f.PositionEdges(), (std::vector<Edge>{{"map", "dock"}}));

  // One input for each way to fail: text that does not parse, a member of the wrong type, and a
  // request that is not an object.
  for (const std::string bad : {"[1", R"({"robotFrame": 3})", "[]"}) {
    a = f.SetFrames(bad);
    EXPECT_EQ(a.status, types::CallableStatusFailed) << bad;
    EXPECT_TRUE(a.msg.starts_with("failed to unmarshal request; err: ")) << a.msg;
  }
  // None of the refused requests has touched the ids.
  EXPECT_EQ(f.position().CurrentFrames(), (std::pair<std::string, std::string>{"map", "dock"}));
}

TEST(PositionAdapter, FramesFromTelemetry) {
  struct Case {
    std::string value;
    json payload;
    std::string want;
  };
  // The second and third cases use the default expression: a text payload is the id itself, an
  // object becomes its JSON text. The fourth shows that an arrow without parentheses round its
  // parameter is taken as plain text, and the fifth fills a placeholder, so n = 2 gives "base_2".
  for (const Case& c : std::vector<Case>{
           {"(msg) => msg.frame", {{"frame", "b1"}}, "b1"},
           {"", "b1", "b1"},
           {"", {{"k", 1}}, R"({"k":1})"},
           {"msg => msg.frame", {{"frame", "b1"}}, "msg => msg.frame"},
           {"base_${msg.n}", {{"n", 2}}, "base_2"},
       }) {
    SCOPED_TRACE(c.value + " " + c.payload.dump());
    // The expected id is also a node, since without that node the edge could not appear.
    Fixture f(FromSource(c.value), {"map", c.want});
    ASSERT_TRUE(f.Subscribed());
    EXPECT_EQ(f.SubscribedSource(), "/feed/frames");
    EXPECT_TRUE(f.PositionEdges().empty()) << "no robot frame before the first message";
    // Delivered again until it is seen: an evaluation that a loaded machine
    // kept past its limit is dropped.
    ASSERT_TRUE(Eventually([&] {
      f.hooks.Deliver(c.payload);
      return f.PositionEdges() == std::vector<Edge>{{"map", c.want}};
    }));
  }
}

TEST(PositionAdapter, AFailedEvaluationKeepsTheFrame) {
  // One expression covers three outcomes, chosen by the message: an endless loop, a thrown error
  // or a frame id.
  Fixture f(FromSource("(msg) => { if (msg.spin) { for (;;) {} } if (msg.bad) { throw new Error('bad'); } return msg.frame; }"),
            {"map", "b1"});
  ASSERT_TRUE(f.Subscribed());
  f.hooks.Deliver(json{{"frame", "b1"}});
  ASSERT_TRUE(f.EdgesBecome({{"map", "b1"}}));
  f.hooks.Deliver(json{{"bad", true}});
  // Each failure is awaited before the next delivery. A source keeps its newest payload alone, so
  // a message sent too early could replace this one before it is evaluated.
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to evaluate frame value expression") == 1; }));
  f.hooks.Deliver(json{{"spin", true}});  // stopped at the limit
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to evaluate frame value expression") == 2; }));
  // Fails while it is parsed in onFrameMessage and does not reach the expression, hence the
  // different log text.
  f.hooks.DeliverText("{not json");
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to unmarshal frame source payload") == 1; }));
  EXPECT_EQ(f.position().CurrentFrames().second, "b1");
  EXPECT_EQ(f.PositionEdges(), (std::vector<Edge>{{"map", "b1"}}));
}

TEST(PositionAdapter, AnExpressionThatDoesNotCompileLeavesTheDefault) {
  // The expression breaks off after the dot and cannot compile. The source is then not subscribed,
  // and "base" stays in force.
  json settings = {{"fixedFrame", "map"}, {"robotFrame", {{"source", "/feed/frames"}, {"default", "base"}, {"value", "(msg) => msg."}}}};
  Fixture f(settings);
  ASSERT_TRUE(f.EdgesBecome({{"map", "base"}}));
  EXPECT_EQ(f.logs.out->count("failed to compile frame value expression"), 1u);
  const core::MutexLock lock(f.hooks.mu);
  EXPECT_EQ(f.hooks.callback, nullptr) << "nothing subscribed";
}

// Messages, service calls and other writers at once: the edge ends on the
// ids in force, since every reconciliation runs in order on the worker.
TEST(PositionAdapter, ConcurrentChangesEndOnTheNewestFrame) {
  Fixture f(FromSource("(msg) => msg.frame"), {"map", "b0", "b1", "x"});
  ASSERT_TRUE(f.Subscribed());
  // Keeps adding a stale edge x->map. The result is ignored because the edge of an earlier round
  // may still be there.
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      f.Write([](graph::MapAccessor m) { (void)m.AddNewEdge("x", "map", "robot.position.v1", {}, {}, {}); });
    }
  });
  // These calls leave the fixed frame at "map", but still put jobs on the worker among the
  // evaluations.
  std::thread caller([&] {
    for (int i = 0; i < 20; ++i) {
      (void)f.SetFrames(R"({"fixedFrame": "map"})");
    }
  });
  // The ids alternate between b0 and b1, and the last message, i = 99, names b1. Earlier ones may
  // be skipped, but the last has nothing after it to replace it.
  for (int i = 0; i < 100; ++i) {
    f.hooks.Deliver(json{{"frame", "b" + std::to_string(i % 2)}});
  }
  writer.join();
  caller.join();
  ASSERT_TRUE(f.EdgesBecome({{"map", "b1"}}));
  EXPECT_EQ(f.position().CurrentFrames().second, "b1");
}

TEST(PositionAdapter, NothingHappensAfterTheRunEnds) {
  Fixture f(FromSource("(msg) => msg.frame"), {"map", "b1", "b2"});
  ASSERT_TRUE(f.Subscribed());
  f.hooks.Deliver(json{{"frame", "b1"}});
  ASSERT_TRUE(f.EdgesBecome({{"map", "b1"}}));
  // Cancels the context; the message, the deletion and the service call that follow must all leave
  // the map without a repair.
  f.run.second();
  f.hooks.Deliver(json{{"frame", "b2"}});
  f.Write([](graph::MapAccessor m) { EXPECT_TRUE(m.DeleteEdge("robot.position.v1_map_to_b1")); });
  // The service still answers, and changes the id without a reconciliation.
  const Answer a = f.SetFrames(R"({"robotFrame": "b2"})");
  EXPECT_EQ(a.payload, (json{{"fixedFrame", "map"}, {"robotFrame", "b2"}}));
  // Both "map" and "b2" exist as nodes, so an edge here would show that a reconciliation had still
  // run.
  EXPECT_TRUE(f.PositionEdges().empty());
}

// The component's one interpreter, which its node id templates share, is
// the one the frame sources evaluate on: the adapter makes none of its own.
TEST(PositionAdapter, ExpressionsRunOnTheInterpreterOfTheMapsComponent) {
  tarvo::testing::TempDir dir;
  ros::testutil::Hooks hooks;
  auto map = dynamicmap::NewDefaultDynamicMap("lab", hooks.Deps(), json::object(), dir.path(), logging::Nop());
  ASSERT_TRUE(map) << map.error().what();
  auto templates = std::make_shared<dynamicmap::NodeIDTemplates>();
  (*map)->SetServiceOptions({.templates = templates});
  auto adapter = NewAdapter("pose", hooks.Deps(), FromSource("(msg) => msg.frame"), logging::Nop());
  ASSERT_TRUE(adapter);
  (*adapter)->Attach(*map);
  // Building and attaching the adapter asks for no interpreter yet; compiling the source's
  // expression in Run does.
  EXPECT_FALSE(templates->HasInterpreter());
  auto [ctx, cancel] = WithCancel(Context::Background());
  (*adapter)->Run(ctx);
  // No polling is needed, because Run compiles the expression before it returns.
  EXPECT_TRUE(templates->HasInterpreter());
  cancel();
}

}  // namespace
}  // namespace tarvo::maps::position

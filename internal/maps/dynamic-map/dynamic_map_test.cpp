/*
 * Drives a dynamic map through its public calls and the services it registers, with recording
 * hooks standing where the surrounding component would be. DynamicMapTest makes a fresh map named
 * "lab" over a temporary directory: changes go in through Write or Transact, the map's event task
 * publishes them through the hooks, and MessagesWhen waits for them to arrive. PersistenceTest
 * adds a store of map files and assets and a static graph to load from. Hooks is shared by the
 * test thread and the map's tasks. Tests that call services or wait for messages call Start first,
 * and Stop cancels the run before waiting for it.
 */
#include "internal/maps/dynamic-map/dynamic_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"
#include "corelib/logging/memory_output.h"
#include "corelib/strings/strings.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::dynamicmap {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The hooks of a map, recording what the map defines and sends.
struct Hooks {
  // Guards the three containers below, which the map's event task can fill while the test thread
  // reads them; the two atomics are used without it.
  core::Mutex mu;
  std::map<std::string, std::string> topics TARVO_GUARDED_BY(mu);
  std::vector<json> messages TARVO_GUARDED_BY(mu);
  std::map<std::string, types::CallableImp> services TARVO_GUARDED_BY(mu);
  std::atomic<bool> subscribed{true};
  std::atomic<int> checks{0};  // subscriber checks made by the event task

  // The functions capture this, so the Hooks object has to outlive any map that still uses these
  // dependencies. The id is captured by value and forms the topic prefix: "lab" gives
  // "dynamicMaps/lab", which also begins the service names the tests call.
  std::shared_ptr<const ComponentDependencies> Deps(const std::string& id) {
    auto deps = std::make_shared<ComponentDependencies>();
    deps->Root = [] { return std::string("map"); };
    deps->GetTopicPrefix = [id] { return "dynamicMaps/" + id; };
    deps->AddSourceDefinition = [this](const std::string& topic, const std::string& schema,
                                       const std::vector<SourceDefinitionOption>&) {
      const core::MutexLock lock(mu);
      topics[topic] = schema;
    };
    deps->CheckForTopicSubscribers = [this](const std::string&) {
      ++checks;
      return subscribed.load();
    };
    deps->SendTelemetryMessage = [this](const std::string&, types::TelemetryMessagePtr message,
                                        const std::vector<SendTelemetryOption>&) {
      // Encoded before the lock is taken, to keep the locked part short. A payload that cannot be
      // encoded is recorded as a null json, so it still counts as a message for MessagesWhen.
      auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
      const core::MutexLock lock(mu);
      messages.push_back(bytes ? json::parse(*bytes) : json());
    };
    deps->AddCallableDefinition = [this](const std::string& name, types::CallableImp imp) {
      const core::MutexLock lock(mu);
      // Definitions are keyed by the full service name, so a later definition under the same name
      // replaces the earlier one.
      services[name] = std::move(imp);
    };
    return deps;
  }

  std::vector<json> Messages() {
    const core::MutexLock lock(mu);
    // Returns a copy, so a test can index into the messages while the event task goes on appending
    // to the original.
    return messages;
  }

  // Every response of one call of the service.
  std::vector<types::CallableResponse> Call(const std::string& name, const std::string& payload) {
    // The implementation is copied out under the lock and called without it, because a service may
    // set off hooks that take mu themselves. A name that was not registered makes at() throw
    // std::out_of_range, which gtest reports as a failure of the test.
    types::CallableImp imp;
    {
      const core::MutexLock lock(mu);
      imp = services.at(name);
    }
    auto queue = std::make_shared<Channel<types::CallableResponse>>();
    imp.Imp(Context::Background(), embedded_types::testutil::Request("map", name, payload), queue);
    std::vector<types::CallableResponse> out;
    // Draining starts once Imp has returned and ends at the first empty receive, so the result
    // holds the responses in the order they were queued, and is empty for a service that sent
    // none.
    while (auto r = queue->receive()) {
      out.push_back(*r);
    }
    return out;
  }
};

// An adapter whose run only sets up; it counts its starts and the ends of
// its contexts.
class CountingAdapter final : public Adapter {
 public:
  // The map arrives as a weak pointer and is not stored, so the adapter does not keep the map
  // alive; what is recorded is whether the map still existed at this moment.
  void Attach(std::weak_ptr<DynamicMap> map) override { attached = !map.expired(); }
  std::string ID() const override { return "counting"; }
  void Run(const Context& ctx) override {
    // Run returns at once after registering a callback for the end of its context. A start thus
    // adds one to runs, and the end of that same context adds one to ended, which lets the tests
    // tell a stop from a mere removal.
    ++runs;
    watchers.Watch(ctx, [this] { ++ended; });
  }
  std::string Type() const override { return "test.counting"; }

  bool attached = false;
  std::atomic<int> runs{0};
  std::atomic<int> ended{0};
  // Declared after the counters, so it is destroyed before them: its callbacks capture this and
  // write to ended.
  core::DoneWatchers watchers;
};

std::vector<std::string> EventTypes(const json& message) {
  // Keeps the order of the events, which the tests compare exactly. An event without a "type"
  // gives an empty string, and a null message gives an empty list, because iterating over a null
  // json visits nothing.
  std::vector<std::string> types;
  for (const auto& event : message) {
    types.push_back(event.value("type", ""));
  }
  return types;
}

class DynamicMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On failure the assertion leaves SetUp with map still null; gtest then skips the test body
    // but still calls TearDown, which is why Stop checks the pointer.
    auto made = NewDefaultDynamicMap("lab", hooks.Deps("lab"), json::object(), dir(), logging::Nop());
    ASSERT_TRUE(made) << made.error().what();
    map = *made;
  }
  void TearDown() override { Stop(); }

  // The "dynamic" level does not exist under the fresh root before SetUp. Tests write files
  // straight into this directory afterwards, relying on the creation of the map to have made it.
  std::string dir() const { return (fs::path(root.path()) / "dynamic" / "lab").string(); }
  // Run comes back while the map goes on working, so the test continues on its own thread; the
  // context passed here is the one that Stop cancels.
  void Start() { map->Run(run.first); }
  void Stop() {
    // Cancelled before waiting, as Wait on a started map would otherwise have nothing to end it. A
    // test may call Stop itself and TearDown then calls it again, so both steps have to bear
    // repetition.
    run.second();
    if (map != nullptr) {
      map->Wait();
    }
  }
  // Waits until the event task has published n messages.
  std::vector<json> MessagesWhen(std::size_t n) {
    // A timeout is recorded as a failure without ending the test, and the list returned may then
    // be shorter than n; it may also be longer. Callers that index into it therefore assert the
    // exact size first.
    EXPECT_TRUE(testing::Eventually([&] { return hooks.Messages().size() >= n; }));
    return hooks.Messages();
  }
  Status Write(const std::function<Status(graph::MapAccessor)>& fn) {
    // The status returned by fn becomes the outcome of the transaction, so a test can assert on
    // the last change directly; the statuses of earlier changes in the same function are dropped
    // with a void cast.
    return map->Map()->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) { return fn(m); });
  }
  std::vector<types::CallableResponse> Transact(const json& operations) {
    return hooks.Call("dynamicMaps/lab/transact", json{{"operations", operations}}.dump());
  }
  std::size_t Nodes() {
    // Stays 0 when the read fails, since the status of the read is discarded: a result of 0 means
    // that no node was counted.
    std::size_t n = 0;
    (void)map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
      n = m.NumNodes();
      return Ok();
    });
    return n;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its map first, then of the
  // hooks whose address the map's dependencies carry, and last of the root that holds the map's
  // directory.
  testing::TempDir root;
  Hooks hooks;
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());
  std::shared_ptr<DefaultDynamicMap> map;
};

// Four transactions give two messages: the first changes nothing, the one adding "b" meets no
// subscriber, and the other two are published. A batch without subscribers is dropped rather than
// kept, or the second message would also tell of "b".
TEST_F(DynamicMapTest, OneMessagePerChangingTransactionOnlyWhileSubscribed) {
  Start();
  {
    const core::MutexLock lock(hooks.mu);
    EXPECT_EQ(json::parse(hooks.topics.at("dynamicMaps/lab")),
              json({{"$id", "/map/dynamicMaps/lab"},
                    {"$schema", "http://json-schema.org/draft-04/schema#"},
                    {"type", "array"}}));
  }
  ASSERT_TRUE(Write([](graph::MapAccessor) { return Ok(); }));  // no change: nothing goes out
  ASSERT_TRUE(Write([](graph::MapAccessor m) { return m.AddNewNode("a", "t", {}, {}, {}).second; }));
  (void)MessagesWhen(1);
  // The event task asks for subscribers when it publishes: the next batch
  // meets none.
  hooks.subscribed = false;
  // The count is remembered because publishing the first message has already made a check; the
  // wait below looks for a rise above this value, not for a fixed number.
  const int checked = hooks.checks;
  ASSERT_TRUE(Write([](graph::MapAccessor m) { return m.AddNewNode("b", "t", {}, {}, {}).second; }));
  ASSERT_TRUE(testing::Eventually([&] { return hooks.checks > checked; }));
  hooks.subscribed = true;
  ASSERT_TRUE(Write([](graph::MapAccessor m) {
    (void)m.AddNewNode("c", "t", {}, {}, {});
    return m.AddNewEdge("a", "c", "link", {}, {}, {}).second;
  }));
  const auto messages = MessagesWhen(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(EventTypes(messages[0]), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeAddedEvent",
                                                                "maps.TransactionEndEvent"}));
  // Index 1 is the first change of the message, index 0 being the event that opens the
  // transaction.
  EXPECT_EQ(messages[0][1]["details"]["id"], "a");
  EXPECT_EQ(EventTypes(messages[1]), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeAddedEvent",
                                                                "maps.EdgeAddedEvent", "maps.TransactionEndEvent"}));
}

// The counters are compared without polling, so the test also requires that Run and AttachAdapter
// have started an adapter, and that replacing or stopping one has ended its context, by the time
// the call returns.
TEST_F(DynamicMapTest, AdaptersStartWithTheMapOrAtOnceAndEndWithTheirContexts) {
  auto before = std::make_shared<CountingAdapter>();
  auto replaced = std::make_shared<CountingAdapter>();
  auto replacement = std::make_shared<CountingAdapter>();
  auto never = std::make_shared<CountingAdapter>();
  map->Wait();  // before Run: returns at once
  map->AttachAdapter("before", before);
  map->AttachAdapter("never", never);
  EXPECT_TRUE(before->attached);
  EXPECT_EQ(before->runs, 0);
  // Attached and removed before Run, this adapter gets no context, so there is none to end and its
  // ended count stays 0. Detaching a name that was not attached has to pass without effect.
  map->DetachAdapter("never");  // never started: only the entry goes
  map->DetachAdapter("missing");
  EXPECT_EQ(never->ended, 0);

  Start();
  EXPECT_EQ(before->runs, 1);
  map->AttachAdapter("late", replaced);
  EXPECT_EQ(replaced->runs, 1) << "attached to a running map, it starts at once";
  map->AttachAdapter("late", replacement);
  EXPECT_EQ(replaced->ended, 1) << "the adapter a second attachment replaces is stopped";
  EXPECT_EQ(replacement->runs, 1);

  auto copy = map->Adapters();
  // "before" and "late" remain: "never" was detached, and the second attachment under "late" took
  // the place of the first instead of adding an entry.
  EXPECT_EQ(copy.size(), 2u);
  copy.clear();
  EXPECT_EQ(map->Adapters().size(), 2u) << "Adapters hands out a copy";

  Stop();
  EXPECT_EQ(before->ended, 1);
  EXPECT_EQ(replacement->ended, 1);
  // Still 1 after the map has stopped: the replaced adapter was ended at its replacement and must
  // not be ended a second time.
  EXPECT_EQ(replaced->ended, 1);
}

// The link points to a directory outside the map's own. Emptying has to remove the link itself;
// following it would delete "keep", which is checked after both the creation and the clear.
TEST_F(DynamicMapTest, TheDirectoryIsEmptiedAtCreationAndByClearWithoutFollowingLinks) {
  const fs::path outside = fs::path(root.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  std::ofstream(fs::path(dir()) / "old") << "old";
  fs::create_directory_symlink(outside, fs::path(dir()) / "link");
  // A second map over the same directory meets the file and the link left there and has to remove
  // both, while the map made by SetUp stays the one used in the rest of the test.
  auto again = NewDefaultDynamicMap("lab", hooks.Deps("lab"), json::object(), dir(), logging::Nop());
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  Start();
  std::istringstream snapshot("voxels");
  auto name = map->WriteSnapshotToDisk(snapshot);
  ASSERT_TRUE(name);
  // A snapshot is named by the MD5 digest of its bytes in hex, so equal content leads to the same
  // file name.
  EXPECT_EQ(*name, strings::Md5Hex("voxels"));
  EXPECT_TRUE(map->IsSnapshotSavedToDisk(*name));
  // The earlier link went when the second map emptied the directory, so the same name is free
  // again; creating a link over an existing name would throw.
  fs::create_directory_symlink(outside, fs::path(dir()) / "link");
  ASSERT_TRUE(Write([](graph::MapAccessor m) {
    (void)m.AddNewNode("a", "t", {}, {}, {});
    (void)m.AddNewNode("b", "t", {}, {}, {});
    return m.AddNewEdge("a", "b", "link", {}, {}, {}).second;
  }));
  const auto responses = hooks.Call("dynamicMaps/lab/clear", "");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ(Nodes(), 0u);
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // The write and the clear are separate transactions and so separate messages. In the second one
  // the edge is deleted before the nodes it joins, and the cleared event follows the single
  // deletions.
  const auto messages = MessagesWhen(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(EventTypes(messages[1]),
            (std::vector<std::string>{"maps.TransactionStartEvent", "maps.EdgeDeletedEvent", "maps.NodeDeletedEvent",
                                      "maps.NodeDeletedEvent", "maps.MapClearedEvent", "maps.TransactionEndEvent"}));
}

TEST_F(DynamicMapTest, TransactValidatesThenAppliesInOneTransaction) {
  Start();
  struct Case {
    std::string name;
    json operations;
    std::string failure;  // empty: success
    std::size_t nodes;    // after the call
  };
  // The cases share one map and run in order, so the node counts build on each other: a and b make
  // 2, the refused list leaves 2, adding c makes 3, three failures leave 3, and clearing gives 0.
  // An unknown type is found before anything is applied, so x is not added; a missing field is
  // found while applying, and c, added before it, stays.
  const std::vector<Case> cases = {
      {"aliases and markers", json::array({{{"type", "maps.TransactionStartEvent"}},
                                           {{"type", "addNode"}, {"details", {{"id", "a"}, {"type", "t"}}}},
                                           {{"type", "createNode"}, {"details", {{"id", "b"}, {"type", "t"}}}},
                                           {{"type", "setNodeData"}, {"details", {{"id", "a"}, {"data", {{"k", 1}}}}}},
                                           {{"type", "maps.TransactionEndEvent"}}}),
       "", 2},
      {"unknown type changes nothing",
       json::array({{{"type", "addNode"}, {"details", {{"id", "x"}, {"type", "t"}}}}, {{"type", "AddNode"}}}),
       "unsupported operation type at index 1: AddNode", 2},
      {"missing field after an applied one",
       json::array({{{"type", "addNode"}, {"details", {{"id", "c"}, {"type", "t"}}}},
                    {{"type", "deleteNode"}, {"details", json::object()}}}),
       "error applying operations; err: failed to apply operation at index 1: operation at index 1: missing "
       "required field 'id'",
       3},
      {"index counts kept operations",
       json::array({{{"type", "maps.TransactionStartEvent"}}, {{"type", "removeNode"}, {"details", {{"id", nullptr}}}}}),
       "error applying operations; err: failed to apply operation at index 0: operation at index 0: field 'id' "
       "cannot be null",
       3},
      {"data must be an object",
       json::array({{{"type", "updateNodeData"}, {"details", {{"id", "a"}, {"data", 5}}}}}),
       "error applying operations; err: failed to apply operation at index 0: operation at index 0: 'data' must "
       "be an object",
       3},
      {"edge data of a missing edge",
       json::array({{{"type", "setEdgeData"}, {"details", {{"from", "a"}, {"to", "b"}, {"type", "e"}, {"data", json::object()}}}}}),
       "error applying operations; err: failed to apply operation at index 0: failed to get edge from a to b of "
       "type e",
       3},
      {"clear empties the graph", json::array({{{"type", "clearMap"}}}), "", 0},
      {"empty list", json::array(), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto responses = Transact(c.operations);
    ASSERT_EQ(responses.size(), 1u);
    if (c.failure.empty()) {
      EXPECT_EQ(responses[0].Status, types::CallableStatusSuccess) << responses[0].Msg;
    } else {
      EXPECT_EQ(responses[0].Status, types::CallableStatusFailed);
      // Compared as a prefix, since the message may go on with the text of an underlying error.
      EXPECT_EQ(responses[0].Msg.substr(0, c.failure.size()), c.failure);
    }
    EXPECT_EQ(Nodes(), c.nodes);
  }
  // The text is valid JSON, but "operations" is not a list, so the answer is a decoding failure
  // and not one of an operation. The rfind from position 0 compared with 0 is a starts-with test.
  const auto undecodable = hooks.Call("dynamicMaps/lab/transact", R"({"operations": 5})");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0].Msg.rfind("failed to unmarshal request; err: ", 0), 0u) << undecodable[0].Msg;
  // 600 arrays nested in each other, 1200 characters in all, have to come back as an ordinary
  // decoding failure.
  const auto deep = hooks.Call("dynamicMaps/lab/transact", std::string(600, '[') + std::string(600, ']'));
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].Msg.rfind("failed to unmarshal request; err: ", 0), 0u) << deep[0].Msg;
}

TEST_F(DynamicMapTest, ExternalDataMustNameASnapshotOfTheMap) {
  Start();
  std::istringstream snapshot("tile");
  const std::string saved = *map->WriteSnapshotToDisk(snapshot);
  // The new node is named after the current node count. As a refused call adds no node, the
  // refused calls and the accepted one all use "n0", the name looked up at the end.
  const auto add = [&](const json& external) {
    return Transact(json::array({{{"type", "addNode"},
                                  {"details", {{"id", "n" + std::to_string(Nodes())}, {"type", "t"},
                                               {"externalData", external}}}}}))
        .at(0);
  };
  // The four refusals are a value that is not an object, a hash that is a path, a well-formed hash
  // without a file in the map's directory, and a reference without an id although its hash exists.
  for (const json& refused : {json("x"), json({{"voxels", {{"id", "v"}, {"hash", "../../etc/passwd"}}}}),
                              json({{"voxels", {{"id", "v"}, {"hash", strings::Md5Hex("absent")}}}}),
                              json({{"voxels", {{"hash", saved}}}})}) {
    SCOPED_TRACE(refused.dump());
    const auto response = add(refused);
    EXPECT_EQ(response.Status, types::CallableStatusFailed);
    EXPECT_NE(response.Msg.find("externalData"), std::string::npos) << response.Msg;
  }
  EXPECT_EQ(Nodes(), 0u);
  const auto accepted = add({{"voxels", {{"id", "v"}, {"hash", saved}, {"encoding", "raw"}}}});
  EXPECT_EQ(accepted.Status, types::CallableStatusSuccess) << accepted.Msg;
  std::string hash;
  (void)map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    auto ref = m.GetNode("n0")->GetExternalData("voxels");
    hash = ref ? (*ref)->Hash() : "";
    return Ok();
  });
  EXPECT_EQ(hash, saved);
}

// The default is the stream, with a response for each node and edge; "monolithic" gives a single
// response holding the whole map. A mode that is an unknown string streams like the default, while
// one that is not a string is a decoding failure.
TEST_F(DynamicMapTest, GetAnswersTheWholeMapAtOnceOrAsAStream) {
  Start();
  const auto empty = hooks.Call("dynamicMaps/lab/get", "{}");
  EXPECT_TRUE(empty.empty()) << "an empty map streams no record";
  const auto emptyWhole = hooks.Call("dynamicMaps/lab/get", R"({"mode": "monolithic"})");
  ASSERT_EQ(emptyWhole.size(), 1u);
  EXPECT_EQ(json::parse(emptyWhole[0].Payload), json::parse(R"({"map": {}})"));

  ASSERT_TRUE(Write([](graph::MapAccessor m) {
    (void)m.AddNewNode("a", "t", {{"k", 1}}, {}, {});
    (void)m.AddNewNode("b", "t", {}, {}, {});
    return m.AddNewEdge("a", "b", "link", {{"w", 2}}, {}, {}).second;
  }));
  // The graph's own JSON is taken as the expected value, so the test compares the service with the
  // marshalling of the map rather than with a text written here.
  std::string whole;
  ASSERT_TRUE(map->Map()->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    whole = *m.MarshalJSON();
    return Ok();
  }));
  const auto monolithic = hooks.Call("dynamicMaps/lab/get", R"({"mode": "monolithic"})");
  ASSERT_EQ(monolithic.size(), 1u);
  EXPECT_EQ(json::parse(monolithic[0].Payload), json({{"map", json::parse(whole)}}));

  const json full = json::parse(whole);
  for (const std::string mode : {"", R"("mode": "progressive")", R"("mode": "whatever")"}) {
    SCOPED_TRACE(mode);
    const auto stream = hooks.Call("dynamicMaps/lab/get", "{" + mode + "}");
    ASSERT_EQ(stream.size(), 3u);
    // The nodes in the graph's order, then the edges.
    std::set<json> nodes{json::parse(stream[0].Payload), json::parse(stream[1].Payload)};
    EXPECT_EQ(nodes, (std::set<json>{{{"node", full["nodes"]["a"]}}, {{"node", full["nodes"]["b"]}}}));
    EXPECT_EQ(json::parse(stream[2].Payload), json({{"edge", full["edges"]["link_a_to_b"]}}));
  }
  const auto bare = hooks.Call("dynamicMaps/lab/get", R"({"reportNodeData": false, "reportEdgeData": false})");
  // Two node records and one edge record. These are compared as literal text, which fixes the
  // order of the members too, and shows that a node without its data still names its edges.
  ASSERT_EQ(bare.size(), 3u);
  std::set<std::string> bareNodes{bare[0].Payload, bare[1].Payload};
  EXPECT_EQ(bareNodes, (std::set<std::string>{R"({"node":{"id":"a","type":"t","edges":{"link_a_to_b":{}}}})",
                                              R"({"node":{"id":"b","type":"t","edges":{"link_a_to_b":{}}}})"}));
  EXPECT_EQ(bare[2].Payload, R"({"edge":{"id":"link_a_to_b","type":"link","to":"b","from":"a"}})");
  const auto refused = hooks.Call("dynamicMaps/lab/get", R"({"mode": 3})");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Msg.rfind("failed to unmarshal request; err: ", 0), 0u);
}


// The store's directories beside the map's "dynamic" directory, as the
// component lays them out under map-resources.
class PersistenceTest : public DynamicMapTest {
 protected:
  void SetUp() override {
    // The base part comes first because it makes the map; the store directories are then added
    // under the same temporary root.
    DynamicMapTest::SetUp();
    maps = root / "maps";
    assets = root / "assets";
    fs::create_directories(maps);
    fs::create_directories(assets);
  }
  // A static map: nodes a and b, the path a, b, a, b as two "path.edge.v1"
  // edges a to b under ids of their own and one b to a, and on a an external
  // reference to the asset holding asset bytes.
  std::shared_ptr<graph::Map> Source(const std::string& assetBytes = "asset") {
    auto m = graph::NewMap();
    // The reference is named by the digest of the bytes, but no file is written here. A test that
    // wants the load to succeed puts the asset into the store first, and leaving it out is how the
    // failing loads are made.
    const std::string hash = strings::Md5Hex(assetBytes);
    EXPECT_TRUE(m->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor w) -> Status {
      (void)w.AddNewNode("a", "place", {{"name", "A"}}, {{"blob", graph::NewExternalData("x", hash, "")}}, {});
      (void)w.AddNewNode("b", "place", {}, {}, {});
      (void)w.AddNewEdgeWithID("a", "b", "leg-1", "path.edge.v1", {{"i", 0}}, {}, {});
      (void)w.AddNewEdgeWithID("b", "a", "leg-2", "path.edge.v1", {{"i", 1}}, {}, {});
      return w.AddNewEdgeWithID("a", "b", "leg-3", "path.edge.v1", {{"i", 2}}, {}, {}).second;
    }));
    return m;
  }
  Status Load(const std::shared_ptr<graph::Map>& source, bool merge = false) {
    // The load runs inside a read transaction of the source, and that transaction's context is
    // handed on to the map with the view.
    return source->Read(ctx, [&](const Context& c, graph::MapReadAccessor view) {
      return merge ? map->Merge(c, view) : map->Insert(c, view);
    });
  }
  std::set<std::string> EdgeIDs() {
    std::set<std::string> ids;
    (void)map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
      m.Edges().Run([&](const graph::EdgeReadAccessor& e) {
        ids.insert(e.ID());
        // Returning true keeps the iteration going to the last edge.
        return true;
      });
      return Ok();
    });
    return ids;
  }
  std::set<std::string> Files(const std::string& d) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  Context ctx = Context::Background();
  std::string maps;
  std::string assets;
};

TEST_F(PersistenceTest, InsertReplacesTheContentKeepingEdgeIdsAndCopiesAssets) {
  // The asset is the one file the source refers to. After the insert it must be the sole file in
  // the map's directory, so "stale" has to be gone, just as node "old" is.
  testing::WriteFile(assets + "/" + strings::Md5Hex("asset"), "asset");
  ASSERT_TRUE(Write([](graph::MapAccessor m) { return m.AddNewNode("old", "t", {}, {}, {}).second; }));
  std::ofstream(fs::path(dir()) / "stale") << "stale";
  ASSERT_TRUE(Load(Source()));
  EXPECT_EQ(Nodes(), 2u);
  // Two edges of one type between the same nodes stay two.
  EXPECT_EQ(EdgeIDs(), (std::set<std::string>{"leg-1", "leg-2", "leg-3"}));
  EXPECT_EQ(Files(dir()), std::set<std::string>{strings::Md5Hex("asset")});
  EXPECT_EQ(testing::ReadFile(fs::path(dir()) / strings::Md5Hex("asset")), "asset");
}

// Insert would replace the content, so a failure must come before anything is removed: node "old"
// and the file "snap" are still there after the missing asset, the unusable hash and both repeated
// loads.
TEST_F(PersistenceTest, AFailedInsertLeavesTheMapAndItsDirectoryAsTheyWere) {
  ASSERT_TRUE(Write([](graph::MapAccessor m) { return m.AddNewNode("old", "t", {}, {}, {}).second; }));
  std::ofstream(fs::path(dir()) / strings::Md5Hex("snap")) << "snap";
  // The asset file is missing from the store.
  auto missing = Load(Source());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("error copying assets during dynamic map insert"), std::string::npos);
  // An asset hash that would name a path outside the directory.
  auto bad = graph::NewMap();
  ASSERT_TRUE(bad->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor w) {
    return w.AddNewNode("n", "t", {}, {{"blob", graph::NewExternalData("x", "../../x", "")}}, {}).second;
  }));
  auto refused = Load(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("invalid asset hash"), std::string::npos);
  for (bool merge : {false, true}) {
    EXPECT_FALSE(Load(Source(), merge));
  }
  EXPECT_EQ(Nodes(), 1u);
  EXPECT_EQ(Files(dir()), std::set<std::string>{strings::Md5Hex("snap")});
}

// A load whose context ends while it reads the static map fails under the
// operation's own words.
TEST_F(PersistenceTest, ALoadWhoseContextEndsFailsUnderItsOwnWords) {
  // With the asset in the store, the ended context is the one thing left to make the load fail.
  testing::WriteFile(assets + "/" + strings::Md5Hex("asset"), "asset");
  auto source = Source();
  for (const auto& [merge, text] : {std::pair{false, "failed to insert into dynamic map: context canceled"},
                                    std::pair{true, "failed to merge into dynamic map: context canceled"}}) {
    Status loaded = Ok();
    // Inside a write transaction of the map, so that the load joins it and
    // meets the ended context while it reads.
    ASSERT_TRUE(map->Map()->ReadWrite(Context::Background(), [&](const Context& live, graph::MapAccessor) {
      return source->Read(live, [&](const Context& c, graph::MapReadAccessor view) {
        auto [ended, cancel] = WithCancel(c);
        cancel();
        // The result is carried out through loaded, and the lambda itself returns Ok, so the
        // surrounding transactions succeed and the text of the load can be compared exactly.
        loaded = merge ? map->Merge(ended, view) : map->Insert(ended, view);
        return Ok();
      });
    }));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().what(), text);
  }
  EXPECT_EQ(Nodes(), 0u);
}

// A snapshot file is written once, and only its first writing is logged.
TEST(DynamicMapSnapshots, ANewSnapshotIsLoggedOnce) {
  testing::TempDir root;
  Hooks hooks;
  auto out = std::make_shared<logging::MemoryOutput>();
  // Recording starts at trace level so that the line is kept whatever its severity.
  auto made = NewDefaultDynamicMap("lab", hooks.Deps("lab"), json::object(),
                                   (fs::path(root.path()) / "dynamic" / "lab").string(),
                                   logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  ASSERT_TRUE(made) << made.error().what();
  for (int i = 0; i < 2; ++i) {
    // A new stream in each round, because the write reads the stream to its end. Both rounds must
    // return the same name although the second has nothing new to store.
    std::istringstream bytes("snapshot bytes");
    auto name = (*made)->WriteSnapshotToDisk(bytes);
    ASSERT_TRUE(name) << name.error().what();
    EXPECT_EQ(*name, strings::Md5Hex("snapshot bytes"));
  }
  EXPECT_EQ(out->count("wrote new snapshot to disk"), 1u);
  EXPECT_EQ(out->count(strings::Md5Hex("snapshot bytes")), 1u) << "the line names the hash";
}

// Node a exists on both sides: it keeps its own type and its "own" value, while "name" changes
// from "old" to "A". With b from the source and c already there the map holds 3 nodes, and the
// second merge finds the edges by their ids.
TEST_F(PersistenceTest, MergeAddsAndUpdatesAndASecondMergeAddsNothing) {
  testing::WriteFile(assets + "/" + strings::Md5Hex("asset"), "asset");
  ASSERT_TRUE(Write([](graph::MapAccessor m) -> Status {
    (void)m.AddNewNode("a", "kept-type", {{"own", true}, {"name", "old"}}, {}, {});
    return m.AddNewNode("c", "t", {}, {}, {}).second;
  }));
  ASSERT_TRUE(Load(Source(), true));
  ASSERT_TRUE(Load(Source(), true));
  EXPECT_EQ(Nodes(), 3u);
  EXPECT_EQ(EdgeIDs(), (std::set<std::string>{"leg-1", "leg-2", "leg-3"}));
  (void)map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    auto a = m.GetNode("a");
    EXPECT_EQ(a->Type(), "kept-type");
    EXPECT_EQ(*a->GetData("name"), "A");
    EXPECT_EQ(*a->GetData("own"), true);
    return Ok();
  });
  EXPECT_TRUE(fs::exists(fs::path(dir()) / strings::Md5Hex("asset")));
}

TEST_F(PersistenceTest, WriteToDiskNamesTheFileByItsDigestWithFreshMapInfoAndItsAssets) {
  testing::WriteFile(assets + "/" + strings::Md5Hex("asset"), "asset");
  auto source = Source();
  ASSERT_TRUE(source->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    // Values that must not survive the save: WriteToDisk has to replace the timestamp "1" with a
    // current one and turn validateAssets to true.
    m.SetMapInfo({{"timestamp", "1"}, {"validateAssets", false}});
    return Ok();
  }));
  ASSERT_TRUE(Load(source));
  // Taken out of the store after the insert, so the save has to bring the asset back from the
  // map's own directory.
  fs::remove(assets + "/" + strings::Md5Hex("asset"));
  auto first = map->WriteToDisk(ctx, maps, assets);
  ASSERT_TRUE(first) << first.error().what();
  auto second = map->WriteToDisk(ctx, maps, assets);
  ASSERT_TRUE(second);
  EXPECT_NE(first->Name, second->Name);  // the timestamp differs
  const std::string bytes = testing::ReadFile(maps + "/" + first->Name);
  EXPECT_EQ(strings::Md5Hex(bytes), first->Name);
  const json saved = json::parse(bytes);
  // The map info is saved as the data of a node called "Node_MapInfo", so it is read from among
  // the nodes.
  const json& info = saved["nodes"]["Node_MapInfo"]["data"];
  ASSERT_TRUE(info["timestamp"].is_string());
  EXPECT_NE(info["timestamp"], "1");
  EXPECT_EQ(info["timestamp"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(info["validateAssets"], true);
  EXPECT_EQ(saved["edges"].size(), 3u);
  EXPECT_EQ(testing::ReadFile(assets + "/" + strings::Md5Hex("asset")), "asset");

  // The undo takes back the map file and the asset this call added.
  second->Undo();
  EXPECT_FALSE(fs::exists(maps + "/" + second->Name));
  EXPECT_TRUE(fs::exists(assets + "/" + strings::Md5Hex("asset")));
  first->Undo();
  EXPECT_TRUE(fs::is_empty(maps));
  EXPECT_TRUE(fs::is_empty(assets));
}

TEST_F(PersistenceTest, WriteToDiskOfAMapMissingASnapshotWritesNoFile) {
  // Set directly on the graph, the reference is accepted although no file with that digest exists;
  // the lack shows when the save copies the assets. The map file must not be left behind without
  // them.
  ASSERT_TRUE(Write([](graph::MapAccessor m) {
    return m.AddNewNode("n", "t", {}, {{"blob", graph::NewExternalData("x", strings::Md5Hex("gone"), "")}}, {})
        .second;
  }));
  auto saved = map->WriteToDisk(ctx, maps, assets);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().what().find("error copying assets"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(maps));
  EXPECT_TRUE(fs::is_empty(assets));
}

}  // namespace
}  // namespace tarvo::maps::dynamicmap

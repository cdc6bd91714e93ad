/*
 * Checks what listeners of a map receive: which events a change pushes and in what order, what
 * their details hold and how they read as JSON, and when a listener stops receiving. An idle
 * transaction still pushes a start and an end event, and each change adds its own between them,
 * which is where the expected counts come from. Tests of sequences and details use Listened, while
 * those about the listeners' lifetime open queues with Map::Events and end them by cancelling the
 * context.
 */
#include "corelib/graph/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"

namespace tarvo::graph {
namespace {

// A node that counts how often it is written.
std::atomic<int> g_writes{0};

// Wraps a node so that its JSON writer also counts. Event details are made from that JSON, so the
// counter tells how many times details were made.
Result<std::shared_ptr<Node>> NewCountingNode(std::weak_ptr<Map> map, ContentChangeHook hook, const std::string& id,
                                              const std::string& type, const DataMap& data,
                                              const ExternalDataMap& external, std::span<const NodeOption> options) {
  return NewWrappedNode(std::move(map), std::move(hook), id, type, data, external, options, [](const Node& inner) {
    ++g_writes;
    return inner.MarshalJSON();
  });
}

TEST(MapEventsTest, WithoutListenersNoDetailsAreMade) {
  auto map = NewMap();
  map->RegisterNodeConstructor("counted", NewCountingNode, {});
  g_writes = 0;
  Write(*map, [](const MapAccessor& m) {
    auto node = AddNode(m, "a", "counted");
    EXPECT_TRUE(node.SetData("k", 1));
    EXPECT_TRUE(m.DeleteNode("a"));
  });
  // An addition, a data change and a deletion took place, and none of them wrote the node: with
  // nobody listening, that cost is avoided.
  EXPECT_EQ(g_writes.load(), 0);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto queue = map->Events(ctx);
  Write(*map, [](const MapAccessor& m) { AddNode(m, "b", "counted"); });
  EXPECT_EQ(g_writes.load(), 1) << "one write for the added event's details";
  cancel();
}

// Each case runs on a fresh map. The events of setup are thrown away, so types lists those of
// change alone. Removing a key that is not there still announces a data change, and clearing an
// empty map still announces the clearing.
TEST(MapEventsTest, TheSequencesOfCommonChanges) {
  struct Case {
    const char* name;
    std::function<void(const MapAccessor&)> setup;
    std::function<void(const MapAccessor&)> change;
    std::vector<std::string> types;
  };
  const std::string start = "maps.TransactionStartEvent";
  const std::string end = "maps.TransactionEndEvent";
  auto twoNodes = [](const MapAccessor& m) {
    AddNode(m, "a");
    AddNode(m, "b");
  };
  const std::vector<Case> cases = {
      {"add a node", [](const MapAccessor&) {}, [](const MapAccessor& m) { AddNode(m, "a"); },
       {start, "maps.NodeAddedEvent", end}},
      {"add an edge and change its data", twoNodes,
       [](const MapAccessor& m) { EXPECT_TRUE(AddEdge(m, "a", "b").SetData("w", 2)); },
       {start, "maps.EdgeAddedEvent", "maps.EdgeDataChangedEvent", end}},
      {"remove a data key that is not there", twoNodes,
       [](const MapAccessor& m) { EXPECT_TRUE(m.GetNode("a")->SetData("missing", nullptr)); },
       {start, "maps.NodeDataChangedEvent", end}},
      {"delete a node with two edges",
       [&](const MapAccessor& m) {
         twoNodes(m);
         AddNode(m, "c");
         AddEdge(m, "a", "b");
         // One edge leaves a and one enters it, so the deletion has to find both directions.
         AddEdge(m, "c", "a");
       },
       [](const MapAccessor& m) { EXPECT_TRUE(m.DeleteNode("a")); },
       {start, "maps.EdgeDeletedEvent", "maps.EdgeDeletedEvent", "maps.NodeDeletedEvent", end}},
      {"clear a map", [&](const MapAccessor& m) {
         twoNodes(m);
         // Clearing announces the edge first, then both nodes, and the clearing itself last.
         AddEdge(m, "a", "b");
       },
       [](const MapAccessor& m) { m.Clear(); },
       {start, "maps.EdgeDeletedEvent", "maps.NodeDeletedEvent", "maps.NodeDeletedEvent", "maps.MapClearedEvent", end}},
      {"clear an empty map", [](const MapAccessor&) {}, [](const MapAccessor& m) { m.Clear(); },
       {start, "maps.MapClearedEvent", end}},
      {"change nothing", [](const MapAccessor&) {}, [](const MapAccessor&) {}, {start, end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listened l;
    l.Write(c.setup);
    (void)l.Take();
    l.Write(c.change);
    EXPECT_EQ(l.Types(), c.types);
  }
}

TEST(MapEventsTest, DetailsAreACopyOfTheObjectAtThePushAndWriteAsJSON) {
  Listened l;
  l.Write([](const MapAccessor& m) {
    auto a = AddNode(m, "a", "thing", {{"n", 3}});
    AddNode(m, "b");
    EXPECT_TRUE(a.SetExternalData("blob", NewExternalData("blob-1", "h1", "")));
    auto e = AddEdge(m, "a", "b");
    EXPECT_TRUE(e.SetData("w", "<&>"));
    EXPECT_TRUE(a.SetData("n", 4));
  });
  auto events = l.Take();
  // Six changes between the start and the end make eight events, so events[1] is the addition of
  // a.
  ASSERT_EQ(events.size(), 8u);
  const auto& added = std::get<NodeEventDetails>(events[1]->Details);
  // By the time the events are read, n is 4 and a has an edge. The details must still show 3 and
  // no edges, as at the push.
  EXPECT_EQ(added.Data.at("n"), nlohmann::json(3.0));
  EXPECT_TRUE(added.Data.at("n").is_number_float()) << "numbers of details are doubles";
  EXPECT_TRUE(added.Edges.empty());
  const std::vector<std::string> texts = {
      R"({"type":"maps.TransactionStartEvent"})",
      R"({"type":"maps.NodeAddedEvent","details":{"id":"a","type":"thing","data":{"n":3}}})",
      R"({"type":"maps.NodeAddedEvent","details":{"id":"b","type":"thing"}})",
      R"({"type":"maps.NodeDataChangedEvent","details":{"id":"a","type":"thing","data":{"n":3},)"
      R"("externalData":{"blob":{"encoding":"b64","hash":"h1","id":"blob-1"}}}})",
      R"({"type":"maps.EdgeAddedEvent","details":{"id":"link_a_to_b","type":"link","from":"a","to":"b"}})",
      R"({"type":"maps.EdgeDataChangedEvent","details":{"id":"link_a_to_b","type":"link","from":"a","to":"b",)"
      R"("data":{"w":"\u003c\u0026\u003e"}}})",
      R"({"type":"maps.NodeDataChangedEvent","details":{"id":"a","type":"thing","edges":{"link_a_to_b":{}},)"
      R"("data":{"n":4},"externalData":{"blob":{"encoding":"b64","hash":"h1","id":"blob-1"}}}})",
      R"({"type":"maps.TransactionEndEvent"})",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(events[i]->MarshalJSON().value_or("failed"), texts[i]) << i;
  }
}

// JSON has no form for NaN, so the node can be given the value but cannot be written afterwards.
// The change is still announced, with the error text in place of the details.
TEST(MapEventsTest, DetailsThatCannotBeMadeBecomeTheErrorText) {
  Listened l;
  l.Write([](const MapAccessor& m) {
    auto a = AddNode(m, "a");
    EXPECT_TRUE(a.SetData("bad", std::numeric_limits<double>::quiet_NaN()));
  });
  auto events = l.Take();
  ASSERT_EQ(events.size(), 4u);
  const auto* text = std::get_if<std::string>(&events[2]->Details);
  ASSERT_NE(text, nullptr);
  // A search from position 0 that returns 0 compares the beginning alone, so the rest of the
  // message may vary.
  EXPECT_EQ(text->rfind("failed to create node event details; err: unable to write node 'a'", 0), 0u) << *text;
}

TEST(MapEventsTest, ListenersEndWithTheirContextsAndEachGetsEveryEvent) {
  auto map = NewMap();
  auto [ctx1, cancel1] = WithCancel(Context::Background());
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto first = map->Events(ctx1);
  auto second = map->Events(ctx2);
  Write(*map, [](const MapAccessor& m) { AddNode(m, "a"); });
  cancel1();
  // Checked right after the cancel and without waiting: the queue has to be closed by the time
  // cancel1 returns.
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(first->try_receive(), std::nullopt) << "what it had not taken is dropped";
  Write(*map, [](const MapAccessor& m) { AddNode(m, "b"); });
  // Two transactions of three events each: start, node added, end. The second listener is
  // untouched by the end of the first.
  EXPECT_EQ(second->size(), 6u);
  EXPECT_EQ(first->size(), 0u);
  // A new listener gets what is pushed after it came, none from before.
  auto [ctx3, cancel3] = WithCancel(Context::Background());
  auto third = map->Events(ctx3);
  Write(*map, [](const MapAccessor&) {});
  // The start and end of the empty transaction; the six events pushed earlier do not show up.
  EXPECT_EQ(third->size(), 2u);
  cancel2();
  cancel3();
}

TEST(MapEventsTest, AListenerTooFarBehindIsDroppedWhileTheOthersKeepEveryEvent) {
  auto map = NewMap();
  auto [stuckCtx, cancelStuck] = WithCancel(Context::Background());
  auto [readerCtx, cancelReader] = WithCancel(Context::Background());
  auto stuck = map->Events(stuckCtx);
  auto reader = map->Events(readerCtx);
  std::atomic<std::size_t> received{0};
  // The thread uses the context and the counter by reference, so it has to be joined before this
  // test returns. Without a steady reader this queue would fill up like the stuck one.
  std::thread drain([&, queue = reader] {
    while (queue->receive(readerCtx)) {
      ++received;
    }
  });
  // Transactions that change nothing push two events each, without details.
  const std::size_t transactions = kListenerQueueCapacity / 2 + 5;
  for (std::size_t i = 0; i < transactions; ++i) {
    Write(*map, [](const MapAccessor&) {});
  }
  const std::size_t pushed = 2 * transactions;
  EXPECT_TRUE(stuck->closed());
  EXPECT_EQ(stuck->size(), kListenerQueueCapacity) << "it keeps what it held before it was dropped";
  // Waits for the reader to catch up. The second condition ends the wait if the reader was dropped
  // after all, so the test fails below and does not hang.
  while (received.load() < pushed && !reader->closed()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(received.load(), pushed);
  EXPECT_FALSE(reader->closed());
  // Ends the context that receive waits on, so that the thread leaves its loop; joining first
  // would wait forever.
  cancelReader();
  drain.join();
  cancelStuck();
}

TEST(MapEventsDeathTest, ListeningInsideATransactionOrTwiceWithOneContextStops) {
  // In this style the child process runs the test again from its start and does not continue from
  // a fork, which suits a program that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = NewMap();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto queue = map->Events(ctx);
  // The context already has a queue from the call above, and a second one for it stops the
  // process.
  EXPECT_DEATH((void)map->Events(ctx), "^don't reuse context when listening to map events\n");
  // The callback's context belongs to the transaction, and by it Events recognises that it is
  // called from inside one.
  EXPECT_DEATH((void)map->Read(Context::Background(),
                               [&](const Context& tx, MapReadAccessor) {
                                 (void)map->Events(tx);
                                 return Ok();
                               }),
               "^don't attempt to read map events inside a transaction\n");
  cancel();
}

}  // namespace
}  // namespace tarvo::graph

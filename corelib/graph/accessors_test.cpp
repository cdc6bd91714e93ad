/*
 * Exercises the write and read accessors of a map inside write transactions: adding, merging,
 * looking up, walking and deleting nodes and edges. Tests that care about the announced changes
 * use Listened, discard the setup's events with Take and compare the event types of the next
 * transaction. The others run Write on a plain map and check results inside the callback. Refused
 * calls are checked twice over: by the error they return, and by the counts, data or events they
 * must leave as they were.
 */
#include "corelib/graph/accessors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "corelib/graph/errors.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"

namespace tarvo::graph {
namespace {

TEST(MapAccessorTest, AddingANodeTwiceReturnsTheExistingOneWithErrExistsAndChangesNothing) {
  Listened l;
  l.Write([](const MapAccessor& m) { AddNode(m, "a", "first", {{"k", 1}}); });
  (void)l.Take();
  l.Write([](const MapAccessor& m) {
    // Additions return a pair, and on a duplicate both halves are filled: the accessor of the
    // existing node and a failed status. The type stays "first" and k stays 1, so nothing of the
    // second call is merged in.
    auto [node, status] = m.AddNewNode("a", "second", {{"k", 2}}, {}, {});
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrExists));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->Type(), "first");
    EXPECT_EQ(node->GetData("k").value_or(nullptr), 1);

    auto [empty, emptyStatus] = m.AddNewNode("", "thing", {}, {}, {});
    EXPECT_TRUE(emptyStatus) << "an empty id is accepted";
    auto [untyped, untypedStatus] = m.AddNewNode("u", "", {}, {}, {});
    EXPECT_FALSE(untyped);
    ASSERT_FALSE(untypedStatus);
    EXPECT_EQ(untypedStatus.error().what(), "node with no type not allowed");
  });
  // The one added event belongs to the node with the empty id. The repeated "a" and the node
  // without a type are refused before anything is announced.
  EXPECT_EQ(l.Types(), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeAddedEvent",
                                                 "maps.TransactionEndEvent"}));
}

// An edge added without an id gets one built from its type and ends: "link" from a to b becomes
// link_a_to_b. That id decides what counts as a duplicate, so the same ends with another type give
// a second edge.
TEST(MapAccessorTest, EdgeAdditionRules) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    AddNode(m, "a");
    AddNode(m, "b");
    auto first = AddEdge(m, "a", "b");
    EXPECT_EQ(first.ID(), "link_a_to_b");

    auto [again, exists] = m.AddNewEdge("a", "b", "link", {{"w", 1}}, {}, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(exists.error().is(ErrExists));
    EXPECT_FALSE(again->GetData("w")) << "the existing edge is left as it was";
    EXPECT_EQ(AddEdge(m, "a", "b", "TRANSFORM").ID(), "TRANSFORM_a_to_b") << "another type: a parallel edge";

    struct Case {
      const char* name;
      std::string from, to, id;
      std::string error;
      bool existing;
    };
    // The last row names two nodes that do not exist and an id that does. Its expected result is
    // the existing edge, which pins the order of the checks: the id is looked up before the ends.
    for (const Case& c : std::vector<Case>{
             {"missing from node", "x", "b", "", "unable to find from node: no such node", false},
             {"missing to node", "a", "x", "", "unable to find to node: no such node", false},
             {"empty id", "a", "b", "-", "invalid edge id", false},
             {"taken id before missing nodes", "x", "y", "link_a_to_b", "already exists", true},
         }) {
      SCOPED_TRACE(c.name);
      // An empty id in the table selects AddNewEdge, so a row that wants to pass an empty id to
      // AddNewEdgeWithID writes "-" instead.
      auto [edge, status] = c.id.empty() ? m.AddNewEdge(c.from, c.to, "link", {}, {}, {})
                                         : m.AddNewEdgeWithID(c.from, c.to, c.id == "-" ? "" : c.id, "link", {}, {}, {});
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().what(), c.error);
      EXPECT_EQ(edge.has_value(), c.existing);
      // The text carries a prefix such as "unable to find from node: ", yet the error must still
      // be recognised by its kind through that wrapping.
      if (c.error.find("no such node") != std::string::npos) {
        EXPECT_TRUE(status.error().is(ErrNoSuchNode));
      }
    }
    auto [untyped, untypedStatus] = m.AddNewEdge("a", "b", "", {}, {}, {});
    EXPECT_EQ(untypedStatus.error().what(), "edge with no type not allowed");
    // The two edges are link_a_to_b and TRANSFORM_a_to_b; none of the refused additions left an
    // edge behind.
    EXPECT_EQ(m.NumEdges(), 2u);

    auto [custom, customStatus] = m.AddNewEdgeWithID("b", "a", "mine", "link", {}, {}, {});
    ASSERT_TRUE(customStatus);
    EXPECT_TRUE(m.GetEdge("a", "b", "link")) << "found under the default id";
    // GetEdge finds an edge by the default id of its ends and type, here link_b_to_a. The edge
    // from b to a is stored as "mine", so it can be reached by that id but not by its ends.
    EXPECT_TRUE(m.GetEdge("b", "a", "link").error().is(ErrNoSuchEdge)) << "another id is not the default one";
    EXPECT_TRUE(m.GetEdgeByID("mine"));
  });
}

// The loop from a to a is the special case: it is both an outgoing and an incoming edge of a, yet
// Edges must list it once and not twice.
TEST(MapAccessorTest, EdgesOfANodeByDirection) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    AddNode(m, "a");
    AddNode(m, "b");
    AddEdge(m, "a", "b");
    AddEdge(m, "a", "a", "loop");
    auto a = *m.GetNode("a");
    auto b = *m.GetNode("b");
    // Lists with more than one id are sorted before the comparison, so the test does not depend on
    // the order in which a node gives its edges.
    EXPECT_EQ(Sorted(a.Edges().IDs()), (std::vector<std::string>{"link_a_to_b", "loop_a_to_a"}));
    EXPECT_EQ(Sorted(a.EdgesOut().IDs()), (std::vector<std::string>{"link_a_to_b", "loop_a_to_a"}));
    EXPECT_EQ(a.EdgesIn().IDs(), std::vector<std::string>{"loop_a_to_a"});
    EXPECT_EQ(b.Edges().IDs(), std::vector<std::string>{"link_a_to_b"});
    EXPECT_EQ(b.EdgesIn().IDs(), std::vector<std::string>{"link_a_to_b"});
    EXPECT_TRUE(b.EdgesOut().IDs().empty());
    auto edge = *m.GetEdge("a", "b", "link");
    EXPECT_EQ(edge.From().ID(), "a");
    EXPECT_EQ(edge.To().ID(), "b");
    // The node view is kept after the temporary read view of the edge is gone, and must still be
    // usable in the next statement.
    NodeReadAccessor to = edge.Read().To();
    EXPECT_EQ(to.ID(), "b");
  });
}

// EnsureNode adds a missing node and otherwise merges the given data into the existing one. A null
// value removes its key, another value replaces it, and keys that are not mentioned stay: keep 1,
// drop 2, change 3 becomes keep 1, change 4.
TEST(MapAccessorTest, EnsureNodeMergesIntoANodeOfTheSameType) {
  Listened l;
  l.Write([](const MapAccessor& m) { AddNode(m, "a", "thing", {{"keep", 1}, {"drop", 2}, {"change", 3}}); });
  (void)l.Take();
  l.Write([](const MapAccessor& m) {
    auto merged = m.EnsureNode("a", "thing", {{"drop", nullptr}, {"change", 4}}, {}, {});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->GetData("keep").value_or(nullptr), 1);
    EXPECT_FALSE(merged->GetData("drop"));
    EXPECT_EQ(merged->GetData("change").value_or(nullptr), 4);
    // The type is compared before any data is applied, so keep is still 1 after the refused call
    // and not 9.
    auto mismatch = m.EnsureNode("a", "other", {{"keep", 9}}, {}, {});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().what(), "node type mismatch: thing != other.");
    EXPECT_EQ(m.GetNode("a")->GetData("keep").value_or(nullptr), 1);
    EXPECT_TRUE(m.EnsureNode("new", "thing", {}, {}, {}));
  });
  // The merge announces one data change for each key it was given, drop and change, hence two
  // events. The type mismatch announces nothing, and the node "new" accounts for the added event.
  EXPECT_EQ(l.Types(), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeDataChangedEvent",
                                                 "maps.NodeDataChangedEvent", "maps.NodeAddedEvent",
                                                 "maps.TransactionEndEvent"}));
}

TEST(MapAccessorTest, DeletionsAndMissingIDs) {
  Listened l;
  l.Write([](const MapAccessor& m) {
    for (auto id : {"hub", "x", "y", "z"}) {
      AddNode(m, id);
    }
    // The hub has edges in both directions, and one edge, x to y, does not touch it. Deleting the
    // hub must take the first three and leave the last.
    AddEdge(m, "hub", "x");
    AddEdge(m, "y", "hub");
    AddEdge(m, "hub", "z");
    AddEdge(m, "x", "y");
  });
  (void)l.Take();
  l.Write([](const MapAccessor& m) {
    EXPECT_TRUE(m.DeleteNode("nope").error().is(ErrNoSuchNode));
    EXPECT_TRUE(m.DeleteEdge("nope").error().is(ErrNoSuchEdge));
    EXPECT_TRUE(m.GetNode("nope").error().is(ErrNoSuchNode));
    EXPECT_TRUE(m.GetEdgeByID("nope").error().is(ErrNoSuchEdge));
    EXPECT_TRUE(m.DeleteNode("hub"));
    // The neighbours' own edge lists have to be updated too, or x would still name link_hub_to_x.
    EXPECT_EQ(m.GetNode("x")->Edges().IDs(), std::vector<std::string>{"link_x_to_y"});
    EXPECT_TRUE(m.GetNode("z")->Edges().IDs().empty());
    EXPECT_TRUE(m.DeleteEdge("link_x_to_y"));
    EXPECT_TRUE(m.GetNode("y")->Edges().IDs().empty());
    EXPECT_EQ(m.NumEdges(), 0u);
  });
  // The hub's three edges are announced before the hub itself, so a listener does not see an edge
  // outlive its node. The fourth edge event is the explicit deletion of link_x_to_y; the four
  // calls with "nope" add no events.
  EXPECT_EQ(l.Types(),
            (std::vector<std::string>{"maps.TransactionStartEvent", "maps.EdgeDeletedEvent", "maps.EdgeDeletedEvent",
                                      "maps.EdgeDeletedEvent", "maps.NodeDeletedEvent", "maps.EdgeDeletedEvent",
                                      "maps.TransactionEndEvent"}));
}

// The accessor is held while both ends, and the edge with them, leave the map. It must still reach
// its nodes and write a complete record with from and to.
TEST(MapAccessorTest, AnEdgeKeptAcrossTheDeletionOfItsNodesStillNamesThem) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    AddNode(m, "a");
    AddNode(m, "b");
    auto edge = AddEdge(m, "a", "b");
    EXPECT_TRUE(m.DeleteNode("a"));
    EXPECT_TRUE(m.DeleteNode("b"));
    EXPECT_EQ(edge.From().ID(), "a");
    EXPECT_EQ(edge.To().ID(), "b");
    EXPECT_EQ(edge.MarshalJSON().value_or(""), R"({"id":"link_a_to_b","type":"link","from":"a","to":"b"})");
  });
}

TEST(MapAccessorTest, ClearEmptiesBothTablesTheMapInformationNodeIncluded) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    m.SetMapInfo({{"timestamp", 1}});
    AddNode(m, "a");
    // Node_MapInfo is the id under which SetMapInfo stores its node, so the map information can be
    // the end of an edge like another node.
    AddEdge(m, "a", "Node_MapInfo");
    m.Clear();
    EXPECT_EQ(m.NumNodes(), 0u);
    EXPECT_EQ(m.NumEdges(), 0u);
    EXPECT_TRUE(m.GetMapInfo().error().is(ErrNoSuchNode));
  });
  // A map with nothing in it writes a bare object, without members for its empty tables.
  EXPECT_EQ(JSONOf(*map), "{}");
}

TEST(MapAccessorTest, MapInformation) {
  Listened l;
  l.Write([](const MapAccessor& m) {
    EXPECT_TRUE(m.GetMapInfo().error().is(ErrNoSuchNode));
    // Empty information differs from none: after this call GetMapInfo succeeds with an empty map,
    // where it failed with ErrNoSuchNode before.
    m.SetMapInfo({});
    auto empty = m.GetMapInfo();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    m.SetMapInfo({{"timestamp", 5}, {"validateAssets", true}});
    auto info = *m.GetMapInfo();
    info["timestamp"] = 6;
    EXPECT_EQ(m.GetMapInfo()->at("timestamp"), 5) << "the caller's copy";
    // The second SetMapInfo replaces the node of the first, so there is still one node.
    EXPECT_EQ(m.NumNodes(), 1u);
    EXPECT_EQ(m.GetNode("Node_MapInfo")->Type(), "MAP_INFO");

    // An edge of the node it replaces moves to the new one.
    AddNode(m, "a");
    AddEdge(m, "a", "Node_MapInfo");
    // Replacing the node must carry its edges over. The edge's To has to read 7 from the new node,
    // and the new node has to list the edge as incoming.
    m.SetMapInfo({{"timestamp", 7}});
    auto edge = *m.GetEdge("a", "Node_MapInfo", "link");
    EXPECT_EQ(edge.To().GetData("timestamp").value_or(nullptr), 7);
    EXPECT_EQ(m.GetNode("Node_MapInfo")->EdgesIn().IDs(), std::vector<std::string>{"link_a_to_Node_MapInfo"});
    EXPECT_TRUE(m.DeleteNode("Node_MapInfo"));
    EXPECT_EQ(m.NumEdges(), 0u) << "its edges go with it";
    EXPECT_TRUE(m.GetNode("a")->Edges().IDs().empty());
  });
  // No events were taken here, so the list covers the whole transaction. The three SetMapInfo
  // calls push no NodeAddedEvent, which leaves the one for a.
  auto types = l.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "maps.NodeAddedEvent"), 1) << "only the node a";
}

TEST(MapAccessorTest, WalksTolerateDeletingWhatTheyVisit) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    for (int i = 0; i < 50; ++i) {
      AddNode(m, "n" + std::to_string(i));
    }
    for (int i = 0; i < 50; ++i) {
      // All fifty edges start at n0, and the first of them is a loop on n0 itself.
      AddEdge(m, "n0", "n" + std::to_string(i));
    }
    // Deleting the node visited, and with the first one every edge.
    std::vector<std::string> visited;
    m.Nodes().Run([&](const NodeAccessor& node) {
      visited.push_back(node.ID());
      EXPECT_TRUE(m.DeleteNode(node.ID()));
      return true;
    });
    EXPECT_EQ(visited.size(), 50u);
    // Fifty visits without a repeated id mean that each node was visited exactly once, although
    // each was deleted during its own visit.
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(std::unique(visited.begin(), visited.end()), visited.end());
    EXPECT_EQ(m.NumNodes(), 0u);
    EXPECT_EQ(m.NumEdges(), 0u);

    AddNode(m, "hub");
    for (int i = 0; i < 10; ++i) {
      AddNode(m, "s" + std::to_string(i));
      AddEdge(m, "hub", "s" + std::to_string(i));
    }
    // Deleting edges of a node while walking them, and one ahead of the walk.
    int seen = 0;
    m.GetNode("hub")->EdgesOut().Run([&](const EdgeAccessor& edge) {
      ++seen;
      // The id is taken before the deletion because the search below still compares against it
      // afterwards.
      const std::string id = edge.ID();
      EXPECT_TRUE(m.DeleteEdge(id));
      for (int i = 0; i < 10; ++i) {
        const std::string other = "link_hub_to_s" + std::to_string(i);
        if (other != id && m.GetEdgeByID(other)) {
          EXPECT_TRUE(m.DeleteEdge(other));
          break;
        }
      }
      return true;
    });
    // Each visit removes its own edge and one other that is still there, so ten edges last for
    // five visits. A higher count would mean that the walk visited an edge already deleted.
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(m.NumEdges(), 0u);
  });
}

TEST(NodeAccessorTest, DataWalksStopWhenAskedAndReadViewsLiveAsLongAsTheirWriteView) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    auto node = AddNode(m, "a", "thing", {{"a", 1}, {"b", 2}, {"c", 3}});
    int calls = 0;
    // The callback returns whether to go on: 1 < 2 continues, 2 < 2 stops, so the third key is not
    // visited.
    node.Data().Run([&](const std::string&, const nlohmann::json&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(node.SetExternalData("x", NewExternalData("i", "h", "")));
    int references = 0;
    node.Read().ExternalData().Run([&](const std::string& name, const std::shared_ptr<const ExternalData>& ref) {
      EXPECT_EQ(name, "x");
      EXPECT_EQ(ref->ID(), "i");
      ++references;
      return true;
    });
    EXPECT_EQ(references, 1);
    // Raw gives the underlying node, so equal pointers show that read and write views share one
    // object and hold no copies of it.
    EXPECT_EQ(m.Read().GetNode("a")->Raw(), node.Raw()) << "one node, whichever view";
  });
}

}  // namespace
}  // namespace tarvo::graph

/*
 * Checks the stored path operations by running them on a small map and comparing what the map then
 * holds. Most cases build the shared map, change it inside Write, and compare either the ids
 * GetPath yields or a sorted text line for each edge of the map. The full edge list shows both
 * missing edges and ones that should not be there. An ASSERT inside a Write lambda leaves only
 * that lambda, so code after the Write call still runs.
 */
#include "corelib/graph/paths/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/errors.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"

namespace tarvo::graph::paths {
namespace {

// A map holding the nodes a, b, c, d and x (of type "thing") joined by one
// "link" edge from a to b, which no path operation may touch.
std::shared_ptr<Map> Members() {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    for (const char* id : {"a", "b", "c", "d", "x"}) {
      AddNode(m, id);
    }
    AddEdge(m, "a", "b", "link");
  });
  return map;
}

// Looks the ids up in list order and keeps repeats, so {"a", "b", "a"} yields three accessors.
// Each id must exist in the map, because the lookup result is dereferenced unchecked.
std::vector<NodeReadAccessor> Nodes(const MapAccessor& m, const std::vector<std::string>& ids) {
  std::vector<NodeReadAccessor> out;
  for (const auto& id : ids) {
    out.push_back(m.GetNode(id)->Read());
  }
  return out;
}

// The ids GetPath yields, expected to succeed.
std::vector<std::string> Read(const MapReadAccessor& m, std::string_view pathID) {
  auto [members, status] = GetPath(m, pathID);
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failed read
  // without members the caller gets an empty list.
  EXPECT_TRUE(status) << status.error().what();
  return members ? members->IDs() : std::vector<std::string>{};
}

// Opens a read transaction of its own, for checks made after Write has returned; the ids are
// copied out as strings before the transaction ends.
std::vector<std::string> ReadPath(Map& map, std::string_view pathID) {
  std::vector<std::string> ids;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
    ids = Read(m, pathID);
    return Ok();
  }));
  return ids;
}

// Every edge of the map as "type from->to data".
std::vector<std::string> EdgeLines(const MapAccessor& m) {
  std::vector<std::string> lines;
  m.Edges().Run([&](const EdgeAccessor& e) {
    // A json object keeps its keys sorted, so dump() gives "path.index" before "path.parent" in
    // whatever order the data are visited.
    nlohmann::json data = nlohmann::json::object();
    e.Data().Run([&](const std::string& k, const nlohmann::json& v) {
      data[k] = v;
      return true;
    });
    // The line starts with the edge's id, so the expected lists also pin down the generated ids.
    lines.push_back(e.ID() + " " + e.Type() + " " + e.From().ID() + "->" + e.To().ID() + " " + data.dump());
    return true;
  });
  return Sorted(lines);
}

// Three members make one start edge, three belongs edges and two path edges; with the "link" edge
// that is seven lines.
TEST(StoredPathTest, CreatingAPathStoresExactlyItsParentStartBelongsAndPathEdges) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    auto [parent, status] = CreatePathFromNodes(m, "P", false, Nodes(m, {"a", "b", "c"}));
    ASSERT_TRUE(status) << status.error().what();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->ID(), "P");
    EXPECT_EQ(parent->Type(), "path.parent.v1");
    EXPECT_EQ(EdgeLines(m), Sorted({
                                "link_a_to_b link a->b {}",
                                "path.start.v1_P_to_a path.start.v1 P->a {\"path.closed\":false}",
                                "path.belongs.v1_P_to_a path.belongs.v1 P->a {}",
                                "path.belongs.v1_P_to_b path.belongs.v1 P->b {}",
                                "path.belongs.v1_P_to_c path.belongs.v1 P->c {}",
                                "path.edge.v1_P_1 path.edge.v1 a->b {\"path.index\":0,\"path.parent\":\"P\"}",
                                "path.edge.v1_P_2 path.edge.v1 b->c {\"path.index\":1,\"path.parent\":\"P\"}",
                            }));
    EXPECT_EQ(Read(m.Read(), "P"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(m.GetNode("a")->GetData("path.parent")) << "members are not written to";
  });
}

// The path a, b, a is stored as closed. Its third step finds the belongs edge of a already there
// and goes on, leaving two belongs edges but path edges for positions 1 and 2.
TEST(StoredPathTest, ARepeatedMemberHasOneBelongsEdgeAndEveryStep) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    ASSERT_TRUE(CreatePathFromNodes(m, "P", true, Nodes(m, {"a", "b", "a"})).second);
    EXPECT_EQ(m.GetNode("P")->Edges().IncludeTypes({"path.belongs.v1"}).To().IDs(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Read(m.Read(), "P"), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(m.GetEdgeByID("path.edge.v1_P_2")->To().ID(), "a");
    // An edge closing the ring would be the third step and carry this id.
    EXPECT_TRUE(m.GetEdgeByID("path.edge.v1_P_3").error().is(ErrNoSuchEdge)) << "no edge closes the ring";
  });
}

TEST(StoredPathTest, AnEmptyListCreatesNothing) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    const std::size_t edges = m.NumEdges();
    // Both operations have the same signature, so one loop covers them through function pointers.
    for (auto op : {&CreatePathFromNodes, &AppendNodesToPath}) {
      auto [parent, status] = op(m, "P", false, {});
      EXPECT_TRUE(status);
      EXPECT_FALSE(parent);
      EXPECT_TRUE(m.GetNode("P").error().is(ErrNoSuchNode));
    }
    ASSERT_TRUE(CreatePathFromNodes(m, "P", false, Nodes(m, {"a", "b"})).second);
    const std::size_t withPath = m.NumEdges();
    // With an existing path the empty list still returns the parent, unlike the missing path
    // above, and adds no edge.
    auto [parent, status] = AppendNodesToPath(m, "P", false, {});
    EXPECT_TRUE(status);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->ID(), "P");
    EXPECT_EQ(m.NumEdges(), withPath);
    // Two members add four edges: one start, two belongs and one path edge.
    EXPECT_EQ(withPath, edges + 4);
  });
}

// The path is created closed and appended to with false; the stored value must stay true, because
// only position 0 writes it. The new member d lands at position 3, so its edge has the id ending
// in _3 and the index 2.
TEST(StoredPathTest, AppendingContinuesTheChainAndKeepsTheClosedFlag) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    ASSERT_TRUE(CreatePathFromNodes(m, "P", true, Nodes(m, {"a", "b", "c"})).second);
    auto [parent, status] = AppendNodesToPath(m, "P", false, Nodes(m, {"d"}));
    ASSERT_TRUE(status) << status.error().what();
    auto step = m.GetEdgeByID("path.edge.v1_P_3");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->From().ID(), "c");
    EXPECT_EQ(step->To().ID(), "d");
    // value_or(nullptr) turns a missing value into a json null, so the comparison fails instead of
    // dereferencing nothing.
    EXPECT_EQ(step->GetData("path.index").value_or(nullptr), 2);
    EXPECT_TRUE(m.GetEdge("P", "d", "path.belongs.v1"));
    EXPECT_EQ(m.GetEdge("P", "a", "path.start.v1")->GetData("path.closed").value_or(nullptr), true);
    EXPECT_EQ(Read(m.Read(), "P"), (std::vector<std::string>{"a", "b", "c", "d"}));
  });

  // Appending to a missing path is creating it.
  auto created = Members();
  auto appended = Members();
  Write(*created, [](const MapAccessor& m) { ASSERT_TRUE(CreatePathFromNodes(m, "P", true, Nodes(m, {"a", "b"})).second); });
  Write(*appended, [](const MapAccessor& m) { ASSERT_TRUE(AppendNodesToPath(m, "P", true, Nodes(m, {"a", "b"})).second); });
  // Equal JSON means both operations left the same nodes, edges and data, not merely the same
  // member order.
  EXPECT_EQ(JSONOf(*created), JSONOf(*appended));
}

TEST(StoredPathTest, CreatingAgainOverAnExistingStartFailsWithErrExists) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    ASSERT_TRUE(CreatePathFromNodes(m, "P", false, Nodes(m, {"a", "b"})).second);
    // Both lists begin with a, so the second start edge gets the default id of the first and is
    // refused at position 0, before c is reached.
    auto [parent, status] = CreatePathFromNodes(m, "P", false, Nodes(m, {"a", "c"}));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrExists));
    EXPECT_EQ(status.error().what(), "failed to create path: failed to attach start edge: already exists");
    ASSERT_TRUE(parent) << "the parent comes back beside the error";
    EXPECT_EQ(parent->ID(), "P");

    // A step whose id is taken names the member it led to.
    ASSERT_TRUE(m.AddNewEdgeWithID("x", "d", "path.edge.v1_Q_1", "link", {}, {}, {}).second);
    auto [q, stepStatus] = CreatePathFromNodes(m, "Q", false, Nodes(m, {"c", "d"}));
    ASSERT_FALSE(stepStatus);
    EXPECT_EQ(stepStatus.error().what(), "failed to create path: failed to create path edge (to d): already exists");
  });
}

// The paths share the members a to d, so each read also shows that edges of other paths are passed
// over.
TEST(StoredPathTest, GetPathCases) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    ASSERT_TRUE(CreatePathFromNodes(m, "P", false, Nodes(m, {"a", "b", "c", "d"})).second);
    ASSERT_TRUE(CreatePathFromNodes(m, "Broken", false, Nodes(m, {"a", "b", "c", "d"})).second);
    // This removes the step from b to c. The step from c to d with index 2 remains, but the walk
    // finds nothing for index 1 at b and ends there.
    ASSERT_TRUE(m.DeleteEdge("path.edge.v1_Broken_2"));
    ASSERT_TRUE(CreatePathFromNodes(m, "TwoStarts", false, Nodes(m, {"a", "b"})).second);
    ASSERT_TRUE(m.AddNewEdge("TwoStarts", "b", "path.start.v1", {}, {}, {}).second);
    ASSERT_TRUE(CreatePathFromNodes(m, "Fork", false, Nodes(m, {"a", "b", "c"})).second);
    // Gives b a second outgoing edge with the parent "Fork" and the index 1, beside the regular
    // one to c. The walk reaches b by index 0 and then finds two candidates.
    ASSERT_TRUE(m.AddNewEdgeWithID("b", "d", "fork", "path.edge.v1", {{"path.parent", "Fork"}, {"path.index", 1}}, {}, {})
                    .second);
  });
  ASSERT_TRUE(map->Read(Context::Background(), [](const Context&, MapReadAccessor m) {
    struct Case {
      const char* path;
      std::vector<std::string> members;
      std::string error;  // empty: none
      // Tells an empty member list from no list at all: "x" yields an iterator without members,
      // "missing" yields none.
      bool iterator;
    };
    // The lambda returns a Status, so the loop uses EXPECT only; ASSERT would not compile in it.
    // The trace names the path of a failing case.
    for (const Case& c : std::vector<Case>{
             {"P", {"a", "b", "c", "d"}, "", true},
             {"x", {}, "", true},  // a node without a start edge, of any type
             {"b", {}, "", true},  // a member: the start edge into it is another path's
             {"a", {}, "", true},  // a member that starts several paths
             {"Broken", {"a", "b"}, "", true},
             {"missing", {}, "failed to get path: no such node", false},
             {"TwoStarts", {}, "path is malformed: multiple start edges", false},
             {"Fork", {"a", "b"}, "path is malformed: multiple edges", true},
         }) {
      SCOPED_TRACE(c.path);
      auto [members, status] = GetPath(m, c.path);
      EXPECT_EQ(status ? std::string() : status.error().what(), c.error);
      EXPECT_EQ(members.has_value(), c.iterator);
      if (members) {
        EXPECT_EQ(members->IDs(), c.members);
      }
    }
    return Ok();
  }));
}

TEST(StoredPathTest, APathReadBackFromItsJSONIsFollowedToItsEnd) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) { ASSERT_TRUE(CreatePathFromNodes(m, "P", true, Nodes(m, {"a", "b", "c", "d"})).second); });
  auto copy = NewMap();
  ASSERT_TRUE(copy->UnmarshalJSON(JSONOf(*map)));
  // Makes sure the copy really holds a floating-point index; without that the read below would not
  // exercise the comparison across number kinds.
  Write(*copy, [](const MapAccessor& m) {
    EXPECT_TRUE(m.GetEdgeByID("path.edge.v1_P_2")->GetData("path.index")->is_number_float());
  });
  EXPECT_EQ(ReadPath(*copy, "P"), (std::vector<std::string>{"a", "b", "c", "d"}))
      << "\"path.index\" comes back as a double";
  Write(*copy, [](const MapAccessor& m) {
    // Appending relies on the same read: only when all four members are found does x get position
    // 4 and its edge start at d.
    ASSERT_TRUE(AppendNodesToPath(m, "P", false, Nodes(m, {"x"})).second);
    EXPECT_EQ(m.GetEdgeByID("path.edge.v1_P_4")->From().ID(), "d");
    EXPECT_EQ(Read(m.Read(), "P"), (std::vector<std::string>{"a", "b", "c", "d", "x"}));
  });
}

// P and Q both step from b to c, P with index 1 and Q with index 0. Deleting P must pick its edges
// by "path.parent", or the edge of Q between the same nodes would go too.
TEST(StoredPathTest, DeletingAPathParentRemovesThePathAndLeavesOtherContent) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    ASSERT_TRUE(CreatePathFromNodes(m, "P", false, Nodes(m, {"a", "b", "c"})).second);
    ASSERT_TRUE(CreatePathFromNodes(m, "Q", false, Nodes(m, {"b", "c"})).second);
  });
  std::string before;
  Write(*map, [&](const MapAccessor& m) {
    ASSERT_TRUE(DeletePath(m, "P"));
    EXPECT_TRUE(m.GetNode("P").error().is(ErrNoSuchNode));
    EXPECT_EQ(EdgeLines(m), Sorted({
                                "link_a_to_b link a->b {}",
                                "path.start.v1_Q_to_b path.start.v1 Q->b {\"path.closed\":false}",
                                "path.belongs.v1_Q_to_b path.belongs.v1 Q->b {}",
                                "path.belongs.v1_Q_to_c path.belongs.v1 Q->c {}",
                                "path.edge.v1_Q_1 path.edge.v1 b->c {\"path.index\":0,\"path.parent\":\"Q\"}",
                            }));
    // The five nodes of the shared map and the parent Q are left.
    EXPECT_EQ(m.NumNodes(), 6u);
    auto missing = DeletePath(m, "P");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "invalid path: no such node");
  });
}

// A parent of a foreign type is not deleted, so its outgoing path edges have to be removed one by
// one; the edge list must shrink back to the single "link" edge.
TEST(StoredPathTest, APathOnANodeOfAnotherTypeLeavesTheNode) {
  auto map = Members();
  Write(*map, [](const MapAccessor& m) {
    AddNode(m, "route", "robot.route");
    auto [parent, status] = CreatePathFromNodes(m, "route", false, Nodes(m, {"a", "b"}));
    ASSERT_TRUE(status);
    EXPECT_EQ(parent->Type(), "robot.route") << "the type stays";
    ASSERT_TRUE(DeletePath(m, "route"));
    EXPECT_EQ(m.GetNode("route")->Type(), "robot.route");
    EXPECT_EQ(EdgeLines(m), (std::vector<std::string>{"link_a_to_b link a->b {}"}));

    // Without a start edge: the belongs and path edges go, then it fails.
    ASSERT_TRUE(CreatePathFromNodes(m, "route", false, Nodes(m, {"a", "b"})).second);
    // The start edge has the default id, made of its type and the ids of its two ends.
    ASSERT_TRUE(m.DeleteEdge("path.start.v1_route_to_a"));
    auto failed = DeletePath(m, "route");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(ErrNoEdgeFound));
    EXPECT_EQ(failed.error().what(), "invalid path: parent has wrong number of start edges: no edge found");
    EXPECT_EQ(EdgeLines(m), (std::vector<std::string>{"link_a_to_b link a->b {}"}));
  });
}

// The node "stop" stands at position 0 of P, so the start and belongs edges of P lead into it.
// Deletion looks at outgoing edges of these types, finds none and fails without removing anything.
TEST(StoredPathTest, DeletingAMemberOfAnotherTypeLeavesThePathItBelongsTo) {
  auto map = Members();
  // Declared outside the lambdas because the first Write fills it and the second compares against
  // it.
  std::vector<std::string> before;
  Write(*map, [&](const MapAccessor& m) {
    AddNode(m, "stop", "robot.stop");
    ASSERT_TRUE(CreatePathFromNodes(m, "P", false, Nodes(m, {"stop", "a"})).second);
    before = EdgeLines(m);
  });
  Write(*map, [&](const MapAccessor& m) {
    auto failed = DeletePath(m, "stop");
    ASSERT_FALSE(failed) << "the member starts no path of its own";
    EXPECT_TRUE(failed.error().is(ErrNoEdgeFound));
    EXPECT_EQ(EdgeLines(m), before);
  });
  EXPECT_EQ(ReadPath(*map, "P"), (std::vector<std::string>{"stop", "a"}));
}

}  // namespace
}  // namespace tarvo::graph::paths

/*
 * Checks the lazy iterators over a map's nodes and edges: what each narrowing call keeps, what the
 * closing calls return or fail with, and how far the source is run. A fixture fills one small
 * graph, and the tests run iterators over it inside a transaction, because accessors are dead once
 * theirs returns. The map keeps its content in hash tables without a fixed order, so results with
 * several different ids from them are sorted before they are compared. The last test feeds
 * iterators from hand-written sources that break the visitor's rules and expects the program to
 * stop.
 */
#include "corelib/graph/iter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "corelib/graph/errors.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"

namespace tarvo::graph {
namespace {

// Nodes a (type red, data k: null), b (type blue, data k: integer 2), c (type
// red, data k: double 2.0), d (type green, no data); edges a->b, a->c, b->c.
class IterTest : public ::testing::Test {
 protected:
  // Node c also holds the string "2" under s, which the exact-match cases set against the number
  // 2. The tests rely on the ids the edges get: type first, then the ends, as in x_a_to_b.
  void SetUp() override {
    Write(*map, [](const MapAccessor& m) {
      AddNode(m, "a", "red", {{"k", nullptr}});
      AddNode(m, "b", "blue", {{"k", 2}});
      AddNode(m, "c", "red", {{"k", 2.0}, {"s", "2"}});
      AddNode(m, "d", "green");
      AddEdge(m, "a", "b", "x");
      AddEdge(m, "a", "c", "y");
      AddEdge(m, "b", "c", "x");
    });
  }
  // A fatal assertion inside fn leaves only fn; the transaction still returns Ok, so the outer
  // assertion speaks for the transaction alone.
  void Read(const std::function<void(const MapReadAccessor&)>& fn) {
    ASSERT_TRUE(map->Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
      fn(m);
      return Ok();
    }));
  }
  // GoogleTest builds a new fixture for each test, so a node added by one test is not seen by
  // another.
  std::shared_ptr<Map> map = NewMap();
};

TEST_F(IterTest, NarrowingAdaptors) {
  // The ids must be written in sorted order, since they are compared with sorted output.
  struct Case {
    const char* name;
    std::function<NodeReadIter(const NodeReadIter&)> narrow;
    std::vector<std::string> ids;
  };
  // An empty include list keeps nothing, while an empty exclude list drops nothing. Repeated or
  // unknown names in a list add no element. Exact matching looks at the kind of value as well:
  // integer 2 finds b but not c, which holds 2.0, and null finds a but not d, which has no k at
  // all.
  const std::vector<Case> cases = {
      {"include types", [](const NodeReadIter& it) { return it.IncludeTypes({"red", "green", "red"}); }, {"a", "c", "d"}},
      {"include no types", [](const NodeReadIter& it) { return it.IncludeTypes({}); }, {}},
      {"exclude types", [](const NodeReadIter& it) { return it.ExcludeTypes({"red", "red"}); }, {"b", "d"}},
      {"exclude no types", [](const NodeReadIter& it) { return it.ExcludeTypes({}); }, {"a", "b", "c", "d"}},
      {"include ids", [](const NodeReadIter& it) { return it.IncludeIDs({"b", "d", "b", "zz"}); }, {"b", "d"}},
      {"include no ids", [](const NodeReadIter& it) { return it.IncludeIDs({}); }, {}},
      {"has key, null included", [](const NodeReadIter& it) { return it.IncludeDataHasKey("k"); }, {"a", "b", "c"}},
      {"exact null", [](const NodeReadIter& it) { return it.IncludeDataExactMatch("k", nullptr); }, {"a"}},
      {"exact integer", [](const NodeReadIter& it) { return it.IncludeDataExactMatch("k", 2); }, {"b"}},
      {"exact double", [](const NodeReadIter& it) { return it.IncludeDataExactMatch("k", 2.0); }, {"c"}},
      {"a string is no number", [](const NodeReadIter& it) { return it.IncludeDataExactMatch("s", 2); }, {}},
      {"a string", [](const NodeReadIter& it) { return it.IncludeDataExactMatch("s", "2"); }, {"c"}},
      {"chained", [](const NodeReadIter& it) { return it.IncludeTypes({"red"}).IncludeDataHasKey("s"); }, {"c"}},
  };
  Read([&](const MapReadAccessor& m) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Sorted(c.narrow(m.Nodes()).IDs()), c.ids);
    }
    EXPECT_EQ(Sorted(m.Edges().IncludeTypes({"x"}).IDs()), (std::vector<std::string>{"x_a_to_b", "x_b_to_c"}));
    EXPECT_EQ(m.Edges().ExcludeTypes({"x"}).IDs(), std::vector<std::string>{"y_a_to_c"});
  });
}

// Ends are not merged: a->c and b->c both lead to c, so To yields c twice.
TEST_F(IterTest, FromAndToYieldOneNodeForEachEdge) {
  Read([](const MapReadAccessor& m) {
    EXPECT_EQ(m.GetNode("c")->EdgesIn().From().IDs().size(), 2u);
    EXPECT_EQ(Sorted(m.Edges().IncludeTypes({"y", "x"}).ExcludeTypes({"y"}).To().IDs()),
              (std::vector<std::string>{"b", "c"}));
    auto toC = m.GetNode("c")->EdgesIn().To().IDs();
    EXPECT_EQ(toC, (std::vector<std::string>{"c", "c"}));
    EXPECT_TRUE(m.GetNode("d")->Edges().From().IDs().empty());
  });
}

TEST_F(IterTest, TerminalOperations) {
  Read([](const MapReadAccessor& m) {
    auto none = m.Nodes().IncludeTypes({"purple"});
    EXPECT_TRUE(none.Slice().empty());
    EXPECT_TRUE(none.IDs().empty());
    // First and Only must fail alike on an empty iterator, in the text and in the error that is()
    // recognises.
    for (const auto& result : {none.First(), none.Only()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().what(), "no node found");
      EXPECT_TRUE(result.error().is(ErrNoNodeFound));
    }
    auto noEdge = m.GetNode("d")->Edges();
    EXPECT_TRUE(noEdge.First().error().is(ErrNoEdgeFound));
    EXPECT_EQ(noEdge.Only().error().what(), "no edge found");

    EXPECT_EQ(m.Nodes().IncludeIDs({"b"}).Only()->ID(), "b");
    auto many = m.Nodes().IncludeTypes({"red"}).Only();
    EXPECT_TRUE(many.error().is(ErrTooManyNodes));
    EXPECT_EQ(m.Edges().Only().error().what(), "too many edges");

    // First stops the chain at the first element that passes; Only does not.
    int tested = 0;
    // The counter rises only while the iterator runs, and First and Only each start a run of their
    // own, hence the reset between them.
    auto counted = m.Nodes().Filter([&](const NodeReadAccessor&) {
      ++tested;
      return true;
    });
    EXPECT_TRUE(counted.First());
    EXPECT_EQ(tested, 1);
    tested = 0;
    EXPECT_FALSE(counted.Only());
    // Four is the whole graph: Only goes on although the second element already settles that it
    // fails.
    EXPECT_EQ(tested, 4);
  });
}

TEST_F(IterTest, EachRunSeesTheMapAsItIsAndAStopReachesTheSource) {
  Write(*map, [](const MapAccessor& m) {
    auto reds = m.Nodes().IncludeTypes({"red"});
    EXPECT_EQ(reds.Slice().size(), 2u);
    // The iterator was made before e was added and holds no snapshot, so its second run finds a, c
    // and e.
    AddNode(m, "e", "red");
    EXPECT_EQ(reds.Slice().size(), 3u);
    int produced = 0;
    // The counting filter sits next to the source and the two steps after it let everything pass,
    // so the final visitor's false has to travel back through the whole chain to keep the count at
    // 1.
    m.Nodes()
        .Filter([&](const NodeAccessor&) {
          ++produced;
          return true;
        })
        .ExcludeTypes({})
        .Filter([](const NodeAccessor&) { return true; })
        .Run([](const NodeAccessor&) { return false; });
    EXPECT_EQ(produced, 1) << "no element after the stop is produced, however long the chain";
  });
}

TEST_F(IterTest, AListOfReadAccessorsAsAnIterator) {
  Read([](const MapReadAccessor& m) {
    // A list keeps its order and its duplicates, unlike the tables of a map.
    auto it = NodeReadAccessorsToIter({*m.GetNode("c"), *m.GetNode("a"), *m.GetNode("c")});
    EXPECT_EQ(it.IDs(), (std::vector<std::string>{"c", "a", "c"}));
    EXPECT_EQ(it.IncludeIDs({"a"}).Only()->ID(), "a");
    EXPECT_EQ(it.First()->ID(), "c");
    EXPECT_TRUE(NodeReadAccessorsToIter({}).IDs().empty());
  });
}

TEST(IterDeathTest, ASourceThatBreaksTheContractStopsTheProgram) {
  // The threadsafe style runs the test binary anew for each death check instead of only forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) { AddNode(m, "a"); });
  ASSERT_TRUE(map->Read(Context::Background(), [](const Context&, MapReadAccessor m) {
    const NodeReadAccessor a = *m.GetNode("a");
    // First asks to stop at the first visit; this source ignores the answer and visits again.
    NodeReadIter afterStop([a](const NodeReadIter::Visitor& visit) {
      visit(a);
      visit(a);
    });
    EXPECT_DEATH(afterStop.First(), "^illegal iterator source: it called the visitor after it asked to stop\n");
    std::function<bool(const NodeReadAccessor&)> kept;
    // The run itself is legal and visits nothing. The copied visitor outlives it, and calling that
    // copy later is the breach.
    NodeReadIter keeping([&kept](const NodeReadIter::Visitor& visit) { kept = visit; });
    keeping.Run([](const NodeReadAccessor&) { return true; });
    EXPECT_DEATH(kept(a), "^illegal iterator source: it called the visitor after its run returned\n");
    return Ok();
  }));
}

}  // namespace
}  // namespace tarvo::graph

/*
 * Checks access to a map through transactions, the events around them, the life of accessors, the
 * change counts and journal, the constructor registry and the deletion of nodes. Content is
 * reached through the accessor that a Read or ReadWrite callback receives, and the context given
 * to that callback is what makes a further call on the same map a nested one. Listened collects
 * the events of its map so that their order can be compared, and Take also empties the collection.
 * The death tests run a forbidden use in a child process and compare its message.
 */
#include "corelib/graph/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib/graph/errors.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/transform_edge.h"

namespace tarvo::graph {
namespace {

using namespace std::chrono_literals;

TEST(MapTransactionTest, NestedReadWriteInsideReadChangesTheMapWithoutBrackets) {
  Listened l;
  ASSERT_TRUE(l.map->Read(Context::Background(), [&](const Context& ctx, MapReadAccessor) {
    // The inner call gets the outer transaction's context and so runs at once. With a background
    // context it would wait for the token that the enclosing Read holds, and the thread would
    // block itself.
    return l.map->ReadWrite(ctx, [&](const Context&, MapAccessor m) {
      AddNode(m, "a");
      AddNode(m, "b");
      EXPECT_TRUE(m.DeleteNode("b"));
      return Ok();
    });
  }));
  // The outermost transaction is a Read, so there are no start and end events; the changes are
  // announced all the same.
  EXPECT_EQ(l.Types(), (std::vector<std::string>{"maps.NodeAddedEvent", "maps.NodeAddedEvent", "maps.NodeDeletedEvent"}));
  ASSERT_TRUE(l.map->Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
    EXPECT_EQ(m.NumNodes(), 1u);
    return Ok();
  }));
}

TEST(MapTransactionTest, AFailingCallbackIsBracketedAndItsErrorReturnedUnchanged) {
  Listened l;
  const Status result = l.map->ReadWrite(Context::Background(), [&](const Context&, MapAccessor m) -> Status {
    AddNode(m, "kept");
    return Fail(ErrNoSuchEdge);
  });
  ASSERT_FALSE(result);
  // Both the identity and the whole text are compared, since ReadWrite must add no prefix of its
  // own.
  EXPECT_TRUE(result.error().is(ErrNoSuchEdge));
  EXPECT_EQ(result.error().what(), "no such edge");
  // The end event comes although the callback failed, so a listener that pairs starts with ends
  // stays in step.
  EXPECT_EQ(l.Types(), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeAddedEvent",
                                                 "maps.TransactionEndEvent"}));
  EXPECT_NE(JSONOf(*l.map).find("kept"), std::string::npos) << "nothing is rolled back";
}

TEST(MapTransactionTest, TheStartAndEndEventsCarryTheCallersContextAndChangesTheTransactions) {
  // Context values are looked up by type, so an empty struct is enough to recognise the caller's
  // context.
  struct Mark {};
  Listened l;
  const Context caller = WithValue(Context::Background(), std::make_shared<Mark>());
  // Copied out of the callback because its state after the transaction is checked below.
  std::optional<Context> tx;
  ASSERT_TRUE(l.map->ReadWrite(caller, [&](const Context& ctx, MapAccessor m) {
    tx = ctx;
    AddNode(m, "a");
    return Ok();
  }));
  auto events = l.Take();
  ASSERT_EQ(events.size(), 3u);
  // The stop token serves to tell the contexts apart. Events 0 and 2 are the brackets, event 1 is
  // the added node.
  EXPECT_EQ(events[0]->GetContext().stop_token(), caller.stop_token());
  EXPECT_EQ(events[2]->GetContext().stop_token(), caller.stop_token());
  EXPECT_EQ(events[1]->GetContext().stop_token(), tx->stop_token());
  EXPECT_NE(events[1]->GetContext().value<Mark>(), nullptr) << "the transaction's context sees the caller's values";
  EXPECT_TRUE(tx->done()) << "the transaction's context ends with it";
}

TEST(MapTransactionTest, AWaitingCallWhoseContextEndsReturnsItsErrorWithoutRunning) {
  auto map = NewMap();
  // holding reports that the other thread is inside its callback and has the token; release lets
  // it leave.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    (void)map->Read(Context::Background(), [&](const Context&, MapReadAccessor) {
      holding = true;
      while (!release) {
        std::this_thread::sleep_for(1ms);
      }
      return Ok();
    });
  });
  // Without this wait the calls below could find the token free and run.
  while (!holding) {
    std::this_thread::sleep_for(1ms);
  }
  for (bool write : {false, true}) {
    // The holder keeps the token until release is set after the loop, so the read and the write
    // can end only by their timeout.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    bool ran = false;
    const Status status = write ? map->ReadWrite(ctx, [&](const Context&, MapAccessor) {
      ran = true;
      return Ok();
    })
                                : map->Read(ctx, [&](const Context&, MapReadAccessor) {
                                    ran = true;
                                    return Ok();
                                  });
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(core::ErrDeadlineExceeded)) << status.error().what();
    EXPECT_FALSE(ran);
  }
  // The flag has to come before join, which waits for a thread that leaves its callback only on
  // release.
  release = true;
  holder.join();
  // The two calls that gave up must not have used up the token: a later one still gets through.
  EXPECT_TRUE(map->Read(Context::Background(), [](const Context&, MapReadAccessor) { return Ok(); }));
}

TEST(MapTransactionTest, ReadsDoNotRunBesideEachOther) {
  auto map = NewMap();
  // inside counts the callbacks running at the moment, most keeps the highest number seen.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        (void)map->Read(Context::Background(), [&](const Context&, MapReadAccessor) {
          most = std::max(most.load(), ++inside);
          // The pause keeps the callback open long enough for another thread to enter if reads
          // were shared. Four threads with 20 reads each give 80 occasions.
          std::this_thread::sleep_for(100us);
          --inside;
          return Ok();
        });
      }
    });
  }
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(most.load(), 1);
}

TEST(MapTransactionTest, AnotherMapsTransactionDoesNotCountAsNested) {
  auto first = NewMap();
  Listened third;  // a listened map, entered from inside both
  ASSERT_TRUE(first->ReadWrite(Context::Background(), [&](const Context& ctx1, MapAccessor) {
      // ctx1 belongs to a transaction of first only, so third opens one of its own, with brackets.
      return third.map->ReadWrite(ctx1, [&](const Context& ctx2, MapAccessor m) {
      AddNode(m, "x");
      // ctx2 descends from ctx1, so first is found to be open already, further up the chain.
      // Treated as a new transaction, the call would wait for the token its own thread holds.
      return first->ReadWrite(ctx2, [&](const Context& ctx3, MapAccessor inner) {
        AddNode(inner, "nested-in-first");
        return third.map->Read(ctx3, [&](const Context&, MapReadAccessor r) {
          EXPECT_EQ(r.NumNodes(), 1u) << "third is still nested through the chain of contexts";
          return Ok();
        });
      });
    });
  }));
  // The innermost Read adds no second pair of brackets, and the node added to first is no event of
  // third.
  EXPECT_EQ(third.Types(), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeAddedEvent",
                                                     "maps.TransactionEndEvent"}));
}

TEST(MapTransactionDeathTest, AccessorsKeptAfterTheirTransactionStopTheProgram) {
  // In this style the test binary is started again for each death test, and the child runs the
  // body anew up to the statement that has to die. The set-up must therefore give the same result
  // when repeated.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = NewMap();
  // The optionals live outside the callback, so the accessors copied into them still exist as
  // objects once the transaction has ended.
  std::optional<MapAccessor> kept;
  std::optional<MapReadAccessor> keptRead;
  std::optional<NodeAccessor> node;
  std::optional<NodeReadAccessor> nodeRead;
  std::optional<EdgeAccessor> edge;
  std::optional<EdgeReadAccessor> edgeRead;
  std::optional<NodeIter> nodes;
  ASSERT_TRUE(map->ReadWrite(Context::Background(), [&](const Context&, MapAccessor m) {
    kept = m;
    // Accessors derived from others are kept as well, since the read forms and the node sequence
    // have to end with the same transaction.
    keptRead = m.Read();
    node = AddNode(m, "a");
    AddNode(m, "b");
    edge = AddEdge(m, "a", "b");
    nodeRead = node->Read();
    edgeRead = edge->Read();
    nodes = m.Nodes();
    return Ok();
  }));
  // Each kind of accessor names itself, and the leading ^ ties the pattern to the start of the
  // error output.
  EXPECT_DEATH((void)kept->NumNodes(), "^illegal use of map accessor: outside transaction\n");
  EXPECT_DEATH((void)keptRead->NumNodes(), "^illegal use of map read accessor: outside transaction\n");
  EXPECT_DEATH((void)node->ID(), "^illegal use of node accessor: outside transaction\n");
  EXPECT_DEATH((void)nodeRead->ID(), "^illegal use of node read accessor: outside transaction\n");
  EXPECT_DEATH((void)edge->ID(), "^illegal use of edge accessor: outside transaction\n");
  EXPECT_DEATH((void)edgeRead->ID(), "^illegal use of edge read accessor: outside transaction\n");
  // The sequence goes by the accessor it came from when it is walked, hence "map accessor" in its
  // message.
  EXPECT_DEATH((void)nodes->Slice(), "^illegal use of map accessor: outside transaction\n")
      << "a kept sequence does not walk the map outside its transaction";
}

TEST(MapTransactionDeathTest, NestedAccessorsDieWithTheirTransactionAndLeftoverContextsAreDead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map = NewMap();
  std::optional<Context> leftover;
  ASSERT_TRUE(map->ReadWrite(Context::Background(), [&](const Context& ctx, MapAccessor outer) {
    // Declared in the outer callback so that the node accessor outlasts the nested transaction
    // that made it.
    std::optional<NodeAccessor> inner;
    EXPECT_TRUE(map->ReadWrite(ctx, [&](const Context&, MapAccessor m) {
      inner = AddNode(m, "a");
      return Ok();
    }));
    EXPECT_EQ(outer.NumNodes(), 1u) << "the enclosing transaction's accessors stay live";
    // The outer transaction is still running here; the accessor belongs to the nested one and
    // ended with that.
    EXPECT_DEATH((void)inner->ID(), "^illegal use of node accessor: outside transaction\n");
    leftover = ctx;
    return Ok();
  }));
  // A context left over from an ended transaction counts as nested: the call
  // runs at once, without the token, and its accessors are dead.
  EXPECT_DEATH((void)map->Read(*leftover,
                               [&](const Context&, MapReadAccessor m) {
                                 (void)m.NumNodes();
                                 return Ok();
                               }),
               "^illegal use of map read accessor: outside transaction\n");
}

TEST(MapTransactionTest, CancellingTheCallersContextDoesNotEndTheAccessors) {
  auto map = NewMap();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(map->ReadWrite(ctx, [&](const Context&, MapAccessor m) {
    // The caller's context ends in the middle of the callback. Accessors depend on the transaction
    // and not on that context, so the work goes on and ReadWrite still reports success.
    cancel();
    AddNode(m, "after-cancel");
    EXPECT_EQ(m.NumNodes(), 1u);
    return Ok();
  }));
}

// A node class of its own, to see which constructor built a node.
Result<std::shared_ptr<Node>> Tagged(std::weak_ptr<Map> map, ContentChangeHook hook, const std::string& id,
                                     const std::string& type, const DataMap& data, const ExternalDataMap& external,
                                     std::span<const NodeOption> options, const std::string& tag) {
  // The data passed in is const, so the mark goes into a copy. Its key "built-by" later shows
  // which registration made the node.
  DataMap tagged = data;
  tagged["built-by"] = tag;
  return NewDefaultNode(std::move(map), std::move(hook), id, type, tagged, external, options);
}

// The change counts: every change moves the first; the structure count
// moves with nodes and edges, their removal, a cleared or read map and the
// matrices of TRANSFORM edges, not with other data. A read moves neither.
TEST(MapChangeCountTest, CountsEveryChangeAndTheStructuresApart) {
  auto map = NewMap();
  // structure tells whether the step must move the structure count; the count of all changes has
  // to move with each step.
  struct Step {
    const char* what;
    std::function<void(const MapAccessor&)> change;
    bool structure;
  };
  // The steps share one map and build on one another: the edges need nodes a and b, the matrix
  // step needs the TRANSFORM edge, and the removal needs the link. In another order the lookups by
  // id would fail.
  const std::vector<Step> steps = {
      {"a node", [](const MapAccessor& m) { AddNode(m, "a"); }, true},
      {"another", [](const MapAccessor& m) { AddNode(m, "b"); }, true},
      {"a TRANSFORM edge",
       [](const MapAccessor& m) {
         AddEdge(m, "a", "b", "TRANSFORM",
                 {{"TransformMatrix", nlohmann::json({1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}});
       },
       true},
      {"a link", [](const MapAccessor& m) { AddEdge(m, "a", "b", "link"); }, true},
      {"node data", [](const MapAccessor& m) { ASSERT_TRUE(m.GetNode("a")->SetData("k", 1)); }, false},
      {"a link's data", [](const MapAccessor& m) { ASSERT_TRUE(m.GetEdgeByID("link_a_to_b")->SetData("k", 1)); },
       false},
      {"a matrix",
       [](const MapAccessor& m) {
         // Only the fourth number differs from the matrix given at creation, 2 instead of 1.
         // SetData on the plain link above leaves the structure count alone.
         ASSERT_TRUE(m.GetEdgeByID("TRANSFORM_a_to_b")
                         ->SetData("TransformMatrix", nlohmann::json({1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})));
       },
       true},
      {"an edge removed", [](const MapAccessor& m) { ASSERT_TRUE(m.DeleteEdge("link_a_to_b")); }, true},
      {"the map information", [](const MapAccessor& m) { m.SetMapInfo({{"timestamp", "1"}}); }, true},
      {"a cleared map", [](const MapAccessor& m) { m.Clear(); }, true},
  };
  std::uint64_t all = 0, structure = 0;
  // Both counts are taken in one Read, so the pair describes the same state of the map.
  const auto counts = [&] {
    ASSERT_TRUE(map->Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
      all = m.ChangeCount();
      structure = m.StructureChangeCount();
      return Ok();
    }));
  };
  counts();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t allBefore = all, structureBefore = structure;
    Write(*map, step.change);
    counts();
    EXPECT_GT(all, allBefore);
    // Comparing two booleans checks both directions: a structure step must raise the count, a data
    // step must leave it.
    EXPECT_EQ(structure > structureBefore, step.structure);
  }
  const std::uint64_t allBefore = all, structureBefore = structure;
  // counts() is itself a Read, so calling it again with no change in between shows that reading
  // moves neither count.
  counts();
  EXPECT_EQ(all, allBefore);
  EXPECT_EQ(structure, structureBefore);
  // The document holds no nodes or edges, but UnmarshalJSON swaps the tables and calls noteChange
  // whatever it has read.
  ASSERT_TRUE(map->UnmarshalJSON(R"({"nodes":{},"edges":{}})"));
  counts();
  EXPECT_GT(structure, structureBefore) << "a map read from its JSON";
}

// The journal of structure changes runs while a search cache is kept: it
// tells each change after the count asked for (nodes added and deleted,
// the nodes of edges added, deleted and re-measured), leaves out the data
// changes that do not count, and tells nothing once it cannot tell all: a
// count from before the value kept last, a change of another kind, more
// changes than it keeps, or no value kept.
TEST(MapStructureJournalTest, TellsTheChangesSinceACountWhileASearchCacheIsKept) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    AddNode(m, "a");
    AddNode(m, "b");
    AddEdge(m, "a", "b", "link");
  });
  // Kept for its address only: the node is deleted further down, and the pointer is compared, not
  // followed.
  const Node* leaf = nullptr;
  // The changes after since as "added <id>", "edges <id>" and "deleted
  // <id>" (telling the leaf's object by its address), or "unknown".
  const auto since = [&](std::uint64_t count) {
    std::string told;
    EXPECT_TRUE(map->Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
      auto changes = m.StructureChangesSince(count);
      // No value and an empty list are different answers. The first means the journal cannot tell
      // and becomes "unknown"; the second means nothing has changed and leaves the string empty.
      if (!changes) {
        told = "unknown";
        return Ok();
      }
      for (const auto& change : *changes) {
        told += told.empty() ? "" : ",";
        switch (change.change) {
          case StructureChange::kNodeAdded:
            told += "added " + change.id;
            break;
          case StructureChange::kEdgesChanged:
            told += "edges " + change.id;
            break;
          case StructureChange::kNodeDeleted:
            told += "deleted " + change.id + (change.node == leaf ? " (the leaf's object)" : "");
            break;
        }
      }
      return Ok();
    }));
    return told;
  };
  const auto keep = [&] {
    std::uint64_t count = 0;
    EXPECT_TRUE(map->Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
      // The count is taken in the same Read that keeps the cache, so no change can fall between
      // them. What is cached does not matter here; keeping it makes the journal start at this
      // count.
      count = m.StructureChangeCount();
      m.KeepSearchCache(count, std::make_shared<int>(1));
      return Ok();
    }));
    return count;
  };
  const auto count = [&] {
    std::uint64_t now = 0;
    // Unlike keep, this leaves the start of the journal where it is.
    EXPECT_TRUE(map->Read(Context::Background(), [&](const Context&, MapReadAccessor m) {
      now = m.StructureChangeCount();
      return Ok();
    }));
    return now;
  };
  EXPECT_EQ(since(count()), "unknown") << "no value kept";
  const std::uint64_t first = keep();
  EXPECT_EQ(since(first), "");
  Write(*map, [&](const MapAccessor& m) {
    // The lone leaf gives "added leaf", and the new edge gives one entry for each end, "edges a"
    // and "edges b".
    leaf = AddNode(m, "leaf").Raw().get();
    AddEdge(m, "a", "b", "TRANSFORM",
            {{"TransformMatrix", nlohmann::json({1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}});
  });
  const std::uint64_t afterAdding = count();
  Write(*map, [&](const MapAccessor& m) {
    ASSERT_TRUE(m.GetNode("a")->SetData("k", 1));
    ASSERT_TRUE(m.GetEdgeByID("link_a_to_b")->SetData("k", 1));
  });
  EXPECT_EQ(count(), afterAdding) << "data that does not count";
  Write(*map, [&](const MapAccessor& m) {
    // The new matrix reports both ends again. The leaf has no edges, so its deletion is a single
    // entry. Node b takes the link and the TRANSFORM edge with it, so "edges a,edges b" comes
    // twice before "deleted b".
    ASSERT_TRUE(m.GetEdgeByID("TRANSFORM_a_to_b")
                    ->SetData("TransformMatrix", nlohmann::json({1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})));
    ASSERT_TRUE(m.DeleteNode("leaf"));
    ASSERT_TRUE(m.DeleteNode("b"));
  });
  EXPECT_EQ(since(first),
            "added leaf,edges a,edges b,edges a,edges b,deleted leaf (the leaf's object),edges a,edges b,edges a,edges "
            "b,deleted b");
  // Asking from the later count leaves out the first three entries: the leaf and the two ends of
  // the new edge.
  EXPECT_EQ(since(afterAdding),
            "edges a,edges b,deleted leaf (the leaf's object),edges a,edges b,edges a,edges b,deleted b");
  // Keeping a value again moves the start of the journal forward: nothing has happened since
  // second, and first now lies before the start.
  const std::uint64_t second = keep();
  EXPECT_EQ(since(second), "");
  EXPECT_EQ(since(first), "unknown") << "from before the value kept last";
  Write(*map, [](const MapAccessor& m) { m.SetMapInfo({{"k", "v"}}); });
  EXPECT_EQ(since(second), "unknown") << "a node replaced";
  // After a change the journal could not tell, keeping a value makes it usable again from the
  // present count.
  const std::uint64_t third = keep();
  Write(*map, [](const MapAccessor& m) {
    // Two structure changes a round make 2200. The map ends as it began, yet the journal has to
    // give up instead of telling only a part.
    for (int i = 0; i < 1100; ++i) {
      AddNode(m, "leaf");
      ASSERT_TRUE(m.DeleteNode("leaf"));
    }
  });
  EXPECT_EQ(since(third), "unknown") << "more changes than the journal keeps";
  const std::uint64_t fourth = keep();
  ASSERT_TRUE(map->UnmarshalJSON(R"({"nodes":{},"edges":{}})"));
  EXPECT_EQ(since(fourth), "unknown") << "a map read from its JSON";
}

TEST(MapRegistryTest, TypesAreBuiltByTheirConstructorsAndARegistrationReplacesTheLastOne) {
  auto map = NewMap();
  // The lambda passes on whatever the registry hands it and adds a tag, so that two registrations
  // of one type can be told apart.
  map->RegisterNodeConstructor(
      "layer",
      [](auto... args) { return Tagged(args..., "first"); }, {});
  map->RegisterNodeConstructor(
      "layer",
      [](auto... args) { return Tagged(args..., "second"); }, {});
  Write(*map, [](const MapAccessor& m) {
    // A missing value would turn into JSON null here and fail the comparison with "second".
    EXPECT_EQ(AddNode(m, "l", "layer").GetData("built-by").value_or(nullptr), "second");
    EXPECT_FALSE(AddNode(m, "plain", "other").GetData("built-by")) << "unregistered types: the default node";
    // Edges of type TRANSFORM get their own class without a registration here, even when no matrix
    // is given.
    auto transform = AddEdge(m, "l", "plain", "TRANSFORM");
    auto plain = AddEdge(m, "l", "plain", "link");
    EXPECT_NE(std::dynamic_pointer_cast<TransformEdge>(transform.Raw()), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<TransformEdge>(plain.Raw()), nullptr);
  });
}

TEST(MapRegistryTest, DefaultOptionsComeBeforeTheCallsAndAFailingOneRefusesTheNode) {
  auto map = NewMap();
  std::vector<std::string> order;
  // The option holds name by value, because the parameter is gone once record returns, and order
  // by reference, so that the options write into one list.
  auto record = [&](std::string name) {
    return NodeOption([&order, name](Node&) {
      order.push_back(name);
      return Ok();
    });
  };
  map->RegisterNodeConstructor("t", NewDefaultNode, {record("default")});
  Write(*map, [&](const MapAccessor& m) {
    auto [node, status] = m.AddNewNode("a", "t", {}, {}, {record("call")});
    EXPECT_TRUE(status);
    // The failing option belongs to the call. The registered one has run by then, which is why
    // "default" stands in order a second time although node b is refused.
    auto [refused, error] = m.AddNewNode("b", "t", {}, {}, {[](Node&) -> Status { return Fail("no thanks"); }});
    EXPECT_FALSE(refused);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().what(), "no thanks");
    // Only node a counts; the refused node has not entered the map.
    EXPECT_EQ(m.NumNodes(), 1u);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"default", "call", "default"}));
}

TEST(MapDeleteTest, ASelfLoopGoesOnceAndEdgeEventsComeBeforeTheNodes) {
  Listened l;
  l.Write([](const MapAccessor& m) {
    AddNode(m, "a");
    AddNode(m, "b");
    AddEdge(m, "a", "a", "loop");
    AddEdge(m, "a", "b");
    AddEdge(m, "b", "a");
  });
  (void)l.Take();
  // Six events are expected: the start, three edges, the node and the end. The loop both leaves
  // and enters a, so deleting it once for each direction would make a seventh.
  l.Write([](const MapAccessor& m) { EXPECT_TRUE(m.DeleteNode("a")); });
  auto events = l.Take();
  ASSERT_EQ(events.size(), 6u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i]->EventType, "maps.EdgeDeletedEvent");
    const auto& details = std::get<EdgeEventDetails>(events[i]->Details);
    EXPECT_TRUE(details.From == "a" || details.To == "a") << "the details still name both end nodes";
  }
  EXPECT_EQ(events[4]->EventType, "maps.NodeDeletedEvent");
  // The edges are gone by the time the node's own event is made, so it lists none.
  EXPECT_TRUE(std::get<NodeEventDetails>(events[4]->Details).Edges.empty());
  l.Write([](const MapAccessor& m) {
    EXPECT_EQ(m.NumEdges(), 0u);
    // Two of the deleted edges also hung on b, which must have let go of them.
    EXPECT_EQ(m.GetNode("b")->Edges().IDs(), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace tarvo::graph

/*
 * Checks the JSON text of a map, the hash taken over it, and the way back from text to map. Maps
 * are filled in a transaction through Write, written with JSONOf or MarshalJSON, and read with
 * UnmarshalJSON, after which their content is looked at inside Read. Several expected texts are
 * compared whole, so member order, number form and escaping are held fixed as well. Build supplies
 * larger maps whose content depends on the node count alone, so that two seeds can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "corelib/graph/errors.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"
#include "corelib/graph/transform_edge.h"

namespace tarvo::graph {
namespace {

// With both tables empty marshalUnsafe writes neither member and only the braces remain. A failed
// hash becomes the empty string, which cannot match.
TEST(MapJSONTest, AnEmptyMapIsTheEmptyObject) {
  auto map = NewMap();
  EXPECT_EQ(JSONOf(*map), "{}");
  EXPECT_EQ(map->Hash().value_or(""), "99914b932bd37a50b983c5e7c90ae93b");  // MD5 of "{}"
}

TEST(MapJSONTest, TheTextForm) {
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    // Node b goes in before a, and its data keys come as z, a, s, so an output in insertion order
    // would not match the sorted text below.
    AddNode(m, "b", "thing", {{"z", 1e21}, {"a", 0.000001}, {"s", "a\n<b>"}});
    AddNode(m, "a");
  });
  // No "edges" member stands here because an empty table is skipped. In b, 1e21 becomes 1e+21
  // while 0.000001 keeps its decimal form, and the angle brackets are escaped.
  EXPECT_EQ(JSONOf(*map),
            R"({"nodes":{"a":{"id":"a","type":"thing"},"b":{"id":"b","type":"thing",)"
            R"("data":{"a":0.000001,"s":"a\n\u003cb\u003e","z":1e+21}}}})")
      << "nodes only, tables sorted, records in their order";
  Write(*map, [](const MapAccessor& m) {
    // The id is made from the type and both ends. One edge shows in three records: its own and the
    // "edges" member of each end node, where the id maps to an empty object.
    AddEdge(m, "a", "b", "TRANSFORM", {{"TransformMatrix", nlohmann::json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}});
    (void)m.GetNode("a")->SetExternalData("blob", NewExternalData("id", "h", "raw"));
  });
  EXPECT_EQ(JSONOf(*map),
            R"({"nodes":{"a":{"id":"a","type":"thing","edges":{"TRANSFORM_a_to_b":{}},)"
            R"("externalData":{"blob":{"encoding":"raw","hash":"h","id":"id"}}},)"
            R"("b":{"id":"b","type":"thing","edges":{"TRANSFORM_a_to_b":{}},)"
            R"("data":{"a":0.000001,"s":"a\n\u003cb\u003e","z":1e+21}}},)"
            R"("edges":{"TRANSFORM_a_to_b":{"id":"TRANSFORM_a_to_b","type":"TRANSFORM","from":"a","to":"b",)"
            R"("data":{"TransformMatrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}}}})");
}

// The same content reached along two random roads, with detours that are
// undone on the way.
std::shared_ptr<Map> Build(std::uint32_t seed, int nodes) {
  std::mt19937 random(seed);
  auto map = NewMap();
  Write(*map, [&](const MapAccessor& m) {
    std::vector<int> order(nodes);
    for (int i = 0; i < nodes; ++i) {
      order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order) {
      auto node = AddNode(m, "n" + std::to_string(i), i % 3 == 0 ? "waypoint" : "thing");
      std::vector<std::string> keys = {"x", "name", "tags", "nested"};
      std::shuffle(keys.begin(), keys.end(), random);
      for (const auto& key : keys) {
        // The branch below overwrites the detour, so the last SetData for a key has to win;
        // otherwise two seeds would give different texts.
        if (random() % 2 == 0) {
          (void)node.SetData(key, "detour");  // replaced below
        }
        if (key == "x") {
          (void)node.SetData(key, i * 0.25);
        } else if (key == "name") {
          (void)node.SetData(key, "node " + std::to_string(i));
        } else if (key == "tags") {
          (void)node.SetData(key, nlohmann::json::array({i, "t"}));
        } else {
          (void)node.SetData(key, nlohmann::json::object({{"b", i}, {"a", true}}));
        }
      }
      // Setting null has to take the member away. Were it stored, "temporary" would appear in
      // whichever nodes drew this branch.
      if (random() % 2 == 0) {
        (void)node.SetData("temporary", 1);
        (void)node.SetData("temporary", nullptr);
      }
    }
    std::vector<std::pair<int, int>> links;
    for (int i = 0; i < nodes; ++i) {
      // With 40 nodes, node 0 is linked to 3 and to 1. For node 13 both formulas give 14, since 13
      // * 7 + 3 = 94 and 94 % 40 = 14, so that link is asked for twice.
      links.emplace_back(i, (i * 7 + 3) % nodes);
      links.emplace_back(i, (i + 1) % nodes);
    }
    std::shuffle(links.begin(), links.end(), random);
    for (auto [from, to] : links) {
      // Type and matrix follow from the two ends alone. A link asked for twice has equal content
      // both times, and it does not matter which request the shuffle puts first.
      const std::string type = (from + to) % 2 == 0 ? "TRANSFORM" : "link";
      auto [edge, status] = m.AddNewEdge("n" + std::to_string(from), "n" + std::to_string(to), type,
                                         {{"TransformMatrix", nlohmann::json::array({from, 0, 0, to, 0, 1, 0, 0, 0, 0,
                                                                                     1, 0, 0, 0, 0, 1})}},
                                         {}, {});
      // The second request for the same link comes back with ErrExists, which is expected; another
      // error fails the check.
      EXPECT_TRUE(status || status.error().is(ErrExists));
    }
    // Zero to four short-lived nodes, each linked to n0. Deleting them has to take their edges out
    // of n0 too, or its record would depend on the seed.
    const int extra = static_cast<int>(random() % 5);
    for (int k = 0; k < extra; ++k) {
      AddNode(m, "gone" + std::to_string(k));
      AddEdge(m, "gone" + std::to_string(k), "n0");
    }
    for (int k = 0; k < extra; ++k) {
      EXPECT_TRUE(m.DeleteNode("gone" + std::to_string(k)));
    }
  });
  return map;
}

TEST(MapJSONTest, TheTextAndHashDependOnTheContentNotTheOrderAndReadBack) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    auto one = Build(seed, 40);
    auto other = Build(seed * 7919 + 13, 40);
    const std::string text = JSONOf(*one);
    EXPECT_EQ(text, JSONOf(*other));
    auto hash = one->Hash();
    ASSERT_TRUE(hash) << hash.error().what();
    EXPECT_EQ(hash->size(), 32u);
    EXPECT_EQ(*hash, other->Hash().value_or(""));

    // Reading the text and writing it again must change nothing. Hash takes the same road: it
    // digests the text of a copy that was read back.
    auto copy = NewMap();
    ASSERT_TRUE(copy->UnmarshalJSON(text));
    EXPECT_EQ(JSONOf(*copy), text);
    EXPECT_EQ(copy->Hash().value_or(""), *hash);
  }
  EXPECT_NE(Build(1, 40)->Hash().value_or(""), Build(1, 41)->Hash().value_or(""));
}

TEST(MapJSONTest, HostileDocumentsFailClearlyAndLeaveTheMapAsItWas) {
  std::string deep = R"({"nodes":{"a":{"id":"a","type":"t","data":{"x":)";
  // The 600 arrays sit inside four open objects (document, nodes, a, data), which makes 604 levels
  // against the limit of 512.
  deep += std::string(600, '[') + std::string(600, ']') + "}}}}";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The order counts: the check after the loop takes index 10, the edge to a missing node, so a
  // case put in before it shifts that index. Most edge cases come with a valid node a, because
  // nodes are built first and a failure there would hide the edge's error.
  const std::vector<Case> cases = {
      {"deep nesting", deep, "invalid JSON: nested deeper than 512 levels"},
      {"syntax", R"({"nodes":{)", "invalid JSON: [json.exception.parse_error"},
      {"not an object", "[1]", "invalid map document: not a JSON object"},
      {"nodes not an object", R"({"nodes":[1]})", "invalid map document: member \"nodes\" is not an object"},
      {"null node record", R"({"nodes":{"a":null}})",
       "failed to construct node (id: 'a') while unmarshalling: the record is null"},
      {"non-object node record", R"({"nodes":{"a":5}})",
       "failed to construct node (id: 'a') while unmarshalling: the record is not a JSON object"},
      {"non-string id", R"({"nodes":{"a":{"id":5,"type":"t"}}})",
       "failed to construct node (id: 'a') while unmarshalling: member \"id\" is not a string"},
      {"empty type", R"({"nodes":{"a":{"id":"a","type":""}}})",
       "failed to construct node (id: 'a') while unmarshalling: node with no type not allowed"},
      {"missing type", R"({"nodes":{"a":{"id":"a"}}})",
       "failed to construct node (id: 'a') while unmarshalling: node with no type not allowed"},
      {"data not an object", R"({"nodes":{"a":{"id":"a","type":"t","data":[]}}})",
       "failed to construct node (id: 'a') while unmarshalling: member \"data\" is not an object"},
      {"edge to a missing node", R"({"nodes":{"a":{"id":"a","type":"t"}},"edges":{"e":{"id":"e","type":"l","from":"x","to":"a"}}})",
       "failed to connect edge (id: 'e') while unmarshalling: no such node"},
      {"null edge record", R"({"nodes":{"a":{"id":"a","type":"t"}},"edges":{"e":null}})",
       "failed to construct edge (id: 'e') while unmarshalling: the record is null"},
      {"a matrix with text", R"({"nodes":{"a":{"id":"a","type":"t"}},"edges":{"e":{"id":"e","type":"TRANSFORM","from":"a","to":"a","data":{"TransformMatrix":["x"]}}}})",
       "failed to construct edge (id: 'e') while unmarshalling: unable to convert transform to float slice: "
       "unable to convert value to float64: x"},
  };
  // The map gets content first; on an empty map, a failed reading that cleared it would go
  // unnoticed.
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    AddNode(m, "kept");
    AddNode(m, "too");
    AddEdge(m, "kept", "too");
  });
  const std::string before = JSONOf(*map);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = map->UnmarshalJSON(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().what().substr(0, c.error.size()), c.error);
    // UnmarshalJSON builds into tables of its own and swaps them in after the last record, so a
    // failure part of the way leaves the old content in place.
    EXPECT_EQ(JSONOf(*map), before);
  }
  // The added text with the edge's id must keep the original error recognisable by is(), not only
  // by its wording.
  auto connect = map->UnmarshalJSON(cases[10].text);
  EXPECT_TRUE(connect.error().is(ErrNoSuchNode));
}

TEST(MapJSONTest, ValuesWithoutAJSONFormFailTheWritingAndNameTheirOwner) {
  // JSON has no notation for NaN or infinity. The map accepts such a value when it is set, and the
  // failure comes when it is written.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto nodeMap = NewMap();
    Write(*nodeMap, [&](const MapAccessor& m) { AddNode(m, "a", "thing", {{"bad", bad}}); });
    auto text = nodeMap->MarshalJSON();
    ASSERT_FALSE(text);
    // rfind from position 0 can match only at the very start, so it tests for a prefix. The node
    // names itself in the message, and AppendTable passes that on without naming it again.
    EXPECT_EQ(text.error().what().rfind("unable to write node 'a': unable to write data member 'bad': ", 0), 0u)
        << text.error().what();
    auto hash = nodeMap->Hash();
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().what().rfind("failed to marshal map content: unable to write node 'a'", 0), 0u);

    auto edgeMap = NewMap();
    Write(*edgeMap, [&](const MapAccessor& m) {
      AddNode(m, "a");
      EXPECT_TRUE(AddEdge(m, "a", "a").SetData("w", bad));
    });
    auto edgeText = edgeMap->MarshalJSON();
    ASSERT_FALSE(edgeText);
    EXPECT_EQ(edgeText.error().what().rfind("unable to write edge 'link_a_to_a': unable to write data member 'w'", 0),
              0u);
  }
}

TEST(MapJSONTest, ReadingRebuildsLinksAndTakesNumbersAsDoubles) {
  auto map = NewMap();
  // Node a claims an edge "phantom" that has no edge record, and the document has an unknown
  // member "other". Neither stops the reading.
  ASSERT_TRUE(map->UnmarshalJSON(
      R"({"nodes":{"a":{"id":"a","type":"t","edges":{"phantom":{}},"data":{"n":3,"big":12345678901234567890},)"
      R"("externalData":{"b":{"hash":"h","id":"i"}}},"b":{"id":"b","type":"t"}},)"
      R"("edges":{"link_a_to_b":{"id":"link_a_to_b","type":"link","from":"a","to":"b"}},"other":1})"));
  ASSERT_TRUE(map->Read(Context::Background(), [](const Context&, MapReadAccessor m) {
    auto a = *m.GetNode("a");
    EXPECT_EQ(a.Edges().IDs(), std::vector<std::string>{"link_a_to_b"}) << "a node's edges come from the edge records";
    // The integer 3 of the text is held as a double, and the missing encoding below is filled in
    // as b64.
    EXPECT_TRUE(a.GetData("n")->is_number_float());
    EXPECT_EQ((*a.GetExternalData("b"))->Encoding(), "b64");
    EXPECT_EQ(m.GetNode("b")->EdgesIn().IDs(), std::vector<std::string>{"link_a_to_b"});
    return Ok();
  }));
  const std::string text = JSONOf(*map);
  // The big integer has more digits than a double can hold, so it becomes the nearest double,
  // written with its shortest digits and padded with zeros. The 3 is written without a decimal
  // point although it is a double.
  EXPECT_NE(text.find(R"("data":{"big":12345678901234567000,"n":3})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("encoding":"b64","hash":"h","id":"i")"), std::string::npos);
  EXPECT_EQ(text.find("phantom"), std::string::npos);
}

TEST(MapJSONTest, ReadingPushesNoEventAndLaterChangesAnnounceOnThisMap) {
  Listened l;
  ASSERT_TRUE(l.map->UnmarshalJSON(R"({"nodes":{"a":{"id":"a","type":"t"}}})"));
  EXPECT_TRUE(l.Types().empty());
  // Node a was built during the reading and has to be tied to this map, or its change would not
  // reach this map's listener.
  l.Write([](const MapAccessor& m) { EXPECT_TRUE(m.GetNode("a")->SetData("k", 1)); });
  EXPECT_EQ(l.Types(), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeDataChangedEvent",
                                                 "maps.TransactionEndEvent"}));
}

TEST(MapJSONTest, LayerTypesAreBuiltByTheirConstructorsAndWrittenInTheMapsForm) {
  // A layer class whose own writer puts members in another order and adds
  // one the map does not read.
  auto layered = NewMap();
  layered->RegisterNodeConstructor(
      "layer",
      [](std::weak_ptr<Map> map, ContentChangeHook hook, const std::string& id, const std::string& type,
         const DataMap& data, const ExternalDataMap& external, std::span<const NodeOption> options) {
        return NewWrappedNode(std::move(map), std::move(hook), id, type, data, external, options,
                              [](const Node& inner) -> Result<std::string> {
                                // Valid JSON, but with spaces, type before id and z before a.
                                // Since the class is no CanonicalRecord, AppendTable sends the
                                // text through RewriteRecord.
                                return R"({ "type": "layer", "data": {"z": 1, "a": [2]}, "id": ")" + inner.ID() +
                                       R"(", "cfg": true })";
                              });
      },
      {});
  const std::string document = R"({"nodes":{"l":{"id":"l","type":"layer","data":{"a":[2],"z":1}}}})";
  ASSERT_TRUE(layered->UnmarshalJSON(document));
  ASSERT_TRUE(layered->Read(Context::Background(), [](const Context&, MapReadAccessor m) {
    EXPECT_NE(std::dynamic_pointer_cast<WrappedNode>(m.GetNode("l")->Raw()), nullptr);
    return Ok();
  }));
  // The known members stand in the order of kNodeRecordOrder with sorted data, and "cfg" is kept
  // behind them.
  EXPECT_EQ(JSONOf(*layered), R"({"nodes":{"l":{"id":"l","type":"layer","data":{"a":[2],"z":1},"cfg":true}}})");
  auto bare = NewMap();
  ASSERT_TRUE(bare->UnmarshalJSON(document));
  EXPECT_EQ(JSONOf(*bare), document);
  ASSERT_TRUE(bare->Read(Context::Background(), [](const Context&, MapReadAccessor m) {
    EXPECT_EQ(std::dynamic_pointer_cast<WrappedNode>(m.GetNode("l")->Raw()), nullptr);
    return Ok();
  }));
  // The texts differ by "cfg", yet the hashes agree: Hash reads the text into a new map without
  // the layer constructor, where "cfg" is dropped. The two fallbacks differ so that two failures
  // do not compare equal.
  EXPECT_EQ(layered->Hash().value_or("layered"), bare->Hash().value_or("bare"));
}

}  // namespace
}  // namespace tarvo::graph

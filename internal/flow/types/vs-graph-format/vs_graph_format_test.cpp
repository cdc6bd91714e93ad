/*
 * Feeds small visual-script documents, written as text, through CreateDependencyGraph and checks
 * the parsed schemas, the tree of embedded graphs and the main graph chosen. Build pairs a
 * document with the fixed Source definition, so decoding failures name flows/a.graph and parsed
 * graphs carry that path. The tests go from reading fields, through refusals and cycles, to the
 * choice of the main graph, which LiteralMain models step by step for random relations. The last
 * two look at port names, kinds and port addresses without any document.
 */
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tarvo::flow::types::vs_graph_format {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path is the member the tests rely on: it is expected in the prefix of decoding errors and in
// the FilePath of parsed graphs.
class Source final : public FlowSourceDefinition {
 public:
  std::string Path() override { return "flows/a.graph"; }
  std::string Provider() override { return "visualscript"; }
  std::string Runtime() override { return "vs"; }
  ValueList RuntimeOpts() override { return {}; }
};

// Takes the text by value and moves it on, so literals and joined strings both fit; the Result
// comes back unchecked, since some tests want the failure.
Result<DependencyGraphData> Build(std::string doc) {
  return CreateDependencyGraph({std::make_shared<Source>(), std::move(doc)});
}

// Follows the child pointers to their names, in Children order and with repeats kept: two nodes
// embedding B give "B", "B".
std::vector<std::string> ChildNames(const TreeNode& n) {
  std::vector<std::string> out;
  for (const TreeNode* c : n.Children) {
    out.push_back(c->Name);
  }
  return out;
}

// One document covers most of the reader: "NODES", "CONSTRUCT" and "Graphs" match their fields
// whatever their case, while "unknown" and "uiGraph" are passed over without an error.
TEST(VsGraphFormatTest, ReadsKeysWithoutCaseAndFreeValuesInTheGenericForm) {
  auto data = Build(R"({
    "NODES": {"pub": {"Namespace": "messaging", "CONSTRUCT": "construct_node_publish_sync", "unknown": 1,
       "fi": {"run": {"entry": "publish", "args": ["topic", "payload"]}},
       "fo": {"done": {}},
       "bi": {"topic": {"kind": "string", "default": "t", "hidden": true, "hints": {"a": "b"}},
              "payload": {"kind": "interface{}", "default": {"n": 5, "l": [1, "x", null]}}},
       "bo": {"out": {"entry": "value", "kind": "float64"}}}},
    "Graphs": {"main": {"Namespace": "", "n": {"p1": {"name": "pub", "defaults": {"topic": 7, "none": null},
                                                    "ui": {"position": {"x": 1.5, "y": -2}}}},
       "fc": [{"i": {"node": "p1", "port": "run"}, "o": [{"fi": "start"}], "b": true}],
       "bc": [{"i": [{"node": "p1", "port": "payload"}], "o": {"bi": "data"}}],
       "fi": {"start": {}}, "bi": {"data": {"kind": "string"}}}},
    "uiGraph": {"anything": [1, 2]}})");
  ASSERT_TRUE(data.has_value()) << data.error().what();
  const NodeSchema& pub = data->Schemas.Nodes.at("pub");
  EXPECT_EQ(pub.Namespace, "messaging");
  EXPECT_EQ(pub.Construct, "construct_node_publish_sync");
  EXPECT_EQ(pub.FI.at("run").Args, (std::vector<std::string>{"topic", "payload"}));
  EXPECT_TRUE(pub.BI.at("topic").Hidden);
  EXPECT_EQ(pub.BI.at("topic").Hints, (StringMap{{"a", "b"}}));
  const Value& dflt = pub.BI.at("payload").Default;
  ASSERT_TRUE(dflt.type() == Type::Of(Kind::kAnyMap));
  const ValueMap& m = *dflt.get<std::shared_ptr<const ValueMap>>();
  // Free values lose their JSON spelling: 5 becomes the double 5.0, an array an any-list, an
  // object an any-map, and a null inside a list the absent Value().
  EXPECT_EQ(m.at("n"), Value::Of(5.0));
  ASSERT_TRUE(m.at("l").type() == Type::Of(Kind::kAnyList));
  EXPECT_EQ(*m.at("l").get<std::shared_ptr<const ValueList>>(), (ValueList{Value::Of(1.0), Value::Of("x"), Value()}));

  const GraphSchema& main = data->Schemas.Graphs.at("main");
  EXPECT_EQ(main.FilePath, "flows/a.graph");
  EXPECT_EQ(data->ParsedSource.Path, "flows/a.graph");
  const NodeConfig& p1 = main.Nodes.at("p1");
  EXPECT_EQ(p1.Defaults.at("topic"), Value::Of(7.0));
  // A null default stays in the table as an entry with an absent value, which is not the same as
  // having no entry; hence contains is asserted before the value is read.
  ASSERT_TRUE(p1.Defaults.contains("none"));
  EXPECT_TRUE(p1.Defaults.at("none").absent());
  EXPECT_EQ(p1.UI.position.X, 1.5);
  EXPECT_EQ(p1.UI.position.Y, -2);
  ASSERT_EQ(main.FC.size(), 1U);
  EXPECT_TRUE(main.FC[0].B);
  EXPECT_EQ(main.FC[0].I, (PortID{.Node = "p1", .Port = "run"}));
  EXPECT_EQ(main.FC[0].O, (std::vector<PortID>{PortID{.FI = "start"}}));
  EXPECT_EQ(main.BC[0].O, (PortID{.BI = "data"}));
  EXPECT_EQ(main.BI.at("data").Kind, "string");
  // The parsed document keeps its own copy, without the path.
  EXPECT_EQ(data->ParsedSource.Source.Graphs.at("main").FilePath, "");
}

// An explicit null reads like a missing key, for strings, tables and lists alike. The document
// still defines one graph, g, so g has to be the main graph even though it is empty.
TEST(VsGraphFormatTest, MissingAndNullKeysLeaveFieldsEmpty) {
  auto data = Build(R"({"nodes": {"s": {"construct": null, "fi": null, "bi": {"x": {}}}},
                        "graphs": {"g": {"n": null, "fc": null}}})");
  ASSERT_TRUE(data.has_value()) << data.error().what();
  const NodeSchema& s = data->Schemas.Nodes.at("s");
  EXPECT_EQ(s.Construct, "");
  EXPECT_TRUE(s.FI.empty());
  EXPECT_TRUE(s.BI.at("x").Default.absent());
  EXPECT_EQ(s.BI.at("x").Kind, "");
  EXPECT_TRUE(data->Schemas.Graphs.at("g").Nodes.empty());
  ASSERT_NE(data->MainNode, nullptr);
  EXPECT_EQ(data->MainNode->Name, "g");
}

TEST(VsGraphFormatTest, RefusesDocumentsThatDoNotFit) {
  // 5000 opening brackets matched by 5000 closing ones: the text is balanced JSON, so its refusal
  // has to come from the depth limit and not from the syntax.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string doc;
    std::string cause;
  } cases[] = {
      {"not json", "json:"},
      {R"({"nodes": {}} trailing)", "json:"},
      {R"({"nodes": 5})", "cannot unmarshal number into field nodes"},
      {R"({"graphs": {"g": {"n": {"a": {"name": 3}}}}})", "cannot unmarshal number into field name of type string"},
      {R"({"graphs": {"g": {"n": {"a": {"name": true}}}}})", "cannot unmarshal bool into field name of type string"},
      {R"({"graphs": {"g": {"n": {"a": {"name": ["s"]}}}}})", "cannot unmarshal array into field name of type string"},
      {R"({"graphs": {"g": {"fc": [{"b": "yes"}]}}})", "cannot unmarshal string into field b of type bool"},
      {R"({"graphs": {"g": {"fc": [{"o": {"fi": "x"}}]}}})", "cannot unmarshal object into field o"},
      {R"({"nodes": {"s": {"fi": {"run": {"args": [1]}}}}})", "cannot unmarshal number into field args"},
      {"[" + deep + "]", "exceeded max depth"},
      {R"({"graphs": {"g": null}})", "graph (g) is null"},
      {R"({"nodes": {"s": null}, "graphs": {"g": {"n": {"a": {"name": "s"}}}}})",
       "node schema (s) of node (a) in graph (g) is null"},
  };
  // Each failure must begin with the source path and contain its cause somewhere after it.
  // Documents are cut to 80 characters in the output because the nested one is over 10000 long.
  for (const Case& c : cases) {
    auto data = Build(c.doc);
    ASSERT_FALSE(data.has_value()) << c.doc.substr(0, 80);
    EXPECT_THAT(data.error().what(), StartsWith("could not unmarshal source (flows/a.graph): ")) << c.doc.substr(0, 80);
    EXPECT_THAT(data.error().what(), HasSubstr(c.cause)) << c.doc.substr(0, 80);
  }
  // A null schema that no node names is only left out.
  auto unused = Build(R"({"nodes": {"s": null}, "graphs": {}})");
  ASSERT_TRUE(unused.has_value()) << unused.error().what();
  EXPECT_TRUE(unused->Schemas.Nodes.empty());
}

TEST(VsGraphFormatTest, DependencyRelationAndMainGraph) {
  // Shared by all the cases: useA, useB and useC each embed the graph of that letter and plain has
  // a construct instead, so a case lists only its graphs. A node named useB inside graph A is the
  // edge from A to B.
  const std::string embeds = R"("nodes": {"useA": {"graph": "A"}, "useB": {"graph": "B"}, "useC": {"graph": "C"},
                                          "plain": {"construct": "x"}})";
  struct Case {
    std::string graphs;
    std::string error;                 // empty: no error
    std::set<std::string> mains;       // the main graphs allowed
    std::vector<std::string> childrenOfA;
  } cases[] = {
      {R"("A": {"n": {"a": {"name": "useA"}}})", "cycle detected within graph", {}, {}},
      {R"("A": {"n": {"b": {"name": "useB"}}}, "B": {"n": {"a": {"name": "useA"}}})", "cycle detected within graph", {}, {}},
      {R"("A": {"n": {"b": {"name": "useB"}}}, "B": {"n": {"c": {"name": "useC"}}}, "C": {"n": {"a": {"name": "useA"}}})",
       "cycle detected within graph", {}, {}},
      // Two nodes embedding the same graph: a repeated edge, no cycle.
      {R"("A": {"n": {"b1": {"name": "useB"}, "b2": {"name": "useB"}}}, "B": {})", "", {"A"}, {"B", "B"}},
      // Unknown schemas and constructed nodes add nothing.
      {R"("A": {"n": {"x": {"name": "missing"}, "p": {"name": "plain"}}})", "", {"A"}, {}},
      // A graph named by a schema but not defined still has a tree node.
      {R"("A": {"n": {"c": {"name": "useC"}}})", "", {"A"}, {"C"}},
      // Two graphs used by none: either may be chosen.
      {R"("A": {"n": {"b": {"name": "useB"}}}, "B": {}, "C": {})", "", {"A", "C"}, {"B"}},
      // The graph reaching every other one is always the main graph.
      {R"("C": {}, "B": {"n": {"c": {"name": "useC"}}}, "A": {"n": {"b": {"name": "useB"}, "c": {"name": "useC"}}})",
       "", {"A"}, {"B", "C"}},
  };
  for (const Case& c : cases) {
    auto data = Build("{" + embeds + R"(, "graphs": {)" + c.graphs + "}}");
    // A case that expects an error ends here; the checks below read the tree, which exists only on
    // success.
    if (!c.error.empty()) {
      ASSERT_FALSE(data.has_value()) << c.graphs;
      EXPECT_EQ(data.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(data.has_value()) << c.graphs << ": " << data.error().what();
    ASSERT_NE(data->MainNode, nullptr) << c.graphs;
    EXPECT_TRUE(c.mains.contains(data->MainNode->Name)) << c.graphs << " chose " << data->MainNode->Name;
    EXPECT_TRUE(data->MainNode->Processed);
    std::vector<std::string> children = ChildNames(data->Tree.at("A"));
    // The order of the children is left open, so they are sorted before the comparison; repeats
    // still count.
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, c.childrenOfA) << c.graphs;
  }
}

// The queue rule played literally over graph names in table order.
std::string LiteralMain(const std::map<std::string, std::vector<std::string>>& uses) {
  // A name waits until its children are processed: met too early, it goes to the back of the
  // queue, and the last name processed is the main graph. With A using B, and B and C using
  // nothing, the queue A, B, C runs as A put back, B done, C done, A done, so A is returned. An
  // empty table gives an empty name.
  std::deque<std::string> pending;
  for (const auto& [name, children] : uses) {
    pending.push_back(name);
  }
  std::set<std::string> processed;
  std::string last;
  // Ends only for a relation without cycles: if A used B and B used A, both would be put back for
  // ever. The ranks in the random test rule that out.
  while (!pending.empty()) {
    std::string n = pending.front();
    pending.pop_front();
    bool ok = true;
    // The lookup with at needs every child to be a key of the table as well, even one that uses
    // nothing itself.
    for (const std::string& c : uses.at(n)) {
      ok = ok && (c == n || processed.contains(c));
    }
    if (ok) {
      processed.insert(n);
      last = n;
    } else {
      pending.push_back(n);
    }
  }
  return last;
}

TEST(VsGraphFormatTest, MainGraphFollowsTheQueueRuleOnRandomRelations) {
  // The fixed seed gives the generator the same start on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Between 1 and 9 graphs, so each index is a single digit and the names sort in the order of
    // the indices.
    const int n = 1 + static_cast<int>(rng() % 9);
    // Graph i may embed only graphs of a higher rank: no cycles. Ranks are
    // shuffled against the names, so table order and embedding order differ.
    std::vector<int> rank(n);
    std::iota(rank.begin(), rank.end(), 0);
    std::shuffle(rank.begin(), rank.end(), rng);
    std::map<std::string, std::vector<std::string>> uses;
    std::string nodes;
    std::string graphs;
    for (int i = 0; i < n; ++i) {
      const std::string g = "g" + std::to_string(i);
      // Creates the entry even for a graph that embeds nothing, because LiteralMain looks every
      // name up with at.
      uses[g];
      nodes += fmt::format(R"({}"use{}": {{"graph": "{}"}})", i == 0 ? "" : ",", i, g);
      std::string entries;
      for (int j = 0; j < n; ++j) {
        // Only a higher rank is considered, and about one in three of those becomes an edge. With
        // ranks 2, 0, 1 for g0, g1, g2, graph g1 may embed g0 and g2, g2 may embed g0, and g0
        // embeds nothing.
        if (rank[j] > rank[i] && rng() % 3 == 0) {
          uses[g].push_back("g" + std::to_string(j));
          // Doubled braces are literal ones to fmt: j = 2 adds "x2": {"name": "use2"}, with a
          // comma in front unless it is the first entry.
          entries += fmt::format(R"({}"x{}": {{"name": "use{}"}})", entries.empty() ? "" : ",", j, j);
        }
      }
      graphs += fmt::format(R"({}"{}": {{"n": {{{}}}}})", i == 0 ? "" : ",", g, entries);
    }
    auto data = Build(R"({"nodes": {)" + nodes + R"(}, "graphs": {)" + graphs + "}}");
    ASSERT_TRUE(data.has_value()) << data.error().what();
    ASSERT_NE(data->MainNode, nullptr);
    EXPECT_EQ(data->MainNode->Name, LiteralMain(uses)) << graphs;
  }
}

// Without graphs the call still succeeds, with an empty tree and a null MainNode, so callers have
// to test that pointer.
TEST(VsGraphFormatTest, DocumentsWithoutGraphsOrNodes) {
  auto none = Build(R"({"nodes": {"s": {"construct": "x"}}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->MainNode, nullptr);
  EXPECT_TRUE(none->Tree.empty());
  auto bare = Build(R"({"graphs": {"A": {}, "B": {}}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Tree.size(), 2U);
  EXPECT_TRUE(bare->Tree.at("A").Children.empty());
  EXPECT_TRUE(bare->Tree.at("B").Children.empty());
  // A bare JSON null counts as an empty document and not as a decoding failure.
  auto null = Build("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->MainNode, nullptr);
}

TEST(VsGraphFormatTest, LongEmbeddingChainsNeitherOverflowNorMissACycle) {
  // A chain g0 -> g1 -> ... -> gN: deep enough that a recursive walk would
  // need a frame per graph.
  constexpr int kN = 5000;
  // Graph g0 names schema use1, which embeds g1, and so on up to g4999 and use5000. The first
  // document never defines g5000, which is allowed; the second one defines it with a node that
  // leads back to g0.
  std::string nodes;
  std::string graphs;
  for (int i = 0; i < kN; ++i) {
    nodes += fmt::format(R"({}"use{}": {{"graph": "g{}"}})", i == 0 ? "" : ",", i + 1, i + 1);
    graphs += fmt::format(R"({}"g{}": {{"n": {{"x": {{"name": "use{}"}}}}}})", i == 0 ? "" : ",", i, i + 1);
  }
  auto chain = Build(R"({"nodes": {)" + nodes + R"(}, "graphs": {)" + graphs + "}}");
  ASSERT_TRUE(chain.has_value()) << chain.error().what();
  EXPECT_EQ(chain->MainNode->Name, "g0");
  // Closing the chain back onto g0 makes it a cycle.
  auto cycle = Build(R"({"nodes": {)" + nodes + R"(, "use0": {"graph": "g0"}}, "graphs": {)" + graphs +
                     fmt::format(R"(, "g{}": {{"n": {{"x": {{"name": "use0"}}}}}})", kN) + "}}");
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().what(), std::string("cycle detected within graph"));
}

TEST(VsGraphFormatTest, PortTypesAndKinds) {
  EXPECT_EQ(PortTypeString(PortType::kForwardInput), "forward input");
  EXPECT_EQ(PortTypeString(PortType::kBackwardOutput), "backward output");
  EXPECT_EQ(PortTypeString(static_cast<PortType>(7)), "unknown");
  EXPECT_TRUE(TypeOf("TarvoURI") == Type::Of(Kind::kTarvoURI));
  EXPECT_TRUE(TypeOf("interface{}") == Type::Of(Kind::kInterface));
  // An unknown kind name gives an invalid Type rather than a failure, so callers have to ask
  // valid().
  EXPECT_FALSE(TypeOf("float").valid());
}

// Equality and the map's ordering must agree: an address that differs only in FO has to be unequal
// and also a separate key. If the ordering skipped a member, contains(extra) would find the entry
// of plain.
TEST(VsGraphFormatTest, AddressesCompareByAllSixMembers) {
  const PortID plain{.Node = "n", .Port = "p"};
  PortID extra = plain;
  extra.FO = "out";
  EXPECT_FALSE(plain == extra);
  std::map<PortID, int> table{{plain, 1}};
  EXPECT_FALSE(table.contains(extra));
  EXPECT_TRUE(table.contains(PortID{.Node = "n", .Port = "p"}));
}

}  // namespace
}  // namespace tarvo::flow::types::vs_graph_format

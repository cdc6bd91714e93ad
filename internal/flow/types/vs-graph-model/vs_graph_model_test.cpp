/*
 * Pins down, through exact JSON texts and error messages, how graphs are built, turned into a
 * document schema and an editor view, encoded, and read back. The usual path is to create ports
 * and nodes, register them on a graph, connect them, and then take GraphSchema or UiGraph to
 * encode or inspect. Registration has to come before connecting, because a node hands out ports
 * only after AddNode or setID has given it an id. No graph is shared between tests; Chain builds a
 * fresh one on each call. Where whole texts are compared, key order, number form and box numbering
 * are all part of what is checked.
 */
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/flow/types/json.h"
#include "internal/flow/types/vs-graph-model/json_writer.h"

namespace tarvo::flow::types::vs_graph_model {
namespace {

using ::testing::HasSubstr;

// Wire data of a control wire and of a data wire.
const std::string kCtl = R"({"blocking":true,"pins":null,"isForward":true,"isTriggerIn":false,"isTriggerOut":false})";
// Differs from kCtl in isForward alone; the trigger flags stay false even on wires that touch a
// triggerIn or triggerOut box.
const std::string kDat = R"({"blocking":true,"pins":null,"isForward":false,"isTriggerIn":false,"isTriggerOut":false})";

// Builds the "data" value of one UI box. Both arguments are pasted into the text as they are, so
// bi has to be finished compact JSON and key must not need escaping.
std::string Config(const std::string& key, const std::string& bi = "{}") {
  return R"({"config":{"hidden":false,"name":"","namespace":"","construct":"","fi":null,"bi":)" + bi +
         R"(,"fo":null,"bo":null,"key":")" + key + R"(","icon":null}})";
}

PortPtr Must(Result<PortPtr> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().what());
  return r ? *r : NewPort("missing");
}

// start -> a(1000) -> b(1001) -> done, with a default on a.
GraphPtr Chain() {
  // Built with EXPECT instead of ASSERT for the same reason as in Must: the function has to return
  // the graph.
  GraphPtr g = NewGraph("main");
  auto start = NewPort("start");
  auto done = NewPort("done");
  EXPECT_TRUE(g->AddForwardInput(start));
  EXPECT_TRUE(g->AddForwardOutput(done));
  auto a = NewNode("a");
  auto b = NewNode("b");
  // Widens the node bounds to x 0..400 while y stays 0. The graph's ports are placed from these
  // bounds: start lands at (0 - 400, 0 - 600) and done at (400 + 400, 0 + 300), the positions
  // found in the expected texts.
  b->SetPosition(400, 0);
  EXPECT_TRUE(a->AddDefault("speed", Value::Of(2.0)));
  // Nodes have to be added before the Port calls below, which fail on a node without an id. The
  // order also fixes the ids: a becomes 1000 and b 1001.
  EXPECT_TRUE(g->AddNode(a));
  EXPECT_TRUE(g->AddNode(b));
  EXPECT_TRUE(g->ConnectForward(start, Must(a->Port("start"))));
  EXPECT_TRUE(g->ConnectForward(Must(a->Port("done")), Must(b->Port("start"))));
  EXPECT_TRUE(g->ConnectForward(Must(b->Port("done")), done));
  return g;
}

TEST(VsGraphModelTest, ANewSpecificationAndAnEmptyGraphWriteTheirFixedForms) {
  EXPECT_EQ(EncodeSpecification(NewSpecification()).value(), R"({"nodes":{},"graphs":{},"uiGraph":null})");

  // What the Autowalk converter sends: "nodes" never set.
  Specification unset;
  // Gives "graphs" an empty table while "nodes" stays absent. Since the graph embeds no other
  // graph, AddGraph leaves "nodes" absent too, and it is written as null instead of {}.
  unset.Graphs.emplace();
  GraphPtr empty = NewGraph("m");
  unset.AddGraph(*empty);
  EXPECT_EQ(EncodeSpecification(unset).value(),
            R"({"nodes":null,"graphs":{"m":{"namespace":"","n":{},"fc":[],"bc":[],"fi":{},"fo":{},"bi":{},"bo":{},)"
            R"("nodes":{},"defaults":[]}},"uiGraph":{"id":"demo@0.1.0","nodes":{},"schema":"v2","checksum":""}})");
}

TEST(VsGraphModelTest, AChainIsWrittenByteForByte) {
  Specification spec = NewSpecification();
  spec.AddGraph(*Chain());
  // In an "fc" entry "i" is the receiving end and "o" the list of sources, so start -> a is
  // written with node 1000 under "i" and the graph port under "o". A default appears twice, in the
  // node's own "defaults" and in the graph's "defaults" list, and 2.0 is written as 2.
  const std::string schema =
      R"({"namespace":"","n":{"1000":{"name":"a","defaults":{"speed":2},"ui":{"position":{"x":0,"y":0}}},)"
      R"("1001":{"name":"b","defaults":{},"ui":{"position":{"x":400,"y":0}}}},)"
      R"("fc":[{"i":{"node":"1000","port":"start"},"o":[{"fi":"start"}],"b":true},)"
      R"({"i":{"node":"1001","port":"start"},"o":[{"node":"1000","port":"done"}],"b":true},)"
      R"({"i":{"fo":"done"},"o":[{"node":"1001","port":"done"}],"b":true}],"bc":[],)"
      R"("fi":{"start":{"ui":{"position":{"x":-400,"y":-600}}}},"fo":{"done":{"ui":{"position":{"x":800,"y":300}}}},)"
      R"("bi":{},"bo":{},"nodes":{"1000":"a","1001":"b"},"defaults":[{"node":"1000","port":"speed","default":2}]})";
  // Graph ports become boxes numbered from 0, here triggerIn 0 and triggerOut 1, while nodes keep
  // their ids. Each wire is written at both ends: b's "done" output names box 1, and box 1's "in"
  // names node 1001. An input that has only a default gets an empty connection list, whereas the
  // "label" input of a port box gets null.
  const std::string ui =
      R"({"id":"demo@0.1.0","nodes":{)"
      R"("0":{"name":"triggerIn","position":[-400,-600],"data":)" + Config("triggerIn") +
      R"(,"inputs":{"label":{"connections":null,"defaultValue":"start"}},)"
      R"("outputs":{"out":{"connections":[{"node":1000,"input":"start","data":)" + kCtl +
      R"(}],"defaultValue":null}},"id":0},)"
      R"("1":{"name":"triggerOut","position":[800,300],"data":)" + Config("triggerOut") +
      R"(,"inputs":{"in":{"connections":[{"node":1001,"output":"done","data":)" + kCtl +
      R"(}],"defaultValue":null},"label":{"connections":null,"defaultValue":"done"}},"outputs":{},"id":1},)"
      R"("1000":{"name":"a","position":[0,0],"data":)" +
      Config("a", R"({"speed":{"kind":"","default":2,"hidden":false,"hints":{}}})") +
      R"(,"inputs":{"speed":{"connections":[],"defaultValue":2},)"
      R"("start":{"connections":[{"node":0,"output":"out","data":)" + kCtl + R"(}],"defaultValue":null}},)"
      R"("outputs":{"done":{"connections":[{"node":1001,"input":"start","data":)" + kCtl +
      R"(}],"defaultValue":null}},"id":1000},)"
      R"("1001":{"name":"b","position":[400,0],"data":)" + Config("b") +
      R"(,"inputs":{"start":{"connections":[{"node":1000,"output":"done","data":)" + kCtl +
      R"(}],"defaultValue":null}},)"
      R"("outputs":{"done":{"connections":[{"node":1,"input":"in","data":)" + kCtl +
      R"(}],"defaultValue":null}},"id":1001}},)"
      R"("schema":"v2","checksum":""})";
  EXPECT_EQ(EncodeSpecification(spec).value(), R"({"nodes":{},"graphs":{"main":)" + schema + R"(},"uiGraph":)" + ui + "}");
}

TEST(VsGraphModelTest, DataWiresGraphPortsAndTextsAreWrittenByteForByte) {
  // in (graph bi) -> n.x ; n.y -> out (graph bo); strings that need escapes.
  GraphPtr g = NewGraph("g<&>");
  auto in = NewPort("in");
  auto out = NewPort("out");
  ASSERT_TRUE(g->AddBackwardInput(in, "float64", {{"unit", "m\"<"}}));
  ASSERT_TRUE(g->AddBackwardOutput(out));
  auto n = NewNode("calc");
  ASSERT_TRUE(n->AddKind("x", "float64"));
  ASSERT_TRUE(n->AddDefault("x", Value::Of(std::string("\u2028&"))));
  ASSERT_TRUE(g->AddNode(n));
  ASSERT_TRUE(g->ConnectBackward(in, Must(n->Port("x"))));
  ASSERT_TRUE(g->ConnectBackward(Must(n->Port("y")), out));
  // The kind set on x does not show in the node's "n" entry, which carries only name, defaults and
  // position; it turns up in the UI text below. "bc" mirrors "fc": "i" is a list of targets and
  // "o" the single source.
  EXPECT_EQ(EncodeGraphSchema(g->GraphSchema()).value(),
            R"({"namespace":"","n":{"1000":{"name":"calc","defaults":{"x":"\u2028\u0026"},)"
            R"("ui":{"position":{"x":0,"y":0}}}},"fc":[],)"
            R"("bc":[{"i":[{"node":"1000","port":"x"}],"o":{"bi":"in"}},{"i":[{"bo":"out"}],"o":{"node":"1000","port":"y"}}],)"
            R"("fi":{},"fo":{},"bi":{"in":{"ui":{"position":{"x":-400,"y":-300}},"kind":"float64","hints":{"unit":"m\"\u003c"}}},)"
            R"("bo":{"out":{"ui":{"position":{"x":400,"y":600}}}},"nodes":{"1000":"calc"},)"
            R"("defaults":[{"node":"1000","port":"x","default":"\u2028\u0026"}]})");
  // A dataIn box describes its port under "bi" by the port's name, with a null default, and has a
  // "kind" input besides "label". The node's config merges kind and default into one "bi" entry
  // for x.
  EXPECT_EQ(EncodeUiGraph(g->UiGraph()).value(),
            R"({"id":"demo@0.1.0","nodes":{)"
            R"("0":{"name":"dataIn","position":[-400,-300],"data":)" +
                Config("dataIn", R"({"in":{"kind":"float64","default":null,"hidden":false,"hints":{"unit":"m\"\u003c"}}})") +
                R"(,"inputs":{"kind":{"connections":null,"defaultValue":"float64"},)"
                R"("label":{"connections":null,"defaultValue":"in"}},)"
                R"("outputs":{"out":{"connections":[{"node":1000,"input":"x","data":)" + kDat +
                R"(}],"defaultValue":null}},"id":0},)"
                R"("1":{"name":"dataOut","position":[400,600],"data":)" + Config("dataOut") +
                R"(,"inputs":{"in":{"connections":[{"node":1000,"output":"y","data":)" + kDat +
                R"(}],"defaultValue":null},"label":{"connections":null,"defaultValue":"out"}},"outputs":{},"id":1},)"
                R"("1000":{"name":"calc","position":[0,0],"data":)" +
                Config("calc", R"({"x":{"kind":"float64","default":"\u2028\u0026","hidden":false,"hints":{}}})") +
                R"(,"inputs":{"x":{"connections":[{"node":0,"output":"out","data":)" + kDat +
                R"(}],"defaultValue":"\u2028\u0026"}},)"
                R"("outputs":{"y":{"connections":[{"node":1,"input":"in","data":)" + kDat +
                R"(}],"defaultValue":null}},"id":1000}},"schema":"v2","checksum":""})");
}

TEST(VsGraphModelTest, NodeIdsAndTheCounter) {
  GraphPtr g = NewGraph("g");
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(g->AddNode(NewNode("n")));
  }
  EXPECT_THAT(g->nodes, ::testing::ElementsAre(::testing::Key("1000"), ::testing::Key("1001"), ::testing::Key("1002")));
  EXPECT_EQ(g->nextID, 1003);

  // A node that has an id already: refused, the counter stays.
  auto element = NewNode("element");
  ASSERT_TRUE(element->setID("1000"));
  GraphPtr other = NewGraph("o");
  // Sets the counter apart from the node's own id, so that the message shows both: the id the node
  // has, 1000, and the one it was about to get, 1001.
  other->nextID = 1001;
  Status s = other->AddNode(element);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "failed to add node to graph: cannot reassign element node with id 1000 to 1001");
  EXPECT_EQ(other->nextID, 1001);
  EXPECT_TRUE(other->nodes.empty());

  struct Case {
    std::vector<std::string> keys;
    std::int64_t next;
  };
  // After reading, the counter is one above the highest key that is a whole decimal integer, and
  // never below 0. "+9" counts as 9 and gives 10; "-3" alone would give -2 and yields 0. "12a" and
  // "1e3" are not integers and are passed over. Without a usable key the result is 0, not the 1000
  // a new graph starts from.
  for (const Case& c : std::vector<Case>{{{"1000", "1005"}, 1006},
                                         {{"a", "b"}, 0},
                                         {{}, 0},
                                         {{"-3", "x"}, 0},
                                         {{"7", "+9", "2"}, 10},
                                         {{"0"}, 1},
                                         {{"12a", "1e3"}, 0}}) {
    vsf::GraphSchema schema;
    for (const std::string& k : c.keys) {
      schema.Nodes[k] = vsf::NodeConfig{"s", {}, {}};
    }
    auto read = GraphFromSchema("r", schema);
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ((*read)->nextID, c.next) << fmt::format("{}", fmt::join(c.keys, ","));
  }
}

TEST(VsGraphModelTest, GraphPortsShareOneNameSpace) {
  struct Case {
    int first;
    int second;
    std::string want;
  };
  // Picks the port table by number: 0 forward inputs, 1 forward outputs, 2 backward inputs, and
  // any other value backward outputs.
  auto add = [](Graph& g, int table, const PortPtr& p) -> Status {
    switch (table) {
      case 0: return g.AddForwardInput(p);
      case 1: return g.AddForwardOutput(p);
      case 2: return g.AddBackwardInput(p, "string", {});
      default: return g.AddBackwardOutput(p);
    }
  };
  // A name may be used once across all four tables, not once per table. The message names first
  // the table that already holds it and then the one that was tried.
  for (const Case& c : std::vector<Case>{
           {0, 3, "cannot register existing forward input 'start' as a backward output"},
           {0, 0, "cannot register existing forward input 'start' as a forward input"},
           {2, 1, "cannot register existing backward input 'start' as a forward output"},
           {1, 2, "cannot register existing forward output 'start' as a backward input"},
       }) {
    GraphPtr g = NewGraph("g");
    auto p = NewPort("start");
    ASSERT_TRUE(add(*g, c.first, p));
    EXPECT_EQ(p->ID, "-1");  // the caller's own object is registered
    // A second object with the same name, so that its empty ID afterwards shows that a refused
    // registration does not touch the port.
    auto again = NewPort("start");
    Status s = add(*g, c.second, again);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), c.want);
    EXPECT_EQ(again->ID, "");
  }
}

TEST(VsGraphModelTest, ConnectionsAreCheckedInOrder) {
  GraphPtr g = NewGraph("g");
  auto start = NewPort("start");
  auto done = NewPort("done");
  auto data = NewPort("data");
  ASSERT_TRUE(g->AddForwardInput(start));
  ASSERT_TRUE(g->AddForwardOutput(done));
  ASSERT_TRUE(g->AddBackwardInput(data, "string", {}));
  auto n = NewNode("n");
  ASSERT_TRUE(g->AddNode(n));
  auto stranger = NewNode("x");
  // The id lets this node hand out ports, but it is not added to g, so g has to refuse them as
  // unregistered.
  ASSERT_TRUE(stranger->setID("77"));

  struct Case {
    bool forward;
    PortPtr from;
    PortPtr to;
    std::string want;
  };
  // The self-connection test comes before the role test: start -> start is reported as a port
  // joined to itself, although start would not do as a target either. It compares id and name, so
  // the second case fails with two distinct objects. Inside the graph, a forward input can act as
  // the source of a control wire, while a forward output such as done cannot. The last case shows
  // that names are quoted and escaped in the message.
  for (const Case& c : std::vector<Case>{
           {true, start, start, R"(cannot connect a port to itself &classvisualscript.Port{ID:"-1", Name:"start"})"},
           {true, Must(n->Port("a")), std::make_shared<Port>(Port{"1000", "a"}),
            R"(cannot connect a port to itself &classvisualscript.Port{ID:"1000", Name:"a"})"},
           // A graph port used in the wrong role, or of the wrong kind.
           {true, done, Must(n->Port("a")), R"(from port is not registered &classvisualscript.Port{ID:"-1", Name:"done"})"},
           {true, data, Must(n->Port("a")), R"(from port is not registered &classvisualscript.Port{ID:"-1", Name:"data"})"},
           {false, start, Must(n->Port("a")), R"(from port is not registered &classvisualscript.Port{ID:"-1", Name:"start"})"},
           {true, NewPort("loose"), done, R"(from port is not registered &classvisualscript.Port{ID:"", Name:"loose"})"},
           {true, Must(n->Port("out")), Must(stranger->Port("in")),
            R"(to port is not registered &classvisualscript.Port{ID:"77", Name:"in"})"},
           {true, start, std::make_shared<Port>(Port{"-1", "q\"\n"}),
            R"(to port is not registered &classvisualscript.Port{ID:"-1", Name:"q\"\n"})"},
       }) {
    Status s = c.forward ? g->ConnectForward(c.from, c.to) : g->ConnectBackward(c.from, c.to);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().what(), c.want);
  }
  // A refused connection leaves both lists as they were.
  EXPECT_TRUE(g->forwardConnections.empty());
  EXPECT_TRUE(g->backwardConnections.empty());

  // A node's port name is not compared with anything; repeats stay.
  ASSERT_TRUE(g->ConnectForward(start, Must(n->Port("whatever"))));
  ASSERT_TRUE(g->ConnectForward(start, Must(n->Port("whatever"))));
  EXPECT_EQ(g->forwardConnections.size(), 2U);
  // The document does not merge them either: two wires from the same source to the same input give
  // two "fc" entries.
  EXPECT_EQ(g->GraphSchema().FC.size(), 2U);
}

TEST(VsGraphModelTest, NodePortsAndSettings) {
  auto dock = NewNode("configureDock");
  auto noID = dock->Port("start");
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().what(), "cannot create port on configureDock node without id");

  GraphPtr inner = NewGraph("inner");
  ASSERT_TRUE(inner->AddForwardInput(NewPort("start")));
  ASSERT_TRUE(inner->AddForwardOutput(NewPort("done")));
  // inner now offers three port names, of which only speed is a backward input. NewGraphNode takes
  // both sets, and with them speed's kind and hints, but no default.
  ASSERT_TRUE(inner->AddBackwardInput(NewPort("speed"), "float64", {{"unit", "m/s"}}));
  auto embed = NewGraphNode(*inner);
  EXPECT_TRUE(embed->IsGraph());
  EXPECT_EQ(embed->Schema(), "inner");
  ASSERT_EQ(embed->backwardInputs.count("speed"), 1U);
  EXPECT_EQ(embed->backwardInputs["speed"].Kind, "float64");
  EXPECT_TRUE(embed->backwardInputs["speed"].Default.absent());
  // The node took a copy: the graph's later ports are not its own.
  ASSERT_TRUE(inner->AddForwardOutput(NewPort("late")));

  GraphPtr outer = NewGraph("outer");
  // Gives embed the id 1000, which the Port calls below need in order to succeed.
  ASSERT_TRUE(outer->AddNode(embed));
  EXPECT_TRUE(embed->Port("done"));
  EXPECT_TRUE(embed->Port("speed"));
  for (const char* refused : {"late", "missing"}) {
    auto r = embed->Port(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), fmt::format("cannot create unknown port {} on inner", refused));
  }
  // start is a port embed knows, yet it is refused here, because settings are checked against the
  // backward inputs and not against all port names.
  for (auto [status, want] : std::vector<std::pair<Status, std::string>>{
           {embed->AddDefault("start", Value::Of(1.0)), "cannot add default for unknown backward input start on inner"},
           {embed->AddKind("x", "string"), "cannot add kind for unknown backward input x on inner"},
           {embed->AddHint("x", "k", "v"), "cannot add hint for unknown backward input x on inner"},
       }) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().what(), want);
  }
  // Settings keep each other: a default keeps kind and hints.
  ASSERT_TRUE(embed->AddHint("speed", "max", "3"));
  // The hints checked below come from two places: "unit" was copied from inner and "max" was added
  // on the node. Setting the default must drop neither.
  ASSERT_TRUE(embed->AddDefault("speed", Value::Of(1.5)));
  EXPECT_EQ(embed->backwardInputs["speed"].Kind, "float64");
  EXPECT_EQ(embed->backwardInputs["speed"].Hints, (StringMap{{"max", "3"}, {"unit", "m/s"}}));

  // A plain node accepts any name; clones carry no port sets.
  auto plain = NewNode("p");
  ASSERT_TRUE(outer->AddNode(plain));
  EXPECT_EQ(Must(plain->Port("anything"))->ID, "1001");
  // A node takes an id only once, so a copy meant for another AddNode has to come from
  // CloneWithoutID. The one from Clone still carries 1000 and would be refused.
  auto copy = embed->CloneWithoutID();
  EXPECT_EQ(copy->ID(), "");
  EXPECT_TRUE(copy->IsGraph());
  EXPECT_FALSE(copy->portWhitelist.ports.has_value());
  EXPECT_EQ(embed->Clone()->ID(), "1000");

  // The document names the embedded graph in "nodes".
  Specification spec = NewSpecification();
  spec.AddGraph(*outer);
  // The expected part closes "nodes" right after inner, so it also shows that the plain node p
  // gets no entry there.
  EXPECT_THAT(EncodeSpecification(spec).value(),
              HasSubstr(R"("nodes":{"inner":{"name":"","namespace":"","construct":"","graph":"inner",)"
                        R"("fi":null,"fo":null,"bi":null,"bo":null}})"));
}

TEST(VsGraphModelTest, GraphPortPositions) {
  // Forward inputs 800 apart in the document, every UI row 400 apart.
  GraphPtr g = NewGraph("g");
  // Added out of order on purpose: the tables are sorted by name, so positions and box numbers
  // follow a, b, c and not the order of these calls.
  for (const char* name : {"c", "a", "b"}) {
    ASSERT_TRUE(g->AddForwardInput(NewPort(name)));
  }
  for (const char* name : {"y", "x"}) {
    ASSERT_TRUE(g->AddBackwardInput(NewPort(name), "string", {}));
  }
  for (const char* name : {"o2", "o1"}) {
    ASSERT_TRUE(g->AddForwardOutput(NewPort(name)));
  }
  ASSERT_TRUE(g->AddBackwardOutput(NewPort("r")));
  auto n1 = NewNode("n");
  n1->SetPosition(100, 50);
  auto n2 = NewNode("n");
  n2->SetPosition(-20, 500);
  ASSERT_TRUE(g->AddNode(n1));
  ASSERT_TRUE(g->AddNode(n2));
  // The corners are found per axis and need not belong to one node: Min takes x from n2 and y from
  // n1, and Max the other way round.
  const Bounds b = g->GetBounds();
  EXPECT_EQ(b.Min.X, -20);
  EXPECT_EQ(b.Min.Y, 50);
  EXPECT_EQ(b.Max.X, 100);
  EXPECT_EQ(b.Max.Y, 500);

  const vsf::GraphSchema s = g->GraphSchema();
  const vs_graph_model::UiGraph ui = g->UiGraph();
  // One graph port's expected places: its position in the document, the key of its UI box, that
  // box's position, and the box's name.
  struct Case {
    Pos doc;
    std::string box;
    Pos view;
    std::string name;
  };
  // With bounds (-20, 50) to (100, 500), the three forward inputs start at x = -20 - 3 * 400 =
  // -1220 and y = 50 - 600 = -550. For b, at index 1, the document adds 800 and gives -420, while
  // the view adds 400 and gives -820. Backward inputs sit at y = 50 - 300. Outputs start at x =
  // 100 + 400, with y = 500 + 300 for forward and 500 + 600 for backward ones. Boxes are numbered
  // forward inputs, backward inputs, forward outputs, backward outputs.
  const std::map<std::string, Case> want = {
      {"a", {{-20 - 1200, -550}, "0", {-20 - 1200, -550}, "triggerIn"}},
      {"b", {{-20 - 800 + 400, -550}, "1", {-20 - 800, -550}, "triggerIn"}},
      {"c", {{-20 - 400 + 800, -550}, "2", {-20 - 400, -550}, "triggerIn"}},
      {"x", {{-20 - 800, -250}, "3", {-20 - 800, -250}, "dataIn"}},
      {"y", {{-20 - 400, -250}, "4", {-20 - 400, -250}, "dataIn"}},
      {"o1", {{500, 800}, "5", {500, 800}, "triggerOut"}},
      {"o2", {{900, 800}, "6", {900, 800}, "triggerOut"}},
      {"r", {{500, 1100}, "7", {500, 1100}, "dataOut"}},
  };
  for (const auto& [port, c] : want) {
    // Port names are unique across the four tables, so just one of the lookups below sets the
    // position.
    Pos doc;
    if (s.FI.contains(port)) doc = s.FI.at(port).UI.position;
    if (s.BI.contains(port)) doc = s.BI.at(port).UI.position;
    if (s.FO.contains(port)) doc = s.FO.at(port).UI.position;
    if (s.BO.contains(port)) doc = s.BO.at(port).UI.position;
    EXPECT_EQ(doc.X, c.doc.X) << port;
    EXPECT_EQ(doc.Y, c.doc.Y) << port;
    ASSERT_TRUE(ui.Nodes.contains(c.box)) << port;
    const UiNode& box = ui.Nodes.at(c.box);
    EXPECT_EQ(box.Name, c.name) << port;
    EXPECT_EQ(box.Position.X, c.view.X) << port;
    EXPECT_EQ(box.Position.Y, c.view.Y) << port;
    // The label ties the numbered box to its port; name and position alone would not show that the
    // numbering follows the right order.
    EXPECT_EQ(box.Inputs.at("label").DefaultValue, Value::Of(port)) << port;
  }

  // No nodes: all bounds 0; the first forward output at (400, 300), the
  // first of n forward inputs at (-400 n, -600) in the view.
  GraphPtr bare = NewGraph("bare");
  ASSERT_TRUE(bare->AddForwardOutput(NewPort("done")));
  ASSERT_TRUE(bare->AddForwardInput(NewPort("i1")));
  ASSERT_TRUE(bare->AddForwardInput(NewPort("i2")));
  EXPECT_EQ(bare->GraphSchema().FO.at("done").UI.position.X, 400);
  EXPECT_EQ(bare->GraphSchema().FO.at("done").UI.position.Y, 300);
  // Two forward inputs and zero bounds: 0 - 2 * 400 = -800.
  EXPECT_EQ(bare->UiGraph().Nodes.at("0").Position.X, -800);
  EXPECT_EQ(bare->UiGraph().Nodes.at("0").Position.Y, -600);
  EXPECT_EQ(GetBounds(std::vector<Pos>{}).Max.X, 0);
}

TEST(VsGraphModelTest, UiWiresReplaceOrAppendByKind) {
  GraphPtr g = NewGraph("g");
  auto src = NewNode("s");
  auto dst1 = NewNode("d");
  auto dst2 = NewNode("d");
  auto odd = NewNode("odd");
  ASSERT_TRUE(g->AddNode(src));
  ASSERT_TRUE(g->AddNode(dst1));
  ASSERT_TRUE(g->AddNode(dst2));
  ASSERT_TRUE(odd->setID("abc"));
  // Bypasses AddNode, which would have given a numeric id. The key has to equal the node's own id,
  // because connecting looks up a port's owner by that id.
  g->nodes["abc"] = odd;  // a graph set up by hand with a non-numeric id
  // Set after AddNode and still seen by UiGraph below, because the graph holds the caller's node
  // object and not a copy.
  ASSERT_TRUE(dst2->AddDefault("v", Value::Of(std::string("keep"))));

  // A forward output to two inputs; an input fed by two sources.
  ASSERT_TRUE(g->ConnectForward(Must(src->Port("go")), Must(dst1->Port("start"))));
  ASSERT_TRUE(g->ConnectForward(Must(src->Port("go")), Must(dst2->Port("start"))));
  ASSERT_TRUE(g->ConnectForward(Must(odd->Port("go")), Must(dst2->Port("start"))));
  // A data output to two inputs.
  ASSERT_TRUE(g->ConnectBackward(Must(src->Port("val")), Must(dst1->Port("v"))));
  ASSERT_TRUE(g->ConnectBackward(Must(src->Port("val")), Must(dst2->Port("v"))));
  ASSERT_TRUE(g->ConnectBackward(Must(src->Port("val")), Must(odd->Port("v"))));

  const auto ui = g->UiGraph();
  const UiNode& s = ui.Nodes.at("1000");
  // A control wire replaces what the output held. go was wired to 1001 and then to 1002, so only
  // the later one remains in the view.
  ASSERT_EQ(s.Outputs.at("go").Connections.size(), 1U);
  EXPECT_EQ(s.Outputs.at("go").Connections[0].Node, 1002);
  const auto& vals = s.Outputs.at("val").Connections;
  // Data wires are appended instead, in the order they were connected.
  ASSERT_EQ(vals.size(), 3U);
  EXPECT_EQ(vals[0].Node, 1001);
  EXPECT_EQ(vals[1].Node, 1002);
  EXPECT_EQ(vals[2].Node, 0);  // "abc" reads as no number
  EXPECT_FALSE(vals[0].Data.IsForward);

  const UiNode& d2 = ui.Nodes.at("1002");
  // The replacing also applies at the receiving end: src was wired first and odd second, so odd's
  // wire stays. Both sources call their output "go", so only the node number tells them apart, 0
  // for "abc" where src would give 1000.
  ASSERT_EQ(d2.Inputs.at("start").Connections->size(), 1U);
  EXPECT_EQ(d2.Inputs.at("start").Connections->at(0).Node, 0);
  EXPECT_EQ(d2.Inputs.at("start").Connections->at(0).Output, "go");
  // A data wire keeps the input's default, a node without one gets null.
  EXPECT_EQ(d2.Inputs.at("v").DefaultValue, Value::Of(std::string("keep")));
  EXPECT_TRUE(ui.Nodes.at("1001").Inputs.at("v").DefaultValue.absent());
  EXPECT_EQ(ui.Nodes.at("abc").ID, 0);
}

TEST(VsGraphModelTest, NodeBoxesReplacePortBoxesOfTheSameKey) {
  vsf::GraphSchema schema;
  schema.Nodes["0"] = vsf::NodeConfig{"zero", {}, {}};
  schema.Nodes["1"] = vsf::NodeConfig{"one", {}, {}};
  schema.FI["start"] = {};
  schema.FO["done"] = {};
  // The initializers follow the order node, port, fi, fo, bi, bo. This wire runs from the graph's
  // forward input start, the third field of the source, to port start on node 0.
  schema.FC.push_back(vsf::FConn{{"0", "start", "", "", "", ""}, {{"", "", "start", "", "", ""}}, true});
  auto g = GraphFromSchema("g", schema);
  ASSERT_TRUE(g) << g.error().what();
  const auto ui = (*g)->UiGraph();
  // start and done would take boxes 0 and 1, the very keys of the two nodes, so four candidates
  // end up as two boxes.
  EXPECT_EQ(ui.Nodes.size(), 2U);
  EXPECT_EQ(ui.Nodes.at("0").Name, "zero");
  EXPECT_EQ(ui.Nodes.at("1").Name, "one");
  // The wire still names the port box's number.
  EXPECT_EQ(ui.Nodes.at("0").Inputs.at("start").Connections->at(0).Node, 0);
  EXPECT_EQ(ui.Nodes.at("0").Inputs.at("start").Connections->at(0).Output, "out");
}

// Everything a graph holds, in one text, for comparing graphs.
std::string Describe(const Graph& g) {
  // Includes the counter, so the reader also has to arrive at the same next id.
  std::string out = fmt::format("{}|{}|{}\n", g.id, g.name, g.nextID);
  for (const auto* table : {&g.forwardInputs, &g.forwardOutputs, &g.backwardOutputs}) {
    for (const auto& [name, p] : *table) {
      // Prints the table key next to the port's own id and name, so a port stored under the right
      // key but without its owner id would show as a difference.
      out += fmt::format("port {} {}/{}\n", name, p->ID, p->Name);
    }
    out += "--\n";
  }
  for (const auto& [name, in] : g.backwardInputs) {
    out += fmt::format("bi {} {}/{} {}", name, in.Port->ID, in.Port->Name, in.Kind);
    for (const auto& [k, v] : in.Hints) {
      out += fmt::format(" {}={}", k, v);
    }
    out += "\n";
  }
  for (const auto& [key, n] : g.nodes) {
    out += fmt::format("node {} {} {} ({},{})", key, n->id, n->schema, n->position.X, n->position.Y);
    // Only the default of an input is printed. Its kind and hints are left out, as they are in the
    // "n" entries of the schema.
    for (const auto& [input, s] : n->backwardInputs) {
      out += fmt::format(" {}={}", input, ToJSONText(s.Default).value_or("?"));
    }
    out += "\n";
  }
  // Connections are printed in list order, so two graphs with the same wires in a different order
  // compare as different.
  for (const auto* list : {&g.forwardConnections, &g.backwardConnections}) {
    for (const Connection& c : *list) {
      out += fmt::format("conn {}/{} -> {}/{}\n", c.From->ID, c.From->Name, c.To->ID, c.To->Name);
    }
    out += "--\n";
  }
  return out;
}

TEST(VsGraphModelTest, AWrittenSchemaReadsBackAsAnEqualGraph) {
  GraphPtr g = Chain();
  auto in = NewPort("data");
  auto out = NewPort("result");
  ASSERT_TRUE(g->AddBackwardInput(in, "string", {{"unit", "m"}}));
  ASSERT_TRUE(g->AddBackwardOutput(out));
  auto c = NewNode("calc");
  // A fraction and a very small number, to check that positions survive being written as text and
  // parsed again.
  c->SetPosition(-12.5, 3e-7);
  ASSERT_TRUE(c->AddDefault("list", Value::ListOf({Value::Of(1.0), Value::Of(std::string("x"))})));
  ASSERT_TRUE(g->AddNode(c));
  ASSERT_TRUE(g->ConnectBackward(in, Must(c->Port("list"))));
  ASSERT_TRUE(g->ConnectBackward(in, Must(g->nodes.at("1000")->Port("speed"))));
  ASSERT_TRUE(g->ConnectBackward(Must(c->Port("sum")), out));
  // Joins two ports of the same node. This is allowed, since only the same port on both ends
  // counts as a self-connection.
  ASSERT_TRUE(g->ConnectForward(Must(c->Port("done")), Must(c->Port("start"))));

  Specification spec = NewSpecification();
  spec.AddGraph(*g);
  auto text = EncodeSpecification(spec);
  ASSERT_TRUE(text) << text.error().what();
  auto read = DecodeSpecification(*text);
  ASSERT_TRUE(read) << read.error().what();
  auto back = read->GetGraph("main");
  ASSERT_TRUE(back) << back.error().what();
  // The counters agree as well: the highest node key is 1002, so reading yields 1003, which is
  // where three AddNode calls left the original.
  EXPECT_EQ(Describe(**back), Describe(*g));
  // Written again, the same bytes.
  Specification again = NewSpecification();
  again.AddGraph(**back);
  EXPECT_EQ(EncodeSpecification(again).value(), *text);

  auto missing = read->GetGraph("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "specification holds no graph named 'other'");
}

TEST(VsGraphModelTest, ReadingRefusesConnectionsToUnknownPorts) {
  using A = vsf::PortID;
  // Names a node the schema below does not hold; known refers to node 1, which it does.
  const A node7{"7", "p", "", "", "", ""};
  const A known{"1", "p", "", "", "", ""};
  struct Case {
    bool forward;
    A target;  // "i" of fc, one of "i" of bc
    A source;  // one of "o" of fc, "o" of bc
    std::string want;
  };
  // Each case but the last spoils one end of a wire. The messages say "input" for the target and
  // "output" for the source, and they tell an unknown node from an unknown graph port. In the last
  // case both ends resolve, so the refusal comes from the connect step and is wrapped with that
  // step's prefix.
  for (const Case& c : std::vector<Case>{
           {true, node7, known, "could not parse graph, forward input port registered under unknown node"},
           {true, A{"", "", "", "nope", "", ""}, known, "could not parse graph, forward input port unknown"},
           {true, known, node7, "could not parse graph, forward output port registered under unknown node"},
           {true, known, A{"", "", "nope", "", "", ""}, "could not parse graph, forward output port unknown"},
           {false, node7, known, "could not parse graph, backward input port registered under unknown node"},
           {false, A{"", "", "", "", "", "nope"}, known, "could not parse graph, backward input port unknown"},
           {false, known, node7, "could not parse graph, backward output port registered under unknown node"},
           {false, known, A{"", "", "", "", "nope", ""}, "could not parse graph, backward output port unknown"},
           // "port" set wins over the graph-port key.
           {true, A{"7", "p", "", "done", "", ""}, known,
            "could not parse graph, forward input port registered under unknown node"},
           {true, known, known,
            R"(could not parse graph, connect forward failure: cannot connect a port to itself &classvisualscript.Port{ID:"1", Name:"p"})"},
       }) {
    vsf::GraphSchema schema;
    schema.Nodes["1"] = vsf::NodeConfig{"s", {}, {}};
    // Makes the "done" key in the mixed case a valid graph port. That case could not fail if the
    // key were used, so its unknown-node error shows that "port" decides.
    schema.FO["done"] = {};
    if (c.forward) {
      // The two lists are shaped the other way round: a forward entry has one target and a list of
      // sources, a backward entry a list of targets and one source.
      schema.FC.push_back(vsf::FConn{c.target, {c.source}, true});
    } else {
      schema.BC.push_back(vsf::BConn{{c.target}, c.source});
    }
    auto r = GraphFromSchema("g", schema);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().what(), c.want);
  }
}

TEST(VsGraphModelTest, ValuesWithoutAJsonFormFailTheWrite) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    GraphPtr g = NewGraph("g");
    auto n = NewNode("n");
    // Neither SetPosition nor AddNode looks at the number; the failure appears only when the text
    // is written.
    n->SetPosition(bad, 0);
    ASSERT_TRUE(g->AddNode(n));
    Specification spec = NewSpecification();
    spec.AddGraph(*g);
    EXPECT_FALSE(EncodeSpecification(spec));
  }
  GraphPtr g = NewGraph("g");
  auto n = NewNode("n");
  // A default behaves the same way: NaN is accepted here and refused by the encoder.
  ASSERT_TRUE(n->AddDefault("x", Value::Of(std::nan(""))));
  ASSERT_TRUE(g->AddNode(n));
  EXPECT_FALSE(EncodeGraphSchema(g->GraphSchema()));
}

TEST(VsGraphModelTest, IndentLaysOutCompactText) {
  // Empty objects and arrays stay on one line, and the comma and brackets inside the string "x,{]"
  // must cause neither a line break nor a change of depth.
  EXPECT_EQ(IndentJSON(R"({"a":[1,{}],"b":{"c":"x,{]"},"d":[]})", "  "),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"x,{]\"\n  },\n  \"d\": []\n}");
  // The escaped quote does not end the string, so the brace and comma after it still count as
  // text.
  EXPECT_EQ(IndentJSON(R"(["q\"{,"])", "  "), "[\n  \"q\\\"{,\"\n]");
}

}  // namespace
}  // namespace tarvo::flow::types::vs_graph_model

// The visualscript script classes through the native runtime of a flow, as
// scripts call them: constructors, methods by name, objects passed back.
#include "internal/flow/providers/native/class_visualscript/class_visualscript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/flow/providers/native/class_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::native::classtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace model = types::vs_graph_model;

// Full callable names as the registry knows them; the construction test below looks one up by this
// path instead of going through Make.
constexpr const char* kGraph = "visualscript.construct_class_Graph";
constexpr const char* kNode = "visualscript.construct_class_Node";
constexpr const char* kPort = "visualscript.construct_class_Port";
constexpr const char* kSpec = "visualscript.construct_class_Specification";

// Graph, Node and Port return objects already filled by "Init", while a bare Make(kGraph) and the
// like gives an empty one, so the choice between them decides which state a test starts from. The
// helpers return values, and gtest's ASSERT macros need a void function, hence EXPECT here.
struct VisualScriptClasses : ClassFlow {
  SymbolPtr Graph(const std::string& name) {
    auto g = Make(kGraph);
    EXPECT_EQ(What(Call(g, "Init", {Value::Of(name)})), "ok");
    return g;
  }
  SymbolPtr Node(const std::string& schema) {
    auto n = Make(kNode);
    EXPECT_EQ(What(Call(n, "Init", {Value::Of(schema)})), "ok");
    return n;
  }
  SymbolPtr Port(const std::string& name) {
    auto p = Make(kPort);
    EXPECT_EQ(What(Call(p, "Init", {Value::Of(name)})), "ok");
    return p;
  }
  // A failed call or a result that is no string gives "", so the caller's comparison fails in its
  // own right instead of reading a value that is not there.
  std::string JSON(const SymbolPtr& spec) {
    auto r = Call(spec, "JSON");
    EXPECT_TRUE(r) << What(r);
    return r && r->holds<std::string>() ? r->get<std::string>() : std::string();
  }
};

// Builds one graph twice, through script calls and directly on the model, and compares the encoded
// texts. Both builds must add nodes and connections in the same order, because node ids are handed
// out by AddNode and appear in the document.
TEST_F(VisualScriptClasses, AScriptBuiltGraphIsTheModelsDocument) {
  auto g = Graph("main");
  auto start = Port("start");
  auto done = Port("done");
  ASSERT_EQ(What(Call(g, "AddForwardInput", {Sym(start)})), "ok");
  ASSERT_EQ(What(Call(g, "AddForwardOutput", {Sym(done)})), "ok");
  auto a = Node("a");
  auto b = Node("b");
  // A node made by "Init" takes a default under a free name; only a node made by "FromGraph" has
  // its names checked against the embedded graph.
  ASSERT_EQ(What(Call(a, "Default", {Value::Of("speed"), Value::Of(2.0)})), "ok");
  ASSERT_EQ(What(Call(b, "Position", {Value::Of(400.0), Value::Of(0.0)})), "ok");
  // AddNode has to precede the "Port" calls below: it gives the node its id, and "Port" on a node
  // without one fails.
  ASSERT_EQ(What(Call(g, "AddNode", {Sym(a)})), "ok");
  ASSERT_EQ(What(Call(g, "AddNode", {Sym(b)})), "ok");
  // Ports made by "Port" are registered nowhere and come back as themselves.
  auto aStart = Object(Call(a, "Port", {Value::Of("start")}));
  auto aDone = Object(Call(a, "Port", {Value::Of("done")}));
  auto bStart = Object(Call(b, "Port", {Value::Of("start")}));
  auto bDone = Object(Call(b, "Port", {Value::Of("done")}));
  ASSERT_NE(aStart, nullptr);
  // The loader finds no methods on a port that a node handed out. The object still carries its
  // model port, which is all that ConnectForward needs from it.
  EXPECT_FALSE(loader->LookupCallable(aStart, {"Init"}));
  ASSERT_EQ(What(Call(g, "ConnectForward", {Sym(start), Sym(aStart)})), "ok");
  ASSERT_EQ(What(Call(g, "ConnectForward", {Sym(aDone), Sym(bStart)})), "ok");
  ASSERT_EQ(What(Call(g, "ConnectForward", {Sym(bDone), Sym(done)})), "ok");
  auto spec = Make(kSpec);
  // Before the first AddGraph both maps are written as {} and uiGraph as null, not left out.
  EXPECT_EQ(JSON(spec), R"({"nodes":{},"graphs":{},"uiGraph":null})");
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(g)})), "ok");

  // The same graph built on the model directly.
  auto mg = model::NewGraph("main");
  auto ms = model::NewPort("start");
  auto md = model::NewPort("done");
  ASSERT_TRUE(mg->AddForwardInput(ms));
  ASSERT_TRUE(mg->AddForwardOutput(md));
  auto ma = model::NewNode("a");
  auto mb = model::NewNode("b");
  ASSERT_TRUE(ma->AddDefault("speed", Value::Of(2.0)));
  mb->SetPosition(400, 0);
  ASSERT_TRUE(mg->AddNode(ma));
  ASSERT_TRUE(mg->AddNode(mb));
  ASSERT_TRUE(mg->ConnectForward(ms, *ma->Port("start")));
  ASSERT_TRUE(mg->ConnectForward(*ma->Port("done"), *mb->Port("start")));
  ASSERT_TRUE(mg->ConnectForward(*mb->Port("done"), md));
  auto ref = model::NewSpecification();
  ref.AddGraph(*mg);
  // Comparing whole texts covers ids, port names, the default, the position and the order of
  // connections in one check.
  EXPECT_EQ(JSON(spec), model::EncodeSpecification(ref).value());

  // Filename and Provider belong to the FileSpec side of the object, which a SymbolPtr does not
  // expose. The file name is the graph's name plus ".graph", so "main" gives "main.graph".
  auto file = std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(spec);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Filename(), "main.graph");
  EXPECT_EQ(file->Provider(), "visualscript");
}

// Runs a table of calls that must all fail, then checks that the filled graph they were aimed at
// is still blank.
TEST_F(VisualScriptClasses, EmptyObjectsRefuseEveryMethodWithItsText) {
  auto port = Port("p");
  auto node = Node("n");
  auto emptyPort = Make(kPort);
  auto emptyNode = Make(kNode);
  auto emptyGraph = Make(kGraph);
  auto graph = Graph("g");
  struct Case {
    SymbolPtr object;
    std::string method;
    ValueList args;
    std::string want;
  };
  // The rows also fix the order of the checks. With an empty graph and an empty port the graph's
  // text wins, and with two empty ports the "from" port is named before the "to" port. A null
  // value in place of a port counts as an uninitialized port, not as an object of the wrong class.
  const std::vector<Case> cases = {
      {emptyGraph, "AddForwardInput", {Sym(port)}, "cannot add forward input, graph not initialized"},
      {graph, "AddForwardInput", {Sym(emptyPort)}, "cannot add forward input, port not initialized"},
      {emptyGraph, "AddForwardOutput", {Sym(emptyPort)}, "cannot add forward output, graph not initialized"},
      {graph, "AddForwardOutput", {Sym(emptyPort)}, "cannot add forward output, port not initialized"},
      {emptyGraph, "AddBackwardInput", {Sym(emptyPort), Value::Of("string"), Value()},
       "cannot add backward input, graph not initialized"},
      {graph, "AddBackwardInput", {Sym(emptyPort), Value::Of("string"), Value()},
       "cannot add backward input, port not initialized"},
      {emptyGraph, "AddBackwardOutput", {Sym(port)}, "cannot add backward output, graph not initialized"},
      {graph, "AddBackwardOutput", {Value()}, "cannot add backward output, port not initialized"},
      {emptyGraph, "AddNode", {Sym(emptyNode)}, "cannot add node, graph not initialized"},
      {graph, "AddNode", {Sym(emptyNode)}, "cannot add node, node is not initialized"},
      {emptyGraph, "ConnectForward", {Sym(emptyPort), Sym(emptyPort)},
       "cannot add forward connection, graph not initialized"},
      {graph, "ConnectForward", {Sym(emptyPort), Sym(emptyPort)}, "forward connection failed, from port not initialized"},
      {graph, "ConnectForward", {Sym(port), Sym(emptyPort)}, "forward connection failed, to port not initialized"},
      {emptyGraph, "ConnectBackward", {Sym(port), Sym(port)}, "cannot add backward connection, graph not initialized"},
      {graph, "ConnectBackward", {Sym(emptyPort), Sym(port)}, "backward connection failed, from port not initialized"},
      {graph, "ConnectBackward", {Sym(port), Sym(emptyPort)}, "backward connection failed, to port not initialized"},
      {emptyNode, "Default", {Value::Of("x"), Value::Of(1.0)}, "node not instantiated, please call Init first"},
      {emptyNode, "Port", {Value::Of("x")}, "node not instantiated, please call Init first"},
      {emptyNode, "Position", {Value::Of(1.0), Value::Of(2.0)}, "node not instantiated, please call Init first"},
      {node, "Port", {Value::Of("x")}, "cannot create port on n node without id"},
      {emptyNode, "FromGraph", {Sym(emptyGraph)}, "cannot unwrap, graph not initialized"},
      {Make(kSpec), "AddGraph", {Sym(emptyGraph)}, "cannot unwrap, graph not initialized"},
      // Objects of another class are refused, not taken for empty ones.
      {graph, "AddNode", {Sym(port)}, "argument is not a Node object"},
      {graph, "AddForwardInput", {Sym(node)}, "argument is not a Port object"},
  };
  // The rows share their objects, so a row that succeeded could fill or change one and alter the
  // result of later rows. Texts are compared whole, not by prefix.
  for (const Case& c : cases) {
    EXPECT_EQ(What(Call(c.object, c.method, c.args)), c.want) << c.method;
  }
  // Nothing of that changed the graph.
  auto spec = Make(kSpec);
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(graph)})), "ok");
  // Each collection of "g" is still empty, so no refused port, node or connection was stored
  // before its check failed.
  EXPECT_THAT(JSON(spec), HasSubstr(R"("g":{"namespace":"","n":{},"fc":[],"bc":[],"fi":{},"fo":{},"bi":{},"bo":{})"));

  // A failed AddGraph leaves the file name and the document.
  auto file = std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(spec);
  // The graph is unwrapped before the specification changes, so the name set by the successful
  // AddGraph above survives this failure.
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(emptyGraph)})), "cannot unwrap, graph not initialized");
  EXPECT_EQ(file->Filename(), "g.graph");
  EXPECT_EQ(std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(Make(kSpec))->Filename(), "empty.graph");
}

// Tries each way of filling an object a second time, and expects a text that names the graph
// already held, not the one asked for.
TEST_F(VisualScriptClasses, ASecondFillFailsAndKeepsTheObject) {
  // The in-memory resources that "Load" reads by path. This document holds one graph, "loaded",
  // with one node of id 1000.
  files->files["doc.graph"] = R"({"graphs":{"loaded":{"n":{"1000":{"name":"x"}}}}})";
  auto g = Graph("first");
  EXPECT_EQ(What(Call(g, "Init", {Value::Of("second")})), "cannot init symbol graph, graph first already initialized");
  // The path exists and would load, so the refusal can only come from the graph being filled
  // already.
  EXPECT_EQ(What(Call(g, "Load", {Value::Of("doc.graph")})), "cannot load symbol graph, graph first already initialized");
  auto loaded = Make(kGraph);
  ASSERT_EQ(What(Call(loaded, "Load", {Value::Of("doc.graph")})), "ok");
  // A loaded graph is named after its key in the document, "loaded", and not after the file
  // "doc.graph".
  EXPECT_EQ(What(Call(loaded, "Init", {Value::Of("x")})), "cannot init symbol graph, graph loaded already initialized");
  auto spec = Make(kSpec);
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(g)})), "ok");
  EXPECT_THAT(JSON(spec), HasSubstr(R"("graphs":{"first":)"));

  auto n = Node("a");
  EXPECT_EQ(What(Call(n, "Init", {Value::Of("b")})), "cannot instantiate Node twice");
  EXPECT_EQ(What(Call(n, "FromGraph", {Sym(g)})), "cannot instantiate Node twice");
  auto p = Port("p");
  EXPECT_EQ(What(Call(p, "Init", {Value::Of("q")})), "cannot instantiate port twice");
  // A loaded graph numbers its next node after its largest numeric id.
  auto more = Node("y");
  ASSERT_EQ(What(Call(loaded, "AddNode", {Sym(more)})), "ok");
  // The largest id in the file is 1000, so the added node becomes 1001. Starting over at 1000
  // would clash with the loaded node.
  EXPECT_EQ(std::dynamic_pointer_cast<classvisualscript::SymbolNode>(more)->node()->ID(), "1001");

  // Arguments of the wrong type fail in the mapping and change nothing.
  auto fresh = Make(kGraph);
  EXPECT_THAT(What(Call(fresh, "Init", {Value::Of(std::int64_t{5}), Value::Of("extra")})),
              HasSubstr("failed to map args for call signature"));
  // The graph is checked before the node, so this text proves that the failed "Init" left the
  // object empty, even though the node already belongs to another graph.
  EXPECT_EQ(What(Call(fresh, "AddNode", {Sym(more)})), "cannot add node, graph not initialized");
}

// Places one graph inside another as a node, and follows port hints and defaults into the
// document.
TEST_F(VisualScriptClasses, EmbeddedGraphsAndHints) {
  auto inner = Graph("inner");
  auto speed = Port("speed");
  ASSERT_EQ(What(Call(inner, "AddForwardInput", {Sym(Port("start"))})), "ok");
  // Of the two hints only the string one reaches the document: {"unit": "m", "max": 5.0} is
  // written as {"unit":"m"}, and the number raises no error.
  ASSERT_EQ(What(Call(inner, "AddBackwardInput",
                      {Sym(speed), Value::Of("float64"),
                       Value::MapOf({{"unit", Value::Of("m")}, {"max", Value::Of(5.0)}})})),
            "ok");
  auto n = Make(kNode);
  ASSERT_EQ(What(Call(n, "FromGraph", {Sym(inner)})), "ok");
  // A node made from a graph accepts defaults only for that graph's backward inputs: "nope" is
  // refused, "speed" is taken and later written as 1.5.
  EXPECT_EQ(What(Call(n, "Default", {Value::Of("nope"), Value::Of(1.0)})),
            "cannot add default for unknown backward input nope on inner");
  ASSERT_EQ(What(Call(n, "Default", {Value::Of("speed"), Value::Of(1.5)})), "ok");
  auto outer = Graph("outer");
  ASSERT_EQ(What(Call(outer, "AddNode", {Sym(n)})), "ok");
  // Asked after AddNode, when the node has its id, so the failure is about the port name alone.
  EXPECT_EQ(What(Call(n, "Port", {Value::Of("stop")})), "cannot create unknown port stop on inner");
  auto spec = Make(kSpec);
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(inner)})), "ok");
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(outer)})), "ok");
  const std::string doc = JSON(spec);
  EXPECT_THAT(doc, HasSubstr(R"("bi":{"speed":{"ui":{"position":{"x":-400,"y":-300}},"kind":"float64","hints":{"unit":"m"}}})"));
  // The embedded node is written as a node entry that refers to its graph by name; the graph
  // itself stands under "graphs", since it was added too.
  EXPECT_THAT(doc, HasSubstr(R"("nodes":{"inner":{"name":"","namespace":"","construct":"","graph":"inner",)"));
  EXPECT_THAT(doc, HasSubstr(R"("defaults":{"speed":1.5})"));
  // The last graph added gives the UI graph and the file name.
  EXPECT_THAT(doc, HasSubstr(R"("1000":{"name":"inner","position":[0,0])"));
  EXPECT_EQ(std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(spec)->Filename(), "outer.graph");
}

// Covers each stage at which "Load" can fail, then a document with two graphs.
TEST_F(VisualScriptClasses, LoadReadsTheFirstGraphOrSaysWhy) {
  // The entries fail at different stages: text that does not parse, nesting 5000 levels deep, no
  // graph at all, a null graph, and a connection to node 7 that the graph does not contain.
  // "missing.graph" is absent on purpose, so that its lookup fails. Only "two.graph" loads.
  files->files = {
      {"text.graph", "not json"},
      {"deep.graph", std::string(5000, '[') + std::string(5000, ']')},
      {"none.graph", R"({"nodes":{},"graphs":{}})"},
      {"null.graph", R"({"graphs":{"g":null}})"},
      {"unknown.graph", R"({"graphs":{"g":{"fo":{"done":{}},"fc":[{"i":{"node":"7","port":"start"},"o":[]}]}}})"},
      {"two.graph", R"({"graphs":{"b":{},"a":{"fi":{"go":{}}}}})"},
  };
  struct Case {
    std::string path;
    std::string want;  // a prefix
  };
  for (const Case& c : std::vector<Case>{
           {"text.graph", "failed to unmarshal to symbol graph spec: "},
           {"deep.graph", "failed to unmarshal to symbol graph spec: "},
           {"none.graph", "visualscript file contained no graph schema"},
           {"null.graph", "failed to unmarshal to symbol graph spec: "},
           {"unknown.graph", "could not parse graph, forward input port registered under unknown node"},
           {"missing.graph", "no resource missing.graph"},
       }) {
    auto g = Make(kGraph);
    // A prefix is enough, because some of these texts end in details from the JSON decoder.
    EXPECT_THAT(What(Call(g, "Load", {Value::Of(c.path)})), StartsWith(c.want)) << c.path;
    // A failed "Load" must leave the graph empty, even when the document was parsed and only
    // building the graph failed.
    EXPECT_EQ(What(Call(g, "AddNode", {Sym(Node("x"))})), "cannot add node, graph not initialized") << c.path;
  }
  // One line per attempt, the missing file included, so it is logged whether or not the load
  // succeeds. The count has to be taken before the seventh "Load" below.
  EXPECT_EQ(Logged("loading graph"), 6U);
  auto g = Make(kGraph);
  ASSERT_EQ(What(Call(g, "Load", {Value::Of("two.graph")})), "ok");
  EXPECT_EQ(Logged("successfully loaded graph"), 1U);
  auto spec = Make(kSpec);
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(g)})), "ok");
  // "First" means first by key, not by place in the text: "b" is written before "a" in the file,
  // yet "a" is loaded.
  EXPECT_THAT(JSON(spec), HasSubstr(R"("graphs":{"a":{"namespace":"","n":{},"fc":[],"bc":[],"fi":{"go":)"));
}

// Checks what Save writes, the mode of a new file, which names it refuses, and that a failed
// encoding leaves no file.
TEST_F(VisualScriptClasses, SaveWritesTheDocumentAndALineFeedInsideTheFolder) {
  tarvo::testing::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto spec = std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(Make(kSpec));
  // A new specification is "empty.graph"; a longer file there is truncated.
  tarvo::testing::WriteFile(dir / "empty.graph", std::string(500, 'x'));
  ASSERT_TRUE(spec->Save(Context(), dir.path()));
  // None of the 500 old bytes may remain behind the shorter document.
  EXPECT_EQ(tarvo::testing::ReadFile(dir / "empty.graph"), "{\"nodes\":{},\"graphs\":{},\"uiGraph\":null}\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "empty.graph").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The old file is
  // then removed, because the creation mode applies only to a file that Save creates.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::unlink((dir / "empty.graph").c_str());
  ASSERT_TRUE(spec->Save(Context(), dir.path()));
  ASSERT_EQ(::stat((dir / "empty.graph").c_str(), &st), 0);
  // With a umask of 022, for example, the new file has mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A graph name may contain a slash and then names a file in a subfolder; "sub" was created at
  // the start of the test.
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(Graph("sub/inner"))})), "ok");
  ASSERT_TRUE(spec->Save(Context(), dir.path()));
  EXPECT_THAT(tarvo::testing::ReadFile(dir / "sub/inner.graph"), HasSubstr(R"("sub/inner":{)"));

  // Names from scripts that would leave the folder are refused.
  tarvo::testing::TempDir outside;
  // The target is a folder within the temporary one, so a file written one level too high would
  // land in "outside" and be counted below.
  const std::string inside = outside / "in";
  std::filesystem::create_directory(inside);
  // One name climbs out directly, one is an absolute path, and one climbs out by way of a
  // subfolder. AddGraph accepts all three; the refusal comes from Save.
  for (const std::string& name : {std::string("../x"), outside / "abs", std::string("sub/../../y")}) {
    auto bad = std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(Make(kSpec));
    ASSERT_EQ(What(Call(bad, "AddGraph", {Sym(Graph(name))})), "ok");
    Status s = bad->Save(Context(), inside);
    ASSERT_FALSE(s) << name;
    EXPECT_THAT(s.error().what(), StartsWith("failed to create specification file ")) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);  // only "in"
  EXPECT_TRUE(std::filesystem::is_empty(inside));

  // A position without a JSON form: JSON and Save fail, no file is made.
  auto g = Graph("nan");
  auto n = Node("n");
  // "Position" and AddNode accept NaN, so the problem first shows when the document is encoded, as
  // JSON has no such number.
  ASSERT_EQ(What(Call(n, "Position", {Value::Of(std::nan("")), Value::Of(0.0)})), "ok");
  ASSERT_EQ(What(Call(g, "AddNode", {Sym(n)})), "ok");
  auto nanSpec = std::dynamic_pointer_cast<classvisualscript::SymbolSpecification>(Make(kSpec));
  ASSERT_EQ(What(Call(nanSpec, "AddGraph", {Sym(g)})), "ok");
  EXPECT_THAT(What(Call(nanSpec, "JSON")), StartsWith("visualscript spec to JSON: "));
  Status s = nanSpec->Save(Context(), dir.path());
  ASSERT_FALSE(s);
  // The text names the full target path, although encoding fails before the file is created.
  EXPECT_THAT(s.error().what(), StartsWith("could not write specification to file " + (dir / "nan.graph") + ": "));
  EXPECT_FALSE(std::filesystem::exists(dir / "nan.graph"));

  // A folder that does not exist.
  Status missing = spec->Save(Context(), dir / "none");
  ASSERT_FALSE(missing);
  // The specification still holds "sub/inner", so the path in the text ends in that name. Save
  // fails here and does not create the folder.
  EXPECT_THAT(missing.error().what(), StartsWith("failed to create specification file " + (dir / "none/sub/inner.graph")));
}

TEST_F(VisualScriptClasses, ConstructionFailuresAreWrapped) {
  auto c = loader->LookupCallableWithPath(nullptr, kGraph);
  ASSERT_TRUE(c);
  // A scope the registry does not hold.
  auto loose = std::make_shared<classvisualscript::SymbolPort>();
  // The constructor is given a scope object and a name to register under. This port was made
  // directly and never registered, so registration fails, and the error carries the class's
  // prefix.
  auto again = (*c)->Call(flowCtx, {Sym(loose), Value::Of("inside")});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().what(), StartsWith("visualscript node registration: "));
}

}  // namespace
}  // namespace tarvo::flow::providers::native::classtest

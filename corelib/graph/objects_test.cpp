/*
 * Checks the plain nodes and edges and the transform edge, mostly through a real map, so that the
 * announced events are tested along with the stored content. Listened runs each write as a
 * transaction and collects the events; setup events are taken off first, so that the later counts
 * cover just the step under test. Several tests run a table of cases against the same object,
 * which makes the order of the cases part of the test. Refused changes are checked twice: by their
 * error text and by the old content still being there.
 */
#include "corelib/graph/objects.h"

#include <gtest/gtest.h>

#include "corelib/graph/errors.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/internal.h"
#include "corelib/graph/transform_edge.h"

namespace tarvo::graph {
namespace {

TEST(DefaultNodeTest, SetDataWithNullRemovesTheKeyAndIsAnnouncedAllTheSame) {
  Listened l;
  // The node starts with "k" set, so the first null below removes a real key and the second one
  // removes nothing.
  l.Write([](const MapAccessor& m) { AddNode(m, "a", "thing", {{"k", "v"}}); });
  (void)l.Take();
  l.Write([](const MapAccessor& m) {
    auto a = *m.GetNode("a");
    EXPECT_TRUE(a.SetData("k", nullptr));
    EXPECT_TRUE(a.SetData("never-there", nullptr));
    auto missing = a.GetData("k");
    // A failed ASSERT leaves only this lambda; it keeps error() from being called on a success,
    // and the event check after the write still runs.
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrNoSuchData));
    EXPECT_EQ(missing.error().what(), "no such key");
  });
  // Two change events for two calls: removing "never-there" is announced just like removing "k".
  EXPECT_EQ(l.Types(), (std::vector<std::string>{"maps.TransactionStartEvent", "maps.NodeDataChangedEvent",
                                                 "maps.NodeDataChangedEvent", "maps.TransactionEndEvent"}));
}

// The cases build on each other. The first stores "blob", the two refused ones must leave it
// there, and the last removes it.
TEST(DefaultObjectsTest, SetExternalDataRulesForNodesAndEdges) {
  struct Case {
    const char* name;
    std::string key;
    std::shared_ptr<const ExternalData> reference;
    std::string error;  // empty: succeeds
    bool present;       // the key afterwards
  };
  // The third column is the expected error, and the last says whether "blob" exists afterwards,
  // whatever key the case used. The empty-key case therefore expects true, because the reference
  // id-1 from the first case is still stored.
  const std::vector<Case> cases = {
      {"set", "blob", NewExternalData("id-1", "h", "raw"), "", true},
      {"empty key", "", NewExternalData("id-2", "h", ""), "external data key cannot be empty", true},
      {"empty id", "blob", NewExternalData("", "h", ""), "external data ID cannot be empty", true},
      {"absent reference deletes", "blob", nullptr, "", false},
  };
  // Each kind gets a fresh map and runs the whole table, so node and edge are held to the same
  // rules.
  for (bool onEdge : {false, true}) {
    Listened l;
    l.Write([](const MapAccessor& m) {
      AddNode(m, "a");
      // An edge from "a" to itself needs just one node; its id, link_a_to_a, is used for the
      // lookup below.
      AddEdge(m, "a", "a");
    });
    (void)l.Take();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (onEdge ? " on an edge" : " on a node"));
      l.Write([&](const MapAccessor& m) {
        auto node = *m.GetNode("a");
        auto edge = *m.GetEdgeByID("link_a_to_a");
        Status set = onEdge ? edge.SetExternalData(c.key, c.reference) : node.SetExternalData(c.key, c.reference);
        auto got = onEdge ? edge.GetExternalData("blob") : node.GetExternalData("blob");
        if (c.error.empty()) {
          EXPECT_TRUE(set);
        } else {
          ASSERT_FALSE(set);
          EXPECT_EQ(set.error().what(), c.error);
        }
        EXPECT_EQ(got.has_value(), c.present);
        if (got) {
          EXPECT_EQ((*got)->ID(), "id-1") << "a refused reference changes nothing";
          EXPECT_EQ((*got)->Encoding(), "raw");
        }
      });
      const std::string changed = onEdge ? "maps.EdgeDataChangedEvent" : "maps.NodeDataChangedEvent";
      const auto types = l.Types();
      // Three events are the start, the change and the end of the transaction; a refused set
      // leaves only the start and the end.
      EXPECT_EQ(types.size(), c.error.empty() ? 3u : 2u) << "a refused reference is not announced";
      // The size is tested again because a failed EXPECT does not stop the test, and types[1]
      // needs the entry to exist.
      if (c.error.empty() && types.size() == 3u) {
        EXPECT_EQ(types[1], changed);
      }
    }
  }
}

TEST(DefaultNodeTest, ConstructionCopiesTheDataAndOptionsMayRefuse) {
  DataMap data = {{"top", 1}, {"nested", {{"inner", 1}}}};
  auto node = NewDefaultNode({}, nullptr, "n", "thing", data, {}, {});
  ASSERT_TRUE(node);
  data["top"] = 2;
  data["added"] = true;
  // The default node is no LoggingNode, so the option finds nothing to set and must still succeed.
  const std::vector<NodeOption> logger = {WithNodeLogger(logging::Nop())};
  ASSERT_TRUE(NewDefaultNode({}, nullptr, "n", "thing", {}, {}, logger))
      << "the logger option leaves a node without a logger alone";
  const std::vector<NodeOption> refusing = {[](Node&) -> Status { return Fail("option refused"); }};
  auto refused = NewDefaultNode({}, nullptr, "n", "thing", {}, {}, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "option refused");

  auto map = NewMap();
  Write(*map, [&](const MapAccessor& m) {
    auto a = AddNode(m, "a", "thing", data);
    // The node was built while "top" was 2. Setting the caller's map to 3 afterwards must not show
    // through, so the node still reads 2.
    data["top"] = 3;
    // A failed read becomes null here, which shows up as a mismatch instead of an access to a
    // missing value.
    EXPECT_EQ(a.GetData("top").value_or(nullptr), 2);
    EXPECT_TRUE(a.GetData("added"));
    // Values are handed out as copies: a change to one changes no node.
    auto nested = *a.GetData("nested");
    nested["inner"] = 99;
    EXPECT_EQ(a.GetData("nested")->at("inner"), 1);
  });
}

TEST(DefaultObjectsTest, RecordsLeaveOutWhatIsEmpty) {
  EXPECT_EQ(NewExternalData("x", "h", "")->Encoding(), "b64");
  EXPECT_EQ(DefaultExternalData("x", "h", "").MarshalJSON().value_or(""), R"({"encoding":"b64","hash":"h","id":"x"})");
  auto map = NewMap();
  Write(*map, [](const MapAccessor& m) {
    auto a = AddNode(m, "a");
    // Comparing the exact text checks the member order too, and that empty edges, data and
    // external data leave no member behind.
    EXPECT_EQ(a.MarshalJSON().value_or(""), R"({"id":"a","type":"thing"})");
    auto b = AddNode(m, "b");
    auto e = AddEdge(m, "a", "b");
    // The same edge listed again stays one entry.
    a.Raw()->AddEdge(Key(), e.Raw());
    // AddEdge on the map has already listed the edge with its node; the second listing falls on
    // the same id and replaces the entry.
    EXPECT_EQ(a.Edges().IDs(), std::vector<std::string>{"link_a_to_b"});
    EXPECT_EQ(e.MarshalJSON().value_or(""), R"({"id":"link_a_to_b","type":"link","from":"a","to":"b"})");
    (void)b;
  });
}

TEST(DefaultObjectsTest, UnmarshalJSONReadsARecordAndKeepsTheLinks) {
  auto node = *NewDefaultNode({}, nullptr, "old", "thing", {{"x", 1}}, {}, {});
  // The record names an edge and has no data, so afterwards the old "x" must be gone and the edge
  // list empty. The reference comes without an encoding and is written back as "b64".
  ASSERT_TRUE(node->UnmarshalJSON(R"({"id":"n","type":"t","edges":{"e":{}},"externalData":{"b":{"hash":"h","id":"i"}}})"));
  EXPECT_EQ(node->ID(), "n");
  EXPECT_EQ(node->Type(), "t");
  EXPECT_EQ(node->MarshalJSON().value_or(""),
            R"({"id":"n","type":"t","externalData":{"b":{"encoding":"b64","hash":"h","id":"i"}}})")
      << "no data member: empty data; the edge list is emptied";
  // One text is valid JSON with an id of the wrong type, the other is cut off; both must fail
  // before the node is touched.
  EXPECT_FALSE(node->UnmarshalJSON(R"({"id":5})"));
  EXPECT_FALSE(node->UnmarshalJSON("[1,2"));
  EXPECT_EQ(node->ID(), "n") << "a failed read changes nothing";
}

// Transform edges.

class TransformEdgeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with unconnected nodes "a"
  // and "b" and no pending events.
  void SetUp() override {
    l.Write([](const MapAccessor& m) {
      AddNode(m, "a");
      AddNode(m, "b");
    });
    (void)l.Take();
  }
  // The raw transform edge of a to b, added by the first call.
  std::shared_ptr<TransformEdge> Transform(const MapAccessor& m, const DataMap& data = {}) {
    // The data counts only when the edge is first added; later calls return the existing edge and
    // ignore it.
    auto existing = m.GetEdge("a", "b", "TRANSFORM");
    auto edge = existing ? *existing : AddEdge(m, "a", "b", "TRANSFORM", data);
    // The cast gives null if the map built some other kind of edge for this type.
    return std::dynamic_pointer_cast<TransformEdge>(edge.Raw());
  }

  Listened l;
};

// Counting(3) gives 0.5, 1.5, 2.5. Halves are exact in binary, so the tests can compare with
// equality even after a trip through JSON text.
std::vector<double> Counting(int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(i + 0.5);
  }
  return out;
}

TEST_F(TransformEdgeTest, AnEdgeWithoutAMatrixIsValidButHasNoTransform) {
  l.Write([&](const MapAccessor& m) {
    auto edge = Transform(m);
    ASSERT_NE(edge, nullptr);
    auto matrix = edge->GetTransform();
    ASSERT_FALSE(matrix);
    EXPECT_EQ(matrix.error().what(), "no transform in data");
  });
}

TEST_F(TransformEdgeTest, SetDataOfTheMatrixKeepsTheOldOneOnFailureAndTheEdgeStaysUsable) {
  const auto identity = Counting(16);
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string error;
  };
  // Null is refused for the matrix, although on a plain edge it would remove the key. In the last
  // case the text "two" spoils the whole array, and the error names it.
  const std::vector<Case> cases = {
      {"text", "not a matrix", "invalid transform data"},
      {"absent", nullptr, "invalid transform data"},
      {"a text element", nlohmann::json::array({1, "two", 3}),
       "unable to convert transform to float slice: unable to convert value to float64: two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    l.Write([&](const MapAccessor& m) {
      auto edge = Transform(m, {{"TransformMatrix", identity}});
      auto accessor = *m.GetEdge("a", "b", "TRANSFORM");
      auto set = accessor.SetData("TransformMatrix", c.value);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().what(), c.error);
      auto matrix = edge->GetTransform();
      ASSERT_TRUE(matrix) << matrix.error().what();
      // The matrix from the first case must survive every refused set, in the typed edge as well
      // as in the data and the record.
      EXPECT_EQ(matrix->Slice(), identity);
      EXPECT_TRUE(accessor.GetData("TransformMatrix"));
      EXPECT_TRUE(accessor.MarshalJSON());
    });
    // The first case also adds the edge, which gives start, added and end. The later ones find it
    // there and see only start and end.
    EXPECT_EQ(l.Types().size(), c.name == std::string("text") ? 3u : 2u) << "a failed set is not announced";
  }
}

TEST_F(TransformEdgeTest, IntegersAreStoredAsDoublesAndOnlyGetTransformCountsThem) {
  l.Write([&](const MapAccessor& m) {
    // The sixteen values are four rows of four, so the translation is the last entry of the first
    // three rows: 2, 3 and 4.
    auto edge = Transform(m, {{"TransformMatrix", nlohmann::json::array({1, 0, 0, 2, 0, 1, 0, 3, 0, 0, 1, 4, 0, 0, 0, 1})}});
    auto stored = *m.GetEdge("a", "b", "TRANSFORM")->GetData("TransformMatrix");
    EXPECT_TRUE(stored[0].is_number_float());
    auto matrix = edge->GetTransform();
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->Translation().X, 2);
    EXPECT_EQ(matrix->Translation().Z, 4);
    // Twelve numbers are accepted when stored; the wrong count comes to light only when
    // GetTransform builds the matrix.
    EXPECT_TRUE(m.GetEdge("a", "b", "TRANSFORM")->SetData("TransformMatrix", Counting(12)));
    auto twelve = edge->GetTransform();
    ASSERT_FALSE(twelve);
    EXPECT_EQ(twelve.error().what(), "unable to create matrix4; expected 16 element slice");
  });
  // An edge may be built without a matrix, but a value under that name that is not a list fails
  // the construction.
  auto refused = NewTransformEdge({}, nullptr, "t", "TRANSFORM", {{"TransformMatrix", "oops"}}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "unable to convert transform to float slice: unable to extract slice from data");
}

TEST_F(TransformEdgeTest, SetTransformAnnouncesTheNewMatrixAndNoMatrixDoesNothing) {
  l.Write([&](const MapAccessor& m) {
    // Taking the events here drops the transaction start and the added edge, so the checks below
    // see only what SetTransform announces.
    auto edge = Transform(m);
    (void)l.Take();
    edge->SetTransform(Context::Background(), std::nullopt);
    EXPECT_TRUE(l.Take().empty());
    auto matrix = transform::NewMatrix4FromSlice(Counting(16));
    edge->SetTransform(Context::Background(), *matrix);
    auto events = l.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->EventType, "maps.EdgeDataChangedEvent");
    // The event carries the edge's data with the new matrix already in it.
    EXPECT_EQ(std::get<EdgeEventDetails>(events[0]->Details).Data.at("TransformMatrix"), nlohmann::json(Counting(16)));
    EXPECT_EQ(edge->GetTransform()->Slice(), Counting(16));
  });
}

TEST_F(TransformEdgeTest, AnotherKeyKeepsAnAbsentValue) {
  l.Write([&](const MapAccessor& m) {
    auto edge = Transform(m);
    auto accessor = *m.GetEdge("a", "b", "TRANSFORM");
    // Under a name other than the matrix, a transform edge stores null as a value: it can be read
    // back and is written to the record. A plain edge would drop the name.
    EXPECT_TRUE(accessor.SetData("note", nullptr));
    auto note = accessor.GetData("note");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->is_null());
    EXPECT_EQ(accessor.MarshalJSON().value_or(""),
              R"({"id":"TRANSFORM_a_to_b","type":"TRANSFORM","from":"a","to":"b","data":{"note":null}})");
    EXPECT_TRUE(accessor.SetExternalData("", nullptr)) << "a transform edge stores any reference";
    (void)edge;
  });
}

TEST_F(TransformEdgeTest, UnmarshalJSONWantsAMatrix) {
  auto edge = std::dynamic_pointer_cast<TransformEdge>(*NewTransformEdge({}, nullptr, "t", "TRANSFORM", {}, {}, {}));
  struct Case {
    const char* text;
    std::string error;
  };
  // The cases go one step deeper each time: no data at all, data without a matrix, and a matrix
  // with an element that is no number.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"t","type":"TRANSFORM"})", "nil data"},
           {R"({"id":"t","type":"TRANSFORM","data":{}})", "no transform data"},
           {R"({"id":"t","type":"TRANSFORM","data":{"TransformMatrix":[true]}})",
            "unable to convert value to float64: true"},
       }) {
    auto read = edge->UnmarshalJSON(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().what(), c.error);
  }
  // The edge that refused the three texts must still accept a good one and take over its id and
  // matrix.
  ASSERT_TRUE(edge->UnmarshalJSON(R"({"id":"u","type":"TRANSFORM","data":{"TransformMatrix":)" +
                                  nlohmann::json(Counting(16)).dump() + "}}"));
  EXPECT_EQ(edge->ID(), "u");
  EXPECT_EQ(edge->GetTransform()->Slice(), Counting(16));
}

}  // namespace
}  // namespace tarvo::graph

// The node, placed-node, edge, path, raster and traversal services of a
// dynamic map end to end on the agent harness: the map kind runs the map
// "lab", and every call goes in as the inward service router hands calls to
// the component.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/map/component.h"
#include "internal/maps/common/contracts.h"
#include "testing/agent_harness.h"
#include "internal/components/int/map/map_e2e_test_util.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::map {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

// Starts an agent for each test, has its map component run the dynamic map "lab", and gives the
// tests short ways to call the map's services and judge the answers. Start turns a service name
// into a request and opens the call, Collect drains it to its end, and Call joins the two. Ok,
// Failure and Records check the answers on top of that, and Transact, Edge and the tests go
// through them. Tests that need the graph, the pixel count or a running call reach past these
// helpers. Begin must have succeeded before any of them is used.
class NodeServicesEndToEnd : public ::testing::Test {
 protected:
  // Begin is apart from SetUp so that a derived fixture can start the same agent with settings of
  // its own. The macro makes a fatal assertion inside Begin end SetUp too, since such an assertion
  // returns only from the function it stands in.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Begin(json::object())); }

  // The given settings are kept and "dynamicMaps" is set beside them: {"maxExternalDataBytes": 8}
  // is pushed as {"maxExternalDataBytes": 8, "dynamicMaps": {"lab": {}}}. The settings go out as
  // version "1", so a test that pushes again has to count on from there.
  void Begin(const json& settings) {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    cache_ = dependency::Get<types::Paths>(agent_->context())->Cache();
    json map = {{"id", "map"}, {"enabled", true}, {"settings", settings}};
    map["settings"]["dynamicMaps"] = {{"lab", json::object()}};
    ASSERT_TRUE(agent_->PushSettings({map}, "1").has_value());
    // An accepted push does not mean that the map is running yet. The wait looks for a service of
    // "lab" itself, because the component can be found before its map has registered anything.
    ASSERT_TRUE(Eventually(
        [&] {
          auto host = testing::FindInstance<C>(agent_->context(), "map");
          return host != nullptr && host->GetCallableDefinition("dynamicMaps/lab/edges/set/data/fromMap").has_value();
        },
        kTestWait));
  }

  // A call in progress. The queue is null when the component refused the call, and ctx carries the
  // deadline that covers the call and the reading of its answers. Whoever holds an Open has to run
  // end: Collect does it, and a test that reads the queue itself does it by hand, also to play a
  // caller that gives up.
  struct Open {
    types::CallableResponseQueue queue;
    Context ctx;
    CancelFunc end;
  };
  // A call as the inward service router makes it, the query given on the
  // request's address.
  Open Start(const std::string& service, const json& payload, const types::QueryMap& query = {},
             std::chrono::milliseconds within = kTestWait) {
    // A missing component does not stop the helper here: the wait below is skipped for a null
    // host, the call becomes a failed result, and the check on the queue reports it under the
    // service's name.
    auto host = testing::FindInstance<C>(agent_->context(), "map");
    auto endpoint = std::make_shared<types::TarvoURI>();
    // A path of the map "lab" begins with "/"; any other is the component's own.
    const std::string topic = service.starts_with("/") ? "dynamicMaps/lab" + service : service;
    // The service "/nodes/add" becomes the topic "dynamicMaps/lab/nodes/add", while
    // "staticMaps/save" is used as it stands.
    endpoint->Path = {.Project = "p", .Callsign = "rover", .Component = "map", .Topic = topic};
    // The map registers its services one after another as it starts.
    EXPECT_TRUE(host == nullptr ||
                Eventually([&] { return host->GetCallableDefinition(topic).has_value(); }, kTestWait))
        << topic;
    if (!query.empty()) {
      endpoint->Query = query;
    }
    // The payload travels as JSON text, so a test that passes nullptr sends the four characters
    // "null" and not an empty body.
    auto request = std::make_shared<types::DefaultCallableRequest>(endpoint, payload.dump(), "tx",
                                                                   std::map<std::string, std::string>{}, time::Now());
    // One context serves both the handling of the call and the later reads, as it is handed back
    // in the Open. The time given as "within" therefore bounds the whole call up to its last
    // answer, not each answer.
    auto [ctx, end] = WithTimeout(agent_->context(), within);
    auto queue = host == nullptr ? Result<types::CallableResponseQueue>(Fail("no map component"))
                                 : host->HandleCall(ctx, request);
    EXPECT_TRUE(queue) << service;
    // After a refused call the queue is null, which Collect takes as a call without answers. A
    // test that reads the queue itself has to check it first.
    return {queue ? *queue : nullptr, ctx, end};
  }
  // Every response of the call but the progress messages.
  std::vector<types::CallableResponse> Collect(const Open& call) {
    std::vector<types::CallableResponse> out;
    // A receive fails both when the queue is closed and drained and when the context ends, so the
    // loop alone cannot tell a finished call from one that ran out of time.
    while (call.queue != nullptr) {
      auto response = call.queue->receive(call.ctx);
      if (!response) {
        break;
      }
      if (response->Status != types::CallableStatusProgress) {
        out.push_back(std::move(*response));
      }
    }
    // This has to be looked at before end is called, because end cancels the same context and
    // would make every call look late.
    EXPECT_FALSE(call.ctx.done()) << "the call did not end in time";
    call.end();
    return out;
  }
  std::vector<types::CallableResponse> Call(const std::string& service, const json& payload,
                                            const types::QueryMap& query = {},
                                            std::chrono::milliseconds within = kTestWait) {
    return Collect(Start(service, payload, query, within));
  }
  // The one answer of a call that succeeds.
  std::string Ok(const std::string& service, const json& payload, const types::QueryMap& query = {},
                 std::chrono::milliseconds within = kTestWait) {
    auto responses = Call(service, payload, query, within);
    EXPECT_EQ(responses.size(), 1u) << service << " " << payload.dump();
    // The count is an expectation and not an assertion, as a function that returns a value cannot
    // use the fatal kind. The early return keeps the code below from indexing an empty list. The
    // empty text it gives back is also what a successful change answers, so the failure shows in
    // the expectation above and not in the result.
    if (responses.size() != 1) {
      return "";
    }
    EXPECT_EQ(responses[0].Status, types::CallableStatusSuccess) << service << ": " << responses[0].Msg;
    return responses[0].Payload;
  }
  // The text of the one failed answer.
  std::string Failure(const std::string& service, const json& payload,
                      std::chrono::milliseconds within = kTestWait) {
    // Failures are asked for without a query. The answer's message is returned whole, so that
    // tests can compare the exact text or, where the end of it varies, just its beginning.
    auto responses = Call(service, payload, {}, within);
    EXPECT_EQ(responses.size(), 1u) << service << " " << payload.dump();
    if (responses.size() != 1) {
      return "";
    }
    EXPECT_EQ(responses[0].Status, types::CallableStatusFailed) << service << " " << payload.dump();
    return responses[0].Msg;
  }
  // The payloads of a query's records, parsed.
  std::vector<json> Records(const std::string& service, const json& payload) {
    // A query sends one answer for each record, so the number of answers is left to the caller.
    // Nothing found is a call that ends without an answer, and gives an empty list here rather
    // than a failure.
    std::vector<json> out;
    for (const auto& r : Call(service, payload)) {
      EXPECT_EQ(r.Status, types::CallableStatusSuccess) << service << ": " << r.Msg;
      out.push_back(json::parse(r.Payload));
    }
    return out;
  }
  // Sends the operations as one request and expects the empty answer of a change. AddNode, AddEdge
  // and Placed only build such operations; nothing reaches the map until they are passed on here.
  void Transact(const std::vector<json>& operations, std::chrono::milliseconds within = kTestWait) {
    EXPECT_EQ(Ok("/transact", {{"operations", json(operations)}}, {}, within), "");
  }
  static json AddNode(const std::string& id, const std::string& type, const json& data = json::object()) {
    return {{"type", "addNode"}, {"details", {{"id", id}, {"type", type}, {"data", data}}}};
  }
  // No id is given, so the map names the edge by its type and ends: type "T" from "a" to "b"
  // becomes "T_a_to_b". The tests look edges up by names built this way.
  static json AddEdge(const std::string& from, const std::string& to, const std::string& type,
                      const json& data = json::object()) {
    return {{"type", "addEdge"}, {"details", {{"from", from}, {"to", to}, {"type", type}, {"data", data}}}};
  }
  // The edge's own JSON.
  json Edge(const std::string& id) {
    // Gives a null value when there is no such edge, so Edge(id).is_object() serves as a test for
    // its existence. Reading a member through at() on that null throws and fails the test.
    auto records = Records("/edges/get", {{"ids", {id}}});
    return records.size() == 1 ? records[0].at("edge") : json();
  }
  // Counts the files in the directory where "lab" keeps its external data. Values with equal bytes
  // share a file, so this is the number of distinct contents and not of the keys that name them.
  // The iterator throws when the directory does not exist.
  std::size_t Snapshots() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(fs::path(cache_) / "map-resources" / "dynamic" / "lab")) {
      ++n;
    }
    return n;
  }

  // Owns the running agent for the length of one test. The cache path beside it is read once in
  // Begin and leads to the files that the tests inspect on disk.
  std::unique_ptr<AgentHarness> agent_;
  std::string cache_;
};

// Follows nodes through their whole life, and the later queries rest on what the earlier steps
// left: "a" of type T with merged data, "b" of type U, "n" made by an upsert, and one edge from
// "a" to "b".
TEST_F(NodeServicesEndToEnd, NodesAreAddedUpsertedQueriedAndDeleted) {
  EXPECT_EQ(Ok("/nodes/getTypes", nullptr), "[]");
  EXPECT_EQ(Ok("/nodes/add", {{"id", "a"}, {"type", "T"}, {"data", {{"keep", true}}}}), "");
  EXPECT_EQ(Ok("/nodes/add", {{"id", "b"}, {"type", "U"}}), "");
  struct Refusal {
    std::string service;
    json payload;
    std::string message;
  };
  // The node "a" exists with type T by now, which the duplicate and the type mismatch rely on. An
  // upsert may change a node's data but not its type. None of these calls may leave a node behind,
  // or the type query further down would list more than "a" and "n".
  const std::vector<Refusal> refusals = {
      {"/nodes/add", json::object(), "failed to add node; bad id"},
      {"/nodes/add", {{"type", "T"}}, "failed to add node; bad id"},
      {"/nodes/add", {{"id", "c"}}, "failed to add node; bad type"},
      {"/nodes/add", {{"id", "a"}, {"type", "T"}}, "failed to add node; err: already exists"},
      {"/nodes/upsert", {{"type", "T"}}, "failed to upsert node; bad id"},
      {"/nodes/upsert", {{"id", "a"}, {"type", "U"}}, "failed to upsert node; err: node already exists with different type"},
      {"/nodes/add", {{"id", 7}, {"type", "T"}}, "failed to unmarshal request; err: field 'id' must be a string, got number"},
      {"/nodes/delete", json::object(), "failed to delete node; bad id"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Failure(r.service, r.payload), r.message) << r.service << " " << r.payload.dump();
  }
  // An upsert merges: "a" was added with {"keep": true} and now gets {"k": 1}, and the query below
  // expects both keys.
  EXPECT_EQ(Ok("/nodes/upsert", {{"id", "a"}, {"type", "T"}, {"data", {{"k", 1}}}}), "");
  EXPECT_EQ(Ok("/nodes/upsert", {{"id", "n"}, {"type", "T"}}), "") << "an upsert of a new id adds it";
  Transact({AddEdge("a", "b", "link")});

  // By id: the full node by default, an id twice gives it twice, a missing
  // one nothing; the short forms without data.
  auto full = Records("/nodes/get", {{"ids", {"a", "ghost", "a"}}});
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0], full[1]);
  EXPECT_EQ(full[0]["node"]["data"], json({{"keep", true}, {"k", 1}}));
  EXPECT_EQ(full[0]["node"]["id"], "a");
  EXPECT_EQ(Records("/nodes/get", {{"ids", {"a"}}, {"reportData", false}}),
            std::vector<json>{json::parse(R"({"node":{"id":"a","type":"T","edges":{"link_a_to_b":{}}}})")});
  EXPECT_TRUE(Records("/nodes/get", {{"ids", {"ghost"}}}).empty());
  EXPECT_TRUE(Records("/nodes/get", json::object()).empty());
  // By type: the short form by default; no types, no node.
  auto byType = Records("/nodes/get/byType", {{"types", {"T"}}});
  std::set<std::string> ids;
  for (const auto& r : byType) {
    // Two members are the id and the type. The edge of "a" is left out of this short form as well,
    // although the query by id lists it even without data.
    EXPECT_EQ(r["node"].size(), 2u) << r.dump();
    ids.insert(r["node"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "n"}));
  EXPECT_TRUE(Records("/nodes/get/byType", json::object()).empty());
  // "get" hands its modes to the same queries.
  EXPECT_EQ(Records("/get", {{"mode", "nodesByID"}, {"ids", {"a"}}}), std::vector<json>{full[0]});
  EXPECT_EQ(Records("/get", {{"mode", "nodesByType"}, {"types", {"U"}}}),
            std::vector<json>{json::parse(R"({"node":{"id":"b","type":"U"}})")});
  // The types are compared as an array, so their order counts too: T before U.
  EXPECT_EQ(json::parse(Ok("/nodes/getTypes", nullptr)), json({"T", "U"}));

  // Deleting a missing node succeeds; deleting a node takes its edges.
  EXPECT_EQ(Ok("/nodes/delete", {{"id", "ghost"}}), "");
  // "b" is the end that the edge points to, so this shows that a node takes its incoming edges
  // along.
  EXPECT_EQ(Ok("/nodes/delete", {{"id", "b"}}), "");
  EXPECT_TRUE(Records("/edges/get", {{"ids", {"link_a_to_b"}}}).empty());
  EXPECT_TRUE(Records("/nodes/get", {{"ids", {"b"}}}).empty());
}

// Edges are told apart by id, and an id that is not given is derived from type and ends. The steps
// build on one another: "T_a_to_b" is added first, then "e1" is laid beside it, and the queries
// expect exactly these two.
TEST_F(NodeServicesEndToEnd, EdgesAreAddedUpsertedQueriedAndDeleted) {
  EXPECT_EQ(Ok("/edges/getTypes", nullptr), "[]");
  Transact({AddNode("a", "place"), AddNode("b", "place")});
  EXPECT_EQ(Ok("/edges/add", {{"type", "T"}, {"from", "a"}, {"to", "b"}, {"data", {{"keep", 1}}}}), "");
  struct Refusal {
    std::string service;
    json payload;
    std::string message;
  };
  // Adding refuses a second edge of the same type between the same ends even under the new id
  // "e1", while the upsert below accepts that id. The type of an existing edge is fixed:
  // "T_a_to_b" cannot be upserted as V.
  const std::vector<Refusal> refusals = {
      {"/edges/add", {{"from", "a"}, {"to", "b"}}, "failed to add edge; bad type"},
      {"/edges/upsert", {{"from", "a"}, {"to", "b"}}, "failed to upsert edge; bad type"},
      {"/edges/add", {{"type", "T"}, {"from", "a"}, {"to", "b"}}, "failed to add edge; err: edge already exists"},
      {"/edges/add", {{"id", "e1"}, {"type", "T"}, {"from", "a"}, {"to", "b"}},
       "failed to add edge; err: edge already exists"},
      {"/edges/add", {{"type", "T"}, {"from", "ghost"}, {"to", "b"}},
       "failed to add edge; err: from node doesn't exist: no such node"},
      {"/edges/add", {{"type", "T"}, {"from", "a"}, {"to", "ghost"}},
       "failed to add edge; err: to node doesn't exist: no such node"},
      {"/edges/upsert", {{"id", "T_a_to_b"}, {"type", "V"}, {"from", "a"}, {"to", "b"}},
       "failed to upsert edge; err: edge already exists with different type"},
      {"/edges/delete", json::object(), "failed to delete edge; bad id"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Failure(r.service, r.payload), r.message) << r.service << " " << r.payload.dump();
  }
  // An upsert with an explicit id adds a second edge beside the first; one
  // of an existing edge sets the keys it names and keeps the ends.
  EXPECT_EQ(Ok("/edges/upsert", {{"id", "e1"}, {"type", "T"}, {"from", "a"}, {"to", "b"}}), "");
  // Without an id the upsert finds "T_a_to_b" by its derived name, so {"k": 2} joins the {"keep":
  // 1} that is there already.
  EXPECT_EQ(Ok("/edges/upsert", {{"type", "T"}, {"from", "a"}, {"to", "b"}, {"data", {{"k", 2}}}}), "");
  // The ends are swapped on purpose. The call succeeds, yet the record of "e1" read below still
  // runs from "a" to "b".
  EXPECT_EQ(Ok("/edges/upsert", {{"id", "e1"}, {"type", "T"}, {"from", "b"}, {"to", "a"}}), "");
  const json edge = Edge("T_a_to_b");
  EXPECT_EQ(edge["data"], json({{"keep", 1}, {"k", 2}}));
  EXPECT_EQ(Records("/edges/get", {{"ids", {"e1"}}, {"reportData", false}}),
            std::vector<json>{json::parse(R"({"edge":{"id":"e1","type":"T","to":"b","from":"a"}})")});
  EXPECT_TRUE(Records("/edges/get", {{"ids", {"ghost"}}}).empty());
  EXPECT_TRUE(Records("/edges/get/byType", json::object()).empty());
  // By type the edges come with their data unless asked otherwise.
  auto byType = Records("/edges/get/byType", {{"types", {"T"}}});
  ASSERT_EQ(byType.size(), 2u);
  for (const auto& r : byType) {
    // "e1" was never given data and its record may come without the member, so it is let off. The
    // other edge has to show its data without being asked to.
    EXPECT_TRUE(r["edge"].contains("data") || r["edge"]["id"] == "e1") << r.dump();
  }
  EXPECT_EQ(Records("/get", {{"mode", "edgesByType"}, {"types", {"T"}}, {"reportData", false}}).size(), 2u);
  const std::vector<json> byID = {json{{"edge", edge}}};
  EXPECT_EQ(Records("/get", {{"mode", "edgesByID"}, {"ids", {"T_a_to_b"}}}), byID);
  // Two edges of type T give the type once.
  EXPECT_EQ(json::parse(Ok("/edges/getTypes", nullptr)), json({"T"}));
  EXPECT_EQ(Ok("/edges/delete", {{"id", "ghost"}}), "");
  EXPECT_EQ(Ok("/edges/delete", {{"id", "e1"}}), "");
  EXPECT_TRUE(Records("/edges/get", {{"ids", {"e1"}}}).empty());
}

// The data services of both kinds: each case runs on the node "a" and on
// the edge "T_a_to_b".
TEST_F(NodeServicesEndToEnd, DataByKeyAndFromMapOnNodesAndEdges) {
  // Nodes and edges start with the same two keys, so one set of expectations fits both. Each round
  // of the loop carries the service prefix, the word used in the messages and the id, and changes
  // its own element only.
  Transact({AddNode("a", "place", {{"k", "v"}, {"other", 1}}), AddNode("b", "place"),
            AddEdge("a", "b", "T", {{"k", "v"}, {"other", 1}})});
  for (const auto& [kinds, kind, id] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/nodes", "node", "a"}, {"/edges", "edge", "T_a_to_b"}}) {
    SCOPED_TRACE(kind);
    // The value comes back as JSON text, so the string v is answered with its quotes.
    EXPECT_EQ(Ok(kinds + "/get/data/byKey", {{"id", id}, {"key", "k"}}), R"("v")");
    EXPECT_EQ(Failure(kinds + "/get/data/byKey", {{"id", id}, {"key", "none"}}),
              "failed to get " + kind + " data; err: no such key");
    EXPECT_EQ(Failure(kinds + "/get/data/byKey", {{"id", "ghost"}, {"key", "k"}}),
              "failed to get " + kind + " data; err: failed to get " + kind + ": ghost: no such " + kind);
    EXPECT_EQ(Failure(kinds + "/get/data/byKey", {{"key", "k"}}), R"(missing "id" in request)");
    EXPECT_EQ(Failure(kinds + "/set/data/byKey", {{"id", id}}), R"(missing "key" in request)");
    EXPECT_EQ(Ok(kinds + "/set/data/byKey", {{"id", id}, {"key", "n"}, {"value", {{"deep", {1, 2}}}}}), "");
    EXPECT_EQ(json::parse(Ok(kinds + "/get/data/byKey", {{"id", id}, {"key", "n"}})), json({{"deep", {1, 2}}}));
    // Null removes the key.
    EXPECT_EQ(Ok(kinds + "/set/data/byKey", {{"id", id}, {"key", "k"}, {"value", nullptr}}), "");
    EXPECT_EQ(Failure(kinds + "/get/data/byKey", {{"id", id}, {"key", "k"}}),
              "failed to get " + kind + " data; err: no such key");
    // From a map: no value changes nothing, a value sets only its keys.
    EXPECT_EQ(Ok(kinds + "/set/data/fromMap", {{"id", id}}), "");
    EXPECT_EQ(Ok(kinds + "/set/data/fromMap", {{"id", id}, {"value", {{"m", true}}}}), "");
    EXPECT_EQ(Ok(kinds + "/get/data/byKey", {{"id", id}, {"key", "other"}}), "1");
    EXPECT_EQ(Ok(kinds + "/get/data/byKey", {{"id", id}, {"key", "m"}}), "true");
    // Even without a value, which would change nothing, the element has to exist: the call on
    // "ghost" fails instead of passing as an empty change.
    EXPECT_EQ(Failure(kinds + "/set/data/fromMap", {{"id", "ghost"}}),
              "failed to set " + kind + " data from map; err: failed to get " + kind + ": ghost: no such " + kind);
    EXPECT_EQ(Failure(kinds + "/set/data/fromMap", {{"id", id}, {"value", 3}}),
              "failed to unmarshal request; err: field 'value' must be an object, got number");
  }
}

// External data is sent in base64 and kept as plain bytes. What a reader gets depends on whether
// those bytes are JSON and on the "enc" of the query, so one value of each sort is stored on a
// node and on an edge.
TEST_F(NodeServicesEndToEnd, ExternalDataIsStoredAndReadInTheCallersCodec) {
  Transact({AddNode("a", "place"), AddNode("b", "place"), AddEdge("a", "b", "T")});
  // The length takes in the literal's closing zero byte: nine characters of text, two escaped
  // bytes and the zero make 12. The value thus holds a zero inside and a 0xff, which occurs in no
  // UTF-8 text, and would be damaged by any handling as a C string or as JSON text.
  const std::string bytes = std::string("not json \x01\xff", 12);
  const std::string jsonBytes = R"({"x":[1,2]})";
  for (const auto& [kinds, kind, id] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/nodes", "node", "a"}, {"/edges", "edge", "T_a_to_b"}}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Ok(kinds + "/set/externalData/byKey", {{"id", id}, {"key", "blob"}, {"value", strings::Base64Encode(bytes)}}),
              "");
    EXPECT_EQ(Ok(kinds + "/set/externalData/byKey",
                 {{"id", id}, {"key", "doc"}, {"value", strings::Base64Encode(jsonBytes)}}),
              "");
    // Bytes that are not JSON come back as one JSON string of their base64,
    // or unchanged under "enc=RAW" in any case; JSON comes back as it is.
    EXPECT_EQ(Ok(kinds + "/get/externalData/byKey", {{"id", id}, {"key", "blob"}}),
              json(strings::Base64Encode(bytes)).dump());
    // The query value is written in lower case here to show that case does not count. The answer
    // is then the bare bytes and not JSON, so it is compared without parsing.
    EXPECT_EQ(Ok(kinds + "/get/externalData/byKey", {{"id", id}, {"key", "blob"}}, {{"enc", {"raw"}}}), bytes);
    EXPECT_EQ(Ok(kinds + "/get/externalData/byKey", {{"id", id}, {"key", "doc"}}), jsonBytes);
    EXPECT_EQ(Failure(kinds + "/get/externalData/byKey", {{"id", id}, {"key", "none"}}),
              "failed to get " + kind + " external data hash; err: failed to get " + kind +
                  " external data: none: no such key");
  }
  // These messages call the missing field "nodeID" and "edgeID", although the request names it
  // "id" for both.
  EXPECT_EQ(Failure("/nodes/get/externalData/byKey", json::object()), R"(missing "nodeID" in request)");
  EXPECT_EQ(Failure("/edges/get/externalData/byKey", json::object()), R"(missing "edgeID" in request)");
  EXPECT_EQ(Failure("/edges/get/externalData/byKey", {{"id", "e"}}), R"(missing "key" in request)");
  // Four values were stored, two on the node and two on the edge, but they hold just two distinct
  // contents.
  EXPECT_EQ(Snapshots(), 2u) << "equal bytes share one file";

  // A failed set leaves no file behind.
  const std::string other = strings::Base64Encode("other bytes");
  EXPECT_EQ(Failure("/nodes/set/externalData/byKey", {{"id", "ghost"}, {"key", "k"}, {"value", other}}),
            "failed to set node external data; err: failed to get node: ghost: no such node");
  EXPECT_EQ(Failure("/edges/set/externalData/byKey", {{"id", "ghost"}, {"key", "k"}, {"value", other}}),
            "failed to set edge external data; err: failed to get edge: ghost: no such edge");
  // Only the beginning is compared, as the text after it comes from the decoder. rfind with
  // position 0 can match nowhere but at the start, so a result of 0 means "begins with".
  EXPECT_EQ(Failure("/nodes/set/externalData/byKey", {{"id", "a"}, {"key", "k"}, {"value", "b3RoZXI"}})
                .rfind("failed to decode base64 value; err: ", 0),
            0u)
      << "padding is required";
  EXPECT_EQ(Snapshots(), 2u);
}

// External data lives in files of the map's directory named by their bytes:
// a file goes once nothing in the map names it, whichever change let go of
// it, and stays while another node or edge names the same bytes.
TEST_F(NodeServicesEndToEnd, ExternalDataNothingNamesLeavesTheDisk) {
  // The edges are laid so that each way of letting go of a file can be tried: "T_a_to_b" is
  // deleted by itself, and "T_b_to_c" disappears together with its node "c".
  Transact({AddNode("a", "place"), AddNode("b", "place"), AddNode("c", "place"), AddEdge("a", "b", "T"),
            AddEdge("b", "c", "T")});
  const auto set = [&](const std::string& kinds, const std::string& id, const std::string& key,
                       const std::string& bytes) {
    return Ok(kinds + "/set/externalData/byKey", {{"id", id}, {"key", key}, {"value", strings::Base64Encode(bytes)}});
  };
  // Twelve replacements of one key leave the last value's file alone.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(set("/nodes", "a", "k", fmt::format("value {}", i)), "");
  }
  // The values "value 0" to "value 11" differ, so each had a file of its own. A single file left
  // over means that eleven were removed on the way.
  EXPECT_EQ(Snapshots(), 1u) << "each replacement takes the file it replaced";
  EXPECT_EQ(Ok("/nodes/get/externalData/byKey", {{"id", "a"}, {"key", "k"}}, {{"enc", {"raw"}}}), "value 11");

  // One change and the number of files expected after it. The steps share one map and must run in
  // the order given.
  struct Step {
    const char* what;
    std::function<void()> call;
    std::size_t files;
  };
  // The files after each step are: "value 11"; the same one, shared; "value 11" and "mine";
  // "mine"; "mine" and "shared"; those two and "edge bytes"; "shared" and "edge bytes"; "shared";
  // none. Moving or dropping a step changes the counts of those that follow.
  for (const Step& step : std::vector<Step>{
           {"an edge names a's bytes too: one file for both",
            [&] { EXPECT_EQ(set("/edges", "T_a_to_b", "k", "value 11"), ""); }, 1},
           {"a's key replaced: the edge still names the old file",
            [&] { EXPECT_EQ(set("/nodes", "a", "k", "mine"), ""); }, 2},
           {"the edge deleted: its file goes, a's stays",
            [&] { EXPECT_EQ(Ok("/edges/delete", {{"id", "T_a_to_b"}}), ""); }, 1},
           {"two keys of b name one file", [&] {
              // Two keys of a single node name the same bytes, so sharing is shown within a node
              // as well as between a node and an edge.
              EXPECT_EQ(set("/nodes", "b", "one", "shared"), "");
              EXPECT_EQ(set("/nodes", "b", "two", "shared"), "");
            }, 2},
           {"an edge of c with bytes of its own", [&] { EXPECT_EQ(set("/edges", "T_b_to_c", "k", "edge bytes"), ""); },
            3},
           {"a deleted: its file goes", [&] { EXPECT_EQ(Ok("/nodes/delete", {{"id", "a"}}), ""); }, 2},
           {"c deleted in a transaction: its edge's file goes with the edge", [&] {
              Transact({{{"type", "deleteNode"}, {"details", {{"id", "c"}}}}});
            }, 1},
           {"b named again with the same bytes, then the map cleared by a transaction", [&] {
              // A third key on the same bytes adds no file. Clearing the map has to let go of all
              // three names at once before the file may go.
              EXPECT_EQ(set("/nodes", "b", "three", "shared"), "");
              Transact({{{"type", "clear"}}});
            }, 0},
       }) {
    SCOPED_TRACE(step.what);
    step.call();
    EXPECT_EQ(Snapshots(), step.files);
  }

  // The map's clearing service empties the directory as before.
  Transact({AddNode("d", "place")});
  // The file must be there first, or the empty directory after the clear would prove nothing.
  ASSERT_EQ(set("/nodes", "d", "k", "bytes of d"), "");
  EXPECT_EQ(Snapshots(), 1u);
  EXPECT_EQ(Ok("/clear", nullptr), "");
  EXPECT_EQ(Snapshots(), 0u);
}

// The bound on stored external data is a setting.
class BoundedExternalData : public NodeServicesEndToEnd {
 protected:
  // Eight bytes are few enough for a test to stand exactly on the bound and one byte above it.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Begin({{"maxExternalDataBytes", 8}})); }
};

TEST_F(BoundedExternalData, AValueAboveTheBoundWritesNothing) {
  Transact({AddNode("a", "place")});
  // The bound is inclusive and counts the decoded bytes: "12345678" is stored, although its base64
  // text is 12 characters long.
  EXPECT_EQ(Ok("/nodes/set/externalData/byKey", {{"id", "a"}, {"key", "k"}, {"value", strings::Base64Encode("12345678")}}),
            "");
  EXPECT_EQ(Failure("/nodes/set/externalData/byKey",
                    {{"id", "a"}, {"key", "k"}, {"value", strings::Base64Encode("123456789")}}),
            "failed to decode base64 value; err: value larger than 8 bytes");
  // A value far above the bound gets the same message as one a single byte above it, so the text
  // never depends on the size that was sent.
  EXPECT_EQ(Failure("/nodes/set/externalData/byKey",
                    {{"id", "a"}, {"key", "k"}, {"value", strings::Base64Encode(std::string(4096, 'x'))}}),
            "failed to decode base64 value; err: value larger than 8 bytes");
  // The one file is the accepted value's. The key "k" was written to three times, and the two
  // refusals neither added a file nor removed the one in place.
  EXPECT_EQ(Snapshots(), 1u);
}

// A voxel layer whose voxels live in snapshot files keeps only the files its
// map refers to: a frame that replaces a snapshot takes the old file away,
// unless another node still names it.
TEST_F(NodeServicesEndToEnd, AReplacedVoxelSnapshotLeavesTheDisk) {
  // Both layers get the same configuration. The later part needs this, as the same point has to
  // give the same stored bytes in "v" and in "w" for them to share a file.
  const json cfg = {{"octreeDepth", 4}, {"octreeResolution", 0.5}, {"refreshOctree", false}};
  Transact({AddNode("v", "voxels.external.v1", {{"cfg", cfg}}), AddNode("w", "voxels.external.v1", {{"cfg", cfg}})});
  auto host = testing::FindInstance<C>(agent_->context(), "map");
  ASSERT_NE(host, nullptr);
  // Frames are put into the layer directly on the graph, while the hash is read back through the
  // node service.
  auto graph = host->DynamicMaps().at("lab")->Map();
  // Puts a frame of one point at (x, 0, 0) into the layer, inside a write of the map. The inner
  // function returns a status, so it uses expectations and guards the pointer itself; a wrong id
  // then shows as a failed check instead of a crash.
  const auto frame = [&](const std::string& id, double x) {
    ASSERT_TRUE(graph->ReadWrite(agent_->context(), [&](const Context& ctx, graph::MapAccessor m) -> Status {
      auto node = m.GetNode(id);
      EXPECT_TRUE(node);
      auto* layer = node ? dynamic_cast<maps::PointIngestor*>(node->Raw().get()) : nullptr;
      EXPECT_NE(layer, nullptr);
      if (layer != nullptr) {
        maps::Point p;
        p.SetLocation(x, 0, 0);
        layer->InsertFrame(ctx, *maps::CompileIngestionMessage({p}, "f"));
      }
      return ::tarvo::Ok();
    }));
  };
  // The hash that the node reports for its voxels is also the name of the snapshot's file, which
  // is how the checks below find it on disk.
  const auto hash = [&](const std::string& id) {
    auto records = Records("/nodes/get", {{"ids", {id}}});
    return records.size() == 1 ? records[0]["node"]["externalData"]["voxelData"].value("hash", "") : "";
  };
  const fs::path dir = fs::path(cache_) / "map-resources" / "dynamic" / "lab";

  frame("v", 1);
  const std::string first = hash("v");
  ASSERT_EQ(first.size(), 32u);
  EXPECT_TRUE(fs::exists(dir / first));
  // Four more frames, at x = 2, 3, 4 and 5, follow the first at x = 1. The loop steps a double,
  // which is exact for whole numbers this small.
  for (double x = 2; x <= 5; ++x) {
    frame("v", x);
  }
  const std::string last = hash("v");
  EXPECT_NE(last, first);
  EXPECT_FALSE(fs::exists(dir / first)) << "the first frame's snapshot is replaced";
  EXPECT_TRUE(fs::exists(dir / last));
  EXPECT_EQ(Snapshots(), 1u) << "five frames leave one file";

  // Two layers with the same voxels share a file: replacing one keeps it.
  frame("w", 5);
  // "v" has seen five frames and "w" only the one at x = 5, yet their hashes agree: a frame
  // replaces what the layer held and does not add to it. It is asserted because the rest makes
  // sense only when the file is shared.
  ASSERT_EQ(hash("w"), last);
  frame("v", 1);
  EXPECT_TRUE(fs::exists(dir / last)) << "w still refers to it";
  EXPECT_TRUE(fs::exists(dir / hash("v")));
  // One file is the snapshot that "w" still names, the other the new one of "v".
  EXPECT_EQ(Snapshots(), 2u);
}

// The pixels the raster layers of one map hold together are bounded by a
// setting: a configuration, an image or a new tile that would pass it is
// refused before anything is allocated, and what a layer gives up is room
// again.
class BoundedPixels : public NodeServicesEndToEnd {
 protected:
  // The bound is 1,048,576 bytes, which an RGBA image of 512 x 512 pixels fills exactly at four
  // bytes a pixel.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Begin({{"maxPixelBytes", 1 << 20}})); }
  // Reads the map's own count of the pixel bytes its layers hold. A missing component gives 0,
  // which none of the expected values equals, so the checks fail without a crash.
  std::uint64_t Used() {
    auto host = testing::FindInstance<C>(agent_->context(), "map");
    return host == nullptr ? 0 : host->DynamicMaps().at("lab")->Pixels().Used();
  }
  // With a resolution of 1 the image is w by h pixels, so its size follows from the arguments: w *
  // h * 4 bytes for "rgba" and w * h for "gray8".
  static json Config(int w, int h, const std::string& pixelFormat) {
    return {{"resolutionX", 1}, {"minX", 0}, {"maxX", w}, {"minY", 0}, {"maxY", h},
            {"pixelFormat", pixelFormat}, {"imageFormat", "png"}};
  }
};

// The layers draw on one count, and the test follows it from step to step: filled by "a", partly
// given back, taken up by tiles, and filled again once "a" is deleted. Each expected number
// depends on all the changes before it.
TEST_F(BoundedPixels, ALayerPastTheMapsBoundIsRefusedBeforeItIsAllocated) {
  const std::string past = "raster layers of the map would hold ";
  Transact({AddNode("a", "raster.v1"), AddNode("b", "raster.v1"), AddNode("t", "raster.tiler.v1")});
  EXPECT_EQ(Ok("/raster/set/config", {{"id", "a"}, {"config", Config(512, 512, "rgba")}}), "");
  EXPECT_EQ(Used(), 1u << 20) << "exactly the bound";
  // A single grey pixel is one byte more than what "a" holds already, 1048576 + 1. This shows that
  // the bound is on the map's layers together and not on each image.
  EXPECT_EQ(Failure("/raster/set/config", {{"id", "b"}, {"config", Config(1, 1, "gray8")}}),
            "failed to set raster config: failed to allocate image buffer after config change: " + past +
                "1048577 bytes of pixels, more than the map's bound of 1048576");
  // Far past the bound, and past what one image may be: refused alike.
  EXPECT_NE(Failure("/raster/set/config", {{"id", "b"}, {"config", Config(11585, 11585, "rgba")}}).find(past),
            std::string::npos);
  // A layer can also bring its configuration along when it is added. This one asks for 8192 * 8192
  // * 4 bytes, which is 256 MiB, and has to be refused on this way in as well.
  auto added = Call("/transact", {{"operations", {AddNode("c", "raster.v1", {{"cfg", Config(8192, 8192, "rgba")}})}}});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].Msg.find(past), std::string::npos) << added[0].Msg;
  EXPECT_EQ(Used(), 1u << 20);

  // A smaller image gives room back; the tiler's tiles are charged too.
  EXPECT_EQ(Ok("/raster/set/config", {{"id", "a"}, {"config", Config(256, 512, "gray8")}}), "");
  // 256 * 512 pixels of one byte each make 131,072 bytes. The old image of 1 MiB must no longer be
  // counted beside the new one.
  EXPECT_EQ(Used(), 128u << 10);
  EXPECT_EQ(Ok("/raster/set/config", {{"id", "t"}, {"config", {{"resolutionX", 1}, {"tileWidth", 256}, {"tileHeight", 256}}}}), "");
  // The pixels 0, 256 and 512 are the first columns of three neighbouring tiles, so each write has
  // to make a new tile.
  for (int tile = 0; tile < 3; ++tile) {
    EXPECT_EQ(Ok("/raster/set/pixel", {{"id", "t"}, {"px", tile * 256}, {"py", 0}, {"value", "red"}}), "") << tile;
  }
  // A tile takes 256 * 256 * 4 = 262,144 bytes. Three of them and the 131,072 of "a" make 917,504,
  // so 131,072 are left, which is too little for a fourth tile.
  EXPECT_EQ(Used(), (128u << 10) + 3 * (256u << 10));
  const std::string refused = Failure("/raster/set/pixel", {{"id", "t"}, {"px", 3 * 256}, {"py", 0}, {"value", "red"}});
  EXPECT_EQ(refused.rfind("failed to set pixel: failed to get or create tile for SetPixel: ", 0), 0u) << refused;
  EXPECT_NE(refused.find(past), std::string::npos) << refused;
  // A tile is a node of its own, named after the tiler and the tile's place in the grid: pixel 768
  // falls into tile 3:0. The refused write must not leave such a node behind without its pixels.
  EXPECT_TRUE(Records("/nodes/get", {{"ids", {"t_tile_3:0"}}}).empty()) << "no tile was made";

  // A deleted layer's pixels are room again.
  EXPECT_EQ(Ok("/nodes/delete", {{"id", "a"}}), "");
  EXPECT_EQ(Used(), 3 * (256u << 10));
  // The same write that was refused now fits to the byte, as four tiles of 262,144 bytes are
  // exactly the bound.
  EXPECT_EQ(Ok("/raster/set/pixel", {{"id", "t"}, {"px", 3 * 256}, {"py", 0}, {"value", "red"}}), "");
  EXPECT_EQ(Used(), 1u << 20);
}

// The "TransformMatrix" of an edge, as numbers.
std::vector<double> Matrix(const json& edge) { return edge.at("data").at("TransformMatrix").get<std::vector<double>>(); }

// A transformable node is added together with a TRANSFORM edge from its frame. The cases show
// which matrix each form of the transform becomes, the refusals that nothing is added on a
// mistake, and the upserts what happens to edges that exist already.
TEST_F(NodeServicesEndToEnd, TransformableNodesHangUnderTheirFrames) {
  Transact({AddNode("f", "FRAME"), AddNode("g", "FRAME")});
  // The matrices are written row by row, so the translation (1, 2, 3) stands at the positions 3, 7
  // and 11, and the last row is 0, 0, 0, 1.
  const std::vector<double> moved = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
  const std::vector<double> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const json translation = {{"x", 1}, {"y", 2}, {"z", 3}};
  struct Case {
    std::string id;
    json transform;
    std::vector<double> matrix;
  };
  // Rotations need not have unit length: {"w": 2} counts as no turn, with the components left out
  // taken as 0. A quaternion of zeros has no direction and also gives no turn. "half" with z = w =
  // 1 is a quarter turn about z. "huge" is a quarter turn about x, whose squares of 1e600 would
  // overflow a double if the length were computed directly.
  const std::vector<Case> cases = {
      {"unit", {{"translation", translation}, {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}, moved},
      {"scaled", {{"translation", translation}, {"rotation", {{"w", 2}}}}, moved},
      {"zero", {{"translation", translation}, {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}}}, moved},
      {"none", nullptr, identity},
      {"half", {{"rotation", {{"z", 1}, {"w", 1}}}}, {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      // Too large to square, yet a rotation all the same.
      {"huge", {{"rotation", {{"x", 1e300}, {"w", 1e300}}}}, {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Ok("/nodes/add/transformable", {{"id", c.id}, {"frame", "f"}, {"transform", c.transform}}), "");
    const auto m = Matrix(Edge("TRANSFORM_f_to_" + c.id));
    ASSERT_EQ(m.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
      // The quarter turns go through a division by a square root and need not give exact zeros and
      // ones, hence the small tolerance.
      EXPECT_NEAR(m[i], c.matrix[i], 1e-12) << i;
    }
  }
  // The requests named no type, so this is the default one for such nodes.
  EXPECT_EQ(Records("/nodes/get", {{"ids", {"unit"}}, {"reportEdges", false}})[0]["node"]["type"], "FRAME");

  const json transform = {{"translation", translation}};
  struct Refusal {
    std::string service;
    json payload;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"/nodes/add/transformable", {{"frame", "f"}}, "failed to add node; bad id"},
      {"/nodes/upsert/transformable", {{"frame", "f"}}, "failed to upsert node; bad id"},
      {"/nodes/add/transformable", {{"id", "x"}, {"frame", "ghost"}},
       "failed to add node; err: parent frame doesn't exist: no such node"},
      {"/nodes/add/transformable", {{"id", "unit"}, {"frame", "f"}}, "failed to add node; err: already exists"},
      {"/nodes/add/transformable", {{"id", "x"}, {"frame", "f"}, {"transform", {{"translation", {{"x", "1"}}}}}},
       "failed to unmarshal request; err: field 'x' must be a number, got string"},
      {"/nodes/add/transformable", {{"id", "x"}, {"frame", "f"}, {"transform", {{"rotation", 1}}}},
       "failed to unmarshal request; err: field 'rotation' must be an object, got number"},
      {"/nodes/upsert/transformable", {{"id", "unit"}, {"type", "OTHER"}, {"frame", "f"}},
       "failed to upsert node; err: node already exists with different type"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Failure(r.service, r.payload), r.message) << r.service << " " << r.payload.dump();
  }
  // Several of the refused requests would have added "x". One of them failed because of its frame,
  // which shows that the node does not stay when its parent is missing.
  EXPECT_TRUE(Records("/nodes/get", {{"ids", {"x"}}}).empty());

  // An upsert replaces only the matrix of the edge from its frame; a new
  // frame adds a second edge.
  EXPECT_EQ(Ok("/edges/set/data/byKey", {{"id", "TRANSFORM_f_to_none"}, {"key", "note"}, {"value", "kept"}}), "");
  EXPECT_EQ(Ok("/nodes/upsert/transformable",
                {{"id", "none"}, {"frame", "f"}, {"transform", transform}, {"data", {{"k", 1}}}}),
            "");
  const json replaced = Edge("TRANSFORM_f_to_none");
  EXPECT_EQ(Matrix(replaced), moved);
  EXPECT_EQ(replaced["data"]["note"], "kept");
  // No transform is given, so the edge from "g" starts as the identity. The edge from "f" keeps
  // its matrix, and the node then hangs under both frames.
  EXPECT_EQ(Ok("/nodes/upsert/transformable", {{"id", "none"}, {"frame", "g"}}), "");
  EXPECT_EQ(Matrix(Edge("TRANSFORM_g_to_none")), identity);
  EXPECT_EQ(Matrix(Edge("TRANSFORM_f_to_none")), moved);
  EXPECT_EQ(Ok("/nodes/upsert/transformable", {{"id", "new"}, {"frame", "g"}, {"transform", transform}}), "");
  EXPECT_EQ(Matrix(Edge("TRANSFORM_g_to_new")), moved);
}

// A colocated node always gets a TRANSFORM edge from the node it relates to, and a second edge
// when a different type is asked for.
TEST_F(NodeServicesEndToEnd, ColocatedNodesAreTiedToTheirRelatedNode) {
  Transact({AddNode("a", "place")});
  EXPECT_EQ(Ok("/nodes/add/colocated", {{"id", "b"}, {"nodeType", "T"}, {"relatesTo", "a"}, {"edgeType", "near"},
                                        {"edgeData", {{"keep", 1}}}}),
            "");
  // The transform edge carries no matrix here: the two nodes are in the same place, so there is
  // nothing to state. A missing "data" is read as an empty object to cover both forms.
  EXPECT_FALSE(Edge("TRANSFORM_a_to_b").value("data", json::object()).contains("TransformMatrix"));
  EXPECT_EQ(Edge("near_a_to_b")["data"], json({{"keep", 1}}));
  // Naming TRANSFORM, or no type at all, must not lead to a second edge. The node lists its
  // incoming edges too, so comparing them as a whole shows that there is just the one.
  for (const std::string type : {"TRANSFORM", ""}) {
    SCOPED_TRACE(type);
    const std::string id = "only" + type;
    EXPECT_EQ(Ok("/nodes/add/colocated", {{"id", id}, {"nodeType", "T"}, {"relatesTo", "a"}, {"edgeType", type}}), "");
    auto node = Records("/nodes/get", {{"ids", {id}}, {"reportData", false}});
    ASSERT_EQ(node.size(), 1u);
    EXPECT_EQ(node[0]["node"]["edges"], json({{"TRANSFORM_a_to_" + id, json::object()}}));
  }
  const std::vector<std::pair<json, std::string>> refusals = {
      {{{"nodeType", "T"}, {"relatesTo", "a"}}, "failed to add node; bad id"},
      {{{"id", "c"}, {"relatesTo", "a"}}, "failed to add node; bad type"},
      {{{"id", "c"}, {"nodeType", "T"}, {"relatesTo", "ghost"}}, "failed to add node; err: related node doesn't exist: no such node"},
      {{{"id", "b"}, {"nodeType", "T"}, {"relatesTo", "a"}}, "failed to add node; err: already exists"},
  };
  for (const auto& [payload, message] : refusals) {
    EXPECT_EQ(Failure("/nodes/add/colocated", payload), message) << payload.dump();
  }
  // An upsert sets the second edge's keys and keeps the others.
  EXPECT_EQ(Ok("/nodes/upsert/colocated",
                {{"id", "b"}, {"nodeType", "T"}, {"relatesTo", "a"}, {"edgeType", "near"}, {"edgeData", {{"d", 1}}}}),
            "");
  // The node was added with {"keep": 1} on this edge and upserted with {"d": 1}, and both are
  // expected.
  EXPECT_EQ(Edge("near_a_to_b")["data"], json({{"keep", 1}, {"d", 1}}));
  // Its node data is set before the related node is looked at.
  EXPECT_EQ(Failure("/nodes/upsert/colocated",
                    {{"id", "b"}, {"nodeType", "T"}, {"relatesTo", "ghost"}, {"nodeData", {{"k", 1}}}}),
            "failed to upsert node; err: related node doesn't exist: no such node");
  // The upsert above failed, yet the key it set is there. A failed upsert of this kind is
  // therefore not undone, and a caller cannot take the error to mean that nothing changed.
  EXPECT_EQ(Ok("/nodes/get/data/byKey", {{"id", "b"}, {"key", "k"}}), "1");
  EXPECT_EQ(Failure("/nodes/upsert/colocated", {{"id", "b"}, {"nodeType", "U"}, {"relatesTo", "a"}}),
            "failed to upsert node; err: node already exists with different type");
  // An upsert of a new id adds it as the addition does.
  EXPECT_EQ(Ok("/nodes/upsert/colocated", {{"id", "c"}, {"nodeType", "T"}, {"relatesTo", "a"}, {"edgeType", "near"}}), "");
  EXPECT_TRUE(Edge("near_a_to_c").is_object());
}

// The robot's place is found in two steps: an edge of type "robot.position.v1" names the fixed
// frame and the robot's frame, and the transform between the two gives the pose. The new node is
// hung under the fixed frame with that pose, under an id made from a template.
TEST_F(NodeServicesEndToEnd, NodesAreAddedWhereTheRobotIs) {
  EXPECT_EQ(Failure("/nodes/add/currentPosition", {{"nodeType", 3}}),
            "failed fetch current robot position; err: failed to find robot position edge: no edge found")
      << "the position is read before the request";
  // A quarter turn about z with the translation (4, 5, 0). All of its parts differ from the
  // identity, so a pose that got lost or was turned round would show.
  const std::vector<double> pose = {0, -1, 0, 4, 1, 0, 0, 5, 0, 0, 1, 0, 0, 0, 0, 1};
  Transact({AddNode("odom", "FRAME"), AddNode("base", "FRAME"), AddNode("lonely", "FRAME"),
            AddEdge("odom", "base", "TRANSFORM", {{"TransformMatrix", pose}}),
            AddEdge("odom", "base", "robot.position.v1")});
  EXPECT_EQ(Failure("/nodes/add/currentPosition", json::object()), "failed to add node; bad type");
  // Without a template the ids count up from "waypoint-0". The answer is the new id as a JSON
  // string, quotes included.
  EXPECT_EQ(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}}), R"("waypoint-0")");
  EXPECT_EQ(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}, {"nodeData", {{"k", 1}}}}), R"("waypoint-1")");
  const auto m = Matrix(Edge("TRANSFORM_odom_to_waypoint-1"));
  ASSERT_EQ(m.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_NEAR(m[i], pose[i], 1e-12) << i;
  }
  EXPECT_EQ(Ok("/nodes/get/data/byKey", {{"id", "waypoint-1"}, {"key", "k"}}), "1");
  // Ids made by the interpreter; one holding a quote is still valid JSON.
  EXPECT_EQ(json::parse(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}, {"id", "${'\"'}x${i}"}})), "\"x0");
  // The counter can be written as i or as $i inside an expression and starts at 0, giving 0 * 2 =
  // 0.
  EXPECT_EQ(json::parse(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}, {"id", "p-${$i * 2}"}})), "p-0");
  // The search starts from 0 again, finds "p-0" taken by the call before, and goes on to 1 * 2 =
  // 2.
  EXPECT_EQ(json::parse(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}, {"id", "p-${$i * 2}"}})), "p-2");
  // Each template fails in its own way. "lonely" is the same taken name at every attempt, so the
  // search can stop early. The second one alternates between two taken names and uses up all its
  // attempts. The third does not run at all, and the last gives an id of 2000 characters, above
  // the 1024 allowed.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"lonely", "template doesn't create new values"},
      {"${i % 2 ? 'odom' : 'base'}", "template gives no free id after 10000 attempts"},
      {"${nosuch}", "failed to execute template: JS execution failed"},
      {"${'x'.repeat(2000)}", "bad template result: id longer than 1024 bytes"},
  };
  // The search of 10,000 ids runs the interpreter 10,000 times: on a loaded
  // machine that takes longer than an ordinary call's wait.
  for (const auto& [idTemplate, cause] : refusals) {
    EXPECT_EQ(Failure("/nodes/add/currentPosition", {{"nodeType", "T"}, {"id", idTemplate}}, std::chrono::minutes(3))
                  .rfind("failed to add node; err: failed to template new node ID: " + cause, 0),
              0u)
        << idTemplate;
  }

  // Without a chain of transforms between the two frames the lookup fails.
  Transact({{{"type", "deleteEdge"}, {"details", {{"id", "TRANSFORM_odom_to_base"}}}}});
  // The edge that names the robot's position is still there, so this failure comes from the second
  // step, the lookup of the transform, and has a different text from the first one in this test.
  EXPECT_EQ(Failure("/nodes/add/currentPosition", {{"nodeType", "T"}})
                .rfind("failed fetch current robot position; err: unable to find transform from node", 0),
            0u);
}

// When the fixed frame is an ellipsoid, the robot's place is not a matrix but latitude, longitude,
// altitude and angles on an edge of a type of its own. The new node gets an edge of that same
// type.
TEST_F(NodeServicesEndToEnd, AGeographicFixedFrameGivesAGeographicEdge) {
  Transact({AddNode("WGS84", "ellipsoid.v1"), AddNode("robot", "FRAME"),
            AddEdge("WGS84", "robot", "robot.position.v1")});
  // The position edge exists, but the edge with the coordinates does not. The error names the
  // ellipsoidal edge, so a chain of plain transforms is not what is looked for under such a frame.
  EXPECT_EQ(Failure("/nodes/add/currentPosition", {{"nodeType", "T"}}),
            "failed fetch current robot position; err: failed to find ellipsoidal transform edge: no such edge");
  Transact({AddEdge("WGS84", "robot", "TRANSFORM.ELLIPSOID", {{"lat", 48.1}, {"lon", 11.5}, {"alt", 520}, {"yaw", 0.5}})});
  EXPECT_EQ(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}}), R"("waypoint-0")");
  const json data = Edge("TRANSFORM.ELLIPSOID_WGS84_to_waypoint-0").value("data", json::object());
  // The angles that the robot's edge leaves out are carried over as null and not as 0. Keys are
  // compared without regard to order.
  EXPECT_EQ(data, json::parse(R"({"alt":520,"lat":48.1,"lon":11.5,"pitch":null,"roll":null,"yaw":0.5})"));
}

// A template is code and may never end by itself. The test shows that it is cut off, that a query
// made meanwhile gets its answer, and that later templates still run.
TEST_F(NodeServicesEndToEnd, ATemplateThatRunsOnReleasesTheMap) {
  Transact({AddNode("odom", "FRAME"), AddNode("base", "FRAME"),
            AddEdge("odom", "base", "TRANSFORM",
                    {{"TransformMatrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}),
            AddEdge("odom", "base", "robot.position.v1")});
  // The call is only opened here and not collected, so that the next one is made while the loop
  // runs.
  auto looping = Start("/nodes/add/currentPosition", {{"nodeType", "T"}, {"id", "${(() => { for (;;) {} })()}"}});
  // A query that comes meanwhile is answered once the evaluation's own limit
  // has ended the search, long before the call's context would.
  EXPECT_EQ(Ok("/nodes/getTypes", nullptr), R"(["FRAME"])");
  auto answers = Collect(looping);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Msg.rfind("failed to add node; err: failed to template new node ID: failed to execute template: ", 0),
            0u);
  // The reason is searched for anywhere in the message, because the text between the known
  // beginning and it is not fixed.
  EXPECT_NE(answers[0].Msg.find("JS execution timed out"), std::string::npos) << answers[0].Msg;
  // The default template works right after the cut-off, and the first number is still free, so the
  // failed call added no node.
  EXPECT_EQ(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}}), R"("waypoint-0")");
}

// A path is a parent node with a start edge to its first member, a "belongs" edge to each member
// and numbered edges along the route. The test goes through building, extending, listing, saving
// and deleting it, while a second path, "route", shares the members "a" and "d".
TEST_F(NodeServicesEndToEnd, PathsAreBuiltExtendedListedAndDeleted) {
  Transact({AddNode("a", "place"), AddNode("b", "place"), AddNode("c", "place"), AddNode("d", "place"),
            AddNode("route", "route"), AddNode("lone", "place")});
  // There is no node "p" yet, so the append makes it, with the default parent type that the query
  // below shows, and puts the data on it.
  EXPECT_EQ(Ok("/paths/append", {{"id", "p"}, {"members", {"a", "b", "c"}}, {"closed", true}, {"data", {{"k", 1}}}}),
            "");
  EXPECT_EQ(Edge("path.start.v1_p_to_a")["data"], json({{"path.closed", true}}));
  for (const std::string member : {"a", "b", "c"}) {
    EXPECT_TRUE(Edge("path.belongs.v1_p_to_" + member).is_object()) << member;
  }
  // The number in the edge's name starts at 1 and "path.index" at 0. Three members in a row thus
  // give the edges 1 and 2 with the indexes 0 and 1.
  EXPECT_EQ(Edge("path.edge.v1_p_1")["data"], json({{"path.parent", "p"}, {"path.index", 0}}));
  EXPECT_EQ(Edge("path.edge.v1_p_2")["data"], json({{"path.parent", "p"}, {"path.index", 1}}));
  // A later append keeps "closed"; a missing member changes nothing.
  EXPECT_EQ(Ok("/paths/append", {{"id", "p"}, {"members", {"d"}}, {"closed", false}}), "");
  // The first member of this request exists and the second does not. The list read next still has
  // its four members, so "a" was not appended before the failure.
  EXPECT_EQ(Failure("/paths/append", {{"id", "p"}, {"members", {"a", "ghost"}}}),
            "failed to build path; err: failed to build path; member doesn't exist: no such node");
  auto got = json::parse(Ok("/paths/get", {{"id", "p"}}));
  EXPECT_EQ(got["id"], "p");
  EXPECT_EQ(got["closed"], true);
  EXPECT_EQ(got["members"], json({"a", "b", "c", "d"}));
  EXPECT_EQ(got["parent"]["type"], "path.parent.v1");
  EXPECT_EQ(got["parent"]["data"]["k"], 1);
  std::vector<std::string> keys;
  // The plain JSON type sorts its keys, which would hide the order in which they were sent. The
  // ordered one keeps it, so the order of the answer's members can be checked as well.
  const auto ordered = nlohmann::ordered_json::parse(Ok("/paths/get", {{"id", "p"}}));
  for (const auto& [key, value] : ordered.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "closed", "parent", "members"}));
  // A new id without members creates nothing; a node without a start edge
  // is a path without members.
  EXPECT_EQ(Ok("/paths/append", {{"id", "q"}}), "");
  EXPECT_TRUE(Records("/nodes/get", {{"ids", {"q"}}}).empty());
  auto empty = json::parse(Ok("/paths/get", {{"id", "lone"}}));
  EXPECT_EQ(empty["closed"], false);
  EXPECT_EQ(empty["members"], json::array());
  // An existing node of any type can become a path's parent and keeps its type. This is why the
  // filter on "path.parent.v1" below leaves "route" out.
  EXPECT_EQ(Ok("/paths/append", {{"id", "route"}, {"members", {"d", "a"}}}), "");
  // A member starts no path of its own: it reads as empty, and deleting it
  // fails and leaves the paths it belongs to whole.
  EXPECT_EQ(json::parse(Ok("/paths/get", {{"id", "d"}}))["members"], json::array());
  EXPECT_EQ(Failure("/paths/delete", {{"id", "a"}}),
            "failed to delete path: invalid path: parent has wrong number of start edges: no edge found");
  EXPECT_EQ(json::parse(Ok("/paths/get", {{"id", "p"}}))["members"], json({"a", "b", "c", "d"}));
  EXPECT_EQ(json::parse(Ok("/paths/get", {{"id", "route"}}))["members"], json({"d", "a"}));

  // A filter that cannot be read as meant is treated in two ways: a "closed" that is no boolean is
  // ignored and lists both paths, while a list of types without a usable name matches nothing. An
  // empty list of types is no filter.
  const std::vector<std::pair<json, std::set<std::string>>> lists = {
      {json::object(), {"p", "route"}},
      {{{"closed", true}}, {"p"}},
      {{{"closed", false}}, {"route"}},
      {{{"closed", "yes"}}, {"p", "route"}},
      {{{"types", {"path.parent.v1"}}}, {"p"}},
      {{{"types", {3}}}, {}},
      {{{"types", json::array()}}, {"p", "route"}},
  };
  for (const auto& [filter, want] : lists) {
    // The result is compared as a set, so the test does not depend on the order of the listing.
    const auto listed = json::parse(Ok("/paths/list", filter)).get<std::set<std::string>>();
    EXPECT_EQ(listed, want) << filter.dump();
  }
  EXPECT_EQ(Failure("/paths/get", json::object()), "failed to get path; bad id");
  EXPECT_EQ(Failure("/paths/append", json::object()), "failed to build path; bad id");
  EXPECT_EQ(Failure("/paths/delete", json::object()), "failed to delete path; bad id");
  EXPECT_EQ(Failure("/paths/get", {{"id", "ghost"}}),
            "failed to build path; err: failed to get path: failed to get path: no such node");
  EXPECT_EQ(Failure("/paths/append", {{"id", "ghost"}, {"data", {{"k", 1}}}}).rfind("failed to build path; err: ", 0),
            0u);
  EXPECT_EQ(Failure("/paths/delete", {{"id", "lone"}}),
            "failed to delete path: invalid path: parent has wrong number of start edges: no edge found");

  // The path survives a save, a clear and a load of the map.
  const std::string saved = json::parse(Ok("staticMaps/save", {{"dynamicMapId", "lab"}})).at("hash");
  // The map has to be empty before the load, so that the path read afterwards can come only from
  // the saved one.
  EXPECT_EQ(Ok("/clear", nullptr), "");
  EXPECT_EQ(json::parse(Ok("staticMaps/load", {{"sourceHash", saved}, {"dynamicMapId", "lab"}})).at("hash"), saved);
  // "got" was read before the save and is compared whole: parent, data, "closed" flag and the
  // order of the members.
  EXPECT_EQ(json::parse(Ok("/paths/get", {{"id", "p"}})), got);

  // Deleting keeps the members, and succeeds again.
  EXPECT_EQ(Ok("/paths/delete", {{"id", "p"}}), "");
  EXPECT_EQ(Ok("/paths/delete", {{"id", "p"}}), "");
  // Five ids are asked for and four nodes come back: the parent "p" is gone and its members stay.
  EXPECT_EQ(Records("/nodes/get", {{"ids", {"a", "b", "c", "d", "p"}}}).size(), 4u);
  EXPECT_TRUE(Records("/edges/get", {{"ids", {"path.edge.v1_p_1", "path.edge.v1_p_3"}}}).empty());
  EXPECT_EQ(json::parse(Ok("/paths/list", json::object())), json({"route"}));
}

// Puts the two services together: each call makes a node at the robot's position and appends it to
// the path, which the first call has to create.
TEST_F(NodeServicesEndToEnd, ThePathGrowsWhereTheRobotIs) {
  EXPECT_EQ(Failure("/paths/append/currentPosition", {{"pathId", "p"}, {"nodeType", "T"}}),
            "failed to fetch current robot position; err: failed to find robot position edge: no edge found");
  Transact({AddNode("odom", "FRAME"), AddNode("base", "FRAME"),
            AddEdge("odom", "base", "TRANSFORM", {{"TransformMatrix", {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}),
            AddEdge("odom", "base", "robot.position.v1")});
  // By now the position can be found, so these errors come from the request itself. Above, with no
  // position yet, the same service failed on that first.
  EXPECT_EQ(Failure("/paths/append/currentPosition", {{"nodeType", "T"}}), "failed to append to path; bad pathId");
  EXPECT_EQ(Failure("/paths/append/currentPosition", {{"pathId", "p"}}), "failed to append to path; bad nodeType");
  EXPECT_EQ(Ok("/paths/append/currentPosition", {{"pathId", "p"}, {"nodeType", "T"}, {"closed", true}}),
            R"("waypoint-0")");
  // This request leaves "closed" out, and the path stays closed from the first append. Its data
  // goes to the path's parent, not to the new node, and the id with a quote in it has to be
  // escaped in the answer.
  EXPECT_EQ(Ok("/paths/append/currentPosition",
                {{"pathId", "p"}, {"nodeType", "T"}, {"nodeId", "${'\"'}w${i}"}, {"data", {{"k", 2}}}}),
            R"("\"w0")");
  auto got = json::parse(Ok("/paths/get", {{"id", "p"}}));
  EXPECT_EQ(got["closed"], true);
  EXPECT_EQ(got["members"], json({"waypoint-0", "\"w0"}));
  EXPECT_EQ(got["parent"]["data"]["k"], 2);
  EXPECT_EQ(Matrix(Edge("TRANSFORM_odom_to_waypoint-0"))[3], 2);
}


// A TRANSFORM edge from the layer that places a node at (x, y, z).
json Placed(const std::string& from, const std::string& to, double x, double y, double z = 0) {
  // The matrix is written row by row with no rotation, so x, y and z stand at the positions 3, 7
  // and 11.
  return {{"type", "addEdge"},
          {"details",
           {{"from", from},
            {"to", to},
            {"type", "TRANSFORM"},
            {"data", {{"TransformMatrix", {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}}}}}}};
}

// The interpreter of the id templates goes with the component that made it.
TEST_F(NodeServicesEndToEnd, TheTemplateInterpreterEndsWithItsComponent) {
  // The same settings that Begin pushed, kept here so that the component can be started again
  // after it was taken away.
  json map = {{"id", "map"}, {"enabled", true}, {"settings", {{"dynamicMaps", {{"lab", json::object()}}}}}};
  int version = 1;
  // One life of the component: it fills the map, makes a node by a template so that the
  // interpreter is really created, and is then removed by a push without components. The answer
  // "w-1" holds only when no such node is left from the round before, so each round counts on an
  // empty map.
  const auto round = [&] {
    ASSERT_NO_FATAL_FAILURE(Transact({AddNode("odom", "FRAME"), AddNode("base", "FRAME"),
                                      Placed("odom", "base", 1, 2), AddEdge("odom", "base", "robot.position.v1")}));
    EXPECT_EQ(Ok("/nodes/add/currentPosition", {{"nodeType", "T"}, {"id", "w-${i + 1}"}}), R"("w-1")");
    ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version)).has_value());
    // The next start must wait until the old component has gone, or the two lives would overlap
    // and the count of threads would mean little.
    ASSERT_TRUE(agent_->WaitForGone("map:map"));
  };
  // Pushes the component again under the next version and waits for it to report that it has
  // started, as the round that follows calls its services at once.
  const auto again = [&] {
    ASSERT_TRUE(agent_->PushSettings({map}, std::to_string(++version)).has_value());
    ASSERT_TRUE(Eventually(
        [&] {
          auto host = testing::FindInstance<C>(agent_->context(), "map");
          return host != nullptr && host->State() == tarvo::types::v1::ComponentStarted;
        },
        kTestWait));
  };
  ASSERT_NO_FATAL_FAILURE(round());  // the first round makes what the process keeps
  // Taken while the component is gone, so the baseline holds what the process keeps for good and
  // nothing of the map. After three more lives, one thread left behind by each would show as
  // three.
  const auto baseline = tarvo::testing::ProcessResources::Now(testutil::CountedThread);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(again());
    ASSERT_NO_FATAL_FAILURE(round());
  }
  EXPECT_TRUE(
      tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, testutil::CountedThread));
}

// Covers an image with fixed borders, "img", and a tiler that grows, "tiles". The other nodes are
// there to be refused: "bare" is a tiler without a configuration, "place" is no raster, and
// "lonely" has no transform to either layer.
TEST_F(NodeServicesEndToEnd, RasterLayersAreConfiguredAndTheirPixelsReadAndWritten) {
  std::vector<json> ops = {AddNode("img", "raster.v1"), AddNode("tiles", "raster.tiler.v1"),
                           AddNode("bare", "raster.tiler.v1"), AddNode("place", "place"),
                           AddNode("lonely", "FRAME")};
  // Targets under the image: a half pixel either way, just under a half,
  // above it, and far away.
  for (const auto& [id, x, y, z] : std::vector<std::tuple<std::string, double, double, double>>{
           {"half", 0.25, 0, 0}, {"neg", -0.25, 0.5, 0}, {"under", 0.245, 0, 0}, {"above", 0.25, 0, 2.5},
           {"far", 1e300, 0, 0}, {"out", 100, 0, 0}}) {
    ops.push_back(AddNode(id, "FRAME"));
    ops.push_back(Placed("img", id, x, y, z));
  }
  ops.push_back(AddNode("tile-far", "FRAME"));
  // 1000 m and -1000 m are the pixels 2000 and -2000 at half a metre a pixel, which the tiler has
  // to reach by making a tile there.
  ops.push_back(Placed("tiles", "tile-far", 1000, -1000));
  ops.push_back(AddNode("tile-huge", "FRAME"));
  ops.push_back(Placed("tiles", "tile-huge", 1e300, 0));
  ops.push_back(AddNode("tile-unseen", "FRAME"));
  // A target that is only ever read. Its pixel is reported although nothing was written near it.
  ops.push_back(Placed("tiles", "tile-unseen", 5000, 0));
  Transact(ops);

  // Configurations: a resolution on one axis serves both; the tiler takes
  // its formats' defaults, the image does not.
  EXPECT_EQ(Ok("/raster/set/config", {{"id", "img"},
                                      {"config",
                                       {{"resolutionX", 0.5}, {"minX", -10}, {"maxX", 10}, {"minY", -10}, {"maxY", 10},
                                        {"pixelFormat", "rgba"}, {"imageFormat", "png"}}}}),
            "");
  // Only the resolution is given, and on the other axis than for the image. The projection on
  // "tiles" below relies on it holding for x as well.
  EXPECT_EQ(Ok("/raster/set/config", {{"id", "tiles"}, {"config", {{"resolutionY", 0.5}}}}), "");
  struct Refusal {
    std::string service;
    json payload;
    std::string message;  // the whole text, or its beginning when it ends in "..."
  };
  // A message that ends in "..." stands for its beginning, where the rest comes from a parser or
  // names details. Every projection error here is found before a pixel is written, so the colours
  // expected later are not affected.
  const std::vector<Refusal> refusals = {
      {"/raster/set/config", {{"id", "img"}, {"config", {{"resolutionX", 0.5}, {"imageFormat", "png"}}}},
       "failed to set raster config: invalid raster config: failed to parse raster map config: raster config unknown "
       "pixel format: "},
      {"/raster/set/config", {{"id", "place"}, {"config", {{"resolutionX", 1}}}},
       R"(failed to set raster config: node "place" (type place) is not a raster node)"},
      {"/raster/set/config", {{"config", json::object()}}, "id is required"},
      {"/raster/get/pixel", json::object(), "id is required"},
      {"/raster/get/pixel", {{"id", "img"}, {"px", 1.5}}, "failed to unmarshal request: ..."},
      {"/raster/get/pixel", {{"id", "place"}}, "failed to get pixel: node (type place) does not support pixel access"},
      {"/raster/get/pixel", {{"id", "img"}, {"px", 100}}, "failed to get pixel: pixel coordinates out of bounds"},
      {"/raster/get/pixel", {{"id", "ghost"}}, "failed to get pixel: no such node"},
      {"/raster/set/pixel", {{"id", "img"}}, "failed to parse color value: ..."},
      {"/raster/set/pixel", {{"id", "img"}, {"value", 5}}, "failed to parse color value: ..."},
      {"/raster/set/pixel", {{"id", "img"}, {"value", "no such colour"}}, "failed to parse color value: ..."},
      {"/raster/set/pixel", {{"id", "bare"}, {"value", "red"}}, "failed to set pixel: raster tiler has no config"},
      {"/raster/get/projection", {{"targetNode", "half"}}, "rasterId is required"},
      {"/raster/get/projection", {{"rasterId", "img"}}, "targetNode is required"},
      {"/raster/set/projection", {{"rasterId", "img"}, {"targetNode", "half"}}, "failed to parse color value: ..."},
      {"/raster/get/projection", {{"rasterId", "place"}, {"targetNode", "half"}},
       "failed to get projection: node (type place) is not a raster node"},
      {"/raster/get/projection", {{"rasterId", "bare"}, {"targetNode", "half"}},
       "failed to get projection: failed to parse raster tiler config: ..."},
      {"/raster/get/projection", {{"rasterId", "img"}, {"targetNode", "lonely"}},
       "failed to get projection: unable to find transform from node ..."},
      {"/raster/get/projection", {{"rasterId", "img"}, {"targetNode", "out"}},
       "failed to get projection: pixel coordinates out of bounds"},
      {"/raster/get/projection", {{"rasterId", "img"}, {"targetNode", "far"}},
       "failed to get projection: pixel coordinate x out of range: ..."},
      {"/raster/set/projection", {{"rasterId", "tiles"}, {"targetNode", "tile-huge"}, {"value", "red"}},
       "failed to set projection: pixel coordinate x out of range: ..."},
  };
  for (const auto& r : refusals) {
    const std::string text = Failure(r.service, r.payload);
    if (r.message.ends_with("...")) {
      // The three dots are cut off before the beginning is compared; rfind from position 0 finds a
      // match there or nowhere.
      EXPECT_EQ(text.rfind(r.message.substr(0, r.message.size() - 3), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, r.message) << r.service << " " << r.payload.dump();
    }
  }

  // A colour by name or by its channels is the same pixel; the answer names
  // it, by CSS name or in hex with the alpha of a translucent colour.
  const std::vector<std::pair<json, std::string>> colours = {
      {"white", R"({"r":255,"g":255,"b":255,"a":255,"name":"white"})"},
      {{{"r", 255}, {"g", 255}, {"b", 255}, {"a", 255}}, R"({"r":255,"g":255,"b":255,"a":255,"name":"white"})"},
      {{{"r", 1}, {"g", 2}, {"b", 3}, {"a", 255}}, R"({"r":1,"g":2,"b":3,"a":255,"name":"#010203"})"},
      {"rgba(1, 2, 3, 0.5)", R"({"r":1,"g":2,"b":3,"a":128,"name":"#01020380"})"},
  };
  // The pixel (-3, 4) lies inside the image, as its borders reach to 10 m on both sides of the
  // origin. The same pixel is overwritten each time, so an answer can only come from the write
  // just before it. The text is compared exactly, with the order of its members.
  for (const auto& [value, want] : colours) {
    EXPECT_EQ(Ok("/raster/set/pixel", {{"id", "img"}, {"px", -3}, {"py", 4}, {"value", value}}), "");
    EXPECT_EQ(Ok("/raster/get/pixel", {{"id", "img"}, {"px", -3}, {"py", 4}}), want) << value.dump();
  }

  // Projections: halves go away from zero, z only reported, the layer
  // itself is pixel (0, 0).
  EXPECT_EQ(Ok("/raster/set/projection", {{"rasterId", "img"}, {"targetNode", "half"}, {"value", "red"}}), "");
  // "half" and "above" fall on the same pixel, so both read the red that was written once through
  // "half", and the height shows only in z_offset. The other three fall on pixels nobody wrote,
  // which are fully transparent black.
  const std::vector<std::pair<std::string, std::string>> projections = {
      {"half", R"({"px":1,"py":0,"z_offset":0.0,"value":{"r":255,"g":0,"b":0,"a":255,"name":"red"}})"},
      {"above", R"({"px":1,"py":0,"z_offset":2.5,"value":{"r":255,"g":0,"b":0,"a":255,"name":"red"}})"},
      {"neg", R"({"px":-1,"py":1,"z_offset":0.0,"value":{"r":0,"g":0,"b":0,"a":0,"name":"#00000000"}})"},
      {"under", R"({"px":0,"py":0,"z_offset":0.0,"value":{"r":0,"g":0,"b":0,"a":0,"name":"#00000000"}})"},
      {"img", R"({"px":0,"py":0,"z_offset":0.0,"value":{"r":0,"g":0,"b":0,"a":0,"name":"#00000000"}})"},
  };
  for (const auto& [target, want] : projections) {
    EXPECT_EQ(json::parse(Ok("/raster/get/projection", {{"rasterId", "img"}, {"targetNode", target}})), json::parse(want))
        << target;
  }
  // The same pixel read by its number: writing through a projection and reading by coordinates
  // have to agree on where it is.
  EXPECT_EQ(Ok("/raster/get/pixel", {{"id", "img"}, {"px", 1}, {"py", 0}}),
            R"({"r":255,"g":0,"b":0,"a":255,"name":"red"})");

  // A tiler makes the tile a write reaches and answers its unknown colour
  // where nothing was written.
  EXPECT_EQ(Ok("/raster/set/projection", {{"rasterId", "tiles"}, {"targetNode", "tile-far"}, {"value", "lime"}}), "");
  EXPECT_EQ(json::parse(Ok("/raster/get/projection", {{"rasterId", "tiles"}, {"targetNode", "tile-far"}}))["value"]["name"],
            "lime");
  // 1000 m divided by half a metre is pixel 2000, so the tile made by the projection is also found
  // by pixel number.
  EXPECT_EQ(Ok("/raster/get/pixel", {{"id", "tiles"}, {"px", 2000}, {"py", -2000}}),
            R"({"r":0,"g":255,"b":0,"a":255,"name":"lime"})");
  // 5000 m is pixel 10000. No tile was made there, yet the projection is answered.
  EXPECT_EQ(json::parse(Ok("/raster/get/projection", {{"rasterId", "tiles"}, {"targetNode", "tile-unseen"}}))["px"],
            10000);
}


// A grid of frames "g-x-y", each joined to its right and upper neighbour by
// a TRANSFORM edge one metre long.
std::vector<json> Grid(int width, int height) {
  // All nodes are put before the first edge, since an edge can be added only between nodes that
  // exist. A grid of 10 x 5 has 50 nodes and 9 * 5 + 10 * 4 = 85 edges.
  std::vector<json> ops;
  const auto id = [](int x, int y) { return fmt::format("g-{}-{}", x, y); };
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      ops.push_back({{"type", "addNode"}, {"details", {{"id", id(x, y)}, {"type", "FRAME"}}}});
    }
  }
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      // The last column has no right neighbour and the last row no upper one. Each edge is made
      // once, from the smaller coordinate to the larger, which is what a directed search depends
      // on.
      if (x + 1 < width) {
        ops.push_back(Placed(id(x, y), id(x + 1, y), 1, 0));
      }
      if (y + 1 < height) {
        ops.push_back(Placed(id(x, y), id(x, y + 1), 0, 1));
      }
    }
  }
  return ops;
}

// Takes the ids out of a route in the order in which it is walked. An answer without a "path"
// throws, which fails the test.
std::vector<std::string> PathIDs(const json& result) {
  std::vector<std::string> ids;
  for (const auto& node : result.at("path")) {
    ids.push_back(node.at("id"));
  }
  return ids;
}

// A search measures every step by the transform between its nodes: a
// TRANSFORM edge must carry a finite rigid transform, whichever service
// writes its matrix, or a route through it could win with a length that is
// no number. The route A to C stays the direct one of length 1.
TEST_F(NodeServicesEndToEnd, ATransformThatIsNotRigidIsRefused) {
  // The nodes are joined so that A to C has a direct way of length 1 and one through B of length 5
  // + 1 = 6. A bad matrix on the way through B could make it seem shorter.
  Transact({AddNode("A", "place"), AddNode("B", "place"), AddNode("C", "place")});
  const auto translation = [](double x) {
    return std::vector<double>{1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  };
  EXPECT_EQ(Ok("/edges/add", {{"type", "TRANSFORM"}, {"from", "A"}, {"to", "C"}, {"data", {{"TransformMatrix", translation(1)}}}}), "");
  EXPECT_EQ(Ok("/edges/add", {{"type", "TRANSFORM"}, {"from", "B"}, {"to", "C"}, {"data", {{"TransformMatrix", translation(1)}}}}), "");
  // A quarter turn written with four digits is a rotation all the same.
  EXPECT_EQ(Ok("/edges/add", {{"type", "TRANSFORM"}, {"from", "A"}, {"to", "B"},
                             {"data", {{"TransformMatrix", {0.7071, -0.7071, 0, 5, 0.7071, 0.7071, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}}}),
            "");
  struct Bad {
    const char* what;
    json matrix;
    std::string cause;
  };
  // The first matrix consists of finite numbers, so a check for infinities alone would let it
  // through, while its products overflow. Scale, mirror and shear each break a different property
  // of a rotation, and the last one has the wrong number of values.
  const std::vector<Bad> matrices = {
      {"huge finite numbers", std::vector<double>(16, 1e308), "its rotation part is not a rotation"},
      {"a scale", {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}, "its rotation part is not a rotation"},
      {"a mirror", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "its rotation part is not a rotation"},
      {"a shear", {1, 0.5, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "its rotation part is not a rotation"},
      {"twelve numbers", std::vector<double>(12, 0), "expected 16 numbers"},
  };
  const std::string id = "TRANSFORM_A_to_B";
  // Each matrix is tried on the five ways by which it could reach an edge: adding, upserting,
  // setting the key, setting from a map, and a transaction. All of them must give the same cause,
  // each after its own beginning.
  for (const auto& m : matrices) {
    SCOPED_TRACE(m.what);
    const std::string cause = "invalid TransformMatrix: " + m.cause;
    const json data = {{"TransformMatrix", m.matrix}};
    // The new edge would run from B to A, where none exists yet, so the matrix is the only reason
    // to refuse it. The three calls after it aim at the existing edge from A to B.
    EXPECT_EQ(Failure("/edges/add", {{"type", "TRANSFORM"}, {"from", "B"}, {"to", "A"}, {"data", data}}),
              "failed to add edge; err: " + cause);
    EXPECT_EQ(Failure("/edges/upsert", {{"id", id}, {"type", "TRANSFORM"}, {"from", "A"}, {"to", "B"}, {"data", data}}),
              "failed to upsert edge; err: " + cause);
    EXPECT_EQ(Failure("/edges/set/data/byKey", {{"id", id}, {"key", "TransformMatrix"}, {"value", m.matrix}}),
              "failed to set edge data; err: " + cause);
    EXPECT_EQ(Failure("/edges/set/data/fromMap", {{"id", id}, {"value", data}}),
              "failed to set edge data from map; err: " + cause);
    auto transacted = Call("/transact", {{"operations", {AddEdge("C", "A", "TRANSFORM", data)}}});
    ASSERT_EQ(transacted.size(), 1u);
    EXPECT_EQ(transacted[0].Status, types::CallableStatusFailed);
    // The transaction puts its own words around the cause, so the cause is searched for within the
    // message.
    EXPECT_NE(transacted[0].Msg.find(cause), std::string::npos) << transacted[0].Msg;
  }
  EXPECT_EQ(Records("/edges/get/byType", {{"types", {"TRANSFORM"}}}).size(), 3u) << "nothing was added";
  EXPECT_EQ(Matrix(Edge(id))[3], 5) << "nothing was changed";
  // Other edge types and other keys are not transforms.
  EXPECT_EQ(Ok("/edges/add", {{"type", "link"}, {"from", "A"}, {"to", "C"}, {"data", {{"TransformMatrix", "any"}}}}), "");
  EXPECT_EQ(Ok("/edges/set/data/byKey", {{"id", id}, {"key", "note"}, {"value", 1e308}}), "");

  // With TRANSFORM as the one edge type, the "link" edge just laid from A to C, whose matrix is a
  // mere string, has no part in the search.
  auto route = json::parse(Ok("/traversal/spatial/shortestPath",
                              {{"startNodeId", "A"}, {"endNodeId", "C"}, {"edgeTypes", {{"TRANSFORM", nullptr}}}}));
  EXPECT_EQ(PathIDs(route), (std::vector<std::string>{"A", "C"}));
}

// A long corridor of waypoints: a search that runs to its end does so in a
// time that grows with the corridor, not with its square; one whose call
// ends stops there, and the map is free for a write at once.
TEST_F(NodeServicesEndToEnd, SearchesOverALongCorridorEndWithTheCall) {
  // The corridor is long enough for a cost that grows with the square of its length to show:
  // 12,000 steps against 144 million.
  constexpr int kWaypoints = 12000;
  auto host = testing::FindInstance<C>(agent_->context(), "map");
  ASSERT_NE(host, nullptr);
  auto graph = host->DynamicMaps().at("lab")->Map();
  // The corridor is built in one write on the graph and not through the services, which spares
  // thousands of requests. The first failure ends the build and is returned, so that the assertion
  // around it stops the test.
  ASSERT_TRUE(graph->ReadWrite(agent_->context(), [&](const Context&, graph::MapAccessor m) -> Status {
    for (int i = 0; i < kWaypoints; ++i) {
      if (auto [node, added] = m.AddNewNode(fmt::format("w{}", i), "waypoint", {}, {}, {}); !added) {
        return added;
      }
      // Each waypoint is joined to the one before it by a step of 1 m along x, so the edge can be
      // added only once its own node is there. w0 has nothing before it.
      if (i > 0) {
        const graph::DataMap step{{"TransformMatrix", json({1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}};
        if (auto [edge, added] = m.AddNewEdge(fmt::format("w{}", i - 1), fmt::format("w{}", i), "TRANSFORM", step, {}, {});
            !added) {
          return added;
        }
      }
    }
    // A node without edges. Nothing leads to it, so a search for it has to walk the whole corridor
    // before it can give up, which makes it the slowest case.
    return m.AddNewNode("island", "waypoint", {}, {}, {}).second;
  }));
  const std::string last = fmt::format("w{}", kWaypoints - 1);

  // Run to their ends within a wait of a minute: found, and not found after
  // the whole corridor (a walk that copies the route at every step takes
  // minutes here; the first search after the map changed also indexes it,
  // which on a loaded machine under the sanitizers takes some seconds).
  constexpr std::chrono::milliseconds kSearchWait = std::chrono::minutes(1);
  auto tf = json::parse(Ok("/traversal/spatial/lookupTransform", {{"parentId", "w0"}, {"childId", last}}, {}, kSearchWait));
  // 12,000 waypoints have 11,999 steps of 1 m between them, and the sum of whole numbers is exact
  // in a double.
  EXPECT_EQ(tf["pos"]["x"], kWaypoints - 1);
  auto route = json::parse(
      Ok("/traversal/spatial/shortestPath", {{"startNodeId", "w0"}, {"endNodeId", last}}, {}, kSearchWait));
  EXPECT_EQ(route["path"].size(), std::size_t{kWaypoints});
  EXPECT_EQ(Failure("/traversal/spatial/lookupTransform", {{"parentId", "w0"}, {"childId", "island"}}, kSearchWait),
            R"(failed to look up transform; err: unable to find transform from node "w0" to node "island")");

  // A call whose context ends while it searches ends there, and a write
  // waits for no search.
  for (const auto& [service, payload] : std::vector<std::pair<std::string, json>>{
           {"/traversal/spatial/lookupTransform", {{"parentId", "w0"}, {"childId", "island"}}},
           {"/traversal/spatial/findNearestNeighbor", {{"startNodeId", "w0"}, {"neighbors", {"island"}}}},
           {"/traversal/spatial/shortestPath", {{"startNodeId", "w0"}, {"endNodeId", "island"}}}}) {
    SCOPED_TRACE(service);
    auto call = Start(service, payload);
    // Gives the search some time to get under way before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the caller gives up
    call.end();
    // Nothing more reaches a caller that gave up; the call ends soon after.
    auto [wait, stop] = WithTimeout(agent_->context(), kTestWait);
    // The call's own context has ended, so the queue is read under a fresh one. The loop stops
    // when the queue closes or the fresh wait runs out, and the check after it tells the two
    // apart.
    while (auto response = call.queue->receive(wait)) {
      EXPECT_NE(response->Status, types::CallableStatusSuccess);
    }
    EXPECT_FALSE(wait.done()) << "the call's queue did not close";
    stop();
    // The id ends in the service's last word, as in "n-shortestPath", so each round adds a node of
    // its own and none fails as a duplicate.
    EXPECT_EQ(Ok("/nodes/add", {{"id", "n-" + service.substr(service.rfind('/') + 1)}, {"type", "T"}}), "");
  }
}

// Checks routes, nearest neighbours and transforms on a map where the right answers can be counted
// by hand: the way between two frames is the difference in x plus the difference in y.
TEST_F(NodeServicesEndToEnd, RoutesAcrossAGrid) {
  Transact(Grid(10, 5));
  const std::string sp = "/traversal/spatial/shortestPath";
  // The shortest route lists every node it passes, start and end included.
  auto route = PathIDs(json::parse(Ok(sp, {{"startNodeId", "g-0-0"}, {"endNodeId", "g-3-2"}})));
  // From (0, 0) to (3, 2) there are 3 + 2 = 5 steps and so 6 nodes. Several routes are equally
  // short, so only the length and the two ends are checked.
  ASSERT_EQ(route.size(), 6u);
  EXPECT_EQ(route.front(), "g-0-0");
  EXPECT_EQ(route.back(), "g-3-2");
  // From a node to itself: a route that leaves it and comes back, or none,
  // never the start node alone.
  auto loop = Call(sp, {{"startNodeId", "g-1-1"}, {"endNodeId", "g-1-1"}});
  ASSERT_EQ(loop.size(), 1u);
  // Either outcome is accepted. What must not come back is a route of one node, which would claim
  // a way of length 0.
  if (loop[0].Status == types::CallableStatusSuccess) {
    auto ids = PathIDs(json::parse(loop[0].Payload));
    EXPECT_GT(ids.size(), 2u);
    EXPECT_EQ(ids.front(), "g-1-1");
    EXPECT_EQ(ids.back(), "g-1-1");
  } else {
    EXPECT_EQ(loop[0].Msg, R"(failed to find shortest path: no path found from "g-1-1" to "g-1-1")");
  }
  const auto withData = json::parse(Ok(sp, {{"startNodeId", "g-0-0"}, {"endNodeId", "g-1-0"}, {"reportData", true}}));
  EXPECT_TRUE(withData["path"][0].contains("edges"));

  struct Refusal {
    std::string service;
    json payload;
    std::string message;  // whole, or its beginning when it ends in "..."
  };
  // The edges run towards larger coordinates, so a directed search cannot go back from g-3-0. An
  // "edgeTypes" or "nodeTypes" that is an empty object allows no type at all, unlike one left out,
  // which allows all in the route above. The two large requests are one id past the limit and a
  // cooling so slow that it is refused before it starts.
  const std::vector<Refusal> refusals = {
      {sp, {{"startNodeId", "g-3-0"}, {"endNodeId", "g-0-0"}, {"edgeTypes", {{"TRANSFORM", {{"directed", true}}}}}},
       R"(failed to find shortest path: no path found from "g-3-0" to "g-0-0")"},
      {sp, {{"startNodeId", "g-0-0"}, {"endNodeId", "g-3-0"}, {"edgeTypes", json::object()}},
       R"(failed to find shortest path: no path found from "g-0-0" to "g-3-0")"},
      {sp, {{"startNodeId", "g-0-0"}, {"endNodeId", "g-3-0"}, {"nodeTypes", json::object()}},
       R"(failed to find shortest path: no path found from "g-0-0" to "g-3-0")"},
      {sp, {{"startNodeId", "ghost"}, {"endNodeId", "g-3-0"}},
       "failed to find shortest path: traversal error: current node not found: ghost"},
      {sp, {{"edgeTypes", 3}}, "failed to unmarshal request; err: field 'edgeTypes' must be an object, got number"},
      {"/traversal/spatial/sortByShortestPath", {{"startNodeId", "g-0-0"}, {"visitNodeIds", {"g-1-1", "ghost"}}},
       "failed to traverse map for shortest path: error finding nearest neighbor: ..."},
      {"/traversal/spatial/sortByShortestPath", json::object(),
       "failed to traverse map for shortest path: invalid sort by shortest path request: startNodeId is required"},
      {"/traversal/spatial/sortByShortestPath",
       {{"startNodeId", "g-0-0"}, {"visitNodeIds", std::vector<std::string>(10001, "g-1-1")}},
       "failed to unmarshal request; err: field 'visitNodeIds' holds 10001 ids, more than 10000"},
      {"/traversal/spatial/sortByShortestPath",
       {{"startNodeId", "g-0-0"}, {"refinement", {{"enabled", true}, {"params", {{"coolingRate", 0.9999999}}}}}},
       "failed to traverse map for shortest path: invalid simulated annealing parameters: the schedule runs more "
       "than 1000000 iterations"},
      {"/traversal/spatial/findNearestNeighbor", {{"startNodeId", "g-0-0"}},
       "failed to traverse map for nearest neighbor; err: invalid request: neighbors is required"},
      {"/traversal/spatial/findNearestNeighbor", {{"neighbors", {"g-1-1"}}},
       "failed to traverse map for nearest neighbor; err: invalid request: startNodeId is required"},
      {"/traversal/spatial/lookupTransform", {{"parentId", "g-0-0"}, {"childId", "ghost"}},
       R"(failed to look up transform; err: unable to find transform from node "g-0-0" to node "ghost")"},
  };
  for (const auto& r : refusals) {
    const std::string text = Failure(r.service, r.payload);
    if (r.message.ends_with("...")) {
      EXPECT_EQ(text.rfind(r.message.substr(0, r.message.size() - 3), 0), 0u) << text;
    } else {
      // The payload is cut in the failure text, because the one with 10,001 ids would fill the
      // log.
      EXPECT_EQ(text, r.message) << r.service << " " << r.payload.dump().substr(0, 200);
    }
  }
  // A payload that is no object: the decoding failure alone.
  auto bare = Call("/traversal/spatial/sortByShortestPath", 5);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].Msg.rfind("failed to unmarshal request; err: ", 0), 0u);

  // The nearest candidate; missing ones are passed over.
  EXPECT_EQ(Ok("/traversal/spatial/findNearestNeighbor",
               {{"startNodeId", "g-0-0"}, {"neighbors", {"g-4-4", "ghost", "g-1-1"}}}),
            R"({"node":{"id":"g-1-1","type":"FRAME"}})");
  // With data and edges asked for, the answer is the same record that the query by id gives, so
  // the two can be compared whole.
  const auto full = json::parse(Ok("/traversal/spatial/findNearestNeighbor",
                                   {{"startNodeId", "g-0-0"}, {"neighbors", {"g-2-0"}}, {"reportData", true},
                                    {"reportEdges", true}}));
  const auto stored = Records("/nodes/get", {{"ids", {"g-2-0"}}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(full, stored[0]);

  // Transforms as a record or, asked exactly, as a matrix.
  const std::string lt = "/traversal/spatial/lookupTransform";
  const auto record = json::parse(Ok(lt, {{"parentId", "g-0-0"}, {"childId", "g-2-1"}}));
  EXPECT_EQ(record["parent"], "g-0-0");
  EXPECT_EQ(record["id"], "g-2-1");
  // Two edges along x and one along y add up to (2, 1, 0).
  EXPECT_EQ(record["pos"], json::parse(R"({"x":2,"y":1,"z":0})")) << record.dump();
  const auto matrix = json::parse(Ok(lt, {{"parentId", "g-0-0"}, {"childId", "g-2-1"}, {"format", "matrix"}}));
  ASSERT_EQ(matrix.size(), 16u);
  EXPECT_EQ(matrix[3], 2);
  EXPECT_EQ(matrix[7], 1);
  // Only the exact lower-case word "matrix" changes the form. Anything else, even a value that is
  // no string, is accepted and gives the record.
  for (const json& format : {json("MATRIX"), json("transform"), json(nullptr), json(1)}) {
    EXPECT_TRUE(json::parse(Ok(lt, {{"parentId", "g-0-0"}, {"childId", "g-2-1"}, {"format", format}})).is_object())
        << format.dump();
  }
  // A request that names neither node is answered as a lookup from a node to itself, with no move
  // and no turn, and is not refused.
  const auto identity = json::parse(Ok(lt, json::object()));
  EXPECT_EQ(identity["pos"], json::parse(R"({"x":0,"y":0,"z":0})"));
  EXPECT_EQ(identity["rot"], json::parse(R"({"x":0,"y":0,"z":0,"w":1})"));
}

// Sorting first builds a greedy order and then, when asked, refines it. The test checks what holds
// for any refinement, since the exact order is not fixed, and then that a long one neither blocks
// the map nor outlives its caller.
TEST_F(NodeServicesEndToEnd, AVisitingOrderIsSortedAndRefined) {
  Transact(Grid(10, 5));
  const std::string sort = "/traversal/spatial/sortByShortestPath";
  // A visiting order of fifty nodes runs a search from each to each; on a
  // loaded machine under the sanitizers that takes longer than a call's ten
  // seconds, so each order gets a minute.
  const auto Sorted = [&](const json& request) {
    return json::parse(Ok(sort, request, {}, std::chrono::minutes(1)));
  };
  // The start is part of the order even when there is nothing to visit, and it is not listed twice
  // when the request names it again.
  EXPECT_EQ(PathIDs(Sorted({{"startNodeId", "g-0-0"}})), std::vector<std::string>{"g-0-0"});
  EXPECT_EQ(PathIDs(Sorted({{"startNodeId", "g-0-0"}, {"visitNodeIds", {"g-0-0"}}})),
            std::vector<std::string>{"g-0-0"});
  std::vector<std::string> all;
  for (int x = 0; x < 10; ++x) {
    for (int y = 0; y < 5; ++y) {
      all.push_back(fmt::format("g-{}-{}", x, y));
    }
  }
  // The start g-4-2 is itself among the fifty nodes to visit, so the order has fifty entries and
  // not fifty-one.
  const json request = {{"startNodeId", "g-4-2"}, {"visitNodeIds", all}};
  const auto greedy = Sorted(request);
  EXPECT_FALSE(greedy.contains("refinement"));
  json refinedRequest = request;
  refinedRequest["refinement"] = {{"enabled", true}};
  const auto refined = Sorted(refinedRequest);
  // Every node once, the start first, the first two as the greedy order has
  // them, and no longer than it.
  const auto order = PathIDs(refined);
  ASSERT_EQ(order.size(), all.size());
  // The sets agree and the lengths were compared before, so no node is missing and none appears
  // twice.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(all.begin(), all.end()));
  EXPECT_EQ(order[0], "g-4-2");
  EXPECT_EQ(order[1], PathIDs(greedy)[1]);
  ASSERT_TRUE(refined.contains("refinement")) << refined.dump().substr(0, 300);
  EXPECT_LE(refined["refinement"]["refinedPathLength"].get<double>(),
            refined["refinement"]["originalPathLength"].get<double>());
  EXPECT_EQ(refined["refinement"]["numNodes"], 50);
  // Disabled, or fewer than four nodes: no refinement.
  refinedRequest["refinement"]["enabled"] = false;
  EXPECT_FALSE(Sorted(refinedRequest).contains("refinement"));
  // The start and two visits make three nodes, one fewer than a refinement needs, so the switch
  // has no effect here.
  EXPECT_FALSE(Sorted({{"startNodeId", "g-0-0"},
                       {"visitNodeIds", {"g-1-0", "g-2-0"}},
                       {"refinement", {{"enabled", true}}}})
                   .contains("refinement"));

  // A long refinement does not hold the map: a change is served while it
  // runs, and the call ends when it is cancelled.
  json slow = request;
  // A cooling rate this close to 1 makes the refinement long, yet it stays within the limit on
  // iterations, as the progress message below shows.
  slow["refinement"] = {{"enabled", true}, {"params", {{"coolingRate", 0.999987}}}};
  auto sorting = Start(sort, slow, {}, std::chrono::minutes(1));
  ASSERT_NE(sorting.queue, nullptr);
  auto first = sorting.queue->receive(sorting.ctx);
  ASSERT_TRUE(first.has_value());
  // A progress message as the first answer shows that the work is under way, so the changes that
  // follow really meet a running call.
  EXPECT_EQ(first->Status, types::CallableStatusProgress) << first->Msg;
  // The changes get five seconds while the sort may take a minute. If the sort held the map, they
  // would run out of time and fail here.
  auto changed = Call("/transact", {{"operations", {AddNode("late", "FRAME")}}}, {}, std::chrono::seconds(5));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Status, types::CallableStatusSuccess) << changed[0].Msg;
  EXPECT_EQ(Ok("/nodes/add", {{"id", "later"}, {"type", "FRAME"}}, {}, std::chrono::seconds(5)), "");
  // Still running when the changes were served: its end comes from the
  // caller, and no order reaches a caller that gave up.
  sorting.end();
  // The sort's own context was just ended, so what is left in the queue is read under a new one.
  auto [wait, stop] = WithTimeout(agent_->context(), kTestWait);
  while (auto response = sorting.queue->receive(wait)) {
    EXPECT_NE(response->Status, types::CallableStatusSuccess) << "the refinement ended before the changes";
  }
  // The reading stops on a closed queue as well as on a timeout; only the first shows that the
  // cancelled call has really ended.
  EXPECT_FALSE(wait.done()) << "the call's queue did not close";
  stop();
}

// The resident memory of this process.
std::size_t ResidentBytes() {
  // The kernel gives the sizes in pages, the whole address space first and the resident part
  // second, so the first number is read just to get past it. If the file cannot be read, the
  // result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A refined visiting order of 800 nodes of a 40 x 40 grid asks for about a
// hundred thousand node-to-node lengths: what it holds for them is bounded
// (a length for each pair of the order at most, never a route), so the
// process's memory stays within the sanitizer's quarantine of what was freed
// lately (256 MiB) and some room.
TEST_F(NodeServicesEndToEnd, ARefinedOrderHoldsNoRouteForThePairsItMeasures) {
  // Nearly 5000 operations in one transaction: on a busy machine they take
  // longer than a common call's wait, as long as the sort below may.
  Transact(Grid(40, 40), std::chrono::minutes(1));
  std::vector<std::string> visits;
  // Takes every second node like the squares of one colour on a chessboard: each of the 40 columns
  // gives 20, starting at y = 0 or 1 in turn, which makes 800. The start g-0-0 is one of them.
  for (int x = 0; x < 40; ++x) {
    for (int y = x % 2; y < 40; y += 2) {
      visits.push_back(fmt::format("g-{}-{}", x, y));
    }
  }
  // Measured after the grid is built, so the map itself is not counted as memory of the sort.
  const std::size_t before = ResidentBytes();
  std::size_t most = before;
  auto call = Start("/traversal/spatial/sortByShortestPath",
                    {{"startNodeId", "g-0-0"}, {"visitNodeIds", visits}, {"refinement", {{"enabled", true}}}}, {},
                    std::chrono::minutes(1));
  ASSERT_NE(call.queue, nullptr);
  std::vector<types::CallableResponse> answers;
  // The queue is read by hand instead of with Collect so that the memory can be sampled meanwhile,
  // at least about every 50 ms. The peak counts, not the end, as the memory may have been given
  // back by then.
  for (;;) {
    auto [tick, stop] = WithTimeout(call.ctx, std::chrono::milliseconds(50));
    auto response = call.queue->receive(tick);
    stop();
    most = std::max(most, ResidentBytes());
    if (response) {
      if (response->Status != types::CallableStatusProgress) {
        answers.push_back(std::move(*response));
      }
      continue;
    }
    // A failed read mostly means that the 50 ms are over, and then the loop goes on. It ends when
    // the call's own time is up or the queue is closed.
    if (call.ctx.done() || call.queue->closed()) {
      break;
    }
  }
  EXPECT_FALSE(call.ctx.done()) << "the call did not end in time";
  call.end();
  // The limit is the 256 MiB of the quarantine and 128 MiB of room. The peak starts at the first
  // measurement and only rises, so the unsigned difference cannot wrap around.
  EXPECT_LT(most - before, std::size_t{384} << 20) << ((most - before) >> 20) << " MiB more";
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
  const auto sorted = json::parse(answers[0].Payload);
  const auto order = PathIDs(sorted);
  // Low memory use would prove little if nodes had been dropped, so the order still has to hold
  // each visited node and be no longer than the one it started from.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(visits.begin(), visits.end()));
  EXPECT_LE(sorted["refinement"]["refinedPathLength"].get<double>(),
            sorted["refinement"]["originalPathLength"].get<double>());
}

}  // namespace
}  // namespace tarvo::kinds::map

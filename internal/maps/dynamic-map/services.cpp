// The map-level services of a dynamic map and the frame every dynamic-map
// service shares: request decoding, failures, and the node and edge result
// records.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/graph/events.h"
#include "corelib/graph/objects.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/dynamic-map/services.h"

#include <cmath>
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::dynamicmap {

using nlohmann::json;

// A payload of null counts as a request with no fields, so every field takes its default. Other
// JSON that is not an object, such as an array or a bare number, is refused, which lets callers
// use find on the result without a further check.
Result<json> DecodeRequest(const std::string& payload) {
  // Parse refuses text nested deeper than the payload codecs' bound before
  // it builds anything.
  auto value = canonical_json::Parse(payload);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (value->is_null()) {
    return json::object();
  }
  if (!value->is_object()) {
    return Fail("expected a JSON object, got {}", value->type_name());
  }
  return std::move(*value);
}

// Null means the same as absent, and both give the fallback. A value of another type is refused
// and not converted: the number 5 does not become "5".
Result<std::string> RequestString(const json& request, std::string_view key, std::string fallback) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) {
    return fallback;
  }
  if (!it->is_string()) {
    return Fail("field '{}' must be a string, got {}", key, it->type_name());
  }
  return it->get<std::string>();
}

// Follows the rule of RequestString: the fallback covers only an absent or null key, so the text
// "false" or the number 0 is an error and never silently the default.
Result<bool> RequestBool(const json& request, std::string_view key, bool fallback) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) {
    return fallback;
  }
  if (!it->is_boolean()) {
    return Fail("field '{}' must be a boolean, got {}", key, it->type_name());
  }
  return it->get<bool>();
}

// An absent or null key gives an empty list, the same result as an empty array, so callers cannot
// tell the three apart. One element that is no string, null included, refuses the whole list.
Result<std::vector<std::string>> RequestStrings(const json& request, std::string_view key) {
  std::vector<std::string> out;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) {
    return out;
  }
  if (!it->is_array()) {
    return Fail("field '{}' must be an array of strings, got {}", key, it->type_name());
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return Fail("field '{}' must be an array of strings, got an element of type {}", key, item.type_name());
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Checks a transform edge's matrix before it is stored; other edge types and other keys pass
// untouched. The value must hold 16 finite numbers whose upper left 3 by 3 part is a rotation,
// that is, has perpendicular columns of length one and no mirroring.
Status CheckEdgeValue(std::string_view edgeType, std::string_view key, const json& value) {
  if (edgeType != graph::kTransformEdgeType || key != graph::kTransformMatrixKey) {
    return Ok();
  }
  constexpr std::string_view kInvalid = "invalid TransformMatrix";
  // What is no list of numbers the edge refuses in its own words.
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); })) {
    return Ok();
  }
  // An empty array reaches this test as well, since all_of is true for no elements, and is refused
  // here for its size.
  if (value.size() != 16) {
    return Fail(Error("expected 16 numbers"), "{}", kInvalid);
  }
  double m[16];
  for (std::size_t i = 0; i < 16; ++i) {
    // JSON integers are accepted and converted. The finiteness test comes before the arithmetic,
    // where an infinity or NaN would spoil the products.
    m[i] = value[i].get<double>();
    if (!std::isfinite(m[i])) {
      return Fail(Error("expected 16 finite numbers"), "{}", kInvalid);
    }
  }
  // Row by row: the rotation in m[0..2], m[4..6], m[8..10], the
  // translation in m[3], m[7], m[11].
  const auto at = [&](int r, int c) { return m[r * 4 + c]; };
  constexpr double kTolerance = 1e-3;
  // Compares each pair of columns once: a column with itself must give 1, two different ones 0.
  // Starting b at a leaves out the mirrored pairs, so six products cover all nine.
  for (int a = 0; a < 3; ++a) {
    for (int b = a; b < 3; ++b) {
      const double dot = at(0, a) * at(0, b) + at(1, a) * at(1, b) + at(2, a) * at(2, b);
      // A column stretched to length 1.0004 gives about 1.0008 and passes; one of length 1.001
      // gives about 1.002 and is refused. The comparison is written as a negated "<=" so that NaN,
      // which huge finite entries can produce by overflow, is refused too: every comparison with
      // NaN is false.
      if (!(std::abs(dot - (a == b ? 1.0 : 0.0)) <= kTolerance)) {
        return Fail(Error("its rotation part is not a rotation"), "{}", kInvalid);
      }
    }
  }
  // The products above cannot tell a rotation from a reflection. The diagonal 1, 1, -1 passes them
  // all, but its determinant is -1, so the sign is tested separately.
  const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                     at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                     at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  if (!(det > 0)) {
    return Fail(Error("its rotation part is not a rotation"), "{}", kInvalid);
  }
  return Ok();
}

// Stops at the first refused entry and returns its error. It changes nothing, so callers run it
// over the complete data before they write any of it.
Status CheckEdgeData(std::string_view edgeType, const graph::DataMap& data) {
  for (const auto& [key, value] : data) {
    if (auto checked = CheckEdgeValue(edgeType, key, value); !checked) {
      return checked;
    }
  }
  return Ok();
}

// Copies the members of an object one by one into a data map, without looking at the values; for
// edges that is the work of CheckEdgeData. Absent and null both give an empty map.
Result<graph::DataMap> RequestData(const json& request, std::string_view key) {
  graph::DataMap out;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) {
    return out;
  }
  if (!it->is_object()) {
    return Fail("field '{}' must be an object, got {}", key, it->type_name());
  }
  for (const auto& [name, value] : it->items()) {
    out.emplace(name, value);
  }
  return out;
}

// The wording shared by the map-level services, with "; err: " before the cause. The raster
// services answer a bad request with a colon instead, so the two helpers are not interchangeable
// for callers that match the text.
void SendUnmarshalFailure(const Context& ctx, const std::string& tx_id, const Error& err,
                          const types::CallableResponseQueue& responses) {
  servicehelpers::SendServiceResponseFailed(ctx, tx_id, "failed to unmarshal request; err: " + err.what(), responses);
}

// A reduced record of a node, used when data or edges are left out. Id and type are always
// present, and the ordered JSON type keeps the members in the order in which they are added.
nlohmann::ordered_json NodePlaceholder(const graph::NodeReadAccessor& node, bool reportData, bool reportEdges) {
  nlohmann::ordered_json placeholder;
  placeholder["id"] = node.ID();
  placeholder["type"] = node.Type();
  if (reportEdges) {
    nlohmann::ordered_json edges = nlohmann::ordered_json::object();
    node.Edges().Run([&](const graph::EdgeReadAccessor& edge) {
      // Edges are listed by id alone, each with an empty object as its value; their content is
      // found in the edge records.
      edges[edge.ID()] = nlohmann::ordered_json::object();
      return true;
    });
    // A node without edges gets no "edges" member at all, the same as when edges were not asked
    // for. "data" below follows the same rule.
    if (!edges.empty()) {
      placeholder["edges"] = std::move(edges);
    }
  }
  if (reportData) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    node.Data().Run([&](const std::string& name, const json& value) {
      data[name] = nlohmann::ordered_json(value);
      return true;
    });
    if (!data.empty()) {
      placeholder["data"] = std::move(data);
    }
  }
  return placeholder;
}

// Chooses between two serialisers. With both flags set the node writes itself in full, which can
// fail; otherwise a placeholder is built here. The wrapping {"node": ...} is put together as text,
// because the inner part is already finished JSON.
Result<std::string> MarshalNodeQueryResult(const graph::NodeReadAccessor& node, bool reportData, bool reportEdges) {
  if (reportData && reportEdges) {
    auto text = node.MarshalJSON();
    if (!text) {
      return std::unexpected(text.error());
    }
    return R"({"node":)" + *text + "}";
  }
  return R"({"node":)" + canonical_json::LenientDump(NodePlaceholder(node, reportData, reportEdges)) + "}";
}

// Works like MarshalNodeQueryResult with one flag: the edge's own JSON when data is wanted, else
// only its id, type and two end nodes.
Result<std::string> MarshalEdgeQueryResult(const graph::EdgeReadAccessor& edge, bool reportData) {
  if (reportData) {
    auto text = edge.MarshalJSON();
    if (!text) {
      return std::unexpected(text.error());
    }
    return R"({"edge":)" + *text + "}";
  }
  nlohmann::ordered_json placeholder;
  placeholder["id"] = edge.ID();
  placeholder["type"] = edge.Type();
  placeholder["to"] = edge.To().ID();
  placeholder["from"] = edge.From().ID();
  return R"({"edge":)" + canonical_json::LenientDump(placeholder) + "}";
}

// Registers one service under the topic prefix followed by the path, so the prefix and "/get" make
// the name of the get service. It is the frame around every handler: it finds the map, runs the
// handler and closes the response queue. A handler must answer before it returns and must not
// close the queue itself.
void AddMapService(const std::shared_ptr<DefaultDynamicMap>& map, std::string_view path, schema::AnyJsonType request,
                   MapHandler handler) {
  auto deps = map->GetComponentDependencies();
  const std::string name = deps->GetTopicPrefix() + std::string(path);
  auto component = types::NewComponentName("map", deps->Root());
  // The definition handed over holds only a weak pointer, so an advertised service does not keep
  // its map alive. The id is copied beside it, because the failure for a map that has gone still
  // has to name it.
  std::weak_ptr<DefaultDynamicMap> weak = map;
  const std::string id = map->ID();
  deps->AddCallableDefinition(
      name, schema::NewCallableImp(*component, name, std::move(request), schema::JsonNil(),
                                   [weak, id, handler = std::move(handler)](
                                       const Context& ctx, std::shared_ptr<types::CallableRequest> req,
                                       types::CallableResponseQueue responses) {
                                     // The lock also keeps the map alive for the whole run of the
                                     // handler, even if its last other owner lets go meanwhile.
                                     if (auto live = weak.lock()) {
                                       handler(*live, ctx, *req, responses);
                                     } else {
                                       servicehelpers::SendServiceResponseFailed(
                                           ctx, req->TxID(), "unknown dynamic map: " + id, responses);
                                     }
                                     // Reached after both branches, so the caller sees the end of
                                     // the stream after a failure as well as after the last
                                     // record.
                                     responses->close();
                                   }));
}

namespace {

// "get" of the whole map in one answer, serialised inside the transaction
// and sent after it.
void getMapMonolithic(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                      const types::CallableResponseQueue& responses) {
  std::string payload;
  auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
    helper->SetProgressMessage("getting map...");
    auto text = m.MarshalJSON();
    // Progress is stopped before the result is looked at, so no progress message follows the
    // answer, whether it is the map or a failure.
    helper->StopProgress();
    if (!text) {
      return std::unexpected(text.error());
    }
    payload = R"({"map":)" + *text + "}";
    return Ok();
  });
  if (!read) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "error getting map; err: " + read.error().what(),
                                              responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(payload), responses);
}

// "get" of the whole map as a stream of node records, then edge records.
// Every record is made inside the read transaction and sent after it: a
// send waits for the caller, and a slow caller must not hold the map's lock
// against its adapters and the other services.
void getMapProgressive(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                       const json& request, const types::CallableResponseQueue& responses) {
  auto nodeData = RequestBool(request, "reportNodeData", true);
  // The second flag is read only if the first was valid. The false put in its place is never used,
  // since the test below returns in that case.
  auto edgeData = nodeData ? RequestBool(request, "reportEdgeData", true) : Result<bool>(false);
  if (!nodeData || !edgeData) {
    SendUnmarshalFailure(ctx, req.TxID(), !nodeData ? nodeData.error() : edgeData.error(), responses);
    return;
  }
  // Holds every record of the map until the transaction has ended: the price of not sending under
  // the lock is memory in proportion to the map.
  std::vector<std::string> records;
  auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
    helper->SetProgressMessage("getting map...");
    Status made = Ok();
    m.Nodes().Run([&](const graph::NodeReadAccessor& node) {
      // The node's edge ids are always reported here. With "reportNodeData" true the record is
      // therefore the node's full JSON, with it false a placeholder with id, type and edges.
      auto record = MarshalNodeQueryResult(node, *nodeData, true);
      if (!record) {
        map.Log().error("failed to get map content; failed to marshal node",
                        {{"node", node.ID()}, {"error", record.error()}});
        // The callback can only say whether to go on, so the failure is kept in made. Returning
        // false ends the walk, and made then skips the edges and becomes the result of the
        // transaction.
        made = Fail(record.error(), "failed to get map content; failed to marshal node");
        return false;
      }
      records.push_back(std::move(*record));
      return true;
    });
    if (made) {
      m.Edges().Run([&](const graph::EdgeReadAccessor& edge) {
        auto record = MarshalEdgeQueryResult(edge, *edgeData);
        if (!record) {
          map.Log().error("failed to get map content; failed to marshal edge",
                          {{"edge", edge.ID()}, {"error", record.error()}});
          made = Fail(record.error(), "failed to get map content; failed to marshal edge");
          return false;
        }
        records.push_back(std::move(*record));
        return true;
      });
    }
    helper->StopProgress();
    return made;
  });
  // Nothing has been sent as a record yet, so a failure at any node or edge gives the caller one
  // error and no partial map.
  if (!read) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "error getting map; err: " + read.error().what(),
                                              responses);
    return;
  }
  for (auto& record : records) {
    // Asked before each record, so a cancelled request stops a long stream early; what is left is
    // dropped without a failure being sent.
    if (ctx.done()) {
      return;
    }
    servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(record), responses);
  }
}

// Decodes the request once and passes it on according to "mode". A failed decoding and a "mode"
// that is no text meet in one error, so either is answered before any part of the map is read.
void handleGet(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
               const types::CallableResponseQueue& responses) {
  auto request = DecodeRequest(req.Payload());
  auto mode = request ? RequestString(*request, "mode", "") : Result<std::string>(std::unexpected(request.error()));
  if (!mode) {
    SendUnmarshalFailure(ctx, req.TxID(), mode.error(), responses);
    return;
  }
  // The node and edge queries read the same request with their own defaults.
  if (*mode == "nodesByID") {
    GetNodesByID(map, ctx, req, *request, responses);
    return;
  }
  if (*mode == "nodesByType") {
    GetNodesByType(map, ctx, req, *request, responses);
    return;
  }
  if (*mode == "edgesByID") {
    GetEdgesByID(map, ctx, req, *request, responses);
    return;
  }
  if (*mode == "edgesByType") {
    GetEdgesByType(map, ctx, req, *request, responses);
    return;
  }
  if (*mode == "monolithic") {
    getMapMonolithic(map, ctx, req, responses);
    return;
  }
  // Every other mode ends here, one that is misspelt included: it is answered with the progressive
  // stream and not refused.
  getMapProgressive(map, ctx, req, *request, responses);
}

// The request's payload is not read, so no content of it can make the clearing fail.
void handleClear(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                 const types::CallableResponseQueue& responses) {
  map.Clear(ctx);
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), "", responses);
}

// One change of a "transact" request, its type resolved.
struct Operation {
  // A view is enough because resolveOperationType returns the type from its static table and never
  // the name it was given. The operation therefore stays valid when the text of the request is
  // gone.
  std::string_view type;  // one of the seven change types
  json details;
};

// The operation types a request may name, with the change each selects.
// Start and end markers are accepted and skipped.
std::optional<std::string_view> resolveOperationType(std::string_view name) {
  struct Alias {
    std::string_view name;
    std::string_view type;
  };
  static constexpr std::array<Alias, 25> kAliases{{
      {graph::kMapClearedEvent, graph::kMapClearedEvent},
      {"clear", graph::kMapClearedEvent},
      {"clearMap", graph::kMapClearedEvent},
      {graph::kNodeAddedEvent, graph::kNodeAddedEvent},
      {"addNode", graph::kNodeAddedEvent},
      {"createNode", graph::kNodeAddedEvent},
      {graph::kEdgeAddedEvent, graph::kEdgeAddedEvent},
      {"addEdge", graph::kEdgeAddedEvent},
      {"createEdge", graph::kEdgeAddedEvent},
      {graph::kNodeDeletedEvent, graph::kNodeDeletedEvent},
      {"deleteNode", graph::kNodeDeletedEvent},
      {"removeNode", graph::kNodeDeletedEvent},
      {graph::kEdgeDeletedEvent, graph::kEdgeDeletedEvent},
      {"deleteEdge", graph::kEdgeDeletedEvent},
      {"removeEdge", graph::kEdgeDeletedEvent},
      {graph::kNodeDataChangedEvent, graph::kNodeDataChangedEvent},
      {"setNodeData", graph::kNodeDataChangedEvent},
      {"changeNodeData", graph::kNodeDataChangedEvent},
      {"updateNodeData", graph::kNodeDataChangedEvent},
      {graph::kEdgeDataChangedEvent, graph::kEdgeDataChangedEvent},
      {"setEdgeData", graph::kEdgeDataChangedEvent},
      {"changeEdgeData", graph::kEdgeDataChangedEvent},
      {"updateEdgeData", graph::kEdgeDataChangedEvent},
      {graph::kTransactionStartEvent, graph::kTransactionStartEvent},
      {graph::kTransactionEndEvent, graph::kTransactionEndEvent},
  }};
  // The names must match exactly, upper and lower case included. A new alias needs a row above and
  // the size of the array raised.
  for (const auto& alias : kAliases) {
    if (alias.name == name) {
      return alias.type;
    }
  }
  return std::nullopt;
}

// Tells a missing, a null and a wrongly typed field apart in its messages, unlike RequestString,
// which treats the first two as absent. An empty text passes here.
Result<std::string> requiredText(const json& details, std::size_t i, std::string_view key) {
  auto it = details.find(key);
  if (it == details.end()) {
    return Fail("operation at index {}: missing required field '{}'", i, key);
  }
  if (it->is_null()) {
    return Fail("operation at index {}: field '{}' cannot be null", i, key);
  }
  if (!it->is_string()) {
    return Fail("operation at index {}: field '{}' must be a string", i, key);
  }
  return it->get<std::string>();
}

// The "data" of an operation as a data map; required for the data changes,
// optional (absent or null: none) for the additions.
Result<graph::DataMap> operationData(const json& details, std::size_t i, bool required) {
  // An empty object satisfies a data change: required asks only that "data" is present and not
  // null.
  auto it = details.find("data");
  if (it == details.end() || it->is_null()) {
    if (required) {
      return it == details.end() ? Fail("operation at index {}: missing required field 'data'", i)
                                 : Fail("operation at index {}: field 'data' cannot be null", i);
    }
    return graph::DataMap{};
  }
  if (!it->is_object()) {
    return Fail("operation at index {}: 'data' must be an object", i);
  }
  graph::DataMap data;
  for (const auto& [key, value] : it->items()) {
    data.emplace(key, value);
  }
  return data;
}

// The "externalData" of an addition: each member a reference in the form the
// map graph JSON writes ({"id", "hash", "encoding"}), whose hash names a
// snapshot file already in the map's directory. A reference from outside
// never points anywhere else.
Result<graph::ExternalDataMap> operationExternalData(DefaultDynamicMap& map, const json& details, std::size_t i) {
  // Each reference is checked in full before it is added, and the first bad one refuses the whole
  // operation, so an addition is never made with part of its references.
  auto it = details.find("externalData");
  if (it == details.end() || it->is_null()) {
    return graph::ExternalDataMap{};
  }
  if (!it->is_object()) {
    return Fail("operation at index {}: 'externalData' must be an object", i);
  }
  graph::ExternalDataMap out;
  for (const auto& [key, ref] : it->items()) {
    if (!ref.is_object()) {
      return Fail("operation at index {}: externalData '{}' must be an object with 'id' and 'hash'", i, key);
    }
    const auto id = ref.find("id");
    if (id == ref.end() || !id->is_string() || id->get<std::string>().empty()) {
      return Fail("operation at index {}: externalData '{}': 'id' must be a non-empty string", i, key);
    }
    const auto hash = ref.find("hash");
    // The form of the name is tested before it is used to look for a file, so only text accepted
    // by IsSnapshotName reaches the lookup on disk below.
    if (hash == ref.end() || !hash->is_string() || !externalvoxelmap::IsSnapshotName(hash->get<std::string>())) {
      return Fail("operation at index {}: externalData '{}': 'hash' must be 32 lower-case hex characters", i, key);
    }
    if (!map.IsSnapshotSavedToDisk(hash->get<std::string>())) {
      return Fail("operation at index {}: externalData '{}': no snapshot {} in the map's directory", i, key,
                  hash->get<std::string>());
    }
    // An absent or null encoding leaves this empty, and an empty text in the request gives the
    // same result; other texts must be one of the two known encodings.
    std::string encoding;
    if (const auto enc = ref.find("encoding"); enc != ref.end() && !enc->is_null()) {
      if (!enc->is_string() || (enc->get<std::string>() != graph::kEncodingB64 &&
                                enc->get<std::string>() != graph::kEncodingRaw && !enc->get<std::string>().empty())) {
        return Fail("operation at index {}: externalData '{}': 'encoding' must be \"b64\" or \"raw\"", i, key);
      }
      encoding = enc->get<std::string>();
    }
    out.emplace(key, graph::NewExternalData(id->get<std::string>(), hash->get<std::string>(), encoding));
  }
  return out;
}

// Validates the operation's details, then applies it through the write view.
Status applyOperation(DefaultDynamicMap& map, const graph::MapAccessor& m, const Operation& op, std::size_t i) {
  // Every field is read and checked before the one call that changes the map, so an operation
  // refused for its details has changed nothing itself.
  const json& d = op.details;
  if (op.type == graph::kMapClearedEvent) {
    m.Clear();
    return Ok();
  }
  if (op.type == graph::kNodeAddedEvent) {
    auto id = requiredText(d, i, "id");
    // The chain carries the first error along: if "id" failed, type holds that error and "type" is
    // not read. One test is enough, and id has a value whenever type does.
    auto type = id ? requiredText(d, i, "type") : id;
    if (!type) {
      return std::unexpected(type.error());
    }
    auto data = operationData(d, i, false);
    if (!data) {
      return std::unexpected(data.error());
    }
    auto external = operationExternalData(map, d, i);
    if (!external) {
      return std::unexpected(external.error());
    }
    return m.AddNewNode(*id, *type, *data, *external, {}).second;
  }
  // Adding an edge and changing its data share their fields, so they are read together; change
  // then decides whether "data" is required and which call follows. Edges are named here by both
  // ends and the type, whereas a deletion names an edge by its id.
  if (op.type == graph::kEdgeAddedEvent || op.type == graph::kEdgeDataChangedEvent) {
    auto from = requiredText(d, i, "from");
    auto to = from ? requiredText(d, i, "to") : from;
    auto type = to ? requiredText(d, i, "type") : to;
    if (!type) {
      return std::unexpected(type.error());
    }
    const bool change = op.type == graph::kEdgeDataChangedEvent;
    auto data = operationData(d, i, change);
    if (!data) {
      return std::unexpected(data.error());
    }
    // Comes before the edge is looked up or created, so a matrix that is no rotation is refused
    // before any entry of "data" is written.
    if (auto checked = CheckEdgeData(*type, *data); !checked) {
      return checked;
    }
    if (change) {
      auto edge = m.GetEdge(*from, *to, *type);
      if (!edge) {
        return Fail(edge.error(), "failed to get edge from {} to {} of type {}", *from, *to, *type);
      }
      return SetAllData(*edge, *data, "edge");
    }
    auto external = operationExternalData(map, d, i);
    if (!external) {
      return std::unexpected(external.error());
    }
    return m.AddNewEdge(*from, *to, *type, *data, *external, {}).second;
  }
  // The three types left, deleting a node, deleting an edge and changing a node's data, all start
  // from an "id".
  auto id = requiredText(d, i, "id");
  if (!id) {
    return std::unexpected(id.error());
  }
  if (op.type == graph::kNodeDeletedEvent) {
    return m.DeleteNode(*id);
  }
  if (op.type == graph::kEdgeDeletedEvent) {
    return m.DeleteEdge(*id);
  }
  // Only the change of a node's data reaches this point. A change type added to the table without
  // a branch of its own above would be carried out as one too.
  auto data = operationData(d, i, true);
  if (!data) {
    return std::unexpected(data.error());
  }
  auto node = m.GetNode(*id);
  if (!node) {
    return Fail(node.error(), "failed to get node: {}", *id);
  }
  return SetAllData(*node, *data, "node");
}

// The operations of a request, in order, or the request's decoding failure.
struct TransactRequest {
  std::vector<std::pair<std::string, json>> operations;  // type as given, details
};

// Checks the shape of the whole list before anything is applied: one bad entry refuses the
// request. An absent or null "operations" gives an empty list and is no error.
Result<TransactRequest> decodeTransact(const std::string& payload) {
  auto request = DecodeRequest(payload);
  if (!request) {
    return std::unexpected(request.error());
  }
  TransactRequest out;
  auto ops = request->find("operations");
  if (ops == request->end() || ops->is_null()) {
    return out;
  }
  if (!ops->is_array()) {
    return Fail("field 'operations' must be an array, got {}", ops->type_name());
  }
  for (const auto& op : *ops) {
    if (!op.is_object()) {
      return Fail("an operation must be an object, got {}", op.type_name());
    }
    auto type = RequestString(op, "type", "");
    if (!type) {
      return std::unexpected(type.error());
    }
    auto details = op.find("details");
    // Missing and null details are allowed and become an empty object below, because a clear or a
    // marker needs none. For the other types the missing fields are then reported by requiredText.
    if (details != op.end() && !details->is_null() && !details->is_object()) {
      return Fail("field 'details' must be an object, got {}", details->type_name());
    }
    out.operations.emplace_back(std::move(*type),
                                details == op.end() || details->is_null() ? json::object() : *details);
  }
  return out;
}

// Works in three steps: decode the list, resolve every type, then apply what is kept in one write
// transaction. A request that keeps no operations, for instance one with markers alone, still runs
// the transaction and is answered with success.
void handleTransact(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                    const types::CallableResponseQueue& responses) {
  auto request = decodeTransact(req.Payload());
  if (!request) {
    SendUnmarshalFailure(ctx, req.TxID(), request.error(), responses);
    return;
  }
  // Every type is checked before the map is touched: a request naming an
  // unknown one costs no transaction and changes nothing.
  std::vector<Operation> kept;
  for (std::size_t i = 0; i < request->operations.size(); ++i) {
    auto& [name, details] = request->operations[i];
    auto type = resolveOperationType(name);
    if (!type) {
      servicehelpers::SendServiceResponseFailed(
          ctx, req.TxID(), fmt::format("unsupported operation type at index {}: {}", i, name), responses);
      return;
    }
    if (*type == graph::kTransactionStartEvent || *type == graph::kTransactionEndEvent) {
      continue;
    }
    // The details are moved out of the request and not copied, so request->operations must not be
    // used for them after this loop.
    kept.push_back({*type, std::move(details)});
  }
  // One write transaction: its events reach the topic as one message.
  // Nothing is rolled back: operations before a failing one stay applied.
  auto applied = map.Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The first failure ends the loop, so later operations are not tried. With three operations
      // of which the second fails, the first stays applied and the third never runs.
      if (auto done = applyOperation(map, m, kept[i], i); !done) {
        return Fail(done.error(), "failed to apply operation at index {}", i);
      }
    }
    return Ok();
  });
  if (!applied) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(),
                                              "error applying operations; err: " + applied.error().what(), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), "", responses);
}

}  // namespace

// Publishes the three map-level services. The "/get" schema names only "mode", although the
// handler also reads "reportNodeData", "reportEdgeData" and the fields of the node and edge
// queries.
void AdvertiseMapServices(const Context& /*ctx*/, const std::shared_ptr<DefaultDynamicMap>& map) {
  using schema::JsonArray;
  using schema::JsonObject;
  using schema::JsonString;
  AddMapService(map, "/get", JsonObject().WithProperty("mode", JsonString()), handleGet);
  AddMapService(map, "/clear", schema::JsonNil(), handleClear);
  AddMapService(map, "/transact",
                JsonObject().WithProperty(
                    "operations", JsonArray<json>().WithItems(JsonObject()
                                                                  .WithProperty("type", JsonString())
                                                                  .WithProperty("details", JsonObject()))),
                handleTransact);
}

}  // namespace tarvo::maps::dynamicmap

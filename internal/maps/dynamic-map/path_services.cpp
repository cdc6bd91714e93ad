// The path services of a dynamic map: list, read, build or extend, and
// delete the stored paths of its graph, and extend one from where the robot
// is now.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/paths/paths.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/dynamic-map/node_id_template.h"
#include "internal/maps/dynamic-map/services.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::dynamicmap {

using nlohmann::json;
namespace paths = graph::paths;

namespace {

// A path's closed-ness: true only for the boolean true.
bool closedOf(const graph::EdgeReadAccessor& start) {
  // A missing key and a value that is not a boolean both read as open. The type is checked first
  // because get<bool>() throws on other JSON types.
  auto closed = start.GetData(paths::kClosedKey);
  return closed && closed->is_boolean() && closed->get<bool>();
}

// The request's "id"; a refusal (not a text, or empty) is answered.
std::optional<std::string> pathID(const Context& ctx, const types::CallableRequest& req, const json& request,
                                  const types::CallableResponseQueue& responses, std::string_view empty) {
  // A value that cannot be decoded goes out as an unmarshal failure, an empty text as a failed
  // call with the caller's own wording. Either way the answer has been sent, so a caller that gets
  // nullopt must return without sending another.
  auto id = RequestString(request, "id", "");
  if (!id) {
    SendUnmarshalFailure(ctx, req.TxID(), id.error(), responses);
    return std::nullopt;
  }
  if (id->empty()) {
    SendFailed(ctx, req, std::string(empty), responses);
    return std::nullopt;
  }
  return std::move(*id);
}

// Each entry of the data on the path's parent, in no fixed order.
Status setParentData(const graph::NodeAccessor& parent, const graph::DataMap& data) {
  // The first entry that cannot be set ends the loop; those set before it are not taken back here.
  for (const auto& [key, value] : data) {
    if (auto set = parent.SetData(key, value); !set) {
      return Fail(set.error(), "failed to set data on path parent");
    }
  }
  return Ok();
}

// A path is found by its start edge, and the id listed for it is that of the node the edge leaves,
// its parent. Both filters must hold, and a filter left unset passes every path.
void listPaths(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
               const types::CallableResponseQueue& responses) {
  // Filters of the wrong type filter nothing; a list of types keeps only its
  // texts.
  std::optional<bool> closed;
  // Three states: unset lists open and closed paths alike, true only the closed ones, false only
  // the open ones.
  if (auto it = request.find("closed"); it != request.end() && it->is_boolean()) {
    closed = it->get<bool>();
  }
  std::optional<std::set<std::string>> types;
  // An empty list leaves the filter unset. A list without a single text, such as [1, 2], still
  // sets it, to an empty set that no parent type is in, so the answer is [].
  if (auto it = request.find("types"); it != request.end() && it->is_array() && !it->empty()) {
    types.emplace();
    for (const auto& type : *it) {
      if (type.is_string()) {
        types->insert(type.get<std::string>());
      }
    }
  }
  std::vector<std::string> ids;
  (void)map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    m.Edges().IncludeTypes({std::string(paths::kStartType)}).Run([&](const graph::EdgeReadAccessor& start) {
      const auto parent = start.From();
      if ((!closed || closedOf(start) == *closed) && (!types || types->contains(parent.Type()))) {
        ids.push_back(parent.ID());
      }
      return true;
    });
    return Ok();
  });
  auto text = canonical_json::Encode(json(ids));
  if (!text) {
    SendFailed(ctx, req, "failed to list paths; failed to marshal result", responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(*text), responses);
}

// The whole answer is put together inside one Read, so that its members, parent and closed flag
// describe the same state of the map; only the finished text leaves it.
void getPath(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
             const types::CallableResponseQueue& responses) {
  auto id = pathID(ctx, req, request, responses, "failed to get path; bad id");
  if (!id) {
    return;
  }
  std::string answer;
  auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto [members, got] = paths::GetPath(m, *id);
    if (!got) {
      return Fail(got.error(), "failed to get path");
    }
    auto parent = m.GetNode(*id);
    if (!parent) {
      return Fail(parent.error(), "failed to get path");
    }
    bool closed = false;
    // When Only() gives no edge, closed keeps its false and the path is still answered.
    if (auto start = parent->EdgesOut().IncludeTypes({std::string(paths::kStartType)}).Only()) {
      closed = closedOf(*start);
    }
    auto parentJSON = parent->MarshalJSON();
    if (!parentJSON) {
      return Fail(parentJSON.error(), "failed to get path; failed to marshal result");
    }
    // Success without a members object is answered as an empty list.
    auto ids = members ? members->IDs() : std::vector<std::string>{};
    auto rest = canonical_json::Encode(json(ids));
    if (!rest) {
      return Fail(rest.error(), "failed to get path; failed to marshal result");
    }
    // In this order: "id", "closed", "parent" (the node's own JSON), "members".
    answer = R"({"id":)";
    // The id is the caller's text, so it is escaped; the other parts are JSON already and go in as
    // they are.
    canonical_json::AppendQuoted(answer, *id);
    // The doubled brace at the end of the format prints one closing brace, and a bool prints as
    // true or false, which JSON reads. A closed path p1 without members ends in "members":[]}
    // after its parent.
    answer += fmt::format(R"(,"closed":{},"parent":{},"members":{}}})", closed, *parentJSON, *rest);
    return Ok();
  });
  if (!read) {
    SendFailed(ctx, req, "failed to build path; err: " + read.error().what(), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(answer), responses);
}

void appendPath(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                const types::CallableResponseQueue& responses) {
  // Each field is decoded only when the one before it was, and an error is handed on down the
  // chain, rewrapped where the result type changes. The one check on members therefore covers all
  // four fields and reports the first that failed, in the order id, closed, data, members. After
  // it id, closed and data can be dereferenced without a check of their own.
  auto id = RequestString(request, "id", "");
  auto closed = id ? RequestBool(request, "closed", false) : Result<bool>(std::unexpected(id.error()));
  auto data = closed ? RequestData(request, "data") : Result<graph::DataMap>(std::unexpected(closed.error()));
  auto members =
      data ? RequestStrings(request, "members") : Result<std::vector<std::string>>(std::unexpected(data.error()));
  if (!members) {
    SendUnmarshalFailure(ctx, req.TxID(), members.error(), responses);
    return;
  }
  if (id->empty()) {
    SendFailed(ctx, req, "failed to build path; bad id", responses);
    return;
  }
  RunChange(map, ctx, req, responses, "failed to build path", [&](const graph::MapAccessor& m) -> Status {
    // All members are looked up before the path is touched, so an unknown one ends the change with
    // nothing appended. Order and repeats are kept: members a, b, a give three entries.
    std::vector<graph::NodeReadAccessor> nodes;
    for (const auto& member : *members) {
      auto node = m.Read().GetNode(member);
      if (!node) {
        return Fail(node.error(), "failed to build path; member doesn't exist");
      }
      nodes.push_back(std::move(*node));
    }
    auto [parent, appended] = paths::AppendNodesToPath(m, *id, *closed, nodes);
    if (!appended) {
      return appended;
    }
    // Without data a missing parent is no failure: a request with neither members nor data for a
    // path that does not exist ends here as a success.
    if (data->empty()) {
      return Ok();
    }
    // Data for a path that the append did not create (no members, no
    // parent) has no node to go to.
    if (!parent) {
      return Fail("failed to set data on path parent: {}: {}", *id, graph::ErrNoSuchNode.name());
    }
    return setParentData(*parent, *data);
  });
}

void deletePath(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                const types::CallableResponseQueue& responses) {
  auto id = pathID(ctx, req, request, responses, "failed to delete path; bad id");
  if (!id) {
    return;
  }
  auto done = map.Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    auto deleted = paths::DeletePath(m, *id);
    // A path that is not there counts as deleted, so a repeated request succeeds too; other errors
    // are passed on. The error is looked at only after !deleted, as a success holds none.
    return !deleted && deleted.error().is(graph::ErrNoSuchNode) ? Ok() : deleted;
  });
  if (!done) {
    SendFailed(ctx, req, "failed to delete path: " + done.error().what(), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), "", responses);
}

// "/paths/append/currentPosition": a node where the robot is now, appended
// to the path.
void appendPathCurrentPosition(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                               const types::CallableResponseQueue& responses) {
  // The position is taken in a Read of its own that ends before the write below begins. The map
  // may change in between, which is why AddNodeAtCurrentPosition checks the frame node again. A
  // missing position is answered before a malformed request is.
  auto position = GetCurrentRobotPosition(map, ctx);
  if (!position) {
    SendFailed(ctx, req, "failed to fetch current robot position; err: " + position.error().what(), responses);
    return;
  }
  // The wrapped handler is called in this same statement, while the position it captures by
  // reference is still in scope; it must not be stored for later.
  WithRequest([&position](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                          const json& request, const types::CallableResponseQueue& responses) {
    auto pathID = RequestString(request, "pathId", "");
    auto nodeID = pathID ? RequestString(request, "nodeId", "") : pathID;
    auto nodeType = nodeID ? RequestString(request, "nodeType", "") : nodeID;
    auto closed = nodeType ? RequestBool(request, "closed", false) : Result<bool>(std::unexpected(nodeType.error()));
    auto nodeData = closed ? RequestData(request, "nodeData") : Result<graph::DataMap>(std::unexpected(closed.error()));
    auto data = nodeData ? RequestData(request, "data") : nodeData;
    if (!data) {
      SendUnmarshalFailure(ctx, req.TxID(), data.error(), responses);
      return;
    }
    if (pathID->empty()) {
      SendFailed(ctx, req, "failed to append to path; bad pathId", responses);
      return;
    }
    // An empty nodeId takes the default template, while an empty pathId or nodeType is refused.
    if (nodeID->empty()) {
      *nodeID = kDefaultNodeIDTemplate;
    }
    if (nodeType->empty()) {
      SendFailed(ctx, req, "failed to append to path; bad nodeType", responses);
      return;
    }
    std::string id;
    // Adding the node and appending it happen in one write, so no other change comes between them.
    auto done = map.Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
      auto added = AddNodeAtCurrentPosition(map, c, m, *position, *nodeID, *nodeType, *nodeData);
      if (!added) {
        return std::unexpected(added.error());
      }
      id = std::move(*added);
      auto node = m.Read().GetNode(id);
      if (!node) {
        return Fail(node.error(), "failed to get newly created node");
      }
      auto [parent, appended] = paths::AppendNodesToPath(m, *pathID, *closed, {*node});
      if (!appended) {
        return Fail(appended.error(), "failed to append node to path");
      }
      return parent ? setParentData(*parent, *data) : Ok();
    });
    if (!done) {
      SendFailed(ctx, req, "failed to append current position to path; err: " + done.error().what(), responses);
      return;
    }
    // The id comes from a template, so the answer is where the caller learns it.
    std::string payload;
    canonical_json::AppendQuoted(payload, id);
    servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(payload), responses);
  })(map, ctx, req, responses);
}

}  // namespace

// The property names have to match the keys that the handlers read, and a default given here has
// to match the fallback in the handler, which decodes the request on its own.
void AdvertisePathServices(const std::shared_ptr<DefaultDynamicMap>& map) {
  using schema::JsonArray;
  using schema::JsonBool;
  using schema::JsonObject;
  using schema::JsonString;
  const auto text = [] { return JsonString().WithDefault(""); };
  const auto id = [&] { return JsonObject().WithProperty("id", text()); };
  AddMapService(map, "/paths/list",
                JsonObject()
                    .WithProperty("closed", JsonBool().WithDefault(false))
                    .WithProperty("types", JsonArray<std::string>().WithItems(JsonString()).WithDefault({})),
                WithRequest(listPaths));
  AddMapService(map, "/paths/get", id(), WithRequest(getPath));
  AddMapService(map, "/paths/append",
                id().WithProperty("closed", JsonBool().WithDefault(false))
                    .WithProperty("data", JsonObject())
                    .WithProperty("members", JsonArray<std::string>().WithItems(JsonString()).WithDefault({})),
                WithRequest(appendPath));
  // Registered without WithRequest, as this handler must fetch the position first and wraps the
  // rest of its work itself.
  AddMapService(map, "/paths/append/currentPosition",
                JsonObject()
                    .WithProperty("pathId", text())
                    .WithProperty("nodeId", JsonString().WithDefault(std::string(kDefaultNodeIDTemplate)))
                    .WithProperty("nodeType", text())
                    .WithProperty("nodeData", JsonObject())
                    .WithProperty("closed", JsonBool().WithDefault(false))
                    .WithProperty("data", JsonObject()),
                appendPathCurrentPosition);
  AddMapService(map, "/paths/delete", id(), WithRequest(deletePath));
}

}  // namespace tarvo::maps::dynamicmap

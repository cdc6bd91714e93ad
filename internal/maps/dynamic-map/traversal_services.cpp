// The traversal services of a dynamic map: the visiting order of a set of
// nodes, the shortest route between two nodes, the nearest of a set of nodes
// and the transform between two frames. Every search runs inside one read
// transaction of the map and so holds it, but for the visiting order, which
// holds the map only while it copies what its searches need: the request is
// bounded before the transaction, and the search stops as soon as the call's
// context ends.
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/traverse/spatial/shortest-path/refinement/refinement.h"
#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"
#include "corelib/graph/traverse/spatial/shortest-path/sort.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "corelib/transform/transform.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/dynamic-map/services.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::dynamicmap {

using nlohmann::json;
namespace sp = graph::traverse::spatial::shortest_path;

namespace {

// The most ids a visit or candidate list may hold.
constexpr std::size_t kMaxRequestNodes = 10000;

// The node and edge type filters: absent or null, no filter.
Result<std::optional<graph::traverse::NodeTypes>> nodeTypes(const json& request) {
  // The keys alone count: each value is dropped, whatever its type, so {"a": null} and {"a": {"x":
  // 1}} both yield the type "a". An empty object still yields a filter, one with no types in it,
  // which differs from the std::nullopt of an absent field.
  auto it = request.find("nodeTypes");
  if (it == request.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_object()) {
    return Fail("field 'nodeTypes' must be an object, got {}", it->type_name());
  }
  graph::traverse::NodeTypes out;
  for (const auto& [type, params] : it->items()) {
    out.emplace(type, graph::traverse::NodeParams{});
  }
  return out;
}

// Unlike in nodeTypes, the value of each entry matters. {"a": null} stores the type with
// std::nullopt as its parameters, while {"a": {}} stores parameters whose Directed is false, so
// the two reach the search as different filters. One malformed entry fails the whole filter.
Result<std::optional<graph::traverse::EdgeTypes>> edgeTypes(const json& request) {
  auto it = request.find("edgeTypes");
  if (it == request.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_object()) {
    return Fail("field 'edgeTypes' must be an object, got {}", it->type_name());
  }
  graph::traverse::EdgeTypes out;
  for (const auto& [type, params] : it->items()) {
    if (params.is_null()) {
      out.emplace(type, std::nullopt);
      continue;
    }
    if (!params.is_object()) {
      return Fail("edge type '{}' must be an object, got {}", type, params.type_name());
    }
    auto directed = RequestBool(params, "directed", false);
    if (!directed) {
      return std::unexpected(directed.error());
    }
    out.emplace(type, graph::traverse::EdgeParams{.Directed = *directed});
  }
  return out;
}

// A list of ids as a set, bounded.
Result<std::set<std::string>> idSet(const json& request, std::string_view key) {
  auto ids = RequestStrings(request, key);
  if (!ids) {
    return std::unexpected(ids.error());
  }
  // The count is taken from the list as sent, before the set merges duplicates: 10001 copies of
  // one id are refused, while 10000 copies pass and become a set of one. The set also drops the
  // order in which the caller listed the ids.
  if (ids->size() > kMaxRequestNodes) {
    return Fail("field '{}' holds {} ids, more than {}", key, ids->size(), kMaxRequestNodes);
  }
  return std::set<std::string>(ids->begin(), ids->end());
}

// An absent or null member reads as 0 and not as an error, so a caller may give just some of the
// schedule's parameters. A member of another type, such as the string "2", does fail.
Result<double> number(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return 0.0;  // out of range: the default
  }
  if (!it->is_number()) {
    return Fail("field '{}' must be a number, got {}", key, it->type_name());
  }
  return it->get<double>();
}

// The result has three forms: std::nullopt when no refinement was asked for, an error, or
// parameters whose Params stay unset when "params" is absent or null. The "params" object is
// checked even when "enabled" is false, so a malformed number fails the request in that case too.
Result<std::optional<sp::RefinementParams>> refinement(const json& request) {
  auto it = request.find("refinement");
  if (it == request.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_object()) {
    return Fail("field 'refinement' must be an object, got {}", it->type_name());
  }
  sp::RefinementParams out;
  auto enabled = RequestBool(*it, "enabled", false);
  if (!enabled) {
    return std::unexpected(enabled.error());
  }
  out.Enabled = *enabled;
  auto params = it->find("params");
  if (params != it->end() && !params->is_null()) {
    if (!params->is_object()) {
      return Fail("field 'params' must be an object, got {}", params->type_name());
    }
    sp::refinement::SimulatedAnnealingParams p;
    // The three reads are chained: once one fails, the later ones pass its error on without
    // reading further. Testing cooling therefore covers start and exit as well, and the
    // dereferences below depend on that.
    auto start = number(*params, "startTemperature");
    auto exit = start ? number(*params, "exitTemperature") : start;
    auto cooling = exit ? number(*params, "coolingRate") : exit;
    if (!cooling) {
      return std::unexpected(cooling.error());
    }
    p.StartTemperature = *start;
    p.ExitTemperature = *exit;
    p.CoolingRate = *cooling;
    out.Params = p;
  }
  return out;
}

// About how many iterations the refinement's schedule runs (its parameters
// defaulted as the refiner defaults them); 0 without a refinement.
double scheduleEstimate(const std::optional<sp::RefinementParams>& refinement) {
  // A disabled refinement counts as none, so its parameters cannot get the request refused,
  // however long a schedule they describe.
  if (!refinement || !refinement->Enabled) {
    return 0;
  }
  // value_or yields a copy, so the defaults filled in here stay local and the search still
  // receives the parameters as the caller sent them.
  auto schedule = refinement->Params.value_or(sp::refinement::SimulatedAnnealingParams{});
  sp::refinement::FillDefaults(schedule);
  // Cooling multiplies the temperature by the rate at each step, so the exit temperature is
  // reached after n steps where start * rate^n = exit, that is n = ln(exit / start) / ln(rate),
  // rounded up. From 2 to 0.5 at a rate of 0.5 this is ln(0.25) / ln(0.5) = 2; from 2 to 0.00001
  // at 0.9995 it is 24407.
  return std::ceil(std::log(schedule.ExitTemperature / schedule.StartTemperature) / std::log(schedule.CoolingRate));
}

// {"path": [node records], "refinement"?}, the records with their edges and,
// asked for, their data.
std::string pathResult(const graph::NodeReadIter& nodes, bool reportData,
                       const std::optional<sp::refinement::RefinementResults>& refined) {
  nlohmann::ordered_json path = nlohmann::ordered_json::array();
  nodes.Run([&](const graph::NodeReadAccessor& node) {
    path.push_back(NodePlaceholder(node, reportData, true));
    return true;
  });
  nlohmann::ordered_json out;
  out["path"] = std::move(path);
  std::string text = canonical_json::LenientDump(out);
  if (refined) {
    // The refinement results are already JSON text, so they are spliced in and not parsed again:
    // the closing brace is taken off, the member appended and the brace put back. {"path":[]}
    // becomes {"path":[],"refinement":...}. This relies on the dump ending in the object's own
    // brace, with nothing after it.
    text.pop_back();
    text += R"(,"refinement":)" + sp::refinement::RefinementResultsToJSON(*refined) + "}";
  }
  return text;
}

// The frame of the two searches that report progress while they wait for
// the map and while they work, and answer a cancelled call as such.
void runSearch(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
               const types::CallableResponseQueue& responses, const std::string& progress, std::string_view failure,
               const std::function<Result<std::string>(const Context&, const graph::MapReadAccessor&)>& search) {
  // The helper exists before the transaction is requested, which is what lets progress be reported
  // during the wait for the map as well as during the search.
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
  helper->SetProgressMessage(progress);
  std::string payload;
  // The search leaves its text in payload, outside the transaction, and the answer is sent after
  // Read has returned. A slow receiver thus does not prolong the hold on the map. A failure of
  // Read itself and a failure of the search arrive through the same status and are answered alike.
  auto read = map.Read(ctx, [&](const Context& c, graph::MapReadAccessor m) -> Status {
    auto found = search(c, m);
    if (!found) {
      return std::unexpected(found.error());
    }
    payload = std::move(*found);
    return Ok();
  });
  // Progress ends before the final answer on both paths, so no progress message is meant to follow
  // a result or an error.
  helper->StopProgress();
  if (!read) {
    helper->ReportError(Error(std::string(failure), read.error()));
    return;
  }
  helper->ReportResult(std::move(payload));
}

// Works in two stages: the search yields ids and, if refined, the refinement results; a later read
// transaction then turns the ids into node records. Request errors and an overlong schedule are
// answered before the helper exists, so those calls see no progress messages.
void sortByShortestPath(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                        const json& request, const types::CallableResponseQueue& responses) {
  sp::SortByShortestPathParams params;
  auto start = RequestString(request, "startNodeId", "");
  auto visit = idSet(request, "visitNodeIds");
  auto nodes = nodeTypes(request);
  auto edges = edgeTypes(request);
  auto refine = refinement(request);
  auto reportData = RequestBool(request, "reportData", false);
  // Every field has been parsed by now and the list is walked in the order written, so a request
  // with several bad fields is answered with the first of them: a bad startNodeId hides a bad
  // refinement. The dereferences after the loop need each result to hold a value, so a newly
  // parsed field must be added to this list too.
  for (const Error* err : {start ? nullptr : &start.error(), visit ? nullptr : &visit.error(),
                           nodes ? nullptr : &nodes.error(), edges ? nullptr : &edges.error(),
                           refine ? nullptr : &refine.error(), reportData ? nullptr : &reportData.error()}) {
    if (err != nullptr) {
      SendUnmarshalFailure(ctx, req.TxID(), *err, responses);
      return;
    }
  }
  params.StartNodeID = std::move(*start);
  params.VisitNodeIDs = std::move(*visit);
  params.NodeTypes = std::move(*nodes);
  params.EdgeTypes = std::move(*edges);
  params.Refinement = *refine;
  // A schedule far beyond the refiner's bound is refused before the map is
  // taken, not after the ordering has held it.
  if (auto length = scheduleEstimate(params.Refinement); length > double(sp::refinement::kMaxIterations) + 1) {
    // The estimate is a rounded-up floating-point figure, so the test above leaves a margin of one
    // iteration: a schedule that comes out at exactly kMaxIterations + 1 still goes on to the
    // search.
    SendFailed(ctx, req,
               fmt::format("failed to traverse map for shortest path: invalid simulated annealing parameters: the "
                           "schedule runs more than {} iterations",
                           sp::refinement::kMaxIterations),
               responses);
    return;
  }
  map.Log().debug("sorting by shortest path...", {{"request", canonical_json::LenientDump(request)}});
  // The order is searched and refined on a copy of the map, made in one
  // short read transaction: the map serves its other callers meanwhile. Its
  // nodes are written from the map as it is when the order is done.
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
  helper->SetProgressMessage("sorting...");
  // The call's own context is passed here, since no transaction is open yet and thus there is no
  // transaction context to use.
  auto sorted = sp::SortByShortestPath(ctx, *map.Map(), params);
  std::string payload;
  // One status carries both stages. A failed search skips the second stage, a successful one lets
  // Read overwrite the status, and a single check after the progress has stopped answers either
  // failure with the same prefix.
  Status done = sorted ? Ok() : Status(std::unexpected(sorted.error()));
  if (sorted) {
    map.Log().debug("successfully sorted by shortest path",
                    {{"refinement",
                      sorted->Refinement ? sp::refinement::RefinementResultsToJSON(*sorted->Refinement) : "null"}});
    done = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) -> Status {
      std::vector<graph::NodeReadAccessor> nodes;
      nodes.reserve(sorted->Path.size());
      for (const auto& id : sorted->Path) {
        // The order was computed on the copy, so a node may have left the map since. The request
        // then fails as a whole, naming the missing id, and does not return a path with a gap.
        auto node = m.GetNode(id);
        if (!node) {
          return Fail(node.error(), "node not found: {}", id);
        }
        nodes.push_back(std::move(*node));
      }
      // The records are built while the transaction is open, because they are read through
      // accessors obtained from it. What leaves the transaction is plain text.
      payload = pathResult(graph::NodeReadAccessorsToIter(std::move(nodes)), *reportData, sorted->Refinement);
      return Ok();
    });
  }
  helper->StopProgress();
  if (!done) {
    map.Log().error("error sorting by shortest path", {{"error", done.error()}});
    helper->ReportError(Error("failed to traverse map for shortest path", done.error()));
    return;
  }
  helper->ReportResult(std::move(payload));
}

// The route search and the writing of its nodes share one transaction, so the records describe the
// same state of the map that the route was found in. The steps around the search are left to
// runSearch; this function parses the request and supplies the search.
void shortestPath(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                  const types::CallableResponseQueue& responses) {
  sp::ShortestPathParams params;
  auto start = RequestString(request, "startNodeId", "");
  auto end = RequestString(request, "endNodeId", "");
  auto nodes = nodeTypes(request);
  auto edges = edgeTypes(request);
  auto reportData = RequestBool(request, "reportData", false);
  // As in sortByShortestPath, the first bad field in list order is the one answered, and passing
  // the loop is what permits the dereferences below.
  for (const Error* err : {start ? nullptr : &start.error(), end ? nullptr : &end.error(),
                           nodes ? nullptr : &nodes.error(), edges ? nullptr : &edges.error(),
                           reportData ? nullptr : &reportData.error()}) {
    if (err != nullptr) {
      SendUnmarshalFailure(ctx, req.TxID(), *err, responses);
      return;
    }
  }
  params.StartNodeID = std::move(*start);
  params.EndNodeID = std::move(*end);
  params.NodeTypes = std::move(*nodes);
  params.EdgeTypes = std::move(*edges);
  map.Log().debug("finding shortest path...", {{"request", canonical_json::LenientDump(request)}});
  runSearch(map, ctx, req, responses, "finding shortest path...", "failed to find shortest path",
            [&](const Context& c, const graph::MapReadAccessor& m) -> Result<std::string> {
              // The context and accessor are the ones the transaction hands in, not the outer ctx,
              // so that the search runs as part of that transaction.
              auto route = sp::ShortestPath(c, m, params);
              if (!route) {
                map.Log().error("error finding shortest path", {{"error", route.error()}});
                return std::unexpected(route.error());
              }
              map.Log().debug("successfully found shortest path");
              auto nodes = (*route)->ToNodes();
              // A route that gives no nodes is answered as an empty path, not as an error. With
              // std::nullopt for the refinement, the answer has no "refinement" member at all.
              return pathResult(nodes ? *nodes : graph::NodeReadIter(), *reportData, std::nullopt);
            });
}

// Finds one node out of "neighbors" and answers with a query record, not a path. Its reportEdges
// flag lets the caller choose whether edges are included, whereas the path answers ask for them in
// every record.
void nearestNeighbor(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                     const json& request, const types::CallableResponseQueue& responses) {
  sp::NearestNeighborParams params;
  auto start = RequestString(request, "startNodeId", "");
  auto neighbors = idSet(request, "neighbors");
  auto nodes = nodeTypes(request);
  auto edges = edgeTypes(request);
  auto reportData = RequestBool(request, "reportData", false);
  auto reportEdges = RequestBool(request, "reportEdges", false);
  for (const Error* err : {start ? nullptr : &start.error(), neighbors ? nullptr : &neighbors.error(),
                           nodes ? nullptr : &nodes.error(), edges ? nullptr : &edges.error(),
                           reportData ? nullptr : &reportData.error(), reportEdges ? nullptr : &reportEdges.error()}) {
    if (err != nullptr) {
      SendUnmarshalFailure(ctx, req.TxID(), *err, responses);
      return;
    }
  }
  params.StartNodeID = std::move(*start);
  params.Neighbors = std::move(*neighbors);
  params.NodeTypes = std::move(*nodes);
  params.EdgeTypes = std::move(*edges);
  std::string payload;
  auto read = map.Read(ctx, [&](const Context& c, graph::MapReadAccessor m) -> Status {
    // The helper is created inside the transaction, so progress starts once the map has been
    // obtained; a call that fails while waiting for the map sends none. It also ends with this
    // lambda, which is why the final answer goes through the free send functions below.
    auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
    helper->SetProgressMessage("searching...");
    auto found = sp::NearestNeighbor(c, m, params);
    // The record is made from the found node before the transaction ends. A failed search is
    // turned into the same result type, so one check after StopProgress covers both the search and
    // the marshalling.
    auto record = found ? MarshalNodeQueryResult(*found, *reportData, *reportEdges)
                        : Result<std::string>(std::unexpected(found.error()));
    helper->StopProgress();
    if (!record) {
      return std::unexpected(record.error());
    }
    payload = std::move(*record);
    return Ok();
  });
  if (!read) {
    SendFailed(ctx, req, "failed to traverse map for nearest neighbor; err: " + read.error().what(), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(payload), responses);
}

void lookupTransform(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                     const json& request, const types::CallableResponseQueue& responses) {
  auto parent = RequestString(request, "parentId", "");
  // A bad parentId is passed on in place of reading childId, so the single test of child below
  // covers both fields.
  auto child = parent ? RequestString(request, "childId", "") : parent;
  if (!child) {
    SendUnmarshalFailure(ctx, req.TxID(), child.error(), responses);
    return;
  }
  // Only the text "matrix" selects the matrix; any other value, of any type,
  // the record.
  const auto format = request.find("format");
  // The type is tested before the text is fetched, since get<std::string> throws on a value that
  // is not a string. With "format": 5 or "format": null the test stops early and the record is
  // chosen.
  const bool matrix = format != request.end() && format->is_string() && format->get<std::string>() == "matrix";
  std::string payload;
  auto read = map.Read(ctx, [&](const Context& c, graph::MapReadAccessor m) -> Status {
    auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
    helper->SetProgressMessage("looking up transform...");
    auto tf = graph::traverse::spatial::transform::LookupTransform(c, m, *parent, *child);
    helper->StopProgress();
    if (!tf) {
      return std::unexpected(tf.error());
    }
    // The frame names are set to the ids as requested and the stamp to the time of this lookup, so
    // the stamp does not tell how old the edges behind the transform are. The matrix form is built
    // from Matrix4 alone.
    tf->ParentId = *parent;
    tf->FrameId = *child;
    tf->Stamp = time::Now();
    auto text = matrix ? transform::Matrix4ToJSON(tf->Matrix4()) : transform::TransformToJSON(*tf);
    if (!text) {
      return std::unexpected(text.error());
    }
    payload = std::move(*text);
    return Ok();
  });
  if (!read) {
    SendFailed(ctx, req, "failed to look up transform; err: " + read.error().what(), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(payload), responses);
}

}  // namespace

// Each service is registered as a path, a schema of its request and a handler. The defaults in the
// schema must be kept in step with those in the handlers by hand: the handlers repeat their own
// ("" for ids, false for flags) and do not look them up here.
void AdvertiseTraversalServices(const std::shared_ptr<DefaultDynamicMap>& map) {
  using schema::JsonArray;
  using schema::JsonBool;
  using schema::JsonNum;
  using schema::JsonObject;
  using schema::JsonString;
  const auto text = [] { return JsonString().WithDefault(""); };
  const auto ids = [] { return JsonArray<std::string>().WithItems(JsonString()).WithDefault({}); };
  // Adds the three members that the node searches share to the schema passed in. The transform
  // lookup does not go through it, as its handler reads none of them.
  const auto filters = [&](JsonObject object) {
    return object.WithProperty("nodeTypes", JsonObject())
        .WithProperty("edgeTypes", JsonObject())
        .WithProperty("reportData", JsonBool().WithDefault(false));
  };
  // The numbers below are what the schema announces for the refinement. The request parser does
  // not use them: it reads an absent parameter as 0 and leaves the choice of a default to
  // FillDefaults.
  AddMapService(
      map, "/traversal/spatial/sortByShortestPath",
      filters(JsonObject().WithProperty("startNodeId", text()).WithProperty("visitNodeIds", ids()))
          .WithProperty("refinement",
                        JsonObject()
                            .WithProperty("enabled", JsonBool().WithDefault(false))
                            .WithProperty("params", JsonObject()
                                                        .WithProperty("startTemperature", JsonNum().WithDefault(2))
                                                        .WithProperty("exitTemperature", JsonNum().WithDefault(0.00001))
                                                        .WithProperty("coolingRate", JsonNum().WithDefault(0.9995)))),
      WithRequest(sortByShortestPath));
  AddMapService(map, "/traversal/spatial/shortestPath",
                filters(JsonObject().WithProperty("startNodeId", text()).WithProperty("endNodeId", text())),
                WithRequest(shortestPath));
  AddMapService(map, "/traversal/spatial/findNearestNeighbor",
                filters(JsonObject().WithProperty("startNodeId", text()).WithProperty("neighbors", ids())),
                WithRequest(nearestNeighbor));
  AddMapService(map, "/traversal/spatial/lookupTransform",
                JsonObject().WithProperty("parentId", text()).WithProperty("childId", text()),
                WithRequest(lookupTransform));
}

}  // namespace tarvo::maps::dynamicmap

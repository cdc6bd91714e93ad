// The frame every service of a dynamic map shares. A service is named by the
// map's topic prefix and its own path ("dynamicMaps/lab" + "/get") and is a
// service of the map component; its handler gets the live map, closes the
// response queue when it returns, and answers a request it cannot decode
// with one failed response "failed to unmarshal request; err: " and the
// decoder's text. Statuses: 0 success (a result, or one record of a streamed
// result), 1 failed, 2 progress.
#pragma once

#include <functional>

#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/objects.h"
#include "corelib/transform/transform.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::maps::dynamicmap {

class DefaultDynamicMap;

// A request payload as a JSON object: null reads as {}; text that is not JSON
// (or nests deeper than the payload codecs take) and any other value fail.
Result<nlohmann::json> DecodeRequest(const std::string& payload);
// A member of a decoded request: absent or null gives the fallback, a value
// of another type fails.
Result<std::string> RequestString(const nlohmann::json& request, std::string_view key, std::string fallback);
Result<bool> RequestBool(const nlohmann::json& request, std::string_view key, bool fallback);
// A list of texts (absent or null: empty) and an object as a data map
// (absent or null: empty).
Result<std::vector<std::string>> RequestStrings(const nlohmann::json& request, std::string_view key);
Result<graph::DataMap> RequestData(const nlohmann::json& request, std::string_view key);
// One failed response with the text.
void SendFailed(const Context& ctx, const types::CallableRequest& req, std::string text,
                const types::CallableResponseQueue& responses);
void SendUnmarshalFailure(const Context& ctx, const std::string& tx_id, const Error& err,
                          const types::CallableResponseQueue& responses);

// A node's short record {"id", "type", "edges" (with reportEdges, each edge
// id to {}), "data" (with reportData)}, empty members left out.
nlohmann::ordered_json NodePlaceholder(const graph::NodeReadAccessor& node, bool reportData, bool reportEdges);
// A node's query result record {"node": ...}: with reportData and
// reportEdges the node's own map graph JSON; otherwise {"id", "type",
// "edges" (with reportEdges, each edge id to {}), "data" (with reportData)},
// empty members left out and external data never included.
Result<std::string> MarshalNodeQueryResult(const graph::NodeReadAccessor& node, bool reportData, bool reportEdges);
// {"edge": the edge's own JSON} with reportData, else {"id", "type", "to", "from"}.
Result<std::string> MarshalEdgeQueryResult(const graph::EdgeReadAccessor& edge, bool reportData);

// What a search can measure along an edge of the type: a "TransformMatrix"
// of a TRANSFORM edge given as a list of numbers must hold 16 finite ones
// whose upper-left 3x3 is a rotation (orthonormal within 1e-3, no mirror):
// "invalid TransformMatrix: ..." otherwise. Other values (refused by the
// edge itself), other keys and other edge types pass.
Status CheckEdgeValue(std::string_view edgeType, std::string_view key, const nlohmann::json& value);
Status CheckEdgeData(std::string_view edgeType, const graph::DataMap& data);

// Sets every entry of the data on the node or edge, in no fixed order; the
// first failure ends it with "failed to set <what> data: <key>" around the
// cause, the entries set before it staying set.
template <class Object>
Status SetAllData(const Object& object, const graph::DataMap& data, std::string_view what) {
  for (const auto& [key, value] : data) {
    if (auto set = object.SetData(key, value); !set) {
      return Fail(set.error(), "failed to set {} data: {}", what, key);
    }
  }
  return Ok();
}

using MapHandler = std::function<void(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                                      const types::CallableResponseQueue& responses)>;

// Registers the service at the map's prefix + path with the request schema
// (the response schema is nil). The handler holds the map weakly: a call
// after the map has gone answers "unknown dynamic map: <id>".
void AddMapService(const std::shared_ptr<DefaultDynamicMap>& map, std::string_view path, schema::AnyJsonType request,
                   MapHandler handler);

// A handler of a decoded request: the adaptor answers a payload that does
// not decode with the common failure.
using DecodedHandler =
    std::function<void(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                       const nlohmann::json& request, const types::CallableResponseQueue& responses)>;
MapHandler WithRequest(DecodedHandler handler);

// Runs the change in one write transaction of the map and answers with one
// success response without payload, or "<prefix>; err: <cause>".
void RunChange(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
               const types::CallableResponseQueue& responses, std::string_view prefix,
               const std::function<Status(const graph::MapAccessor& m)>& change);

// The node and edge queries by id and by type, on a decoded request; they
// also serve "get" in its modes "nodesByID", "nodesByType", "edgesByID" and
// "edgesByType".
void GetNodesByID(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                  const nlohmann::json& request, const types::CallableResponseQueue& responses);
void GetNodesByType(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                    const nlohmann::json& request, const types::CallableResponseQueue& responses);
void GetEdgesByID(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                  const nlohmann::json& request, const types::CallableResponseQueue& responses);
void GetEdgesByType(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                    const nlohmann::json& request, const types::CallableResponseQueue& responses);

// The sixteen node services and the eleven edge services, in the order of
// registration (element_services.cpp, placed_nodes.cpp).
void AdvertiseNodeServices(const std::shared_ptr<DefaultDynamicMap>& map);
void AdvertiseEdgeServices(const std::shared_ptr<DefaultDynamicMap>& map);
// The five path services (path_services.cpp).
void AdvertisePathServices(const std::shared_ptr<DefaultDynamicMap>& map);
// The five raster services (raster_services.cpp).
void AdvertiseRasterServices(const std::shared_ptr<DefaultDynamicMap>& map);
// The four traversal services (traversal_services.cpp).
void AdvertiseTraversalServices(const std::shared_ptr<DefaultDynamicMap>& map);

// The handlers of the placed-node services (placed_nodes.cpp).
void AddNodeTransformable(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                          const types::CallableResponseQueue& responses);
void UpsertNodeTransformable(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                             const types::CallableResponseQueue& responses);
void AddNodeColocated(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                      const types::CallableResponseQueue& responses);
void UpsertNodeColocated(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                         const types::CallableResponseQueue& responses);
void AddNodeCurrentPosition(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                            const types::CallableResponseQueue& responses);
// The request schemas of the placed-node services.
schema::AnyJsonType TransformableRequestSchema();
schema::AnyJsonType ColocatedRequestSchema();
schema::AnyJsonType CurrentPositionRequestSchema();

// Where the robot is now: the fixed frame of the map's "robot.position.v1"
// edge and either the transform from it to the robot frame or, for a fixed
// frame of type "ellipsoid.v1", the six geographic keys of the robot frame's
// "TRANSFORM.ELLIPSOID" edge.
struct CurrentRobotPosition {
  std::string frame;
  transform::Transform tf;
  bool isEllipsoidal = false;
  graph::DataMap ellipsoidalData;
};
// In a read transaction of its own.
Result<CurrentRobotPosition> GetCurrentRobotPosition(DefaultDynamicMap& map, const Context& ctx);
// Adds a node whose id the template makes under the fixed frame, placed where
// the position says, inside the caller's write transaction; the new id.
Result<std::string> AddNodeAtCurrentPosition(DefaultDynamicMap& map, const Context& ctx, const graph::MapAccessor& m,
                                             const CurrentRobotPosition& position, std::string_view idTemplate,
                                             const std::string& nodeType, const graph::DataMap& nodeData);

}  // namespace tarvo::maps::dynamicmap

// The frame every service of a dynamic map shares. A service is named by the
// map's topic prefix and its own path ("dynamicMaps/lab" + "/get") and is a
// service of the map component; its handler gets the live map, closes the
// response queue when it returns, and answers a request it cannot decode
// with one failed response "failed to unmarshal request; err: " and the
// decoder's text. Statuses: 0 success (a result, or one record of a streamed
// result), 1 failed, 2 progress.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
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
void SendUnmarshalFailure(const Context& ctx, const std::string& tx_id, const Error& err,
                          const types::CallableResponseQueue& responses);

// A node's query result record {"node": ...}: with reportData and
// reportEdges the node's own map graph JSON; otherwise {"id", "type",
// "edges" (with reportEdges, each edge id to {}), "data" (with reportData)},
// empty members left out and external data never included.
Result<std::string> MarshalNodeQueryResult(const graph::NodeReadAccessor& node, bool reportData, bool reportEdges);
// {"edge": the edge's own JSON} with reportData, else {"id", "type", "to", "from"}.
Result<std::string> MarshalEdgeQueryResult(const graph::EdgeReadAccessor& edge, bool reportData);

using MapHandler = std::function<void(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                                      const types::CallableResponseQueue& responses)>;

// Registers the service at the map's prefix + path with the request schema
// (the response schema is nil). The handler holds the map weakly: a call
// after the map has gone answers "unknown dynamic map: <id>".
void AddMapService(const std::shared_ptr<DefaultDynamicMap>& map, std::string_view path, schema::AnyJsonType request,
                   MapHandler handler);

}  // namespace tarvo::maps::dynamicmap

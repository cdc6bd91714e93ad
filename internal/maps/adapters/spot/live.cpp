// The robot's live context in the map: its pose in the seed frame, the
// vision frame below it, and the route it still has to go.
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/nav.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/paths/paths.h"
#include "internal/maps/adapters/spot/adapter.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::maps::spot {

namespace {

// Adds the node unless one of the id is there.
Status EnsureNode(const graph::MapAccessor& m, const std::string& id, std::string_view type) {
  // The add is tried without a lookup first, and ErrExists counts as success, so a second call
  // with the same id is harmless. The type of a node that is already there is not compared with
  // the one asked for.
  auto [node, added] = m.AddNewNode(id, std::string(type), {}, {}, {});
  if (!added && !added.error().is(graph::ErrExists)) {
    return added;
  }
  return Ok();
}

// The message a payload holds as the Spot API message M; null when it holds
// another value; the payload's failure when it has none. With fromJSON, a
// value that is no message but has the Spot JSON form (what the robot-state
// topics publish) is read from that form, for messages without choice groups.
template <class M>
Result<std::shared_ptr<const M>> PayloadAs(const types::TelemetryMessagePtr& message, bool fromJSON = false) {
  // Three outcomes must be told apart by the caller: a failure when there is no payload or its
  // value can't be read, a null pointer inside a good result when the value is not an M, and
  // otherwise the message. Testing the result alone is therefore not enough before dereferencing
  // it.
  auto payload = message->Payload();
  if (payload == nullptr) {
    return Fail("no payload");
  }
  auto value = payload->Value();
  if (!value) {
    return Fail(std::move(value.error()));
  }
  auto held = tarvo::spot::PayloadMessage(**value);
  // The JSON path is taken when no protobuf message is held, the caller asked for it, and the
  // value is a PayloadObject. Every other case ends in this branch, including a null held, for
  // which the cast below also yields null.
  if (held != nullptr || !fromJSON ||
      !std::holds_alternative<std::shared_ptr<const types::PayloadObject>>(**value)) {
    // The dynamic_cast proves the type, which is what makes the unchecked static_pointer_cast
    // after it valid. The returned pointer shares ownership with the payload's message, so nothing
    // is copied.
    if (dynamic_cast<const M*>(held.get()) == nullptr) {
      return std::shared_ptr<const M>();
    }
    return std::static_pointer_cast<const M>(held);
  }
  auto text = payload->Bytes(types::JSONPayloadCodec);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  auto decoded = std::make_shared<M>();
  auto read = tarvo::spot::UnmarshalJSON(*text, *decoded);
  // Text that can't be read as an M gives the same null as a value of another type; the reader's
  // own error is not passed on.
  if (!read || !*read) {
    return std::shared_ptr<const M>();
  }
  return std::shared_ptr<const M>(std::move(decoded));
}

// The answer holds for this read transaction alone. Code that goes on to write has to look the
// node up again in its own transaction, as receiveVisionPose does.
bool NodeExists(graph::Map& map, const Context& ctx, std::string_view id) {
  bool exists = false;
  (void)map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
    exists = m.GetNode(id).has_value();
    return Ok();
  });
  return exists;
}

// The edge ids of the route's "LineString" features in feature order.
Result<std::vector<std::pair<std::string, std::string>>> RouteEdges(const nlohmann::json& collection) {
  // Two LineString features with edge ids w1 to w2 and w2 to w3 give the pairs (w1, w2) and (w2,
  // w3). The caller has already checked that "features" exists and is an array, which at() relies
  // on.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& feature : collection.at("features")) {
    // Features of another geometry, such as points, are passed over, whereas a LineString without
    // a usable edge id fails the whole route, since leaving out one edge would leave a gap in it.
    if (!feature.is_object() || !feature.contains("geometry") || !feature["geometry"].is_object() ||
        feature["geometry"].value("type", "") != "LineString") {
      continue;
    }
    const nlohmann::json id = feature.value("properties", nlohmann::json::object()).value("edge_id", nlohmann::json());
    if (!id.is_object() || !id.contains("from_waypoint") || !id.contains("to_waypoint") ||
        !id["from_waypoint"].is_string() || !id["to_waypoint"].is_string()) {
      return Fail("error extracting edge id from route geojson");
    }
    out.emplace_back(id["from_waypoint"].get<std::string>(), id["to_waypoint"].get<std::string>());
  }
  return out;
}

}  // namespace

// The live pose node written here is the one receiveVisionPose hangs the vision frame on, so this
// handler decides whether vision updates have any effect.
void SpotGraphNavAdapter::receiveSeedPose(const Context& ctx, const types::TelemetryMessagePtr& message) {
  auto response = PayloadAs<bosdyn::api::graph_nav::GetLocalizationStateResponse>(message);
  if (!response) {
    Log.error("error extracting payload value from graph msg", {{"error", response.error()}});
    return;
  }
  if (*response == nullptr) {
    Log.error("error converting payload value to get localization state response");
    return;
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return;
  }
  const auto& localization = (*response)->localization();
  const std::string live(kLivePoseID);
  // Presence of the fields is what tells localized from not localized. A pose that lacks its
  // position or its rotation takes the removal path below instead of being filled with protobuf
  // defaults, which would put the robot at the seed origin or give it a zero quaternion.
  if (localization.has_seed_tform_body() && localization.seed_tform_body().has_position() &&
      localization.seed_tform_body().has_rotation()) {
    const auto m = tarvo::spot::SpotPoseToMatrix4(localization.seed_tform_body());
    // Both end nodes are ensured before the edge that joins them, and all three steps share one
    // transaction so that no other writer can remove a node in between.
    auto added = dm->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor w) -> Status {
      if (auto seed = EnsureNode(w, anchorFrame_, kFrameNodeType); !seed) {
        return Fail(std::move(seed.error()), "error adding seed frame node");
      }
      if (auto pose = EnsureNode(w, live, kLivePoseType); !pose) {
        return Fail(std::move(pose.error()), "error adding spot live pose node");
      }
      if (auto placed = AddTransformEdge(c, w, anchorFrame_, live, m); !placed) {
        return Fail(std::move(placed.error()), "error adding seed to pose transform edge");
      }
      return Ok();
    });
    if (!added) {
      Log.error("error adding live spot pose to map", {{"error", added.error()}});
    }
    return;
  }
  // Not localized: the live pose goes, with its edges.
  if (!NodeExists(*dm->Map(), ctx, live)) {
    // With no live pose in the map there is nothing to delete, so repeated messages from an
    // unlocalized robot open no write transaction.
    return;
  }
  auto removed = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor w) { return w.DeleteNode(live); });
  if (!removed) {
    Log.error("error removing live spot pose from map",
              {{"error", Error("error removing live spot pose from map", std::move(removed.error()))}});
  }
}

void SpotGraphNavAdapter::receiveVisionPose(const Context& ctx, const types::TelemetryMessagePtr& message) {
  auto state = PayloadAs<bosdyn::api::KinematicState>(message, true);
  if (!state) {
    Log.error("error extracting payload value from graph msg", {{"error", state.error()}});
    return;
  }
  auto dm = dynamicMap();
  const std::string live(kLivePoseID);
  // The vision frame has no place in the map without the live pose as its parent. Until
  // receiveSeedPose has added that node, messages are dropped here without a log entry, even those
  // whose value could not be converted.
  if (dm == nullptr || !NodeExists(*dm->Map(), ctx, live)) {
    return;
  }
  if (*state == nullptr) {
    Log.error("error converting payload value to get localization state response");
    return;
  }
  const std::string vision(kVisionFrame);
  auto edge = tarvo::spot::GetTransformByName(state->get(), vision);
  if (!edge) {
    Log.error("error extracting vision frame from kinematic state", {{"error", edge.error()}});
    return;
  }
  // The live pose node stands for the body, being placed by seed_tform_body, and the matrix goes
  // unchanged onto the edge from that node to the vision frame. That is correct only for a
  // transform whose parent is the body; any other parent would put the frame in the wrong place.
  if (edge->parent_frame_name() != "body") {
    Log.error("expected vision frame to be in body frame; parent frame: " + edge->parent_frame_name());
    return;
  }
  const auto m = tarvo::spot::SpotPoseToMatrix4(edge->parent_tform_child());
  auto added = dm->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor w) -> Status {
    // The earlier NodeExists ran in a transaction of its own, so the pose may have been deleted
    // since. Losing it is a normal outcome and counts as success, not as an error to log.
    if (!w.GetNode(live)) {
      return Ok();  // gone meanwhile
    }
    if (auto frame = EnsureNode(w, vision, kFrameNodeType); !frame) {
      return Fail(std::move(frame.error()), "error adding vision frame node");
    }
    if (auto placed = AddTransformEdge(c, w, live, vision, m); !placed) {
      return Fail(std::move(placed.error()), "error adding vision frame to body frame transform edge");
    }
    return Ok();
  });
  if (!added) {
    Log.error("error adding vision frame to map", {{"error", added.error()}});
  }
}

// Each valid message replaces the whole route. One whose collection has no LineString features
// takes the old route away and puts nothing in its place.
void SpotGraphNavAdapter::receiveRemainingRoute(const Context& ctx, const types::TelemetryMessagePtr& message) {
  auto payload = message->Payload();
  auto value = payload != nullptr ? payload->Value() : Result<types::PayloadValuePtr>(Fail("no payload"));
  if (!value) {
    Log.error("error getting route geojson payload value", {{"error", value.error()}});
    return;
  }
  nlohmann::json collection;
  // The collection may arrive as a JSON tree or as an object that can be turned into one. If
  // neither applies, or the conversion fails, collection stays null and the is_object test below
  // rejects it.
  if (const auto* tree = std::get_if<nlohmann::json>(value->get())) {
    collection = *tree;
  } else if (const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
             object != nullptr && *object != nullptr) {
    if (auto json = (*object)->ToJSONValue()) {
      collection = std::move(*json);
    }
  }
  if (!collection.is_object() || collection.value("type", "") != "FeatureCollection" ||
      !collection.contains("features") || !collection["features"].is_array()) {
    Log.error("error extracting route geojson payload value");
    return;
  }
  // The edges are extracted before the transaction opens, so a malformed message leaves the route
  // already in the map untouched.
  auto edges = RouteEdges(collection);
  if (!edges) {
    Log.error("error extracting waypoint and edge IDs from route geojson", {{"error", edges.error()}});
    return;
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return;
  }
  // The old route is deleted and the new one created in the same transaction, so that no other
  // transaction runs between the two steps.
  auto written = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor w) -> Status {
    if (w.GetNode(remainingRouteParentNodeID_)) {
      if (auto deleted = graph::paths::DeletePath(w, remainingRouteParentNodeID_); !deleted) {
        return Fail(std::move(deleted.error()), "failed to delete existing remaining route");
      }
    }
    if (edges->empty()) {
      return Ok();
    }
    std::vector<graph::NodeReadAccessor> nodes;
    std::set<std::string> seen;
    // Adds a waypoint the first time its id appears. Consecutive edges share an end, so A to B and
    // B to C must give A, B, C and not A, B, B, C.
    const auto add = [&](const std::string& id, const char* what) -> Status {
      if (seen.contains(id)) {
        return Ok();
      }
      // The route refers to waypoints that must already be in the map; one unknown id fails the
      // whole write, with the text in what telling which end of the edge it was.
      auto node = w.Read().GetNode(id);
      if (!node) {
        return Fail(std::move(node.error()), "{}{}", what, id);
      }
      seen.insert(id);
      nodes.push_back(*node);
      return Ok();
    };
    for (const auto& [from, to] : *edges) {
      if (auto added = add(from, "error getting edge from node: "); !added) {
        return added;
      }
      if (auto added = add(to, "error getting edge to node: "); !added) {
        return added;
      }
    }
    // The path gets the same parent id that is looked up at the top of the transaction, which is
    // how the next message finds this route and replaces it.
    auto [parent, created] = graph::paths::CreatePathFromNodes(w, remainingRouteParentNodeID_, false, nodes);
    if (!created) {
      return Fail(std::move(created.error()), "failed to create remaining route path");
    }
    return Ok();
  });
  if (!written) {
    Log.error("error adding remaining route to map", {{"error", written.error()}});
  }
}

}  // namespace tarvo::maps::spot

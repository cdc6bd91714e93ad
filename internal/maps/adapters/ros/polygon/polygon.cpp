/*
 * Turns each polygon message into one read-write call on the map, which clears what the adapter
 * stored last time and writes the new points. Decode screens the raw JSON for null points ahead of
 * the typed decoding; ProcessMessage then checks header, polygon and coordinates, and only traces
 * a message it refuses. Inside the graph callback the order is fixed: old nodes and path out,
 * frame node in, point nodes with their edges, then the path over them.
 */
#include "internal/maps/adapters/ros/polygon/polygon.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/paths/paths.h"
#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

// SetConfig logs a missing source itself before SetSource runs, which is why warnMissingSource is
// off: the complaint appears once, at error level.
constexpr FrameTexts kTexts{
    .type = kPolygonType,
    .sourceParse = "unable to parse polygon source uri",
    .decodeFailure = "error unmarshalling polygon message",
    .processFailure = "failed to insert polygon into map",
    .warnMissingSource = false,
    .sourceParseLevel = logging::Severity::kError,
};

// The previous polygon's member nodes, then its path.
Status DeletePolygon(const graph::MapAccessor& m, const std::string& parent) {
  // No parent node means nothing is stored yet, as on the first message or after an empty polygon.
  if (!m.GetNode(parent)) {
    return Ok();
  }
  // The stored path tells which nodes to remove, so it is read before any deletion. The new point
  // count would not do: going from 4 points to 2 would leave index-2 and index-3 behind.
  auto [members, read] = graph::paths::GetPath(m.Read(), parent);
  if (!read) {
    return Fail(std::move(read.error()), "failed to get path");
  }
  for (const std::string& id : members ? members->IDs() : std::vector<std::string>{}) {
    if (auto deleted = m.DeleteNode(id); !deleted) {
      return Fail(std::move(deleted.error()), "failed to delete node in polygon: {}", id);
    }
  }
  if (auto deleted = graph::paths::DeletePath(m, parent); !deleted) {
    return Fail(std::move(deleted.error()), "failed to delete existing polygon");
  }
  return Ok();
}

}  // namespace

PolygonAdapter::PolygonAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps,
                               logging::Logger log)
    : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log), kTexts) {}

// Only null entries are caught here: the points [a, null, b] fail with "polygon.points[1] is
// null". Text that does not parse, or has no points array, falls through to the base Decode for
// its verdict.
Result<std::shared_ptr<const void>> PolygonAdapter::Decode(std::string_view json) const {
  // A null point would read as the origin: the message is refused instead.
  if (auto tree = canonical_json::Parse(json); tree && tree->is_object()) {
    const auto polygon = tree->find("polygon");
    if (polygon != tree->end() && polygon->is_object()) {
      const auto points = polygon->find("points");
      if (points != polygon->end() && points->is_array()) {
        for (std::size_t i = 0; i < points->size(); ++i) {
          if ((*points)[i].is_null()) {
            return Fail("polygon.points[{}] is null", i);
          }
        }
      }
    }
  }
  return TypedMessageAdapter::Decode(json);
}

bool PolygonAdapter::SetConfig(const nlohmann::json& settings) {
  // A source that is not a string, such as 7, counts as not provided.
  if (!StringSetting(settings, "source")) {
    log().error("source not provided");
    return false;
  }
  return SetSource(settings);
}

Status PolygonAdapter::ProcessMessage(const Context& ctx, const ros_types::PolygonStamped& message) {
  std::optional<std::string> refused;
  if (!message.Header) {
    refused = "header is nil";
  } else if (!message.Polygon) {
    // Absent points are not refused: they become an empty list below and clear the stored polygon.
    refused = "polygon is nil";
  } else if (message.Polygon->Points) {
    for (const auto& p : *message.Polygon->Points) {
      // One NaN or infinite coordinate refuses the whole message before the graph is touched, so
      // the previous polygon stays.
      if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) {
        refused = "polygon.points is not finite";
        break;
      }
    }
  }
  if (refused) {
    // Ok is returned after a refusal, so a bad message is not reported as a failed insert.
    log().trace("invalid polygon message", {{"error", *refused}});
    return Ok();
  }
  auto graph = Graph();
  if (!graph) {
    return std::unexpected(graph.error());
  }
  const std::string parent = name();
  const std::string prefix = ParentAdapterSignature(*this);
  const std::string& frame = message.Header->FrameId;
  const std::vector<ros_types::Point> points = message.Polygon->Points.value_or(std::vector<ros_types::Point>{});
  return (*graph)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    // Ids repeat from message to message, so the old index-0 has to go before the new one is
    // added; AddNewNode fails on an id already taken.
    if (auto deleted = DeletePolygon(m, parent); !deleted) {
      return Fail(std::move(deleted.error()), "failed to delete existing polygon nodes");
    }
    // Returning before EnsureNode keeps an empty polygon from creating a frame node.
    if (points.empty()) {
      return Ok();
    }
    // The edges below start at this node. It is no member of the path, so DeletePolygon leaves it
    // in place for the next message.
    if (auto added = EnsureNode(m, frame, std::string(kFrameType)); !added) {
      return Fail(std::move(added.error()), "failed to add frame node: {}", frame);
    }
    std::vector<graph::NodeReadAccessor> nodes;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string id = fmt::format("{}.index-{}", prefix, i);
      auto [node, status] = m.AddNewNode(id, std::string(kPolygonNodeType), {}, {}, {});
      if (!status) {
        // The inner Fail names the node, the outer one the stage; the text reads "failed to create
        // polygon nodes: failed to add polygon node: <id>".
        return Fail(Fail(std::move(status.error()), "failed to add polygon node: {}", id).error(),
                    "failed to create polygon nodes");
      }
      if (auto [edge, added] = m.AddNewEdge(frame, id, "TRANSFORM", TransformData(points[i].ToMatrix4()), {}, {});
          !added) {
        return Fail(Fail(std::move(added.error()), "failed to add transform edge from: {}, to: {}", frame, id).error(),
                    "failed to create polygon nodes");
      }
      // The order of this list becomes the order of the path's members.
      nodes.push_back(node->Read());
    }
    // The flag true marks the path as closed; no edge is added from the last point back to the
    // first.
    if (auto [path, stored] = graph::paths::CreatePathFromNodes(m, parent, true, nodes); !stored) {
      return Fail(std::move(stored.error()), "failed to create polygon");
    }
    return Ok();
  });
}

Result<std::shared_ptr<Adapter>> NewPolygonAdapter(const std::string& name,
                                                   std::shared_ptr<const ComponentDependencies> deps,
                                                   const nlohmann::json& settings, logging::Logger log) {
  return Configure<PolygonAdapter>(deps, settings, [&] { return std::make_shared<PolygonAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros

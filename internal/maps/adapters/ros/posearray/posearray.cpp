/*
 * Turns a decoded pose array into nodes and edges of the map, replacing what the last array left
 * there. SetConfig must succeed before a message is processed, since ProcessMessage builds its ids
 * and edges from the three names it reads. ProcessMessage first judges the whole message without
 * touching the map, then deletes the old pose nodes and adds the new ones in a single ReadWrite.
 */
#include "internal/maps/adapters/ros/posearray/posearray.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

constexpr FrameTexts kTexts{
    .type = kPoseArrayType,
    .sourceParse = "unable to parse posearray source uri",
    .decodeFailure = "error unmarshalling PoseArray message",
    .processFailure = "failed to insert pose array into map",
};

}  // namespace

PoseArrayAdapter::PoseArrayAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps,
                                   logging::Logger log)
    : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log), kTexts) {}

bool PoseArrayAdapter::SetConfig(const nlohmann::json& settings) {
  if (!SetSource(settings)) {
    return false;
  }
  // Stops at the first setting that is missing or not a string. Fields before it are then already
  // filled, so an adapter that got false must not be used.
  for (auto [key, field] : {std::pair{"node_id", &parentNodeID_}, std::pair{"node_type", &parentType_},
                            std::pair{"edge_type", &edgeType_}}) {
    auto value = StringSetting(settings, key);
    if (!value) {
      log().warn(fmt::format("adapter requires {}", key));
      return false;
    }
    *field = std::move(*value);
  }
  return true;
}

Status PoseArrayAdapter::ProcessMessage(const Context& ctx, const ros_types::PoseArray& message) {
  std::optional<std::string> refused;
  if (!message.Header) {
    refused = "header is nil";
  } else if (!message.Poses) {
    refused = "poses is nil";
  } else {
    // One number that is not finite refuses the whole array before anything is deleted. A null
    // entry passes here and is skipped later, when PoseMatrix fails.
    for (std::size_t i = 0; i < message.Poses->size() && !refused; ++i) {
      if (!IsFinite((*message.Poses)[i])) {
        refused = fmt::format("poses[{}] is not finite", i);
      }
    }
  }
  if (refused) {
    log().trace("invalid PoseArray message", {{"error", *refused}});
    // A refused message counts as handled: it leaves a trace line and no error for the caller.
    return Ok();
  }
  auto graph = Graph();
  if (!graph) {
    return std::unexpected(graph.error());
  }
  const std::string& frame = message.Header->FrameId;
  return (*graph)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    if (auto added = EnsureNode(m, parentNodeID_, parentType_); !added) {
      return Fail(std::move(added.error()), "failed to create parent node: {}", parentNodeID_);
    }
    // Ids such as "P.pose-0" repeat from array to array, so the old nodes must go before new ones
    // take their names. They are gathered as strings first, so nothing is deleted while the edges
    // are being walked.
    std::vector<std::string> previous;
    if (auto parent = m.GetNode(parentNodeID_)) {
      previous = parent->EdgesOut().IncludeTypes({edgeType_}).To().IDs();
    }
    for (const std::string& id : previous) {
      if (auto deleted = m.DeleteNode(id); !deleted) {
        return Fail(Fail(std::move(deleted.error()), "failed to delete pose node: {}", id).error(),
                    "failed to delete existing pose nodes");
      }
    }
    // An empty array ends here: old poses gone, parent kept, no frame node made.
    if (message.Poses->empty()) {
      return Ok();
    }
    if (auto added = EnsureNode(m, frame, std::string(kFrameType)); !added) {
      return Fail(std::move(added.error()), "failed to create frame node: {}", frame);
    }
    for (std::size_t i = 0; i < message.Poses->size(); ++i) {
      auto matrix = PoseMatrix((*message.Poses)[i], "");
      if (!matrix) {
        log().warn("skipping invalid pose", {{"index", static_cast<std::uint64_t>(i)}, {"error", matrix.error()}});
        continue;
      }
      // The number is the index in the message, not a count of nodes made: with the second of
      // three poses invalid, "pose-0" and "pose-2" are written.
      const std::string id = fmt::format("{}.pose-{}", parentNodeID_, i);
      if (auto [node, status] = m.AddNewNode(id, std::string(kFrameType), {}, {}, {}); !status) {
        return Fail(std::move(status.error()), "failed to add pose node at index {}", i);
      }
      if (auto [edge, status] = m.AddNewEdge(parentNodeID_, id, edgeType_, {}, {}, {}); !status) {
        return Fail(std::move(status.error()), "failed to add membership edge for pose at index {}", i);
      }
      if (auto [edge, status] = m.AddNewEdge(frame, id, "TRANSFORM", TransformData(*matrix), {}, {}); !status) {
        return Fail(std::move(status.error()), "failed to add transform edge for pose at index {}", i);
      }
    }
    return Ok();
  });
}

Result<std::shared_ptr<Adapter>> NewPoseArrayAdapter(const std::string& name,
                                                     std::shared_ptr<const ComponentDependencies> deps,
                                                     const nlohmann::json& settings, logging::Logger log) {
  // The lambda copies deps instead of moving it, because Configure is handed the same pointer.
  return Configure<PoseArrayAdapter>(deps, settings,
                                     [&] { return std::make_shared<PoseArrayAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros

/*
 * Turns each pose of a path message into a matrix and checks the whole message before the graph is
 * touched, then rebuilds the stored path in a single ReadWrite. Inside it the order is fixed: old
 * path out, frame nodes in, then each member node with its edge, and last the path over the
 * collected nodes. A message that fails the checks is logged at trace level and still returns Ok,
 * so the errors returned come from the graph side.
 */
#include "internal/maps/adapters/ros/path/path.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/graph/paths/paths.h"
#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

constexpr FrameTexts kTexts{
    .type = kPathType,
    .sourceParse = "unable to parse the path source uri",
    .decodeFailure = "failed to decode path from payload",
    .processFailure = "failed to insert path into map",
    .warnMissingSource = false,
    .decodeWrap = "error unmarshalling ROS path",
};

// The stored path's members, then the path; what fails is left, as the
// update goes on regardless.
void DeleteStoredPath(const graph::MapAccessor& m, const std::string& parent) {
  // Before the first path there may be no node under the adapter's name, and then there is nothing
  // to look up.
  if (!m.GetNode(parent)) {
    return;
  }
  if (auto [members, read] = graph::paths::GetPath(m.Read(), parent); members) {
    for (const std::string& id : members->IDs()) {
      // The first member that cannot be deleted ends the loop, but DeletePath below still runs.
      if (!m.DeleteNode(id)) {
        break;
      }
    }
  }
  (void)graph::paths::DeletePath(m, parent);
}

}  // namespace

PathAdapter::PathAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log)
    : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log), kTexts) {}

Status PathAdapter::ProcessMessage(const Context& ctx, const ros_types::Path& message) {
  std::optional<std::string> refused;
  std::vector<transform::Matrix4> matrices;
  if (!message.Header) {
    refused = "header is nil";
  } else if (!message.Poses) {
    refused = "poses is nil";
  } else {
    // The loop stops at the first bad pose. Past the check below, matrices[i] therefore belongs to
    // pose i, which the edge loop relies on.
    for (std::size_t i = 0; i < message.Poses->size() && !refused; ++i) {
      const auto& pose = (*message.Poses)[i];
      // The transaction reads every pose's Header->FrameId unchecked, so a missing header must be
      // caught here.
      auto matrix = pose.Header ? PoseMatrix(pose.Pose, "pose.") : Fail("header is nil");
      if (!matrix) {
        refused = fmt::format("poses[{}]: {}", i, matrix.error().what());
      } else {
        matrices.push_back(*matrix);
      }
    }
  }
  if (refused) {
    log().trace("invalid path message", {{"error", *refused}});
    return Ok();
  }
  auto graph = Graph();
  if (!graph) {
    return std::unexpected(graph.error());
  }
  const std::string parent = name();
  const std::string prefix = ParentAdapterSignature(*this);
  return (*graph)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    // Ids are numbered from 0 for each message, so the old members must go first: after three
    // poses, a path of two would meet its own index-0 and index-1 and leave index-2 behind.
    DeleteStoredPath(m, parent);
    if (message.Poses->empty()) {
      return Ok();
    }
    const std::string& frame = message.Header->FrameId;
    if (auto added = EnsureNode(m, frame, std::string(kFrameType)); !added) {
      return Fail(std::move(added.error()), "failed to add frame node: {}", frame);
    }
    std::vector<graph::NodeReadAccessor> nodes;
    for (std::size_t i = 0; i < message.Poses->size(); ++i) {
      // For an adapter named "plan" the third pose gets "ros.path.plan.index-2".
      const std::string id = fmt::format("{}.index-{}", prefix, i);
      const std::string& poseFrame = (*message.Poses)[i].Header->FrameId;
      auto [node, status] = m.AddNewNode(id, std::string(kPathNodeType), {}, {}, {});
      if (!status) {
        // The inner text names the node and the outer one the stage; the other failures in this
        // loop are wrapped alike.
        return Fail(Fail(std::move(status.error()), "failed to add path node: {}", id).error(),
                    "failed to create path nodes");
      }
      // The edge below starts at this frame, so its node has to exist by then. Poses may share a
      // frame.
      if (auto added = EnsureNode(m, poseFrame, std::string(kFrameType)); !added) {
        return Fail(Fail(std::move(added.error()), "failed to add pose frame node: {}", poseFrame).error(),
                    "failed to create path nodes");
      }
      if (auto [edge, added] = m.AddNewEdge(poseFrame, id, "TRANSFORM", TransformData(matrices[i]), {}, {}); !added) {
        return Fail(Fail(std::move(added.error()), "failed to add transform edge from: {}, to: {}", poseFrame, id)
                        .error(),
                    "failed to create path nodes");
      }
      nodes.push_back(node->Read());
    }
    // The nodes are in message order, which becomes the order of the path.
    if (auto [path, stored] = graph::paths::CreatePathFromNodes(m, parent, false, nodes); !stored) {
      return Fail(std::move(stored.error()), "failed to create path");
    }
    return Ok();
  });
}

Result<std::shared_ptr<Adapter>> NewPathAdapter(const std::string& name,
                                                std::shared_ptr<const ComponentDependencies> deps,
                                                const nlohmann::json& settings, logging::Logger log) {
  return Configure<PathAdapter>(deps, settings, [&] { return std::make_shared<PathAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros

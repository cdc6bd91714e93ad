/*
 * Keeps ordered node sequences as nodes and edges of the map graph, with no state outside the map.
 * Creating and appending share one per-member step, which hands the member just added on to the
 * next call; appending first reads the path to learn its length and last member. Reading begins at
 * the start edge and follows edges whose data hold the parent's id and the next index. Deletion
 * finds the path edges through the belongs edges, so it uses these before removing them.
 */
#include "corelib/graph/paths/paths.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/graph/errors.h"

namespace tarvo::graph::paths {

namespace {

// The position is that of the member the edge leads to, one more than its "path.index": on path
// "P" the step from position 0 to 1 gets the id "path.edge.v1_P_1" and the index 0.
std::string PathEdgeID(std::string_view pathID, std::size_t position) {
  std::string id(kEdgeType);
  id += '_';
  id += pathID;
  id += '_';
  id += std::to_string(position);
  return id;
}

// Any kind of number of the same value: a map read from JSON holds doubles
// where code stored integers.
bool IndexIs(const EdgeReadAccessor& edge, std::size_t index) {
  auto value = edge.GetData(kIndexKey);
  // The type test has to come first, because get<double> throws on a value that is not a number;
  // such an edge simply does not match.
  return value && value->is_number() && value->get<double>() == static_cast<double>(index);
}

// The parent: the node with the path's id, or a new "path.parent.v1" node.
Result<NodeAccessor> ParentFor(const MapAccessor& map, std::string_view pathID) {
  if (auto found = map.GetNode(pathID)) {
    return std::move(*found);
  }
  auto [parent, status] = map.AddNewNode(std::string(pathID), std::string(kParentType), {}, {}, {});
  if (!status) {
    return Fail(std::move(status.error()));
  }
  return std::move(*parent);
}

// The edges that add member `node` at `position` behind `previous`; the
// texts of the two operations differ only in what names the member.
struct Steps {
  // The map, parent and id are borrowed, so a Steps value must not outlive the call that built it.
  const MapAccessor& map;
  const NodeAccessor& parent;
  std::string_view pathID;
  bool closed;
  bool namesMembers;

  // `previous` holds the member at position - 1 and must be empty exactly when position is 0;
  // otherwise position - 1 below would wrap around. It moves on to `node` only when the whole step
  // succeeded.
  Status Add(std::size_t position, const NodeReadAccessor& node, std::optional<NodeAccessor>& previous) const {
    const std::string nodeID = node.ID();
    if (position == 0) {
      auto [start, status] = map.AddNewEdge(parent.ID(), nodeID, std::string(kStartType), {}, {}, {});
      if (!status) {
        return Fail(std::move(status.error()), "failed to create path: failed to attach start edge");
      }
      if (auto set = start->SetData(kClosedKey, closed); !set) {
        return Fail(std::move(set.error()), "failed to create path: failed to set closed-ness");
      }
    }
    // A node standing at several positions meets its own belongs edge again, so ErrExists counts
    // as success here. For a, b, a the third step adds no belongs edge but still gets its path
    // edge.
    if (auto [belongs, status] = map.AddNewEdge(parent.ID(), nodeID, std::string(kBelongsType), {}, {}, {});
        !status && !status.error().is(ErrExists)) {
      return Fail(std::move(status.error()), "failed to create path: failed to create belongs edge");
    }
    if (previous) {
      const DataMap data{{std::string(kParentKey), parent.ID()},
                         {std::string(kIndexKey), static_cast<std::int64_t>(position - 1)}};
      // The id is built from the position because a path may take the same step twice: in a, b, a,
      // b both edges from a to b need ids of their own. Here ErrExists is a failure, since it
      // means the position is already taken.
      auto [edge, status] = map.AddNewEdgeWithID(previous->ID(), nodeID, PathEdgeID(pathID, position),
                                                 std::string(kEdgeType), data, {}, {});
      if (!status) {
        if (namesMembers) {
          return Fail(std::move(status.error()), "failed to create path: failed to create path edge (to {})", nodeID);
        }
        return Fail(std::move(status.error()), "failed to create path: failed to create path edge");
      }
    }
    auto promoted = map.GetNode(nodeID);
    if (!promoted) {
      if (namesMembers) {
        return Fail(std::move(promoted.error()), "failed to create path: failed to promote node ({})", nodeID);
      }
      return Fail(std::move(promoted.error()), "failed to create path: failed to promote node");
    }
    previous = std::move(*promoted);
    return Ok();
  }
};

}  // namespace

PathWrite CreatePathFromNodes(const MapAccessor& map, std::string_view pathID, bool closed,
                              const std::vector<NodeReadAccessor>& nodes) {
  // Returning before ParentFor keeps an empty list from leaving a parent node behind.
  if (nodes.empty()) {
    return {std::nullopt, Ok()};
  }
  auto parent = ParentFor(map, pathID);
  if (!parent) {
    return {std::nullopt, Fail(std::move(parent.error()), "failed to create path: failed to create parent node")};
  }
  const Steps steps{map, *parent, pathID, closed, true};
  std::optional<NodeAccessor> previous;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (auto status = steps.Add(i, nodes[i], previous); !status) {
      return {*parent, std::move(status)};
    }
  }
  return {*parent, Ok()};
}

PathWrite AppendNodesToPath(const MapAccessor& map, std::string_view pathID, bool closed,
                            const std::vector<NodeReadAccessor>& nodes) {
  auto found = map.GetNode(pathID);
  if (!found && nodes.empty()) {
    return {std::nullopt, Ok()};
  }
  auto parent = found ? std::move(found) : ParentFor(map, pathID);
  if (!parent) {
    return {std::nullopt, Fail(std::move(parent.error()), "failed to add to path: failed to create parent node")};
  }
  // The parent has to exist by now, since GetPath fails without one; a parent just created reads
  // as a path of no members. A malformed chain stops the append before any edge is added.
  auto [existing, read] = GetPath(map.Read(), pathID);
  if (!read) {
    return {std::nullopt, Fail(std::move(read.error()), "failed to add to path: failed to read existing path")};
  }
  const std::vector<NodeReadAccessor> members = existing->Slice();
  std::optional<NodeAccessor> previous;
  if (!members.empty()) {
    auto last = map.GetNode(members.back().ID());
    if (!last) {
      return {std::nullopt, Fail(std::move(last.error()), "failed to add to path: failed to fetch last node")};
    }
    previous = std::move(*last);
  }
  const Steps steps{map, *parent, pathID, closed, false};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Positions go on from the stored length: adding d to a, b, c uses position 3, so the edge c
    // to d has index 2. With no members stored, position 0 attaches the start edge and stores
    // `closed`.
    if (auto status = steps.Add(members.size() + i, nodes[i], previous); !status) {
      return {*parent, std::move(status)};
    }
  }
  return {*parent, Ok()};
}

PathRead GetPath(const MapReadAccessor& map, std::string_view pathID) {
  auto parent = map.GetNode(pathID);
  if (!parent) {
    return {std::nullopt, Fail(std::move(parent.error()), "failed to get path")};
  }
  auto start = parent->EdgesOut().IncludeTypes({std::string(kStartType)}).Only();
  if (!start) {
    if (start.error().is(ErrNoEdgeFound)) {
      return {NodeReadIter(), Ok()};
    }
    return {std::nullopt, Fail("path is malformed: multiple start edges")};
  }
  const std::string parentID = parent->ID();
  std::vector<NodeReadAccessor> members{start->To()};
  // Each step takes an edge of a greater index than the one before, so the
  // walk ends after at most as many steps as the map has path edges.
  for (std::size_t j = 0;; ++j) {
    // The parent's id separates paths that share a member, and the index separates visits to the
    // same member: in a, b, a, c the node a has edges with index 0 to b and index 2 to c, and only
    // j tells which one is next.
    auto next = members.back()
                    .EdgesOut()
                    .IncludeTypes({std::string(kEdgeType)})
                    .IncludeDataExactMatch(std::string(kParentKey), parentID)
                    .Filter([j](const EdgeReadAccessor& edge) { return IndexIs(edge, j); })
                    .Only();
    if (!next) {
      if (next.error().is(ErrNoEdgeFound)) {
        return {NodeReadAccessorsToIter(std::move(members)), Ok()};
      }
      return {NodeReadAccessorsToIter(std::move(members)), Fail("path is malformed: multiple edges")};
    }
    members.push_back(next->To());
  }
}

Status DeletePath(const MapAccessor& map, std::string_view pathID) {
  auto parent = map.GetNode(pathID);
  if (!parent) {
    return Fail(std::move(parent.error()), "invalid path");
  }
  const std::string parentID = parent->ID();
  // The members and edge ids are collected into lists before the deletions, and this loop must
  // precede the removal of the belongs edges that lead to the members.
  for (const NodeAccessor& member : parent->EdgesOut().IncludeTypes({std::string(kBelongsType)}).To().Slice()) {
    const std::vector<std::string> pathEdges = member.Edges()
                                                   .IncludeTypes({std::string(kEdgeType)})
                                                   .IncludeDataExactMatch(std::string(kParentKey), parentID)
                                                   .IDs();
    for (const std::string& id : pathEdges) {
      (void)map.DeleteEdge(id);  // one shared by two members is gone the second time
    }
  }
  if (parent->Type() == kParentType) {
    (void)map.DeleteNode(parentID);
    return Ok();
  }
  // Only outgoing edges are taken, so a parent that is itself a member of another path keeps the
  // edges that path has into it.
  for (const std::string& id : parent->EdgesOut().IncludeTypes({std::string(kBelongsType)}).IDs()) {
    (void)map.DeleteEdge(id);
  }
  auto start = parent->EdgesOut().IncludeTypes({std::string(kStartType)}).Only();
  if (!start) {
    return Fail(std::move(start.error()), "invalid path: parent has wrong number of start edges");
  }
  (void)map.DeleteEdge(start->ID());
  return Ok();
}

}  // namespace tarvo::graph::paths

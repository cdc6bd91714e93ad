// A visiting order over a set of map nodes.
//
// SortByShortestPath starts at the start node and repeatedly walks to the
// nearest node not yet visited, nearness being the spatial route length of
// the searches in shortest_path.h. On request it then shortens that open
// order by simulated annealing (refinement/refinement.h). The whole request
// shares one route cache, seeded with the map's TRANSFORM edges, so that
// every node-to-node length is searched for once.
//
// Runs on the caller's task inside the caller's read transaction.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/traverse/spatial/shortest-path/refinement/refinement.h"
#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse::spatial::shortest_path {

struct RefinementParams {
  bool Enabled = false;                                        // "enabled"
  std::optional<refinement::SimulatedAnnealingParams> Params;  // "params"; absent: every default
};

struct SortByShortestPathParams {
  std::string StartNodeID;                        // "startNodeId"
  std::set<std::string> VisitNodeIDs;             // "visitNodeIds"
  std::optional<traverse::NodeTypes> NodeTypes;  // "nodeTypes"
  std::optional<traverse::EdgeTypes> EdgeTypes;  // "edgeTypes"
  std::optional<RefinementParams> Refinement;    // "refinement"
};

struct SortByShortestPathResult {
  NodeReadIter Path;                                         // "path": start node first
  std::optional<refinement::RefinementResults> Refinement;  // "refinement": a refinement that ran
};

// The start node (once, at the front) and every visit node. Fails with
// "invalid sort by shortest path request: startNodeId is required", "node
// not found: <id>" for a missing start node, "error finding nearest
// neighbor: ..." when a visit node cannot be reached, and "error refining
// path: ..." when a refinement fails (fewer than 4 nodes are not refined).
Result<SortByShortestPathResult> SortByShortestPath(const Context& ctx, const MapReadAccessor& map,
                                                    const SortByShortestPathParams& params);

}  // namespace tarvo::graph::traverse::spatial::shortest_path

// A visiting order over a set of map nodes.
//
// SortByShortestPath starts at the start node and repeatedly walks to the
// nearest node not yet visited, nearness being the spatial route length of
// the searches in shortest_path.h. On request it then shortens that open
// order by simulated annealing (refinement/refinement.h).
//
// The searches run over a copy of the map made for the request
// (SearchCopy): its steps under the request's filters with their lengths.
// The refinement takes its node-to-node lengths, the shortest routes'
// totals, from rows of lengths made by one search each, of which at most
// kMaxKeptLengths lengths are kept; a length no kept row holds is searched
// again. What one request holds is so bounded by the map and that bound,
// not by the number of pairs it asks for.
//
// Runs on the caller's task, inside the caller's read transaction or, given
// the map itself, in one short read transaction that makes the copy.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/map.h"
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

// The most node-to-node lengths the refinement of one order keeps: 16 MiB.
inline constexpr std::size_t kMaxKeptLengths = std::size_t{1} << 21;

// The order by node ids.
struct SortedByShortestPath {
  std::vector<std::string> Path;                            // start node first
  std::optional<refinement::RefinementResults> Refinement;  // a refinement that ran
};

// The start node (once, at the front) and every visit node. Fails with
// "invalid sort by shortest path request: startNodeId is required", "node
// not found: <id>" for a missing start node, "error finding nearest
// neighbor: ..." when a visit node cannot be reached, and "error refining
// path: ..." when a refinement fails (fewer than 4 nodes are not refined).
Result<SortByShortestPathResult> SortByShortestPath(const Context& ctx, const MapReadAccessor& map,
                                                    const SortByShortestPathParams& params);
// The same, taking the map's read transaction only while the copy is made:
// the order is searched and refined after it, so that the map serves its
// other callers meanwhile, and the call ends when ctx ends. The order is that
// of the map as it was when the copy was made; its nodes may have gone since.
Result<SortedByShortestPath> SortByShortestPath(const Context& ctx, Map& map, const SortByShortestPathParams& params);

}  // namespace tarvo::graph::traverse::spatial::shortest_path

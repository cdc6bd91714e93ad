// Best-first walk over a map graph.
//
// StaticTraverse grows routes from a start node in order of increasing
// total metric. For every edge of a node it expands (both directions), it
// asks the edge visitor what the step costs (a negative metric: the step is
// not walked) and hands the grown route to the node visitor, which may end
// the walk. With non-negative metrics this is Dijkstra's algorithm with lazy
// deletion: a node is expanded once, when first popped, but may be reached
// (and shown to the node visitor) many times. The walk decides nothing about
// targets or costs itself.
//
// The walk runs on the caller's thread inside the caller's transaction and
// changes nothing. Every route handed to a visitor is a fresh copy that the
// walk never changes afterwards. Visitors may start a nested walk over the
// same map accessor.
#pragma once

#include <functional>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/traverse/common.h"
#include "corelib/graph/traverse/priority_queue.h"
#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse {

// The metric of the candidate step given the route that leads to its start;
// negative: the step is not walked.
using StaticEdgeVisitor =
    std::function<double(const Context& ctx, const Route& routeSoFar, const EdgeWithDirection& step)>;
// Sees every route the walk grows, ending at its last step's To node; true
// ends the walk.
using StaticNodeVisitor = std::function<bool(const Context& ctx, const Route& route)>;

// No error when the node visitor ended the walk or the routes ran out. A
// missing start node fails with "current node not found: " and its id; an
// ended context with its own error, checked before every pop and every edge.
Status StaticTraverse(const Context& ctx, const MapReadAccessor& map, std::string_view startNodeID,
                      const StaticEdgeVisitor& edgeVisitor, const StaticNodeVisitor& nodeVisitor);

}  // namespace tarvo::graph::traverse

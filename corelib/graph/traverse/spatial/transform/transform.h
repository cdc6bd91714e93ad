// The pose of one node of a map graph relative to another, along the map's
// "TRANSFORM" edges.
//
// LookupTransform finds the chain of transform edges with the fewest edges
// between the two nodes (each edge walkable both ways) and multiplies their
// matrices from the from node outwards, inverting every edge walked against
// its direction. The result has the from node as parent and the to node as
// frame: it takes coordinates of the to node into those of the from node.
// Every matrix passes through the quaternion-and-translation form, so only
// the rotation and translation of an edge's matrix count.
//
// Runs inside the caller's read transaction and changes nothing; nothing is
// cached between calls.
#pragma once

#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/transform/transform.h"

namespace tarvo::graph::traverse::spatial::transform {

// Equal ids give the identity (the node need not exist). Failures: "traversal
// error while looking up transform: ..." (a missing from node, an ended
// context), "unable to find transform from node \"A\" to node \"B\"", and
// "error calculating accumulated transform: error getting transform for
// edge: <id>: ..." for an edge on the chain without a usable matrix.
Result<::tarvo::transform::Transform> LookupTransform(const Context& ctx, const MapReadAccessor& map,
                                                      std::string_view fromNodeID, std::string_view toNodeID);

}  // namespace tarvo::graph::traverse::spatial::transform

// The filters every search over a map graph shares: which edges a step may
// walk, and which nodes it may reach.
#pragma once

#include <optional>

#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse {

// No table: every edge, both ways. Otherwise only edges whose type is a key,
// and an edge type marked directed only from its from node to its to node.
bool IsEdgeAllowed(const EdgeWithDirection& step, const std::optional<EdgeTypes>& edgeTypes);
// No table: every node. Otherwise only nodes whose type is a key.
bool IsNodeAllowed(const NodeReadAccessor& node, const std::optional<NodeTypes>& nodeTypes);

}  // namespace tarvo::graph::traverse

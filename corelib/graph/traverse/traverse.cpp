/*
 * Expands nodes in order of route total, taking items from a priority queue and pushing one for
 * each step that the edge visitor prices and the node visitor does not stop at. The visited set is
 * filled at the pop, not at the push, so a node may wait in the queue several times with different
 * routes.
 */
#include "corelib/graph/traverse/traverse.h"

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "corelib/graph/traverse/common.h"

namespace tarvo::graph::traverse {

// Without a table every edge passes; with an empty one none does. A type listed without parameters
// may be walked both ways.
bool IsEdgeAllowed(const EdgeWithDirection& step, const std::optional<EdgeTypes>& edgeTypes) {
  if (!edgeTypes) {
    return true;
  }
  auto found = edgeTypes->find(step.Edge().Type());
  if (found == edgeTypes->end()) {
    return false;
  }
  return !(found->second && found->second->Directed && step.IsBackwards());
}

bool IsNodeAllowed(const NodeReadAccessor& node, const std::optional<NodeTypes>& nodeTypes) {
  return !nodeTypes || nodeTypes->contains(node.Type());
}

Status StaticTraverse(const Context& ctx, const MapReadAccessor& map, std::string_view startNodeID,
                      const StaticEdgeVisitor& edgeVisitor, const StaticNodeVisitor& nodeVisitor) {
  auto start = map.GetNode(startNodeID);
  if (!start) {
    return Fail("current node not found: {}", startNodeID);
  }
  auto queue = NewPriorityQueue();
  queue->PushItem(NewItem(std::move(*start), nullptr, nullptr));
  std::unordered_set<std::string> visited;

  while (queue->Len() > 0) {
    if (auto status = ctx.status(); !status) {
      return status;
    }
    const Item item = queue->PopItem();
    const std::string currentID = item.Node().ID();
    // An earlier pop had a total no greater than this one, so the later item is dropped.
    if (!visited.insert(currentID).second) {
      continue;
    }
    // Returning false from the callback merely ends the loop over edges; these two variables tell
    // the code after it why.
    Status ended = Ok();
    bool stop = false;
    item.Node().Edges().Run([&](const EdgeReadAccessor& edge) {
      if (auto status = ctx.status(); !status) {
        ended = std::move(status);
        return false;
      }
      Route route = item.Route()->Copy();
      // A self-loop leaves through its to node, so it counts as backwards.
      const bool backwards = edge.To().ID() == currentID;
      NodeReadAccessor destination = backwards ? edge.From() : edge.To();
      // Skips every edge back to the parent, parallel ones included. The start node's parent id is
      // empty.
      if (destination.ID() == item.ParentNodeID()) {
        return true;
      }
      const double metric = edgeVisitor(ctx, route, EdgeWithDirection(edge, backwards));
      // A metric that is not a finite number would make every total it
      // joins incomparable, and such a route could win: it is no step.
      if (!(metric >= 0) || !std::isfinite(metric)) {
        return true;
      }
      auto step = NewEdgeInfoWithMetric(edge, backwards, metric);
      route->Insert(step);
      if (nodeVisitor(ctx, route)) {
        stop = true;
        return false;
      }
      // The new item is built from the step and its parent item, not from the route the visitor
      // has seen, so a visitor that changes its copy does not alter the queue.
      queue->PushItem(NewItem(std::move(destination), step, &item));
      return true;
    });
    if (!ended) {
      return ended;
    }
    if (stop) {
      return Ok();
    }
  }
  return Ok();
}

}  // namespace tarvo::graph::traverse

#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "corelib/graph/transform_edge.h"
#include "corelib/graph/traverse/common.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "corelib/graph/traverse/traverse.h"

namespace tarvo::graph::traverse::spatial::shortest_path {

namespace {

// The length of the step: the translation of the transform from its start
// node to its end node. A step over a TRANSFORM edge of its own is measured
// by that edge (the transform lookup would find it: no chain is shorter, and
// which of several one-edge chains it takes is not fixed), computed as the
// lookup computes it, so that the length is the same to the last bit; any
// other step looks the transform up. -1 without a transform.
double stepLength(const Context& ctx, const EdgeWithDirection& step, const std::string& fromID,
                  const std::string& toID, const MapReadAccessor& map) {
  if (fromID != toID && step.Edge().Type() == kTransformEdgeType) {
    if (auto edge = std::dynamic_pointer_cast<TransformEdge>(step.Edge().Raw()); edge != nullptr) {
      if (auto matrix = edge->GetTransform()) {
        auto own = ::tarvo::transform::NewTransformFromMatrix({}, "", "", *matrix);
        if (step.IsBackwards()) {
          own = own.Inverse();
        }
        return own.Translation.value_or(::tarvo::transform::Vector3{}).Length();
      }
    }
  }
  auto found = transform::LookupTransform(ctx, map, fromID, toID);
  if (!found) {
    return -1;
  }
  return found->Translation.value_or(::tarvo::transform::Vector3{}).Length();
}

// What the step cost of every search reads: the filters, the cache of the
// cached variants, and the best route found so far.
struct StepCost {
  const MapReadAccessor& map;
  const std::optional<traverse::NodeTypes>& nodeTypes;
  const std::optional<traverse::EdgeTypes>& edgeTypes;
  const cache::Cache* cache;
  const Route& best;

  double operator()(const Context& ctx, const Route& soFar, const EdgeWithDirection& step) const {
    if (!IsEdgeAllowed(step, edgeTypes)) {
      return -1;
    }
    const NodeReadAccessor to = step.To();
    if (!IsNodeAllowed(to, nodeTypes)) {
      return -1;
    }
    const std::string fromID = step.From().ID();
    const std::string toID = to.ID();
    double cost = -1;
    if (cache != nullptr) {
      if (Route known = cache->Get(fromID, toID)) {
        cost = known->TotalMetric();
      }
    }
    if (cost < 0) {
      cost = stepLength(ctx, step, fromID, toID, map);
      if (cost < 0) {
        return -1;
      }
    }
    // A length that is not a finite number measures nothing: no step.
    if (!std::isfinite(cost) || !std::isfinite(soFar->TotalMetric() + cost)) {
      return -1;
    }
    if (best != nullptr && soFar->TotalMetric() + cost > best->TotalMetric()) {
      return -1;
    }
    return cost;
  }
};

bool EndsAt(const Route& route, std::string_view id) { return route->Last()->To().ID() == id; }

// Stores the route from the start node to every node of the route, unless a
// route between the start and the route's end is known already.
void storeAccumulatedTransform(std::string_view startNodeID, const Route& route, cache::Cache& cache) {
  if (route->Len() == 0 || cache.Get(startNodeID, route->Last()->To().ID()) != nullptr) {
    return;
  }
  Route prefix = NewRouteInfoWithCapacity(route->Len());
  for (std::size_t i = 0; i < route->Len(); ++i) {
    prefix->Insert(route->Get(i));
    cache.Set(prefix->Copy());
  }
}

std::string ListOf(const std::set<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) {
      out += ' ';
    }
    out += id;
  }
  out += ']';
  return out;
}

Result<Route> nearestNeighborRoute(const Context& ctx, const MapReadAccessor& map,
                                   const NearestNeighborParams& params, const cache::Cache* cache) {
  if (auto valid = Validate(params); !valid) {
    return Fail(std::move(valid.error()), "invalid nearest neighbor request");
  }
  Route best;
  const StepCost cost{map, params.NodeTypes, params.EdgeTypes, cache, best};
  const auto walked = StaticTraverse(ctx, map, params.StartNodeID, cost, [&](const Context&, const Route& route) {
    if (params.Neighbors.contains(route->Last()->To().ID())) {
      best = route;
    }
    return false;
  });
  if (!walked) {
    return Fail(walked.error(), "traversal error");
  }
  if (best == nullptr) {
    if (cache != nullptr) {
      return Fail("no nearest neighbor route found with cache from node \"{}\" to any of the provided nodes: {}",
                  params.StartNodeID, ListOf(params.Neighbors));
    }
    return Fail("no nearest neighbour route found from node \"{}\" to any of the provided nodes: {}",
                params.StartNodeID, ListOf(params.Neighbors));
  }
  return best;
}

Result<NodeReadAccessor> nearestNeighbor(const Context& ctx, const MapReadAccessor& map,
                                         const NearestNeighborParams& params, const cache::Cache* cache) {
  if (auto valid = Validate(params); !valid) {
    return Fail(std::move(valid.error()), "invalid request");
  }
  auto route = nearestNeighborRoute(ctx, map, params, cache);
  if (!route) {
    return Fail(std::move(route.error()));
  }
  return (*route)->Last()->To();
}

}  // namespace

Status Validate(const NearestNeighborParams& params) {
  if (params.StartNodeID.empty()) {
    return Fail("startNodeId is required");
  }
  if (params.Neighbors.empty()) {
    return Fail("neighbors is required");
  }
  return Ok();
}

Result<Route> ShortestPath(const Context& ctx, const MapReadAccessor& map, const ShortestPathParams& params) {
  Route best;
  const StepCost cost{map, params.NodeTypes, params.EdgeTypes, nullptr, best};
  const auto walked = StaticTraverse(ctx, map, params.StartNodeID, cost, [&](const Context&, const Route& route) {
    if (EndsAt(route, params.EndNodeID)) {
      best = route;
    }
    return false;
  });
  if (!walked) {
    return Fail(walked.error(), "traversal error");
  }
  if (best == nullptr) {
    return Fail("no path found from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  return best;
}

Result<Route> ShortestPathWithCache(const Context& ctx, const MapReadAccessor& map,
                                    const ShortestPathParams& params, cache::Cache& cache) {
  Route best;
  Route viaCache;
  const StepCost cost{map, params.NodeTypes, params.EdgeTypes, &cache, best};
  const auto walked = StaticTraverse(ctx, map, params.StartNodeID, cost, [&](const Context&, const Route& route) {
    if (EndsAt(route, params.EndNodeID)) {
      best = route;
      return false;
    }
    Route rest = cache.Get(route->Last()->To().ID(), params.EndNodeID);
    if (rest == nullptr) {
      return false;
    }
    viaCache = route->Copy();
    viaCache->Append(rest.get());
    return true;
  });
  if (!walked) {
    return Fail(walked.error(), "traversal error");
  }
  Route found = viaCache != nullptr ? viaCache : best;
  if (found == nullptr) {
    return Fail("no path found with cache from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  storeAccumulatedTransform(params.StartNodeID, found, cache);
  return found->Copy();
}

Result<Route> NearestNeighborRoute(const Context& ctx, const MapReadAccessor& map,
                                   const NearestNeighborParams& params) {
  return nearestNeighborRoute(ctx, map, params, nullptr);
}

Result<Route> NearestNeighborRouteWithCache(const Context& ctx, const MapReadAccessor& map,
                                            const NearestNeighborParams& params, const cache::Cache& cache) {
  return nearestNeighborRoute(ctx, map, params, &cache);
}

Result<NodeReadAccessor> NearestNeighbor(const Context& ctx, const MapReadAccessor& map,
                                         const NearestNeighborParams& params) {
  return nearestNeighbor(ctx, map, params, nullptr);
}

Result<NodeReadAccessor> NearestNeighborWithCache(const Context& ctx, const MapReadAccessor& map,
                                                  const NearestNeighborParams& params, const cache::Cache& cache) {
  return nearestNeighbor(ctx, map, params, &cache);
}

}  // namespace tarvo::graph::traverse::spatial::shortest_path

#include "corelib/graph/traverse/spatial/shortest-path/sort.h"

#include <memory>
#include <utility>
#include <vector>

#include "corelib/graph/transform_edge.h"
#include "corelib/graph/traverse/spatial/shortest-path/cache/cache.h"
#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"

namespace tarvo::graph::traverse::spatial::shortest_path {

namespace {

// Every TRANSFORM edge with a readable matrix, walked forwards, as a route of
// one step whose metric is the length of the matrix's translation.
void populateCacheWithTransformEdges(const MapReadAccessor& map, cache::Cache& cache) {
  map.Edges().IncludeTypes({std::string(kTransformEdgeType)}).Run([&](const EdgeReadAccessor& edge) {
    auto transformEdge = std::dynamic_pointer_cast<TransformEdge>(edge.Raw());
    if (transformEdge == nullptr) {
      return true;
    }
    auto matrix = transformEdge->GetTransform();
    if (matrix) {
      cache.Set(NewRouteInfo({NewEdgeInfoWithMetric(edge, false, matrix->Translation().Length())}));
    }
    return true;
  });
}

Result<std::vector<NodeReadAccessor>> nearestNeighbourPath(const Context& ctx, const MapReadAccessor& map,
                                                           const SortByShortestPathParams& params,
                                                           const cache::Cache& cache) {
  std::set<std::string> remaining = params.VisitNodeIDs;
  remaining.erase(params.StartNodeID);
  auto start = map.GetNode(params.StartNodeID);
  if (!start) {
    return Fail("node not found: {}", params.StartNodeID);
  }
  std::vector<NodeReadAccessor> order{std::move(*start)};
  order.reserve(remaining.size() + 1);
  while (!remaining.empty()) {
    auto next = NearestNeighborWithCache(
        ctx, map, {order.back().ID(), remaining, params.NodeTypes, params.EdgeTypes}, cache);
    if (!next) {
      return Fail(std::move(next.error()), "error finding nearest neighbor");
    }
    remaining.erase(next->ID());
    order.push_back(std::move(*next));
  }
  return order;
}

refinement::PathLengthFunc toPathLengthFunc(const SortByShortestPathParams& params, const MapReadAccessor& map,
                                            cache::Cache& cache) {
  return [&params, &map, &cache](const Context& ctx, const std::string& from,
                                 const std::string& to) -> Result<double> {
    if (Route known = cache.Get(from, to)) {
      return known->TotalMetric();
    }
    auto route = ShortestPathWithCache(ctx, map, {from, to, params.NodeTypes, params.EdgeTypes}, cache);
    if (!route) {
      return Fail(std::move(route.error()), "error finding shortest path length");
    }
    return (*route)->TotalMetric();
  };
}

}  // namespace

Result<SortByShortestPathResult> SortByShortestPath(const Context& ctx, const MapReadAccessor& map,
                                                    const SortByShortestPathParams& params) {
  if (params.StartNodeID.empty()) {
    return Fail(Error("startNodeId is required"), "invalid sort by shortest path request");
  }
  // Grown on demand: the visit list comes from outside, so no room is
  // reserved up front for every pair of its nodes.
  auto routes = cache::NewCache();
  populateCacheWithTransformEdges(map, *routes);

  auto order = nearestNeighbourPath(ctx, map, params, *routes);
  if (!order) {
    return Fail(std::move(order.error()));
  }
  SortByShortestPathResult result;
  if (!params.Refinement || !params.Refinement->Enabled) {
    result.Path = NodeReadAccessorsToIter(std::move(*order));
    return result;
  }
  refinement::SimulatedAnnealingParams schedule = params.Refinement->Params.value_or(refinement::SimulatedAnnealingParams{});
  refinement::FillDefaults(schedule);
  auto refiner = refinement::NewSimulatedAnnealingPathRefiner(schedule, toPathLengthFunc(params, map, *routes));
  const NodeReadIter greedy = NodeReadAccessorsToIter(std::move(*order));
  auto refined = refiner->RefinePath(ctx, greedy);
  if (!refined) {
    if (refined.error().is(refinement::ErrPathTooSmall)) {
      result.Path = greedy;
      return result;
    }
    return Fail(std::move(refined.error()), "error refining path");
  }
  result.Path = std::move(refined->Path);
  result.Refinement = std::move(refined->Results);
  return result;
}

}  // namespace tarvo::graph::traverse::spatial::shortest_path

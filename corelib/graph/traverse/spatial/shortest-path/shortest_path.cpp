#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"

#include <cmath>
#include <string>
#include <vector>
#include <unordered_map>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

// The map as the shortest path walks it, kept with the map while it does
// not change: nodes and edges by number, each node's steps in the order its
// edge iterator gives them (which the walk's ties follow), and the length of
// each step over a TRANSFORM edge of its own, as stepLength measures it. A
// search over it is the walk of StaticTraverse with the step cost above,
// step for step: the same queue order, the same cut-offs, the same route;
// only the route so far is a chain of numbers and nothing is allocated per
// step.
struct SearchIndex {
  struct Step {
    std::uint32_t edge;
    std::uint32_t to;
    bool backwards;
  };
  struct EdgeEntry {
    std::string id;
    std::uint32_t type;
    // The step's own length forwards and backwards; NaN where the transform
    // must be looked up (no TRANSFORM edge, no usable matrix, a loop).
    double forward, backward;
  };
  std::vector<std::string> nodeIDs;
  std::vector<std::uint32_t> nodeTypes;
  std::unordered_map<std::string, std::uint32_t> nodeByID;
  std::vector<std::uint32_t> firstStep;  // nodes + 1 entries
  std::vector<Step> steps;
  std::vector<EdgeEntry> edges;
  std::vector<std::string> typeNames;  // node and edge types share the table
};

std::uint32_t typeNumber(SearchIndex& index, std::unordered_map<std::string, std::uint32_t>& types,
                         const std::string& name) {
  auto [it, added] = types.emplace(name, static_cast<std::uint32_t>(index.typeNames.size()));
  if (added) {
    index.typeNames.push_back(name);
  }
  return it->second;
}

std::shared_ptr<const SearchIndex> buildIndex(const MapReadAccessor& map) {
  auto index = std::make_shared<SearchIndex>();
  std::unordered_map<std::string, std::uint32_t> types;
  // Nodes and edges are told apart by their objects here: ids are unique,
  // so the same object is the same id.
  std::unordered_map<const Node*, std::uint32_t> nodeOf;
  std::unordered_map<const Edge*, std::uint32_t> edgeOf;
  std::vector<NodeReadAccessor> nodes;
  nodes.reserve(map.NumNodes());
  nodeOf.reserve(map.NumNodes());
  edgeOf.reserve(map.NumEdges());
  map.Nodes().Run([&](const NodeReadAccessor& node) {
    const auto n = static_cast<std::uint32_t>(index->nodeIDs.size());
    index->nodeByID.emplace(node.ID(), n);
    nodeOf.emplace(node.Raw().get(), n);
    index->nodeIDs.push_back(node.ID());
    index->nodeTypes.push_back(typeNumber(*index, types, node.Type()));
    nodes.push_back(node);
    return true;
  });
  index->firstStep.reserve(nodes.size() + 1);
  index->steps.reserve(2 * map.NumEdges());
  for (std::uint32_t n = 0; n < nodes.size(); ++n) {
    index->firstStep.push_back(static_cast<std::uint32_t>(index->steps.size()));
    const Node* current = nodes[n].Raw().get();
    nodes[n].Edges().Run([&](const EdgeReadAccessor& edge) {
      const Node* to = edge.To().Raw().get();
      const Node* from = edge.From().Raw().get();
      auto [known, added] = edgeOf.emplace(edge.Raw().get(), static_cast<std::uint32_t>(index->edges.size()));
      if (added) {
        SearchIndex::EdgeEntry entry{edge.ID(), typeNumber(*index, types, edge.Type()), std::nan(""), std::nan("")};
        if (from != to && edge.Type() == kTransformEdgeType) {
          if (auto own = std::dynamic_pointer_cast<TransformEdge>(edge.Raw()); own != nullptr) {
            if (auto matrix = own->GetTransform()) {
              const auto forward = ::tarvo::transform::NewTransformFromMatrix({}, "", "", *matrix);
              entry.forward = forward.Translation.value_or(::tarvo::transform::Vector3{}).Length();
              entry.backward = forward.Inverse().Translation.value_or(::tarvo::transform::Vector3{}).Length();
            }
          }
        }
        index->edges.push_back(std::move(entry));
      }
      // A self-loop leaves through its to node, so it counts as backwards.
      const bool backwards = to == current;
      const auto dest = nodeOf.find(backwards ? from : to);
      if (dest != nodeOf.end()) {
        index->steps.push_back({known->second, dest->second, backwards});
      }
      return true;
    });
  }
  index->firstStep.push_back(static_cast<std::uint32_t>(index->steps.size()));
  return index;
}

std::shared_ptr<const SearchIndex> indexOf(const MapReadAccessor& map) {
  // Only the structure counts: node data, and the data of edges whose
  // lengths are looked up when they are walked, are not in the index.
  const std::uint64_t version = map.StructureChangeCount();
  if (auto kept = map.SearchCache(version)) {
    return std::static_pointer_cast<const SearchIndex>(kept);
  }
  auto index = buildIndex(map);
  map.KeepSearchCache(version, index);
  return index;
}

Result<Route> indexedShortestPath(const Context& ctx, const MapReadAccessor& map, const ShortestPathParams& params) {
  if (auto start = map.GetNode(params.StartNodeID); !start) {
    return Fail(Error(fmt::format("current node not found: {}", params.StartNodeID)), "traversal error");
  }
  const auto index = indexOf(map);
  const SearchIndex& g = *index;
  const auto startAt = g.nodeByID.find(params.StartNodeID);
  if (startAt == g.nodeByID.end()) {
    return Fail("no path found from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  const auto endAt = g.nodeByID.find(params.EndNodeID);
  const std::int64_t end = endAt == g.nodeByID.end() ? -1 : endAt->second;
  // The filters by type number.
  std::vector<char> nodeAllowed, edgeAllowed, edgeDirected;
  if (params.NodeTypes) {
    nodeAllowed.resize(g.typeNames.size());
    for (std::size_t t = 0; t < g.typeNames.size(); ++t) {
      nodeAllowed[t] = params.NodeTypes->contains(g.typeNames[t]);
    }
  }
  if (params.EdgeTypes) {
    edgeAllowed.resize(g.typeNames.size());
    edgeDirected.resize(g.typeNames.size());
    for (std::size_t t = 0; t < g.typeNames.size(); ++t) {
      auto found = params.EdgeTypes->find(g.typeNames[t]);
      edgeAllowed[t] = found != params.EdgeTypes->end();
      edgeDirected[t] = edgeAllowed[t] && found->second && found->second->Directed;
    }
  }
  // The route to an item: a chain of links (step, metric, the link before).
  struct Link {
    std::uint32_t step;
    double metric;
    std::int64_t before;
  };
  struct Item {
    double total;
    std::uint32_t node;
    std::int64_t parent;  // the node it was reached from; -1 for the start
    std::int64_t link;    // its route's last link; -1 for the empty route
  };
  std::vector<Link> links;
  std::vector<Item> heap;
  // The walk's queue: a binary min-heap on totals that never swaps equal
  // totals, as the walk's own queue is.
  const auto push = [&](Item item) {
    heap.push_back(item);
    std::size_t j = heap.size() - 1;
    while (j > 0) {
      const std::size_t parent = (j - 1) / 2;
      if (!(heap[j].total < heap[parent].total)) {
        break;
      }
      std::swap(heap[j], heap[parent]);
      j = parent;
    }
  };
  const auto pop = [&] {
    const std::size_t last = heap.size() - 1;
    std::swap(heap[0], heap[last]);
    std::size_t i = 0;
    for (;;) {
      const std::size_t left = 2 * i + 1;
      if (left >= last) {
        break;
      }
      std::size_t child = left;
      if (left + 1 < last && heap[left + 1].total < heap[left].total) {
        child = left + 1;
      }
      if (!(heap[child].total < heap[i].total)) {
        break;
      }
      std::swap(heap[i], heap[child]);
      i = child;
    }
    Item top = heap[last];
    heap.pop_back();
    return top;
  };
  // The start node's id names it: an empty id is the start's parent.
  const auto emptyNode = g.nodeByID.find("");
  const std::int64_t emptyID = emptyNode == g.nodeByID.end() ? -2 : emptyNode->second;
  std::vector<char> visited(g.nodeIDs.size());
  bool found = false;
  double bestTotal = 0;
  std::int64_t bestLink = -1;
  push({0, startAt->second, -1, -1});
  while (!heap.empty()) {
    if (auto status = ctx.status(); !status) {
      return Fail(status.error(), "traversal error");
    }
    const Item item = pop();
    if (visited[item.node]) {
      continue;
    }
    visited[item.node] = 1;
    const std::int64_t parent = item.parent < 0 ? emptyID : item.parent;
    for (std::uint32_t k = g.firstStep[item.node]; k < g.firstStep[item.node + 1]; ++k) {
      if (auto status = ctx.status(); !status) {
        return Fail(status.error(), "traversal error");
      }
      const SearchIndex::Step& step = g.steps[k];
      if (static_cast<std::int64_t>(step.to) == parent) {
        continue;
      }
      const SearchIndex::EdgeEntry& edge = g.edges[step.edge];
      if (params.EdgeTypes && (!edgeAllowed[edge.type] || (edgeDirected[edge.type] && step.backwards))) {
        continue;
      }
      if (params.NodeTypes && !nodeAllowed[g.nodeTypes[step.to]]) {
        continue;
      }
      double cost = step.backwards ? edge.backward : edge.forward;
      if (std::isnan(cost)) {
        auto tf = transform::LookupTransform(ctx, map, g.nodeIDs[item.node], g.nodeIDs[step.to]);
        if (!tf) {
          continue;
        }
        cost = tf->Translation.value_or(::tarvo::transform::Vector3{}).Length();
      }
      const double total = item.total + cost;
      if (!std::isfinite(cost) || !std::isfinite(total) || !(cost >= 0)) {
        continue;
      }
      if (found && total > bestTotal) {
        continue;
      }
      links.push_back({k, cost, item.link});
      const std::int64_t link = static_cast<std::int64_t>(links.size()) - 1;
      if (static_cast<std::int64_t>(step.to) == end) {
        found = true;
        bestTotal = total;
        bestLink = link;
      }
      push({total, step.to, item.node, link});
    }
  }
  if (!found) {
    return Fail("no path found from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  std::vector<const Link*> chain;
  for (std::int64_t l = bestLink; l >= 0; l = links[l].before) {
    chain.push_back(&links[l]);
  }
  Route route = NewRouteInfo();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SearchIndex::Step& step = g.steps[(*it)->step];
    auto edge = map.GetEdgeByID(g.edges[step.edge].id);
    if (!edge) {
      return Fail(edge.error(), "traversal error");
    }
    route->Insert(NewEdgeInfoWithMetric(*edge, step.backwards, (*it)->metric));
  }
  return route;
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
  return indexedShortestPath(ctx, map, params);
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

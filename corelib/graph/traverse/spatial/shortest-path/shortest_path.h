// Spatial searches over a map graph: the shortest route between two nodes,
// and the nearest of a set of candidates.
//
// Length is measured in space: a step costs the length of the translation
// between the two nodes it joins, as the transform lookup finds it along the
// map's TRANSFORM edges, whatever the type of the edge stepped over. A step
// whose ends no TRANSFORM chain joins is left out; so is one that the edge
// and node type filters refuse (an absent filter allows everything, a
// present but empty one nothing; the start node's own type is not tested).
// Once a best route is known, steps that can only lead to a longer one are
// cut off; of routes of equal length, the one found last wins.
//
// The variants with a route cache take a step's length from the cache where
// it knows a route between the step's two nodes; the cached shortest path
// also ends early at a node from which the cache knows a route to the end,
// and leaves the prefixes of the route it found in the cache.
//
// Every search runs on the caller's task inside the caller's read
// transaction and starts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/traverse/spatial/shortest-path/cache/cache.h"
#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse::spatial::shortest_path {

struct ShortestPathParams {
  std::string StartNodeID;                        // "startNodeId"
  std::string EndNodeID;                          // "endNodeId"
  std::optional<traverse::NodeTypes> NodeTypes;  // "nodeTypes"
  std::optional<traverse::EdgeTypes> EdgeTypes;  // "edgeTypes"
};

struct NearestNeighborParams {
  std::string StartNodeID;                        // "startNodeId"
  std::set<std::string> Neighbors;                // "neighbors"
  std::optional<traverse::NodeTypes> NodeTypes;  // "nodeTypes"
  std::optional<traverse::EdgeTypes> EdgeTypes;  // "edgeTypes"
};

// The ids as the not-found messages list them: "[a b c]".
std::string IDList(const std::set<std::string>& ids);

// "startNodeId is required", "neighbors is required".
Status Validate(const NearestNeighborParams& params);

// Failures: "traversal error: ..." (a missing start node, an ended
// context), "no path found from \"A\" to \"B\"". The start node counts as
// reached only by a route that leaves it and steps back into it.
Result<Route> ShortestPath(const Context& ctx, const MapReadAccessor& map, const ShortestPathParams& params);
// As ShortestPath; not found: "no path found with cache from \"A\" to \"B\"".
Result<Route> ShortestPathWithCache(const Context& ctx, const MapReadAccessor& map,
                                    const ShortestPathParams& params, cache::Cache& cache);

// The route to the nearest candidate. Invalid requests fail under "invalid
// nearest neighbor request"; nothing found: "no nearest neighbour route
// found from node \"A\" to any of the provided nodes: [B C]".
Result<Route> NearestNeighborRoute(const Context& ctx, const MapReadAccessor& map,
                                   const NearestNeighborParams& params);
// As NearestNeighborRoute with cached step lengths; it stores nothing.
// Nothing found: "no nearest neighbor route found with cache from node ...".
Result<Route> NearestNeighborRouteWithCache(const Context& ctx, const MapReadAccessor& map,
                                            const NearestNeighborParams& params, const cache::Cache& cache);

// The nearest candidate itself; invalid requests fail under "invalid
// request", the route's errors pass through.
Result<NodeReadAccessor> NearestNeighbor(const Context& ctx, const MapReadAccessor& map,
                                         const NearestNeighborParams& params);
Result<NodeReadAccessor> NearestNeighborWithCache(const Context& ctx, const MapReadAccessor& map,
                                                  const NearestNeighborParams& params, const cache::Cache& cache);

// A copy of the map as the searches walk it under one request's node and
// edge filters, with every step's length measured: made inside a read
// transaction and searched after it, without the map, so that a long
// computation over many searches (the visiting order) holds nothing of the
// map. It answers as the map was when it was made. Its searches are those of
// the map's index: the same steps in the same order, the same lengths.
class SearchCopy {
 public:
  // Fails only when the context ends ("traversal error: ...").
  static Result<std::shared_ptr<const SearchCopy>> Make(const Context& ctx, const MapReadAccessor& map,
                                                        const std::optional<traverse::NodeTypes>& nodeTypes,
                                                        const std::optional<traverse::EdgeTypes>& edgeTypes);

  // The node's number, or -1 when the map held no node of the id.
  std::int64_t Number(std::string_view id) const;
  const std::string& ID(std::uint32_t node) const { return ids_[node]; }
  std::size_t NumNodes() const { return ids_.size(); }

  // The candidate (candidates[node] != 0) nearest to from, as
  // NearestNeighbor finds it: of equal lengths the one reached last; -1
  // when none is reached. Fails only when the context ends ("traversal
  // error: ...").
  Result<std::int64_t> Nearest(const Context& ctx, std::uint32_t from, const std::vector<char>& candidates) const;
  // The length of the shortest route from `from` to every node (infinite
  // where none leads), into lengths. Fails only when the context ends.
  Status Lengths(const Context& ctx, std::uint32_t from, std::vector<double>& lengths) const;

  struct Step {
    double length;
    std::uint32_t to;
  };
  SearchCopy() = default;

 private:
  std::vector<std::string> ids_;  // by number; a deleted node's is empty
  // Looked up by views of ids, without making a text each time.
  struct IDHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::uint32_t, IDHash, std::equal_to<>> numbers_;
  std::vector<std::uint32_t> first_, end_;  // each node's steps
  std::vector<Step> steps_;
  // The start of a walk has the empty id for its parent: the number of the
  // node of that id, or -2.
  std::int64_t emptyID_ = -2;
};

}  // namespace tarvo::graph::traverse::spatial::shortest_path

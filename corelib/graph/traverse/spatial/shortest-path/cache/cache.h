// Known routes between pairs of nodes, for many searches over one map.
//
// A route is stored under its start and end node; asked for the other
// order, the cache answers with the route reversed. The first route stored
// for a pair of nodes stays: later ones, in either order, are ignored. There
// is no size limit, no eviction, no invalidation and no lock: a cache
// belongs to one request on one task, and grows with what it is given.
#pragma once

#include <memory>
#include <string_view>

#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse::spatial::shortest_path::cache {

class Cache {
 public:
  virtual ~Cache() = default;
  // The route stored from `from` to `to`, else the one stored from `to` to
  // `from` reversed, else null.
  virtual Route Get(std::string_view from, std::string_view to) const = 0;
  // Stores a non-empty route under its first step's From node and its last
  // step's To node, unless the pair holds a route already.
  virtual void Set(const Route& route) = 0;
};

// An empty cache; its table grows as routes are stored.
std::unique_ptr<Cache> NewCache();

}  // namespace tarvo::graph::traverse::spatial::shortest_path::cache

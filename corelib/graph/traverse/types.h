// The vocabulary of every walk over a map graph: a step (an edge walked in
// one direction, with the metric it cost), a route (an ordered list of
// steps with their running total), and the edge and node type filters of
// the searches built on the walk.
//
// Steps are immutable once made and shared between routes: copying a route
// copies its list of step references, never the steps.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/graph/accessors.h"

namespace tarvo::graph::traverse {

// One edge of the graph as walked in one direction.
class EdgeWithDirection {
 public:
  EdgeWithDirection(EdgeReadAccessor edge, bool backwards) : edge_(std::move(edge)), backwards_(backwards) {}

  const EdgeReadAccessor& Edge() const { return edge_; }
  // True when the walk goes from the edge's to node to its from node.
  bool IsBackwards() const { return backwards_; }
  // The node the walk leaves and the node it reaches.
  NodeReadAccessor From() const { return backwards_ ? edge_.To() : edge_.From(); }
  NodeReadAccessor To() const { return backwards_ ? edge_.From() : edge_.To(); }

 private:
  EdgeReadAccessor edge_;
  bool backwards_;
};

EdgeWithDirection NewEdgeWithDirection(EdgeReadAccessor edge, bool backwards);

// One step of a route: a walked edge and the metric the walk gave it.
class EdgeInfo {
 public:
  EdgeInfo(std::shared_ptr<const EdgeWithDirection> step, double metric)
      : step_(std::move(step)), metric_(metric) {}

  const EdgeReadAccessor& Edge() const { return step_->Edge(); }
  bool IsBackwards() const { return step_->IsBackwards(); }
  NodeReadAccessor From() const { return step_->From(); }
  NodeReadAccessor To() const { return step_->To(); }
  double Metric() const { return metric_; }
  const EdgeWithDirection& Step() const { return *step_; }

 private:
  std::shared_ptr<const EdgeWithDirection> step_;
  double metric_;
};

using EdgeInfoPtr = std::shared_ptr<const EdgeInfo>;

// A step's metric; 0 for no step at all.
inline double Metric(const EdgeInfoPtr& step) { return step == nullptr ? 0 : step->Metric(); }

// A new step over a new walked edge.
EdgeInfoPtr NewEdgeInfoWithMetric(EdgeReadAccessor edge, bool backwards, double metric);

// A route: its first step leaves the start node and each later step leaves
// the node the step before reached.
class RouteInfo {
 public:
  virtual ~RouteInfo() = default;

  // Appends each step of the other route in its order (none: nothing).
  virtual void Append(const RouteInfo* other) = 0;
  // A new route over the same steps, its total summed afresh.
  virtual std::shared_ptr<RouteInfo> Copy() const = 0;
  // The first or last step; null for an empty route.
  virtual EdgeInfoPtr First() const = 0;
  // The i-th step from 0; null outside the route.
  virtual EdgeInfoPtr Get(std::size_t i) const = 0;
  // Appends the step at the end (nothing is put in front).
  virtual void Insert(EdgeInfoPtr step) = 0;
  virtual EdgeInfoPtr Last() const = 0;
  virtual std::size_t Len() const = 0;
  // A new route walking the same edges the other way, last step first, each
  // with its metric.
  virtual std::shared_ptr<RouteInfo> Reverse() const = 0;
  // The From node of every step, then the To node of the last: n + 1 nodes
  // for n steps. No iterator at all for an empty route.
  virtual std::optional<NodeReadIter> ToNodes() const = 0;
  virtual double TotalMetric() const = 0;
};

using Route = std::shared_ptr<RouteInfo>;

// A route holding the steps in order; an empty route without steps.
Route NewRouteInfo(std::vector<EdgeInfoPtr> steps = {});
// A new empty route with room for n steps.
Route NewRouteInfoWithCapacity(std::size_t n);

// The parameters of one walkable edge type.
struct EdgeParams {
  // Walked only from the edge's from node to its to node.
  bool Directed = false;
};
// No fields: only a node type's presence as a key counts.
struct NodeParams {};

// Walkable edge types; a type mapped to no parameters is undirected. An
// absent table allows every edge, an empty one none.
using EdgeTypes = std::map<std::string, std::optional<EdgeParams>, std::less<>>;
using NodeTypes = std::map<std::string, NodeParams, std::less<>>;

}  // namespace tarvo::graph::traverse

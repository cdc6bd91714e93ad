// The walk's queue: items ordered by the total metric of the route that
// reached them, smallest first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse {

// A node reached by a route.
class Item {
 public:
  Item(NodeReadAccessor node, std::string parentNodeID, traverse::Route routeToItem)
      : node_(std::move(node)), parentNodeID_(std::move(parentNodeID)), routeToItem_(std::move(routeToItem)) {}

  const NodeReadAccessor& Node() const { return node_; }
  // The id of the node this item was reached from; empty for the start.
  const std::string& ParentNodeID() const { return parentNodeID_; }
  const traverse::Route& Route() const { return routeToItem_; }

 private:
  NodeReadAccessor node_;
  std::string parentNodeID_;
  traverse::Route routeToItem_;
};

// Without a parent: the start item, with an empty route (step is not used).
// With one: the parent's route followed by step.
Item NewItem(NodeReadAccessor node, const EdgeInfoPtr& step, const Item* parent);

class PriorityQueue {
 public:
  virtual ~PriorityQueue() = default;
  virtual std::size_t Len() const = 0;
  // The item with the smallest route total; the queue must not be empty.
  virtual Item PopItem() = 0;
  virtual void PushItem(Item item) = 0;
};

// An empty binary min-heap on route totals; equal totals are never swapped,
// so between them the order follows the heap positions.
std::unique_ptr<PriorityQueue> NewPriorityQueue();

}  // namespace tarvo::graph::traverse

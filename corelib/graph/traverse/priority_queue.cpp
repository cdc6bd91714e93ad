/*
 * Orders a walk's items with a binary heap kept in one vector, where the children of position i
 * sit at 2i+1 and 2i+2. PushItem lifts a new item from the end, PopItem refills the root and sifts
 * down, and both compare the totals of the routes the items hold. NewItem builds what goes in,
 * giving each item a route of its own.
 */
#include "corelib/graph/traverse/priority_queue.h"

#include <utility>

namespace tarvo::graph::traverse {

namespace {

class defaultPriorityQueue final : public PriorityQueue {
 public:
  std::size_t Len() const override { return queue_.size(); }

  Item PopItem() override {
    const std::size_t last = queue_.size() - 1;
    std::swap(queue_[0], queue_[last]);
    // The bound last keeps the smallest item, now at the end, out of the sift.
    siftDown(0, last);
    Item top = std::move(queue_[last]);
    queue_.pop_back();
    return top;
  }

  void PushItem(Item item) override {
    queue_.push_back(std::move(item));
    std::size_t j = queue_.size() - 1;
    while (j > 0) {
      const std::size_t parent = (j - 1) / 2;
      if (!less(j, parent)) {
        break;
      }
      std::swap(queue_[j], queue_[parent]);
      j = parent;
    }
  }

 private:
  bool less(std::size_t a, std::size_t b) const {
    return queue_[a].Route()->TotalMetric() < queue_[b].Route()->TotalMetric();
  }
  // Sifts position i down over the first n items.
  void siftDown(std::size_t i, std::size_t n) {
    for (;;) {
      const std::size_t left = 2 * i + 1;
      if (left >= n) {
        return;
      }
      std::size_t child = left;
      if (left + 1 < n && less(left + 1, left)) {
        child = left + 1;
      }
      if (!less(child, i)) {
        return;
      }
      std::swap(queue_[i], queue_[child]);
      i = child;
    }
  }

  std::vector<Item> queue_;
};

}  // namespace

Item NewItem(NodeReadAccessor node, const EdgeInfoPtr& step, const Item* parent) {
  if (parent == nullptr) {
    return Item(std::move(node), "", NewRouteInfo());
  }
  // The parent's route shares its steps with this one: no step is copied.
  Route route = parent->Route()->Copy();
  // Insert goes to the copy, so the parent's route stays as it was for the parent's other
  // neighbours.
  route->Insert(step);
  return Item(std::move(node), parent->Node().ID(), std::move(route));
}

std::unique_ptr<PriorityQueue> NewPriorityQueue() { return std::make_unique<defaultPriorityQueue>(); }

}  // namespace tarvo::graph::traverse

#include "corelib/graph/traverse/types.h"

#include <optional>
#include <utility>

namespace tarvo::graph::traverse {

namespace {

// A route is a chain of links, each holding one step and the link of the
// steps before it, so that growing a route by a step, or copying it, costs
// the same whatever its length: routes that share a beginning share its
// links, which nobody changes once made. The steps as a list are made only
// when asked for by position, and kept.
struct Link {
  EdgeInfoPtr step;
  // Mutable only so that the destructor can take it.
  mutable std::shared_ptr<const Link> before;
  double total;  // the metrics of this step and those before, summed in order
  std::size_t len;

  // Ends the chain of links only this one holds in a loop, not by a
  // recursion as deep as the route is long.
  ~Link() {
    std::shared_ptr<const Link> next = std::move(before);
    while (next != nullptr && next.use_count() == 1) {
      next = std::move(next->before);
    }
  }
};

class defaultRouteInfo final : public RouteInfo {
 public:
  defaultRouteInfo() = default;
  explicit defaultRouteInfo(std::shared_ptr<const Link> tail) : tail_(std::move(tail)) {}

  void Append(const RouteInfo* other) override {
    if (other == nullptr) {
      return;
    }
    const std::size_t n = other->Len();  // fixed first: a route may append itself
    if (const auto* linked = dynamic_cast<const defaultRouteInfo*>(other); linked != nullptr) {
      const std::vector<EdgeInfoPtr>& steps = linked->steps();
      const std::vector<EdgeInfoPtr> copy = linked == this ? steps : std::vector<EdgeInfoPtr>();
      const std::vector<EdgeInfoPtr>& from = linked == this ? copy : steps;
      for (std::size_t i = 0; i < n; ++i) {
        Insert(from[i]);
      }
      return;
    }
    std::vector<EdgeInfoPtr> from;
    from.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      from.push_back(other->Get(i));
    }
    for (auto& step : from) {
      Insert(std::move(step));
    }
  }
  Route Copy() const override { return std::make_shared<defaultRouteInfo>(tail_); }
  EdgeInfoPtr First() const override { return Len() == 0 ? nullptr : steps().front(); }
  EdgeInfoPtr Get(std::size_t i) const override { return i < Len() ? steps()[i] : nullptr; }
  void Insert(EdgeInfoPtr step) override {
    const double total = TotalMetric() + step->Metric();
    if (flat_) {
      flat_->push_back(step);
    }
    tail_ = std::make_shared<const Link>(Link{std::move(step), tail_, total, Len() + 1});
  }
  EdgeInfoPtr Last() const override { return tail_ == nullptr ? nullptr : tail_->step; }
  std::size_t Len() const override { return tail_ == nullptr ? 0 : tail_->len; }
  Route Reverse() const override {
    auto reversed = std::make_shared<defaultRouteInfo>();
    const auto& forward = steps();
    for (auto it = forward.rbegin(); it != forward.rend(); ++it) {
      reversed->Insert(NewEdgeInfoWithMetric((*it)->Edge(), !(*it)->IsBackwards(), (*it)->Metric()));
    }
    return reversed;
  }
  std::optional<NodeReadIter> ToNodes() const override {
    if (Len() == 0) {
      return std::nullopt;
    }
    const auto& forward = steps();
    std::vector<NodeReadAccessor> nodes;
    nodes.reserve(forward.size() + 1);
    for (const auto& step : forward) {
      nodes.push_back(step->From());
    }
    nodes.push_back(forward.back()->To());
    return NodeReadAccessorsToIter(std::move(nodes));
  }
  double TotalMetric() const override { return tail_ == nullptr ? 0 : tail_->total; }

 private:
  // The steps in order, made once from the links.
  const std::vector<EdgeInfoPtr>& steps() const {
    if (!flat_) {
      std::vector<EdgeInfoPtr> out(Len());
      std::size_t i = out.size();
      for (const Link* link = tail_.get(); link != nullptr; link = link->before.get()) {
        out[--i] = link->step;
      }
      flat_ = std::move(out);
    }
    return *flat_;
  }

  std::shared_ptr<const Link> tail_;
  mutable std::optional<std::vector<EdgeInfoPtr>> flat_;
};

}  // namespace

EdgeWithDirection NewEdgeWithDirection(EdgeReadAccessor edge, bool backwards) {
  return EdgeWithDirection(std::move(edge), backwards);
}

EdgeInfoPtr NewEdgeInfoWithMetric(EdgeReadAccessor edge, bool backwards, double metric) {
  return std::make_shared<const EdgeInfo>(std::make_shared<const EdgeWithDirection>(std::move(edge), backwards),
                                          metric);
}

Route NewRouteInfo(std::vector<EdgeInfoPtr> steps) {
  auto route = std::make_shared<defaultRouteInfo>();
  for (auto& step : steps) {
    route->Insert(std::move(step));
  }
  return route;
}

Route NewRouteInfoWithCapacity(std::size_t /*n*/) { return std::make_shared<defaultRouteInfo>(); }

}  // namespace tarvo::graph::traverse

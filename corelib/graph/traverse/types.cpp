#include "corelib/graph/traverse/types.h"

#include <utility>

namespace tarvo::graph::traverse {

namespace {

class defaultRouteInfo final : public RouteInfo {
 public:
  defaultRouteInfo() = default;
  explicit defaultRouteInfo(std::vector<EdgeInfoPtr> steps) : route_(std::move(steps)) {
    for (const auto& step : route_) {
      totalMetric_ += step->Metric();
    }
  }

  void Append(const RouteInfo* other) override {
    if (other == nullptr) {
      return;
    }
    const std::size_t n = other->Len();  // fixed first: a route may append itself
    route_.reserve(route_.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      Insert(other->Get(i));
    }
  }
  Route Copy() const override { return std::make_shared<defaultRouteInfo>(route_); }
  EdgeInfoPtr First() const override { return route_.empty() ? nullptr : route_.front(); }
  EdgeInfoPtr Get(std::size_t i) const override { return i < route_.size() ? route_[i] : nullptr; }
  void Insert(EdgeInfoPtr step) override {
    totalMetric_ += step->Metric();
    route_.push_back(std::move(step));
  }
  EdgeInfoPtr Last() const override { return route_.empty() ? nullptr : route_.back(); }
  std::size_t Len() const override { return route_.size(); }
  Route Reverse() const override {
    std::vector<EdgeInfoPtr> reversed;
    reversed.reserve(route_.size());
    for (auto it = route_.rbegin(); it != route_.rend(); ++it) {
      reversed.push_back(NewEdgeInfoWithMetric((*it)->Edge(), !(*it)->IsBackwards(), (*it)->Metric()));
    }
    return std::make_shared<defaultRouteInfo>(std::move(reversed));
  }
  std::optional<NodeReadIter> ToNodes() const override {
    if (route_.empty()) {
      return std::nullopt;
    }
    std::vector<NodeReadAccessor> nodes;
    nodes.reserve(route_.size() + 1);
    for (const auto& step : route_) {
      nodes.push_back(step->From());
    }
    nodes.push_back(route_.back()->To());
    return NodeReadAccessorsToIter(std::move(nodes));
  }
  double TotalMetric() const override { return totalMetric_; }

  void reserve(std::size_t n) { route_.reserve(n); }

 private:
  std::vector<EdgeInfoPtr> route_;
  double totalMetric_ = 0;
};

}  // namespace

EdgeWithDirection NewEdgeWithDirection(EdgeReadAccessor edge, bool backwards) {
  return EdgeWithDirection(std::move(edge), backwards);
}

EdgeInfoPtr NewEdgeInfoWithMetric(EdgeReadAccessor edge, bool backwards, double metric) {
  return std::make_shared<const EdgeInfo>(std::make_shared<const EdgeWithDirection>(std::move(edge), backwards),
                                          metric);
}

Route NewRouteInfo(std::vector<EdgeInfoPtr> steps) { return std::make_shared<defaultRouteInfo>(std::move(steps)); }

Route NewRouteInfoWithCapacity(std::size_t n) {
  auto route = std::make_shared<defaultRouteInfo>();
  route->reserve(n);
  return route;
}

}  // namespace tarvo::graph::traverse

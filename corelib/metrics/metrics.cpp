/*
 * Records histogram values and registers metric families by name. The three New functions pass
 * through one template, which checks the name and stores the family under the registry's lock.
 * Observing a value takes no lock: it updates separate relaxed atomics, so a concurrent reader may
 * see some of them changed before the others.
 */
#include "corelib/metrics/metrics.h"

#include <algorithm>

namespace tarvo::metrics {

// The extra bucket is for values above the last bound. Its size is read from bounds_, which must
// therefore stay declared before buckets_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // Finds the first bound not less than v: with bounds 1, 2, 4, the value 2 goes to bucket 1 and 5
  // to bucket 3, the extra one.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::BucketCounts() const {
  std::vector<std::uint64_t> counts(bounds_.size() + 1);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return counts;
}

std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count) {
  std::vector<double> bounds;
  bounds.reserve(count);
  double bound = start;
  for (std::size_t i = 0; i < count; ++i) {
    bounds.push_back(bound);
    bound *= factor;
  }
  return bounds;
}

template <class F, class... Args>
Result<F*> Registry::add(std::string name, std::string help, std::vector<std::string> labelNames, Args... args) {
  const core::MutexLock lock(mu_);
  if (families_.contains(name)) {
    return Fail("metric already registered: {}", name);
  }
  // The name is copied here because it is moved into the map key below.
  auto family = std::make_shared<F>(Description{name, std::move(help), std::move(labelNames)}, args...);
  F* raw = family.get();
  // The map holds shared_ptr<void>, which still destroys the family as its real type. The raw
  // pointer stays valid while the registry lives.
  families_.emplace(std::move(name), std::move(family));
  return raw;
}

Result<CounterFamily*> Registry::NewCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<CounterFamily>(std::move(name), std::move(help), std::move(labelNames));
}

Result<GaugeFamily*> Registry::NewGauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<GaugeFamily>(std::move(name), std::move(help), std::move(labelNames));
}

Result<HistogramFamily*> Registry::NewHistogram(std::string name, std::string help,
                                                std::vector<std::string> labelNames, std::vector<double> bounds) {
  return add<HistogramFamily>(std::move(name), std::move(help), std::move(labelNames), std::move(bounds));
}

Registry& DefaultRegistry() {
  static auto* registry = new Registry();  // used until the process ends
  return *registry;
}

}  // namespace tarvo::metrics

// A process-wide registry of labelled metrics: counters, gauges and
// histograms, each a family of series told apart by their label values.
//
//   auto& sizes = metrics::DefaultRegistry().NewHistogram("message_size", "Size in bytes.", {"project"},
//                                                         metrics::ExponentialBuckets(500, 2, 9));
//   sizes.With({"p1"}).Observe(1200);
//   sizes.With({"p1"}).BucketCounts();   // per bucket, the last one above every bound
//
// Families live as long as their registry; series as long as their family.
// Recording takes no lock once a series exists. Values are read in place;
// nothing here exports them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/fatal.h"
#include "corelib/core/mutex.h"

namespace tarvo::metrics {

// Label values in the order of the family's label names.
using Labels = std::vector<std::string>;

class Counter {
 public:
  void Inc(double v = 1) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // Bounds in ascending order; a value falls in the first bucket whose upper
  // bound it does not exceed, or in the one above them all.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v);
  // One count per bound, then the count above the last bound.
  std::vector<std::uint64_t> BucketCounts() const;
  const std::vector<double>& Bounds() const { return bounds_; }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// count bounds: start, start * factor, start * factor^2, ...
std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count);

// What every family holds: its name, help text and label names.
struct Description {
  std::string name;
  std::string help;
  std::vector<std::string> labelNames;
};

// The series of one metric, one per set of label values.
template <class Series>
class Family {
 public:
  template <class... Args>
  explicit Family(Description description, Args... seriesArgs)
      : description_(std::move(description)), make_([seriesArgs...] { return std::make_unique<Series>(seriesArgs...); }) {}

  const Description& Describe() const { return description_; }

  // The series of these label values, made on first use. A call with the
  // wrong number of values is a wiring fault.
  Series& With(const Labels& labels) { return WithLimit(labels, 0, {}).first; }

  // As With, but once the family holds limit series (0: no limit), values
  // not seen before are counted under fallback instead, which is made even
  // past the limit. The flag tells that fallback was used.
  std::pair<Series&, bool> WithLimit(const Labels& labels, std::size_t limit, const Labels& fallback);

  // The series made so far, by label values.
  std::map<Labels, const Series*> Snapshot() const;
  // The series of these values, when it exists.
  const Series* Find(const Labels& labels) const;

 private:
  Series& insertLocked(const Labels& labels) TARVO_REQUIRES(mu_);

  const Description description_;
  const std::function<std::unique_ptr<Series>()> make_;
  mutable core::SharedMutex mu_;
  std::map<Labels, std::unique_ptr<Series>> series_ TARVO_GUARDED_BY(mu_);
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// Metrics by name. A name is registered once: a second registration fails.
class Registry {
 public:
  Result<CounterFamily*> NewCounter(std::string name, std::string help, std::vector<std::string> labelNames);
  Result<GaugeFamily*> NewGauge(std::string name, std::string help, std::vector<std::string> labelNames);
  Result<HistogramFamily*> NewHistogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                        std::vector<double> bounds);

 private:
  template <class F, class... Args>
  Result<F*> add(std::string name, std::string help, std::vector<std::string> labelNames, Args... args);

  core::Mutex mu_;
  std::map<std::string, std::shared_ptr<void>> families_ TARVO_GUARDED_BY(mu_);
};

// The process's registry, made on first use and never destroyed.
Registry& DefaultRegistry();

template <class Series>
std::pair<Series&, bool> Family<Series>::WithLimit(const Labels& labels, std::size_t limit, const Labels& fallback) {
  if (labels.size() != description_.labelNames.size()) {
    core::Fatal("metric " + description_.name + " takes " + std::to_string(description_.labelNames.size()) +
                " label values");
  }
  {
    const core::ReaderLock lock(mu_);
    if (auto it = series_.find(labels); it != series_.end()) {
      return {*it->second, false};
    }
  }
  const core::WriterLock lock(mu_);
  if (auto it = series_.find(labels); it != series_.end()) {
    return {*it->second, false};
  }
  if (limit != 0 && series_.size() >= limit) {
    return {insertLocked(fallback), true};
  }
  return {insertLocked(labels), false};
}

template <class Series>
Series& Family<Series>::insertLocked(const Labels& labels) {
  auto& slot = series_[labels];
  if (slot == nullptr) {
    slot = make_();
  }
  return *slot;
}

template <class Series>
std::map<Labels, const Series*> Family<Series>::Snapshot() const {
  const core::ReaderLock lock(mu_);
  std::map<Labels, const Series*> out;
  for (const auto& [labels, series] : series_) {
    out.emplace(labels, series.get());
  }
  return out;
}

template <class Series>
const Series* Family<Series>::Find(const Labels& labels) const {
  const core::ReaderLock lock(mu_);
  auto it = series_.find(labels);
  return it == series_.end() ? nullptr : it->second.get();
}

}  // namespace tarvo::metrics

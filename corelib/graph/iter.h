// Iterators: the lazy sequences of node and edge accessors that a map graph
// hands out (all nodes or edges of a map, the edges of a node, the nodes at
// the ends of a run of edges).
//
// An iterator holds one operation, a run with a visitor: the visitor is
// called once for each element, in the source's order, and returns false to
// stop; a stop passes back through any chain of adaptors to the source.
// Adaptors (Filter, IncludeTypes, ..., From, To) make new iterators and run
// nothing; terminal operations (Slice, IDs, First, Only) run the chain once.
// No element is cached: each run sees the map as it is at that moment.
//
//   auto next = node.EdgesOut()
//                   .IncludeTypes({"path.edge.v1"})
//                   .IncludeDataExactMatch("path.parent", pathID)
//                   .Only();
//
// Elements are accessors bound to the transaction in which the source was
// obtained: run an iterator only inside that transaction.
//
// A source must call the visitor only during its own run, one element at a
// time, and never after the visitor returned false or a failure passed out
// of it; a source that breaks this is a programming error, and the run stops
// the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "corelib/graph/errors.h"

namespace tarvo::graph {

namespace iter_detail {

// What one run of a source has seen of its visitor.
struct RunState {
  bool inCall = false;
  bool stopped = false;
  bool failed = false;
  bool returned = false;
};

// Stops the program for a source that broke the iterator contract.
[[noreturn]] void BrokenSource(std::string_view what);

// The value of an exact-match adaptor, held by the adaptor.
std::shared_ptr<const nlohmann::json> Hold(const nlohmann::json& value);

// The strings of an argument list as a set, sized for them.
inline std::shared_ptr<const std::unordered_set<std::string>> SetOf(std::vector<std::string> strings) {
  auto set = std::make_shared<std::unordered_set<std::string>>(strings.size());
  for (auto& s : strings) {
    set->insert(std::move(s));
  }
  return set;
}

}  // namespace iter_detail

template <class T>
class Iter {
 public:
  using Element = T;
  using Visitor = std::function<bool(const T&)>;
  using Source = std::function<void(const Visitor&)>;

  // The empty sequence.
  Iter() = default;
  explicit Iter(Source source) : source_(std::make_shared<const Source>(std::move(source))) {}

  // Runs the sequence, calling visit with each element until it returns false.
  void Run(const Visitor& visit) const {
    if (source_ == nullptr) {
      return;
    }
    auto state = std::make_shared<iter_detail::RunState>();
    (*source_)([state, visit = &visit](const T& element) -> bool {
      if (state->returned) {
        iter_detail::BrokenSource("called the visitor after its run returned");
      }
      if (state->stopped) {
        iter_detail::BrokenSource("called the visitor after it asked to stop");
      }
      if (state->failed) {
        iter_detail::BrokenSource("carried on after a failure passed out of the visitor");
      }
      if (state->inCall) {
        iter_detail::BrokenSource("called the visitor again before its call returned");
      }
      state->inCall = true;
      bool more = false;
      try {
        more = (*visit)(element);
      } catch (...) {
        state->failed = true;
        state->inCall = false;
        throw;
      }
      state->inCall = false;
      state->stopped = !more;
      return more;
    });
    state->returned = true;
  }

  // The elements in run order; an empty list for an empty sequence.
  std::vector<T> Slice() const {
    std::vector<T> out;
    Run([&](const T& e) {
      out.push_back(e);
      return true;
    });
    return out;
  }

  std::vector<std::string> IDs() const {
    std::vector<std::string> out;
    Run([&](const T& e) {
      out.push_back(e.ID());
      return true;
    });
    return out;
  }

  Iter Filter(std::function<bool(const T&)> keep) const {
    return Iter([source = *this, keep = std::move(keep)](const Visitor& visit) {
      source.Run([&](const T& e) { return keep(e) ? visit(e) : true; });
    });
  }

  // Only the elements of these types; no types, no element.
  Iter IncludeTypes(std::vector<std::string> types) const {
    return Filter([set = iter_detail::SetOf(std::move(types))](const T& e) { return set->contains(e.Type()); });
  }
  // The elements not of these types; no types, every element.
  Iter ExcludeTypes(std::vector<std::string> types) const {
    return Filter([set = iter_detail::SetOf(std::move(types))](const T& e) { return !set->contains(e.Type()); });
  }
  // Only the nodes with these ids; no ids, no node.
  Iter IncludeIDs(std::vector<std::string> ids) const
    requires T::kIsNode
  {
    return Filter([set = iter_detail::SetOf(std::move(ids))](const T& e) { return set->contains(e.ID()); });
  }
  // The elements whose data holds the key, whatever its value, null included.
  Iter IncludeDataHasKey(std::string key) const {
    return Filter([key = std::move(key)](const T& e) { return e.hasData(key); });
  }
  // The elements whose data holds the key with a value of the same kind and
  // content: an integer never matches a double of equal value, a string
  // never matches a number.
  Iter IncludeDataExactMatch(std::string key, const nlohmann::json& value) const {
    return Filter([key = std::move(key), held = iter_detail::Hold(value)](const T& e) {
      return e.dataEquals(key, *held);
    });
  }

  // The from nodes (To: the to nodes) of the edges, one for each edge.
  auto From() const
    requires(!T::kIsNode)
  {
    using N = typename T::NodeAccessorType;
    return Iter<N>([source = *this](const typename Iter<N>::Visitor& visit) {
      source.Run([&](const T& e) { return visit(e.From()); });
    });
  }
  auto To() const
    requires(!T::kIsNode)
  {
    using N = typename T::NodeAccessorType;
    return Iter<N>([source = *this](const typename Iter<N>::Visitor& visit) {
      source.Run([&](const T& e) { return visit(e.To()); });
    });
  }

  // The first element; ErrNoNodeFound or ErrNoEdgeFound for an empty sequence.
  Result<T> First() const {
    std::optional<T> first;
    Run([&](const T& e) {
      first.emplace(e);
      return false;
    });
    if (!first) {
      return Fail(T::kIsNode ? ErrNoNodeFound : ErrNoEdgeFound);
    }
    return std::move(*first);
  }

  // The one element; runs the whole sequence. ErrNoNodeFound or
  // ErrNoEdgeFound when empty, ErrTooManyNodes or ErrTooManyEdges when it
  // holds more than one.
  Result<T> Only() const {
    std::vector<T> all = Slice();
    if (all.empty()) {
      return Fail(T::kIsNode ? ErrNoNodeFound : ErrNoEdgeFound);
    }
    if (all.size() > 1) {
      return Fail(T::kIsNode ? ErrTooManyNodes : ErrTooManyEdges);
    }
    return std::move(all.front());
  }

 private:
  std::shared_ptr<const Source> source_;
};

}  // namespace tarvo::graph

/*
 * Remembers routes in a hash table keyed by an ordered pair of node ids. Get tries the pair as
 * asked and then swapped, reversing the route in the second case, while Set looks under both
 * orders first so that two nodes share one entry. Lookups work on string views, so the hash and
 * the equality accept a stored key as well as a view.
 */
#include "corelib/graph/traverse/spatial/shortest-path/cache/cache.h"

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarvo::graph::traverse::spatial::shortest_path::cache {

namespace {

// The ordered pair of node ids a route joins.
struct edgeSignature {
  std::string from;
  std::string to;
  bool operator==(const edgeSignature&) const = default;
};

// Looks a pair up without building a key of strings.
struct signatureView {
  std::string_view from;
  std::string_view to;
};

// Equal text must hash alike whether it comes as a stored key or as a view, or lookups would miss;
// both overloads therefore end in the same function.
struct signatureHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view from, std::string_view to) const {
    const std::size_t a = std::hash<std::string_view>{}(from);
    const std::size_t b = std::hash<std::string_view>{}(to);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  std::size_t operator()(const edgeSignature& s) const { return (*this)(s.from, s.to); }
  std::size_t operator()(const signatureView& s) const { return (*this)(s.from, s.to); }
};

struct signatureEqual {
  using is_transparent = void;
  static signatureView view(const edgeSignature& s) { return {s.from, s.to}; }
  static signatureView view(const signatureView& s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const signatureView x = view(a);
    const signatureView y = view(b);
    return x.from == y.from && x.to == y.to;
  }
};

class defaultCache final : public Cache {
 public:
  Route Get(std::string_view from, std::string_view to) const override {
    if (auto found = find(from, to)) {
      return found;
    }
    if (auto found = find(to, from)) {
      // The table keeps the stored direction; the reversed route is made anew at each such call.
      return found->Reverse();
    }
    return nullptr;
  }

  void Set(const Route& route) override {
    if (route == nullptr || route->Len() == 0) {
      return;
    }
    std::string from = route->First()->From().ID();
    std::string to = route->Last()->To().ID();
    // emplace would refuse a repeat of the same order but accept the opposite one, so both are
    // checked here.
    if (doesPathExist(from, to)) {
      return;
    }
    cache_.emplace(edgeSignature{std::move(from), std::move(to)}, route);
  }

 private:
  Route find(std::string_view from, std::string_view to) const {
    auto it = cache_.find(signatureView{from, to});
    return it == cache_.end() ? nullptr : it->second;
  }
  bool doesPathExist(std::string_view from, std::string_view to) const {
    return find(from, to) != nullptr || find(to, from) != nullptr;
  }

  std::unordered_map<edgeSignature, Route, signatureHash, signatureEqual> cache_;
};

}  // namespace

std::unique_ptr<Cache> NewCache() { return std::make_unique<defaultCache>(); }

}  // namespace tarvo::graph::traverse::spatial::shortest_path::cache

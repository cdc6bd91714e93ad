#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <unordered_map>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corelib/graph/transform_edge.h"
#include "corelib/graph/traverse/common.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "corelib/graph/traverse/traverse.h"

namespace tarvo::graph::traverse::spatial::shortest_path {

namespace {

// The length of the step: the translation of the transform from its start
// node to its end node. A step over a TRANSFORM edge of its own is measured
// by that edge (the transform lookup would find it: no chain is shorter, and
// which of several one-edge chains it takes is not fixed), computed as the
// lookup computes it, so that the length is the same to the last bit; any
// other step looks the transform up. -1 without a transform.
double stepLength(const Context& ctx, const EdgeWithDirection& step, const std::string& fromID,
                  const std::string& toID, const MapReadAccessor& map) {
  if (fromID != toID && step.Edge().Type() == kTransformEdgeType) {
    if (auto edge = std::dynamic_pointer_cast<TransformEdge>(step.Edge().Raw()); edge != nullptr) {
      if (auto matrix = edge->GetTransform()) {
        auto own = ::tarvo::transform::NewTransformFromMatrix({}, "", "", *matrix);
        if (step.IsBackwards()) {
          own = own.Inverse();
        }
        return own.Translation.value_or(::tarvo::transform::Vector3{}).Length();
      }
    }
  }
  auto found = transform::LookupTransform(ctx, map, fromID, toID);
  if (!found) {
    return -1;
  }
  return found->Translation.value_or(::tarvo::transform::Vector3{}).Length();
}

// What the step cost of every search reads: the filters, the cache of the
// cached variants, and the best route found so far.
struct StepCost {
  const MapReadAccessor& map;
  const std::optional<traverse::NodeTypes>& nodeTypes;
  const std::optional<traverse::EdgeTypes>& edgeTypes;
  const cache::Cache* cache;
  const Route& best;

  double operator()(const Context& ctx, const Route& soFar, const EdgeWithDirection& step) const {
    if (!IsEdgeAllowed(step, edgeTypes)) {
      return -1;
    }
    const NodeReadAccessor to = step.To();
    if (!IsNodeAllowed(to, nodeTypes)) {
      return -1;
    }
    const std::string fromID = step.From().ID();
    const std::string toID = to.ID();
    double cost = -1;
    if (cache != nullptr) {
      if (Route known = cache->Get(fromID, toID)) {
        cost = known->TotalMetric();
      }
    }
    if (cost < 0) {
      cost = stepLength(ctx, step, fromID, toID, map);
      if (cost < 0) {
        return -1;
      }
    }
    // A length that is not a finite number measures nothing: no step.
    if (!std::isfinite(cost) || !std::isfinite(soFar->TotalMetric() + cost)) {
      return -1;
    }
    if (best != nullptr && soFar->TotalMetric() + cost > best->TotalMetric()) {
      return -1;
    }
    return cost;
  }
};

bool EndsAt(const Route& route, std::string_view id) { return route->Last()->To().ID() == id; }

// Stores the route from the start node to every node of the route, unless a
// route between the start and the route's end is known already.
void storeAccumulatedTransform(std::string_view startNodeID, const Route& route, cache::Cache& cache) {
  if (route->Len() == 0 || cache.Get(startNodeID, route->Last()->To().ID()) != nullptr) {
    return;
  }
  Route prefix = NewRouteInfoWithCapacity(route->Len());
  for (std::size_t i = 0; i < route->Len(); ++i) {
    prefix->Insert(route->Get(i));
    cache.Set(prefix->Copy());
  }
}

Result<Route> nearestNeighborRoute(const Context& ctx, const MapReadAccessor& map,
                                   const NearestNeighborParams& params, const cache::Cache* cache) {
  if (auto valid = Validate(params); !valid) {
    return Fail(std::move(valid.error()), "invalid nearest neighbor request");
  }
  Route best;
  const StepCost cost{map, params.NodeTypes, params.EdgeTypes, cache, best};
  const auto walked = StaticTraverse(ctx, map, params.StartNodeID, cost, [&](const Context&, const Route& route) {
    if (params.Neighbors.contains(route->Last()->To().ID())) {
      best = route;
    }
    return false;
  });
  if (!walked) {
    return Fail(walked.error(), "traversal error");
  }
  if (best == nullptr) {
    if (cache != nullptr) {
      return Fail("no nearest neighbor route found with cache from node \"{}\" to any of the provided nodes: {}",
                  params.StartNodeID, IDList(params.Neighbors));
    }
    return Fail("no nearest neighbour route found from node \"{}\" to any of the provided nodes: {}",
                params.StartNodeID, IDList(params.Neighbors));
  }
  return best;
}

Result<NodeReadAccessor> nearestNeighbor(const Context& ctx, const MapReadAccessor& map,
                                         const NearestNeighborParams& params, const cache::Cache* cache) {
  if (auto valid = Validate(params); !valid) {
    return Fail(std::move(valid.error()), "invalid request");
  }
  auto route = nearestNeighborRoute(ctx, map, params, cache);
  if (!route) {
    return Fail(std::move(route.error()));
  }
  return (*route)->Last()->To();
}

// The walk's queue: a binary min-heap on totals that never swaps equal
// totals, as the walk's own queue is, so that items of equal totals come out
// in the walk's order.
template <class Item>
class WalkQueue {
 public:
  bool empty() const { return heap_.empty(); }
  void push(Item item) {
    heap_.push_back(item);
    std::size_t j = heap_.size() - 1;
    while (j > 0) {
      const std::size_t parent = (j - 1) / 2;
      if (!(heap_[j].total < heap_[parent].total)) {
        break;
      }
      std::swap(heap_[j], heap_[parent]);
      j = parent;
    }
  }
  Item pop() {
    const std::size_t last = heap_.size() - 1;
    std::swap(heap_[0], heap_[last]);
    std::size_t i = 0;
    for (;;) {
      const std::size_t left = 2 * i + 1;
      if (left >= last) {
        break;
      }
      std::size_t child = left;
      if (left + 1 < last && heap_[left + 1].total < heap_[left].total) {
        child = left + 1;
      }
      if (!(heap_[child].total < heap_[i].total)) {
        break;
      }
      std::swap(heap_[i], heap_[child]);
      i = child;
    }
    Item top = heap_[last];
    heap_.pop_back();
    return top;
  }

 private:
  std::vector<Item> heap_;
};

// The walk's order of expansion: items by total from the start, each node
// expanded once (by the first item that reaches it), the context checked
// before each. expand(item, queue) pushes the items of the node's steps and
// fails only when the context ends.
template <class Item, class Expand>
Status walkInOrder(const Context& ctx, std::size_t nodes, Item start, const Expand& expand) {
  WalkQueue<Item> queue;
  std::vector<char> visited(nodes);
  queue.push(start);
  while (!queue.empty()) {
    if (auto status = ctx.status(); !status) {
      return Fail(status.error(), "traversal error");
    }
    const Item item = queue.pop();
    if (visited[item.node]) {
      continue;
    }
    visited[item.node] = 1;
    if (auto expanded = expand(item, queue); !expanded) {
      return expanded;
    }
  }
  return Ok();
}

// Numbers of objects by their address: open addressing over a table of a
// power of two slots, at most half of them taken.
class NumberByAddress {
 public:
  explicit NumberByAddress(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < 2 * expected) {
      slots *= 2;
    }
    slots_.assign(slots, Slot{});
  }

  // The number of the object; a new one, the count so far, when it has none.
  std::uint32_t numberOf(const void* object) {
    Slot* slot = find(object);
    if (slot->object == nullptr) {
      if (2 * (used_ + 1) > slots_.size()) {
        grow();
        slot = find(object);
      }
      ++used_;
      *slot = Slot{object, count_++};
    } else if (slot->number == kGone) {
      slot->number = count_++;  // a new object where a forgotten one was
    }
    return slot->number;
  }
  // The number of the object, or -1 when it has none.
  std::int64_t lookup(const void* object) const {
    const Slot* slot = find(object);
    return slot->object == nullptr || slot->number == kGone ? -1 : slot->number;
  }
  // The object has no number any more; its address may come again, as
  // another object's.
  void forget(const void* object) {
    if (Slot* slot = find(object); slot->object != nullptr) {
      slot->number = kGone;
    }
  }
  // Numbers given so far, forgotten ones included.
  std::uint32_t count() const { return count_; }

 private:
  static constexpr std::uint32_t kGone = ~std::uint32_t{0};
  struct Slot {
    const void* object = nullptr;
    std::uint32_t number = 0;
  };

  static std::size_t hash(const void* object) {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
  Slot* find(const void* object) { return const_cast<Slot*>(std::as_const(*this).find(object)); }
  const Slot* find(const void* object) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(object) & mask;; i = (i + 1) & mask) {
      if (slots_[i].object == object || slots_[i].object == nullptr) {
        return &slots_[i];
      }
    }
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.object != nullptr) {
        *find(slot.object) = slot;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::uint32_t count_ = 0;
};

// The length of a step over a TRANSFORM edge of its own, as stepLength
// measures it (the same operations, so the same bits), from the edge's
// matrix: forwards the matrix's own translation, backwards that of the
// rigid inverse of the transform made from the matrix.
double forwardLength(const ::tarvo::transform::Matrix4& matrix) { return matrix.Translation().Length(); }
double backwardLength(const ::tarvo::transform::Matrix4& matrix) {
  ::tarvo::transform::Transform forward;
  forward.Rotation = matrix.Quaternion();
  forward.Translation = matrix.Translation();
  return forward.Matrix4().Inverse().Translation().Length();
}

// The map as the shortest path walks it, kept with the map and made
// straight from the stored objects (no accessor or id text per object):
// nodes by number, each node's steps in the order its edge iterator gives
// them (which the walk's ties follow), and the length of each step over a
// TRANSFORM edge of its own, as stepLength measures it. A search over it is
// the walk of StaticTraverse with the step cost above, step for step: the
// same queue order, the same cut-offs, the same route; only the route so
// far is a chain of numbers and nothing is allocated per step.
//
// It follows the changes of the map's structure through the map's journal
// (FollowChanges) and is made again only when the map cannot tell them.
// It holds the map's own objects and id texts, which stay while the
// structure count it was brought to stays (see WalkStructure): it is used
// only at that count, inside a transaction of the map, which is also what
// keeps two searches from changing it at once.
class SearchIndex {
 public:
  struct Step {
    const Edge* edge;
    // The step's own length; NaN where the transform must be looked up (no
    // TRANSFORM edge, no usable matrix, a loop).
    double length;
    std::uint32_t to;
    std::uint32_t type;
    bool backwards;
  };

  // By node number; a deleted node's number keeps no id and no steps.
  std::vector<std::string_view> nodeIDs;
  std::vector<std::uint32_t> nodeTypes;
  std::vector<std::uint32_t> firstStep, endStep;
  std::vector<Step> steps;
  std::vector<std::string> typeNames;  // node and edge types share the table

  // The number of the node under this id, or -1.
  std::int64_t numberOf(const MapReadAccessor& map, std::string_view id) const {
    auto node = map.GetNode(id);
    return node ? nodeNumbers_.lookup(node->Raw().get()) : -1;
  }

  static std::shared_ptr<SearchIndex> Build(const MapReadAccessor& map) {
    const std::size_t nodes = map.NumNodes();
    auto index = std::make_shared<SearchIndex>(nodes);
    SearchIndex& g = *index;
    g.steps.reserve(2 * map.NumEdges());
    std::vector<char> seen(nodes);
    // A node is numbered when it is first met, as a node of the walk or as
    // the far end of an edge; each node's steps follow it.
    const Node* current = nullptr;
    std::uint32_t currentNumber = 0;
    const auto numbered = [&](const Node* node) {
      const std::uint32_t n = g.number(node);
      if (n >= seen.size()) {
        seen.resize(n + 1);
      }
      return static_cast<std::int64_t>(n);
    };
    const auto finishNode = [&] {
      if (current != nullptr) {
        g.endStep[currentNumber] = static_cast<std::uint32_t>(g.steps.size());
      }
    };
    map.WalkStructure(
        [&](const std::string& id, const Node& node) {
          finishNode();
          current = &node;
          currentNumber = static_cast<std::uint32_t>(numbered(&node));
          seen[currentNumber] = 1;
          g.startNode(currentNumber, id, node);
        },
        [&](const Edge& edge, const Node* from, const Node* to) { g.addStep(current, edge, from, to, numbered); });
    finishNode();
    // Only a map whose edges name nodes it does not hold meets nodes the
    // walk does not: the steps to them are left out, as no node is there.
    if (g.nodeNumbers_.count() != nodes || std::find(seen.begin(), seen.end(), 0) != seen.end()) {
      std::vector<Step> kept;
      kept.reserve(g.steps.size());
      for (std::uint32_t n = 0; n < g.nodeIDs.size(); ++n) {
        const auto first = static_cast<std::uint32_t>(kept.size());
        if (seen[n]) {
          for (std::uint32_t k = g.firstStep[n]; k < g.endStep[n]; ++k) {
            if (seen[g.steps[k].to]) {
              kept.push_back(g.steps[k]);
            }
          }
        }
        g.firstStep[n] = first;
        g.endStep[n] = static_cast<std::uint32_t>(kept.size());
      }
      g.steps = std::move(kept);
    }
    return index;
  }

  // Brings the index from the structure count it was made for to the map's
  // own, from the map's journal of changes since: a deleted node loses its
  // number and its steps, an added node gets a number, and every node whose
  // edges changed has its steps made again at the end of the list (its old
  // ones left unused). False when the map cannot tell its changes, or when
  // more steps lie unused than are in use, where making it again is worth
  // it; the index is then to be dropped.
  bool FollowChanges(const MapReadAccessor& map, std::uint64_t since) {
    auto changes = map.StructureChangesSince(since);
    if (!changes) {
      return false;
    }
    // Numbers follow the objects in the order of the changes (an address
    // given up by a deleted node may come again, as a node added later);
    // then every node named that the map holds now takes its steps again.
    std::vector<std::string_view> walk;
    for (const StructureChangeRecord& change : *changes) {
      switch (change.change) {
        case StructureChange::kNodeDeleted:
          if (const std::int64_t n = nodeNumbers_.lookup(change.node); n >= 0) {
            nodeNumbers_.forget(change.node);
            dropSteps(static_cast<std::uint32_t>(n));
            nodeIDs[n] = {};
          }
          break;
        case StructureChange::kNodeAdded:
          number(change.node);
          walk.push_back(change.id);
          break;
        case StructureChange::kEdgesChanged:
          walk.push_back(change.id);
          break;
      }
    }
    std::sort(walk.begin(), walk.end());
    walk.erase(std::unique(walk.begin(), walk.end()), walk.end());
    const auto known = [&](const Node* node) { return nodeNumbers_.lookup(node); };
    for (std::string_view name : walk) {
      const auto [id, node] = map.StoredNode(name);
      const std::int64_t n = node == nullptr ? -1 : nodeNumbers_.lookup(node);
      if (n < 0) {
        continue;  // deleted since
      }
      dropSteps(static_cast<std::uint32_t>(n));
      startNode(static_cast<std::uint32_t>(n), *id, *node);
      map.WalkEdgesOf(*node, [&, node = node](const Edge& edge, const Node* from, const Node* to) {
        addStep(node, edge, from, to, known);
      });
      endStep[n] = static_cast<std::uint32_t>(steps.size());
    }
    return 2 * unused_ <= steps.size();
  }

  explicit SearchIndex(std::size_t nodes) : nodeNumbers_(nodes) {
    nodeIDs.resize(nodes);
    nodeTypes.resize(nodes);
    firstStep.resize(nodes);
    endStep.resize(nodes);
  }

 private:
  // The node's number, numbering it when it has none.
  std::uint32_t number(const Node* node) {
    const std::uint32_t n = nodeNumbers_.numberOf(node);
    if (n >= nodeIDs.size()) {
      nodeIDs.resize(n + 1);
      nodeTypes.resize(n + 1);
      firstStep.resize(n + 1);
      endStep.resize(n + 1);
    }
    return n;
  }

  // Type texts by number, the last one asked remembered: the types of a
  // map are few and mostly come in runs.
  std::uint32_t typeNumber(const std::string& name, std::int64_t& last) {
    if (last >= 0 && typeNames[static_cast<std::size_t>(last)] == name) {
      return static_cast<std::uint32_t>(last);
    }
    auto [it, added] = typeNumbers_.emplace(name, static_cast<std::uint32_t>(typeNames.size()));
    if (added) {
      typeNames.push_back(name);
    }
    last = it->second;
    return it->second;
  }

  // The node's id and type; its steps start at the end of the list.
  void startNode(std::uint32_t n, std::string_view id, const Node& node) {
    nodeIDs[n] = id;
    nodeTypes[n] = typeNumber(node.Type(), lastNodeType_);
    firstStep[n] = endStep[n] = static_cast<std::uint32_t>(steps.size());
  }

  void dropSteps(std::uint32_t n) {
    unused_ += endStep[n] - firstStep[n];
    firstStep[n] = endStep[n] = 0;
  }

  // The step from current over the edge; numberOf gives the far end's
  // number, -1 to leave the step out.
  template <class NumberOf>
  void addStep(const Node* current, const Edge& edge, const Node* from, const Node* to, const NumberOf& numberOf) {
    // A self-loop leaves through its to node, so it counts as backwards.
    const bool backwards = to == current;
    const Node* dest = backwards ? from : to;
    if (dest == nullptr) {
      return;
    }
    const std::int64_t destNumber = numberOf(dest);
    if (destNumber < 0) {
      return;
    }
    const std::string type = edge.Type();
    double length = std::nan("");
    if (from != to && type == kTransformEdgeType) {
      if (const auto* own = dynamic_cast<const TransformEdge*>(&edge); own != nullptr) {
        if (auto matrix = own->GetTransform()) {
          length = backwards ? backwardLength(*matrix) : forwardLength(*matrix);
        }
      }
    }
    steps.push_back(
        {&edge, length, static_cast<std::uint32_t>(destNumber), typeNumber(type, lastEdgeType_), backwards});
  }

  NumberByAddress nodeNumbers_;
  std::unordered_map<std::string, std::uint32_t> typeNumbers_;
  std::int64_t lastNodeType_ = -1, lastEdgeType_ = -1;
  std::size_t unused_ = 0;
};

std::shared_ptr<const SearchIndex> indexOf(const MapReadAccessor& map) {
  // Only the structure counts: node data, and the data of edges whose
  // lengths are looked up when they are walked, are not in the index.
  const std::uint64_t version = map.StructureChangeCount();
  if (auto [keptFor, kept] = map.KeptSearchCache(); kept != nullptr) {
    // The one value kept with a map is this search's index.
    auto index = std::const_pointer_cast<SearchIndex>(std::static_pointer_cast<const SearchIndex>(kept));
    if (keptFor == version) {
      return index;
    }
    if (index->FollowChanges(map, keptFor)) {
      map.KeepSearchCache(version, index);
      return index;
    }
  }
  auto index = SearchIndex::Build(map);
  map.KeepSearchCache(version, index);
  return index;
}

Result<Route> indexedShortestPath(const Context& ctx, const MapReadAccessor& map, const ShortestPathParams& params) {
  if (auto start = map.GetNode(params.StartNodeID); !start) {
    return Fail(Error(fmt::format("current node not found: {}", params.StartNodeID)), "traversal error");
  }
  const auto index = indexOf(map);
  const SearchIndex& g = *index;
  const std::int64_t startAt = g.numberOf(map, params.StartNodeID);
  if (startAt < 0) {
    return Fail("no path found from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  const std::int64_t end = g.numberOf(map, params.EndNodeID);
  // The filters by type number.
  std::vector<char> nodeAllowed, edgeAllowed, edgeDirected;
  if (params.NodeTypes) {
    nodeAllowed.resize(g.typeNames.size());
    for (std::size_t t = 0; t < g.typeNames.size(); ++t) {
      nodeAllowed[t] = params.NodeTypes->contains(g.typeNames[t]);
    }
  }
  if (params.EdgeTypes) {
    edgeAllowed.resize(g.typeNames.size());
    edgeDirected.resize(g.typeNames.size());
    for (std::size_t t = 0; t < g.typeNames.size(); ++t) {
      auto found = params.EdgeTypes->find(g.typeNames[t]);
      edgeAllowed[t] = found != params.EdgeTypes->end();
      edgeDirected[t] = edgeAllowed[t] && found->second && found->second->Directed;
    }
  }
  // The route to an item: a chain of links (step, metric, the link before).
  struct Link {
    std::uint32_t step;
    double metric;
    std::int64_t before;
  };
  struct Item {
    double total;
    std::uint32_t node;
    std::int64_t parent;  // the node it was reached from; -1 for the start
    std::int64_t link;    // its route's last link; -1 for the empty route
  };
  std::vector<Link> links;
  // The start node's id names it: an empty id is the start's parent.
  const std::int64_t emptyNode = g.numberOf(map, "");
  const std::int64_t emptyID = emptyNode < 0 ? -2 : emptyNode;
  bool found = false;
  double bestTotal = 0;
  std::int64_t bestLink = -1;
  const Item start{0, static_cast<std::uint32_t>(startAt), -1, -1};
  const auto walked = walkInOrder(ctx, g.nodeIDs.size(), start, [&](const Item& item, WalkQueue<Item>& heap) -> Status {
    const std::int64_t parent = item.parent < 0 ? emptyID : item.parent;
    for (std::uint32_t k = g.firstStep[item.node]; k < g.endStep[item.node]; ++k) {
      if (auto status = ctx.status(); !status) {
        return Fail(status.error(), "traversal error");
      }
      const SearchIndex::Step& step = g.steps[k];
      if (static_cast<std::int64_t>(step.to) == parent) {
        continue;
      }
      if (params.EdgeTypes && (!edgeAllowed[step.type] || (edgeDirected[step.type] && step.backwards))) {
        continue;
      }
      if (params.NodeTypes && !nodeAllowed[g.nodeTypes[step.to]]) {
        continue;
      }
      double cost = step.length;
      if (std::isnan(cost)) {
        auto tf = transform::LookupTransform(ctx, map, g.nodeIDs[item.node], g.nodeIDs[step.to]);
        if (!tf) {
          continue;
        }
        cost = tf->Translation.value_or(::tarvo::transform::Vector3{}).Length();
      }
      const double total = item.total + cost;
      if (!std::isfinite(cost) || !std::isfinite(total) || !(cost >= 0)) {
        continue;
      }
      if (found && total > bestTotal) {
        continue;
      }
      links.push_back({k, cost, item.link});
      const std::int64_t link = static_cast<std::int64_t>(links.size()) - 1;
      if (static_cast<std::int64_t>(step.to) == end) {
        found = true;
        bestTotal = total;
        bestLink = link;
      }
      heap.push({total, step.to, item.node, link});
    }
    return Ok();
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (!found) {
    return Fail("no path found from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  std::vector<const Link*> chain;
  for (std::int64_t l = bestLink; l >= 0; l = links[l].before) {
    chain.push_back(&links[l]);
  }
  Route route = NewRouteInfo();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SearchIndex::Step& step = g.steps[(*it)->step];
    auto edge = map.GetEdgeByID(step.edge->ID());
    if (!edge) {
      return Fail(edge.error(), "traversal error");
    }
    route->Insert(NewEdgeInfoWithMetric(*edge, step.backwards, (*it)->metric));
  }
  return route;
}

}  // namespace

std::string IDList(const std::set<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) {
      out += ' ';
    }
    out += id;
  }
  out += ']';
  return out;
}

Status Validate(const NearestNeighborParams& params) {
  if (params.StartNodeID.empty()) {
    return Fail("startNodeId is required");
  }
  if (params.Neighbors.empty()) {
    return Fail("neighbors is required");
  }
  return Ok();
}

Result<Route> ShortestPath(const Context& ctx, const MapReadAccessor& map, const ShortestPathParams& params) {
  return indexedShortestPath(ctx, map, params);
}

Result<Route> ShortestPathWithCache(const Context& ctx, const MapReadAccessor& map,
                                    const ShortestPathParams& params, cache::Cache& cache) {
  Route best;
  Route viaCache;
  const StepCost cost{map, params.NodeTypes, params.EdgeTypes, &cache, best};
  const auto walked = StaticTraverse(ctx, map, params.StartNodeID, cost, [&](const Context&, const Route& route) {
    if (EndsAt(route, params.EndNodeID)) {
      best = route;
      return false;
    }
    Route rest = cache.Get(route->Last()->To().ID(), params.EndNodeID);
    if (rest == nullptr) {
      return false;
    }
    viaCache = route->Copy();
    viaCache->Append(rest.get());
    return true;
  });
  if (!walked) {
    return Fail(walked.error(), "traversal error");
  }
  Route found = viaCache != nullptr ? viaCache : best;
  if (found == nullptr) {
    return Fail("no path found with cache from \"{}\" to \"{}\"", params.StartNodeID, params.EndNodeID);
  }
  storeAccumulatedTransform(params.StartNodeID, found, cache);
  return found->Copy();
}

Result<Route> NearestNeighborRoute(const Context& ctx, const MapReadAccessor& map,
                                   const NearestNeighborParams& params) {
  return nearestNeighborRoute(ctx, map, params, nullptr);
}

Result<Route> NearestNeighborRouteWithCache(const Context& ctx, const MapReadAccessor& map,
                                            const NearestNeighborParams& params, const cache::Cache& cache) {
  return nearestNeighborRoute(ctx, map, params, &cache);
}

Result<NodeReadAccessor> NearestNeighbor(const Context& ctx, const MapReadAccessor& map,
                                         const NearestNeighborParams& params) {
  return nearestNeighbor(ctx, map, params, nullptr);
}

Result<NodeReadAccessor> NearestNeighborWithCache(const Context& ctx, const MapReadAccessor& map,
                                                  const NearestNeighborParams& params, const cache::Cache& cache) {
  return nearestNeighbor(ctx, map, params, &cache);
}

Result<std::shared_ptr<const SearchCopy>> SearchCopy::Make(const Context& ctx, const MapReadAccessor& map,
                                                           const std::optional<traverse::NodeTypes>& nodeTypes,
                                                           const std::optional<traverse::EdgeTypes>& edgeTypes) {
  const auto index = indexOf(map);
  const SearchIndex& g = *index;
  auto copy = std::make_shared<SearchCopy>();
  const std::size_t nodes = g.nodeIDs.size();
  const std::int64_t emptyNode = g.numberOf(map, "");
  copy->emptyID_ = emptyNode < 0 ? -2 : emptyNode;
  copy->ids_.reserve(nodes);
  copy->numbers_.reserve(nodes);
  for (std::uint32_t n = 0; n < nodes; ++n) {
    copy->ids_.emplace_back(g.nodeIDs[n]);
    // A deleted node's number keeps no id; the node of the empty id is
    // known by the map.
    if (!g.nodeIDs[n].empty() || static_cast<std::int64_t>(n) == emptyNode) {
      copy->numbers_.emplace(copy->ids_.back(), n);
    }
  }
  // The filters by type number, as the index's search applies them.
  std::vector<char> nodeAllowed(g.typeNames.size(), 1), edgeAllowed(g.typeNames.size(), 1),
      edgeDirected(g.typeNames.size(), 0);
  for (std::size_t t = 0; t < g.typeNames.size(); ++t) {
    if (nodeTypes) {
      nodeAllowed[t] = nodeTypes->contains(g.typeNames[t]);
    }
    if (edgeTypes) {
      auto found = edgeTypes->find(g.typeNames[t]);
      edgeAllowed[t] = found != edgeTypes->end();
      edgeDirected[t] = edgeAllowed[t] && found->second && found->second->Directed;
    }
  }
  copy->first_.resize(nodes);
  copy->end_.resize(nodes);
  copy->steps_.reserve(g.steps.size());
  for (std::uint32_t n = 0; n < nodes; ++n) {
    if (n % 1024 == 0) {
      if (auto status = ctx.status(); !status) {
        return Fail(status.error(), "traversal error");
      }
    }
    copy->first_[n] = static_cast<std::uint32_t>(copy->steps_.size());
    for (std::uint32_t k = g.firstStep[n]; k < g.endStep[n]; ++k) {
      const SearchIndex::Step& step = g.steps[k];
      if (!edgeAllowed[step.type] || (edgeDirected[step.type] && step.backwards) ||
          !nodeAllowed[g.nodeTypes[step.to]]) {
        continue;
      }
      double cost = step.length;
      if (std::isnan(cost)) {
        auto tf = transform::LookupTransform(ctx, map, g.nodeIDs[n], g.nodeIDs[step.to]);
        if (!tf) {
          continue;
        }
        cost = tf->Translation.value_or(::tarvo::transform::Vector3{}).Length();
      }
      if (!std::isfinite(cost) || !(cost >= 0)) {
        continue;
      }
      copy->steps_.push_back({cost, step.to});
    }
    copy->end_[n] = static_cast<std::uint32_t>(copy->steps_.size());
  }
  return std::shared_ptr<const SearchCopy>(std::move(copy));
}

std::int64_t SearchCopy::Number(std::string_view id) const {
  auto found = numbers_.find(id);
  return found == numbers_.end() ? std::int64_t{-1} : static_cast<std::int64_t>(found->second);
}

// The walk of the index's search with its cut-offs, ending at every
// candidate: the last route found of the shortest length is the answer.
Result<std::int64_t> SearchCopy::Nearest(const Context& ctx, std::uint32_t from,
                                         const std::vector<char>& candidates) const {
  struct Item {
    double total;
    std::uint32_t node;
    std::int64_t parent;  // the node it was reached from; -1 for the start
  };
  bool found = false;
  double bestTotal = 0;
  std::int64_t best = -1;
  const auto walked = walkInOrder(ctx, ids_.size(), Item{0, from, -1}, [&](const Item& item, WalkQueue<Item>& heap) {
    const std::int64_t parent = item.parent < 0 ? emptyID_ : item.parent;
    for (std::uint32_t k = first_[item.node]; k < end_[item.node]; ++k) {
      const Step& step = steps_[k];
      if (static_cast<std::int64_t>(step.to) == parent) {
        continue;
      }
      const double total = item.total + step.length;
      if (!std::isfinite(total) || (found && total > bestTotal)) {
        continue;
      }
      if (candidates[step.to] != 0) {
        found = true;
        bestTotal = total;
        best = step.to;
      }
      heap.push({total, step.to, item.node});
    }
    return Ok();
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  return best;
}

Status SearchCopy::Lengths(const Context& ctx, std::uint32_t from, std::vector<double>& lengths) const {
  lengths.assign(ids_.size(), std::numeric_limits<double>::infinity());
  struct Item {
    double total;
    std::uint32_t node;
  };
  WalkQueue<Item> heap;
  lengths[from] = 0;
  heap.push({0, from});
  for (std::size_t popped = 0; !heap.empty(); ++popped) {
    if (popped % 256 == 0) {
      if (auto status = ctx.status(); !status) {
        return Fail(status.error(), "traversal error");
      }
    }
    const Item item = heap.pop();
    if (item.total > lengths[item.node]) {
      continue;  // reached by a shorter route already
    }
    for (std::uint32_t k = first_[item.node]; k < end_[item.node]; ++k) {
      const Step& step = steps_[k];
      const double total = item.total + step.length;
      if (total < lengths[step.to]) {
        lengths[step.to] = total;
        heap.push({total, step.to});
      }
    }
  }
  return Ok();
}

}  // namespace tarvo::graph::traverse::spatial::shortest_path

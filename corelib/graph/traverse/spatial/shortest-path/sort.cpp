/*
 * Turns a request into a visiting order in two stages that share one SearchCopy: a greedy walk
 * over node numbers, then an optional refinement over node ids. Both public overloads validate
 * first, make the copy and hand it to sortOnCopy; one then resolves the ids to nodes through the
 * caller's accessor, the other returns ids and searches only after its read transaction.
 * LengthRows lives only while a refinement runs and answers the refiner's length callback from
 * searches over the same copy. A failure at any stage comes back as an error without a partial
 * order.
 */
#include "corelib/graph/traverse/spatial/shortest-path/sort.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/graph/traverse/spatial/shortest-path/shortest_path.h"

namespace tarvo::graph::traverse::spatial::shortest_path {

namespace {

// Node-to-node lengths for the refinement: rows of the shortest route's
// length from one node to every node of the order, each made by one search
// over the copy, and at most kMaxKeptLengths lengths kept in all, the row
// used longest ago giving way first. A length asked for in the other order
// of a kept row comes from it, as the route cache answers.
class LengthRows {
 public:
  // Holds the copy by reference, so the copy must outlive this object. Each node of the order gets
  // a column, which keeps a row as short as the order instead of as long as the map.
  LengthRows(const SearchCopy& copy, const std::vector<std::uint32_t>& order)
      : copy_(copy), column_(copy.NumNodes(), -1) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      column_[order[k]] = static_cast<std::int64_t>(k);
    }
    columns_ = order.size();
    // An order of 1000 nodes may keep 2097152 / 1000 = 2097 rows. The inner max avoids a division
    // by zero for an empty order; the outer one leaves room for two rows however long the order
    // is.
    maxRows_ = std::max<std::size_t>(2, kMaxKeptLengths / std::max<std::size_t>(columns_, 1));
  }

  // An id unknown to the copy or outside the order leaves the length infinite, and so ends in the
  // same error as a pair without a route.
  Result<double> Length(const Context& ctx, const std::string& fromID, const std::string& toID) {
    const std::int64_t from = copy_.Number(fromID);
    const std::int64_t to = copy_.Number(toID);
    double length = std::numeric_limits<double>::infinity();
    if (from >= 0 && to >= 0 && column_[from] >= 0 && column_[to] >= 0) {
      // The row of the other end is read only when from has none. This spares a search and relies
      // on a route being equally long in both directions.
      if (auto kept = rows_.find(static_cast<std::uint32_t>(to)); kept != rows_.end() && !rows_.contains(from)) {
        kept->second.used = ++uses_;
        length = kept->second.lengths[column_[from]];
      } else {
        auto row = rowOf(ctx, static_cast<std::uint32_t>(from));
        if (!row) {
          return Fail(std::move(row.error()), "error finding shortest path length");
        }
        length = (**row)[column_[to]];
      }
    }
    if (!std::isfinite(length)) {
      return Fail(Error(fmt::format("no path found from \"{}\" to \"{}\"", fromID, toID)),
                  "error finding shortest path length");
    }
    return length;
  }

 private:
  struct Row {
    std::vector<double> lengths;  // by column
    std::uint64_t used = 0;
  };

  // The pointer leads into rows_ and holds until a later call evicts that row, so Length reads it
  // at once. A rehash does not move the elements of an unordered_map.
  Result<const std::vector<double>*> rowOf(const Context& ctx, std::uint32_t from) {
    if (auto kept = rows_.find(from); kept != rows_.end()) {
      kept->second.used = ++uses_;
      return &kept->second.lengths;
    }
    // Searching before evicting means that a failed search leaves the kept rows as they were.
    if (auto searched = copy_.Lengths(ctx, from, scratch_); !searched) {
      return std::unexpected(std::move(searched.error()));
    }
    Row row;
    if (rows_.size() >= maxRows_) {
      auto oldest = std::min_element(rows_.begin(), rows_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      // The new row takes over the evicted row's buffer. Its old lengths are overwritten below,
      // since an order without duplicates gives each column a node.
      row.lengths = std::move(oldest->second.lengths);
      rows_.erase(oldest);
    }
    row.lengths.resize(columns_);
    for (std::size_t node = 0; node < column_.size(); ++node) {
      if (column_[node] >= 0) {
        row.lengths[static_cast<std::size_t>(column_[node])] = scratch_[node];
      }
    }
    row.used = ++uses_;
    return &rows_.insert_or_assign(from, std::move(row)).first->second.lengths;
  }

  const SearchCopy& copy_;
  std::vector<std::int64_t> column_;  // by node number; -1 for nodes not in the order
  std::size_t columns_ = 0;
  std::size_t maxRows_ = 0;
  std::unordered_map<std::uint32_t, Row> rows_;
  std::uint64_t uses_ = 0;
  std::vector<double> scratch_;  // a search's lengths to every node
};

// The greedy order: from the start, the nearest node not yet in the order,
// each in turn.
Result<std::vector<std::uint32_t>> nearestNeighbourOrder(const Context& ctx, const SearchCopy& copy,
                                                         const SortByShortestPathParams& params) {
  const std::int64_t start = copy.Number(params.StartNodeID);
  if (start < 0) {
    return Fail("node not found: {}", params.StartNodeID);
  }
  // Dropping the start node keeps it from being visited twice when the request also lists it as a
  // visit node.
  std::set<std::string> remaining = params.VisitNodeIDs;
  remaining.erase(params.StartNodeID);
  std::vector<char> candidates(copy.NumNodes());
  for (const auto& id : remaining) {
    // A visit id the copy lacks gets no flag but stays in remaining, so the loop cannot finish
    // normally and the error below lists that id.
    if (const std::int64_t n = copy.Number(id); n >= 0) {
      candidates[n] = 1;
    }
  }
  std::vector<std::uint32_t> order{static_cast<std::uint32_t>(start)};
  order.reserve(remaining.size() + 1);
  while (!remaining.empty()) {
    auto next = copy.Nearest(ctx, order.back(), candidates);
    if (!next) {
      return Fail(std::move(next.error()), "error finding nearest neighbor");
    }
    if (*next < 0) {
      return Fail(Error(fmt::format("no nearest neighbor route found with cache from node \"{}\" to any of the "
                                    "provided nodes: {}",
                                    copy.ID(order.back()), IDList(remaining))),
                  "error finding nearest neighbor");
    }
    // Flag and id must go together: a flag left set could bring the same node back, and an id left
    // in remaining would keep the loop running.
    candidates[*next] = 0;
    remaining.erase(copy.ID(static_cast<std::uint32_t>(*next)));
    order.push_back(static_cast<std::uint32_t>(*next));
  }
  return order;
}

Result<SortedByShortestPath> sortOnCopy(const Context& ctx, const SearchCopy& copy,
                                        const SortByShortestPathParams& params) {
  auto order = nearestNeighbourOrder(ctx, copy, params);
  if (!order) {
    return std::unexpected(std::move(order.error()));
  }
  SortedByShortestPath result;
  for (std::uint32_t n : *order) {
    result.Path.push_back(copy.ID(n));
  }
  if (!params.Refinement || !params.Refinement->Enabled) {
    return result;
  }
  refinement::SimulatedAnnealingParams schedule = params.Refinement->Params.value_or(refinement::SimulatedAnnealingParams{});
  refinement::FillDefaults(schedule);
  // Declared before the refiner, whose callback refers to it: locals are destroyed in reverse
  // order, so the rows outlive the refiner.
  LengthRows lengths(copy, *order);
  auto refiner = refinement::NewSimulatedAnnealingPathRefiner(
      schedule, [&lengths](const Context& c, const std::string& from, const std::string& to) {
        return lengths.Length(c, from, to);
      });
  auto refined = refiner->RefineIDs(ctx, result.Path);
  if (!refined) {
    // An order too short to refine counts as success, and the empty Refinement tells the caller
    // that none ran.
    if (refined.error().is(refinement::ErrPathTooSmall)) {
      return result;
    }
    return Fail(std::move(refined.error()), "error refining path");
  }
  result.Path = std::move(refined->Path);
  result.Refinement = std::move(refined->Results);
  return result;
}

// Called before the map is copied, so a request without a start id costs no search. An empty visit
// set passes and gives the start node alone.
Status validate(const SortByShortestPathParams& params) {
  if (params.StartNodeID.empty()) {
    return Fail(Error("startNodeId is required"), "invalid sort by shortest path request");
  }
  return Ok();
}

}  // namespace

Result<SortByShortestPathResult> SortByShortestPath(const Context& ctx, const MapReadAccessor& map,
                                                    const SortByShortestPathParams& params) {
  if (auto valid = validate(params); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto copy = SearchCopy::Make(ctx, map, params.NodeTypes, params.EdgeTypes);
  if (!copy) {
    return Fail(std::move(copy.error()), "error finding nearest neighbor");
  }
  auto sorted = sortOnCopy(ctx, **copy, params);
  if (!sorted) {
    return std::unexpected(std::move(sorted.error()));
  }
  std::vector<NodeReadAccessor> nodes;
  nodes.reserve(sorted->Path.size());
  // The sort yields only ids, so each is looked up in the map again, and one that is not found
  // fails the whole call.
  for (const auto& id : sorted->Path) {
    auto node = map.GetNode(id);
    if (!node) {
      return Fail("node not found: {}", id);
    }
    nodes.push_back(std::move(*node));
  }
  return SortByShortestPathResult{NodeReadAccessorsToIter(std::move(nodes)), std::move(sorted->Refinement)};
}

Result<SortedByShortestPath> SortByShortestPath(const Context& ctx, Map& map, const SortByShortestPathParams& params) {
  if (auto valid = validate(params); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Carries the copy out of the callback. The sort runs after Read has returned, so it may use
  // this copy but not the accessor m.
  std::shared_ptr<const SearchCopy> copy;
  auto read = map.Read(ctx, [&](const Context& c, MapReadAccessor m) -> Status {
    auto made = SearchCopy::Make(c, m, params.NodeTypes, params.EdgeTypes);
    if (!made) {
      return Fail(std::move(made.error()), "error finding nearest neighbor");
    }
    copy = std::move(*made);
    return Ok();
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return sortOnCopy(ctx, *copy, params);
}

}  // namespace tarvo::graph::traverse::spatial::shortest_path

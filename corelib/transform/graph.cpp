/*
 * Keeps each edge in the neighbour sets of both its ends and stays a forest because AddEdge asks
 * Path for an existing connection before it stores anything. The same breadth-first Path answers
 * route queries, and DOT prints the sets in sorted order, so equal graphs give equal text.
 */
#include "corelib/transform/graph.h"

#include <deque>

namespace tarvo::transform {
namespace {

// A DOT quoted identifier.
std::string Quote(const std::string& id) {
  std::string out = "\"";
  for (char c : id) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

constexpr const char* kAttributes = "[  weight=0];";

}  // namespace

void UndirectedGraph::AddVertex(const std::string& v) { adjacency_.try_emplace(v); }

bool UndirectedGraph::HasVertex(const std::string& v) const { return adjacency_.contains(v); }

bool UndirectedGraph::HasEdge(const std::string& a, const std::string& b) const {
  auto it = adjacency_.find(a);
  return it != adjacency_.end() && it->second.contains(b);
}

Status UndirectedGraph::AddEdge(const std::string& a, const std::string& b) {
  // Path fails for an unknown vertex, even from it to itself, so a new vertex joined to itself is
  // caught only by a == b.
  if (a == b || Path(a, b)) {
    return Fail("edge would create a cycle");
  }
  adjacency_[a].insert(b);
  adjacency_[b].insert(a);
  return Ok();
}

Result<std::vector<std::string>> UndirectedGraph::Path(const std::string& from, const std::string& to) const {
  if (!HasVertex(from) || !HasVertex(to)) {
    return Fail("target vertex not reachable from source");
  }
  // Breadth-first search from `from`, remembering where each vertex was
  // reached from; in a forest the first path found is the only one.
  std::map<std::string, std::string> came_from{{from, from}};
  std::deque<std::string> queue{from};
  while (!queue.empty()) {
    const std::string v = queue.front();
    queue.pop_front();
    if (v == to) {
      std::vector<std::string> path{to};
      // With edges a-b and b-c, a search from a to c leaves came_from with b from a and c from b;
      // the walk collects c, b, a and the return reverses it. When from equals to, the path is
      // that one vertex.
      for (std::string at = to; at != from;) {
        at = came_from.at(at);
        path.push_back(at);
      }
      return std::vector<std::string>(path.rbegin(), path.rend());
    }
    for (const std::string& next : adjacency_.at(v)) {
      // came_from doubles as the visited set: try_emplace fails for a known vertex, so each is
      // queued at most once and the search ends.
      if (came_from.try_emplace(next, v).second) {
        queue.push_back(next);
      }
    }
  }
  return Fail("target vertex not reachable from source");
}

std::string UndirectedGraph::DOT() const {
  std::string out = "strict graph {\n\n";
  for (const auto& [v, neighbours] : adjacency_) {
    out += "\n\t" + Quote(v) + " " + kAttributes + "\n";
    for (const std::string& n : neighbours) {
      out += "\n\t" + Quote(v) + " -- " + Quote(n) + " " + kAttributes + "\n";
    }
  }
  out += "\n}\n";
  return out;
}

}  // namespace tarvo::transform

// A small undirected graph of text vertices that stays a forest: an edge that
// would close a cycle is refused, so two connected vertices are joined by
// exactly one path. The frame tree keeps its frames in one.
//
// Not safe for concurrent use; the frame tree guards it with its own lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::transform {

class UndirectedGraph {
 public:
  // Adds the vertex; adding one that exists already changes nothing.
  void AddVertex(const std::string& v);
  bool HasVertex(const std::string& v) const;
  // True when an edge joins a and b, whichever order it was added in.
  bool HasEdge(const std::string& a, const std::string& b) const;
  // Joins a and b (adding either vertex when missing). Fails with "edge would
  // create a cycle" when a and b are the same vertex or already joined by a
  // path; the graph is then unchanged.
  Status AddEdge(const std::string& a, const std::string& b);
  // The vertices of the path from `from` to `to`, both included. Fails with
  // "target vertex not reachable from source" when either vertex is unknown or
  // no path joins them.
  Result<std::vector<std::string>> Path(const std::string& from, const std::string& to) const;
  // The GraphViz DOT text of the graph as a strict undirected graph: one
  // statement per vertex, each followed by one edge statement per neighbour
  // (so every edge appears twice, once from each end), every statement with
  // the attribute list [  weight=0].
  std::string DOT() const;

 private:
  std::map<std::string, std::set<std::string>> adjacency_;
};

}  // namespace tarvo::transform

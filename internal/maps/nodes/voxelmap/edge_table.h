// The edges attached to a voxel layer node, by id, and the opening of the
// node's record.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/objects.h"

namespace tarvo::maps::voxelmap {

class EdgeTable {
 public:
  // Replaces an edge of the same id.
  void Add(std::shared_ptr<graph::Edge> edge) {
    core::MutexLock lock(mu_);
    edges_.insert_or_assign(edge->ID(), std::move(edge));
  }
  void Remove(std::string_view id) {
    core::MutexLock lock(mu_);
    if (auto it = edges_.find(id); it != edges_.end()) {
      edges_.erase(it);
    }
  }
  // Visits the edges until the visitor stops; the visitor may remove edges
  // of the node: one removed before it is reached is not visited.
  void Visit(const graph::EdgeVisitor& visit) const {
    std::vector<std::shared_ptr<graph::Edge>> edges;
    {
      core::MutexLock lock(mu_);
      for (const auto& entry : edges_) {
        edges.push_back(entry.second);
      }
    }
    for (const auto& edge : edges) {
      {
        core::MutexLock lock(mu_);
        if (auto it = edges_.find(edge->ID()); it == edges_.end() || it->second != edge) {
          continue;
        }
      }
      if (!visit(edge)) {
        return;
      }
    }
  }
  // The record's "edges" member: an empty object per edge id, sorted by id.
  nlohmann::json Record() const {
    nlohmann::json out = nlohmann::json::object();
    core::MutexLock lock(mu_);
    for (const auto& entry : edges_) {
      out[entry.first] = nlohmann::json::object();
    }
    return out;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<graph::Edge>, std::less<>> edges_ TARVO_GUARDED_BY(mu_);
};

// The opening of a layer node's record, up to its "edges" member and the
// comma after it: {"id":<id>,"type":<type>,"edges":<edges>,
inline Result<std::string> RecordOpening(std::string_view id, std::string_view type, const EdgeTable& edges) {
  auto edgesText = canonical_json::Encode(edges.Record());
  if (!edgesText) {
    return Fail(edgesText.error());
  }
  std::string out = "{\"id\":";
  canonical_json::AppendQuoted(out, id);
  out += ",\"type\":";
  canonical_json::AppendQuoted(out, type);
  out += ",\"edges\":" + *edgesText + ",";
  return out;
}

}  // namespace tarvo::maps::voxelmap

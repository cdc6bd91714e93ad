// What the raster layer nodes share as graph nodes: the table of their
// attached edges and the steps of their constructors around their own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/objects.h"

namespace tarvo::maps::rastermap {

// The edges attached to a node, by id, under a lock of their own.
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
  // The record's "edges" member: an empty object per edge id, in order.
  nlohmann::ordered_json Record() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    core::MutexLock lock(mu_);
    for (const auto& entry : edges_) {
      out[entry.first] = nlohmann::ordered_json::object();
    }
    return out;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<graph::Edge>, std::less<>> edges_ TARVO_GUARDED_BY(mu_);
};

// What a layer node reads of its record: the id when it is a text, and the
// "cfg" of the data (null when absent).
struct LayerRecord {
  std::optional<std::string> id;
  nlohmann::json cfg;
};

inline Result<LayerRecord> ReadLayerRecord(std::string_view text) {
  nlohmann::json record = canonical_json::ParseOrDiscarded(text);
  if (record.is_discarded() || !record.is_object()) {
    return Fail("invalid layer node record");
  }
  LayerRecord out;
  if (auto id = record.find("id"); id != record.end() && id->is_string()) {
    out.id = id->get<std::string>();
  }
  if (auto data = record.find("data"); data != record.end() && data->is_object()) {
    if (auto cfg = data->find("cfg"); cfg != data->end()) {
      out.cfg = *cfg;
    }
  }
  return out;
}

// The constructor's steps around the node's own reading of its data: the
// options in order (the first failure returned unchanged), the data, then
// the logger the options must have given (noLogger without one) and the
// warning of a node without a configuration.
template <class LayerNode>
Result<std::shared_ptr<graph::Node>> BuildLayerNode(std::shared_ptr<LayerNode> node,
                                                    std::span<const graph::NodeOption> options,
                                                    const graph::DataMap& data, std::string_view noLogger) {
  for (const auto& option : options) {
    if (auto applied = option(*node); !applied) {
      return Fail(applied.error());
    }
  }
  if (auto built = node->construct(data); !built) {
    return Fail(built.error());
  }
  if (!node->hasLog()) {
    return Fail(Error(std::string(noLogger)));
  }
  if (!node->hasConfig()) {
    node->warnNoConfig();
  }
  return std::shared_ptr<graph::Node>(std::move(node));
}

}  // namespace tarvo::maps::rastermap

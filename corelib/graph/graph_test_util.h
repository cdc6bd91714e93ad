// Helpers shared by the graph library's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/graph/map.h"

namespace tarvo::graph {

// A node of a class of its own around a default node, whose record is
// written by write (a layer node's stand-in).
class WrappedNode final : public Node {
 public:
  using Writer = std::function<Result<std::string>(const Node& inner)>;
  WrappedNode(std::shared_ptr<Node> inner, Writer write) : inner_(std::move(inner)), write_(std::move(write)) {}
  void AddEdge(XXX k, std::shared_ptr<Edge> e) override { inner_->AddEdge(k, std::move(e)); }
  void Data(XXX k, const DataVisitor& v) const override { inner_->Data(k, v); }
  void Edges(XXX k, const EdgeVisitor& v) const override { inner_->Edges(k, v); }
  void ExternalData(XXX k, const ExternalDataVisitor& v) const override { inner_->ExternalData(k, v); }
  Result<nlohmann::json> GetData(XXX k, std::string_view n) const override { return inner_->GetData(k, n); }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(XXX k, std::string_view n) const override {
    return inner_->GetExternalData(k, n);
  }
  std::string ID() const override { return inner_->ID(); }
  Result<std::string> MarshalJSON() const override { return write_(*inner_); }
  void OnAdded(XXX k, const Context& c) override { inner_->OnAdded(k, c); }
  void OnRemoved(XXX k, const Context& c) override { inner_->OnRemoved(k, c); }
  void RemoveEdge(XXX k, std::string_view id) override { inner_->RemoveEdge(k, id); }
  Status SetData(XXX k, const Context& c, std::string_view n, const nlohmann::json& v) override {
    return inner_->SetData(k, c, n, v);
  }
  Status SetExternalData(XXX k, const Context& c, std::string_view n,
                         std::shared_ptr<const graph::ExternalData> r) override {
    return inner_->SetExternalData(k, c, n, std::move(r));
  }
  std::string Type() const override { return inner_->Type(); }
  Status UnmarshalJSON(std::string_view t) override { return inner_->UnmarshalJSON(t); }

 private:
  std::shared_ptr<Node> inner_;
  Writer write_;
};

inline Result<std::shared_ptr<Node>> NewWrappedNode(std::weak_ptr<Map> map, ContentChangeHook hook,
                                                    const std::string& id, const std::string& type,
                                                    const DataMap& data, const ExternalDataMap& external,
                                                    std::span<const NodeOption> options, WrappedNode::Writer write) {
  auto inner = NewDefaultNode(std::move(map), std::move(hook), id, type, data, external, options);
  if (!inner) {
    return inner;
  }
  return std::shared_ptr<Node>(std::make_shared<WrappedNode>(std::move(*inner), std::move(write)));
}

// A map with a listener whose queue the test reads after each change.
class Listened {
 public:
  Listened() : map(NewMap()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    queue_ = map->Events(ctx_);
  }
  ~Listened() { cancel_(); }
  Listened(const Listened&) = delete;
  Listened& operator=(const Listened&) = delete;

  // The events received since the last call.
  std::vector<std::shared_ptr<const mapEvent>> Take() {
    std::vector<std::shared_ptr<const mapEvent>> out;
    while (auto event = queue_->try_receive()) {
      out.push_back(std::move(*event));
    }
    return out;
  }
  // Their types.
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& event : Take()) {
      out.push_back(event->EventType);
    }
    return out;
  }

  // Runs fn in a read-write transaction and expects it to succeed.
  void Write(const std::function<void(const MapAccessor&)>& fn) {
    ASSERT_TRUE(map->ReadWrite(Context::Background(), [&](const Context&, MapAccessor m) {
      fn(m);
      return Ok();
    }));
  }

  std::shared_ptr<Map> map;

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<MapEventQueue> queue_;
};

// Runs fn in a read-write transaction of map and expects it to succeed.
inline void Write(Map& map, const std::function<void(const MapAccessor&)>& fn) {
  ASSERT_TRUE(map.ReadWrite(Context::Background(), [&](const Context&, MapAccessor m) {
    fn(m);
    return Ok();
  }));
}

// Adds a node and expects it to be new.
inline NodeAccessor AddNode(const MapAccessor& m, const std::string& id, const std::string& type = "thing",
                            const DataMap& data = {}) {
  auto [node, status] = m.AddNewNode(id, type, data, {}, {});
  EXPECT_TRUE(status) << status.error().what();
  return *node;
}

// Adds an edge under its default id and expects it to be new.
inline EdgeAccessor AddEdge(const MapAccessor& m, const std::string& from, const std::string& to,
                            const std::string& type = "link", const DataMap& data = {}) {
  auto [edge, status] = m.AddNewEdge(from, to, type, data, {}, {});
  EXPECT_TRUE(status) << status.error().what();
  return *edge;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The map's JSON text, expected to be written.
inline std::string JSONOf(Map& map) {
  auto text = map.MarshalJSON();
  EXPECT_TRUE(text) << text.error().what();
  return text.value_or("");
}

}  // namespace tarvo::graph

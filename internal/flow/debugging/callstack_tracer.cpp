/*
 * Turns span starts and ends into two trees, each with its own lock and span-id index. A start
 * reaches OnStart through the provider's Forwarder and is inserted into both trees. An end fills
 * in the node in the call graph but erases it from the snapshot. Both handlers hold notifyLock_
 * from the first tree change to the last callback, while each tree's lock is released before the
 * callbacks run.
 */
#include "internal/flow/debugging/callstack_tracer.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::debugging {
namespace {

struct SpanIDHash {
  // Hashes the first eight bytes of the id, copied out with memcpy because the id's bytes need not
  // be aligned for a 64-bit read. Ids that share those bytes only collide; the map still compares
  // them whole.
  std::size_t operator()(const tracer::SpanID& id) const {
    std::uint64_t v = 0;
    std::memcpy(&v, id.data(), sizeof(v));
    return std::hash<std::uint64_t>{}(v);
  }
};

std::int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Forwards the provider's spans to the tracer while it exists; the provider
// does not keep the tracer alive (the tracer keeps the provider).
class Forwarder final : public tracer::SpanProcessor {
 public:
  explicit Forwarder(core::WeakRef<FlowCallstackTracer> tracer) : tracer_(std::move(tracer)) {}
  void OnStart(const tracer::SpanData& span) override {
    // The locked reference lives until the call returns, which is what lets the tracer's
    // destructor wait for a span under way.
    if (auto t = tracer_.lock()) {
      t->OnStart(span);
    }
  }
  void OnEnd(const tracer::SpanData& span) override {
    if (auto t = tracer_.lock()) {
      t->OnEnd(span);
    }
  }

 private:
  core::WeakRef<FlowCallstackTracer> tracer_;
};

nlohmann::ordered_json ToJSON(const TraceData& d) {
  nlohmann::ordered_json j;
  j["name"] = d.Name;
  if (!d.Node.empty()) {
    j["node"] = d.Node;
  }
  j["tid"] = d.ThreadID;
  j["ptid"] = d.ParentThreadID;
  j["resource"] = d.Resource;
  j["start"] = d.Start;
  j["end"] = d.End;
  if (d.ChildrenNull) {
    j["children"] = nullptr;
  } else {
    j["children"] = nlohmann::ordered_json::array();
    for (const auto& c : d.Children) {
      j["children"].push_back(ToJSON(c));
    }
  }
  return j;
}

}  // namespace

std::string TraceDataJSON(const TraceData& data) { return canonical_json::LenientDump(ToJSON(data)); }

struct FlowCallstackTracer::Node {
  TraceData data;  // its Children stay empty: the tree's children are below
  std::list<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
  // The node's own place in its parent's list. List iterators survive changes to siblings, so
  // Erase can unlink a node without searching for it.
  std::list<std::unique_ptr<Node>>::iterator self;
};

struct FlowCallstackTracer::Tree {
  explicit Tree(const char* name) : root(std::make_unique<Node>()) {
    root->data.Name = name;
    root->data.ChildrenNull = true;
  }

  std::unique_ptr<Node> root;
  // Holds each node except the root, which Find answers for the zero id. The pointers stay good
  // because nodes are owned through unique_ptr and do not move.
  std::unordered_map<tracer::SpanID, Node*, SpanIDHash> index;
  std::size_t size = 1;

  Node* Find(const tracer::SpanID& id) {
    if (id == tracer::SpanID{}) {
      return root.get();
    }
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  }

  // Only a span without a parent can move the root's start, and 0 counts as not set yet: starts of
  // 50 and then 40 leave 40.
  void LowerStart(const TraceData& node) {
    if (node.ParentID == tracer::SpanID{} && (root->data.Start == 0 || node.Start < root->data.Start)) {
      root->data.Start = node.Start;
    }
  }

  // Takes the end of a span at any depth, unlike LowerStart: ends of 90, 100 and 95 leave 100.
  void RaiseEnd(std::int64_t end) {
    if (root->data.End == 0 || end > root->data.End) {
      root->data.End = end;
    }
  }

  // Removes the first leaf, oldest first and depth first, that is not the
  // given parent; the root stays.
  void TrimOne(const tracer::SpanID& keep) {
    std::vector<std::pair<Node*, std::list<std::unique_ptr<Node>>::iterator>> stack;
    // Each stack entry pairs a node with the next child to visit, which makes the walk depth first
    // without recursion.
    stack.emplace_back(root.get(), root->children.begin());
    while (!stack.empty()) {
      auto& [node, it] = stack.back();
      if (it == node->children.end()) {
        stack.pop_back();
        continue;
      }
      Node* child = it->get();
      // Step on before anything else: the iterator is a reference into the stack, which the
      // emplace_back below may reallocate, and Erase would invalidate it if it still pointed at
      // the child.
      ++it;
      if (child->children.empty()) {
        // The new call's parent may itself be a leaf. Removing it would orphan the call about to
        // be inserted, so the walk goes on, and the tree may end up one over its bound.
        if (child->data.ID != keep) {
          Erase(child);
          return;
        }
        continue;
      }
      stack.emplace_back(child, child->children.begin());
    }
  }

  bool Insert(TraceData data) {
    Node* parent = Find(data.ParentID);
    // An unknown parent or an id already present leaves the tree untouched.
    if (parent == nullptr || index.count(data.ID) > 0) {
      return false;
    }
    auto node = std::make_unique<Node>();
    node->data = std::move(data);
    node->parent = parent;
    Node* raw = node.get();
    parent->children.push_back(std::move(node));
    // This is not set back when the children go, so an emptied root is written as [] and not as
    // null.
    parent->data.ChildrenNull = false;
    raw->self = std::prev(parent->children.end());
    index[raw->data.ID] = raw;
    ++size;
    return true;
  }

  // Removes the node and everything below it.
  void Erase(Node* node) {
    // The index entries of the whole subtree go first, while its nodes can still be read;
    // unlinking the top node at the end then destroys them all. The root must not be passed, as it
    // has no parent to unlink from.
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
      Node* n = pending.back();
      pending.pop_back();
      index.erase(n->data.ID);
      --size;
      for (auto& c : n->children) {
        pending.push_back(c.get());
      }
    }
    node->parent->children.erase(node->self);
  }

  static TraceData Copy(const Node& n) {
    // The node's own Children are empty, so the copy starts with none and gets them from the
    // tree's list, level by level.
    TraceData out = n.data;
    out.Children.reserve(n.children.size());
    for (const auto& c : n.children) {
      out.Children.push_back(Copy(*c));
    }
    return out;
  }
};

FlowCallstackTracer::FlowCallstackTracer()
    : callGraph_(std::make_unique<Tree>(kCallGraphRootName)), snapshot_(std::make_unique<Tree>(kSnapshotRootName)) {}

// Invalidating in the body means no forwarded span can still be using the trees, locks or
// callbacks when the members are destroyed.
FlowCallstackTracer::~FlowCallstackTracer() { weak_.Invalidate(); }

std::unique_ptr<FlowCallstackTracer> FlowCallstackTracer::New(bool enabled) {
  std::unique_ptr<FlowCallstackTracer> tracer(new FlowCallstackTracer());
  if (enabled) {
    tracer->provider_ = tracer::NewProvider({std::make_shared<Forwarder>(tracer->weak_.GetWeak())});
  } else {
    tracer->provider_ = tracer::NoopProvider();
  }
  return tracer;
}

void FlowCallstackTracer::SetLog(const logging::Logger& log) { log_ = log.with({{"utility", "flow_callstack_tracer"}}); }

// The root counts as a node, so 0 is raised to 1.
void FlowCallstackTracer::SetMaxTraceSize(std::size_t count) { maxTraceSize_ = count < 1 ? 1 : count; }

void FlowCallstackTracer::SetOnCallGraphUpdate(OnTraceUpdateCallback cb) { onCallGraphUpdate_ = std::move(cb); }

void FlowCallstackTracer::SetOnSnapshotUpdate(OnTraceUpdateCallback cb) { onSnapshotUpdate_ = std::move(cb); }

TraceData FlowCallstackTracer::GetCallGraph() const {
  const core::ReaderLock lock(callGraphLock_);
  return Tree::Copy(*callGraph_->root);
}

TraceData FlowCallstackTracer::GetSnapshot() const {
  const core::ReaderLock lock(snapshotLock_);
  return Tree::Copy(*snapshot_->root);
}

std::size_t FlowCallstackTracer::CallGraphSize() const {
  const core::ReaderLock lock(callGraphLock_);
  return callGraph_->size;
}

void FlowCallstackTracer::OnStart(const tracer::SpanData& span) {
  TraceData node;
  node.Name = span.name;
  node.Start = UnixNanos(span.start);
  node.ID = span.spanID;
  node.ParentID = span.parentID;
  node.ChildrenNull = false;  // a call's list starts empty, written []
  if (log_.enabled(logging::Severity::kInfo)) {
    for (const auto& [key, value] : span.attributes) {
      std::visit([&](const auto& v) { log_.info("", {{"attr", key}, {"val", v}}); }, value);
    }
  }
  // Held until the callbacks return, so another thread's change cannot slip in between this change
  // and its notification.
  const core::MutexLock notify(notifyLock_);
  {
    const core::WriterLock lock(callGraphLock_);
    callGraph_->LowerStart(node);
    if (callGraph_->size >= maxTraceSize_) {
      callGraph_->TrimOne(node.ParentID);
    }
    // Copied here because the snapshot needs the same node; the second insert may move it.
    callGraph_->Insert(node);
  }
  {
    const core::WriterLock lock(snapshotLock_);
    snapshot_->LowerStart(node);
    if (snapshot_->size >= maxTraceSize_) {
      snapshot_->TrimOne(node.ParentID);
    }
    snapshot_->Insert(std::move(node));
  }
  if (onCallGraphUpdate_) {
    onCallGraphUpdate_();
  }
  if (onSnapshotUpdate_) {
    onSnapshotUpdate_();
  }
}

void FlowCallstackTracer::OnEnd(const tracer::SpanData& span) {
  const std::int64_t end = UnixNanos(span.end);
  // A missing attribute, or one of another type, reads as 0.
  auto integer = [&](const char* key) -> std::uint32_t {
    auto it = span.attributes.find(key);
    if (it == span.attributes.end() || !std::holds_alternative<std::int64_t>(it->second)) {
      return 0;
    }
    return static_cast<std::uint32_t>(std::get<std::int64_t>(it->second));  // the low 32 bits
  };
  auto text = [&](const char* key) -> std::string {
    auto it = span.attributes.find(key);
    if (it == span.attributes.end() || !std::holds_alternative<std::string>(it->second)) {
      return "";
    }
    return std::get<std::string>(it->second);
  };
  const core::MutexLock notify(notifyLock_);
  {
    const core::WriterLock lock(callGraphLock_);
    // Find answers the zero id with the root, so that id is filtered out first to keep a span's
    // data from overwriting the root's.
    if (Node* n = span.spanID == tracer::SpanID{} ? nullptr : callGraph_->Find(span.spanID)) {
      n->data.End = end;
      n->data.ThreadID = integer(types::ThreadIDTracingAttribute);
      n->data.ParentThreadID = integer(types::ParentThreadIDTracingAttribute);
      n->data.Node = text(types::NodeTracingAttribute);
      n->data.Resource = text(types::ResourceNameTracingAttribute);
    }
    callGraph_->RaiseEnd(end);
  }
  {
    const core::WriterLock lock(snapshotLock_);
    if (Node* n = span.spanID == tracer::SpanID{} ? nullptr : snapshot_->Find(span.spanID)) {
      // Children still running go with their parent. Their own ends then find nothing here, but
      // still fill in their nodes in the call graph.
      snapshot_->Erase(n);
    }
    snapshot_->RaiseEnd(end);
  }
  if (onCallGraphUpdate_) {
    onCallGraphUpdate_();
  }
  if (onSnapshotUpdate_) {
    onSnapshotUpdate_();
  }
}

void FlowDebugger::SetLog(const logging::Logger& log) { log_ = log.with({{"utility", "flow_debugger"}}); }

std::unique_ptr<FlowCallstackTracer> FlowDebugger::CreateCallstackTracer(bool enabled) const {
  auto tracer = FlowCallstackTracer::New(enabled);
  // The tracer's SetLog puts its own "utility" value on the logger it is handed.
  tracer->SetLog(log_);
  return tracer;
}

}  // namespace tarvo::flow::debugging

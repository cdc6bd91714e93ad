// The call-stack tracer of a traced flow instance.
//
// It is the span processor of the instance's tracer provider. From the
// spans of the instance it keeps two trees: the call graph, the history of
// every call (bounded: at maxTraceSize nodes one leaf, the oldest that is
// not the new call's parent, makes room), and the snapshot, the calls
// running now. A span whose parent is in neither tree (never started here,
// trimmed away, or already ended in the snapshot) is dropped.
//
// GetCallGraph and GetSnapshot hand out deep copies taken under the tree's
// lock. The update callbacks run after the tracer has released its tree
// locks, one change at a time per tracer, so a callback may take a copy and
// copies go out in the order of the changes; a callback must not start or
// end spans of this tracer.
//
// Finding a parent and keeping the size are a span-id index and a running
// count: each start or end costs a lookup, not a walk of the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "corelib/tracer/tracer.h"

namespace tarvo::flow::debugging {

// One call. JSON {"name", "node" (left out when empty), "tid", "ptid",
// "resource", "start", "end" (Unix nanoseconds; 0 while running),
// "children"} (null for a root that never had a child).
struct TraceData {
  std::string Name;
  std::string Node;
  std::uint32_t ThreadID = 0;
  std::uint32_t ParentThreadID = 0;
  std::string Resource;
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::vector<TraceData> Children;
  bool ChildrenNull = false;
  tracer::SpanID ID{};
  tracer::SpanID ParentID{};
};
std::string TraceDataJSON(const TraceData& data);

inline constexpr const char* kCallGraphRootName = "_call_graph_root_";
inline constexpr const char* kSnapshotRootName = "_snapshot_root_";
inline constexpr std::size_t kDefaultMaxTraceSize = 1'000'000;

using OnTraceUpdateCallback = std::function<void()>;

// The provider reaches the tracer through a weak reference: it may outlive
// the tracer (the loader keeps it), and its spans then go nowhere.
class FlowCallstackTracer : public tracer::SpanProcessor {
 public:
  // A tracer whose provider records (enabled) or does nothing.
  static std::unique_ptr<FlowCallstackTracer> New(bool enabled);
  // Waits for a span under way in the provider.
  ~FlowCallstackTracer() override;
  FlowCallstackTracer(const FlowCallstackTracer&) = delete;
  FlowCallstackTracer& operator=(const FlowCallstackTracer&) = delete;

  TraceData GetCallGraph() const;
  TraceData GetSnapshot() const;
  tracer::ProviderPtr GetTracerProvider() const { return provider_; }
  void SetLog(const logging::Logger& log);
  // At least 1 (the root). Set before tracing starts.
  void SetMaxTraceSize(std::size_t count);
  void SetOnCallGraphUpdate(OnTraceUpdateCallback cb);
  void SetOnSnapshotUpdate(OnTraceUpdateCallback cb);
  // The number of nodes of the call graph, the root included.
  std::size_t CallGraphSize() const;

  void OnStart(const tracer::SpanData& span) override;
  void OnEnd(const tracer::SpanData& span) override;

 private:
  struct Node;
  struct Tree;
  FlowCallstackTracer();

  logging::Logger log_ = logging::Nop();
  tracer::ProviderPtr provider_;
  mutable core::SharedMutex callGraphLock_;
  mutable core::SharedMutex snapshotLock_;
  // One change and its callbacks at a time; taken before the trees' locks.
  core::Mutex notifyLock_;
  // The callbacks and the size are set before tracing starts.
  OnTraceUpdateCallback onCallGraphUpdate_;
  OnTraceUpdateCallback onSnapshotUpdate_;
  std::unique_ptr<Tree> callGraph_ TARVO_PT_GUARDED_BY(callGraphLock_);
  std::unique_ptr<Tree> snapshot_ TARVO_PT_GUARDED_BY(snapshotLock_);
  std::size_t maxTraceSize_ = kDefaultMaxTraceSize;
  // Last: invalidated first.
  core::WeakFactory<FlowCallstackTracer> weak_{this};
};

// Holds the logger of the debugging facilities and makes call-stack tracers.
class FlowDebugger {
 public:
  void SetLog(const logging::Logger& log);
  std::unique_ptr<FlowCallstackTracer> CreateCallstackTracer(bool enabled) const;

 private:
  logging::Logger log_ = logging::Nop();
};

}  // namespace tarvo::flow::debugging

// The one implementation of Map and what its accessors work on; private to
// the graph library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/events.h"
#include "corelib/graph/internal.h"
#include "corelib/graph/map.h"

namespace tarvo::graph {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using Table = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// What a transaction context carries under this library's key: the map whose
// transaction it is in, the transaction's liveness, and the marks of the
// transactions of other maps it is nested in.
struct TransactionMark {
  std::shared_ptr<const void> map;
  std::shared_ptr<const Liveness> life;
  std::shared_ptr<const TransactionMark> outer;
};

struct AccessorMaker {
  template <Access A>
  static BasicNodeAccessor<A> Node(const Binding& binding, std::shared_ptr<graph::Node> node) {
    return BasicNodeAccessor<A>(binding, std::move(node));
  }
  template <Access A>
  static BasicEdgeAccessor<A> Edge(const Binding& binding, std::shared_ptr<graph::Edge> edge) {
    return BasicEdgeAccessor<A>(binding, std::move(edge));
  }
  template <Access A>
  static BasicMapAccessor<A> Map(const Binding& binding, std::shared_ptr<mapImp> map) {
    return BasicMapAccessor<A>(binding, std::move(map));
  }
};

class mapImp final : public Map, public std::enable_shared_from_this<mapImp> {
 public:
  mapImp();
  ~mapImp() override;

  std::shared_ptr<MapEventQueue> Events(const Context& ctx) override;
  Result<std::string> Hash() override;
  Result<std::string> MarshalJSON() override;
  Status Read(const Context& ctx, const ReadFn& fn) override;
  Status ReadWrite(const Context& ctx, const ReadWriteFn& fn) override;
  void RegisterEdgeConstructor(std::string edgeType, EdgeConstructor constructor,
                               std::vector<EdgeOption> options) override;
  void RegisterNodeConstructor(std::string nodeType, NodeConstructor constructor,
                               std::vector<NodeOption> options) override;
  Status UnmarshalJSON(std::string_view text) override;
  void SetReleasedExternalDataHook(ReleasedExternalDataFn hook) override;

  // The content. Read and changed only by the holder of the token, or by a
  // transaction nested in the holder's.
  Table<std::shared_ptr<Node>> nodes;
  Table<std::shared_ptr<Edge>> edges;

  Result<std::shared_ptr<Node>> constructNode(const std::string& id, const std::string& nodeType,
                                              const DataMap& data, const ExternalDataMap& externalData,
                                              const std::vector<NodeOption>& options);
  Result<std::shared_ptr<Edge>> constructEdge(const std::string& id, const std::string& edgeType,
                                              const DataMap& data, const ExternalDataMap& externalData,
                                              const std::vector<EdgeOption>& options);
  // Deletes the node's edges (each once), then the node.
  Status deleteNodeUnsafe(const Context& ctx, std::string_view id);
  // Unlists the edge from its nodes, removes it from the table, announces it
  // and calls its removal hook.
  void deleteEdgeUnsafe(const Context& ctx, const std::shared_ptr<Edge>& edge);
  // Notes the references of a node or edge that goes as let go of by the
  // transaction ctx carries.
  template <class Object>
  void noteReleased(const Context& ctx, const Object& object) const;
  // The map graph JSON of the content.
  Result<std::string> marshalUnsafe() const;

  // The transaction token: waits until it is free or ctx ends.
  Status takeToken(const Context& ctx);
  void giveToken();

  // Counts the changes of the content: every event but a transaction's
  // start and end is one, and so are the changes that push none. A change
  // of the structure counted here is not in the journal below, which then
  // knows nothing until a search cache is kept again.
  void noteChange() {
    changes_.fetch_add(1, std::memory_order_relaxed);
    structureChanges_.fetch_add(1, std::memory_order_relaxed);
    core::MutexLock lock(searchCacheMu_);
    stopJournal();
  }
  // A change of the structure that the journal records: one of kind for
  // each node given (none for an edge that is not linked).
  void noteStructureChange(StructureChange kind, const Node* first, const Node* second);
  // A change of data only: the structure count stays.
  void noteDataChange() { changes_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t changeCount() const { return changes_.load(std::memory_order_relaxed); }
  std::uint64_t structureChangeCount() const { return structureChanges_.load(std::memory_order_relaxed); }
  // The one value a search keeps with the map, valid while the change count
  // is the one it was kept for.
  std::shared_ptr<const void> searchCache(std::uint64_t changeCount) const;
  // The kept value whatever its count, with that count.
  std::pair<std::uint64_t, std::shared_ptr<const void>> keptSearchCache() const;
  void setSearchCache(std::uint64_t changeCount, std::shared_ptr<const void> value);
  // The journal's changes after the structure count since, in order;
  // nothing when it does not know them all.
  std::optional<std::vector<StructureChangeRecord>> structureChangesSince(std::uint64_t since) const;

  // Events: the details are made only when someone listens.
  void pushEvent(const Context& ctx, std::string_view type);
  void pushEvent(const Context& ctx, std::string_view type, const Node& node);
  void pushEvent(const Context& ctx, std::string_view type, const Edge& edge);

 private:
  struct NodeEntry {
    NodeConstructor constructor;
    std::vector<NodeOption> options;
  };
  struct EdgeEntry {
    EdgeConstructor constructor;
    std::vector<EdgeOption> options;
  };
  struct Listener {
    Context ctx;
    std::shared_ptr<MapEventQueue> queue;
  };

  // This map's mark among the ones ctx carries, or null.
  const TransactionMark* markOf(const Context& ctx) const;
  template <Access A>
  Status transact(const Context& ctx, const std::function<Status(const Context&, BasicMapAccessor<A>)>& fn);
  bool listening() const;
  void deliver(std::shared_ptr<const mapEvent> event);

  // Unique to this map; what its transaction contexts carry.
  const std::shared_ptr<const int> key_;

  core::Mutex releasedHookMu_;
  ReleasedExternalDataFn releasedHook_ TARVO_GUARDED_BY(releasedHookMu_);

  core::Mutex tokenMu_;
  std::condition_variable_any tokenFree_;
  bool tokenHeld_ TARVO_GUARDED_BY(tokenMu_) = false;

  core::SharedMutex nodeRegistryMu_;
  Table<NodeEntry> nodeRegistry_ TARVO_GUARDED_BY(nodeRegistryMu_);
  core::SharedMutex edgeRegistryMu_;
  Table<EdgeEntry> edgeRegistry_ TARVO_GUARDED_BY(edgeRegistryMu_);

  mutable core::Mutex listenersMu_;
  std::vector<Listener> listeners_ TARVO_GUARDED_BY(listenersMu_);

  std::atomic<std::uint64_t> changes_{0};
  std::atomic<std::uint64_t> structureChanges_{0};
  mutable core::Mutex searchCacheMu_;
  std::uint64_t searchCacheFor_ TARVO_GUARDED_BY(searchCacheMu_) = 0;
  std::shared_ptr<const void> searchCache_ TARVO_GUARDED_BY(searchCacheMu_);

  // The journal of structure changes, so that a kept search cache can
  // follow the map instead of being made again: every change after the
  // structure count journalFrom_, while journalOn_. It runs only while a
  // search cache is kept, and stops (empty) at a change it cannot record or
  // past journalCap_ entries, which a new search cache starts again.
  // A node is named by its id and by the address its object had, which
  // the journal never reads: it holds no object, so that a deleted node
  // and what it holds go at once.
  struct JournalEntry {
    StructureChange kind;
    std::uint64_t count;  // the structure count the change made
    const Node* address;
    std::string id;
  };
  void stopJournal() TARVO_REQUIRES(searchCacheMu_) {
    journalOn_ = false;
    journal_.clear();
  }
  bool journalOn_ TARVO_GUARDED_BY(searchCacheMu_) = false;
  std::uint64_t journalFrom_ TARVO_GUARDED_BY(searchCacheMu_) = 0;
  std::size_t journalCap_ TARVO_GUARDED_BY(searchCacheMu_) = 0;
  std::vector<JournalEntry> journal_ TARVO_GUARDED_BY(searchCacheMu_);
};

// Unlists every edge of a table from its end nodes, which it holds as they
// hold it: what a map lets go of must not keep itself alive.
void ReleaseContent(const Table<std::shared_ptr<Edge>>& edges);

// The event details of a node or an edge, made from its JSON form.
Result<NodeEventDetails> createNodeEventDetails(const Node& node);
Result<EdgeEventDetails> createEdgeEventDetails(const Edge& edge);

}  // namespace tarvo::graph

/*
 * Implements the in-memory map: transactions, the building and deletion of nodes and edges,
 * events, and the journal that lets a kept search cache follow the structure. Read and ReadWrite
 * share one path that takes the map's token, binds accessors to a context and a liveness, runs the
 * caller's function and then ends them all. A change reaches pushEvent, which first raises the
 * change counters and updates the journal, and only then makes details for listeners, if there are
 * any. The node and edge tables are guarded by the token, not by a mutex; the registries,
 * listeners, hook and search cache have locks of their own.
 */
#include "corelib/graph/map.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/fatal.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/map_imp.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/logging/ctxlogging.h"

namespace tarvo::graph {

std::shared_ptr<Map> NewMap() { return std::make_shared<mapImp>(); }

// The key counts by its address, not its value. Marks share ownership of it, so a context that
// outlives this map cannot match a later map whose key landed at the same address.
mapImp::mapImp() : key_(std::make_shared<const int>(0)) {
  core::WriterLock lock(edgeRegistryMu_);
  // TRANSFORM is an ordinary registry entry, so a later registration for that type replaces it.
  edgeRegistry_.emplace(std::string(kTransformEdgeType), EdgeEntry{NewTransformEdge, {}});
}

mapImp::~mapImp() { ReleaseContent(edges); }

void ReleaseContent(const Table<std::shared_ptr<Edge>>& edges) {
  for (const auto& entry : edges) {
    const std::shared_ptr<Edge>& edge = entry.second;
    const std::string id = edge->ID();
    // The list holds both ends by shared pointer while they are unlisted. An end is null when the
    // edge is not linked, and a self-loop names its node twice.
    for (const auto& node : {edge->From(Key()), edge->To(Key())}) {
      if (node != nullptr) {
        node->RemoveEdge(Key(), id);
      }
    }
  }
}

// The pointer returned points into a mark that ctx owns, so it must not be used after ctx is gone.
// The walk goes outwards through other maps: in a transaction of map B opened inside one of map A,
// a call on A meets B's mark first and then its own, and so nests instead of waiting for a token
// its own caller holds.
const TransactionMark* mapImp::markOf(const Context& ctx) const {
  const auto top = ctx.value<TransactionMark>();
  for (const TransactionMark* mark = top.get(); mark != nullptr; mark = mark->outer.get()) {
    if (mark->map == key_) {
      return mark;
    }
  }
  return nullptr;
}

Status mapImp::takeToken(const Context& ctx) {
  core::UniqueLock lock(tokenMu_);
  lock.Wait(tokenFree_, ctx.stop_token(), [&]() TARVO_REQUIRES(tokenMu_) { return !tokenHeld_; });
  // The token decides, not the context: a waiter woken just as its context ends still takes a free
  // token, so that the single notification is not lost.
  if (tokenHeld_) {
    return ctx.status();
  }
  tokenHeld_ = true;
  return Ok();
}

void mapImp::giveToken() {
  {
    core::MutexLock lock(tokenMu_);
    tokenHeld_ = false;
  }
  // One token can serve one waiter, so waking one is enough; the mutex is released first so that
  // the waiter does not block on it at once.
  tokenFree_.notify_one();
}

template <Access A>
Status mapImp::transact(const Context& ctx, const std::function<Status(const Context&, BasicMapAccessor<A>)>& fn) {
  const TransactionMark* enclosing = markOf(ctx);
  const bool nested = enclosing != nullptr;
  if (!nested) {
    if (auto taken = takeToken(ctx); !taken) {
      return taken;
    }
  }
  // The transaction's own context and liveness: a nested transaction's end
  // with the one it is nested in (and a context left over from an ended
  // transaction makes one that is dead from the start).
  auto [child, cancel] = WithCancel(ctx);
  auto life = std::make_shared<Liveness>(nested ? enclosing->life : nullptr);
  // Nested transactions write to the outermost one's set, so the hook below gets everything in one
  // call.
  life->released = nested ? enclosing->life->released : std::make_shared<std::set<std::string>>();
  const Context txCtx = WithValue(
      child, std::make_shared<TransactionMark>(TransactionMark{key_, life, ctx.value<TransactionMark>()}));
  // Runs however the function is left. Accessors die and the context ends before the token is
  // given back, so the next holder does not overlap with live accessors of this transaction. As
  // the guard stands before the calls below, the hook and the end event still happen under the
  // token.
  struct End {
    ~End() {
      life->live.store(false, std::memory_order_release);
      cancel();
      if (!nested) {
        map->giveToken();
      }
    }
    mapImp* map;
    std::shared_ptr<Liveness> life;
    CancelFunc cancel;
    bool nested;
  } end{this, life, cancel, nested};

  constexpr bool kWrite = A == Access::kWrite;
  if (kWrite && !nested) {
    // The event carries the caller's context, since txCtx is cancelled as this call returns.
    pushEvent(ctx, kTransactionStartEvent);
  }
  Status result = fn(txCtx, AccessorMaker::Map<A>(Binding{txCtx, life}, shared_from_this()));
  // Does not ask whether fn failed, because nothing is rolled back, nor whether this is a Read,
  // because a nested ReadWrite may have released references inside one.
  if (!nested && !life->released->empty()) {
    ReleasedExternalDataFn hook;
    {
      core::MutexLock lock(releasedHookMu_);
      // Copied out so that the hook runs without this lock and may itself set another hook.
      hook = releasedHook_;
    }
    if (hook) {
      // Still inside the transaction: nothing can name the hashes meanwhile.
      hook(txCtx, AccessorMaker::Map<Access::kRead>(Binding{txCtx, life}, shared_from_this()), *life->released);
    }
  }
  if (kWrite && !nested) {
    pushEvent(ctx, kTransactionEndEvent);
  }
  return result;
}

Status mapImp::Read(const Context& ctx, const ReadFn& fn) { return transact<Access::kRead>(ctx, fn); }

Status mapImp::ReadWrite(const Context& ctx, const ReadWriteFn& fn) { return transact<Access::kWrite>(ctx, fn); }

void mapImp::RegisterEdgeConstructor(std::string edgeType, EdgeConstructor constructor,
                                     std::vector<EdgeOption> options) {
  core::WriterLock lock(edgeRegistryMu_);
  edgeRegistry_.insert_or_assign(std::move(edgeType), EdgeEntry{std::move(constructor), std::move(options)});
}

void mapImp::RegisterNodeConstructor(std::string nodeType, NodeConstructor constructor,
                                     std::vector<NodeOption> options) {
  core::WriterLock lock(nodeRegistryMu_);
  nodeRegistry_.insert_or_assign(std::move(nodeType), NodeEntry{std::move(constructor), std::move(options)});
}

namespace {

// Calls the constructor with a content-change hook that announces the object
// it returns, on the map, as long as both live.
template <class Object, class Constructor, class Option>
Result<std::shared_ptr<Object>> Build(const std::weak_ptr<mapImp>& map, const Constructor& constructor,
                                      const std::vector<Option>& options, const std::string& id,
                                      const std::string& type, const DataMap& data,
                                      const ExternalDataMap& externalData, std::string_view changedEvent) {
  // The hook has to exist before the object does, so it gets an empty cell that is filled after
  // construction; changes made while the constructor runs are therefore not announced. Both
  // pointers are weak, so a hook kept by its object keeps neither that object nor the map alive.
  // The event name is captured as a view and must outlive the hook.
  auto self = std::make_shared<std::weak_ptr<Object>>();
  ContentChangeHook hook = [map, self, changedEvent](const Context& ctx) {
    auto owner = map.lock();
    auto object = self->lock();
    if (owner != nullptr && object != nullptr) {
      owner->pushEvent(ctx, changedEvent, *object);
    }
  };
  auto object = constructor(map, std::move(hook), id, type, data, externalData, options);
  if (object) {
    *self = *object;
  }
  return object;
}

template <class Option>
std::vector<Option> Joined(const std::vector<Option>& first, const std::vector<Option>& then) {
  std::vector<Option> all = first;
  all.insert(all.end(), then.begin(), then.end());
  return all;
}

}  // namespace

Result<std::shared_ptr<Node>> mapImp::constructNode(const std::string& id, const std::string& nodeType,
                                                    const DataMap& data, const ExternalDataMap& externalData,
                                                    const std::vector<NodeOption>& options) {
  // The lock is held while the constructor runs, so a node constructor must not register a node
  // type: the writer would wait for this reader forever. The same holds for edges below.
  core::ReaderLock lock(nodeRegistryMu_);
  if (nodeType.empty()) {
    return Fail("node with no type not allowed");
  }
  auto entry = nodeRegistry_.find(nodeType);
  // An unregistered type is no error: it gets the default constructor with the call's options
  // alone.
  if (entry == nodeRegistry_.end()) {
    return Build<Node>(weak_from_this(), NewDefaultNode, options, id, nodeType, data, externalData,
                       kNodeDataChangedEvent);
  }
  return Build<Node>(weak_from_this(), entry->second.constructor, Joined(entry->second.options, options), id,
                     nodeType, data, externalData, kNodeDataChangedEvent);
}

Result<std::shared_ptr<Edge>> mapImp::constructEdge(const std::string& id, const std::string& edgeType,
                                                    const DataMap& data, const ExternalDataMap& externalData,
                                                    const std::vector<EdgeOption>& options) {
  core::ReaderLock lock(edgeRegistryMu_);
  if (edgeType.empty()) {
    return Fail("edge with no type not allowed");
  }
  auto entry = edgeRegistry_.find(edgeType);
  if (entry == edgeRegistry_.end()) {
    return Build<Edge>(weak_from_this(), NewDefaultEdge, options, id, edgeType, data, externalData,
                       kEdgeDataChangedEvent);
  }
  return Build<Edge>(weak_from_this(), entry->second.constructor, Joined(entry->second.options, options), id,
                     edgeType, data, externalData, kEdgeDataChangedEvent);
}

// The caller must pass a pointer of its own, not a reference to the table's element, which the
// erase would destroy while it is still needed below.
void mapImp::deleteEdgeUnsafe(const Context& ctx, const std::shared_ptr<Edge>& edge) {
  const std::string id = edge->ID();
  if (auto from = edge->From(Key())) {
    from->RemoveEdge(Key(), id);
  }
  if (auto to = edge->To(Key())) {
    to->RemoveEdge(Key(), id);
  }
  // Comparing the pointer as well spares a different edge that is listed under this id.
  if (auto it = edges.find(id); it != edges.end() && it->second == edge) {
    edges.erase(it);
  } else {
    // Held under a key other than its own id (a document may say so).
    std::erase_if(edges, [&](const auto& entry) { return entry.second == edge; });
  }
  // The edge has left the table but is still read here: for its references, for the ends the
  // journal records and for the event's details. Its removal hook comes last.
  noteReleased(ctx, *edge);
  pushEvent(ctx, kEdgeDeletedEvent, *edge);
  edge->OnRemoved(Key(), ctx);
}

Status mapImp::deleteNodeUnsafe(const Context& ctx, std::string_view id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) {
    return Fail(ErrNoSuchNode);
  }
  const std::shared_ptr<Node> node = it->second;
  // Each edge once, a self-loop included.
  std::map<std::string, std::shared_ptr<Edge>> attached;
  // Collected first, because deleting an edge changes the node's own list during the walk. The
  // sorted map also fixes the order of events: for a node with edges x_a_to_b and y_a_to_c, they
  // are deleted in that order, then the node.
  node->Edges(Key(), [&](const std::shared_ptr<Edge>& edge) {
    attached.emplace(edge->ID(), edge);
    return true;
  });
  for (const auto& [edgeID, edge] : attached) {
    deleteEdgeUnsafe(ctx, edge);
  }
  // Looked up again because the edges' events and removal hooks ran in between and may have
  // changed the table, which can invalidate the first iterator.
  if (auto again = nodes.find(id); again != nodes.end() && again->second == node) {
    nodes.erase(again);
  }
  noteReleased(ctx, *node);
  pushEvent(ctx, kNodeDeletedEvent, *node);
  node->OnRemoved(Key(), ctx);
  return Ok();
}

template <class Object>
void mapImp::noteReleased(const Context& ctx, const Object& object) const {
  const TransactionMark* mark = markOf(ctx);
  // Outside a transaction of this map there is no set to note in and no end at which the hook
  // would run.
  if (mark == nullptr) {
    return;
  }
  object.ExternalData(Key(), [&](const std::string&, const std::shared_ptr<const ExternalData>& reference) {
    NoteReleased(*mark->life, reference);
    return true;
  });
}

void mapImp::SetReleasedExternalDataHook(ReleasedExternalDataFn hook) {
  core::MutexLock lock(releasedHookMu_);
  releasedHook_ = std::move(hook);
}

std::shared_ptr<MapEventQueue> mapImp::Events(const Context& ctx) {
  if (markOf(ctx) != nullptr) {
    core::Fatal("don't attempt to read map events inside a transaction");
  }
  // Held from the check to the insertion, so two calls with one context cannot both pass. A
  // listener whose context has ended stays listed until the next delivery, and until then its
  // context still counts as used.
  core::MutexLock lock(listenersMu_);
  for (const auto& listener : listeners_) {
    // A context is known by its cancellation state.
    if (listener.ctx.stop_token() == ctx.stop_token()) {
      core::Fatal("don't reuse context when listening to map events");
    }
  }
  auto queue = std::make_shared<MapEventQueue>(kListenerQueueCapacity);
  queue->bind(ctx);
  listeners_.push_back(Listener{ctx, queue});
  return queue;
}

// Only a shortcut that saves making details; deliver takes the lock again and goes by the list as
// it is then.
bool mapImp::listening() const {
  core::MutexLock lock(listenersMu_);
  return !listeners_.empty();
}

void mapImp::deliver(std::shared_ptr<const mapEvent> event) {
  // One lock around the whole round gives the listeners the same order of events.
  core::MutexLock lock(listenersMu_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->ctx.done()) {
      it->queue->close_discarding();
      it = listeners_.erase(it);
      continue;
    }
    // Never waits: a listener too far behind is dropped, the others go on.
    if (!it->queue->try_send(event)) {
      // A send also fails on a queue that is closed already; only one that is full is logged and
      // closed here, keeping what it holds.
      if (!it->queue->closed()) {
        logging::Extract(it->ctx).error("map event listener fell behind; its event queue is closed",
                                        {{"capacity", static_cast<std::int64_t>(kListenerQueueCapacity)}});
        it->queue->close();
      }
      it = listeners_.erase(it);
      continue;
    }
    ++it;
  }
}

// The count meant is the structure count, which setSearchCache compares it with, so a change of
// data alone leaves the value valid.
std::shared_ptr<const void> mapImp::searchCache(std::uint64_t changeCount) const {
  core::MutexLock lock(searchCacheMu_);
  return searchCacheFor_ == changeCount ? searchCache_ : nullptr;
}

std::pair<std::uint64_t, std::shared_ptr<const void>> mapImp::keptSearchCache() const {
  core::MutexLock lock(searchCacheMu_);
  return {searchCacheFor_, searchCache_};
}

void mapImp::setSearchCache(std::uint64_t changeCount, std::shared_ptr<const void> value) {
  core::MutexLock lock(searchCacheMu_);
  searchCacheFor_ = changeCount;
  searchCache_ = std::move(value);
  // The journal goes on from the new value's count, or starts there: only
  // when nothing changed since that count (a TRANSFORM matrix may be set
  // by a task outside the transaction), so that it misses no change.
  if (searchCache_ == nullptr || structureChangeCount() != changeCount) {
    stopJournal();
    return;
  }
  // With journalFrom_ at 5 and entries 6, 7 and 8, a value kept for 8 drops all three, and the
  // journal goes on from 8.
  if (journalOn_ && journalFrom_ <= changeCount) {
    std::erase_if(journal_, [&](const JournalEntry& entry) { return entry.count <= changeCount; });
  } else {
    journal_.clear();
  }
  journalOn_ = true;
  journalFrom_ = changeCount;
  // A map of 8000 nodes gets room for 1024 + 1000 = 2024 entries; the cap stays until the next
  // value is set.
  journalCap_ = 1024 + nodes.size() / 8;
}

void mapImp::noteStructureChange(StructureChange kind, const Node* first, const Node* second) {
  changes_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old count, so one is added to get the count this change made. Both ends
  // of an edge are recorded under that one count.
  const std::uint64_t count = structureChanges_.fetch_add(1, std::memory_order_relaxed) + 1;
  core::MutexLock lock(searchCacheMu_);
  if (!journalOn_) {
    return;
  }
  for (const Node* node : {first, second}) {
    if (node == nullptr) {
      continue;
    }
    // A full journal is dropped whole, even between the two ends of an edge, since a partial one
    // would pass for complete.
    if (journal_.size() >= journalCap_) {
      stopJournal();
      return;
    }
    journal_.push_back(JournalEntry{kind, count, node, node->ID()});
  }
}

std::optional<std::vector<StructureChangeRecord>> mapImp::structureChangesSince(std::uint64_t since) const {
  core::MutexLock lock(searchCacheMu_);
  // No value means the changes are unknown, while an empty list means there were none. With
  // journalFrom_ 10 and entries 11, 12 and 12, asking since 11 gives the last two, since 12 gives
  // an empty list and since 9 gives no value.
  if (!journalOn_ || since < journalFrom_ || since > structureChangeCount()) {
    return std::nullopt;
  }
  std::vector<StructureChangeRecord> changes;
  for (const JournalEntry& entry : journal_) {
    if (entry.count > since) {
      changes.push_back({entry.kind, entry.address, entry.id});
    }
  }
  return changes;
}

void mapImp::pushEvent(const Context& ctx, std::string_view type) {
  // The start and end of a transaction change no content. Other events without an object count as
  // a structure change the journal cannot describe, which stops it.
  if (type != kTransactionStartEvent && type != kTransactionEndEvent) {
    noteChange();
  }
  if (!listening()) {
    return;
  }
  deliver(std::make_shared<const mapEvent>(ctx, std::string(type), EventDetails()));
}

void mapImp::pushEvent(const Context& ctx, std::string_view type, const Node& node) {
  if (type == kNodeDataChangedEvent) {
    noteDataChange();
  } else if (type == kNodeDeletedEvent) {
    noteStructureChange(StructureChange::kNodeDeleted, &node, nullptr);
  } else if (type == kNodeAddedEvent) {
    noteStructureChange(StructureChange::kNodeAdded, &node, nullptr);
  } else {
    noteChange();
  }
  if (!listening()) {
    return;  // details cost a write and a read of the node: only for listeners
  }
  // Failing to make the details does not stop the event: listeners get the error text in their
  // place.
  auto details = createNodeEventDetails(node);
  deliver(std::make_shared<const mapEvent>(
      ctx, std::string(type),
      details ? EventDetails(std::move(*details))
              : EventDetails("failed to create node event details; err: " + details.error().what())));
}

void mapImp::pushEvent(const Context& ctx, std::string_view type, const Edge& edge) {
  // A TRANSFORM edge's data is its matrix, which places its nodes: a change
  // of the structure a search sees.
  if (type == kEdgeDataChangedEvent && edge.Type() != kTransformEdgeType) {
    noteDataChange();
  } else if (type == kEdgeAddedEvent || type == kEdgeDeletedEvent || type == kEdgeDataChangedEvent) {
    // The edge names both its nodes, also once deleted.
    noteStructureChange(StructureChange::kEdgesChanged, edge.From(Key()).get(), edge.To(Key()).get());
  } else {
    noteChange();
  }
  if (!listening()) {
    return;
  }
  auto details = createEdgeEventDetails(edge);
  deliver(std::make_shared<const mapEvent>(
      ctx, std::string(type),
      details ? EventDetails(std::move(*details))
              : EventDetails("failed to create edge event details; err: " + details.error().what())));
}

}  // namespace tarvo::graph

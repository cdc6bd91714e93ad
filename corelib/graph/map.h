// The map graph: the in-memory typed property graph of every map the agent
// holds.
//
// Nodes and edges are addressed by string ids; each has a type, a data map
// and named external-data references (objects.h). Every read and change runs
// inside a transaction of the map (Read, ReadWrite) through the accessors it
// hands out (accessors.h); every change is announced to the map's listeners
// (Events, events.h); the whole graph has one JSON form and a content hash.
//
// Transactions. A map has one token, held by at most one outermost
// transaction at a time, readers included. A call whose context carries this
// map's transaction (a context handed to a transaction's function, or one
// made from it) is nested: it takes no token, waits for nothing, pushes no
// start or end event and may change the map even inside a Read. A call that
// waits for the token returns its context's error, without running its
// function, when the context ends first. An outermost ReadWrite pushes
// "maps.TransactionStartEvent" before its function and
// "maps.TransactionEndEvent" after it, also when the function failed, whose
// error it returns unchanged. Nothing is rolled back. When a transaction
// returns, its accessors are dead and its context ends. The transaction's
// context must stay with the task that runs the function.
//
// MarshalJSON, UnmarshalJSON and Hash take the token themselves and must not
// be called inside a transaction of the same map; inside one, the accessor's
// MarshalJSON serves. The map starts no task: everything runs on its callers'.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/events.h"
#include "corelib/graph/objects.h"

namespace tarvo::graph {

class Map {
 public:
  using ReadFn = std::function<Status(const Context& ctx, MapReadAccessor map)>;
  using ReadWriteFn = std::function<Status(const Context& ctx, MapAccessor map)>;

  virtual ~Map() = default;

  // A new listener's queue: every event pushed from now on, in push order,
  // until ctx ends (the queue then closes and drops what it holds). A
  // listener that falls kListenerQueueCapacity events behind is dropped: its
  // queue is closed after what it holds, with an error log. A listener that
  // serves its queue (Channel::serve) is handed each event on the pushing
  // task, under the map's listener lock: its consumer only hands the event
  // on and never calls the map. Calling it with a context inside a
  // transaction of this map, or twice with one context (one cancellation
  // state), stops the program.
  virtual std::shared_ptr<MapEventQueue> Events(const Context& ctx) = 0;
  // The MD5 of the map graph JSON written, read into a fresh map and written
  // again: it depends only on ids, types, data, external data and links.
  virtual Result<std::string> Hash() = 0;
  // The map graph JSON: {"nodes": {...}, "edges": {...}}, members of tables
  // sorted, empty tables left out. Fails, naming the node or edge, for data
  // without a JSON form (NaN, infinities).
  virtual Result<std::string> MarshalJSON() = 0;
  virtual Status Read(const Context& ctx, const ReadFn& fn) = 0;
  virtual Status ReadWrite(const Context& ctx, const ReadWriteFn& fn) = 0;
  // Edges (nodes) of the type are built by the constructor from now on, with
  // the options before those of each call; a later registration replaces it.
  virtual void RegisterEdgeConstructor(std::string edgeType, EdgeConstructor constructor,
                                       std::vector<EdgeOption> options) = 0;
  virtual void RegisterNodeConstructor(std::string nodeType, NodeConstructor constructor,
                                       std::vector<NodeOption> options) = 0;
  // Replaces the content with the document's, built through this map's
  // constructors; pushes no event. A failure leaves the content as it was.
  virtual Status UnmarshalJSON(std::string_view text) = 0;
  // Called at the end of every outermost transaction whose changes let go of
  // external-data references (one replaced or removed through an accessor,
  // a node or edge deleted, the map cleared), still inside it, with the
  // hashes those references named; some may be named still, by other nodes
  // or edges or again. What owns the referenced bytes removes the ones
  // nothing names any more. The hook must not end the transaction's
  // context or keep the accessor; a later call replaces it.
  using ReleasedExternalDataFn =
      std::function<void(const Context& ctx, MapReadAccessor map, const std::set<std::string>& hashes)>;
  virtual void SetReleasedExternalDataHook(ReleasedExternalDataFn hook) = 0;
};

// An empty map: unregistered node types are built by NewDefaultNode, edges of
// type "TRANSFORM" by NewTransformEdge and other edges by NewDefaultEdge.
std::shared_ptr<Map> NewMap();

}  // namespace tarvo::graph

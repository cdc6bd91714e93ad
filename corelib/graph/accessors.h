// Accessors: the transaction-bound views through which a map graph is read
// and changed.
//
// Map::Read hands its function a MapReadAccessor, Map::ReadWrite a
// MapAccessor. Every node or edge they hand out is a node or edge accessor
// of the same kind (read or write), and every collection is a lazy iterator
// of them (iter.h). An accessor is a small value (the transaction's context,
// its liveness and the viewed object); two accessors of one node behave
// identically.
//
// An accessor is live while the transaction that handed it out runs. Using
// one after that is a programming error: every operation first checks the
// transaction's liveness and stops the program with the message of its kind,
// for example "illegal use of node accessor: outside transaction". Sequences
// check when they are made and again when they are run.
//
// Data values are handed out as copies (GetData) or as references that live
// for one visitor call (Data); a value changes only through SetData, which
// announces the change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/iter.h"
#include "corelib/graph/objects.h"

namespace tarvo::graph {

enum class Access : std::uint8_t { kRead, kWrite };

struct Liveness;
class mapImp;
struct AccessorMaker;

// What binds an accessor to its transaction.
struct Binding {
  Context ctx;
  std::shared_ptr<const Liveness> life;
};

// The lazy walk over an object's data or external data; the visitor returns
// false to stop.
class DataIter {
 public:
  explicit DataIter(std::function<void(const DataVisitor&)> run) : run_(std::move(run)) {}
  void Run(const DataVisitor& visit) const { run_(visit); }

 private:
  std::function<void(const DataVisitor&)> run_;
};
class ExternalDataIter {
 public:
  explicit ExternalDataIter(std::function<void(const ExternalDataVisitor&)> run) : run_(std::move(run)) {}
  void Run(const ExternalDataVisitor& visit) const { run_(visit); }

 private:
  std::function<void(const ExternalDataVisitor&)> run_;
};

template <Access A>
class BasicNodeAccessor;
template <Access A>
class BasicEdgeAccessor;
template <Access A>
class BasicMapAccessor;

using NodeAccessor = BasicNodeAccessor<Access::kWrite>;
using NodeReadAccessor = BasicNodeAccessor<Access::kRead>;
using EdgeAccessor = BasicEdgeAccessor<Access::kWrite>;
using EdgeReadAccessor = BasicEdgeAccessor<Access::kRead>;
using MapAccessor = BasicMapAccessor<Access::kWrite>;
using MapReadAccessor = BasicMapAccessor<Access::kRead>;

using NodeIter = Iter<NodeAccessor>;
using NodeReadIter = Iter<NodeReadAccessor>;
using EdgeIter = Iter<EdgeAccessor>;
using EdgeReadIter = Iter<EdgeReadAccessor>;

// A NodeReadIter over the list, first to last.
NodeReadIter NodeReadAccessorsToIter(std::vector<NodeReadAccessor> nodes);

template <Access A>
class BasicNodeAccessor {
 public:
  static constexpr bool kIsNode = true;

  DataIter Data() const;
  // Every edge of the node; those leaving it; those entering it. An edge from
  // the node to itself is in all three, once.
  Iter<BasicEdgeAccessor<A>> Edges() const;
  Iter<BasicEdgeAccessor<A>> EdgesIn() const;
  Iter<BasicEdgeAccessor<A>> EdgesOut() const;
  ExternalDataIter ExternalData() const;
  // ErrNoSuchData for a key the node lacks.
  Result<nlohmann::json> GetData(std::string_view key) const;
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(std::string_view key) const;
  std::string ID() const;
  // The node object itself, for the operations of its own class.
  std::shared_ptr<Node> Raw() const;
  BasicNodeAccessor<Access::kRead> Read() const
    requires(A == Access::kWrite);
  // The node's own SetData with the transaction's context; its error as it is.
  Status SetData(std::string_view key, const nlohmann::json& value) const
    requires(A == Access::kWrite);
  Status SetExternalData(std::string_view key, std::shared_ptr<const graph::ExternalData> reference) const
    requires(A == Access::kWrite);
  std::string Type() const;
  // The node's record, as the node writes it.
  Result<std::string> MarshalJSON() const;

 private:
  friend struct AccessorMaker;
  template <class>
  friend class Iter;
  BasicNodeAccessor(Binding binding, std::shared_ptr<Node> node)
      : binding_(std::move(binding)), node_(std::move(node)) {}
  void check() const;
  Iter<BasicEdgeAccessor<A>> edges(int direction) const;
  bool hasData(std::string_view key) const;
  bool dataEquals(std::string_view key, const nlohmann::json& value) const;

  Binding binding_;
  std::shared_ptr<Node> node_;
};

template <Access A>
class BasicEdgeAccessor {
 public:
  static constexpr bool kIsNode = false;
  using NodeAccessorType = BasicNodeAccessor<A>;

  DataIter Data() const;
  ExternalDataIter ExternalData() const;
  BasicNodeAccessor<A> From() const;
  Result<nlohmann::json> GetData(std::string_view key) const;
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(std::string_view key) const;
  std::string ID() const;
  std::shared_ptr<Edge> Raw() const;
  BasicEdgeAccessor<Access::kRead> Read() const
    requires(A == Access::kWrite);
  Status SetData(std::string_view key, const nlohmann::json& value) const
    requires(A == Access::kWrite);
  Status SetExternalData(std::string_view key, std::shared_ptr<const graph::ExternalData> reference) const
    requires(A == Access::kWrite);
  BasicNodeAccessor<A> To() const;
  std::string Type() const;
  Result<std::string> MarshalJSON() const;

 private:
  friend struct AccessorMaker;
  template <class>
  friend class Iter;
  BasicEdgeAccessor(Binding binding, std::shared_ptr<Edge> edge)
      : binding_(std::move(binding)), edge_(std::move(edge)) {}
  void check() const;
  bool hasData(std::string_view key) const;
  bool dataEquals(std::string_view key, const nlohmann::json& value) const;

  Binding binding_;
  std::shared_ptr<Edge> edge_;
};

// An addition's outcome: the new object's accessor with no error, or, when
// the id is taken, the existing object's accessor together with ErrExists
// (callers go on with it), or no accessor and the error. A pair, because a
// failure carries the accessor its caller uses.
template <class T>
using Added = std::pair<std::optional<T>, Status>;

// The changes of a map's structure that a search's index can follow: a node
// added, a node deleted, a node whose edges changed (an edge added or
// deleted, or a TRANSFORM edge's matrix).
enum class StructureChange : std::uint8_t { kNodeAdded, kNodeDeleted, kEdgesChanged };
// A change with the node it concerns: its id, and the address of the object
// as it was then, only to be compared (the object may be gone, and a later
// object may have its address).
struct StructureChangeRecord {
  StructureChange change;
  const Node* node;
  std::string id;
};

// What WalkStructure hands out: a node with the id the map keys it by, and
// one of its edges with the edge's two end nodes.
using StructureNodeVisitor = std::function<void(const std::string& id, const Node& node)>;
using StructureEdgeVisitor = std::function<void(const Edge& edge, const Node* from, const Node* to)>;

template <Access A>
class BasicMapAccessor {
 public:
  // An edge between two existing nodes under the default id: the type, "_",
  // the from id, "_to_" and the to id. A missing end node fails with
  // ErrNoSuchNode under "unable to find from node" or "unable to find to node".
  Added<EdgeAccessor> AddNewEdge(std::string_view fromID, std::string_view toID, const std::string& edgeType,
                                 const DataMap& data, const ExternalDataMap& externalData,
                                 const std::vector<EdgeOption>& options) const
    requires(A == Access::kWrite);
  // As AddNewEdge under the caller's id; an empty id fails with "invalid edge id".
  Added<EdgeAccessor> AddNewEdgeWithID(std::string_view fromID, std::string_view toID, const std::string& edgeID,
                                       const std::string& edgeType, const DataMap& data,
                                       const ExternalDataMap& externalData,
                                       const std::vector<EdgeOption>& options) const
    requires(A == Access::kWrite);
  // A node built through the constructor registered for its type; an empty
  // type fails with "node with no type not allowed".
  Added<NodeAccessor> AddNewNode(const std::string& id, const std::string& nodeType, const DataMap& data,
                                 const ExternalDataMap& externalData, const std::vector<NodeOption>& options) const
    requires(A == Access::kWrite);
  // Deletes every node with its edges, then announces the clearing.
  void Clear() const
    requires(A == Access::kWrite);
  Status DeleteEdge(std::string_view id) const
    requires(A == Access::kWrite);
  // Deletes the node's edges, then the node.
  Status DeleteNode(std::string_view id) const
    requires(A == Access::kWrite);
  Iter<BasicEdgeAccessor<A>> Edges() const;
  // Adds the node when it is missing; merges the data and external data into
  // an existing node of the same type (errors of the merge are ignored); an
  // existing node of another type fails with "node type mismatch: ...".
  Result<NodeAccessor> EnsureNode(const std::string& id, const std::string& nodeType, const DataMap& data,
                                  const ExternalDataMap& externalData, const std::vector<NodeOption>& options) const
    requires(A == Access::kWrite);
  // The edge under the default id of the three arguments; ErrNoSuchEdge.
  Result<BasicEdgeAccessor<A>> GetEdge(std::string_view fromID, std::string_view toID,
                                       std::string_view edgeType) const;
  Result<BasicEdgeAccessor<A>> GetEdgeByID(std::string_view id) const;
  // A copy of the map-information node's data; ErrNoSuchNode without one.
  Result<DataMap> GetMapInfo() const;
  Result<BasicNodeAccessor<A>> GetNode(std::string_view id) const;
  // The map graph JSON of the content as it is now.
  Result<std::string> MarshalJSON() const;
  // Every node; the walk tolerates the visitor's changes: a node deleted
  // before it is reached is not visited, none is visited twice.
  Iter<BasicNodeAccessor<A>> Nodes() const;
  std::size_t NumEdges() const;
  std::size_t NumNodes() const;
  // Counts the map's changes: while it stays the same, so does the content.
  std::uint64_t ChangeCount() const;
  // Counts the changes of the map's structure: nodes and edges added,
  // removed or replaced, and the data of TRANSFORM edges (their matrices).
  // Data changes of nodes and of other edges leave it as it is.
  std::uint64_t StructureChangeCount() const;
  // One value a search may keep with the map between transactions, for as
  // long as the count it was kept for (a change count of the caller's
  // choice) is the one given: the value kept for this count, else null.
  // Keeping a value replaces the earlier one.
  std::shared_ptr<const void> SearchCache(std::uint64_t changeCount) const;
  void KeepSearchCache(std::uint64_t changeCount, std::shared_ptr<const void> value) const;
  // The stored objects themselves, for a search that indexes the whole map
  // at once without an accessor per object: every node once, in no fixed
  // order, each followed by its edges in the order of the node's own edge
  // walk (the order of Edges) with their end nodes. The visitors must change
  // nothing. The objects and the id text are the map's own: they stay valid
  // while StructureChangeCount stays the same.
  void WalkStructure(const StructureNodeVisitor& node, const StructureEdgeVisitor& edge) const;
  // The edges of one stored node, as WalkStructure walks them.
  void WalkEdgesOf(const Node& node, const StructureEdgeVisitor& edge) const;
  // The node stored under the id, with the id text as the map keys it (both
  // valid while StructureChangeCount stays the same); nulls without one.
  std::pair<const std::string*, const Node*> StoredNode(std::string_view id) const;
  // The value kept by KeepSearchCache whatever its count, with that count.
  std::pair<std::uint64_t, std::shared_ptr<const void>> KeptSearchCache() const;
  // The structure changes after the structure count since, in the order
  // they were made, each node as often as it changed, while a search cache
  // is kept and up to a bound (a few more than an eighth of the nodes):
  // nothing when the map cannot tell them all (it had no search cache
  // meanwhile, too many changes, or a change of another kind: a node
  // replaced, the map read from JSON or cleared).
  std::optional<std::vector<StructureChangeRecord>> StructureChangesSince(std::uint64_t since) const;
  MapReadAccessor Read() const
    requires(A == Access::kWrite);
  // A raw object as an accessor of this transaction; it is not looked up.
  EdgeAccessor SanitiseEdge(std::shared_ptr<Edge> edge) const
    requires(A == Access::kWrite);
  NodeAccessor SanitiseNode(std::shared_ptr<Node> node) const
    requires(A == Access::kWrite);
  // Stores a new map-information node ("Node_MapInfo", "MAP_INFO") with the
  // data in place of any earlier one, without an event.
  void SetMapInfo(const DataMap& data) const
    requires(A == Access::kWrite);

 private:
  friend struct AccessorMaker;
  BasicMapAccessor(Binding binding, std::shared_ptr<mapImp> map)
      : binding_(std::move(binding)), map_(std::move(map)) {}
  void check() const;

  Binding binding_;
  std::shared_ptr<mapImp> map_;
};

inline constexpr std::string_view kMapInfoNodeID = "Node_MapInfo";
inline constexpr std::string_view kMapInfoNodeType = "MAP_INFO";

extern template class BasicNodeAccessor<Access::kRead>;
extern template class BasicNodeAccessor<Access::kWrite>;
extern template class BasicEdgeAccessor<Access::kRead>;
extern template class BasicEdgeAccessor<Access::kWrite>;
extern template class BasicMapAccessor<Access::kRead>;
extern template class BasicMapAccessor<Access::kWrite>;

}  // namespace tarvo::graph

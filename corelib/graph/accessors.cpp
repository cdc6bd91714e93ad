/*
 * Carries out reads and changes of a map graph on behalf of one transaction. Accessors pair a
 * binding (context and liveness) with a shared pointer to a node, an edge or the map, and their
 * methods check the liveness before they touch the object. The map accessor finds objects in the
 * node and edge tables and wraps them with its own binding, so what it hands out expires together
 * with it. Additions go from lookup to construction, then into the table and the end nodes, and
 * only then to the event and the OnAdded hook. Sequences are closures that hold the binding and
 * the object and check the liveness again when they run.
 */
#include "corelib/graph/accessors.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/fatal.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/internal.h"
#include "corelib/graph/map_imp.h"

namespace tarvo::graph {

namespace iter_detail {

void BrokenSource(std::string_view what) {
  core::Fatal(std::string("illegal iterator source: it ").append(what));
}

// Copies the value into shared storage, so the result does not depend on how long the caller's
// argument lives.
std::shared_ptr<const nlohmann::json> Hold(const nlohmann::json& value) {
  return std::make_shared<const nlohmann::json>(value);
}

}  // namespace iter_detail

namespace {

// The direction tests in edges() compare only with kOut and kIn, so kAll lets an edge through by
// matching neither.
constexpr int kAll = 0;
constexpr int kOut = 1;
constexpr int kIn = 2;

// The liveness is shared by pointer among the accessors and sequences of a transaction, so they
// expire together, whatever copies of them still exist.
void assertAccessorContext(const Binding& binding, const char* message) {
  if (!binding.life->alive()) {
    StopOutsideTransaction(message);
  }
}

// Sets the reference of a node or edge; the one it replaces, when the set
// takes and names other bytes, is noted as let go of by the transaction.
template <class Object>
Status ReplaceReference(const Binding& binding, Object& object, std::string_view key,
                        std::shared_ptr<const ExternalData> reference) {
  // Read before the set, which overwrites it. A failed lookup or a null reference means there is
  // nothing to let go of.
  auto before = object.GetExternalData(Key(), key);
  // The hash has to be taken here, because the next statement moves the reference away and leaves
  // the pointer null.
  const std::string hash = reference != nullptr ? reference->Hash() : std::string();
  auto set = object.SetExternalData(Key(), binding.ctx, key, std::move(reference));
  // The old reference is noted only after a successful set; after a failed one the object still
  // uses it. When old and new hashes agree, the bytes are still referred to and must not be noted
  // as released.
  if (set && before && *before != nullptr && (*before)->Hash() != hash) {
    NoteReleased(*binding.life, *before);
  }
  return set;
}

// The messages are string literals with static storage, so the sequences below may keep the bare
// pointer for as long as they like.
template <Access A>
constexpr const char* kNodeMessage = A == Access::kWrite ? "illegal use of node accessor"
                                                         : "illegal use of node read accessor";
template <Access A>
constexpr const char* kEdgeMessage = A == Access::kWrite ? "illegal use of edge accessor"
                                                         : "illegal use of edge read accessor";
template <Access A>
constexpr const char* kMapMessage = A == Access::kWrite ? "illegal use of map accessor"
                                                        : "illegal use of map read accessor";

// Same kind and same content: null equals null, booleans and strings by
// value, integers with integers and doubles with doubles, containers member
// by member under the same rule.
bool SameValue(const nlohmann::json& a, const nlohmann::json& b) {
  // The library stores signed and unsigned integers as two types, and is_number_integer is true
  // for both. Folding them into one kind lets a signed 5 equal an unsigned 5, while 1 and 1.0 stay
  // different kinds.
  auto kind = [](const nlohmann::json& v) {
    return v.is_number_integer() ? nlohmann::json::value_t::number_integer : v.type();
  };
  // Needed because the library's own comparison converts between number types and would call 1 and
  // 1.0 equal.
  if (kind(a) != kind(b)) {
    return false;
  }
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      // With equal sizes, finding each key of a in b is enough to show that the key sets are the
      // same; without this test {"x":1} would equal {"x":1,"y":2}.
      if (a.size() != b.size()) {
        return false;
      }
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !SameValue(*it, *other)) {
          return false;
        }
      }
      return true;
    }
    case nlohmann::json::value_t::array:
      // Elements go through SameValue rather than the library's array comparison, so [1] and [1.0]
      // differ at depth too. The four-iterator form also returns false for arrays of different
      // length.
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameValue);
    default:
      return a == b;
  }
}

template <class Object>
DataIter DataOf(const Binding& binding, std::shared_ptr<Object> object, const char* message) {
  // The closure shares ownership of the object, so the sequence may outlive the accessor it came
  // from. It does not outlive the transaction: the check comes first on each run, before the
  // object is read.
  return DataIter([binding, object = std::move(object), message](const DataVisitor& visit) {
    assertAccessorContext(binding, message);
    object->Data(Key(), visit);
  });
}

template <class Object>
ExternalDataIter ExternalDataOf(const Binding& binding, std::shared_ptr<Object> object, const char* message) {
  return ExternalDataIter([binding, object = std::move(object), message](const ExternalDataVisitor& visit) {
    assertAccessorContext(binding, message);
    object->ExternalData(Key(), visit);
  });
}

}  // namespace

// The list is moved into shared const storage, so copies of the iterator walk one list instead of
// copying it. The walk checks no transaction itself; an expired accessor in the list stops the
// program only when it is used.
NodeReadIter NodeReadAccessorsToIter(std::vector<NodeReadAccessor> nodes) {
  auto held = std::make_shared<const std::vector<NodeReadAccessor>>(std::move(nodes));
  return NodeReadIter([held](const NodeReadIter::Visitor& visit) {
    for (const auto& node : *held) {
      if (!visit(node)) {
        return;
      }
    }
  });
}

// Node accessors.

template <Access A>
void BasicNodeAccessor<A>::check() const {
  assertAccessorContext(binding_, kNodeMessage<A>);
}

template <Access A>
DataIter BasicNodeAccessor<A>::Data() const {
  check();
  return DataOf(binding_, node_, kNodeMessage<A>);
}

// The shared body of Edges, EdgesIn and EdgesOut. Direction is fixed when the sequence is made,
// but edges are read and filtered when it runs, so a run sees the edges the node has at that time.
// For a node n with edges a to n and n to b, kIn passes the first, kOut the second and kAll both.
template <Access A>
Iter<BasicEdgeAccessor<A>> BasicNodeAccessor<A>::edges(int direction) const {
  check();
  return Iter<BasicEdgeAccessor<A>>(
      [binding = binding_, node = node_, direction](const typename Iter<BasicEdgeAccessor<A>>::Visitor& visit) {
        assertAccessorContext(binding, kNodeMessage<A>);
        node->Edges(Key(), [&](const std::shared_ptr<Edge>& edge) {
          // By object, not by id: an edge from the node to itself passes both.
          if ((direction == kOut && edge->From(Key()) != node) || (direction == kIn && edge->To(Key()) != node)) {
            // Returning true skips this edge and goes on; false would end the whole walk at the
            // first edge of the other direction.
            return true;
          }
          return visit(AccessorMaker::Edge<A>(binding, edge));
        });
      });
}

template <Access A>
Iter<BasicEdgeAccessor<A>> BasicNodeAccessor<A>::Edges() const {
  return edges(kAll);
}
template <Access A>
Iter<BasicEdgeAccessor<A>> BasicNodeAccessor<A>::EdgesIn() const {
  return edges(kIn);
}
template <Access A>
Iter<BasicEdgeAccessor<A>> BasicNodeAccessor<A>::EdgesOut() const {
  return edges(kOut);
}

template <Access A>
ExternalDataIter BasicNodeAccessor<A>::ExternalData() const {
  check();
  return ExternalDataOf(binding_, node_, kNodeMessage<A>);
}

template <Access A>
Result<nlohmann::json> BasicNodeAccessor<A>::GetData(std::string_view key) const {
  check();
  return node_->GetData(Key(), key);
}

template <Access A>
Result<std::shared_ptr<const ExternalData>> BasicNodeAccessor<A>::GetExternalData(std::string_view key) const {
  check();
  return node_->GetExternalData(Key(), key);
}

template <Access A>
std::string BasicNodeAccessor<A>::ID() const {
  check();
  return node_->ID();
}

template <Access A>
std::shared_ptr<Node> BasicNodeAccessor<A>::Raw() const {
  check();
  return node_;
}

template <Access A>
BasicNodeAccessor<Access::kRead> BasicNodeAccessor<A>::Read() const
  requires(A == Access::kWrite)
{
  check();
  // Narrows the access without copying the node: the read accessor sees later writes made through
  // this one and expires with the same transaction.
  return AccessorMaker::Node<Access::kRead>(binding_, node_);
}

template <Access A>
Status BasicNodeAccessor<A>::SetData(std::string_view key, const nlohmann::json& value) const
  requires(A == Access::kWrite)
{
  check();
  return node_->SetData(Key(), binding_.ctx, key, value);
}

template <Access A>
Status BasicNodeAccessor<A>::SetExternalData(std::string_view key,
                                             std::shared_ptr<const graph::ExternalData> reference) const
  requires(A == Access::kWrite)
{
  check();
  return ReplaceReference(binding_, *node_, key, std::move(reference));
}

template <Access A>
std::string BasicNodeAccessor<A>::Type() const {
  check();
  return node_->Type();
}

template <Access A>
Result<std::string> BasicNodeAccessor<A>::MarshalJSON() const {
  check();
  return node_->MarshalJSON();
}

template <Access A>
bool BasicNodeAccessor<A>::hasData(std::string_view key) const {
  // Goes through GetData, so the liveness check applies here as well, and any error counts as not
  // having the key.
  return GetData(key).has_value();
}

// A key the node lacks equals nothing, not even null: a stored null matches a null value, a
// missing key does not.
template <Access A>
bool BasicNodeAccessor<A>::dataEquals(std::string_view key, const nlohmann::json& value) const {
  auto got = GetData(key);
  return got && SameValue(*got, value);
}

// Edge accessors.

template <Access A>
void BasicEdgeAccessor<A>::check() const {
  assertAccessorContext(binding_, kEdgeMessage<A>);
}

template <Access A>
DataIter BasicEdgeAccessor<A>::Data() const {
  check();
  return DataOf(binding_, edge_, kEdgeMessage<A>);
}

template <Access A>
ExternalDataIter BasicEdgeAccessor<A>::ExternalData() const {
  check();
  return ExternalDataOf(binding_, edge_, kEdgeMessage<A>);
}

template <Access A>
BasicNodeAccessor<A> BasicEdgeAccessor<A>::From() const {
  check();
  return AccessorMaker::Node<A>(binding_, edge_->From(Key()));
}

template <Access A>
BasicNodeAccessor<A> BasicEdgeAccessor<A>::To() const {
  check();
  return AccessorMaker::Node<A>(binding_, edge_->To(Key()));
}

template <Access A>
Result<nlohmann::json> BasicEdgeAccessor<A>::GetData(std::string_view key) const {
  check();
  return edge_->GetData(Key(), key);
}

template <Access A>
Result<std::shared_ptr<const ExternalData>> BasicEdgeAccessor<A>::GetExternalData(std::string_view key) const {
  check();
  return edge_->GetExternalData(Key(), key);
}

template <Access A>
std::string BasicEdgeAccessor<A>::ID() const {
  check();
  return edge_->ID();
}

template <Access A>
std::shared_ptr<Edge> BasicEdgeAccessor<A>::Raw() const {
  check();
  return edge_;
}

template <Access A>
BasicEdgeAccessor<Access::kRead> BasicEdgeAccessor<A>::Read() const
  requires(A == Access::kWrite)
{
  check();
  return AccessorMaker::Edge<Access::kRead>(binding_, edge_);
}

template <Access A>
Status BasicEdgeAccessor<A>::SetData(std::string_view key, const nlohmann::json& value) const
  requires(A == Access::kWrite)
{
  check();
  return edge_->SetData(Key(), binding_.ctx, key, value);
}

template <Access A>
Status BasicEdgeAccessor<A>::SetExternalData(std::string_view key,
                                             std::shared_ptr<const graph::ExternalData> reference) const
  requires(A == Access::kWrite)
{
  check();
  return ReplaceReference(binding_, *edge_, key, std::move(reference));
}

template <Access A>
std::string BasicEdgeAccessor<A>::Type() const {
  check();
  return edge_->Type();
}

template <Access A>
Result<std::string> BasicEdgeAccessor<A>::MarshalJSON() const {
  check();
  return edge_->MarshalJSON();
}

template <Access A>
bool BasicEdgeAccessor<A>::hasData(std::string_view key) const {
  return GetData(key).has_value();
}

// Follows the same rule as the node version, including its strictness about number kinds: a stored
// 2 does not equal 2.0.
template <Access A>
bool BasicEdgeAccessor<A>::dataEquals(std::string_view key, const nlohmann::json& value) const {
  auto got = GetData(key);
  return got && SameValue(*got, value);
}

// Map accessors.

namespace {

// Type "T" from "a" to "b" gives "T_a_to_b". Direction is part of the id, so the edge from "b" to
// "a" is "T_b_to_a". AddNewEdge and GetEdge both build ids here and must stay in step for lookups
// to work.
std::string DefaultEdgeID(std::string_view edgeType, std::string_view fromID, std::string_view toID) {
  std::string id(edgeType);
  id.append("_").append(fromID).append("_to_").append(toID);
  return id;
}

// Adds the edge between the two nodes under id (already known to be free).
Added<EdgeAccessor> AddEdge(mapImp& map, const Binding& binding, const std::string& id,
                            const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to,
                            const std::string& edgeType, const DataMap& data, const ExternalDataMap& externalData,
                            const std::vector<EdgeOption>& options) {
  // Construction comes first, so that a failure returns before the edge table or either end node
  // is touched.
  auto edge = map.constructEdge(id, edgeType, data, externalData, options);
  if (!edge) {
    return {std::nullopt, Fail(edge.error())};
  }
  // emplace keeps an entry that already exists. With a taken id the table would go on holding the
  // old edge while the nodes got the new one, which is why callers rule out duplicates beforehand.
  map.edges.emplace(id, *edge);
  (*edge)->SetFrom(Key(), from);
  (*edge)->SetTo(Key(), to);
  from->AddEdge(Key(), *edge);
  // For an edge from a node to itself this is a second call on the same node with the same edge.
  to->AddEdge(Key(), *edge);
  // By now the edge is in the table, knows its ends and is attached to both nodes, so the event
  // and the OnAdded hook after it meet a finished edge.
  map.pushEvent(binding.ctx, kEdgeAddedEvent, **edge);
  (*edge)->OnAdded(Key(), binding.ctx);
  return {AccessorMaker::Edge<Access::kWrite>(binding, *edge), Ok()};
}

// Looks for the from node first, so when both are missing the error names that one. The result
// holds shared pointers rather than table iterators, so it does not depend on the table staying
// unchanged.
Result<std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>>> EndNodes(const mapImp& map, std::string_view fromID,
                                                                         std::string_view toID) {
  auto from = map.nodes.find(fromID);
  if (from == map.nodes.end()) {
    return Fail(Error("unable to find from node", Error(ErrNoSuchNode)));
  }
  auto to = map.nodes.find(toID);
  if (to == map.nodes.end()) {
    return Fail(Error("unable to find to node", Error(ErrNoSuchNode)));
  }
  return std::make_pair(from->second, to->second);
}

}  // namespace

template <Access A>
void BasicMapAccessor<A>::check() const {
  assertAccessorContext(binding_, kMapMessage<A>);
}

template <Access A>
Added<EdgeAccessor> BasicMapAccessor<A>::AddNewEdge(std::string_view fromID, std::string_view toID,
                                                    const std::string& edgeType, const DataMap& data,
                                                    const ExternalDataMap& externalData,
                                                    const std::vector<EdgeOption>& options) const
  requires(A == Access::kWrite)
{
  check();
  // The end nodes are resolved before the duplicate test, so a missing node is reported as
  // ErrNoSuchNode here even if an edge with the default id exists.
  auto ends = EndNodes(*map_, fromID, toID);
  if (!ends) {
    return {std::nullopt, Fail(ends.error())};
  }
  const std::string id = DefaultEdgeID(edgeType, ends->first->ID(), ends->second->ID());
  if (auto existing = map_->edges.find(id); existing != map_->edges.end()) {
    return {AccessorMaker::Edge<A>(binding_, existing->second), Fail(ErrExists)};
  }
  return AddEdge(*map_, binding_, id, ends->first, ends->second, edgeType, data, externalData, options);
}

template <Access A>
Added<EdgeAccessor> BasicMapAccessor<A>::AddNewEdgeWithID(std::string_view fromID, std::string_view toID,
                                                          const std::string& edgeID, const std::string& edgeType,
                                                          const DataMap& data, const ExternalDataMap& externalData,
                                                          const std::vector<EdgeOption>& options) const
  requires(A == Access::kWrite)
{
  check();
  if (edgeID.empty()) {
    return {std::nullopt, Fail("invalid edge id")};
  }
  // Tested before the end nodes, unlike in AddNewEdge: a taken id returns the existing edge with
  // ErrExists even if the given nodes are missing or are not the ends of that edge.
  if (auto existing = map_->edges.find(edgeID); existing != map_->edges.end()) {
    return {AccessorMaker::Edge<A>(binding_, existing->second), Fail(ErrExists)};
  }
  auto ends = EndNodes(*map_, fromID, toID);
  if (!ends) {
    return {std::nullopt, Fail(ends.error())};
  }
  return AddEdge(*map_, binding_, edgeID, ends->first, ends->second, edgeType, data, externalData, options);
}

template <Access A>
Added<NodeAccessor> BasicMapAccessor<A>::AddNewNode(const std::string& id, const std::string& nodeType,
                                                    const DataMap& data, const ExternalDataMap& externalData,
                                                    const std::vector<NodeOption>& options) const
  requires(A == Access::kWrite)
{
  check();
  // Looked up before anything is built, so a taken id constructs no node. The existing node comes
  // back as it is, whatever its type, and the data passed in is not applied.
  if (auto existing = map_->nodes.find(id); existing != map_->nodes.end()) {
    return {AccessorMaker::Node<A>(binding_, existing->second), Fail(ErrExists)};
  }
  auto node = map_->constructNode(id, nodeType, data, externalData, options);
  if (!node) {
    return {std::nullopt, Fail(node.error())};
  }
  // The node is stored before the event and the OnAdded hook, so code that runs in either can
  // already find it by id.
  map_->nodes.emplace(id, *node);
  map_->pushEvent(binding_.ctx, kNodeAddedEvent, **node);
  (*node)->OnAdded(Key(), binding_.ctx);
  return {AccessorMaker::Node<A>(binding_, *node), Ok()};
}

template <Access A>
void BasicMapAccessor<A>::Clear() const
  requires(A == Access::kWrite)
{
  check();
  // Deleting a node changes the table, so the ids are copied out first; erasing entries while
  // iterating over them would invalidate the iterator.
  std::vector<std::string> ids;
  ids.reserve(map_->nodes.size());
  for (const auto& entry : map_->nodes) {
    ids.push_back(entry.first);
  }
  for (const auto& id : ids) {
    (void)map_->deleteNodeUnsafe(binding_.ctx, id);
  }
  // Sent once, after the deletions, so a receiver that looks at the map finds the nodes already
  // gone.
  map_->pushEvent(binding_.ctx, kMapClearedEvent);
}

template <Access A>
Status BasicMapAccessor<A>::DeleteEdge(std::string_view id) const
  requires(A == Access::kWrite)
{
  check();
  auto it = map_->edges.find(id);
  if (it == map_->edges.end()) {
    return Fail(ErrNoSuchEdge);
  }
  // Takes a share of the edge by value. A reference into the table entry would dangle as soon as
  // the deletion erases that entry.
  const std::shared_ptr<Edge> edge = it->second;
  map_->deleteEdgeUnsafe(binding_.ctx, edge);
  return Ok();
}

template <Access A>
Status BasicMapAccessor<A>::DeleteNode(std::string_view id) const
  requires(A == Access::kWrite)
{
  check();
  return map_->deleteNodeUnsafe(binding_.ctx, id);
}

namespace {

// A walk over a table that tolerates the visitor's changes: the ids are
// taken first and each is looked up again when its turn comes.
template <class Accessor, class Object, class Make>
void WalkTable(const Table<std::shared_ptr<Object>>& table, const std::function<bool(const Accessor&)>& visit,
               const Make& make) {
  // With ids a, b and c, a visitor that deletes b while at a is next called for c. An object added
  // during the walk is not visited, since its id is not in this list.
  std::vector<std::string> ids;
  ids.reserve(table.size());
  for (const auto& entry : table) {
    ids.push_back(entry.first);
  }
  for (const auto& id : ids) {
    auto it = table.find(id);
    if (it == table.end()) {
      continue;
    }
    // The pointer is passed to make by value, so the accessor keeps its object alive even if the
    // visitor deletes it. The table iterator is not used again after this call, because the
    // visitor may have invalidated it.
    if (!visit(make(it->second))) {
      return;
    }
  }
}

}  // namespace

template <Access A>
Iter<BasicEdgeAccessor<A>> BasicMapAccessor<A>::Edges() const {
  check();
  using E = BasicEdgeAccessor<A>;
  // Holds the map by shared pointer and takes the ids when run, not when made, so two runs of one
  // sequence can differ if the map changed in between.
  return Iter<E>([binding = binding_, map = map_](const typename Iter<E>::Visitor& visit) {
    assertAccessorContext(binding, kMapMessage<A>);
    WalkTable<E, Edge>(map->edges, visit,
                       [&](std::shared_ptr<Edge> edge) { return AccessorMaker::Edge<A>(binding, std::move(edge)); });
  });
}

template <Access A>
Iter<BasicNodeAccessor<A>> BasicMapAccessor<A>::Nodes() const {
  check();
  using N = BasicNodeAccessor<A>;
  return Iter<N>([binding = binding_, map = map_](const typename Iter<N>::Visitor& visit) {
    assertAccessorContext(binding, kMapMessage<A>);
    WalkTable<N, Node>(map->nodes, visit,
                       [&](std::shared_ptr<Node> node) { return AccessorMaker::Node<A>(binding, std::move(node)); });
  });
}

template <Access A>
Result<NodeAccessor> BasicMapAccessor<A>::EnsureNode(const std::string& id, const std::string& nodeType,
                                                     const DataMap& data, const ExternalDataMap& externalData,
                                                     const std::vector<NodeOption>& options) const
  requires(A == Access::kWrite)
{
  check();
  auto existing = map_->nodes.find(id);
  if (existing == map_->nodes.end()) {
    // The id was just found to be free, so a failure here is passed on as an error and not
    // answered with an existing node.
    auto [node, status] = AddNewNode(id, nodeType, data, externalData, options);
    if (!status) {
      return Fail(status.error());
    }
    return std::move(*node);
  }
  // A share of its own, so the node stays alive through the merge without relying on the table
  // iterator.
  const std::shared_ptr<Node> node = existing->second;
  // The type is compared before any write, so a mismatch leaves the existing node unchanged.
  if (const std::string type = node->Type(); type != nodeType) {
    return Fail("node type mismatch: {} != {}.", type, nodeType);
  }
  // A merge, not a replacement: with {x, y} stored and {y, z} given, x stays, y is overwritten and
  // z is added. The options are used only when a node is constructed and have no effect on an
  // existing one.
  for (const auto& [key, value] : data) {
    (void)node->SetData(Key(), binding_.ctx, key, value);
  }
  // Goes through ReplaceReference so that references overwritten by the merge are noted as
  // released, as they are in SetExternalData.
  for (const auto& [key, reference] : externalData) {
    (void)ReplaceReference(binding_, *node, key, reference);
  }
  return AccessorMaker::Node<A>(binding_, node);
}

// Finds an edge only by the default id. One stored under another id by AddNewEdgeWithID is not
// found, even if it joins the same nodes with the same type.
template <Access A>
Result<BasicEdgeAccessor<A>> BasicMapAccessor<A>::GetEdge(std::string_view fromID, std::string_view toID,
                                                          std::string_view edgeType) const {
  check();
  return GetEdgeByID(DefaultEdgeID(edgeType, fromID, toID));
}

template <Access A>
Result<BasicEdgeAccessor<A>> BasicMapAccessor<A>::GetEdgeByID(std::string_view id) const {
  check();
  auto it = map_->edges.find(id);
  if (it == map_->edges.end()) {
    return Fail(ErrNoSuchEdge);
  }
  return AccessorMaker::Edge<A>(binding_, it->second);
}

template <Access A>
Result<DataMap> BasicMapAccessor<A>::GetMapInfo() const {
  check();
  auto it = map_->nodes.find(kMapInfoNodeID);
  if (it == map_->nodes.end()) {
    return Fail(ErrNoSuchNode);
  }
  DataMap copy;
  // The visitor's references last for one call only, so the values are copied; the returned map
  // may be used after the transaction has ended.
  it->second->Data(Key(), [&](const std::string& key, const nlohmann::json& value) {
    copy.emplace(key, value);
    return true;
  });
  return copy;
}

template <Access A>
Result<BasicNodeAccessor<A>> BasicMapAccessor<A>::GetNode(std::string_view id) const {
  check();
  auto it = map_->nodes.find(id);
  if (it == map_->nodes.end()) {
    return Fail(ErrNoSuchNode);
  }
  return AccessorMaker::Node<A>(binding_, it->second);
}

template <Access A>
Result<std::string> BasicMapAccessor<A>::MarshalJSON() const {
  check();
  return map_->marshalUnsafe();
}

template <Access A>
std::size_t BasicMapAccessor<A>::NumEdges() const {
  check();
  return map_->edges.size();
}

template <Access A>
std::uint64_t BasicMapAccessor<A>::ChangeCount() const {
  check();
  return map_->changeCount();
}

template <Access A>
std::uint64_t BasicMapAccessor<A>::StructureChangeCount() const {
  check();
  return map_->structureChangeCount();
}

template <Access A>
std::shared_ptr<const void> BasicMapAccessor<A>::SearchCache(std::uint64_t changeCount) const {
  check();
  return map_->searchCache(changeCount);
}

// Open to read accessors too. The value's type is erased, so whoever takes it back must cast it to
// the type that was kept; the shared pointer still destroys it correctly.
template <Access A>
void BasicMapAccessor<A>::KeepSearchCache(std::uint64_t changeCount, std::shared_ptr<const void> value) const {
  check();
  map_->setSearchCache(changeCount, std::move(value));
}

namespace {
// Hands the end nodes on as borrowed pointers without a share in them, so a visitor must not
// delete them or keep them beyond the validity promised for stored objects.
void WalkEdges(const Node& node, const StructureEdgeVisitor& edge) {
  node.Edges(Key(), [&](const std::shared_ptr<Edge>& e) {
    edge(*e, e->From(Key()).get(), e->To(Key()).get());
    return true;
  });
}
}  // namespace

// An edge hangs on both of its end nodes, so with nodes a and b and one edge between them the edge
// visitor is called twice, once after each node. The table is iterated directly, not through a
// list of ids as in WalkTable, so a visitor that adds or deletes nodes would break the loop.
template <Access A>
void BasicMapAccessor<A>::WalkStructure(const StructureNodeVisitor& node, const StructureEdgeVisitor& edge) const {
  check();
  for (const auto& [id, object] : map_->nodes) {
    node(id, *object);
    WalkEdges(*object, edge);
  }
}

// The node is taken as given and is not looked up in this map.
template <Access A>
void BasicMapAccessor<A>::WalkEdgesOf(const Node& node, const StructureEdgeVisitor& edge) const {
  check();
  WalkEdges(node, edge);
}

template <Access A>
std::pair<const std::string*, const Node*> BasicMapAccessor<A>::StoredNode(std::string_view id) const {
  check();
  auto it = map_->nodes.find(id);
  if (it == map_->nodes.end()) {
    return {nullptr, nullptr};
  }
  // Points into the table entry itself, so the text is neither copied nor owned by the caller.
  // Both pointers are null together when the id is unknown.
  return {&it->first, it->second.get()};
}

template <Access A>
std::pair<std::uint64_t, std::shared_ptr<const void>> BasicMapAccessor<A>::KeptSearchCache() const {
  check();
  return map_->keptSearchCache();
}

template <Access A>
std::optional<std::vector<StructureChangeRecord>> BasicMapAccessor<A>::StructureChangesSince(
    std::uint64_t since) const {
  check();
  return map_->structureChangesSince(since);
}

template <Access A>
std::size_t BasicMapAccessor<A>::NumNodes() const {
  check();
  return map_->nodes.size();
}

template <Access A>
MapReadAccessor BasicMapAccessor<A>::Read() const
  requires(A == Access::kWrite)
{
  check();
  return AccessorMaker::Map<Access::kRead>(binding_, map_);
}

template <Access A>
EdgeAccessor BasicMapAccessor<A>::SanitiseEdge(std::shared_ptr<Edge> edge) const
  requires(A == Access::kWrite)
{
  check();
  return AccessorMaker::Edge<A>(binding_, std::move(edge));
}

template <Access A>
NodeAccessor BasicMapAccessor<A>::SanitiseNode(std::shared_ptr<Node> node) const
  requires(A == Access::kWrite)
{
  check();
  return AccessorMaker::Node<A>(binding_, std::move(node));
}

template <Access A>
void BasicMapAccessor<A>::SetMapInfo(const DataMap& data) const
  requires(A == Access::kWrite)
{
  check();
  const std::string id(kMapInfoNodeID);
  // Built before anything is changed: if construction fails, the earlier node, its edges and the
  // change count stay as they were.
  auto node = map_->constructNode(id, std::string(kMapInfoNodeType), data, {}, {});
  if (!node) {
    return;
  }
  // No event is pushed here, so the change is noted directly; otherwise holders of a change count
  // could take the old content for current.
  map_->noteChange();
  // Indexing creates a null entry when there is no such node yet, hence the null test before edges
  // are moved. The reference stays valid because nothing else is inserted into the table below.
  auto& slot = map_->nodes[id];
  if (slot != nullptr) {
    // Edges attached to the node it replaces move to the new node, so that
    // no edge of the map refers to a node the map no longer holds.
    std::vector<std::shared_ptr<Edge>> attached;
    // The walk only collects; the edges are re-pointed after it ends, so the node's list is not
    // worked on while it is being walked.
    slot->Edges(Key(), [&](const std::shared_ptr<Edge>& edge) {
      attached.push_back(edge);
      return true;
    });
    for (const auto& edge : attached) {
      // From and To are tested separately, so an edge from the old node to itself gets both ends
      // moved.
      if (edge->From(Key()) == slot) {
        edge->SetFrom(Key(), *node);
      }
      if (edge->To(Key()) == slot) {
        edge->SetTo(Key(), *node);
      }
      (*node)->AddEdge(Key(), edge);
    }
  }
  // Has to come last, since the comparisons above need slot to hold the old node. Assigning also
  // drops the map's share in that node.
  slot = std::move(*node);
}

// The member bodies are in this source file and the header declares these instantiations extern,
// so both access kinds must be instantiated here or their users fail to link. Members whose
// requires clause asks for write access are left out of the read versions.
template class BasicNodeAccessor<Access::kRead>;
template class BasicNodeAccessor<Access::kWrite>;
template class BasicEdgeAccessor<Access::kRead>;
template class BasicEdgeAccessor<Access::kWrite>;
template class BasicMapAccessor<Access::kRead>;
template class BasicMapAccessor<Access::kWrite>;

}  // namespace tarvo::graph

// Map events: every change of a map, announced to each of its listeners.
//
// A listener asks the map for a queue of its own (Map::Events) and receives
// every event pushed after that, in push order, until its context ends. An
// event carries the context of the change (the context given to ReadWrite
// for the start and end of a transaction, the transaction's context for the
// changes within it), so a listener can tell whose change it sees, and the
// details of the node or edge: a copy made when the event was pushed, which
// the listener may keep and read on its own task.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/objects.h"

namespace tarvo::graph {

using MapEventType = std::string;

inline constexpr std::string_view kTransactionStartEvent = "maps.TransactionStartEvent";
inline constexpr std::string_view kTransactionEndEvent = "maps.TransactionEndEvent";
inline constexpr std::string_view kNodeAddedEvent = "maps.NodeAddedEvent";
inline constexpr std::string_view kNodeDeletedEvent = "maps.NodeDeletedEvent";
inline constexpr std::string_view kNodeDataChangedEvent = "maps.NodeDataChangedEvent";
inline constexpr std::string_view kEdgeAddedEvent = "maps.EdgeAddedEvent";
inline constexpr std::string_view kEdgeDeletedEvent = "maps.EdgeDeletedEvent";
inline constexpr std::string_view kEdgeDataChangedEvent = "maps.EdgeDataChangedEvent";
inline constexpr std::string_view kMapClearedEvent = "maps.MapClearedEvent";

// A node as it was when the event was pushed, read back from its own JSON
// form (numbers as doubles).
struct NodeEventDetails {
  NodeEventDetails();
  ~NodeEventDetails();
  NodeEventDetails(const NodeEventDetails&);
  NodeEventDetails(NodeEventDetails&&) noexcept;
  NodeEventDetails& operator=(const NodeEventDetails&);
  NodeEventDetails& operator=(NodeEventDetails&&) noexcept;

  std::string ID;
  std::string NodeType;
  std::set<std::string> Edges;
  DataMap Data;
  std::map<std::string, DefaultExternalData> ExternalData;
};

struct EdgeEventDetails {
  EdgeEventDetails();
  ~EdgeEventDetails();
  EdgeEventDetails(const EdgeEventDetails&);
  EdgeEventDetails(EdgeEventDetails&&) noexcept;
  EdgeEventDetails& operator=(const EdgeEventDetails&);
  EdgeEventDetails& operator=(EdgeEventDetails&&) noexcept;

  std::string ID;
  std::string EdgeType;
  std::string From;
  std::string To;
  DataMap Data;
  std::map<std::string, DefaultExternalData> ExternalData;
};

// No details, a node's, an edge's, or the text of the failure to make them
// ("failed to create node event details; err: ...").
using EventDetails = std::variant<std::monostate, NodeEventDetails, EdgeEventDetails, std::string>;

class mapEvent {
 public:
  mapEvent(Context ctx, MapEventType type, EventDetails details);

  const Context& GetContext() const { return ctx_; }

  // {"type", "details"} in this order, "details" left out when there are none.
  Result<std::string> MarshalJSON() const;

  MapEventType EventType;
  EventDetails Details;

 private:
  Context ctx_;
};

// The receiving end of one listener: shared events, in push order.
using MapEventQueue = Channel<std::shared_ptr<const mapEvent>>;

// How many events a listener's queue holds before the listener is dropped
// (its queue closed, with an error log): a listener that stops reading must
// not make the map's memory grow without end.
inline constexpr std::size_t kListenerQueueCapacity = 100000;

}  // namespace tarvo::graph

// The in-memory model of a visual-script graph, built port by port and node
// by node, and written out as the visual-script document (with the editor's
// UI graph under "uiGraph").
//
// The script classes of the "visualscript" native package hold these
// objects; the Autowalk-to-flow converter builds its graph with them
// directly. Ports are shared objects: registering a port on a graph sets
// the owner id of the very object the caller holds, and connections refer to
// the objects they were made from.
//
// Written documents keep every record's keys in their declared order, write
// tables with their keys in ascending byte order, escape strings as the
// canonical JSON writer does ("<", ">" and "&" as \u003c \u003e \u0026) and
// refuse NaN and infinities.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "internal/flow/types/value.h"
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"

namespace tarvo::flow::types::vs_graph_model {

namespace vsf = vs_graph_format;
using Pos = vsf::Position;

// The id of a graph itself: the owner id of the graph's own ports.
inline constexpr const char* kGraphID = "-1";
// The id the first node of a new graph receives.
inline constexpr std::int64_t kFirstNodeID = 1000;

// A port: its owner's id (empty until added) and its name. Two ports are the
// same port when both are equal.
struct Port {
  std::string ID;
  std::string Name;
  bool operator==(const Port&) const = default;
  std::shared_ptr<Port> Clone() const { return std::make_shared<Port>(*this); }
};
using PortPtr = std::shared_ptr<Port>;

// A port with that name and no owner.
PortPtr NewPort(std::string name);
// The port as a record literal, the form connection errors print:
// &classvisualscript.Port{ID:"-1", Name:"start"}.
std::string PortLiteral(const Port& port);

struct Connection {
  PortPtr From;
  PortPtr To;
};

// A backward input of the graph itself.
struct GraphBackwardInput {
  PortPtr Port;
  std::string Kind;
  StringMap Hints;
  GraphBackwardInput Clone() const;
};

// One backward input of a node: its default (absent: none), kind and hints.
struct BackwardInputSettings {
  Value Default;
  std::string Kind;
  StringMap Hints;
};

// The names a node that embeds a graph accepts; an absent set accepts any.
struct PortWhitelist {
  std::optional<std::set<std::string>> ports;
  std::optional<std::set<std::string>> backwardInputs;
};

class Node {
 public:
  // A plain node of that schema.
  static std::shared_ptr<Node> NewNode(std::string schema);

  Status AddDefault(const std::string& input, Value value);
  Status AddKind(const std::string& input, std::string kind);
  Status AddHint(const std::string& input, const std::string& key, std::string value);
  // A new port owned by this node.
  Result<PortPtr> Port(const std::string& name) const;

  void SetPosition(double x, double y) { position = Pos{x, y}; }
  Pos Position() const { return position; }
  const std::string& ID() const { return id; }
  bool IsGraph() const { return isGraph; }
  const std::string& Schema() const { return schema; }
  // Copies carrying schema, input settings, position and isGraph, without
  // the port sets; Clone keeps the id.
  std::shared_ptr<Node> Clone() const;
  std::shared_ptr<Node> CloneWithoutID() const;
  // Gives the node its id, once.
  Status setID(const std::string& newID);

  std::string schema;
  std::string id;
  std::map<std::string, BackwardInputSettings> backwardInputs;
  Pos position;
  PortWhitelist portWhitelist;
  bool isGraph = false;
};
using NodePtr = std::shared_ptr<Node>;

inline NodePtr NewNode(std::string schema) { return Node::NewNode(std::move(schema)); }

// ---- the editor's UI graph ------------------------------------------------

struct UiConnectionData {
  bool Blocking = true;
  bool IsForward = false;
  bool IsTriggerIn = false;
  bool IsTriggerOut = false;
};
struct UiInputConnection {
  std::int64_t Node = 0;
  std::string Output;
  UiConnectionData Data;
};
struct UiOutputConnection {
  std::int64_t Node = 0;
  std::string Input;
  UiConnectionData Data;
};
struct UiNodeInput {
  std::optional<std::vector<UiInputConnection>> Connections;  // absent: null
  Value DefaultValue;
};
struct UiNodeOutput {
  std::vector<UiOutputConnection> Connections;
};
struct UiNodeConfig {
  bool Hidden = false;
  std::string Name;
  std::string Namespace;
  std::string Construct;
  std::map<std::string, vsf::NodeBIn> BI;
  std::string Key;
};
struct UiNode {
  std::string Name;
  Pos Position;
  UiNodeConfig Config;
  std::map<std::string, UiNodeInput> Inputs;
  std::map<std::string, UiNodeOutput> Outputs;
  std::int64_t ID = 0;
};
struct UiGraph {
  std::string ID = "demo@0.1.0";
  std::map<std::string, UiNode> Nodes;
  std::string Schema = "v2";
  std::string Checksum;
};

struct Bounds {
  Pos Min;
  Pos Max;
};
// The first position sets both corners, each further one widens them; an
// empty list gives zero corners.
Bounds GetBounds(const std::vector<Pos>& positions);

// ---- the graph ------------------------------------------------------------

class Graph {
 public:
  const std::string& Name() const { return name; }

  Status AddForwardInput(const PortPtr& port);
  Status AddForwardOutput(const PortPtr& port);
  Status AddBackwardInput(const PortPtr& port, std::string kind, StringMap hints);
  Status AddBackwardOutput(const PortPtr& port);
  // Gives the node the next id and stores it.
  Status AddNode(const NodePtr& node);
  Status ConnectForward(const PortPtr& from, const PortPtr& to);
  Status ConnectBackward(const PortPtr& from, const PortPtr& to);

  // The graph as a document's graph schema.
  vsf::GraphSchema GraphSchema() const;
  // The editor's view of the graph; the graph is not changed.
  vs_graph_model::UiGraph UiGraph() const;
  // The bounds of the nodes' positions, zero without nodes.
  Bounds GetBounds() const;

  // Copies for readers.
  std::map<std::string, PortPtr> ForwardInputs() const { return copyPorts(forwardInputs); }
  std::map<std::string, PortPtr> ForwardOutputs() const { return copyPorts(forwardOutputs); }
  std::map<std::string, GraphBackwardInput> BackwardInputs() const;
  std::map<std::string, PortPtr> BackwardOutputs() const { return copyPorts(backwardOutputs); }
  std::map<std::string, NodePtr> Nodes() const;
  std::vector<Connection> ForwardConnections() const { return copyConnections(forwardConnections); }
  std::vector<Connection> BackwardConnections() const { return copyConnections(backwardConnections); }

  std::string id = kGraphID;
  std::string name;
  std::map<std::string, PortPtr> forwardInputs;
  std::map<std::string, PortPtr> forwardOutputs;
  std::map<std::string, GraphBackwardInput> backwardInputs;
  std::map<std::string, PortPtr> backwardOutputs;
  std::map<std::string, NodePtr> nodes;
  std::int64_t nextID = kFirstNodeID;
  std::vector<Connection> forwardConnections;
  std::vector<Connection> backwardConnections;

 private:
  Status verifyIOUniqueness(const std::string& portName, vsf::PortType adding) const;
  // Adds entry for the port to ports once verifyIOUniqueness allows it, and
  // gives the port the graph's id.
  template <class Entry>
  Status addPort(std::map<std::string, Entry>& ports, vsf::PortType type, const PortPtr& port, Entry entry);
  Status connect(const PortPtr& from, const PortPtr& to, bool forward);
  static std::map<std::string, PortPtr> copyPorts(const std::map<std::string, PortPtr>& ports);
  static std::vector<Connection> copyConnections(const std::vector<Connection>& connections);
};
using GraphPtr = std::shared_ptr<Graph>;

// A graph of that name with id "-1", no ports, nodes or connections and its
// counter at 1000.
GraphPtr NewGraph(std::string name);
// A node that embeds the graph as it stands now.
NodePtr NewGraphNode(const Graph& graph);
// A graph from a document's graph schema; every node is read as a plain
// node. The resolution errors of connections come back unwrapped.
Result<GraphPtr> GraphFromSchema(const std::string& name, const vsf::GraphSchema& schema);

// ---- the document ---------------------------------------------------------

// The document as written: "nodes", "graphs" (absent tables are written
// null) and "uiGraph" (null until a graph is added).
struct Specification {
  std::optional<std::map<std::string, vsf::NodeSchema>> Nodes;
  std::optional<std::map<std::string, vsf::GraphSchema>> Graphs;
  std::optional<vs_graph_model::UiGraph> UiGraph;

  // Adds or replaces the graph's schema, replaces the UI graph and adds a
  // node schema for every embedded graph.
  void AddGraph(const Graph& graph);
  // The named graph read back into a model graph.
  Result<GraphPtr> GetGraph(const std::string& name) const;
};
// An empty specification: empty "nodes" and "graphs", no UI graph.
Specification NewSpecification();

// The compact JSON text of the document; fails for a value without a JSON
// form (a NaN or infinite position, an opaque default).
Result<std::string> EncodeSpecification(const Specification& spec);
Result<std::string> EncodeGraphSchema(const vsf::GraphSchema& schema);
Result<std::string> EncodeUiGraph(const vs_graph_model::UiGraph& ui);
// Reads a document's node schemas and graphs (the UI graph is not read back).
Result<Specification> DecodeSpecification(std::string_view text);

// Reads a decimal integer as a graph's node ids are numbered (an optional
// sign, then digits); none when the text is not one.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace tarvo::flow::types::vs_graph_model

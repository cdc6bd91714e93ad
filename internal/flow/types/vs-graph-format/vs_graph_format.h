// The visual-script document: a library of node schemas ("nodes") and the
// graphs built from them ("graphs"), and the dependency step every reader
// runs first.
//
// Reading matches keys without regard to letter case, ignores keys it does
// not know and leaves a missing (or null) key's field empty. Free values
// ("default", "defaults") take the generic form of the flow value model:
// numbers float64, objects map[string]interface{}, arrays []interface{},
// null the absent value. The editor's "uiGraph" is ignored.
//
// CreateDependencyGraph decodes a document, builds the relation in which a
// graph uses another (through nodes whose schema embeds a graph), refuses
// a cycle in it (a graph embedding itself included: "cycle detected within
// graph") and chooses the main graph: every graph waits in a queue until
// every graph it uses is done; the last one done is the main graph.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::types::vs_graph_format {

struct Position {
  double X = 0;
  double Y = 0;
};
struct NodeUI {
  Position position;
};

// A node's forward input: the entry callable of the node's object that runs
// when it is triggered, and the backward inputs passed to it, in order.
struct NodeFIn {
  std::string Entry;
  std::vector<std::string> Args;
  std::string Name;
};
struct NodeFOut {
  std::string Name;
};
struct NodeBIn {
  std::string Kind;
  Value Default;
  bool Hidden = false;
  std::string Name;
  StringMap Hints;
};
struct NodeBOut {
  std::string Entry;
  std::string Kind;
  std::vector<std::string> Args;
  std::string Name;
};

struct NodeSchema {
  std::string Name;
  std::string Namespace;
  std::string Construct;
  std::string Graph;
  std::map<std::string, NodeFIn> FI;
  std::map<std::string, NodeFOut> FO;
  std::map<std::string, NodeBIn> BI;
  std::map<std::string, NodeBOut> BO;
};

struct NodeConfig {
  std::string Name;  // the key of the node's schema in "nodes"
  ValueMap Defaults;
  NodeUI UI;
};

// A port of a graph as seen from inside it: a node's port ("node",
// "port") or one of the graph's own ports (one of the other four).
struct PortID {
  std::string Node;
  std::string Port;
  std::string FI;
  std::string FO;
  std::string BI;
  std::string BO;
  auto operator<=>(const PortID&) const = default;
  bool operator==(const PortID&) const = default;
};

struct FConn {
  PortID I;               // the target
  std::vector<PortID> O;  // the sources
  bool B = false;         // blocking
};
struct BConn {
  std::vector<PortID> I;  // the consumers
  PortID O;               // the provider
};

struct GraphFIn {
  NodeUI UI;
};
struct GraphFOut {
  NodeUI UI;
};
struct GraphBIn {
  NodeUI UI;
  std::string Kind;
  StringMap Hints;
};
struct GraphBOut {
  NodeUI UI;
};
struct BInDefault {
  std::string Node;
  std::string Port;
  Value Default;
};

struct GraphSchema {
  std::string Namespace;
  std::map<std::string, NodeConfig> Nodes;
  std::vector<FConn> FC;
  std::vector<BConn> BC;
  std::map<std::string, GraphFIn> FI;
  std::map<std::string, GraphFOut> FO;
  std::map<std::string, GraphBIn> BI;
  std::map<std::string, GraphBOut> BO;
  std::map<std::string, std::string> NodesV1;  // written by the builder, read by nothing
  std::vector<BInDefault> DefaultsV1;          // likewise
  std::string FilePath;                        // never written: the resource path it was read from
};

struct VsSource {
  std::map<std::string, NodeSchema> Nodes;
  std::map<std::string, GraphSchema> Graphs;
};

// Decodes one document. A text that is not one JSON value, is nested deeper
// than the CBOR bound, has a member of the wrong type, or holds a null graph
// or a null node schema that a node entry names fails.
Result<VsSource> DecodeSource(std::string_view data);

enum class PortType : int { kForwardInput = 0, kForwardOutput = 1, kBackwardInput = 2, kBackwardOutput = 3 };
// "forward input", "forward output", "backward input", "backward output",
// "unknown" for any other value.
std::string_view PortTypeString(PortType type);

// The flow type of a kind name, invalid when the kind table lacks it.
Type TypeOf(std::string_view kind);

struct DependencySource {
  std::string Path;
  VsSource Source;
};
struct DependencySchemas {
  std::map<std::string, NodeSchema> Nodes;
  std::map<std::string, GraphSchema> Graphs;  // FilePath set on each
};
// One graph of the relation: the graphs it uses, one entry per using node.
struct TreeNode {
  std::string Name;
  std::vector<TreeNode*> Children;
  bool Processed = false;
};
struct DependencyGraphData {
  DependencyGraphData() = default;
  DependencyGraphData(const DependencyGraphData&) = delete;
  DependencyGraphData& operator=(const DependencyGraphData&) = delete;
  DependencyGraphData(DependencyGraphData&&) = default;
  DependencyGraphData& operator=(DependencyGraphData&&) = default;

  // Every tree node by graph name; moving the table keeps the nodes where
  // they are, so MainNode and Children stay valid.
  std::map<std::string, TreeNode> Tree;
  TreeNode* MainNode = nullptr;  // none when the document has no graph
  DependencySchemas Schemas;
  DependencySource ParsedSource;
};

Result<DependencyGraphData> CreateDependencyGraph(const FlowLoadedSourceDefinition& source);

}  // namespace tarvo::flow::types::vs_graph_format

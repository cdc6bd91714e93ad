/*
 * Builds visual-script graphs in memory, turns them into the stored schema and the editor's
 * box-and-wire picture, reads schemas back and writes all of it as JSON. A graph owns four tables
 * of ports, its nodes by id and two lists of connections; a port is tied to its owner by ID alone,
 * so a port has to be registered, or its node added, before it can be connected.
 * Specification::AddGraph runs GraphSchema and UiGraph on a graph, and GetGraph goes back through
 * GraphFromSchema. The writers share one JSONWriter, whose Finish reports the first failure.
 */
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/flow/types/vs-graph-model/json_writer.h"

namespace tarvo::flow::types::vs_graph_model {
namespace {

// A text quoted as a record literal quotes it: backslash escapes for the
// quote, the backslash and control characters.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The range test below needs the unsigned value: where char is signed, bytes from 0x80 up
    // would be negative and count as control characters. As it is, they are copied unchanged,
    // while byte 1 becomes \x01.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// An id that is no decimal number, or doesn't fit int64, gives 0; the box is still filed under the
// id's text.
std::int64_t BoxNumber(const std::string& id) { return ParseDecimal(id).value_or(0); }

vsf::NodeUI At(double x, double y) { return vsf::NodeUI{Pos{x, y}}; }

}  // namespace

// Accepts an optional sign followed by digits and nothing else: "+7" gives 7 and "-12" gives -12,
// while an empty text, a lone sign, spaces and numbers outside int64 give nullopt.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with its sign so that the smallest int64 reads too.
  std::string signedText = negative ? "-" : "";
  // from_chars takes a minus but refuses a plus, so the sign was stripped above and only a minus
  // is put back.
  signedText += digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // The digits are already checked, so what fails here is the range: 9223372036854775808 is
  // refused, and with a minus in front it is the smallest int64 and passes.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) {
    return std::nullopt;
  }
  return value;
}

// ---- ports ----------------------------------------------------------------

PortPtr NewPort(std::string name) { return std::make_shared<Port>(Port{"", std::move(name)}); }

// Used in connection errors. ID 0 and name run read &classvisualscript.Port{ID:"0", Name:"run"};
// the doubled braces are literal ones to fmt.
std::string PortLiteral(const Port& port) {
  return fmt::format("&classvisualscript.Port{{ID:{}, Name:{}}}", Quote(port.ID), Quote(port.Name));
}

// The port is cloned as well, so renaming or re-homing the copy's port leaves the graph's own one
// alone. A missing port stays null.
GraphBackwardInput GraphBackwardInput::Clone() const {
  return GraphBackwardInput{Port ? Port->Clone() : nullptr, Kind, Hints};
}

// ---- nodes ----------------------------------------------------------------

NodePtr Node::NewNode(std::string schema) {
  // The new node has neither an id nor whitelists: it takes any input name, but Port refuses to
  // make ports for it until AddNode has given it an id.
  auto n = std::make_shared<Node>();
  n->schema = std::move(schema);
  return n;
}

// An unset whitelist admits every name, while a set but empty one admits none. A node made by
// NewGraphNode for a graph whose only backward input is data accepts data and refuses anything
// else.
Status Node::AddDefault(const std::string& input, Value value) {
  if (portWhitelist.backwardInputs && !portWhitelist.backwardInputs->contains(input)) {
    return Fail("cannot add default for unknown backward input {} on {}", input, schema);
  }
  // Creates the settings on first use and changes only the default, so a kind or hints set earlier
  // stay; AddKind and AddHint work on the same entry in the same way. A second default for an
  // input replaces the first.
  backwardInputs[input].Default = std::move(value);
  return Ok();
}

Status Node::AddKind(const std::string& input, std::string kind) {
  if (portWhitelist.backwardInputs && !portWhitelist.backwardInputs->contains(input)) {
    return Fail("cannot add kind for unknown backward input {} on {}", input, schema);
  }
  backwardInputs[input].Kind = std::move(kind);
  return Ok();
}

Status Node::AddHint(const std::string& input, const std::string& key, std::string value) {
  if (portWhitelist.backwardInputs && !portWhitelist.backwardInputs->contains(input)) {
    return Fail("cannot add hint for unknown backward input {} on {}", input, schema);
  }
  backwardInputs[input].Hints[key] = std::move(value);
  return Ok();
}

// Makes a new Port on each call, addressed by this node's id; connections find their node through
// that id, hence the refusal while it is empty. Two calls with the same name give separate objects
// with equal contents.
Result<PortPtr> Node::Port(const std::string& name) const {
  if (id.empty()) {
    return Fail("cannot create port on {} node without id", schema);
  }
  if (portWhitelist.ports && !portWhitelist.ports->contains(name)) {
    return Fail("cannot create unknown port {} on {}", name, schema);
  }
  // The qualified name is needed because plain Port means this method inside the class.
  return std::make_shared<vs_graph_model::Port>(vs_graph_model::Port{id, name});
}

// Keeps the id, so ports addressed to the original node have the same address on the clone.
NodePtr Node::Clone() const {
  auto n = CloneWithoutID();
  n->id = id;
  return n;
}

// Leaves the id empty, so the copy can be added to a graph as a new node; with its id, setID would
// refuse it. The settings are copied as a table, and later changes to one node's table don't show
// in the other.
NodePtr Node::CloneWithoutID() const {
  auto n = std::make_shared<Node>();
  n->schema = schema;
  n->backwardInputs = backwardInputs;
  n->position = position;
  n->isGraph = isGraph;
  return n;
}

// An id is given once. Adding the same node again, to this graph or another, therefore fails
// instead of breaking the connections that use the first id.
Status Node::setID(const std::string& newID) {
  if (!id.empty()) {
    return Fail("cannot reassign {} node with id {} to {}", schema, id, newID);
  }
  id = newID;
  return Ok();
}

// Makes a node that embeds a whole graph, offering the graph's ports as its own. The names are
// collected at this moment, so ports added to the graph later are unknown to the node.
NodePtr NewGraphNode(const Graph& graph) {
  auto n = std::make_shared<Node>();
  std::set<std::string> ports;
  std::set<std::string> inputs;
  for (const auto& [name, p] : graph.forwardInputs) {
    ports.insert(name);
  }
  for (const auto& [name, p] : graph.forwardOutputs) {
    ports.insert(name);
  }
  for (const auto& [name, in] : graph.backwardInputs) {
    ports.insert(name);
    inputs.insert(name);
    // Kind and hints come preset from the graph's input; only the default is left absent for
    // AddDefault to fill.
    n->backwardInputs[name] = BackwardInputSettings{Value(), in.Kind, in.Hints};
  }
  for (const auto& [name, p] : graph.backwardOutputs) {
    ports.insert(name);
  }
  // Set even when empty, which makes a graph without ports refuse every name, where an unset
  // whitelist would accept them all.
  n->portWhitelist.ports = std::move(ports);
  n->portWhitelist.backwardInputs = std::move(inputs);
  // The graph's name serves as the schema name; AddGraph relies on this when it records the
  // embedding.
  n->schema = graph.name;
  n->isGraph = true;
  return n;
}

// ---- graphs ---------------------------------------------------------------

GraphPtr NewGraph(std::string name) {
  auto g = std::make_shared<Graph>();
  g->name = std::move(name);
  return g;
}

// The four tables share one set of names, so a port name can stand for only one of them. With run
// held as a forward input, adding it as a backward output fails with: cannot register existing
// forward input 'run' as a backward output.
Status Graph::verifyIOUniqueness(const std::string& portName, vsf::PortType adding) const {
  std::optional<vsf::PortType> holder;
  if (forwardInputs.contains(portName)) {
    holder = vsf::PortType::kForwardInput;
  } else if (forwardOutputs.contains(portName)) {
    holder = vsf::PortType::kForwardOutput;
  } else if (backwardInputs.contains(portName)) {
    holder = vsf::PortType::kBackwardInput;
  } else if (backwardOutputs.contains(portName)) {
    holder = vsf::PortType::kBackwardOutput;
  }
  if (holder) {
    return Fail("cannot register existing {} '{}' as a {}", vsf::PortTypeString(*holder), portName,
                vsf::PortTypeString(adding));
  }
  return Ok();
}

// Common path of the four Add methods. The name is checked before anything changes, so a refused
// port keeps its old ID and the tables stay as they were.
template <class Entry>
Status Graph::addPort(std::map<std::string, Entry>& ports, vsf::PortType type, const PortPtr& port, Entry entry) {
  if (Status s = verifyIOUniqueness(port->Name, type); !s) {
    return s;
  }
  ports[port->Name] = std::move(entry);
  // The stored entry points to the same Port object, so the ID set here shows both in the table
  // and through the caller's pointer, which can then be passed to connect.
  port->ID = id;
  return Ok();
}

Status Graph::AddForwardInput(const PortPtr& port) {
  return addPort(forwardInputs, vsf::PortType::kForwardInput, port, port);
}

Status Graph::AddForwardOutput(const PortPtr& port) {
  return addPort(forwardOutputs, vsf::PortType::kForwardOutput, port, port);
}

// A backward input carries a kind and hints besides its port, so its table holds a record where
// the other three hold bare ports.
Status Graph::AddBackwardInput(const PortPtr& port, std::string kind, StringMap hints) {
  return addPort(backwardInputs, vsf::PortType::kBackwardInput, port,
                 GraphBackwardInput{port, std::move(kind), std::move(hints)});
}

Status Graph::AddBackwardOutput(const PortPtr& port) {
  return addPort(backwardOutputs, vsf::PortType::kBackwardOutput, port, port);
}

// Ids are the decimal text of a running number: with nextID at 3 the node gets "3" and the counter
// goes to 4. A refused node uses up no number. The graph keeps the caller's pointer, so later
// changes to the node show in the graph.
Status Graph::AddNode(const NodePtr& node) {
  const std::string candidate = fmt::format("{}", nextID);
  if (Status s = node->setID(candidate); !s) {
    return Fail(s.error(), "failed to add node to graph");
  }
  nodes[candidate] = node;
  ++nextID;
  return Ok();
}

// Shared by ConnectForward and ConnectBackward; forward selects both the port tables to search and
// the list to extend. Nothing is appended unless both ends are registered, and repeated
// connections are kept as they come.
Status Graph::connect(const PortPtr& from, const PortPtr& to, bool forward) {
  // Compares contents, not pointers, so two separate Port objects with the same address also count
  // as one port.
  if (*from == *to) {
    return Fail("cannot connect a port to itself {}", PortLiteral(*from));
  }
  // Seen from inside, the graph's own inputs are sources, so from may be an own input and to an
  // own output, never the reverse. For a node's port only the node id is looked up here; the port
  // name was checked in Node::Port.
  const bool fromOwn = from->ID == id && (forward ? forwardInputs.contains(from->Name)
                                                   : backwardInputs.contains(from->Name));
  if (!fromOwn && !nodes.contains(from->ID)) {
    return Fail("from port is not registered {}", PortLiteral(*from));
  }
  const bool toOwn =
      to->ID == id && (forward ? forwardOutputs.contains(to->Name) : backwardOutputs.contains(to->Name));
  if (!toOwn && !nodes.contains(to->ID)) {
    return Fail("to port is not registered {}", PortLiteral(*to));
  }
  (forward ? forwardConnections : backwardConnections).push_back(Connection{from, to});
  return Ok();
}

Status Graph::ConnectForward(const PortPtr& from, const PortPtr& to) { return connect(from, to, true); }
Status Graph::ConnectBackward(const PortPtr& from, const PortPtr& to) { return connect(from, to, false); }

// Clones each port, so a caller can change the returned table and its ports without touching the
// graph.
std::map<std::string, PortPtr> Graph::copyPorts(const std::map<std::string, PortPtr>& ports) {
  std::map<std::string, PortPtr> out;
  for (const auto& [name, p] : ports) {
    out.emplace(name, p->Clone());
  }
  return out;
}

// Both ends are cloned for each connection, so two connections that shared a port object no longer
// do in the copy.
std::vector<Connection> Graph::copyConnections(const std::vector<Connection>& connections) {
  std::vector<Connection> out;
  out.reserve(connections.size());
  for (const Connection& c : connections) {
    out.push_back(Connection{c.From->Clone(), c.To->Clone()});
  }
  return out;
}

std::map<std::string, GraphBackwardInput> Graph::BackwardInputs() const {
  std::map<std::string, GraphBackwardInput> out;
  for (const auto& [name, in] : backwardInputs) {
    out.emplace(name, in.Clone());
  }
  return out;
}

// The clones keep their ids and stand under the same keys, but editing one has no effect on the
// graph.
std::map<std::string, NodePtr> Graph::Nodes() const {
  std::map<std::string, NodePtr> out;
  for (const auto& [key, n] : nodes) {
    out.emplace(key, n->Clone());
  }
  return out;
}

// Gives the smallest box around the positions: (100, 50) and (-20, 80) give Min (-20, 50) and Max
// (100, 80). An empty list returns the default Bounds.
Bounds GetBounds(const std::vector<Pos>& positions) {
  Bounds b;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Pos& p = positions[i];
    // The first position seeds both corners. Starting from a box at the origin would stretch the
    // result to include the origin even when no node is near it.
    if (i == 0) {
      b.Min = p;
      b.Max = p;
      continue;
    }
    b.Min.X = std::min(b.Min.X, p.X);
    b.Min.Y = std::min(b.Min.Y, p.Y);
    b.Max.X = std::max(b.Max.X, p.X);
    b.Max.Y = std::max(b.Max.Y, p.Y);
  }
  return b;
}

Bounds Graph::GetBounds() const {
  std::vector<Pos> positions;
  positions.reserve(nodes.size());
  for (const auto& [key, n] : nodes) {
    positions.push_back(n->position);
  }
  // Qualified, because the member of the same name hides the free function here.
  return vs_graph_model::GetBounds(positions);
}

// Nodes are written twice, as full records in Nodes and flat in NodesV1 and DefaultsV1, so a
// change to one form has to be made in the other too.
vsf::GraphSchema Graph::GraphSchema() const {
  vsf::GraphSchema s;
  for (const auto& [key, n] : nodes) {
    vsf::NodeConfig config;
    config.Name = n->schema;
    for (const auto& [input, settings] : n->backwardInputs) {
      // Every input with settings gets an entry, so one that only had a kind or a hint added
      // appears with an absent default.
      config.Defaults[input] = settings.Default;
      s.DefaultsV1.push_back(vsf::BInDefault{key, input, settings.Default});
    }
    config.UI.position = n->position;
    s.Nodes.emplace(key, std::move(config));
    s.NodesV1.emplace(key, n->schema);
  }
  // Turns a port into a schema address. A port whose ID is the graph's own is named by table, FI
  // or BI as a source and FO or BO as a target; any other is given by node and port name.
  auto address = [&](const Port& p, bool target, bool forward) {
    vsf::PortID a;
    if (p.ID == id) {
      (forward ? (target ? a.FO : a.FI) : (target ? a.BO : a.BI)) = p.Name;
    } else {
      a.Node = p.ID;
      a.Port = p.Name;
    }
    return a;
  };
  for (const Connection& c : forwardConnections) {
    s.FC.push_back(vsf::FConn{address(*c.To, true, true), {address(*c.From, false, true)}, true});
  }
  // One entry per provider, in the order each provider was first connected.
  std::map<vsf::PortID, std::size_t> groups;
  // Connections a to x, b to y, a to z become two entries: x and z under a, then y under b.
  for (const Connection& c : backwardConnections) {
    const vsf::PortID from = address(*c.From, false, false);
    // The size before the push is the index the new entry will have. An index stays valid when
    // s.BC grows, where a pointer or reference might not.
    auto [it, added] = groups.emplace(from, s.BC.size());
    if (added) {
      s.BC.push_back(vsf::BConn{{}, from});
    }
    s.BC[it->second].I.push_back(address(*c.To, true, false));
  }
  // The graph's own ports are placed around the box of its nodes: inputs at smaller y than any
  // node, outputs beyond its largest x and y, backward and forward ones on separate rows.
  const Bounds b = GetBounds();
  const auto n = [](const auto& table) { return static_cast<double>(table.size()); };
  double i = 0;
  for (const auto& [name, p] : forwardInputs) {
    s.FI[name] = vsf::GraphFIn{At(b.Min.X + 400 * (i - n(forwardInputs)) + 400 * i, b.Min.Y - 600)};
    ++i;
  }
  i = 0;
  for (const auto& [name, in] : backwardInputs) {
    // With Min.X = 0 and two backward inputs, x is -800 and then -400, so the row ends one step of
    // 400 before the nodes.
    s.BI[name] = vsf::GraphBIn{At(b.Min.X + 400 * (i - n(backwardInputs)), b.Min.Y - 300), in.Kind, in.Hints};
    ++i;
  }
  i = 0;
  for (const auto& [name, p] : forwardOutputs) {
    // Outputs run to the right of the nodes: with Max.X = 100 they stand at x = 500, 900 and so
    // on.
    s.FO[name] = vsf::GraphFOut{At(b.Max.X + 400 + 400 * i, b.Max.Y + 300)};
    ++i;
  }
  i = 0;
  for (const auto& [name, p] : backwardOutputs) {
    s.BO[name] = vsf::GraphBOut{At(b.Max.X + 400 + 400 * i, b.Max.Y + 600)};
    ++i;
  }
  return s;
}

// Draws the graph as boxes and wires: each own port and each node becomes a box, then each
// connection is entered at both of its ends. The graph itself isn't changed.
UiGraph Graph::UiGraph() const {
  const Bounds b = GetBounds();
  const auto nfi = static_cast<std::int64_t>(forwardInputs.size());
  const auto nbi = static_cast<std::int64_t>(backwardInputs.size());
  const auto nfo = static_cast<std::int64_t>(forwardOutputs.size());
  // Texts shown in a box are stored as unconnected inputs. nullopt, not an empty list, makes the
  // writer put null for their connections.
  auto label = [](const std::string& text) { return UiNodeInput{std::nullopt, Value::Of(text)}; };
  auto box = [](std::string name, std::int64_t number, double x, double y) {
    UiNode u;
    // Copied first, because the next line moves the name away.
    u.Name = name;
    u.Config.Key = std::move(name);
    u.ID = number;
    u.Position = Pos{x, y};
    return u;
  };

  // Kept apart from the node boxes because wire looks the graph's own ports up by name and nodes
  // by id.
  std::map<std::string, UiNode> inputBoxes;   // by port name
  std::map<std::string, UiNode> outputBoxes;  // by port name
  std::int64_t i = 0;
  for (const auto& [name, p] : forwardInputs) {
    // Own-port boxes are numbered on through the four tables in turn: with two forward inputs, one
    // backward input, one forward output and one backward output they get 0 and 1, 2, 3, and 4.
    UiNode u = box("triggerIn", i, b.Min.X - 400.0 * static_cast<double>(nfi) + 400.0 * static_cast<double>(i),
                   b.Min.Y - 600);
    u.Inputs["label"] = label(name);
    inputBoxes.emplace(name, std::move(u));
    ++i;
  }
  i = 0;
  for (const auto& [name, in] : backwardInputs) {
    UiNode u = box("dataIn", nfi + i, b.Min.X - 400.0 * static_cast<double>(nbi) + 400.0 * static_cast<double>(i),
                   b.Min.Y - 300);
    u.Inputs["label"] = label(name);
    u.Inputs["kind"] = label(in.Kind);
    u.Config.BI[name] = vsf::NodeBIn{in.Kind, Value(), false, "", in.Hints};
    inputBoxes.emplace(name, std::move(u));
    ++i;
  }
  const std::int64_t c = nfi + nbi;
  i = 0;
  for (const auto& [name, p] : forwardOutputs) {
    UiNode u = box("triggerOut", c + i, b.Max.X + 400 + 400.0 * static_cast<double>(i), b.Max.Y + 300);
    u.Inputs["label"] = label(name);
    outputBoxes.emplace(name, std::move(u));
    ++i;
  }
  i = 0;
  for (const auto& [name, p] : backwardOutputs) {
    UiNode u = box("dataOut", c + nfo + i, b.Max.X + 400 + 400.0 * static_cast<double>(i), b.Max.Y + 600);
    u.Inputs["label"] = label(name);
    outputBoxes.emplace(name, std::move(u));
    ++i;
  }
  std::map<std::string, UiNode> nodeBoxes;  // by node id
  for (const auto& [key, n] : nodes) {
    UiNode u = box(n->schema, BoxNumber(key), n->position.X, n->position.Y);
    for (const auto& [input, settings] : n->backwardInputs) {
      // An empty list, unlike the nullopt of the label inputs, is written as []; wire replaces the
      // entry when the input is connected.
      u.Inputs[input] = UiNodeInput{std::vector<UiInputConnection>{}, settings.Default};
      u.Config.BI[input] = vsf::NodeBIn{settings.Kind, settings.Default, false, "", settings.Hints};
    }
    nodeBoxes.emplace(key, std::move(u));
  }

  // Finds the boxes at both ends and records the connection in each: the input side names the
  // source box and its output, the output side the target box and its input.
  auto wire = [&](const Connection& conn, bool forward) {
    UiNode* fromBox = nullptr;
    std::string outName;
    if (conn.From->ID == id) {
      auto it = inputBoxes.find(conn.From->Name);
      fromBox = it == inputBoxes.end() ? nullptr : &it->second;
      // A box for an own port has a single connector with a fixed name, out on input boxes and in
      // on output boxes; the port's real name is in the label.
      outName = "out";
    } else {
      auto it = nodeBoxes.find(conn.From->ID);
      fromBox = it == nodeBoxes.end() ? nullptr : &it->second;
      outName = conn.From->Name;
    }
    UiNode* toBox = nullptr;
    bool toNode = false;
    std::string inName;
    if (conn.To->ID == id) {
      auto it = outputBoxes.find(conn.To->Name);
      toBox = it == outputBoxes.end() ? nullptr : &it->second;
      inName = "in";
    } else {
      auto it = nodeBoxes.find(conn.To->ID);
      toBox = it == nodeBoxes.end() ? nullptr : &it->second;
      toNode = true;
      inName = conn.To->Name;
    }
    if (fromBox == nullptr || toBox == nullptr) {
      return;  // a graph set up by hand with a connection to nowhere
    }
    const UiConnectionData data{true, forward, false, false};
    // The input end.
    Value keep;
    // The entry is replaced as a whole below, so a node's default for a data input has to be saved
    // first or connecting the input would lose it. Triggers have no default to keep.
    if (!forward && toNode) {
      if (auto it = toBox->Inputs.find(inName); it != toBox->Inputs.end()) {
        keep = it->second.DefaultValue;
      }
    }
    toBox->Inputs[inName] =
        UiNodeInput{std::vector<UiInputConnection>{UiInputConnection{fromBox->ID, outName, data}}, std::move(keep)};
    // The output end.
    const UiOutputConnection out{toBox->ID, inName, data};
    // A forward output holds one wire, and a later connection from it takes the place of the
    // earlier one; a backward output collects all its readers.
    if (forward) {
      fromBox->Outputs[outName] = UiNodeOutput{{out}};
    } else {
      fromBox->Outputs[outName].Connections.push_back(out);
    }
  };
  for (const Connection& conn : forwardConnections) {
    wire(conn, true);
  }
  for (const Connection& conn : backwardConnections) {
    wire(conn, false);
  }

  vs_graph_model::UiGraph ui;
  // Boxes are moved out only now, after the last wire, because wire edits them in place through
  // their tables.
  for (auto* boxes : {&inputBoxes, &outputBoxes}) {
    for (auto& [name, u] : *boxes) {
      ui.Nodes[fmt::format("{}", u.ID)] = std::move(u);
    }
  }
  for (auto& [key, u] : nodeBoxes) {
    ui.Nodes[key] = std::move(u);
  }
  return ui;
}

// ---- reading a graph schema -----------------------------------------------

Result<GraphPtr> GraphFromSchema(const std::string& name, const vsf::GraphSchema& schema) {
  // Nodes come first, then the graph's own ports, then the connections, since resolving a
  // connection looks up both. The first failure ends the reading, and the half-built graph is
  // dropped.
  GraphPtr g = NewGraph(name);
  std::int64_t counter = 0;
  for (const auto& [key, entry] : schema.Nodes) {
    NodePtr n = NewNode(entry.Name);
    n->position = entry.UI.position;
    for (const auto& [input, value] : entry.Defaults) {
      (void)n->AddDefault(input, value);  // a plain node takes every name
    }
    // The document's key is taken as the id directly instead of through AddNode, which would
    // number the node anew and leave the addresses in the connections pointing elsewhere.
    n->id = key;
    // Keeps the next free number above every decimal key: keys 0, 7 and abc give 8. Keys that
    // aren't numbers can't clash with generated ids, and the upper limit keeps the + 1 from
    // overflowing.
    if (auto k = ParseDecimal(key); k && *k >= counter && *k < std::numeric_limits<std::int64_t>::max()) {
      counter = *k + 1;
    }
    g->nodes.emplace(key, std::move(n));
  }
  g->nextID = counter;

  // A name used in two tables is refused by the Add methods. The tables are read in a fixed order,
  // so x in both fi and bo is reported as a failure to parse the backward output.
  for (const auto& [portName, p] : schema.FI) {
    if (Status s = g->AddForwardInput(NewPort(portName)); !s) {
      return Fail(s.error(), "failed to parse forward input");
    }
  }
  for (const auto& [portName, p] : schema.FO) {
    if (Status s = g->AddForwardOutput(NewPort(portName)); !s) {
      return Fail(s.error(), "failed to parse forward output");
    }
  }
  for (const auto& [portName, p] : schema.BI) {
    if (Status s = g->AddBackwardInput(NewPort(portName), p.Kind, p.Hints); !s) {
      return Fail(s.error(), "failed to parse backward input");
    }
  }
  for (const auto& [portName, p] : schema.BO) {
    if (Status s = g->AddBackwardOutput(NewPort(portName)); !s) {
      return Fail(s.error(), "failed to parse backward output");
    }
  }

  // A node's port when the address names one, else the graph's own port of
  // the table the role reads.
  auto resolve = [&](const vsf::PortID& a, const std::map<std::string, PortPtr>* own, const std::string& ownName,
                     const char* unknownNode, const char* unknownPort) -> Result<PortPtr> {
    // A port name decides that the address means a node, whatever else is set. An own port is
    // returned as the graph's shared object, a node's port as a new one.
    if (!a.Port.empty()) {
      auto it = g->nodes.find(a.Node);
      if (it == g->nodes.end()) {
        return Fail("{}", unknownNode);
      }
      return it->second->Port(a.Port);
    }
    // A null table stands for the backward inputs, whose records aren't plain port pointers and so
    // can't be passed as own.
    if (own != nullptr) {
      if (auto it = own->find(ownName); it != own->end()) {
        return it->second;
      }
    } else if (auto it = g->backwardInputs.find(ownName); it != g->backwardInputs.end()) {
      return it->second.Port;
    }
    return Fail("{}", unknownPort);
  };
  for (const vsf::FConn& fc : schema.FC) {
    auto to = resolve(fc.I, &g->forwardOutputs, fc.I.FO, "could not parse graph, forward input port registered under unknown node",
                      "could not parse graph, forward input port unknown");
    if (!to) {
      return Fail(to.error());
    }
    // An entry with sources a and b for target x becomes two connections, a to x and b to x;
    // GraphSchema later writes them as two entries.
    for (const vsf::PortID& o : fc.O) {
      auto from = resolve(o, &g->forwardInputs, o.FI, "could not parse graph, forward output port registered under unknown node",
                          "could not parse graph, forward output port unknown");
      if (!from) {
        return Fail(from.error());
      }
      if (Status s = g->ConnectForward(*from, *to); !s) {
        return Fail(s.error(), "could not parse graph, connect forward failure");
      }
    }
  }
  for (const vsf::BConn& bc : schema.BC) {
    auto from = resolve(bc.O, nullptr, bc.O.BI, "could not parse graph, backward output port registered under unknown node",
                        "could not parse graph, backward output port unknown");
    if (!from) {
      return Fail(from.error());
    }
    // One provider with several readers is split into one connection per reader; GraphSchema
    // groups them under the provider again.
    for (const vsf::PortID& in : bc.I) {
      auto to = resolve(in, &g->backwardOutputs, in.BO, "could not parse graph, backward input port registered under unknown node",
                        "could not parse graph, backward input port unknown");
      if (!to) {
        return Fail(to.error());
      }
      if (Status s = g->ConnectBackward(*from, *to); !s) {
        return Fail(s.error(), "could not parse graph, connect backward failure");
      }
    }
  }
  return g;
}

// ---- the document ---------------------------------------------------------

Specification NewSpecification() {
  // Both tables exist but are empty, so they are written as {}; a specification without them is
  // written with null.
  Specification s;
  s.Nodes.emplace();
  s.Graphs.emplace();
  return s;
}

void Specification::AddGraph(const Graph& graph) {
  if (!Graphs) {
    Graphs.emplace();
  }
  (*Graphs)[graph.name] = graph.GraphSchema();
  // There is one picture per specification, so it shows the graph added last, while the schemas of
  // earlier graphs stay.
  UiGraph = graph.UiGraph();
  for (const auto& [key, n] : graph.nodes) {
    if (!n->isGraph) {
      continue;
    }
    if (!Nodes) {
      Nodes.emplace();
    }
    vsf::NodeSchema embedded;
    // An embedded graph needs a node schema that names it, filed under the graph's name. Only this
    // reference is added; the embedded graph's own schema comes in through its own AddGraph call.
    embedded.Graph = n->schema;
    (*Nodes)[n->schema] = std::move(embedded);
  }
}

// Builds a new graph from the stored schema on each call. Changes made to it reach the
// specification only when it is added again.
Result<GraphPtr> Specification::GetGraph(const std::string& name) const {
  if (!Graphs) {
    return Fail("specification holds no graph named '{}'", name);
  }
  auto it = Graphs->find(name);
  if (it == Graphs->end()) {
    return Fail("specification holds no graph named '{}'", name);
  }
  return GraphFromSchema(name, it->second);
}

Result<Specification> DecodeSpecification(std::string_view text) {
  auto source = vsf::DecodeSource(text);
  if (!source) {
    return Fail(source.error());
  }
  // UiGraph is left unset, so a decoded specification is written back with "uiGraph": null until
  // AddGraph draws a new picture.
  Specification s;
  s.Nodes = std::move(source->Nodes);
  s.Graphs = std::move(source->Graphs);
  return s;
}

// ---- writing --------------------------------------------------------------

namespace {

// The callback must write exactly one value: the key and its colon are already out when it is
// called. Keys follow the table's own order of iteration.
template <class Map, class F>
void Table(JSONWriter& w, const Map& table, F each) {
  w.BeginObject();
  for (const auto& [key, value] : table) {
    w.Key(key);
    each(value);
  }
  w.EndObject();
}

template <class List, class F>
void Array(JSONWriter& w, const List& list, F each) {
  w.BeginArray();
  for (const auto& e : list) {
    each(e);
  }
  w.EndArray();
}

void WriteStringMap(JSONWriter& w, const StringMap& m) {
  Table(w, m, [&](const std::string& v) { w.String(v); });
}

void WriteUI(JSONWriter& w, const vsf::NodeUI& ui) {
  w.BeginObject();
  w.Key("position");
  w.BeginObject();
  w.Key("x");
  w.Number(ui.position.X);
  w.Key("y");
  w.Number(ui.position.Y);
  w.EndObject();
  w.EndObject();
}

// Writes only the members that are set, so a node's port reads {"node": "0", "port": "run"} and an
// own input {"fi": "start"}. An address with nothing set becomes {}.
void WriteAddress(JSONWriter& w, const vsf::PortID& a) {
  w.BeginObject();
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"node", &a.Node},
                                   {"port", &a.Port},
                                   {"fi", &a.FI},
                                   {"fo", &a.FO},
                                   {"bi", &a.BI},
                                   {"bo", &a.BO}}) {
    if (!value->empty()) {
      w.Key(key);
      w.String(*value);
    }
  }
  w.EndObject();
}

void WriteStrings(JSONWriter& w, const std::vector<std::string>& list) {
  Array(w, list, [&](const std::string& s) { w.String(s); });
}

// Serves both the node schemas and the configuration of a box in the picture. The name is left out
// when empty, while an absent default is still written, as null.
void WriteNodeBIn(JSONWriter& w, const vsf::NodeBIn& in) {
  w.BeginObject();
  w.Key("kind");
  w.String(in.Kind);
  w.Key("default");
  w.Any(in.Default);
  w.Key("hidden");
  w.Bool(in.Hidden);
  if (!in.Name.empty()) {
    w.Key("name");
    w.String(in.Name);
  }
  w.Key("hints");
  WriteStringMap(w, in.Hints);
  w.EndObject();
}

// A port table of a node schema; an empty one is written null.
template <class Map, class F>
void SchemaTable(JSONWriter& w, const Map& table, F each) {
  // The document reader takes a null table as an empty one, so nothing is lost on the way back.
  if (table.empty()) {
    w.Null();
    return;
  }
  Table(w, table, each);
}

// Keys keep this fixed order. The entry AddGraph makes for an embedded graph A comes out with
// "graph": "A", the other strings empty and all four tables null.
void WriteNodeSchema(JSONWriter& w, const vsf::NodeSchema& s) {
  w.BeginObject();
  w.Key("name");
  w.String(s.Name);
  w.Key("namespace");
  w.String(s.Namespace);
  w.Key("construct");
  w.String(s.Construct);
  w.Key("graph");
  w.String(s.Graph);
  w.Key("fi");
  SchemaTable(w, s.FI, [&](const vsf::NodeFIn& in) {
    w.BeginObject();
    w.Key("entry");
    w.String(in.Entry);
    w.Key("args");
    WriteStrings(w, in.Args);
    if (!in.Name.empty()) {
      w.Key("name");
      w.String(in.Name);
    }
    w.EndObject();
  });
  w.Key("fo");
  SchemaTable(w, s.FO, [&](const vsf::NodeFOut& out) {
    w.BeginObject();
    if (!out.Name.empty()) {
      w.Key("name");
      w.String(out.Name);
    }
    w.EndObject();
  });
  w.Key("bi");
  SchemaTable(w, s.BI, [&](const vsf::NodeBIn& in) { WriteNodeBIn(w, in); });
  w.Key("bo");
  SchemaTable(w, s.BO, [&](const vsf::NodeBOut& out) {
    w.BeginObject();
    w.Key("entry");
    w.String(out.Entry);
    w.Key("kind");
    w.String(out.Kind);
    w.Key("args");
    WriteStrings(w, out.Args);
    if (!out.Name.empty()) {
      w.Key("name");
      w.String(out.Name);
    }
    w.EndObject();
  });
  w.EndObject();
}

// Unlike in a node schema, empty tables are written as {} and empty lists as []. The keys n and
// defaults inside it carry the full node records; nodes and the outer defaults repeat them in the
// flat form.
void WriteGraphSchema(JSONWriter& w, const vsf::GraphSchema& s) {
  w.BeginObject();
  w.Key("namespace");
  w.String(s.Namespace);
  w.Key("n");
  Table(w, s.Nodes, [&](const vsf::NodeConfig& n) {
    w.BeginObject();
    w.Key("name");
    w.String(n.Name);
    w.Key("defaults");
    Table(w, n.Defaults, [&](const Value& v) { w.Any(v); });
    w.Key("ui");
    WriteUI(w, n.UI);
    w.EndObject();
  });
  w.Key("fc");
  Array(w, s.FC, [&](const vsf::FConn& c) {
    w.BeginObject();
    w.Key("i");
    WriteAddress(w, c.I);
    w.Key("o");
    Array(w, c.O, [&](const vsf::PortID& a) { WriteAddress(w, a); });
    w.Key("b");
    w.Bool(c.B);
    w.EndObject();
  });
  w.Key("bc");
  Array(w, s.BC, [&](const vsf::BConn& c) {
    w.BeginObject();
    w.Key("i");
    Array(w, c.I, [&](const vsf::PortID& a) { WriteAddress(w, a); });
    w.Key("o");
    WriteAddress(w, c.O);
    w.EndObject();
  });
  // Generic, as the records of fi, fo and bo are different types that each have a UI member; bi
  // also has a kind and hints and is written separately.
  auto ui = [&](const auto& port) {
    w.BeginObject();
    w.Key("ui");
    WriteUI(w, port.UI);
    w.EndObject();
  };
  w.Key("fi");
  Table(w, s.FI, ui);
  w.Key("fo");
  Table(w, s.FO, ui);
  w.Key("bi");
  Table(w, s.BI, [&](const vsf::GraphBIn& in) {
    w.BeginObject();
    w.Key("ui");
    WriteUI(w, in.UI);
    w.Key("kind");
    w.String(in.Kind);
    w.Key("hints");
    WriteStringMap(w, in.Hints);
    w.EndObject();
  });
  w.Key("bo");
  Table(w, s.BO, ui);
  w.Key("nodes");
  WriteStringMap(w, s.NodesV1);
  w.Key("defaults");
  Array(w, s.DefaultsV1, [&](const vsf::BInDefault& d) {
    w.BeginObject();
    w.Key("node");
    w.String(d.Node);
    w.Key("port");
    w.String(d.Port);
    w.Key("default");
    w.Any(d.Default);
    w.EndObject();
  });
  w.EndObject();
}

void WriteWireData(JSONWriter& w, const UiConnectionData& d) {
  w.BeginObject();
  w.Key("blocking");
  w.Bool(d.Blocking);
  w.Key("pins");
  w.Null();
  w.Key("isForward");
  w.Bool(d.IsForward);
  w.Key("isTriggerIn");
  w.Bool(d.IsTriggerIn);
  w.Key("isTriggerOut");
  w.Bool(d.IsTriggerOut);
  w.EndObject();
}

void WriteUiNode(JSONWriter& w, const UiNode& u) {
  w.BeginObject();
  w.Key("name");
  w.String(u.Name);
  w.Key("position");
  // The picture gives a position as a pair, such as [100, 50], where WriteUI writes an object with
  // x and y.
  w.BeginArray();
  w.Number(u.Position.X);
  w.Number(u.Position.Y);
  w.EndArray();
  w.Key("data");
  w.BeginObject();
  w.Key("config");
  w.BeginObject();
  w.Key("hidden");
  w.Bool(u.Config.Hidden);
  w.Key("name");
  w.String(u.Config.Name);
  w.Key("namespace");
  w.String(u.Config.Namespace);
  w.Key("construct");
  w.String(u.Config.Construct);
  // fi, fo, bo and icon are constant nulls; of the port tables only the backward inputs are kept
  // in a box's configuration.
  w.Key("fi");
  w.Null();
  w.Key("bi");
  Table(w, u.Config.BI, [&](const vsf::NodeBIn& in) { WriteNodeBIn(w, in); });
  w.Key("fo");
  w.Null();
  w.Key("bo");
  w.Null();
  w.Key("key");
  w.String(u.Config.Key);
  w.Key("icon");
  w.Null();
  w.EndObject();
  w.EndObject();
  w.Key("inputs");
  Table(w, u.Inputs, [&](const UiNodeInput& in) {
    w.BeginObject();
    w.Key("connections");
    // Keeps the two cases of Graph::UiGraph apart: null for a label that can't be connected, []
    // for a node input without a wire.
    if (!in.Connections) {
      w.Null();
    } else {
      Array(w, *in.Connections, [&](const UiInputConnection& c) {
        w.BeginObject();
        w.Key("node");
        w.Integer(c.Node);
        w.Key("output");
        w.String(c.Output);
        w.Key("data");
        WriteWireData(w, c.Data);
        w.EndObject();
      });
    }
    w.Key("defaultValue");
    w.Any(in.DefaultValue);
    w.EndObject();
  });
  w.Key("outputs");
  Table(w, u.Outputs, [&](const UiNodeOutput& out) {
    w.BeginObject();
    w.Key("connections");
    Array(w, out.Connections, [&](const UiOutputConnection& c) {
      w.BeginObject();
      w.Key("node");
      w.Integer(c.Node);
      w.Key("input");
      w.String(c.Input);
      w.Key("data");
      WriteWireData(w, c.Data);
      w.EndObject();
    });
    w.Key("defaultValue");
    w.Null();
    w.EndObject();
  });
  w.Key("id");
  w.Integer(u.ID);
  w.EndObject();
}

void WriteUiGraph(JSONWriter& w, const UiGraph& ui) {
  w.BeginObject();
  w.Key("id");
  w.String(ui.ID);
  w.Key("nodes");
  Table(w, ui.Nodes, [&](const UiNode& u) { WriteUiNode(w, u); });
  w.Key("schema");
  w.String(ui.Schema);
  w.Key("checksum");
  w.String(ui.Checksum);
  w.EndObject();
}

}  // namespace

// The writers below don't check for errors as they go. A default without a JSON form shows up only
// in Finish, which then returns the error and no text.
Result<std::string> EncodeGraphSchema(const vsf::GraphSchema& schema) {
  JSONWriter w;
  WriteGraphSchema(w, schema);
  return w.Finish();
}

Result<std::string> EncodeUiGraph(const UiGraph& ui) {
  JSONWriter w;
  WriteUiGraph(w, ui);
  return w.Finish();
}

Result<std::string> EncodeSpecification(const Specification& spec) {
  JSONWriter w;
  w.BeginObject();
  w.Key("nodes");
  // A section that was never set is written as null and an empty one as {}, so all three keys are
  // present in the output.
  if (spec.Nodes) {
    Table(w, *spec.Nodes, [&](const vsf::NodeSchema& s) { WriteNodeSchema(w, s); });
  } else {
    w.Null();
  }
  w.Key("graphs");
  if (spec.Graphs) {
    Table(w, *spec.Graphs, [&](const vsf::GraphSchema& s) { WriteGraphSchema(w, s); });
  } else {
    w.Null();
  }
  w.Key("uiGraph");
  if (spec.UiGraph) {
    WriteUiGraph(w, *spec.UiGraph);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace tarvo::flow::types::vs_graph_model

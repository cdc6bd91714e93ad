/*
 * Turns the text of a visual-script document into typed records and works out which graph embeds
 * which. DecodeSource reads through nested ReadRecord calls, whose small reader closures write
 * straight into the record being filled, and the first failure ends the whole read.
 * CreateDependencyGraph then links graphs through the node schemas that embed them, has
 * ContainsCycles refuse loops and only afterwards lets FindMainNode choose the main graph, because
 * that walk relies on there being no loop.
 */
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/types/json_tree.h"

namespace tarvo::flow::types::vs_graph_format {
namespace {

using nlohmann::json;

Error Mismatch(const json& j, std::string_view field, std::string_view want) {
  return FieldTypeError(j, field, want);
}

// The members of an object record, each handed to the reader of the field
// its key names (without regard to case); unknown keys are skipped. A null
// record leaves every field empty.
using FieldReader = std::function<Status(const json&)>;
// One expected key with the closure that stores its value. The closures hold references to the
// record being filled, so a Field must not outlive that record; here each list of fields lives
// only for one ReadRecord call.
struct Field {
  std::string_view key;
  FieldReader read;
};
// Missing keys raise no error, so a field keeps the default its struct gives it. On failure the
// members already read stay written in the target, which is why callers drop the half-filled
// record and pass the error up.
Status ReadRecord(const json& j, std::string_view what, const std::vector<Field>& fields) {
  if (j.is_null()) {
    return Ok();
  }
  if (!j.is_object()) {
    return Fail(Mismatch(j, what, "object"));
  }
  // The json type iterates keys in byte order, not document order. When two spellings of a key are
  // present, both are read: "Name" comes before "name", so a non-null "name" has the last word for
  // a text field, while tables gather the entries of both.
  for (const auto& [key, value] : j.items()) {
    for (const Field& f : fields) {
      if (tarvo::strings::EqualFold(key, f.key)) {
        if (Status s = f.read(value); !s) {
          return s;
        }
        break;
      }
    }
  }
  return Ok();
}

// The returned closure keeps a reference to out and a view of field, so both must live until it
// has run. A null leaves out as it was instead of clearing it.
FieldReader Text(std::string& out, std::string_view field) {
  return [&out, field](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_string()) {
      return Fail(Mismatch(j, field, "string"));
    }
    out = j.get<std::string>();
    return Ok();
  };
}

// Only JSON true and false are accepted; 0, 1 or "true" fail as a type mismatch.
FieldReader Flag(bool& out, std::string_view field) {
  return [&out, field](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_boolean()) {
      return Fail(Mismatch(j, field, "bool"));
    }
    out = j.get<bool>();
    return Ok();
  };
}

// Integers pass as well as fractions, so 3 is stored as 3.0. A number written as a string fails.
FieldReader Number(double& out, std::string_view field) {
  return [&out, field](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_number()) {
      return Fail(Mismatch(j, field, "float64"));
    }
    out = j.get<double>();
    return Ok();
  };
}

// Unlike the typed readers this one has no null check of its own: null goes through
// GenericFromTree like any other value, and the result replaces out.
FieldReader Free(Value& out) {
  return [&out](const json& j) -> Status {
    auto v = GenericFromTree(j);
    if (!v) {
      return Fail(v.error());
    }
    out = std::move(*v);
    return Ok();
  };
}

FieldReader Texts(std::vector<std::string>& out, std::string_view field) {
  return [&out, field](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_array()) {
      return Fail(Mismatch(j, field, "[]string"));
    }
    out.clear();
    for (const json& item : j) {
      std::string s;
      // Each item goes through the Text reader, so a null item becomes an empty string instead of
      // being dropped. That keeps the positions of the later items: ["a", null, "b"] gives three
      // entries.
      if (Status st = Text(s, field)(item); !st) {
        return st;
      }
      out.push_back(std::move(s));
    }
    return Ok();
  };
}

FieldReader TextMap(StringMap& out, std::string_view field) {
  return [&out, field](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_object()) {
      return Fail(Mismatch(j, field, "map[string]string"));
    }
    for (const auto& [key, value] : j.items()) {
      std::string s;
      // A null value keeps its key, paired with an empty string, since Text leaves s untouched.
      if (Status st = Text(s, field)(value); !st) {
        return st;
      }
      out[key] = std::move(s);
    }
    return Ok();
  };
}

// A table of records; onNull sees the name of each entry that is null (the
// entry is then left out of the table).
template <class T, class Read>
FieldReader Table(std::map<std::string, T>& out, std::string_view field, Read read,
                  std::function<void(const std::string&)> onNull = nullptr) {
  // The closure copies read and onNull but refers to out. Entries are added to whatever the table
  // already holds; nothing is cleared first, unlike in List.
  return [&out, field, read, onNull](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_object()) {
      return Fail(Mismatch(j, field, "map"));
    }
    for (const auto& [key, value] : j.items()) {
      // Without an onNull callback a null entry falls through to read, which accepts null, so the
      // table gains a default-constructed item under that name.
      if (value.is_null() && onNull) {
        onNull(key);
        continue;
      }
      T item;
      if (Status s = read(value, item); !s) {
        return s;
      }
      out[key] = std::move(item);
    }
    return Ok();
  };
}

// Reads an array in order, with the element type taken from the target vector. A null list leaves
// the vector alone, while a null element still adds a default item, so the indexes match those of
// the array.
template <class T, class Read>
FieldReader List(std::vector<T>& out, std::string_view field, Read read) {
  return [&out, field, read](const json& j) -> Status {
    if (j.is_null()) {
      return Ok();
    }
    if (!j.is_array()) {
      return Fail(Mismatch(j, field, "list"));
    }
    out.clear();
    for (const json& value : j) {
      T item;
      if (Status s = read(value, item); !s) {
        return s;
      }
      out.push_back(std::move(item));
    }
    return Ok();
  };
}

// Position is the only part of the "ui" object that is kept; x and y stay 0 when they are not
// given.
Status ReadUI(const json& j, NodeUI& ui) {
  return ReadRecord(j, "ui", {{"position", [&](const json& p) {
                                 return ReadRecord(p, "position", {{"x", Number(ui.position.X, "x")},
                                                                   {"y", Number(ui.position.Y, "y")}});
                               }}});
}

// Does not check which members are set: an address with both "node" and "fi", or with none of the
// six, is read without an error. Its signature fits List's read parameter, so connection lists
// pass it directly.
Status ReadPort(const json& j, PortID& p) {
  return ReadRecord(j, "port address",
                    {{"node", Text(p.Node, "node")}, {"port", Text(p.Port, "port")}, {"fi", Text(p.FI, "fi")},
                     {"fo", Text(p.FO, "fo")}, {"bi", Text(p.BI, "bi")}, {"bo", Text(p.BO, "bo")}});
}

// Each port table gets its own lambda because the four port kinds carry different members. No null
// callback is passed, so a port written as null still exists, with empty fields.
Status ReadNodeSchema(const json& j, NodeSchema& s) {
  return ReadRecord(
      j, "node schema",
      {{"name", Text(s.Name, "name")},
       {"namespace", Text(s.Namespace, "namespace")},
       {"construct", Text(s.Construct, "construct")},
       {"graph", Text(s.Graph, "graph")},
       {"fi", Table(s.FI, "fi",
                    [](const json& v, NodeFIn& r) {
                      return ReadRecord(v, "fi", {{"entry", Text(r.Entry, "entry")},
                                                  {"args", Texts(r.Args, "args")},
                                                  {"name", Text(r.Name, "name")}});
                    })},
       {"fo", Table(s.FO, "fo",
                    [](const json& v, NodeFOut& r) { return ReadRecord(v, "fo", {{"name", Text(r.Name, "name")}}); })},
       {"bi", Table(s.BI, "bi",
                    [](const json& v, NodeBIn& r) {
                      return ReadRecord(v, "bi", {{"kind", Text(r.Kind, "kind")},
                                                  {"default", Free(r.Default)},
                                                  {"hidden", Flag(r.Hidden, "hidden")},
                                                  {"name", Text(r.Name, "name")},
                                                  {"hints", TextMap(r.Hints, "hints")}});
                    })},
       {"bo", Table(s.BO, "bo", [](const json& v, NodeBOut& r) {
          return ReadRecord(v, "bo", {{"entry", Text(r.Entry, "entry")},
                                      {"kind", Text(r.Kind, "kind")},
                                      {"args", Texts(r.Args, "args")},
                                      {"name", Text(r.Name, "name")}});
        })}});
}

// A key whose value is null is not skipped; it is stored with what GenericFromTree yields for
// null, so the key's presence in the map survives.
Status ReadDefaults(const json& j, ValueMap& out) {
  if (j.is_null()) {
    return Ok();
  }
  if (!j.is_object()) {
    return Fail(Mismatch(j, "defaults", "map[string]interface{}"));
  }
  for (const auto& [key, value] : j.items()) {
    auto v = GenericFromTree(value);
    if (!v) {
      return Fail(v.error());
    }
    out[key] = std::move(*v);
  }
  return Ok();
}

Status ReadGraphSchema(const json& j, GraphSchema& g) {
  // Builds the reader for port records that hold nothing but a "ui". The generic r lets it serve
  // GraphFIn, GraphFOut and GraphBOut alike, and what is captured by value because the parameter
  // is gone by the time the reader runs.
  auto plainPort = [](std::string_view what) {
    return [what](const json& v, auto& r) { return ReadRecord(v, what, {{"ui", [&](const json& u) { return ReadUI(u, r.UI); }}}); };
  };
  return ReadRecord(
      j, "graph schema",
      {{"namespace", Text(g.Namespace, "namespace")},
       {"n", Table(g.Nodes, "n",
                   [](const json& v, NodeConfig& r) {
                     return ReadRecord(v, "node", {{"name", Text(r.Name, "name")},
                                                   {"defaults", [&](const json& d) { return ReadDefaults(d, r.Defaults); }},
                                                   {"ui", [&](const json& u) { return ReadUI(u, r.UI); }}});
                   })},
       {"fc", List(g.FC, "fc",
                   [](const json& v, FConn& c) {
                     return ReadRecord(v, "fc", {{"i", [&](const json& p) { return ReadPort(p, c.I); }},
                                                 {"o", List(c.O, "o", ReadPort)},
                                                 {"b", Flag(c.B, "b")}});
                   })},
       {"bc", List(g.BC, "bc",
                   [](const json& v, BConn& c) {
                     // The mirror image of a forward connection: here "i" is the list and "o" the
                     // single address.
                     return ReadRecord(v, "bc", {{"i", List(c.I, "i", ReadPort)},
                                                 {"o", [&](const json& p) { return ReadPort(p, c.O); }}});
                   })},
       {"fi", Table(g.FI, "fi", plainPort("fi"))},
       {"fo", Table(g.FO, "fo", plainPort("fo"))},
       {"bi", Table(g.BI, "bi",
                    [](const json& v, GraphBIn& r) {
                      return ReadRecord(v, "bi", {{"ui", [&](const json& u) { return ReadUI(u, r.UI); }},
                                                  {"kind", Text(r.Kind, "kind")},
                                                  {"hints", TextMap(r.Hints, "hints")}});
                    })},
       {"bo", Table(g.BO, "bo", plainPort("bo"))},
       {"nodes", Table(g.NodesV1, "nodes", [](const json& v, std::string& r) { return Text(r, "nodes")(v); })},
       {"defaults", List(g.DefaultsV1, "defaults", [](const json& v, BInDefault& r) {
          // At graph level "defaults" is a list of records that name a node and a port, unlike the
          // "defaults" object inside a node, which ReadDefaults reads by key.
          return ReadRecord(v, "defaults", {{"node", Text(r.Node, "node")},
                                            {"port", Text(r.Port, "port")},
                                            {"default", Free(r.Default)}});
        })}});
}

}  // namespace

// A document that is just null passes and gives an empty source, since ReadRecord accepts a null
// record.
Result<VsSource> DecodeSource(std::string_view data) {
  auto tree = ParseJSONText(data);
  if (!tree) {
    return Fail(tree.error());
  }
  VsSource src;
  // Names of null entries are gathered during the read and judged after it, because the two kinds
  // are treated differently: a null graph fails at once, a null schema only when a node uses it.
  std::set<std::string> nullSchemas;
  std::set<std::string> nullGraphs;
  Status read = ReadRecord(
      *tree, "document",
      {{"nodes", Table(src.Nodes, "nodes", ReadNodeSchema, [&](const std::string& n) { nullSchemas.insert(n); })},
       {"graphs", Table(src.Graphs, "graphs", ReadGraphSchema, [&](const std::string& n) { nullGraphs.insert(n); })}});
  if (!read) {
    return Fail(read.error());
  }
  // A null entry has no meaning a reader could act on: refuse it rather
  // than let it stand as an empty schema.
  if (!nullGraphs.empty()) {
    return Fail("graph ({}) is null", *nullGraphs.begin());
  }
  // This has to wait for the full read: keys arrive sorted, so "graphs" is normally read before
  // "nodes", when no null schema is known yet. A null schema that no node names is tolerated and
  // is simply not in src.Nodes.
  for (const auto& [graphName, graph] : src.Graphs) {
    for (const auto& [nodeName, node] : graph.Nodes) {
      if (nullSchemas.contains(node.Name)) {
        return Fail("node schema ({}) of node ({}) in graph ({}) is null", node.Name, nodeName, graphName);
      }
    }
  }
  return src;
}

std::string_view PortTypeString(PortType type) {
  switch (type) {
    case PortType::kForwardInput:
      return "forward input";
    case PortType::kForwardOutput:
      return "forward output";
    case PortType::kBackwardInput:
      return "backward input";
    case PortType::kBackwardOutput:
      return "backward output";
  }
  // Reached when an integer outside 0 to 3 was cast to PortType.
  return "unknown";
}

Type TypeOf(std::string_view kind) { return providers::KindByName(kind); }

namespace {

// Whether the relation holds a directed cycle (an edge to itself included).
// Iterative, so a long chain of graphs cannot exhaust the stack.
bool ContainsCycles(const std::map<std::string, TreeNode>& tree) {
  // kNew is not reached yet, kOpen is on the path now being walked, kDone is fully explored.
  enum class Mark : std::uint8_t { kNew, kOpen, kDone };
  std::map<const TreeNode*, Mark> marks;
  for (const auto& [name, node] : tree) {
    marks[&node] = Mark::kNew;
  }
  for (const auto& [name, root] : tree) {
    if (marks[&root] != Mark::kNew) {
      continue;
    }
    std::vector<std::pair<const TreeNode*, std::size_t>> stack{{&root, 0}};
    marks[&root] = Mark::kOpen;
    while (!stack.empty()) {
      // Both names refer into the stack's last element, so they must not be used after
      // emplace_back or pop_back, which can leave them dangling. That is why next is advanced
      // before a child is pushed.
      auto& [node, next] = stack.back();
      if (next == node->Children.size()) {
        marks[node] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      const TreeNode* child = node->Children[next++];
      Mark& m = marks[child];
      // An open child lies on the current path, so this edge closes a loop. Reaching a done child
      // is harmless: when A uses B and C and both use D, D is met twice without a cycle.
      if (m == Mark::kOpen) {
        return true;
      }
      if (m == Mark::kNew) {
        m = Mark::kOpen;
        stack.emplace_back(child, 0);
      }
    }
  }
  return false;
}

// The main graph of the queue rule: every graph waits in a pending queue
// (in table order); the front one is done when every graph it uses (other
// than itself) is done, else it goes to the back; the last one done is the
// main graph. Played literally that costs a pass over the queue per level
// of embedding, so it is computed instead: a graph is visited once per pass
// at its fixed place in the queue, so it is done in the first pass, at its
// place, that comes after the last of its children is done; the main graph
// is the one done latest. The relation is free of cycles here.
TreeNode* FindMainNode(std::map<std::string, TreeNode>& tree) {
  struct Done {
    std::size_t pass = 0;
    std::size_t place = 0;
    bool known = false;
  };
  std::map<const TreeNode*, std::size_t> place;
  for (auto& [name, node] : tree) {
    // Places follow the name order of the map, starting at 0, because the size is taken before the
    // insertion.
    place.emplace(&node, place.size());
  }
  std::map<const TreeNode*, Done> done;
  TreeNode* main = nullptr;
  Done latest;
  for (auto& [name, root] : tree) {
    if (done[&root].known) {
      continue;
    }
    // Post-order without recursion: a graph once all it uses are done.
    std::vector<std::pair<TreeNode*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < node->Children.size()) {
        TreeNode* child = node->Children[next++];
        // A graph used by several others is computed once. An unfinished child cannot already be
        // on the stack, as that would be a cycle; the loop's end depends on this.
        if (child != node && !done[child].known) {
          stack.emplace_back(child, 0);
        }
        continue;
      }
      Done when{0, place[node], true};
      bool after = false;  // whether some child is done (at all)
      Done last;
      // All children are done at this point, so this finds the one finished last, comparing pass
      // first and place second.
      for (const TreeNode* child : node->Children) {
        if (child == node) {
          continue;
        }
        const Done& c = done[child];
        if (!after || c.pass > last.pass || (c.pass == last.pass && c.place > last.place)) {
          last = c;
          after = true;
        }
      }
      if (after) {
        // A graph placed behind its last child is still reached in the same pass; one placed
        // before it must wait for the next. If A uses B and B uses C, the places are 0, 1 and 2: C
        // is done in pass 0, B in pass 1 and A in pass 2, so A is the main graph. With the uses
        // reversed all three finish in pass 0 and C, at the last place, wins.
        when.pass = when.place > last.place ? last.pass : last.pass + 1;
      }
      done[node] = when;
      node->Processed = true;
      if (main == nullptr || when.pass > latest.pass || (when.pass == latest.pass && when.place > latest.place)) {
        main = node;
        latest = when;
      }
      stack.pop_back();
    }
  }
  return main;
}

}  // namespace

// The path only labels errors and results, and is empty when the source has no definition. The
// decoded document is kept twice: ParsedSource as read, and Schemas as a copy whose graphs also
// carry FilePath.
Result<DependencyGraphData> CreateDependencyGraph(const FlowLoadedSourceDefinition& source) {
  const std::string path = source.SourceDefinition ? source.SourceDefinition->Path() : std::string();
  auto decoded = DecodeSource(source.Data);
  if (!decoded) {
    return Fail(decoded.error(), "could not unmarshal source ({})", path);
  }
  DependencyGraphData out;
  out.ParsedSource = DependencySource{path, std::move(*decoded)};
  const VsSource& doc = out.ParsedSource.Source;
  out.Schemas.Nodes = doc.Nodes;
  out.Schemas.Graphs = doc.Graphs;
  for (auto& [name, graph] : out.Schemas.Graphs) {
    graph.FilePath = path;
  }

  // Finds or creates the node of a graph name. The returned pointers stay valid while the table
  // grows, because std::map does not move its elements, and Children depends on that.
  auto treeNode = [&](const std::string& name) -> TreeNode* {
    auto [it, added] = out.Tree.try_emplace(name);
    if (added) {
      it->second.Name = name;
    }
    return &it->second;
  };
  for (const auto& [name, graph] : out.Schemas.Graphs) {
    TreeNode* g = treeNode(name);
    for (const auto& [nodeName, node] : graph.Nodes) {
      auto schema = out.Schemas.Nodes.find(node.Name);
      // Nodes whose schema is not in the library, or embeds no graph, add no edge and raise no
      // error.
      if (schema != out.Schemas.Nodes.end() && !schema->second.Graph.empty()) {
        // The embedded graph need not be in the document: its name then gets a tree node without
        // children. Such a node never becomes the main graph, since the graph using it is always
        // done later. Two nodes embedding the same graph add two entries.
        g->Children.push_back(treeNode(schema->second.Graph));
      }
    }
  }
  // Must come before FindMainNode, whose walk would keep pushing the same graphs for ever on a
  // cycle.
  if (ContainsCycles(out.Tree)) {
    return Fail("cycle detected within graph");
  }
  out.MainNode = FindMainNode(out.Tree);
  return out;
}

}  // namespace tarvo::flow::types::vs_graph_format

#include "internal/flow/providers/visualscript/visualscript.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/scoped.h"
#include "internal/flow/providers/spawn.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::visualscript {

const ErrorKind ErrDefaultNotFound{"default not found"};

namespace {

constexpr FunctionCallTexts kCallTexts{.instanceGone = "visual script runtime instance is gone",
                                       .calling = "vs calling '{}' ({})",
                                       .mapFailure = "vs calling '{}' (hash={}); failed to map args for call signature",
                                       .trace = "calling visual script function '{}'",
                                       .nodeAttribute = true};

using types::SymbolPtr;
using types::Type;
using types::Value;
using types::ValueList;
using vsf::PortType;

std::string AddressHash(const void* object) { return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(object)); }

// The nesting of port operations on the current flow thread. A context
// made for a new thread carries none, so each thread counts from zero.
struct PortNesting {
  int depth = 0;
};

int NestingOf(const Context& ctx) {
  auto n = ctx.value<PortNesting>();
  return n == nullptr ? 0 : n->depth;
}

// The lowest address of the calling thread's stack (0 when unknown).
std::uintptr_t StackLimit() {
  thread_local std::uintptr_t limit = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
      return std::uintptr_t{0};
    }
    void* base = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    return known ? reinterpret_cast<std::uintptr_t>(base) : std::uintptr_t{0};
  }();
  return limit;
}

// ctx one level deeper, or the error of a nesting past the bound. The
// count bounds what a document can ask for; the stack check keeps the bound
// safe where frames are larger than usual (a thread with a small stack, an
// instrumented build).
Result<Context> Nested(const Context& ctx, std::string_view node, std::string_view port) {
  const int depth = NestingOf(ctx);
  const std::uintptr_t limit = StackLimit();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (depth >= kMaxPortNesting || (limit != 0 && here < limit + kStackHeadroom)) {
    return Fail("port operations nested too deep ({} levels) at node ({}) port ({}); the graph's connections may form "
                "a cycle",
                depth, node, port);
  }
  return WithValue(ctx, std::make_shared<PortNesting>(PortNesting{depth + 1}));
}

// The hand-offs made during one blocking call on one thread (a delay's
// "$done", say), run one after another once that call has returned: the
// stack does not grow with a chain or a loop of them. Only the thread that
// made the list uses it. Connections entered since the last wait are kept:
// a hand-off that enters one again without a wait in between counts as a
// turn of a cycle, and kMaxPortNesting such turns fail the call.
struct WorkList {
  using Step = std::function<Status(const Context&)>;
  std::thread::id owner = std::this_thread::get_id();
  bool open = true;
  std::deque<Step> steps;
  std::set<const vsf::FConn*> entered;
  int turns = 0;
  std::optional<Error> failure;
};

Status CallEntry(const std::shared_ptr<types::CallableSymbol>& entry, const Context& ctx, const ValueList& args) {
  if (auto r = entry->Call(ctx, args); !r) {
    return Fail(r.error());
  }
  return Ok();
}

// Calls entry with a work list of its own, then runs the hand-offs made
// into it until none is left, one fails, or the list has failed (a cycle
// without a wait), whatever the nodes between made of that error.
Status RunBlocking(const std::shared_ptr<types::CallableSymbol>& entry, const Context& ctx, const ValueList& args) {
  auto list = std::make_shared<WorkList>();
  const Context scoped = types::WithHandOffScope(types::WithoutHandOff(ctx), list);
  Status s = CallEntry(entry, scoped, args);
  while (s && !list->failure && !list->steps.empty()) {
    WorkList::Step step = std::move(list->steps.front());
    list->steps.pop_front();
    s = step(scoped);
  }
  list->open = false;
  list->steps.clear();
  if (list->failure) {
    return Fail(*list->failure);
  }
  return s;
}

// The address of a node's port, and of one of the graph's own ports.
vsf::PortID NodePort(const std::string& node, const std::string& port) {
  vsf::PortID id;
  id.Node = node;
  id.Port = port;
  return id;
}
vsf::PortID GraphPort(std::string vsf::PortID::*member, const std::string& name) {
  vsf::PortID id;
  id.*member = name;
  return id;
}

std::string PortFailure(const std::string& port, PortType type) {
  return fmt::format("failed to find node schema port ({}) for type ({}); node port does not exist", port,
                     vsf::PortTypeString(type));
}

}  // namespace

// ---- shared functions --------------------------------------------------------

Value MarshalDefaultValue(const Value& value) {
  if (!value.holds<std::string>()) {
    return value;
  }
  const std::string& text = value.get<std::string>();
  if (!nlohmann::json::accept(text)) {
    return value;
  }
  return Value::Of(types::JSONString{text});
}

Result<PortDefinition> GetPortDefinition(const vsf::NodeSchema& schema, PortType type, const std::string& name) {
  PortDefinition def;
  switch (type) {
    case PortType::kForwardInput: {
      auto it = schema.FI.find(name);
      if (it == schema.FI.end()) {
        return Fail(Error(PortFailure(name, type)));
      }
      def.Entry = it->second.Entry;
      def.Args = it->second.Args;
      return def;
    }
    case PortType::kForwardOutput:
      if (!schema.FO.contains(name)) {
        return Fail(Error(PortFailure(name, type)));
      }
      return def;
    case PortType::kBackwardInput: {
      auto it = schema.BI.find(name);
      if (it == schema.BI.end()) {
        return Fail(Error(PortFailure(name, type)));
      }
      def.Kind = it->second.Kind;
      def.Default = it->second.Default;
      return def;
    }
    case PortType::kBackwardOutput: {
      auto it = schema.BO.find(name);
      if (it == schema.BO.end()) {
        return Fail(Error(PortFailure(name, type)));
      }
      def.Entry = it->second.Entry;
      def.Kind = it->second.Kind;
      def.Args = it->second.Args;
      return def;
    }
  }
  return Fail("failed to find node schema for unknown port type {}", static_cast<int>(type));
}

bool Assignable(const Type& from, const Type& to) {
  if (!from.valid() || !to.valid()) {
    return false;
  }
  return from == to || to.kind() == types::Kind::kInterface || to.kind() == types::Kind::kPayloadValue;
}

Status ValidateNodeSchema(const vsf::NodeSchema& schema, const std::string& name) {
  if (name.find('.') != std::string::npos) {
    return Fail("invalid node name ({}): node names can not contain '.' character", name);
  }
  for (const auto& [port, record] : schema.BI) {
    if (!vsf::TypeOf(record.Kind).valid()) {
      return Fail("failed to lookup kind ({}) for bIn ({})", record.Kind, port);
    }
  }
  for (const auto& [port, record] : schema.BO) {
    if (!vsf::TypeOf(record.Kind).valid()) {
      return Fail("failed to lookup kind ({}) for bOut ({})", record.Kind, port);
    }
  }
  return Ok();
}

Status ValidateConstructor(types::FlowLoader& ld, const std::string& path, const Type& context, const Type& scope,
                           const Type& name) {
  auto ctor = ld.LookupCallableWithPath(nullptr, path);
  if (!ctor) {
    return Fail(ctor.error(), "failed to lookup constructor ({})", path);
  }
  const auto& in = (*ctor)->GetSignature()->I();
  if (!in) {
    return Ok();
  }
  if (in->size() != 3) {
    return Fail("constructors should take {} arguments", 3);
  }
  if (!Assignable(context, (*in)[0])) {
    return Fail("expected arg0 ({}) to be the context ({})", context.name(), (*in)[0].name());
  }
  if (!Assignable(scope, (*in)[1])) {
    return Fail("expected arg1 ({}) to be the scope ({})", scope.name(), (*in)[1].name());
  }
  if (!Assignable(name, (*in)[2])) {
    return Fail("expected arg2 ({}) to be the name ({})", name.name(), (*in)[2].name());
  }
  return Ok();
}

// ---- the provider --------------------------------------------------------------

Result<std::vector<types::RuntimeOption>> Provider::ParseRuntimeOptions(const ValueList& raw) {
  return native::RuntimeOptionsAmong(raw);
}

Result<types::RuntimeInstancePtr> Provider::SpawnInstance(const Context& ctx, const std::string& runtime,
                                                          types::FlowLoader& loader,
                                                          const std::vector<types::RuntimeOption>& options) {
  return SpawnProviderInstance<Instance>(ctx, runtime, loader, options, kRuntimeLogName,
                                         "spawning visualscript runtime instance");
}

// ---- loading -------------------------------------------------------------------

Status Instance::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  const WaitGroupCount count(ld_->WG());
  auto graph = vsf::CreateDependencyGraph(source);
  if (!graph) {
    return Fail(graph.error(), "failed to load sources; could not create dependency graph");
  }
  for (auto& [name, schema] : graph->Schemas.Graphs) {
    graphSchemas_[name] = std::make_shared<const vsf::GraphSchema>(std::move(schema));
  }
  for (auto& [name, schema] : graph->Schemas.Nodes) {
    nodeSchemas_[name] = std::make_shared<vsf::NodeSchema>(std::move(schema));
  }
  if (graph->MainNode == nullptr) {
    if (!graph->ParsedSource.Source.Graphs.empty()) {
      return Fail("could not detect the main node for graph source");
    }
    return Ok();
  }
  const std::string main = graph->MainNode->Name;
  if (!graph->ParsedSource.Source.Graphs.contains(main)) {
    return Fail("failed to load sources; could not find the schema ({}) for the root node", main);
  }
  auto schema = graphSchemas_.at(main);
  auto rootNode = std::make_shared<vsf::NodeSchema>();
  rootNode->Namespace = schema->Namespace;
  rootNode->Graph = main;
  nodeSchemas_[main + "_node"] = rootNode;
  const std::string path = source.SourceDefinition ? source.SourceDefinition->Path() : std::string();
  auto root = initializeGraph(ctx, nullptr, schema, main, rootNode, main, path);
  if (!root) {
    return Fail(root.error(), "failed to load sources; could not initialize graph ({}) for the root node", main);
  }
  root_ = *root;
  return Ok();
}

Result<SymbolPtr> Instance::registerSymbol(const SymbolPtr& scope, const std::string& name, const std::string& path,
                                           const std::shared_ptr<types::Symbol>& symbol) {
  symbol->SetHash(AddressHash(symbol.get()));
  return ld_->Register(scope, name, path, symbol);
}

Result<SymbolPtr> Instance::RegisterCallable(const SymbolPtr& scope, const std::string& name, const std::string& path,
                                             NativeFunction fn) {
  if (Status s = CheckNativeFunction(fn, "vs"); !s) {
    return Fail(s.error());
  }
  if (fn.Out && fn.Out->empty()) {
    fn.Out.reset();  // no result: no output list at all
  }
  auto callable = std::make_shared<Callable>(weak_.GetWeak(), std::move(fn));
  callable->SetProvider(ld_->GetTracerProvider());
  callable->SetTracerName(ld_->GetTracerName());
  return registerSymbol(scope, name, path, callable);
}

Result<std::shared_ptr<GraphInstance>> Instance::initializeGraph(const Context& ctx,
                                                                 const std::shared_ptr<GraphInstance>& parent,
                                                                 const std::shared_ptr<const vsf::GraphSchema>& schema,
                                                                 const std::string& schemaName,
                                                                 const std::shared_ptr<vsf::NodeSchema>& nodeSchema,
                                                                 const std::string& instanceName,
                                                                 const std::string& path) {
  auto g = createGraphInstance(parent, schema, schemaName, instanceName, path);
  if (!g) {
    return Fail(g.error(), "failed to create graph instance ({}) for graph schema ({})", instanceName, schemaName);
  }
  if (Status s = createNodeInstancesForGraph(ctx, *g); !s) {
    return Fail(s.error(), "failed to create nodes for graph instance ({}) for graph schema ({})", instanceName,
                schemaName);
  }
  if (Status s = createGraphConnections(*g); !s) {
    return Fail(s.error(), "failed to create graph connections for graph instance ({}) for graph schema ({})",
                instanceName, schemaName);
  }
  if (Status s = createInterfaceForGraphInstance(*g, nodeSchema); !s) {
    return Fail(s.error(),
                "failed to create node; could not create interface for graph instance ({}) for graph schema ({})",
                instanceName, schemaName);
  }
  return g;
}

Result<std::shared_ptr<GraphInstance>> Instance::createGraphInstance(
    const std::shared_ptr<GraphInstance>& parent, const std::shared_ptr<const vsf::GraphSchema>& schema,
    const std::string& schemaName, const std::string& instanceName, const std::string& path) {
  auto g = std::make_shared<GraphInstance>();
  g->parentInstance = parent;
  g->schema = schema;
  g->instanceName = instanceName;
  g->schemaName = schemaName;
  SymbolPtr scope = parent;
  if (scope == nullptr && !schema->Namespace.empty()) {
    auto found = ld_->LookupWithPath(nullptr, schema->Namespace);
    if (!found) {
      return Fail(found.error(), "failed to register graph instance ({}) for graph ({}); could not find namespace ({})",
                  instanceName, schemaName, schema->Namespace);
    }
    scope = *found;
  }
  if (auto r = registerSymbol(scope, instanceName, path, g); !r) {
    return Fail(r.error(), "failed to register graph instance ({}) for graph ({})", instanceName, schemaName);
  }
  return g;
}

Status Instance::createNodeInstancesForGraph(const Context& ctx, const std::shared_ptr<GraphInstance>& g) {
  const std::string& path = g->schema->FilePath;
  const core::WeakRef<Instance> weakSelf = weak_.GetWeak();
  std::weak_ptr<GraphInstance> weakGraph = g;
  for (const auto& [name, entry] : g->schema->Nodes) {
    auto found = nodeSchemas_.find(entry.Name);
    if (found == nodeSchemas_.end()) {
      return Fail("failed to create node ({}) for graph ({}): no such node schema ({})", name, g->instanceName,
                  entry.Name);
    }
    const std::shared_ptr<vsf::NodeSchema> schema = found->second;
    if (Status s = ValidateNodeSchema(*schema, entry.Name); !s) {
      return Fail(s.error(), "for node ({})", entry.Name);
    }
    auto node = constructNodeSymbol(ctx, g, schema, name);
    if (!node) {
      return Fail(node.error(), "failed to create node ({}) for graph ({})", name, g->instanceName);
    }
    for (const auto& [port, record] : schema->FI) {
      if (Status s = validateNodeForwardInput(*node, *schema, port, record); !s) {
        return Fail(s.error(), "failed to configure node ({}) for graph ({})", name, g->instanceName);
      }
    }
    for (const auto& [port, record] : schema->BO) {
      if (Status s = validateNodeBackwardOutput(*node, *schema, port, record); !s) {
        return Fail(s.error(), "failed to configure node ({}) for graph ({})", name, g->instanceName);
      }
    }
    for (const auto& [port, record] : schema->FO) {
      const vsf::PortID id = NodePort(name, port);
      auto fire = Native([weakSelf, weakGraph, id](const Context& c) -> Status {
        auto self = weakSelf.lock();
        auto graph = weakGraph.lock();
        if (!self || graph == nullptr) {
          return Fail("visual script graph is gone");
        }
        return self->ApiForwardOutput(c, graph, id);
      });
      if (auto r = RegisterCallable(*node, "$" + port, path, std::move(fire)); !r) {
        return Fail(r.error(), "failed to configure node ({}) for graph ({}): failed to register fOut entrypoint ({})",
                    name, g->instanceName, port);
      }
    }
    for (const auto& [port, record] : schema->BI) {
      const vsf::PortID id = NodePort(name, port);
      auto read = Native([weakSelf, weakGraph, id](const Context& c) -> Result<Value> {
        auto self = weakSelf.lock();
        auto graph = weakGraph.lock();
        if (!self || graph == nullptr) {
          return Fail("visual script graph is gone");
        }
        return self->ApiBackwardInput(c, graph, id);
      });
      if (auto r = RegisterCallable(*node, "$" + port, path, std::move(read)); !r) {
        return Fail(r.error(), "failed to configure node ({}) for graph ({}): failed to register bIn entrypoint ({})",
                    name, g->instanceName, port);
      }
    }
    g->nodes[name] = NodeInstance{g, schema, *node, name, entry.Name};
  }
  return Ok();
}

Result<SymbolPtr> Instance::constructNodeSymbol(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                                const std::shared_ptr<vsf::NodeSchema>& schema,
                                                const std::string& instanceName) {
  if (schema->Construct.empty() == schema->Graph.empty()) {
    return Fail("must have a constructor or be an embedded graph");
  }
  if (!schema->Construct.empty()) {
    const std::string path =
        schema->Namespace.empty() ? schema->Construct : schema->Namespace + "." + schema->Construct;
    if (Status s = ValidateConstructor(*ld_, path, Type::ContextType(), SymbolType(), Type::Of(types::Kind::kString));
        !s) {
      return Fail(s.error(), "could not validate constructor");
    }
    auto ctor = ld_->LookupCallableWithPath(nullptr, path);
    if (!ctor) {
      return Fail(ctor.error(), "failed to lookup constructor ({})", path);
    }
    if (auto r = (*ctor)->Call(ctx, {SymbolValue(g), Value::Of(instanceName)}); !r) {
      return Fail(r.error(), "failed to call constructor ({})", path);
    }
    auto node = ld_->Lookup(g, {instanceName});
    if (!node) {
      return Fail(node.error(), "failed to lookup constructed node ({})", instanceName);
    }
    return *node;
  }
  auto graph = graphSchemas_.find(schema->Graph);
  if (graph == graphSchemas_.end()) {
    return Fail("could not find schema for graph ({}) for node instance ({})", schema->Graph, instanceName);
  }
  auto inner = initializeGraph(ctx, g, graph->second, schema->Graph, schema, instanceName, graph->second->FilePath);
  if (!inner) {
    return Fail(inner.error(), "could not initialize graph ({}) for node instance ({})", schema->Graph, instanceName);
  }
  return SymbolPtr(*inner);
}

Status Instance::createGraphConnections(const std::shared_ptr<GraphInstance>& g) {
  for (const vsf::FConn& conn : g->schema->FC) {
    if (Status s = validateForwardConnection(g, conn); !s) {
      return Fail(s.error(), "failed to validate forward connection for graph ({})", g->instanceName);
    }
    for (const vsf::PortID& source : conn.O) {
      g->fConns[source] = conn;  // the last connection naming a source wins
    }
  }
  for (const vsf::BConn& conn : g->schema->BC) {
    if (Status s = validateBackwardConnection(g, conn); !s) {
      return Fail(s.error(), "failed to validate backward connection for graph ({})", g->instanceName);
    }
    for (const vsf::PortID& consumer : conn.I) {
      g->bConns[consumer] = conn;
    }
  }
  return Ok();
}

Status Instance::createInterfaceForGraphInstance(const std::shared_ptr<GraphInstance>& g,
                                                 const std::shared_ptr<vsf::NodeSchema>& nodeSchema) {
  nodeSchema->FI.clear();
  nodeSchema->FO.clear();
  nodeSchema->BI.clear();
  nodeSchema->BO.clear();
  const vsf::GraphSchema& schema = *g->schema;
  const std::string& path = schema.FilePath;
  const core::WeakRef<Instance> weakSelf = weak_.GetWeak();
  std::weak_ptr<GraphInstance> weakGraph = g;

  for (const auto& [port, record] : schema.FI) {
    bool connected = false;
    for (const vsf::FConn& conn : schema.FC) {
      for (const vsf::PortID& source : conn.O) {
        connected = connected || source.FI == port;
      }
    }
    if (!connected) {
      return Fail(Errorf("graph has no forward connection ({})", port), "failed to validate forward input for graph ({})",
                  g->instanceName);
    }
    nodeSchema->FI[port] = vsf::NodeFIn{.Entry = port, .Args = {}, .Name = {}};
    auto enter = Native([weakSelf, weakGraph, port](const Context& c) -> Status {
      auto self = weakSelf.lock();
      auto graph = weakGraph.lock();
      if (!self || graph == nullptr) {
        return Fail("visual script graph is gone");
      }
      auto conn = graph->fConns.find(GraphPort(&vsf::PortID::FI, port));
      if (conn == graph->fConns.end()) {
        return Fail("graph forward connection does not exist for name ({})", port);
      }
      if (Status s = self->ApiForwardInput(c, graph, conn->second); !s) {
        return Fail(s.error(), "failed to call graph fIn ({})", port);
      }
      return Ok();
    });
    if (auto r = RegisterCallable(g, port, path, std::move(enter)); !r) {
      return Fail(r.error(), "failed to register graph ({}) fIn entrypoint ({})", g->instanceName, port);
    }
  }
  for (const auto& [port, record] : schema.FO) {
    nodeSchema->FO[port] = vsf::NodeFOut{};
    auto leave = Native([weakSelf, weakGraph, port](const Context& c) -> Status {
      auto self = weakSelf.lock();
      auto graph = weakGraph.lock();
      if (!self || graph == nullptr) {
        return Fail("visual script graph is gone");
      }
      auto parent = graph->parentInstance.lock();
      if (parent == nullptr) {
        return Ok();  // a root graph's output leads nowhere
      }
      return self->ApiForwardOutput(c, parent, NodePort(graph->instanceName, port));
    });
    if (auto r = RegisterCallable(g, port, path, std::move(leave)); !r) {
      return Fail(r.error(), "failed to register graph ({}) fOut entrypoint ({})", g->instanceName, port);
    }
  }
  for (const auto& [port, record] : schema.BI) {
    bool connected = false;
    for (const vsf::BConn& conn : schema.BC) {
      connected = connected || conn.O.BI == port;
    }
    if (!connected) {
      return Fail(Errorf("graph has no backward connection ({})", port),
                  "failed to validate backward input for graph ({})", g->instanceName);
    }
    nodeSchema->BI[port] = vsf::NodeBIn{.Kind = "interface{}", .Default = ErrorValue(Error(ErrDefaultNotFound)),
                                        .Hidden = false, .Name = {}, .Hints = {}};
    auto read = Native([weakSelf, weakGraph, port](const Context& c) -> Result<Value> {
      auto self = weakSelf.lock();
      auto graph = weakGraph.lock();
      if (!self || graph == nullptr) {
        return Fail("visual script graph is gone");
      }
      auto parent = graph->parentInstance.lock();
      if (parent == nullptr) {
        return Value();  // a root graph's input has no supplier
      }
      return self->ApiBackwardInput(c, parent, NodePort(graph->instanceName, port));
    });
    if (auto r = RegisterCallable(g, port, path, std::move(read)); !r) {
      return Fail(r.error(), "failed to register graph ({}) bIn entrypoint ({})", g->instanceName, port);
    }
  }
  for (const auto& [port, record] : schema.BO) {
    bool connected = false;
    for (const vsf::BConn& conn : schema.BC) {
      for (const vsf::PortID& consumer : conn.I) {
        connected = connected || consumer.BO == port;
      }
    }
    if (!connected) {
      return Fail(Errorf("graph has no backward connection ({})", port),
                  "failed to validate backward output for graph ({})", g->instanceName);
    }
    nodeSchema->BO[port] = vsf::NodeBOut{.Entry = port, .Kind = "interface{}", .Args = {}, .Name = {}};
    auto eval = Native([weakSelf, weakGraph, port](const Context& c) -> Result<Value> {
      auto self = weakSelf.lock();
      auto graph = weakGraph.lock();
      if (!self || graph == nullptr) {
        return Fail("visual script graph is gone");
      }
      auto conn = graph->bConns.find(GraphPort(&vsf::PortID::BO, port));
      if (conn == graph->bConns.end()) {
        return Fail("graph backward connection does not exist for name ({})", port);
      }
      auto v = self->ApiBackwardOutput(c, graph, conn->second);
      if (!v) {
        return Fail(v.error(), "failed to call graph bOut ({})", port);
      }
      return v;
    });
    if (auto r = RegisterCallable(g, port, path, std::move(eval)); !r) {
      return Fail(r.error(), "failed to register graph ({}) bOut entrypoint ({})", g->instanceName, port);
    }
  }
  return Ok();
}

// ---- validation ----------------------------------------------------------------

Status Instance::validateNodeForwardInput(const SymbolPtr& node, const vsf::NodeSchema& schema, const std::string& port,
                                          const vsf::NodeFIn& record) {
  auto entry = ld_->LookupCallable(node, {record.Entry});
  if (!entry) {
    return Fail(entry.error(), "failed to lookup entrypoint ({}) for fIn ({})", record.Entry, port);
  }
  const auto& in = (*entry)->GetSignature()->I();
  if (!in) {
    return Ok();
  }
  for (std::size_t i = 1; i < in->size(); ++i) {
    if (i > record.Args.size()) {
      return Fail("no bIn named for fIn ({}) arg {}", port, i);
    }
    const std::string& arg = record.Args[i - 1];
    auto bin = schema.BI.find(arg);
    if (bin == schema.BI.end()) {
      return Fail("no such bIn ({}) for fIn ({}) arg {}", arg, port, i);
    }
    const Type kind = vsf::TypeOf(bin->second.Kind);
    if (!ConversionAvailable(kind, (*in)[i])) {
      return Fail("bIn kind ({}) is not convertible to signature input kind ({})", kind.name(), (*in)[i].name());
    }
  }
  return Ok();
}

Status Instance::validateNodeBackwardOutput(const SymbolPtr& node, const vsf::NodeSchema& schema,
                                            const std::string& port, const vsf::NodeBOut& record) {
  auto entry = ld_->LookupCallable(node, {record.Entry});
  if (!entry) {
    return Fail(entry.error(), "failed to lookup entrypoint ({}) for bOut ({})", record.Entry, port);
  }
  auto sig = (*entry)->GetSignature();
  if (const auto& in = sig->I(); in) {
    for (std::size_t i = 1; i < in->size(); ++i) {
      if (i > record.Args.size()) {
        return Fail("no bIn named for bOut ({}) arg {}", port, i);
      }
      const std::string& arg = record.Args[i - 1];
      auto bin = schema.BI.find(arg);
      if (bin == schema.BI.end()) {
        return Fail("no such bIn ({}) for bOut ({}) arg {}", arg, port, i);
      }
      const Type kind = vsf::TypeOf(bin->second.Kind);
      if (!ConversionAvailable(kind, (*in)[i])) {
        return Fail("bIn kind ({}) is not convertible to signature arg kind ({})", kind.category(),
                    (*in)[i].category());
      }
    }
  }
  const Type kind = vsf::TypeOf(record.Kind);
  const auto& out = sig->O();
  if (!out || out->empty()) {
    return Fail("no output defined for ({}) entry ({}) kind ({})", port, record.Entry, kind.category());
  }
  if (!ConversionAvailable(kind, (*out)[0])) {
    return Fail("bOut kind ({}) is not convertible to signature output kind ({})", kind.category(),
                (*out)[0].category());
  }
  return Ok();
}

Status Instance::validateForwardConnection(const std::shared_ptr<GraphInstance>& g, const vsf::FConn& conn) {
  const vsf::GraphSchema& schema = *g->schema;
  if (!conn.I.FO.empty()) {
    if (!schema.FO.contains(conn.I.FO)) {
      return Fail("graph has no fOut ({})", conn.I.FO);
    }
    // Control entering a graph input could only be routed to a node; a
    // connection that passes it straight to a graph output has no node to
    // run and would fail at every firing, so it is refused here.
    for (const vsf::PortID& source : conn.O) {
      if (!source.FI.empty()) {
        return Fail("graph fIn ({}) can not connect straight to graph fOut ({})", source.FI, conn.I.FO);
      }
    }
  } else {
    auto node = g->nodes.find(conn.I.Node);
    if (node == g->nodes.end()) {
      return Fail("inward node ({}) does not exist", conn.I.Node);
    }
    auto def = GetPortDefinition(*node->second.schema, PortType::kForwardInput, conn.I.Port);
    if (!def) {
      return Fail(def.error(), "inward node ({}) has no fIn ({})", conn.I.Node, conn.I.Port);
    }
    for (const std::string& arg : def->Args) {
      if (auto bin = GetPortDefinition(*node->second.schema, PortType::kBackwardInput, arg); !bin) {
        return Fail(bin.error(), "inward node ({}) has no bIn ({})", conn.I.Node, arg);
      }
    }
    auto symbol = ld_->Lookup(g, {conn.I.Node});
    if (!symbol) {
      return Fail(symbol.error(), "lookup failed for inward node ({}) does not exist", conn.I.Node);
    }
    if (auto entry = ld_->LookupCallable(*symbol, {def->Entry}); !entry) {
      return Fail(entry.error(), "inward node ({}) fIn ({}) is not callable for entry ({})", conn.I.Node, conn.I.Port,
                  def->Entry);
    }
  }
  for (const vsf::PortID& source : conn.O) {
    if (!source.FI.empty()) {
      if (!schema.FI.contains(source.FI)) {
        return Fail("graph has no fIn ({})", source.FI);
      }
      continue;
    }
    auto node = g->nodes.find(source.Node);
    if (node == g->nodes.end()) {
      return Fail("outward node ({}) does not exist", source.Node);
    }
    if (auto def = GetPortDefinition(*node->second.schema, PortType::kForwardOutput, source.Port); !def) {
      return Fail(def.error(), "outward node ({}) has no fOut ({})", source.Node, source.Port);
    }
  }
  return Ok();
}

Status Instance::validateBackwardConnection(const std::shared_ptr<GraphInstance>& g, const vsf::BConn& conn) {
  const vsf::GraphSchema& schema = *g->schema;
  Type sourceKind = Type::Of(types::Kind::kInterface);
  if (!conn.O.BI.empty()) {
    if (!schema.BI.contains(conn.O.BI)) {
      return Fail("graph has no bIn ({})", conn.O.BI);
    }
    // As for control: a graph input read straight into a graph output
    // names no node to read, so it is refused here.
    for (const vsf::PortID& consumer : conn.I) {
      if (!consumer.BO.empty()) {
        return Fail("graph bIn ({}) can not connect straight to graph bOut ({})", conn.O.BI, consumer.BO);
      }
    }
  } else {
    auto node = g->nodes.find(conn.O.Node);
    if (node == g->nodes.end()) {
      return Fail("outward node ({}) does not exist", conn.O.Node);
    }
    auto def = GetPortDefinition(*node->second.schema, PortType::kBackwardOutput, conn.O.Port);
    if (!def) {
      return Fail(def.error(), "outward node ({}) has no bOut ({})", conn.O.Node, conn.O.Port);
    }
    auto symbol = ld_->Lookup(g, {conn.O.Node});
    if (!symbol) {
      return Fail(symbol.error(), "lookup failed for outward node ({}) does not exist", conn.O.Node);
    }
    if (auto entry = ld_->LookupCallable(*symbol, {def->Entry}); !entry) {
      return Fail(entry.error(), "outward node ({}) bOut ({}) is not callable for entry ({})", conn.O.Node, conn.O.Port,
                  def->Entry);
    }
    sourceKind = vsf::TypeOf(def->Kind);
  }
  for (const vsf::PortID& consumer : conn.I) {
    if (!consumer.BO.empty()) {
      if (!schema.BO.contains(consumer.BO)) {
        return Fail("graph has no bOut ({})", consumer.BO);
      }
      continue;
    }
    auto node = g->nodes.find(consumer.Node);
    if (node == g->nodes.end()) {
      return Fail("inward node ({}) does not exist", consumer.Node);
    }
    auto def = GetPortDefinition(*node->second.schema, PortType::kBackwardInput, consumer.Port);
    if (!def) {
      return Fail(def.error(), "inward node ({}) has no bIn ({})", consumer.Node, consumer.Port);
    }
    const Type inputKind = vsf::TypeOf(def->Kind);
    if (!ConversionAvailable(sourceKind, inputKind)) {
      return Fail("bIn type ({}) does not match ({})", inputKind.name(), sourceKind.name());
    }
  }
  return Ok();
}

// ---- the port run time ---------------------------------------------------------

Result<ValueList> Instance::entrypointArgs(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                           const std::string& node, const std::vector<std::string>& args) {
  const WaitGroupCount count(ld_->WG());
  ValueList out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    auto v = ApiBackwardInput(ctx, g, NodePort(node, arg));
    if (!v) {
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
  }
  return out;
}

Status Instance::ApiForwardOutput(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                  const vsf::PortID& port) {
  const WaitGroupCount count(ld_->WG());
  auto node = g->nodes.find(port.Node);
  if (node == g->nodes.end()) {
    return Fail("can't trigger fOut: no such node ({})", port.Node);
  }
  if (auto def = GetPortDefinition(*node->second.schema, PortType::kForwardOutput, port.Port); !def) {
    return Fail(def.error(), "can't trigger fOut: node ({}) has no such fOut ({})", port.Node, port.Port);
  }
  auto conn = g->fConns.find(port);
  if (conn == g->fConns.end()) {
    return Ok();  // an unconnected output
  }
  if (!conn->second.I.FO.empty()) {
    auto out = ld_->LookupCallable(g, {conn->second.I.FO});
    if (!out) {
      return Ok();
    }
    if (auto r = (*out)->Call(ctx, {}); !r) {
      return Fail(r.error(), "an error occurred calling node fOut ({}) with port ({})", port.Node, port.Port);
    }
    return Ok();
  }
  if (Status s = ApiForwardInput(ctx, g, conn->second); !s) {
    return Fail(s.error(), "an error occurred calling node fIn ({}) with port ({})", port.Node, port.Port);
  }
  return Ok();
}

Status Instance::ApiForwardInput(const Context& ctx, const std::shared_ptr<GraphInstance>& g, const vsf::FConn& conn) {
  const WaitGroupCount count(ld_->WG());
  const std::string& n = conn.I.Node;
  const std::string& p = conn.I.Port;
  auto node = g->nodes.find(n);
  if (node == g->nodes.end()) {
    return Fail("invalid fIn node name ({})", n);
  }
  auto def = GetPortDefinition(*node->second.schema, PortType::kForwardInput, p);
  if (!def) {
    return Fail(def.error(), "invalid fIn node port ({})", p);
  }
  auto symbol = ld_->Lookup(g, {n});
  if (!symbol) {
    return Fail(symbol.error(), "invalid fIn node object ({})", n);
  }
  auto entry = ld_->LookupCallable(*symbol, {def->Entry});
  if (!entry) {
    return Fail(entry.error(), "invalid fIn node ({}) port ({}) entrypoint ({})", n, p, def->Entry);
  }
  // A hand-off's mark is for this connection only, not for what reading the
  // arguments or the entry call further down.
  const std::optional<bool> handOff = conn.B ? types::HandOffOf(ctx) : std::nullopt;
  auto nested = Nested(types::WithoutHandOff(ctx), n, p);
  if (!nested) {
    return Fail(nested.error());
  }
  auto args = entrypointArgs(*nested, g, n, def->Args);
  if (!args) {
    return Fail(args.error());
  }
  if (conn.B) {
    auto list = std::static_pointer_cast<WorkList>(types::HandOffScopeOf(ctx));
    if (handOff && list != nullptr && list->open && list->owner == std::this_thread::get_id()) {
      // Run by the list once the node that hands on has returned.
      if (*handOff) {
        list->entered.clear();
        list->turns = 0;
      }
      if (!list->entered.insert(&conn).second && ++list->turns >= kMaxPortNesting) {
        list->failure = Errorf(
            "port operations nested too deep ({} levels) at node ({}) port ({}); the graph's connections may form a "
            "cycle",
            list->turns, n, p);
        return Fail(*list->failure);
      }
      list->steps.push_back([entry = *entry, args = std::move(*args)](const Context& c) {
        return CallEntry(entry, c, args);
      });
      return Ok();
    }
    return RunBlocking(*entry, *nested, *args);
  }
  auto tid = types::ThreadIDFromContext(ctx);
  if (!tid) {
    return Fail(tid.error(), "thread ID missing for connection node ({}), port ({})", n, p);
  }
  const std::uint32_t next = ld_->GetNextThreadID();
  Context threadCtx = types::ResetContextForThreadSwitch(ctx, *tid, next, true, true);
  types::FlowWaitGroupPtr wg = ld_->WG();
  wg->Add(1);
  Status started = startHop([log = ProviderLog, wg, callee = *entry, threadCtx = std::move(threadCtx),
                             args = std::move(*args)](const Context& group) mutable {
    {
      // The thread also ends when the runtime shuts down.
      auto [runCtx, cancel] = WithCancel(threadCtx);
      const CancelCallback onStop = group.on_cancel([cancel] { cancel(); });
      // A hop whose flow stopped (or whose runtime shut down) while it
      // waited for a thread is dropped: a stop does not wait for every
      // waiting hop to run and fail.
      if (!runCtx.done()) {
        if (Status s = RunBlocking(callee, runCtx, args); !s) {
          log.error("vs entrypoint returned err", {{"entrypoint", callee->Name()}, {"error", s.error()}});
        }
      }
    }
    callee.reset();
    args.clear();
    wg->Done();
  });
  if (!started) {
    wg->Done();
    return Fail(started.error(), "no flow thread for connection node ({}), port ({})", n, p);
  }
  return Ok();
}

Status Instance::startHop(Hop hop) {
  // Held apart from the thread's function, so that a refused thread start
  // leaves it here.
  auto held = std::make_shared<Hop>(std::move(hop));
  {
    const core::MutexLock lock(hopsMu_);
    if (hopThreads_ >= kMaxHopThreads) {
      if (pendingHops_.size() >= kMaxWaitingHops) {
        return Fail("too many hops wait for a flow thread (at most {})", kMaxWaitingHops);
      }
      pendingHops_.push_back(std::move(*held));
      return Ok();
    }
    ++hopThreads_;
  }
  Status started = threads_.spawn([this, held](const Context& group) { runHops(group, std::move(*held)); });
  if (!started) {
    // The system refused a thread: a running hop thread takes the hop
    // later; without one, the hop fails.
    const core::MutexLock lock(hopsMu_);
    --hopThreads_;
    if (hopThreads_ == 0) {
      return Fail(started.error(), "failed to start a flow thread");
    }
    if (pendingHops_.size() >= kMaxWaitingHops) {
      return Fail("too many hops wait for a flow thread (at most {})", kMaxWaitingHops);
    }
    pendingHops_.push_back(std::move(*held));
  }
  return Ok();
}

void Instance::runHops(const Context& group, Hop hop) {
  for (;;) {
    hop(group);
    hop = nullptr;
    const core::MutexLock lock(hopsMu_);
    if (pendingHops_.empty()) {
      --hopThreads_;
      return;
    }
    hop = std::move(pendingHops_.front());
    pendingHops_.pop_front();
  }
}

Result<Value> Instance::ApiBackwardInput(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                         const vsf::PortID& port) {
  const WaitGroupCount count(ld_->WG());
  auto node = g->nodes.find(port.Node);
  if (node == g->nodes.end()) {
    return Fail("can't trigger bIn: no such node ({})", port.Node);
  }
  auto def = GetPortDefinition(*node->second.schema, PortType::kBackwardInput, port.Port);
  if (!def) {
    return Fail(def.error(), "can't trigger bIn: node ({}) has no such bIn ({})", port.Node, port.Port);
  }
  auto nested = Nested(ctx, port.Node, port.Port);
  if (!nested) {
    return Fail(nested.error());
  }
  auto conn = g->bConns.find(port);
  if (conn != g->bConns.end()) {
    const vsf::PortID& source = conn->second.O;
    if (!source.BI.empty()) {
      if (auto in = ld_->LookupCallable(g, {source.BI}); in) {
        auto v = (*in)->Call(*nested, {});
        if (!v) {
          return Fail(v.error(), "an error occurred calling graph bIn ({}) with port ({})", g->instanceName, source.BI);
        }
        auto err = ErrorFromValue(*v);
        if (err == nullptr || !err->is(ErrDefaultNotFound)) {
          return v;
        }
      }
    } else {
      auto v = ApiBackwardOutput(*nested, g, conn->second);
      if (!v) {
        return Fail(v.error(), "an error occurred calling node bOut ({}) with port ({})", port.Node, port.Port);
      }
      return v;
    }
  }
  if (auto entry = g->schema->Nodes.find(port.Node); entry != g->schema->Nodes.end()) {
    if (auto d = entry->second.Defaults.find(port.Port); d != entry->second.Defaults.end()) {
      return MarshalDefaultValue(d->second);
    }
  }
  return MarshalDefaultValue(def->Default);
}

Result<Value> Instance::ApiBackwardOutput(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                          const vsf::BConn& conn) {
  const WaitGroupCount count(ld_->WG());
  const std::string& n = conn.O.Node;
  auto node = g->nodes.find(n);
  if (node == g->nodes.end()) {
    return Fail("invalid bOut node name ({})", n);
  }
  auto def = GetPortDefinition(*node->second.schema, PortType::kBackwardOutput, conn.O.Port);
  if (!def) {
    return Fail(def.error(), "invalid bOut node port ({})", conn.O.Port);
  }
  auto symbol = ld_->Lookup(g, {n});
  if (!symbol) {
    return Fail(symbol.error(), "invalid bOut node object ({})", n);
  }
  auto entry = ld_->LookupCallable(*symbol, {def->Entry});
  if (!entry) {
    return Fail(entry.error(), "invalid bOut node entrypoint ({})", def->Entry);
  }
  auto args = entrypointArgs(ctx, g, (*symbol)->Name(), def->Args);
  if (!args) {
    return Fail(args.error());
  }
  return (*entry)->Call(ctx, *args);
}

// ---- the callable --------------------------------------------------------------

Callable::Callable(core::WeakRef<Instance> instance, NativeFunction fn)
    : FunctionCallable(std::move(instance), std::move(fn), kCallTexts) {}

}  // namespace tarvo::flow::providers::visualscript

// The visual-script provider ("visualscript"): flows whose logic is a graph
// of nodes and connections (the document format is vs_graph_format).
//
// Loading a resource decodes it, checks the graphs it embeds for cycles and
// builds its main graph as a graph instance in the flow's symbol registry:
// every node becomes a native node made by its constructor callable, or an
// embedded graph instance built the same way (depth first); every port
// becomes a callable ("$" + port on a node's symbol for its forward outputs
// and backward inputs, the plain port name on a graph instance for the
// graph's own ports); and the connections are indexed by source port
// (forward) and by consumer port (backward). Each step is validated against
// the callables' signatures, and the first violation fails the load with
// the node and port it concerns.
//
// At run time control moves forward: firing a forward output calls the
// entry of the forward input it is connected to, with arguments read from
// that node's backward inputs. A blocking connection runs the entry on the
// firing thread and returns its error, wrapped once per hop; a non-blocking
// one reads the arguments on the firing thread, then runs the entry on a new
// flow thread (a task of this runtime instance, with a new thread id, that
// ends with the firing context) and logs its error as "vs entrypoint
// returned err". Data is pulled backward on demand: reading a backward input
// evaluates its source again every time, or falls back to the node entry's
// "defaults", then to the schema's "default". Nothing is cached; the graph
// data is read-only once loaded, so flow threads read it without locks.
//
// A document can wire a cycle of blocking forward connections or of
// backward connections; followed literally, either would recurse on one
// thread until the stack ran out. Port operations nested on one thread are
// therefore bounded (kMaxPortNesting, counted in the context, so a new flow
// thread starts from zero, and kStackHeadroom, what must stay free of the
// thread's stack), and the operation past the bound fails with the node and
// port it was at.
//
// A node that hands on as its last act (a delay's or a notification's
// "$done", types::WithHandOff) over a blocking connection does not nest:
// the next node runs from the blocking call's work list once the node has
// returned, so chains and polling loops of any length keep the stack flat.
// Such hand-offs that enter a connection again without a wait in between
// (a cycle of zero delays or of notifications) are turns of a cycle without
// a wait: kMaxPortNesting of them fail the blocking call, whatever the nodes
// between make of that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/providers/callable.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"

namespace tarvo::flow::providers::visualscript {

namespace vsf = types::vs_graph_format;

inline constexpr const char* kProviderName = "visualscript";
inline constexpr const char* kRuntimeLogName = "<visualscript_runtime>";

// Port operations nested on one flow thread before the next one fails;
// one also fails when less than kStackHeadroom bytes of the thread's stack
// are left, whichever comes first.
inline constexpr int kMaxPortNesting = 2000;
inline constexpr std::size_t kStackHeadroom = 512 * 1024;

// Flow threads of non-blocking connections that one runtime instance runs
// at once; further hops wait, in order, for one of them to be free.
inline constexpr std::size_t kMaxHopThreads = 64;
// Hops that wait for one of those threads; a hop past them fails the
// connection that made it (and so the loop or the node that fired it).
inline constexpr std::size_t kMaxWaitingHops = 10000;

// The default of every backward input a graph's interface adds to the
// schema of the node that stands for it: the graph's caller supplies no
// value for it ("default not found").
extern const ErrorKind ErrDefaultNotFound;

// A text that holds one complete JSON document becomes a "JSONString", so
// that the callee's parameter conversion decodes it; anything else is
// returned unchanged.
types::Value MarshalDefaultValue(const types::Value& value);

// The uniform view of one port of a node schema.
struct PortDefinition {
  std::string Entry;
  std::string Kind;
  std::vector<std::string> Args;
  types::Value Default;
};
Result<PortDefinition> GetPortDefinition(const vsf::NodeSchema& schema, vsf::PortType type, const std::string& name);

// Whether a value of type from may be passed where to is declared.
bool Assignable(const types::Type& from, const types::Type& to);

Status ValidateNodeSchema(const vsf::NodeSchema& schema, const std::string& name);
Status ValidateConstructor(types::FlowLoader& ld, const std::string& path, const types::Type& context,
                           const types::Type& scope, const types::Type& name);

class Instance;
class GraphInstance;

// One node of a graph instance.
struct NodeInstance {
  std::weak_ptr<GraphInstance> graph;
  std::shared_ptr<vsf::NodeSchema> schema;  // shared by every node of that schema
  types::SymbolPtr object;                  // the constructed node, or the embedded graph instance
  std::string instanceName;
  std::string schemaName;
};

// One live graph; a scope of the registry holding its nodes and ports.
class GraphInstance final : public types::DefaultSymbol {
 public:
  std::weak_ptr<GraphInstance> parentInstance;  // none for a root graph
  std::shared_ptr<const vsf::GraphSchema> schema;
  std::map<std::string, NodeInstance> nodes;
  std::map<vsf::PortID, vsf::FConn> fConns;  // by source port
  std::map<vsf::PortID, vsf::BConn> bConns;  // by consumer port
  std::string instanceName;
  std::string schemaName;
};

// A callable this provider registers (a port, or a function registered
// through Instance::RegisterCallable).
class Callable final : public FunctionCallable<Instance, core::WeakRef<Instance>> {
 public:
  Callable(core::WeakRef<Instance> instance, NativeFunction fn);
};

// The visual-script runtime instance of one flow instance. The loader is
// its one owner; its callables reach it through weak references.
class Instance final : public DefaultProviderInstance, public types::RuntimeInstance {
 public:
  Instance(std::string name, types::FlowLoader& loader) : name_(std::move(name)), ld_(&loader) {}
  // Ends and joins the flow threads, then waits for the calls under way.
  ~Instance() override {
    threads_.stop();
    weak_.Invalidate();
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override;
  std::string Name() override { return name_; }
  // Ends and joins the flow threads still running (normally none: the flow
  // waits for its threads before its runtimes shut down).
  void Shutdown() override { threads_.stop(); }

  // Wraps fn in a Callable and registers it; the loader's result unchanged.
  // Refuses a missing target ("vs; target not a function"), more than two
  // results ("vs; too many return values") and two results whose second is
  // not an error ("vs; return value does not contain an error type").
  Result<types::SymbolPtr> RegisterCallable(const types::SymbolPtr& scope, const std::string& name,
                                            const std::string& path, NativeFunction fn);

  types::FlowLoader& Loader() { return *ld_; }
  // The main graph of the last source loaded.
  std::shared_ptr<GraphInstance> RootGraphInstance() const { return root_; }
  const std::map<std::string, std::shared_ptr<vsf::NodeSchema>>& NodeSchemas() const { return nodeSchemas_; }

  // The port operations (also reached through the port callables).
  Status ApiForwardOutput(const Context& ctx, const std::shared_ptr<GraphInstance>& g, const vsf::PortID& port);
  Status ApiForwardInput(const Context& ctx, const std::shared_ptr<GraphInstance>& g, const vsf::FConn& conn);
  Result<types::Value> ApiBackwardInput(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                        const vsf::PortID& port);
  Result<types::Value> ApiBackwardOutput(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                         const vsf::BConn& conn);

 private:
  Result<types::SymbolPtr> registerSymbol(const types::SymbolPtr& scope, const std::string& name,
                                          const std::string& path, const std::shared_ptr<types::Symbol>& symbol);
  Result<std::shared_ptr<GraphInstance>> initializeGraph(const Context& ctx, const std::shared_ptr<GraphInstance>& parent,
                                                         const std::shared_ptr<const vsf::GraphSchema>& schema,
                                                         const std::string& schemaName,
                                                         const std::shared_ptr<vsf::NodeSchema>& nodeSchema,
                                                         const std::string& instanceName, const std::string& path);
  Result<std::shared_ptr<GraphInstance>> createGraphInstance(const std::shared_ptr<GraphInstance>& parent,
                                                             const std::shared_ptr<const vsf::GraphSchema>& schema,
                                                             const std::string& schemaName,
                                                             const std::string& instanceName, const std::string& path);
  Status createNodeInstancesForGraph(const Context& ctx, const std::shared_ptr<GraphInstance>& g);
  Result<types::SymbolPtr> constructNodeSymbol(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                               const std::shared_ptr<vsf::NodeSchema>& schema,
                                               const std::string& instanceName);
  Status createGraphConnections(const std::shared_ptr<GraphInstance>& g);
  Status createInterfaceForGraphInstance(const std::shared_ptr<GraphInstance>& g,
                                         const std::shared_ptr<vsf::NodeSchema>& nodeSchema);
  Status validateNodeForwardInput(const types::SymbolPtr& node, const vsf::NodeSchema& schema, const std::string& port,
                                  const vsf::NodeFIn& record);
  Status validateNodeBackwardOutput(const types::SymbolPtr& node, const vsf::NodeSchema& schema,
                                    const std::string& port, const vsf::NodeBOut& record);
  Status validateForwardConnection(const std::shared_ptr<GraphInstance>& g, const vsf::FConn& conn);
  Status validateBackwardConnection(const std::shared_ptr<GraphInstance>& g, const vsf::BConn& conn);
  Result<types::ValueList> entrypointArgs(const Context& ctx, const std::shared_ptr<GraphInstance>& g,
                                          const std::string& node, const std::vector<std::string>& args);

  std::string name_;
  types::FlowLoader* ld_;  // outlives the instance: the loader holds its runtimes
  std::map<std::string, std::shared_ptr<vsf::NodeSchema>> nodeSchemas_;
  std::map<std::string, std::shared_ptr<const vsf::GraphSchema>> graphSchemas_;
  std::shared_ptr<GraphInstance> root_;
  // Non-blocking hops: each runs on one of at most kMaxHopThreads threads,
  // which take the waiting hops in turn before they end.
  using Hop = std::function<void(const Context& group)>;
  Status startHop(Hop hop);
  void runHops(const Context& group, Hop hop);
  core::Mutex hopsMu_;
  std::deque<Hop> pendingHops_ TARVO_GUARDED_BY(hopsMu_);
  std::size_t hopThreads_ TARVO_GUARDED_BY(hopsMu_) = 0;
  // The flow threads of non-blocking connections (joined before the hops
  // they take from go).
  TaskGroup threads_{Context::Background(), "vs-thread"};
  // Last: invalidated first.
  core::WeakFactory<Instance> weak_{this};
};

class Provider final : public types::RuntimeProvider {
 public:
  std::string Name() override { return kProviderName; }
  // Keeps the entries that already are runtime options (never fails).
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList& raw) override;
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context& ctx, const std::string& runtime,
                                                  types::FlowLoader& loader,
                                                  const std::vector<types::RuntimeOption>& options) override;
};

}  // namespace tarvo::flow::providers::visualscript

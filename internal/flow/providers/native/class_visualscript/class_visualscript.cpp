/*
 * Lets a script build visual-script graphs from nodes and ports, or load one from the flow's
 * resources, and turn them into a JSON document. Graph, node and port objects from the
 * constructors start empty and get their model object from Init, Load or FromGraph; methods that
 * need it refuse to run before that. The script functions hold their object weakly, lock it on
 * each call, check it and its arguments, and then pass the work to the model. Finished graphs go
 * into a specification, which returns its JSON or saves it as a file of a compiled flow folder.
 */
#include "internal/flow/providers/native/class_visualscript/class_visualscript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/flow/providers/native/class_constructor.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::flow::providers::native {
namespace classvisualscript {
namespace {

using types::Value;

// Shared by Default, Port and Position, so the three refuse an empty node with the same text.
const Error kErrNodeNotInstantiated("node not instantiated, please call Init first");
const Error kErrNodeAlreadyInstantiated("cannot instantiate Node twice");
const Error kErrPortAlreadyInstantiated("cannot instantiate port twice");
// Also returned when the graph argument itself is null, so a script sees one message for a missing
// graph and for one without Init.
const Error kErrGraphNotInitialized("cannot unwrap, graph not initialized");

// The object a method belongs to, while the flow's registry still holds it.
template <class T>
Result<std::shared_ptr<T>> Self(const std::weak_ptr<T>& weak) {
  // The locked pointer keeps the object alive until the method returns, even if its last other
  // owner lets go of it meanwhile.
  auto self = weak.lock();
  if (self == nullptr) {
    return Fail("visualscript object is gone");
  }
  return self;
}

// An object argument of a method: none for null, refused when it is
// another kind of object.
template <class T>
Result<std::shared_ptr<T>> Arg(const SymbolPtr& symbol, const char* kind) {
  // Null is a success that holds a null pointer. Callers therefore test twice: first the Result
  // for an object of the wrong kind, then the pointer for a missing argument.
  if (symbol == nullptr) {
    return std::shared_ptr<T>();
  }
  auto typed = std::dynamic_pointer_cast<T>(symbol);
  if (typed == nullptr) {
    return Fail("argument is not a {} object", kind);
  }
  return typed;
}

// The port an argument holds: null when the argument or its port is absent.
Result<model::PortPtr> PortArg(const SymbolPtr& symbol) {
  auto p = Arg<SymbolPort>(symbol, "Port");
  if (!p) {
    return Fail(p.error());
  }
  // A missing argument and a Port object without Init both come out as null, so callers need one
  // test for the two.
  return *p == nullptr ? model::PortPtr() : (*p)->port();
}

// Of the hints only text members stay.
types::StringMap TextHints(const Value& hints) {
  types::StringMap out;
  using Strings = std::shared_ptr<const types::StringMap>;
  using Map = std::shared_ptr<const types::ValueMap>;
  // A map of strings is copied whole. A map of mixed values is filtered, so {"a": "x", "b": 1}
  // gives {"a": "x"}. Anything else, null included, gives an empty map and no error.
  if (hints.holds<Strings>() && hints.get<Strings>() != nullptr) {
    return *hints.get<Strings>();
  }
  if (hints.holds<Map>() && hints.get<Map>() != nullptr) {
    for (const auto& [key, v] : *hints.get<Map>()) {
      if (v.holds<std::string>()) {
        out.emplace(key, v.get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace

// ---- Graph ------------------------------------------------------------------

Result<model::GraphPtr> SymbolGraph::Unwrap() const {
  if (g_ == nullptr) {
    return Fail(kErrGraphNotInitialized);
  }
  // Hands out the pointer the object itself holds, not a copy of the graph.
  return g_;
}

// Each function captures a weak pointer; a shared one would keep the graph object alive as long as
// any of its functions exists. weak_from_this needs an object already owned by a shared_ptr:
// without one the pointer is empty, and each method would answer that the object is gone.
std::map<std::string, NativeFunction> SymbolGraph::callables() {
  std::weak_ptr<SymbolGraph> weak = weak_from_this();
  std::map<std::string, NativeFunction> out;
  out["Init"] = Native([weak](const Context&, std::string name) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    // A graph is set once, by Init or by Load; either one refuses when the other has already run.
    if ((*self)->g_ != nullptr) {
      return Fail("cannot init symbol graph, graph {} already initialized", (*self)->g_->Name());
    }
    (*self)->g_ = model::NewGraph(std::move(name));
    return Ok();
  });
  out["Load"] = Native([weak](const Context& ctx, std::string path) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    SymbolGraph& g = **self;
    g.d_->Log.debug("loading graph", {{"path", path}});
    if (g.g_ != nullptr) {
      return Fail("cannot load symbol graph, graph {} already initialized", g.g_->Name());
    }
    auto content = g.d_->Ld->GetSourceContentFromFlowDefinition(ctx, path);
    if (!content) {
      return Fail(content.error());
    }
    auto spec = model::DecodeSpecification(*content);
    if (!spec) {
      return Fail(spec.error(), "failed to unmarshal to symbol graph spec");
    }
    // A document without a graph list and one with an empty list are refused alike; begin() below
    // needs at least one entry.
    if (!spec->Graphs || spec->Graphs->empty()) {
      return Fail("visualscript file contained no graph schema");
    }
    // Only the first entry in the container's own order is loaded; further graphs in the document
    // are ignored without an error. The names refer into spec, which lives until the function
    // returns.
    const auto& [name, schema] = *spec->Graphs->begin();
    auto graph = model::GraphFromSchema(name, schema);
    if (!graph) {
      return Fail(graph.error());
    }
    // Set only after each step has succeeded, so a failed Load leaves the object empty and the
    // script may still call Init or Load on it.
    g.g_ = *graph;
    g.d_->Log.debug("successfully loaded graph", {{"name", name}});
    return Ok();
  });
  // The four graph ports share their checks.
  using Add = std::function<Status(model::Graph&, const model::PortPtr&)>;
  // what is kept as a bare pointer in the returned function, so it has to be a string literal or
  // something else that outlives the function table.
  auto portMethod = [weak](const char* what, Add add) {
    return [weak, what, add = std::move(add)](const SymbolPtr& portSymbol) -> Status {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      // The graph is checked before the port, so with both uninitialized the script reads about
      // the graph.
      if ((*self)->g_ == nullptr) {
        return Fail("cannot add {}, graph not initialized", what);
      }
      auto p = PortArg(portSymbol);
      if (!p) return Fail(p.error());
      if (*p == nullptr) {
        return Fail("cannot add {}, port not initialized", what);
      }
      return add(*(*self)->g_, *p);
    };
  };
  // Native passes a context that the shared check does not take, hence the thin outer function.
  // The checked function f is built once here and reused on each call.
  out["AddForwardInput"] = Native(
      [f = portMethod("forward input", [](model::Graph& g, const model::PortPtr& p) { return g.AddForwardInput(p); })](
          const Context&, SymbolPtr port) { return f(port); });
  out["AddForwardOutput"] = Native(
      [f = portMethod("forward output", [](model::Graph& g, const model::PortPtr& p) { return g.AddForwardOutput(p); })](
          const Context&, SymbolPtr port) { return f(port); });
  out["AddBackwardOutput"] = Native([f = portMethod("backward output", [](model::Graph& g, const model::PortPtr& p) {
                                       return g.AddBackwardOutput(p);
                                     })](const Context&, SymbolPtr port) { return f(port); });
  // kind and hints arrive with the call, so unlike the other three the checked function is built
  // anew each time. It captures them by reference, which holds because f runs before this call
  // returns.
  out["AddBackwardInput"] = Native([portMethod](const Context&, SymbolPtr port, std::string kind, Value hints) {
    auto f = portMethod("backward input", [&](model::Graph& g, const model::PortPtr& p) {
      return g.AddBackwardInput(p, kind, TextHints(hints));
    });
    return f(port);
  });
  out["AddNode"] = Native([weak](const Context&, SymbolPtr nodeSymbol) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    if ((*self)->g_ == nullptr) {
      return Fail("cannot add node, graph not initialized");
    }
    auto n = Arg<SymbolNode>(nodeSymbol, "Node");
    if (!n) return Fail(n.error());
    // A null argument passes Arg and is caught here, together with a Node object on which neither
    // Init nor FromGraph has run.
    if (*n == nullptr || (*n)->node() == nullptr) {
      return Fail("cannot add node, node is not initialized");
    }
    return (*self)->g_->AddNode((*n)->node());
  });
  // One body serves both directions; the flag picks the word in the messages and the model call at
  // the end. The from port is checked first, so when both are missing the message names that one.
  auto connect = [weak](bool forward) {
    return Native([weak, forward](const Context&, SymbolPtr fromSymbol, SymbolPtr toSymbol) -> Status {
      const char* kind = forward ? "forward" : "backward";
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      if ((*self)->g_ == nullptr) {
        return Fail("cannot add {} connection, graph not initialized", kind);
      }
      auto from = PortArg(fromSymbol);
      if (!from) return Fail(from.error());
      if (*from == nullptr) {
        return Fail("{} connection failed, from port not initialized", kind);
      }
      auto to = PortArg(toSymbol);
      if (!to) return Fail(to.error());
      if (*to == nullptr) {
        return Fail("{} connection failed, to port not initialized", kind);
      }
      return forward ? (*self)->g_->ConnectForward(*from, *to) : (*self)->g_->ConnectBackward(*from, *to);
    });
  };
  out["ConnectForward"] = connect(true);
  out["ConnectBackward"] = connect(false);
  return out;
}

// ---- Node -------------------------------------------------------------------

std::map<std::string, NativeFunction> SymbolNode::callables() {
  std::weak_ptr<SymbolNode> weak = weak_from_this();
  std::map<std::string, NativeFunction> out;
  out["Init"] = Native([weak](const Context&, std::string schema) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    // n_ is filled by Init or by FromGraph, whichever comes first; after that both are refused and
    // the node cannot be changed into another kind.
    if ((*self)->n_ != nullptr) {
      return Fail(kErrNodeAlreadyInstantiated);
    }
    (*self)->n_ = model::NewNode(std::move(schema));
    return Ok();
  });
  out["FromGraph"] = Native([weak](const Context&, SymbolPtr graphSymbol) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    if ((*self)->n_ != nullptr) {
      return Fail(kErrNodeAlreadyInstantiated);
    }
    auto g = Arg<SymbolGraph>(graphSymbol, "Graph");
    if (!g) return Fail(g.error());
    if (*g == nullptr) {
      return Fail(kErrGraphNotInitialized);
    }
    // Fails for a Graph object that has had neither Init nor Load, so the node stays empty and
    // FromGraph can be called again later.
    auto graph = (*g)->Unwrap();
    if (!graph) return Fail(graph.error());
    (*self)->n_ = model::NewGraphNode(**graph);
    return Ok();
  });
  out["Default"] = Native([weak](const Context&, std::string input, Value value) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    if ((*self)->n_ == nullptr) {
      return Fail(kErrNodeNotInstantiated);
    }
    // Nothing about the input or its value is checked here; the script gets the model's own
    // status.
    return (*self)->n_->AddDefault(input, std::move(value));
  });
  out["Port"] = Native([weak](const Context&, std::string name) -> Result<SymbolPtr> {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    if ((*self)->n_ == nullptr) {
      return Fail(kErrNodeNotInstantiated);
    }
    // The port belongs to the node's model object, and the script gets a new wrapper around it on
    // each call, so two wrappers for one name are different script objects.
    auto p = (*self)->n_->Port(name);
    if (!p) return Fail(p.error());
    // A plain object, registered nowhere: it lives as long as the script
    // holds it.
    return SymbolPtr(std::make_shared<SymbolPort>(std::move(*p)));
  });
  out["Position"] = Native([weak](const Context&, double x, double y) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    // Only the presence of the node is checked, not the numbers. An infinite coordinate is stored
    // as it is and fails later, when a specification with this node is encoded.
    if ((*self)->n_ == nullptr) {
      return Fail(kErrNodeNotInstantiated);
    }
    (*self)->n_->SetPosition(x, y);
    return Ok();
  });
  return out;
}

// ---- Port -------------------------------------------------------------------

std::map<std::string, NativeFunction> SymbolPort::callables() {
  std::weak_ptr<SymbolPort> weak = weak_from_this();
  std::map<std::string, NativeFunction> out;
  out["Init"] = Native([weak](const Context&, std::string name) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    // Ports obtained from a node's Port method are already filled by their constructor, so Init
    // works only on objects made through the Port class, and once on each.
    if ((*self)->p_ != nullptr) {
      return Fail(kErrPortAlreadyInstantiated);
    }
    (*self)->p_ = model::NewPort(std::move(name));
    return Ok();
  });
  return out;
}

// ---- Specification ----------------------------------------------------------

Status SymbolSpecification::AddGraph(const SymbolPtr& graph) {
  auto g = Arg<SymbolGraph>(graph, "Graph");
  if (!g) return Fail(g.error());
  if (*g == nullptr) {
    return Fail(kErrGraphNotInitialized);
  }
  auto unwrapped = (*g)->Unwrap();
  if (!unwrapped) return Fail(unwrapped.error());
  // The file name follows the graph added last: after "a" and then "b" the document is saved as
  // "b.graph".
  filename_ = (*unwrapped)->Name() + ".graph";
  spec_.AddGraph(**unwrapped);
  return Ok();
}

Result<std::string> SymbolSpecification::JSON() const {
  // Encodes afresh at each call, so the text reflects the specification as it is now. Save uses
  // the same encoder but appends a newline to the result.
  auto text = model::EncodeSpecification(spec_);
  if (!text) {
    return Fail(text.error(), "visualscript spec to JSON");
  }
  return text;
}

Status SymbolSpecification::Save(const Context& /*ctx*/, const std::string& folder) {
  // The path is joined before the name is checked because the error message quotes it; nothing is
  // opened until the check has passed. The name stems from the script: a graph called "../x" gives
  // "../x.graph", which is refused.
  const std::string path = classflowbuilder::JoinPath(folder, filename_);
  if (Status s = classflowbuilder::CheckNameInsideFolder(filename_); !s) {
    return Fail(s.error(), "failed to create specification file {}", path);
  }
  // Encoded first, so a document that cannot be written leaves no file.
  auto text = model::EncodeSpecification(spec_);
  if (!text) {
    return Fail(text.error(), "could not write specification to file {}", path);
  }
  text->push_back('\n');
  // Written whole beside the file, flushed and renamed over it.
  std::istringstream in(*text);
  filehelpers::AtomicWriteOptions options;
  // Without this a failed write could leave its temporary file behind in the flow folder.
  options.remove_temporary_on_failure = true;
  // Tells how far the write came, which selects the message below: a failure while creating the
  // file or a later one. The initial value makes a failure that reports no step count as one of
  // creation.
  filehelpers::AtomicWriteStep step = filehelpers::AtomicWriteStep::kCreate;
  auto written = filehelpers::WriteFileAtomically(path, in, options, &step);
  if (!written) {
    if (step == filehelpers::AtomicWriteStep::kCreate) {
      return Fail(std::move(written.error()), "failed to create specification file {}", path);
    }
    return Fail(std::move(written.error()), "could not write specification to file {}", path);
  }
  return Ok();
}

// These functions only lock the object and forward to its methods. There is no Init here: the
// specification can take graphs as soon as it is constructed.
std::map<std::string, NativeFunction> SymbolSpecification::callables() {
  std::weak_ptr<SymbolSpecification> weak = weak_from_this();
  std::map<std::string, NativeFunction> out;
  out["AddGraph"] = Native([weak](const Context&, SymbolPtr graph) -> Status {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    return (*self)->AddGraph(graph);
  });
  out["JSON"] = Native([weak](const Context&) -> Result<std::string> {
    auto self = Self(weak);
    if (!self) return Fail(self.error());
    return (*self)->JSON();
  });
  return out;
}

// ---- the entry points -------------------------------------------------------

Status Def::RegisterEntrypoints() {
  // shared_from_this yields a pointer to a base class, hence the cast; it also requires that the
  // definition is already owned by a shared_ptr.
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  // One routine builds the four classes.
  auto construct = [self](const char* entry, std::function<std::shared_ptr<Symbol>()> make) {
    return ClassConstructor<Symbol>(self, entry, "visualscript", std::move(make));
  };
  // Only Graph receives the definition, because Load needs its log and loader. The factory holds
  // it weakly and locks it when a script constructs a graph, not at registration.
  std::weak_ptr<Def> weak = self;
  const std::pair<const char*, std::pair<const char*, std::function<std::shared_ptr<Symbol>()>>> entries[] = {
      {"visualscript.construct_class_Graph",
       {"construct_class_Graph", [weak] { return std::make_shared<SymbolGraph>(weak.lock()); }}},
      {"visualscript.construct_class_Node", {"construct_class_Node", [] { return std::make_shared<SymbolNode>(); }}},
      {"visualscript.construct_class_Specification",
       {"construct_class_Specification", [] { return std::make_shared<SymbolSpecification>(); }}},
      {"visualscript.construct_class_Port", {"construct_class_Port", [] { return std::make_shared<SymbolPort>(); }}},
  };
  // Stops at the first path that cannot be registered; entries registered before it are not taken
  // back here.
  for (const auto& [path, entry] : entries) {
    if (auto r = RegisterCallable(nullptr, path, construct(entry.first, entry.second)); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace classvisualscript

// The function makes a new definition at each call, so package users do not share one through this
// object.
NativePackage VisualScriptPackage() {
  return NativePackage{"visualscript", [] { return std::make_shared<classvisualscript::Def>(); }};
}

}  // namespace tarvo::flow::providers::native

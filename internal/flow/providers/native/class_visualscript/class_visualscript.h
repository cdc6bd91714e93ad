// "visualscript.*": the script classes Graph, Node, Port and Specification
// with which flow scripts build a visual-script document, get its text and
// save it as a flow file (a Specification is also a file a flow builder
// compiles).
//
// Every object starts empty and is filled once (Graph by "Init" or "Load",
// Node by "Init" or "FromGraph", Port by "Init"); a second fill fails and
// leaves the object as it was, and every other method of an empty object
// fails with its fixed text. The objects hold no locks: each is used by the
// task of the script that made it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "internal/flow/providers/native/class_flowBuilder/file_spec.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"

namespace tarvo::flow::providers::native::classvisualscript {

namespace model = types::vs_graph_model;

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "visualscript"; }
  Status RegisterEntrypoints() override;
};

// A script object: a flow symbol whose methods are its callables.
class Symbol : public types::DefaultSymbol {
 public:
  virtual std::map<std::string, NativeFunction> callables() = 0;
};

class SymbolGraph final : public Symbol, public std::enable_shared_from_this<SymbolGraph> {
 public:
  explicit SymbolGraph(std::shared_ptr<Def> d) : d_(std::move(d)) {}
  std::map<std::string, NativeFunction> callables() override;
  Result<model::GraphPtr> Unwrap() const;

 private:
  std::shared_ptr<Def> d_;
  model::GraphPtr g_;
};

class SymbolNode final : public Symbol, public std::enable_shared_from_this<SymbolNode> {
 public:
  std::map<std::string, NativeFunction> callables() override;
  const model::NodePtr& node() const { return n_; }

 private:
  model::NodePtr n_;
};

class SymbolPort final : public Symbol, public std::enable_shared_from_this<SymbolPort> {
 public:
  SymbolPort() = default;
  explicit SymbolPort(model::PortPtr p) : p_(std::move(p)) {}
  std::map<std::string, NativeFunction> callables() override;
  const model::PortPtr& port() const { return p_; }

 private:
  model::PortPtr p_;
};

class SymbolSpecification final : public Symbol,
                                  public classflowbuilder::FileSpec,
                                  public std::enable_shared_from_this<SymbolSpecification> {
 public:
  std::map<std::string, NativeFunction> callables() override;

  std::string Filename() override { return filename_; }
  std::vector<classflowbuilder::FileSpecOption> Options() override { return {}; }
  std::string Provider() override { return "visualscript"; }
  // Writes the document and one line feed to the folder under the file
  // name; nothing is created when the document cannot be encoded.
  Status Save(const Context& ctx, const std::string& folder) override;

  Status AddGraph(const SymbolPtr& graph);
  Result<std::string> JSON() const;

 private:
  std::string filename_ = "empty.graph";
  model::Specification spec_ = model::NewSpecification();
};

}  // namespace tarvo::flow::providers::native::classvisualscript

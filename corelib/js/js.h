// The one way the agent runs JavaScript.
//
// NodeJSHelper (made by NewNodeJSHelper): one interpreter instance with an
// event loop, `require` over a module registry, a `console` that prints to
// printers of the owner's choice (nothing by default), `btoa` and `atob`,
// optional transpilation and native modules. Until Start it evaluates scripts
// in the caller's thread of control (the caller waits while the instance runs
// the script and then its timers until none is pending); after Start the loop
// runs in the background and the owner posts jobs to it.
//
// PureJSHelper (made by NewPureJSHelper, seen as JSHelper): one instance
// without loop, modules or console, for one-shot evaluations under a lock.
//
// Both compile a source text once (programs are cached under the MD5 digest of
// the text), run it until the caller's context ends (which interrupts the
// script), and give a Result that reads the completion value.
//
// Scripts see only the interpreter's built-ins and what the helper and its
// owner give them: no file system or process access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "nodeshim/require/require.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::js {

extern const ErrorKind ErrCompilationFailed;   // "JS compilation failed"
extern const ErrorKind ErrExecutionFailed;     // "JS execution failed"
extern const ErrorKind ErrExecutionCancelled;  // "JS execution cancelled"
extern const ErrorKind ErrExecutionTimedOut;   // "JS execution timed out"

// A transpiler plugin: its name, or a list of the name and its options, as
// the transpiler takes them.
using PluginSpec = vm::HostValue;

// The completion value of an evaluation, read as one of the host types. Every
// conversion gives the evaluation's error when there is one.
class Result {
 public:
  virtual ~Result() = default;
  virtual tarvo::Result<bool> AsBool() const = 0;
  virtual tarvo::Result<double> AsFloat() const = 0;
  virtual tarvo::Result<std::int64_t> AsInt() const = 0;
  virtual tarvo::Result<vm::HostValue> AsInterface() const = 0;
  // A producer of the value's compact JSON (empty bytes when it has none);
  // a producer of empty bytes for null and undefined.
  virtual tarvo::Result<std::function<std::string()>> AsJSON() const = 0;
  virtual tarvo::Result<std::string> AsString() const = 0;
  virtual std::optional<tarvo::Error> Error() const = 0;
};

// Compiled programs by key (the MD5 digest of the source text).
class JSTransformCache {
 public:
  virtual ~JSTransformCache() = default;
  virtual std::optional<vm::Program> Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, vm::Program program) = 0;
};

class SimpleJSTransformCache final : public JSTransformCache {
 public:
  std::optional<vm::Program> Get(const std::string& key) override;
  void Put(const std::string& key, vm::Program program) override;

 private:
  std::map<std::string, vm::Program, std::less<>> data_ TARVO_GUARDED_BY(data_lock_);
  core::Mutex data_lock_;
};

// A printer of console output.
using PrinterFunc = std::function<void(std::string_view text)>;
// An operation on the interpreter instance, run on the event loop.
using NodeJSHelperJobCallback = std::function<void(vm::Runtime& runtime)>;
using NativeModuleLoader = std::function<void(vm::Runtime& runtime, const vm::Object& module)>;

class nodeJSHelper;
class PureJSHelper;

// An option of the Node-style helper.
class NodeOption {
 public:
  virtual ~NodeOption() = default;
  virtual void applyNode(nodeJSHelper& helper) const = 0;
};
// An option of either helper.
class HelperOption : public NodeOption {
 public:
  virtual void applyPure(PureJSHelper& helper) const = 0;
};
// An option of one evaluation.
class EvalOption {
 public:
  virtual ~EvalOption() = default;
  virtual void apply(vm::Runtime& runtime) const = 0;
};

using NodeOptionPtr = std::shared_ptr<const NodeOption>;
using HelperOptionPtr = std::shared_ptr<const HelperOption>;
using EvalOptionPtr = std::shared_ptr<const EvalOption>;

// Evaluated code is compiled in strict mode (the default), or not.
HelperOptionPtr WithStrict();
HelperOptionPtr WithNoStrict();
// Transpiles scripts and module files with the plugins; several options add
// up. An empty list transpiles nothing.
HelperOptionPtr WithTranspilation(std::vector<PluginSpec> plugins);
// Console printers; a missing one prints nothing.
NodeOptionPtr WithPrinters(PrinterFunc log, PrinterFunc warn, PrinterFunc error);
// Global module folders of the helper's registry.
NodeOptionPtr WithRegistrySearchPaths(std::vector<std::string> paths);
// Reads module files (no loader: no module files at all).
NodeOptionPtr WithSourceLoader(require::SourceLoader loader);
// Sets the global variable to the value just before the evaluation.
EvalOptionPtr WithImport(std::string name, vm::HostValue value);

class JSHelper {
 public:
  virtual ~JSHelper() = default;
  virtual std::unique_ptr<Result> Eval(const Context& ctx, std::string_view source,
                                       const std::vector<EvalOptionPtr>& options = {}) = 0;
  virtual vm::Runtime* GetRuntime() = 0;
  virtual Status Import(std::string_view name, const vm::HostValue& value) = 0;
  // Eval, then the value as Result::AsString reads it. A helper may do both
  // in one turn on its interpreter's thread.
  virtual tarvo::Result<std::string> EvalString(const Context& ctx, std::string_view source,
                                                const std::vector<EvalOptionPtr>& options = {}) {
    return Eval(ctx, source, options)->AsString();
  }
};

class NodeJSHelper {
 public:
  virtual ~NodeJSHelper() = default;
  virtual Status AddIntervalCallback(std::function<void(vm::Runtime&, bool)> callback) = 0;
  virtual Status AddTimeoutCallback(std::function<void(vm::Runtime&, bool)> callback) = 0;
  virtual tarvo::Result<vm::Program> Compile(std::string_view source) = 0;
  virtual std::unique_ptr<Result> Eval(const Context& ctx, std::string_view source,
                                       const std::vector<EvalOptionPtr>& options = {}) = 0;
  virtual vm::Runtime* GetRuntime() = 0;
  virtual Status Import(std::string_view name, const vm::HostValue& value) = 0;
  virtual void RegisterNativeModule(std::string_view name, NativeModuleLoader loader) = 0;
  virtual Status RunOnLoop(NodeJSHelperJobCallback job) = 0;
  // Stops every pending timeout and interval of the started loop, telling
  // the timer callbacks as Stop does, without ending the loop. Returns once
  // the loop has the request; fails when the loop is not running.
  virtual Status ClearTimers() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

std::unique_ptr<NodeJSHelper> NewNodeJSHelper(std::shared_ptr<JSTransformCache> cache,
                                              std::vector<NodeOptionPtr> options = {});
std::unique_ptr<JSHelper> NewPureJSHelper(std::shared_ptr<JSTransformCache> cache,
                                          std::vector<HelperOptionPtr> options = {});

// The source transformed by the transpiler with the plugins; unchanged, without
// touching the transpiler, for an empty list. A failure gives "JS
// transpilation failed: " and the cause.
tarvo::Result<std::string> Transpile(std::string_view source, const std::vector<PluginSpec>& plugins);

}  // namespace tarvo::js

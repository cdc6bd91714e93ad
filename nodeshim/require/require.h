// Node-style `require` for an interpreter instance: native modules (host
// loaders that fill a module's exports) and module files (CommonJS scripts and
// JSON documents read through a source loader).
//
// A Registry holds what instances may share: the native modules, the source
// loader, the global module folders and the module files compiled so far.
// Enable() gives one instance a `require` over a registry; each instance keeps
// its own loaded modules.
//
// Module files are looked for only inside the module folders: relative paths
// that stay below the loader's base, and paths inside the global folders. A
// module path that leaves them ("../x" from a top-level script, "/etc/x") is
// refused.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::require {

// Reported by source loaders for a missing file or a directory: resolution
// then tries the next candidate. Text: "module file does not exist".
extern const ErrorKind ModuleFileDoesNotExistError;

// Fills the module object's "exports" (it may also replace them). Runs on the
// runtime's thread; an error is thrown to the script that required the module.
using ModuleLoader = std::function<Status(vm::Runtime& runtime, const vm::Object& module)>;

// Reads a module file: its bytes, ModuleFileDoesNotExistError for a missing
// file or a directory, or another error, which ends the resolution.
using SourceLoader = std::function<Result<std::string>(const std::string& path)>;

// Reads the whole file from the file system.
Result<std::string> DefaultSourceLoader(const std::string& path);

class Registry;
using RegistryOption = std::function<void(Registry&)>;
// The source loader of the registry (DefaultSourceLoader when none is given).
RegistryOption WithLoader(SourceLoader loader);
// The folders searched first for bare module names, in order.
RegistryOption WithGlobalFolders(std::vector<std::string> folders);

class Registry {
 public:
  explicit Registry(std::vector<RegistryOption> options = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the loader under the cleaned name.
  void RegisterNativeModule(std::string_view name, ModuleLoader loader);

  // The registry's lock: held while native modules are registered or looked
  // up and while a module file is read and compiled.
  void Lock() TARVO_ACQUIRE(mu_) { mu_.lock(); }
  bool TryLock() TARVO_TRY_ACQUIRE(true, mu_) { return mu_.try_lock(); }
  void Unlock() TARVO_RELEASE(mu_) { mu_.unlock(); }

  // For the resolution (nodeshim internals): a copy of the native module's
  // loader, looked up under the lock, so that modules may be registered from
  // any thread while scripts run.
  std::optional<ModuleLoader> FindNative(const std::string& cleaned);
  const std::vector<std::string>& global_folders() const { return folders_; }
  // Reads the file through the source loader, under the lock.
  Result<std::string> Load(const std::string& path);
  // The compiled wrapper program of a module file, read and compiled at the
  // first request (under the lock). Runs on the runtime's thread.
  Result<vm::Program> CompiledSource(vm::Runtime& runtime, const std::string& path);

 private:
  core::Mutex mu_;
  std::map<std::string, ModuleLoader, std::less<>> native_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, vm::Program, std::less<>> compiled_ TARVO_GUARDED_BY(mu_);
  SourceLoader src_;
  std::vector<std::string> folders_;
  friend RegistryOption WithLoader(SourceLoader);
  friend RegistryOption WithGlobalFolders(std::vector<std::string>);
};

// One instance's `require`: its registry and the modules it has loaded.
class RequireModule {
 public:
  RequireModule(std::shared_ptr<Registry> registry, vm::Runtime& runtime);

  // Resolves the path from the directory of the calling script and gives the
  // module's exports as they stand after loading. Thread-only. A script
  // exception from module code stays pending (ErrScriptException).
  Result<vm::Value> Require(std::string_view path);

  struct State;

 private:
  std::shared_ptr<Registry> registry_;
  vm::Runtime& runtime_;
  std::shared_ptr<State> state_;
};

// Gives the instance a `require` over the registry (replacing any earlier
// one) and returns it; it lives as long as the instance. Thread-only.
std::shared_ptr<RequireModule> Enable(std::shared_ptr<Registry> registry, vm::Runtime& runtime);

// Stores the loader in the process-wide table of native modules; for the
// start-up code of the libraries that provide native modules.
void RegisterNativeModule(std::string_view name, ModuleLoader loader);

// Calls the instance's global `require` with the name. A script exception
// stays pending (ErrScriptException). When the global is not a function: a
// TypeError "Please enable require for this runtime using
// new(require.Require).Enable(runtime)". Thread-only.
Result<vm::Value> Require(vm::Runtime& runtime, std::string_view name);

// The text as the content of a single-quoted script string literal, so that
// it arrives unchanged: backslash, both quotes, "<", ">", "&", "=", control
// and unprintable characters as escape sequences.
std::string EscapeScriptString(std::string_view text);

}  // namespace tarvo::require

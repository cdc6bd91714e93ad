// The embedded JavaScript interpreter (SpiderMonkey) as the agent uses it.
//
// A Runtime is one interpreter instance: a SpiderMonkey context with one
// global object, owned by a thread of its own. SpiderMonkey binds a context to
// the thread that made it, so every operation on scripts and script values
// runs on that thread: Do() hands it work and waits, Post() hands it work and
// returns. Code that already runs there (host functions, loop jobs) calls the
// thread-only operations directly.
//
// Interrupt() may come from any thread: it stops the script that runs now (or
// the next one, when none runs) with an error value, until ClearInterrupt().
//
// This header keeps SpiderMonkey's headers out of its users; the libraries
// that work with raw script values include "nodeshim/vm/jsapi.h".
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/task.h"
#include "nodeshim/vm/host_value.h"

struct JSContext;
class JSObject;
class JSScript;

namespace tarvo::vm {

// A script threw: the error's text is the exception's description with its
// position ("Error: boom at name:1:7").
extern const ErrorKind ErrScriptException;
// The script was stopped by Interrupt(); the error wraps the interrupting
// value, its text followed by " at " and the position of the interruption.
extern const ErrorKind ErrInterrupted;

class Runtime;
class Value;
struct HandleSlot;

// A host operation that scripts call with their own values (unlike
// HostFunction, nothing is exported: objects keep their identity). Returns
// the script's result; an error is raised as for HostFunction. Runs on the
// interpreter's thread.
using ScriptFunction =
    std::function<Result<Value>(Runtime& runtime, const Value& this_value, const std::vector<Value>& args)>;

// Initialises the engine for the process (once; Runtime::New does it too).
// Objects with static storage that own runtimes call it before they make
// their first one, so the engine shuts down only after they have gone.
void EnsureEngine();

// How runtimes find the C functions of the process's allocator by name, to
// give its free memory back to the system once a script stopped for time or
// memory and once an instance ends: tcmalloc's release when tcmalloc serves
// malloc (the agent program links it), the C library's trim otherwise.
// dlsym(RTLD_DEFAULT, name) unless set; tests set a lookup of their own.
using AllocatorLookup = void* (*)(const char* name);
void SetAllocatorLookup(AllocatorLookup lookup);

// A script value kept alive for the host. Copyable; released when the last
// copy goes (from any thread). Its operations run on the runtime's thread.
class Value {
 public:
  Value() = default;
  bool valid() const { return slot_ != nullptr; }
  // False once its runtime has ended.
  bool alive() const;
  Runtime* runtime() const;
  // The slot's index in its runtime's handle table (for nodeshim internals).
  std::uint32_t index() const;

  // The value exported to a host value (objects become maps of their own
  // enumerable members, arrays lists, array buffers and byte arrays bytes;
  // whole numbers that fit become integers; functions and symbols become
  // undefined). Thread-only.
  HostValue Export() const;
  // The value converted to text the way scripts convert it ("undefined",
  // "null", "42", "[object Object]"). Thread-only.
  Result<std::string> ToText() const;
  // True for null and undefined. Thread-only.
  bool IsNullish() const;

  // --- Objects (thread-only) ---
  // Property attributes for Define: a property without kWritable is
  // read-only, one without kConfigurable can be neither deleted nor
  // redefined, one without kEnumerable is left out of key lists and exports.
  static constexpr unsigned kEnumerable = 1;
  static constexpr unsigned kWritable = 2;
  static constexpr unsigned kConfigurable = 4;
  static constexpr unsigned kPlain = kEnumerable | kWritable | kConfigurable;

  bool IsObject() const;
  bool IsFunction() const;
  // The same script value (objects: the same object).
  bool SameAs(const Value& other) const;
  // The property, own or inherited (undefined when there is none); a
  // non-object has none.
  Result<Value> Get(std::string_view name) const;
  // Whether the object has the property, own or inherited.
  bool Has(std::string_view name) const;
  // Whether the property is the object's own and enumerable.
  bool HasOwnEnumerable(std::string_view name) const;
  // The names of the object's own enumerable text-keyed properties, in the
  // object's key order.
  std::vector<std::string> OwnEnumerableKeys() const;
  // Defines (or redefines) the object's own property; fails with the
  // script's TypeError when the object refuses it (frozen, not extensible,
  // a property that cannot be redefined).
  Status Define(std::string_view name, const Value& value, unsigned attributes) const;
  // The object's prototype (null at the end of a chain), and its change.
  Result<Value> Prototype() const;
  Status SetPrototype(const Value& prototype) const;
  // `new` of the function with the arguments; a thrown exception fails
  // with ErrScriptException, an interruption with ErrInterrupted.
  Result<Value> Construct(const std::vector<Value>& args) const;
  // The native object that a script object made of a kNative host value
  // stands for; null for every other value.
  std::shared_ptr<const HostNative> Native() const;

 private:
  friend struct ValueAccess;
  explicit Value(std::shared_ptr<HandleSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<HandleSlot> slot_;
};

// A script object kept alive for the host (a Value that holds an object).
class Object {
 public:
  Object() = default;
  explicit Object(Value v) : value_(std::move(v)) {}
  bool valid() const { return value_.valid(); }
  const Value& value() const { return value_; }

  // Sets the member to the host value converted under the runtime's
  // field-name mapper. Thread-only.
  Status Set(std::string_view name, const HostValue& v) const;
  // Sets the member to a script value. Thread-only.
  Status SetValue(std::string_view name, const Value& v) const;
  // The member, exported. Thread-only.
  Result<HostValue> Get(std::string_view name) const;
  // The member as a script value. Thread-only.
  Result<Value> GetValue(std::string_view name) const;

 private:
  Value value_;
};

// A compiled script, not bound to any runtime: it runs in every runtime of
// the process (each compiles it once, at its first use there). Copyable and
// cheap to copy.
class Program {
 public:
  struct Impl;
  Program() = default;
  explicit Program(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  bool valid() const { return impl_ != nullptr; }
  // The source name it was compiled under.
  const std::string& name() const;

 private:
  friend class Runtime;
  std::shared_ptr<const Impl> impl_;
};

class Runtime {
 public:
  // Makes the interpreter instance and starts its thread. A failure to make
  // the instance (the process is out of memory) ends the process. When the
  // system refuses the thread, the runtime runs nothing: Started() holds the
  // refusal, and Do and Post return at once without running fn.
  static std::unique_ptr<Runtime> New();
  // Stops the thread; every Value of this runtime becomes unusable.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- Any thread ---

  // Runs fn on the runtime's thread and waits until it has returned; called
  // on that thread, runs it at once.
  void Do(const std::function<void()>& fn);
  // Queues fn to run on the runtime's thread and returns.
  void Post(std::function<void()> fn);
  bool OnThread() const { return std::this_thread::get_id() == thread_id_; }
  // Ok once the thread runs; the system's refusal of the thread otherwise.
  const Status& Started() const { return started_; }

  // Stops the script that runs now, or the next one, with the value.
  void Interrupt(Error value);
  // Forgets an interruption that has not stopped a script yet.
  void ClearInterrupt();

  // Wakes a WaitForWake() of the runtime's thread (a wake that comes first is
  // kept for the next wait).
  void Wake();

  // --- The runtime's thread only ---

  // Waits for Wake(), running posted work meanwhile.
  void WaitForWake();

  JSContext* cx() const { return cx_; }
  JSObject* global() const;

  // The mapper used whenever host records become script objects; by default
  // TagFieldNameMapper("json", true).
  void SetFieldNameMapper(std::shared_ptr<const FieldNameMapper> mapper);
  const FieldNameMapper& field_name_mapper() const { return *mapper_; }

  // The global object.
  Object Global();
  // A new plain object.
  Object NewObject();
  // Sets the global variable to the converted host value.
  Status SetGlobal(std::string_view name, const HostValue& value);
  // The host value converted to a script value.
  Result<Value> ToScript(const HostValue& value);
  // A script function that runs the host operation.
  Result<Value> NewFunction(std::string_view name, ScriptFunction fn);
  // The script value undefined.
  Value Undefined();

  // Compiles the source under the source name, in strict mode when asked.
  // A syntax error fails with the compiler's message ("SyntaxError: ... at
  // name:line:col").
  Result<Program> Compile(std::string_view name, std::string_view source, bool strict);
  // Runs the program to its completion value (then the pending promise
  // jobs). A thrown exception fails with ErrScriptException, an interruption
  // with ErrInterrupted; either way nothing stays pending.
  Result<Value> Run(const Program& program);
  // Calls the function with `this` and the arguments, then the pending
  // promise jobs; failures as for Run.
  Result<Value> Call(const Value& fn, const Value& this_value, const std::vector<Value>& args);

  // Keeps the object alive until the runtime ends; it is destroyed on the
  // runtime's thread before the interpreter instance.
  void Attach(std::shared_ptr<void> owned);

  // The program's script in this runtime, compiled at its first use here;
  // null with a pending exception when it does not compile (for the
  // libraries that run scripts themselves).
  JSScript* ScriptFor(const Program& program) { return ScriptOf(program.impl_); }

  // For the engine's interrupt callback: takes a requested interruption and
  // records it as fired; false when there was one (the script stops).
  bool TakeInterrupt();
  // The interruption that stopped the last script, taken when asked.
  std::optional<Error> FiredInterrupt(bool take);

  struct Core;

 private:
  friend struct ValueAccess;
  Runtime();
  // The program's script in this runtime, compiled at its first use here;
  // null with a pending exception when it does not compile.
  JSScript* ScriptOf(const std::shared_ptr<const Program::Impl>& program);
  void ThreadMain(std::promise<void>* ready);

  std::unique_ptr<Core> core_;
  JSContext* cx_ = nullptr;
  std::shared_ptr<const FieldNameMapper> mapper_;
  std::thread::id thread_id_;
  Status started_;
  std::optional<Task> thread_;  // joined by the destructor
};

}  // namespace tarvo::vm

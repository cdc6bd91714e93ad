/*
 * Embeds SpiderMonkey for host code: each Runtime owns one thread with one context and one global
 * object, and the thread runs queued operations until the Runtime is destroyed. Host code holds
 * script values as indexes into an array rooted once per runtime: ValueAccess::Wrap stores a value
 * there, Unwrap reads it back, and released indexes wait in a locked list until SweepHandles frees
 * them on the runtime's thread. Engine calls report failure by returning false, mostly with an
 * exception pending; PendingError turns that into an Error for the host and RaiseError carries
 * host errors back into script. Apart from queueing work, waking, interrupting and dropping or
 * probing handles, the operations use the context directly and belong on the runtime's thread.
 */
#include "nodeshim/vm/vm.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/core/fatal.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "nodeshim/vm/jsapi.h"

namespace tarvo::vm {

// Kind of the errors PendingError builds from a thrown exception. RaiseError looks for it to let a
// still pending original exception travel on unchanged.
const ErrorKind ErrScriptException("JS exception");
// Kind of a stop that left no exception pending: a taken interrupt, or the engine giving up by
// itself. RaiseError does not turn it into an exception, so a script cannot catch it.
const ErrorKind ErrInterrupted("JS interrupted");

namespace {

// The heap ceiling of one interpreter instance. The transpiler alone needs
// some 40 MB; scripts of the agent far less.
constexpr std::uint32_t kHeapMaxBytes = 512u * 1024 * 1024;
// Stack kept free below the engine's limit for the host code that scripts
// call (instrumented builds use much more stack than release builds).
constexpr std::size_t kStackReserve = 512 * 1024;
// The name of every interpreter's thread.
constexpr char kThreadName[] = "tarvo-js";

}  // namespace

namespace {

void* DefaultLookup(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

// Atomic because every interpreter thread reads it through ReleaseFreeMemory while another thread
// may replace it.
std::atomic<AllocatorLookup> allocator_lookup{&DefaultLookup};

// Gives the allocator's free memory back to the system. tcmalloc keeps the
// pages it frees in its own page heap, which the C library's trim does not
// reach; it serves malloc only when it owns what malloc gives (linked beside a
// sanitizer's allocator, its functions are there but unused).
void ReleaseFreeMemory() {
  // Loaded once, so that both symbols come from the same lookup even if it is replaced meanwhile.
  const AllocatorLookup lookup = allocator_lookup.load();
  using Release = void (*)();
  using GetOwnership = int (*)(const void*);
  const auto release = reinterpret_cast<Release>(lookup("MallocExtension_ReleaseFreeMemory"));
  const auto get_ownership = reinterpret_cast<GetOwnership>(lookup("MallocExtension_GetOwnership"));
  // Both symbols are needed: without the ownership query there is no telling whether the release
  // function would act on the memory malloc hands out, so malloc_trim is used instead.
  if (release != nullptr && get_ownership != nullptr) {
    constexpr int kOwned = 1;
    void* probe = std::malloc(64);
    const bool owned = get_ownership(probe) == kOwned;
    std::free(probe);
    if (owned) {
      release();
      return;
    }
  }
  ::malloc_trim(0);
}

}  // namespace

void SetAllocatorLookup(AllocatorLookup lookup) {
  // Null restores the default, so the stored pointer is never null and ReleaseFreeMemory may call
  // it unchecked.
  allocator_lookup.store(lookup != nullptr ? lookup : &DefaultLookup);
}

void EnsureEngine() {
  static std::once_flag once;
  // Runtimes may be created on several threads at once. Later callers block here until the first
  // has finished JS_Init, which must precede any context.
  std::call_once(once, [] {
    if (!JS_Init()) {
      core::Fatal("failed to initialise the JavaScript engine");
    }
    // The engine's helper threads end before its static objects go. Every
    // runtime has ended by then: runtimes held by static objects are made
    // after this registration, so they are destroyed before it runs.
    std::atexit([] { JS_ShutDown(); });
  });
}

namespace {

// Gives the size of the calling thread's stack, or 0 when it cannot be read; ThreadMain then
// leaves the engine's own stack quota in place.
std::size_t ThreadStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return 0;
  }
  void* addr = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Holds a host function for the script function made of it; the engine
// destroys it when the function is collected.
struct HostFunctionHolder {
  std::shared_ptr<const HostFunction> fn;
};

void FinalizeHostFunction(JS::GCContext*, JSObject* obj) {
  // The slot is still undefined if the object is collected before its holder was stored; the
  // pointer is then null and the delete does nothing.
  delete JS::GetMaybePtrFromReservedSlot<HostFunctionHolder>(obj, 0);
}

const JSClassOps kHostFunctionOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, FinalizeHostFunction, nullptr, nullptr, nullptr,
};
// Foreground finalization keeps the finalizer on the runtime's thread. Deleting the holder may
// destroy whatever the host function captured, which should not happen on one of the engine's
// helper threads.
const JSClass kHostFunctionClass = {"HostFunction", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                    &kHostFunctionOps, nullptr, nullptr, nullptr};

// Holds the native object a script object stands for; destroyed with it.
struct HostNativeHolder {
  std::shared_ptr<const HostNative> native;
};

void FinalizeHostNative(JS::GCContext*, JSObject* obj) {
  // Drops only this object's share: a native obtained through Value::Native or an export lives on
  // after the script object is collected.
  delete JS::GetMaybePtrFromReservedSlot<HostNativeHolder>(obj, 0);
}

const JSClassOps kHostNativeOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, FinalizeHostNative, nullptr, nullptr, nullptr,
};
const JSClass kHostNativeClass = {"HostObject", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                  &kHostNativeOps, nullptr, nullptr, nullptr};

bool CallScriptFunction(JSContext* cx, unsigned argc, JS::Value* vp);

// Holds the host operation of a script function made by NewFunction.
struct ScriptFunctionHolder {
  std::shared_ptr<const ScriptFunction> fn;
};

void FinalizeScriptFunction(JS::GCContext*, JSObject* obj) {
  delete JS::GetMaybePtrFromReservedSlot<ScriptFunctionHolder>(obj, 0);
}

const JSClassOps kScriptFunctionOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, FinalizeScriptFunction, nullptr, nullptr, nullptr,
};
const JSClass kScriptFunctionClass = {"ScriptFunction", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                      &kScriptFunctionOps, nullptr, nullptr, nullptr};

// The message is passed as the argument of "{0}" and never as the format itself, so braces in a
// message such as "bad {1}" come out as written.
const JSErrorFormatString kTypeErrorFormat = {"TarvoTypeError", "{0}", 1, JSEXN_TYPEERR};
const JSErrorFormatString kErrorFormat = {"TarvoError", "{0}", 1, JSEXN_ERR};
// The error number is ignored; the callback alone decides between TypeError and Error, which is
// why the callers simply pass 0.
const JSErrorFormatString* TypeErrorFormat(void*, unsigned) { return &kTypeErrorFormat; }
const JSErrorFormatString* ErrorFormat(void*, unsigned) { return &kErrorFormat; }

// Makes a property key of a UTF-8 name; on false an exception is pending. A numeric name such as
// "0" becomes an integer key, so looking up "0" on an array reaches its first element.
bool PropertyId(JSContext* cx, std::string_view name, JS::MutableHandleId id) {
  JS::RootedString s(cx, NewString(cx, name));
  return s && JS_StringToId(cx, s, id);
}

}  // namespace

// --- Handles ---------------------------------------------------------------

// The part of the handle table that any thread may touch: releases wait here
// until the runtime's thread clears their entries.
struct HandleTableState {
  core::Mutex mu;
  // Turned off once, while the runtime's thread winds down. From then on releases are dropped, as
  // the array their indexes refer to is going away.
  bool alive TARVO_GUARDED_BY(mu) = true;
  // Indexes whose handles are gone but whose array entries still keep the script value reachable.
  // They become reusable only after SweepHandles has cleared them.
  std::vector<std::uint32_t> released TARVO_GUARDED_BY(mu);

  // Runs on whatever thread drops the last reference to a handle, so it only records the index and
  // never touches the engine.
  void Release(std::uint32_t index) {
    core::MutexLock lock(mu);
    if (alive) {
      released.push_back(index);
    }
  }
};

// One stored script value, made by Wrap; its destruction gives the index back exactly once. The
// table is shared, so that works even after the runtime has ended, while rt is a plain pointer
// that must not be followed then.
struct HandleSlot {
  std::shared_ptr<HandleTableState> table;
  std::uint32_t index = 0;
  Runtime* rt = nullptr;
  ~HandleSlot() { table->Release(index); }
};

struct Runtime::Core {
  // Work for the thread.
  core::Mutex mu;
  // Signalled for new operations, for a wake and for stopping alike, so each waiter checks again
  // for what it waits for.
  std::condition_variable cv;
  std::deque<std::function<void()>> ops TARVO_GUARDED_BY(mu);
  // Stays set until WaitForWake consumes it, so a wake that comes before the wait is not lost;
  // several wakes before one wait count as one.
  bool wake TARVO_GUARDED_BY(mu) = false;
  // Ends the thread's main loop only once the queue is empty: operations queued before the stop
  // still run.
  bool stopping TARVO_GUARDED_BY(mu) = false;

  // Interruption.
  core::Mutex interrupt_mu;
  std::optional<Error> interrupt TARVO_GUARDED_BY(interrupt_mu);  // requested, not yet taken by a script
  std::optional<Error> fired TARVO_GUARDED_BY(interrupt_mu);      // what stopped the last script

  // Script values held for the host: an array rooted once, with free slots.
  std::shared_ptr<HandleTableState> handles = std::make_shared<HandleTableState>();
  // Optional because a persistent root needs a context: it is filled by ThreadMain and must be
  // emptied before the context is destroyed.
  std::optional<JS::PersistentRootedObject> handle_array;
  // Cleared indexes ready for reuse. Used on the runtime's thread only, hence without a lock.
  std::vector<std::uint32_t> free_handles;
  // The first index never handed out. Every index below it is held by a handle, waiting in
  // released, or in free_handles.
  std::uint32_t next_handle = 0;

  std::optional<JS::PersistentRootedObject> global;
  // Host objects kept as long as the instance. They are destroyed on the runtime's thread while
  // its context still exists, so their destructors may still drop script values.
  std::vector<std::shared_ptr<void>> attached;

  // The scripts of the programs used here, by program.
  struct Compiled {
    // Weak, so that the cache does not keep programs alive and can tell a dead program from a new
    // one allocated at the same address.
    std::weak_ptr<const Program::Impl> program;
    std::unique_ptr<JS::PersistentRootedScript> script;
  };
  std::unordered_map<const Program::Impl*, Compiled> scripts;
  // Size of the map at which ScriptOf next looks for scripts of dead programs.
  std::size_t scripts_swept_at = 64;
  int depth = 0;  // nested Run and Call

  // Clears the entries of dropped handles so the collector can take their values, then offers the
  // indexes for reuse. Runs on the runtime's thread, before each queued operation and in every
  // Wrap.
  void SweepHandles(JSContext* cx) {
    std::vector<std::uint32_t> released;
    {
      // The list is taken out under the lock and worked on without it. Storing into the array can
      // start a collection, and a finalizer that drops a captured Value would call Release and
      // need this same mutex on this same thread.
      core::MutexLock lock(handles->mu);
      released.swap(handles->released);
    }
    if (!handle_array) {
      return;
    }
    for (std::uint32_t i : released) {
      JS_SetElement(cx, *handle_array, i, JS::UndefinedHandleValue);
      free_handles.push_back(i);
    }
  }
};

// Works once ThreadMain has stored the Runtime in the context, which it does before any script or
// callback can run.
Runtime& RuntimeOf(JSContext* cx) { return *static_cast<Runtime*>(JS_GetContextPrivate(cx)); }

// Stores the value in the rooted array and returns a handle to its index. Every call takes an
// index of its own, even for a value already held, so equal indexes are no test of identity;
// SameAs compares the values themselves.
Value ValueAccess::Wrap(JSContext* cx, JS::HandleValue v) {
  Runtime& rt = RuntimeOf(cx);
  Runtime::Core& core = *rt.core_;
  core.SweepHandles(cx);
  std::uint32_t index;
  // Freed indexes go first, which keeps the array as long as the largest number of handles held at
  // once. With next_handle at 3 and index 1 free, the next two calls take 1 and then 3.
  if (!core.free_handles.empty()) {
    index = core.free_handles.back();
    core.free_handles.pop_back();
  } else {
    index = core.next_handle++;
  }
  {
    // Storing must not lose the pending exception of a failing caller.
    JS::AutoSaveExceptionState saved(cx);
    JS_SetElement(cx, *core.handle_array, index, v);
  }
  auto slot = std::make_shared<HandleSlot>();
  slot->table = core.handles;
  slot->index = index;
  slot->rt = &rt;
  return Value(std::move(slot));
}

// Lets Value::Construct count in the same nesting depth as Run and Call, although it is not a
// member of Runtime.
int& ValueAccess::Depth(Runtime& rt) { return rt.core_->depth; }

// Reads the stored value back; an empty handle reads as undefined. The index is looked up in the
// array of the context's own runtime, so a Value must only be used with the runtime that made it.
bool ValueAccess::Unwrap(JSContext* cx, const Value& v, JS::MutableHandleValue out) {
  if (!v.valid()) {
    out.setUndefined();
    return true;
  }
  Runtime::Core& core = *RuntimeOf(cx).core_;
  return JS_GetElement(cx, *core.handle_array, v.slot_->index, out);
}

Runtime* Value::runtime() const { return slot_ ? slot_->rt : nullptr; }

// Needs only the shared table and its mutex, so it can be asked from any thread, also after the
// runtime has ended.
bool Value::alive() const {
  if (!slot_) {
    return false;
  }
  core::MutexLock lock(slot_->table->mu);
  return slot_->table->alive;
}
// An empty handle gives 0, which is also the index of the first stored value; use valid() to tell
// them apart.
std::uint32_t Value::index() const { return slot_ ? slot_->index : 0; }

// Copies the value out as host data. An empty handle or a failed read gives the undefined host
// value, and no exception stays pending.
HostValue Value::Export() const {
  if (!slot_) {
    return {};
  }
  JSContext* cx = slot_->rt->cx();
  JS::RootedValue v(cx);
  if (!ValueAccess::Unwrap(cx, *this, &v)) {
    JS_ClearPendingException(cx);
    return {};
  }
  return ExportValue(cx, v);
}

// Converts as script's String conversion would, so an object's own toString may run and throw, and
// a symbol fails. The exception is taken out of the context and returned.
Result<std::string> Value::ToText() const {
  if (!slot_) {
    return std::string("undefined");
  }
  JSContext* cx = slot_->rt->cx();
  JS::RootedValue v(cx);
  std::string out;
  if (!ValueAccess::Unwrap(cx, *this, &v) || !ToUtf8(cx, v, &out)) {
    return Fail(PendingError(cx, true));
  }
  return out;
}

// Counts an unreadable value as nullish, just as an empty handle.
bool Value::IsNullish() const {
  if (!slot_) {
    return true;
  }
  JSContext* cx = slot_->rt->cx();
  JS::RootedValue v(cx);
  if (!ValueAccess::Unwrap(cx, *this, &v)) {
    JS_ClearPendingException(cx);
    return true;
  }
  return v.isNullOrUndefined();
}

// --- Object operations -----------------------------------------------------

namespace {

// The raw object of a handle; false (nothing pending) when it holds none.
bool UnwrapObject(JSContext* cx, const Value& v, JS::MutableHandleObject out) {
  JS::RootedValue raw(cx);
  if (!ValueAccess::Unwrap(cx, v, &raw)) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (!raw.isObject()) {
    return false;
  }
  out.set(&raw.toObject());
  return true;
}

}  // namespace

bool Value::IsObject() const {
  if (!slot_) return false;
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  return UnwrapObject(cx, *this, &obj);
}

// Callability is asked of the engine instead of comparing classes, so a proxy around a function
// counts as a function too.
bool Value::IsFunction() const {
  if (!slot_) return false;
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  return UnwrapObject(cx, *this, &obj) && JS::IsCallable(obj);
}

bool Value::SameAs(const Value& other) const {
  if (!slot_ || !other.slot_) {
    // True only when both handles are empty: an empty handle and one that holds undefined are both
    // nullish, yet they differ here.
    return IsNullish() && other.IsNullish() && !slot_ == !other.slot_;
  }
  JSContext* cx = slot_->rt->cx();
  JS::RootedValue a(cx);
  JS::RootedValue b(cx);
  bool same = false;
  // SameValue differs from script's === in two cases: NaN is the same as NaN, and 0 is not the
  // same as -0.
  if (!ValueAccess::Unwrap(cx, *this, &a) || !ValueAccess::Unwrap(cx, other, &b) || !JS::SameValue(cx, a, b, &same)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return same;
}

// Reading a property of something that is no object gives undefined instead of an error; strings
// are not boxed, so "length" of a string is undefined here. A getter may run, and what it throws
// becomes the error.
Result<Value> Value::Get(std::string_view name) const {
  if (!slot_) return Value();
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  JS::RootedValue out(cx);
  if (!UnwrapObject(cx, *this, &obj)) {
    return ValueAccess::Wrap(cx, out);
  }
  JS::RootedId id(cx);
  if (!PropertyId(cx, name, &id) || !JS_GetPropertyById(cx, obj, id, &out)) {
    return Fail(PendingError(cx, true));
  }
  return ValueAccess::Wrap(cx, out);
}

// Looks along the prototype chain like script's "in" operator; HasOwnEnumerable is the stricter
// test. A lookup that throws counts as not found.
bool Value::Has(std::string_view name) const {
  if (!slot_) return false;
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  JS::RootedId id(cx);
  bool found = false;
  if (!UnwrapObject(cx, *this, &obj) || !PropertyId(cx, name, &id) || !JS_HasPropertyById(cx, obj, id, &found)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return found;
}

bool Value::HasOwnEnumerable(std::string_view name) const {
  if (!slot_) return false;
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  JS::RootedId id(cx);
  // The descriptor is read instead of the value, so asking does not run a getter.
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!UnwrapObject(cx, *this, &obj) || !PropertyId(cx, name, &id) ||
      !JS_GetOwnPropertyDescriptorById(cx, obj, id, &desc)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return desc.isSome() && desc->enumerable();
}

std::vector<std::string> Value::OwnEnumerableKeys() const {
  std::vector<std::string> out;
  if (!slot_) return out;
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  if (!UnwrapObject(cx, *this, &obj)) return out;
  JS::RootedIdVector ids(cx);
  // With the own-only flag alone, inherited and non-enumerable properties are left out.
  if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) {
    JS_ClearPendingException(cx);
    return out;
  }
  JS::RootedId id(cx);
  JS::RootedValue idv(cx);
  for (std::size_t i = 0; i < ids.length(); ++i) {
    id = ids[i];
    if (id.isSymbol()) continue;
    std::string key;
    // Array indexes come as integer keys: the key 3 becomes the number 3 and then the text "3". A
    // key that cannot be converted is skipped without failing the rest.
    if (!JS_IdToValue(cx, id, &idv) || !ToUtf8(cx, idv, &key)) {
      JS_ClearPendingException(cx);
      continue;
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Creates or redefines an own property without running setters, unlike Object::SetValue, which
// assigns. Fails when this handle holds no object.
Status Value::Define(std::string_view name, const Value& value, unsigned attributes) const {
  if (!slot_) return Fail("not an object");
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  if (!UnwrapObject(cx, *this, &obj)) return Fail("not an object");
  JS::RootedValue v(cx);
  JS::RootedId id(cx);
  if (!ValueAccess::Unwrap(cx, value, &v) || !PropertyId(cx, name, &id)) {
    return Fail(PendingError(cx, true));
  }
  // The engine's flags are partly the inverse of ours: writable and configurable are its defaults,
  // and flags take them away. With kEnumerable alone the result is enumerable, read-only and
  // permanent; with 0 attributes the property is also hidden from enumeration.
  unsigned flags = 0;
  if ((attributes & kEnumerable) != 0) flags |= JSPROP_ENUMERATE;
  if ((attributes & kWritable) == 0) flags |= JSPROP_READONLY;
  if ((attributes & kConfigurable) == 0) flags |= JSPROP_PERMANENT;
  if (!JS_DefinePropertyById(cx, obj, id, v, flags)) {
    return Fail(PendingError(cx, true));
  }
  return Ok();
}

Result<Value> Value::Prototype() const {
  if (!slot_) return Fail("not an object");
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  if (!UnwrapObject(cx, *this, &obj)) return Fail("not an object");
  JS::RootedObject proto(cx);
  if (!JS_GetPrototype(cx, obj, &proto)) {
    return Fail(PendingError(cx, true));
  }
  // An object without a prototype gives a handle holding null, not an empty handle; SetPrototype
  // accepts that null back.
  JS::RootedValue v(cx, proto ? JS::ObjectValue(*proto) : JS::NullValue());
  return ValueAccess::Wrap(cx, v);
}

Status Value::SetPrototype(const Value& prototype) const {
  if (!slot_) return Fail("not an object");
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  if (!UnwrapObject(cx, *this, &obj)) return Fail("not an object");
  JS::RootedObject proto(cx);
  JS::RootedValue raw(cx);
  if (!ValueAccess::Unwrap(cx, prototype, &raw)) {
    return Fail(PendingError(cx, true));
  }
  if (raw.isObject()) {
    proto = &raw.toObject();
  } else if (!raw.isNull()) {
    // An empty handle reads as undefined and ends here, so a prototype is only removed by an
    // explicit null.
    return Fail("a prototype is an object or null");
  }
  if (!JS_SetPrototype(cx, obj, proto)) {
    return Fail(PendingError(cx, true));
  }
  return Ok();
}

// Recognises a host object by its class, so a proxy wrapped around one gives null. The returned
// pointer shares ownership and outlives the script object.
std::shared_ptr<const HostNative> Value::Native() const {
  if (!slot_) return nullptr;
  JSContext* cx = slot_->rt->cx();
  JS::RootedObject obj(cx);
  if (!UnwrapObject(cx, *this, &obj) || JS::GetClass(obj) != &kHostNativeClass) {
    return nullptr;
  }
  auto* holder = JS::GetMaybePtrFromReservedSlot<HostNativeHolder>(obj, 0);
  return holder != nullptr ? holder->native : nullptr;
}

Status Object::Set(std::string_view name, const HostValue& v) const {
  if (!valid()) {
    return Fail("no object");
  }
  auto script = value_.runtime()->ToScript(v);
  if (!script) {
    return Fail(script.error());
  }
  return SetValue(name, *script);
}

// Assigns as a script would: setters, also inherited ones, run and may throw.
Status Object::SetValue(std::string_view name, const Value& v) const {
  if (!valid()) {
    return Fail("no object");
  }
  JSContext* cx = value_.runtime()->cx();
  JS::RootedValue obj(cx);
  JS::RootedValue sv(cx);
  JS::RootedId id(cx);
  if (!ValueAccess::Unwrap(cx, value_, &obj) || !obj.isObject() || !ValueAccess::Unwrap(cx, v, &sv) ||
      !PropertyId(cx, name, &id)) {
    return Fail(PendingError(cx, true));
  }
  JS::RootedObject o(cx, &obj.toObject());
  if (!JS_SetPropertyById(cx, o, id, sv)) {
    return Fail(PendingError(cx, true));
  }
  return Ok();
}

// Unlike Value::Get, an empty object is an error here; a property that does not exist still gives
// undefined.
Result<Value> Object::GetValue(std::string_view name) const {
  if (!valid()) {
    return Fail("no object");
  }
  JSContext* cx = value_.runtime()->cx();
  JS::RootedValue obj(cx);
  JS::RootedValue out(cx);
  JS::RootedId id(cx);
  if (!ValueAccess::Unwrap(cx, value_, &obj) || !obj.isObject() || !PropertyId(cx, name, &id)) {
    return Fail(PendingError(cx, true));
  }
  JS::RootedObject o(cx, &obj.toObject());
  if (!JS_GetPropertyById(cx, o, id, &out)) {
    return Fail(PendingError(cx, true));
  }
  return ValueAccess::Wrap(cx, out);
}

Result<HostValue> Object::Get(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) {
    return Fail(v.error());
  }
  return v->Export();
}

// --- Programs --------------------------------------------------------------

// A program is its source text and how to compile it. Each runtime compiles
// it once, at its first use there (the runtime that compiled it first keeps
// that script), and keeps the script while the program lives: compiled
// scripts belong to one runtime.
struct Program::Impl {
  // Kept for as long as the program lives, because another runtime, or this one at first use,
  // compiles from it.
  std::string source;
  // Reported as the file name in error positions and by ScriptedCallerName.
  std::string name;
  bool strict = false;
};

const std::string& Program::name() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string kNone;
  return impl_ ? impl_->name : kNone;
}

// --- Runtime ---------------------------------------------------------------

Runtime::Runtime() : core_(std::make_unique<Core>()), mapper_(TagFieldNameMapper("json", true)) {}

// Returns when the thread has its context, global and handle array ready. If the thread could not
// be started the Runtime is returned all the same, with the failure in started_; Post and Do then
// do nothing.
std::unique_ptr<Runtime> Runtime::New() {
  EnsureEngine();
  std::unique_ptr<Runtime> rt(new Runtime());
  std::promise<void> ready;
  auto started = ready.get_future();
  Runtime* self = rt.get();
  rt->thread_.emplace(Context::Background(), kThreadName, [self, &ready](const Context&) { self->ThreadMain(&ready); });
  rt->started_ = rt->thread_->status();
  if (rt->started_) {
    // Waiting is also what keeps the promise valid: it lives in this frame and the thread writes
    // to it. Without a thread nobody would fulfil it, hence the check before.
    started.wait();
  }
  return rt;
}

namespace {

// Called by the engine on the runtime's thread at its interrupt checks. False ends the running
// script without an exception, so no catch block can hold it up.
bool OnInterrupt(JSContext* cx) {
  Runtime& rt = RuntimeOf(cx);
  return rt.TakeInterrupt();
}

}  // namespace

void Runtime::ThreadMain(std::promise<void>* ready) {
  thread_id_ = std::this_thread::get_id();
  // Named, so that an interpreter's thread can be told apart in the process.
  (void)pthread_setname_np(pthread_self(), kThreadName);
  JSContext* cx = JS_NewContext(kHeapMaxBytes);
  // The internal queue holds promise jobs until RunPendingJobs runs them. Self-hosted code must be
  // set up before the first global is made.
  if (cx == nullptr || !js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
    core::Fatal("failed to make a JavaScript interpreter instance");
  }
  cx_ = cx;
  JS_SetContextPrivate(cx, this);
  // With a stack of 8 MiB the scripts get 7.5 MiB and the last 512 KiB stay for host code. A stack
  // of 1 MiB or less, or one of unknown size, keeps the engine's default quota.
  if (const std::size_t stack = ThreadStackSize(); stack > 2 * kStackReserve) {
    JS_SetNativeStackQuota(cx, stack - kStackReserve);
  }
  JS_AddInterruptCallback(cx, OnInterrupt);

  {
    // This scope ends before the context is destroyed below, since the local root and the entered
    // realm must be gone by then.
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
      core::Fatal("failed to make a JavaScript global object");
    }
    // Stays entered for the whole loop, so operations run on this thread need not enter a realm
    // themselves.
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) {
      core::Fatal("failed to set up the JavaScript built-ins");
    }
    core_->global.emplace(cx, global);
    core_->handle_array.emplace(cx, JS::NewArrayObject(cx, 0));
    // Last step of the set-up: New may return from here on, and its promise must not be touched
    // again.
    ready->set_value();

    for (;;) {
      core::UniqueLock lock(core_->mu);
      lock.Wait(core_->cv, [&]() TARVO_REQUIRES(core_->mu) { return !core_->ops.empty() || core_->stopping; });
      // The wait ended with nothing queued, so the runtime is stopping. Testing the queue first
      // lets operations queued before the stop finish.
      if (core_->ops.empty()) {
        break;
      }
      auto op = std::move(core_->ops.front());
      core_->ops.pop_front();
      // The operation runs unlocked, so it may itself post work or wait for a wake, both of which
      // take this mutex.
      lock.Unlock();
      core_->SweepHandles(cx);
      op();
    }

    // Everything that holds script values goes before the instance.
    core_->attached.clear();
    core_->scripts.clear();
    {
      core::MutexLock lock(core_->handles->mu);
      // Handles that the host still keeps may be dropped later on any thread; Release then finds
      // the table dead and does nothing.
      core_->handles->alive = false;
      core_->handles->released.clear();
    }
    core_->handle_array.reset();
    core_->global.reset();
  }
  // The last collection happens here, and finalizers delete the remaining holders. Values captured
  // by their functions release into the dead table, which ignores them.
  JS_DestroyContext(cx);
  // What the instance held goes back to the system, not only to the
  // allocator's free lists.
  ReleaseFreeMemory();
}

// Lets queued operations finish and waits for the thread, so it must not run on the interpreter's
// own thread, which would wait for itself.
Runtime::~Runtime() {
  {
    core::MutexLock lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  if (thread_) {
    thread_->wait();
  }
}

// Queues work from any thread and returns at once; operations run in the order they were posted.
// What fn refers to must live until it has run.
void Runtime::Post(std::function<void()> fn) {
  if (!started_) {
    return;  // no thread to run it
  }
  {
    core::MutexLock lock(core_->mu);
    core_->ops.push_back(std::move(fn));
  }
  core_->cv.notify_all();
}

void Runtime::Do(const std::function<void()>& fn) {
  if (!started_) {
    return;  // no thread to run it
  }
  // On the runtime's own thread the work runs in place: queueing it and waiting would block the
  // only thread that could run it.
  if (OnThread()) {
    fn();
    return;
  }
  core::Mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
  // Capturing locals by reference works because this call does not return before the operation has
  // set done.
  Post([&] {
    fn();
    core::MutexLock lock(mu);
    done = true;
    // Notified while the lock is held: otherwise the waiter could see done, return and destroy cv
    // before the notification is made.
    cv.notify_all();
  });
  core::UniqueLock lock(mu);
  lock.Wait(cv, [&] { return done; });
}

void Runtime::Wake() {
  {
    core::MutexLock lock(core_->mu);
    core_->wake = true;
  }
  core_->cv.notify_all();
}

// Blocks the runtime's thread until Wake or Interrupt is called, running queued operations
// meanwhile so that other threads waiting in Do still make progress. A wake takes precedence:
// operations left in the queue stay there for the caller's loop.
void Runtime::WaitForWake() {
  core::UniqueLock lock(core_->mu);
  while (!core_->wake) {
    if (!core_->ops.empty()) {
      auto op = std::move(core_->ops.front());
      core_->ops.pop_front();
      lock.Unlock();
      core_->SweepHandles(cx_);
      op();
      lock.Lock();
      continue;
    }
    // No condition is given because the loop checks both wake and the queue again after each
    // return, a spurious one included.
    lock.Wait(core_->cv);
  }
  core_->wake = false;
}

// May be called from any thread. A second request before the first is taken replaces it.
void Runtime::Interrupt(Error value) {
  {
    core::MutexLock lock(core_->interrupt_mu);
    core_->interrupt = std::move(value);
  }
  // Requested only after the value is stored: the callback may run at once, and without a value
  // TakeInterrupt lets the script go on. The wake below reaches a thread that sits in WaitForWake
  // and runs no script.
  JS_RequestInterruptCallback(cx_);
  Wake();
}

// Drops a request that came too late for its script, which would otherwise stop the next one, and
// the record of the last stop.
void Runtime::ClearInterrupt() {
  core::MutexLock lock(core_->interrupt_mu);
  core_->interrupt.reset();
  core_->fired.reset();
}

// Decides at an interrupt check whether the script goes on: true without a request, false after
// recording in fired why and where it was stopped.
bool Runtime::TakeInterrupt() {
  std::optional<Error> value;
  {
    core::MutexLock lock(core_->interrupt_mu);
    // Swapped out, so one request stops one script and the next check finds nothing.
    value.swap(core_->interrupt);
  }
  if (!value) {
    return true;
  }
  std::string position = "<native>";
  JS::AutoFilename file;
  unsigned line = 0;
  unsigned column = 0;
  if (JS::DescribeScriptedCaller(cx_, &file, &line, &column)) {
    position = fmt::format("{}:{}:{}", file.get() != nullptr ? file.get() : "", line, column + 1);
  }
  std::string text = fmt::format("{} at {}", value->what(), position);
  // Keeps the requester's kind when there is one, so that callers can still recognise their own
  // error inside the ErrInterrupted that wraps it.
  Error inner = value->kind() != nullptr ? Error(*value->kind(), std::move(text)) : Error(std::move(text));
  core::MutexLock lock(core_->interrupt_mu);
  core_->fired = Error(ErrInterrupted, "", std::move(inner));
  return false;
}

// Without take the record stays, so a caller can look at the reason and leave it for a later one.
std::optional<Error> Runtime::FiredInterrupt(bool take) {
  core::MutexLock lock(core_->interrupt_mu);
  std::optional<Error> out = core_->fired;
  if (take) {
    core_->fired.reset();
  }
  return out;
}

// Null until the thread has made the global and again after it has wound down.
JSObject* Runtime::global() const { return core_->global ? core_->global->get() : nullptr; }

void Runtime::SetFieldNameMapper(std::shared_ptr<const FieldNameMapper> mapper) { mapper_ = std::move(mapper); }

Object Runtime::Global() {
  JS::RootedValue v(cx_, JS::ObjectValue(*global()));
  return Object(ValueAccess::Wrap(cx_, v));
}

Object Runtime::NewObject() {
  JS::RootedValue v(cx_, JS::ObjectValue(*JS_NewPlainObject(cx_)));
  return Object(ValueAccess::Wrap(cx_, v));
}

Status Runtime::SetGlobal(std::string_view name, const HostValue& value) { return Global().Set(name, value); }

// Makes a script function that calls fn with handles instead of exported copies. Functions have no
// finalizer of their own, so slot 0 of the function refers to a holder object, whose finalizer
// deletes fn when both are collected.
Result<Value> Runtime::NewFunction(std::string_view name, ScriptFunction fn) {
  JS::RootedObject holder(cx_, JS_NewObject(cx_, &kScriptFunctionClass));
  if (!holder) {
    return Fail(PendingError(cx_, true));
  }
  // From here the holder object owns the allocation, so a failure further down needs no clean-up.
  JS::SetReservedSlot(holder, 0,
                      JS::PrivateValue(new ScriptFunctionHolder{std::make_shared<const ScriptFunction>(std::move(fn))}));
  // Copied because the engine wants a terminated string, which a string_view need not be.
  const std::string text(name);
  JS::RootedFunction f(cx_, js::NewFunctionWithReserved(cx_, CallScriptFunction, 0, 0, text.c_str()));
  if (!f) {
    return Fail(PendingError(cx_, true));
  }
  JS::RootedObject fo(cx_, JS_GetFunctionObject(f));
  js::SetFunctionNativeReserved(fo, 0, JS::ObjectValue(*holder));
  JS::RootedValue v(cx_, JS::ObjectValue(*fo));
  return ValueAccess::Wrap(cx_, v);
}

// A handle that really holds undefined; SameAs tells it from an empty Value.
Value Runtime::Undefined() {
  JS::RootedValue v(cx_);
  return ValueAccess::Wrap(cx_, v);
}

Result<Value> Runtime::ToScript(const HostValue& value) {
  JS::RootedValue v(cx_);
  if (!ToScriptValue(cx_, value, &v)) {
    return Fail(PendingError(cx_, true));
  }
  return ValueAccess::Wrap(cx_, v);
}

namespace {

JS::OwningCompileOptions* MakeOptions(JSContext* cx, const std::string& name, bool strict,
                                      JS::OwningCompileOptions* out) {
  JS::CompileOptions base(cx);
  base.setFileAndLine(name.c_str(), 1);
  // The plain options only point at the name; the copy owns it, so the result does not depend on
  // the caller's string.
  if (!out->copy(cx, base)) {
    return nullptr;
  }
  if (strict) {
    out->setForceStrictMode();
  }
  return out;
}

}  // namespace

// Returns the program's script for this runtime, compiling at first use, or null with the failure
// left for PendingError. The result is a bare pointer, so a caller that goes on to use the engine
// must root it.
JSScript* Runtime::ScriptOf(const std::shared_ptr<const Program::Impl>& program) {
  auto it = core_->scripts.find(program.get());
  if (it != core_->scripts.end()) {
    // The map's key is only an address, so the weak pointer must still lead to this very program.
    if (it->second.program.lock() == program) {
      return it->second.script->get();
    }
    core_->scripts.erase(it);  // an earlier program at the same address
  }
  JS::OwningCompileOptions options(cx_);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (MakeOptions(cx_, program->name, program->strict, &options) == nullptr ||
      !text.init(cx_, program->source.data(), program->source.size(), JS::SourceOwnership::Borrowed)) {
    return nullptr;
  }
  JS::RootedScript script(cx_, JS::Compile(cx_, options, text));
  if (!script) {
    return nullptr;
  }
  // Dead programs are removed only when the map has grown to the limit, which keeps the cost per
  // compile low. If 50 of 64 scripts are still in use the next sweep comes at 100; if 10 are, at
  // 64 again.
  if (core_->scripts.size() >= core_->scripts_swept_at) {
    std::erase_if(core_->scripts, [](const auto& e) { return e.second.program.expired(); });
    core_->scripts_swept_at = std::max<std::size_t>(64, core_->scripts.size() * 2);
  }
  core_->scripts.emplace(program.get(),
                         Core::Compiled{program, std::make_unique<JS::PersistentRootedScript>(cx_, script)});
  return script;
}

namespace {

// Runs script code for the host: the pending promise jobs follow once the
// outermost such run has ended; a failure leaves nothing pending.
void ReleaseMemory(JSContext* cx) {
  // Collecting comes first: it frees the memory that the allocator can then hand back.
  JS_GC(cx);
  ReleaseFreeMemory();
}

template <class F>
Result<Value> Nested(JSContext* cx, int& depth, F&& run) {
  JS::RootedValue rval(cx);
  ++depth;
  const bool ok = run(&rval);
  --depth;
  if (!ok) {
    // Read before any clean-up, because this also takes the exception or the interrupt record out
    // of the runtime.
    Error error = PendingError(cx, true);
    // Only the outermost run cleans up. Within a nested one the outer script is still running and
    // would pay for a full collection each time.
    if (depth == 0 && (error.is(ErrInterrupted) || error.what().find("out of memory") != std::string::npos)) {
      // A script stopped for its time or its memory may leave a great deal
      // behind (a native call such as a huge split allocates outside the
      // heap ceiling before the stop is seen): collected now and handed back
      // to the system, not at some later collection.
      ReleaseMemory(cx);
    }
    return Fail(std::move(error));
  }
  Value out = ValueAccess::Wrap(cx, rval);
  // The result is already held by a handle, so the jobs cannot cause it to be collected. A failed
  // run returns earlier and leaves its jobs queued.
  if (depth == 0) {
    RunPendingJobs(cx);
  }
  return out;
}

}  // namespace

Result<Program> Runtime::Compile(std::string_view name, std::string_view source, bool strict) {
  auto impl = std::make_shared<const Program::Impl>(Program::Impl{std::string(source), std::string(name), strict});
  // Compiling at once reports syntax errors here and puts the script in this runtime's cache for
  // the first Run.
  if (ScriptOf(impl) == nullptr) {
    return Fail(PendingError(cx_, true));
  }
  return Program(std::move(impl));
}

Result<Value> Runtime::Run(const Program& program) {
  if (!program.valid()) {
    return Fail("no program");
  }
  // Rooted, because running the script can collect. On a runtime that has not seen the program,
  // this step compiles it.
  JS::RootedScript script(cx_, ScriptOf(program.impl_));
  if (!script) {
    return Fail(PendingError(cx_, true));
  }
  return Nested(cx_, core_->depth, [&](JS::MutableHandleValue rval) { return JS_ExecuteScript(cx_, script, rval); });
}

// An empty this_value or argument is passed as undefined. The arguments are gathered in a rooted
// vector, so a collection during the call cannot take them.
Result<Value> Runtime::Call(const Value& fn, const Value& this_value, const std::vector<Value>& args) {
  JS::RootedValue f(cx_);
  JS::RootedValue self(cx_);
  JS::RootedValueVector argv(cx_);
  if (!ValueAccess::Unwrap(cx_, fn, &f) || !ValueAccess::Unwrap(cx_, this_value, &self)) {
    return Fail(PendingError(cx_, true));
  }
  for (const Value& a : args) {
    JS::RootedValue v(cx_);
    if (!ValueAccess::Unwrap(cx_, a, &v) || !argv.append(v)) {
      return Fail(PendingError(cx_, true));
    }
  }
  return Nested(cx_, core_->depth,
                [&](JS::MutableHandleValue rval) { return JS::Call(cx_, self, f, JS::HandleValueArray(argv), rval); });
}

Result<Value> Value::Construct(const std::vector<Value>& args) const {
  if (!slot_) return Fail("not a constructor");
  Runtime& rt = *slot_->rt;
  JSContext* cx = rt.cx();
  JS::RootedValue f(cx);
  JS::RootedValueVector argv(cx);
  if (!ValueAccess::Unwrap(cx, *this, &f)) {
    return Fail(PendingError(cx, true));
  }
  for (const Value& a : args) {
    JS::RootedValue v(cx);
    if (!ValueAccess::Unwrap(cx, a, &v) || !argv.append(v)) {
      return Fail(PendingError(cx, true));
    }
  }
  return Nested(cx, ValueAccess::Depth(rt), [&](JS::MutableHandleValue rval) {
    JS::RootedObject made(cx);
    if (!JS::Construct(cx, f, JS::HandleValueArray(argv), &made)) {
      return false;
    }
    rval.setObject(*made);
    return true;
  });
}

void Runtime::Attach(std::shared_ptr<void> owned) { core_->attached.push_back(std::move(owned)); }

// --- Texts and errors ------------------------------------------------------

std::string ToUtf8(JSContext* cx, JSString* s) {
  JS::RootedValue v(cx, JS::StringValue(s));
  std::string out;
  if (!ToUtf8(cx, v, &out)) {
    // This form has no way to report failure: it returns an empty string and leaves no exception
    // behind.
    JS_ClearPendingException(cx);
  }
  return out;
}

bool ToUtf8(JSContext* cx, JS::HandleValue v, std::string* out) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    return false;
  }
  // The length in UTF-8 can only be asked of a linear string, and joined strings may not be linear
  // yet.
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (linear == nullptr) {
    return false;
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  if (!chars) {
    return false;
  }
  // Strings with NUL characters: the length in UTF-8 is known from the string.
  const std::size_t len = JS::GetDeflatedUTF8StringLength(linear);
  // The explicit length keeps all of a text such as "a", NUL, "b": 3 bytes, where a search for the
  // terminator would stop after 1.
  out->assign(chars.get(), len);
  return true;
}

JSString* NewString(JSContext* cx, std::string_view utf8) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
}

// Always returns false, so a native can end with a return of this call.
bool ThrowTypeError(JSContext* cx, std::string_view message) {
  const std::string m(message);
  JS_ReportErrorNumberUTF8(cx, TypeErrorFormat, nullptr, 0, m.c_str());
  return false;
}

bool ThrowError(JSContext* cx, std::string_view message) {
  const std::string m(message);
  JS_ReportErrorNumberUTF8(cx, ErrorFormat, nullptr, 0, m.c_str());
  return false;
}

// Describes why an engine call failed. With clear the exception or interrupt record is used up;
// without it both stay for a later caller.
Error PendingError(JSContext* cx, bool clear) {
  // A failure with nothing pending means the script was ended without an exception: either
  // TakeInterrupt recorded the reason, or the engine stopped for a cause of its own.
  if (!JS_IsExceptionPending(cx)) {
    if (auto fired = RuntimeOf(cx).FiredInterrupt(clear)) {
      return *fired;
    }
    return Error(ErrInterrupted, "JS execution stopped (out of memory or too much recursion)");
  }
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) {
    JS_ClearPendingException(cx);
    return Error(ErrScriptException, "unknown exception");
  }
  std::string text = "unknown exception";
  {
    JS::ErrorReportBuilder report(cx);
    // Building the text may call the thrown object's own toString, which can throw in turn; the
    // clear after it drops such a second exception.
    if (report.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
      if (report.toStringResult()) {
        text = report.toStringResult().c_str();
      }
      if (const JSErrorReport* r = report.report(); r != nullptr && r->filename != nullptr) {
        text += fmt::format(" at {}:{}:{}", r->filename, r->lineno, r->column + 1);
      }
    }
    JS_ClearPendingException(cx);
  }
  if (!clear) {
    // Stealing took the exception out of the context, so it is put back for a caller that only
    // wanted to look.
    JS::SetPendingExceptionStack(cx, stack);
  }
  return Error(ErrScriptException, std::move(text));
}

// Reports a host error to the script that called the host; the result is always false, as the
// engine expects of a failed native.
bool RaiseError(JSContext* cx, const Error& error) {
  // The original exception goes on as it is, with its type and properties, instead of a new Error
  // made from its text.
  if (error.is(ErrScriptException) && JS_IsExceptionPending(cx)) {
    return false;
  }
  // Returning false with no exception set makes the engine unwind the script past its catch
  // blocks, so a host call does not weaken an interrupt.
  if (error.is(ErrInterrupted)) {
    return false;
  }
  return ThrowError(cx, error.what());
}

void RunPendingJobs(JSContext* cx) { js::RunJobs(cx); }

std::optional<std::string> ScriptedCallerName(JSContext* cx) {
  JS::AutoFilename file;
  // No result means that no script is calling; an empty name means that a script without a file
  // name is.
  if (!JS::DescribeScriptedCaller(cx, &file)) {
    return std::nullopt;
  }
  return std::string(file.get() != nullptr ? file.get() : "");
}

// --- Natives with data -----------------------------------------------------

JSFunction* DefineNativeWithData(JSContext* cx, JS::HandleObject obj, const char* name, JSNative native,
                                 unsigned nargs, void* data) {
  JS::RootedFunction fn(cx, js::NewFunctionWithReserved(cx, native, nargs, 0, name));
  if (!fn) {
    return nullptr;
  }
  JS::RootedObject fo(cx, JS_GetFunctionObject(fn));
  // The pointer is stored bare and not owned: data must outlive the function, which scripts may
  // keep a reference to.
  js::SetFunctionNativeReserved(fo, 0, JS::PrivateValue(data));
  JS::RootedValue v(cx, JS::ObjectValue(*fo));
  if (!JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE)) {
    return nullptr;
  }
  return fn;
}

// Only for functions made by DefineNativeWithData. Those of NewFunction and NewHostFunction keep a
// holder object in the same slot.
void* NativeData(const JS::CallArgs& args) {
  return js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate();
}

// --- Conversions -----------------------------------------------------------

namespace {

bool CallHostFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* holder_obj = &js::GetFunctionNativeReserved(&args.callee(), 0).toObject();
  auto* holder = JS::GetMaybePtrFromReservedSlot<HostFunctionHolder>(holder_obj, 0);
  std::shared_ptr<const HostFunction> fn = holder->fn;  // the function may go while it runs
  HostList list;
  list.reserve(args.length());
  for (unsigned i = 0; i < args.length(); ++i) {
    // Arguments are exported as host data, so the function gets copies of plain objects and
    // arrays, and changing those does not reach the script.
    list.push_back(ExportValue(cx, args[i]));
  }
  Result<HostValue> result = (*fn)(RuntimeOf(cx), list);
  if (!result) {
    return RaiseError(cx, result.error());
  }
  return ToScriptValue(cx, *result, args.rval());
}

// Ties fn to a new script function through a holder object, the same ownership chain as in
// Runtime::NewFunction.
JSObject* NewHostFunction(JSContext* cx, const std::shared_ptr<const HostFunction>& fn, const std::string& name) {
  JS::RootedObject holder(cx, JS_NewObject(cx, &kHostFunctionClass));
  if (!holder) {
    return nullptr;
  }
  JS::SetReservedSlot(holder, 0, JS::PrivateValue(new HostFunctionHolder{fn}));
  JS::RootedFunction f(cx, js::NewFunctionWithReserved(cx, CallHostFunction, 0, 0, name.c_str()));
  if (!f) {
    return nullptr;
  }
  JS::RootedObject fo(cx, JS_GetFunctionObject(f));
  js::SetFunctionNativeReserved(fo, 0, JS::ObjectValue(*holder));
  return fo;
}

bool DefineMember(JSContext* cx, JS::HandleObject obj, std::string_view name, JS::HandleValue v) {
  JS::RootedId id(cx);
  // Defines instead of assigning, so a key such as "__proto__" from host data becomes an ordinary
  // own property and does not change the prototype.
  return PropertyId(cx, name, &id) && JS_DefinePropertyById(cx, obj, id, v, JSPROP_ENUMERATE);
}

// Counterpart of CallHostFunction for operations that need the script values themselves: arguments
// and this arrive as handles and keep their identity. An empty result returns undefined to the
// script.
bool CallScriptFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* holder_obj = &js::GetFunctionNativeReserved(&args.callee(), 0).toObject();
  auto* holder = JS::GetMaybePtrFromReservedSlot<ScriptFunctionHolder>(holder_obj, 0);
  std::shared_ptr<const ScriptFunction> fn = holder->fn;  // the function may go while it runs
  std::vector<Value> list;
  list.reserve(args.length());
  for (unsigned i = 0; i < args.length(); ++i) {
    list.push_back(ValueAccess::Wrap(cx, args[i]));
  }
  const Value self = ValueAccess::Wrap(cx, args.thisv());
  Result<Value> result = (*fn)(RuntimeOf(cx), self, list);
  if (!result) {
    return RaiseError(cx, result.error());
  }
  return ValueAccess::Unwrap(cx, *result, args.rval());
}

// The members of a record on the object: fields under the mapper's names,
// then the methods.
bool DefineRecordMembers(JSContext* cx, JS::HandleObject obj, const HostRecord& record) {
  const FieldNameMapper& mapper = RuntimeOf(cx).field_name_mapper();
  JS::RootedValue v(cx);
  for (const HostField& field : record.fields) {
    std::optional<std::string> name = mapper.FieldName(field);
    // The mapper leaves a field out by giving no name.
    if (!name) continue;
    if (!ToScriptValue(cx, field.value, &v) || !DefineMember(cx, obj, *name, v)) {
      return false;
    }
  }
  // Defined after the fields, so a method whose mapped name equals that of a field replaces it.
  for (const HostMethod& method : record.methods) {
    const std::string name = mapper.MethodName(method.name);
    JS::RootedObject fo(cx, NewHostFunction(cx, std::make_shared<const HostFunction>(method.fn), name));
    if (!fo) return false;
    v.setObject(*fo);
    if (!DefineMember(cx, obj, name, v)) return false;
  }
  return true;
}

}  // namespace

// Builds script data from host data, descending into lists, maps and records. False means a
// failure to be reported through PendingError, and a failing member fails the whole value.
bool ToScriptValue(JSContext* cx, const HostValue& value, JS::MutableHandleValue out) {
  using K = HostValue::Kind;
  switch (value.kind()) {
    case K::kUndefined: out.setUndefined(); return true;
    case K::kNull: out.setNull(); return true;
    case K::kBool: out.setBoolean(value.boolean()); return true;
    // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993 arrives
    // as 9007199254740992.
    case K::kInt: out.setNumber(static_cast<double>(value.integer())); return true;
    case K::kFloat: out.setNumber(value.number()); return true;
    case K::kString: {
      JSString* s = NewString(cx, value.string());
      if (s == nullptr) return false;
      out.setString(s);
      return true;
    }
    case K::kBytes: {
      const std::string& b = value.string();
      JS::RootedObject buf(cx, JS::NewArrayBuffer(cx, b.size()));
      if (!buf) return false;
      {
        // The data pointer is only good while no collection can move or free the buffer, hence the
        // guard around the copy.
        JS::AutoCheckCannotGC nogc;
        bool shared = false;
        if (!b.empty()) {
          std::memcpy(JS::GetArrayBufferData(buf, &shared, nogc), b.data(), b.size());
        }
      }
      out.setObject(*buf);
      return true;
    }
    case K::kList: {
      const HostList& list = value.list();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, list.size()));
      if (!arr) return false;
      JS::RootedValue v(cx);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!ToScriptValue(cx, list[i], &v) || !JS_DefineElement(cx, arr, static_cast<std::uint32_t>(i), v,
                                                                  JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*arr);
      return true;
    }
    case K::kMap: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue v(cx);
      for (const auto& [k, member] : value.map()) {
        if (!ToScriptValue(cx, member, &v) || !DefineMember(cx, obj, k, v)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
    case K::kRecord: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj || !DefineRecordMembers(cx, obj, value.record())) return false;
      out.setObject(*obj);
      return true;
    }
    case K::kNative: {
      const std::shared_ptr<const HostNative>& native = value.native();
      // Each conversion makes a new script object: the same native converted twice gives two
      // objects that are not the same to scripts but share the host object.
      JS::RootedObject obj(cx, JS_NewObject(cx, &kHostNativeClass));
      if (!obj) return false;
      // Stored before members are defined and decorate runs, so the object is already recognised
      // as its native in there.
      JS::SetReservedSlot(obj, 0, JS::PrivateValue(new HostNativeHolder{native}));
      if (!DefineRecordMembers(cx, obj, native->members)) return false;
      // Runs after the members exist, so it can replace or extend them; its failure fails the
      // conversion.
      if (native->decorate) {
        JS::RootedValue self(cx, JS::ObjectValue(*obj));
        if (Status s = native->decorate(RuntimeOf(cx), Object(ValueAccess::Wrap(cx, self))); !s) {
          return RaiseError(cx, s.error());
        }
      }
      out.setObject(*obj);
      return true;
    }
    case K::kFunction: {
      // The function value shares the host function.
      JS::RootedObject fo(cx, NewHostFunction(cx, std::make_shared<const HostFunction>(value.function()), ""));
      if (!fo) return false;
      out.setObject(*fo);
      return true;
    }
  }
  out.setUndefined();
  return true;
}

namespace {

// Gives whole numbers back as integers: 5.0 becomes 5, while 5.5, NaN and infinities stay
// floating. -0 stays floating to keep its sign, and 2^63 does too, being one more than the largest
// 64-bit integer, whereas -2^63 fits.
HostValue ExportNumber(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63 && !(d == 0 && std::signbit(d))) {
    return static_cast<std::int64_t>(d);
  }
  return d;
}

// Copies one value out and calls itself for elements and properties. The ancestors are the objects
// on the path from the root to this one, not all objects seen so far.
HostValue ExportValueAt(JSContext* cx, JS::HandleValue v, JS::RootedVector<JSObject*>& ancestors) {
  if (v.isUndefined()) return {};
  if (v.isNull()) return nullptr;
  if (v.isBoolean()) return v.toBoolean();
  if (v.isInt32()) return static_cast<std::int64_t>(v.toInt32());
  if (v.isDouble()) return ExportNumber(v.toDouble());
  if (v.isString()) return ToUtf8(cx, v.toString());
  if (!v.isObject()) return {};  // symbols, big integers

  JS::RootedObject obj(cx, &v.toObject());
  if (JS::GetClass(obj) == &kHostNativeClass) {
    // The host object itself, whatever scripts did to its script object.
    auto* holder = JS::GetMaybePtrFromReservedSlot<HostNativeHolder>(obj, 0);
    return holder != nullptr ? HostValue(holder->native) : HostValue();
  }
  // Functions are not exported; the host sees undefined in their place.
  if (JS::IsCallable(obj)) return {};
  for (JSObject* a : ancestors) {
    // An object a with a.self = a exports as a map whose self is null. In [b, b] the list is the
    // only ancestor of both, so b is copied twice in full.
    if (a == obj) return nullptr;  // a cycle
  }
  if (JS::IsArrayBufferObject(obj)) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    const std::size_t n = JS::GetArrayBufferByteLength(obj);
    const auto* data = JS::GetArrayBufferData(obj, &shared, nogc);
    return HostValue::Bytes(std::string(reinterpret_cast<const char*>(data), n));
  }
  if (JS_IsArrayBufferViewObject(obj)) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    // Covers only the view's own range: a view of 4 bytes into a buffer of 16 exports those 4.
    const std::size_t n = JS_GetArrayBufferViewByteLength(obj);
    const auto* data = static_cast<const char*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
    return HostValue::Bytes(std::string(data, n));
  }
  if (!ancestors.append(obj)) {
    JS_ClearPendingException(cx);
    return {};
  }
  HostValue out;
  bool is_array = false;
  if (JS::IsArrayObject(cx, obj, &is_array) && is_array) {
    std::uint32_t len = 0;
    JS::GetArrayLength(cx, obj, &len);
    HostList list;
    list.reserve(len);
    JS::RootedValue e(cx);
    for (std::uint32_t i = 0; i < len; ++i) {
      // An element whose getter throws becomes undefined, and the rest of the array is still
      // exported.
      if (!JS_GetElement(cx, obj, i, &e)) {
        JS_ClearPendingException(cx);
        e.setUndefined();
      }
      list.push_back(ExportValueAt(cx, e, ancestors));
    }
    out = std::move(list);
  } else {
    JS::RootedIdVector ids(cx);
    HostMap map;
    if (js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) {
      JS::RootedValue e(cx);
      JS::RootedId id(cx);
      for (std::size_t i = 0; i < ids.length(); ++i) {
        id = ids[i];
        if (id.isSymbol()) continue;
        JS::RootedValue idv(cx);
        std::string key;
        if (!JS_IdToValue(cx, id, &idv) || !ToUtf8(cx, idv, &key)) {
          JS_ClearPendingException(cx);
          continue;
        }
        // Getters run here, so exporting can execute script code; one that throws gives undefined
        // for its key alone.
        if (!JS_GetPropertyById(cx, obj, id, &e)) {
          JS_ClearPendingException(cx);
          e.setUndefined();
        }
        map.insert_or_assign(std::move(key), ExportValueAt(cx, e, ancestors));
      }
    } else {
      JS_ClearPendingException(cx);
    }
    out = std::move(map);
  }
  // Taken off the path again, so that a later sibling referring to the same object is not mistaken
  // for a cycle.
  ancestors.popBack();
  return out;
}

}  // namespace

HostValue ExportValue(JSContext* cx, JS::HandleValue v) {
  JS::RootedVector<JSObject*> ancestors(cx);
  return ExportValueAt(cx, v, ancestors);
}

}  // namespace tarvo::vm

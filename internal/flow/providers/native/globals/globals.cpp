// "blackboard.*": the globals class (read, write and wait for a global of
// the flow instance) and the wait node (runs its "$do" branch on every change
// of one global until it is stopped or its call ends).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {
namespace {

using types::Value;

class Def;

// Calls the object's own-scope callable of that name, when the flow
// registered one; a failure is logged and returned.
Status CallOwn(Def& d, const SymbolPtr& self, const Context& ctx, const char* name, const char* entry);

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "blackboard"; }
  Status RegisterEntrypoints() override;
};

Status CallOwn(Def& d, const SymbolPtr& self, const Context& ctx, const char* name, const char* entry) {
  auto own = d.Ld->LookupCallable(self, {name});
  if (!own) {
    return Ok();  // the flow registered none
  }
  if (auto r = (*own)->Call(ctx, {}); !r) {
    return Fail(nodes::CallFailed(d.Log, r.error(), {{"native-entry", entry}, {"entrypoint", name}}));
  }
  return Ok();
}

// Fires once, however often it is told to.
struct Signal {
  void Fire() {
    {
      const core::MutexLock lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
  // Until fired or ctx ends.
  void Wait(const Context& ctx) {
    core::UniqueLock lock(mu);
    lock.Wait(cv, ctx.stop_token(), [&]() TARVO_REQUIRES(mu) { return fired; });
  }
  core::Mutex mu;
  std::condition_variable_any cv;
  bool fired TARVO_GUARDED_BY(mu) = false;
};

class GlobalsClass final : public types::DefaultSymbol, public std::enable_shared_from_this<GlobalsClass> {
 public:
  explicit GlobalsClass(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Result<Value> GetValue(const std::string& key) { return d_->Ld->GetGlobal(key); }

  Status SetValue(const Context& ctx, const std::string& key, const Value& value) {
    if (Status s = d_->Ld->SetGlobal(key, value); !s) {
      return s;
    }
    // The store has run the key's update callbacks on this thread already.
    return CallOwn(*d_, shared_from_this(), ctx, "$done", "setValue");
  }

  Status WaitForValue(const Context& ctx, const std::string& key, const Value& expected) {
    auto signal = std::make_shared<Signal>();
    // The callback is in place before the read, so no store between them is missed.
    types::GlobalUnsubFunc unsub = d_->Ld->RegisterGlobalUpdateCallback(key, [signal, expected](const Value& v) {
      if (v == expected) {
        signal->Fire();
      }
    });
    struct Remove {
      ~Remove() { fn(); }
      types::GlobalUnsubFunc& fn;
    } remove{unsub};
    if (auto current = GetValue(key); current && *current == expected) {
      signal->Fire();
    }
    signal->Wait(ctx);
    return Ok();  // also when the context ended first
  }

 private:
  std::shared_ptr<Def> d_;
};

// What one start watches; shared with its callback and its stop function.
struct Watch {
  core::Mutex mu;
  std::condition_variable cv;
  std::int64_t active TARVO_GUARDED_BY(mu) = 1;  // the start itself, then each running callback
  bool stopped TARVO_GUARDED_BY(mu) = false;
  types::GlobalUnsubFunc remove TARVO_GUARDED_BY(mu);

  // At most once: removes the callback and gives back the start's count.
  void Stop() {
    types::GlobalUnsubFunc fn;
    {
      const core::MutexLock lock(mu);
      if (stopped) {
        return;
      }
      stopped = true;
      fn = remove;
    }
    if (fn) {
      fn();
    }
    Leave();
  }
  bool Enter() {
    const core::MutexLock lock(mu);
    if (stopped) {
      return false;
    }
    ++active;
    return true;
  }
  void Leave() {
    {
      const core::MutexLock lock(mu);
      --active;
    }
    cv.notify_all();
  }
  void WaitIdle() {
    core::UniqueLock lock(mu);
    lock.Wait(cv, [&]() TARVO_REQUIRES(mu) { return active == 0; });
  }
};

class WaitNode final : public types::DefaultSymbol, public std::enable_shared_from_this<WaitNode> {
 public:
  explicit WaitNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  // Watches key until stop, or until the call's context ends.
  Status Start(const Context& ctx, const std::string& key) {
    d_->Log.info("started", {{"native-entry", "construct_WaitNode"}});
    auto watch = std::make_shared<Watch>();
    {
      const core::MutexLock lock(mu_);
      if (watching_ != nullptr) {
        return Fail("wait node is already watching a global; stop it before starting it again");
      }
      watching_ = watch;
    }
    std::weak_ptr<WaitNode> weak = weak_from_this();
    std::weak_ptr<Watch> weakWatch = watch;
    auto remove = d_->Ld->RegisterGlobalUpdateCallback(key, [weak, weakWatch, ctx](const Value& v) {
      auto w = weakWatch.lock();
      auto self = weak.lock();
      if (w == nullptr || self == nullptr || !w->Enter()) {
        return;  // stopped already
      }
      {
        const core::WriterLock lock(self->valueLock_);
        self->value_ = v;
      }
      (void)CallOwn(*self->d_, self, ctx, "$do", "start");
      w->Leave();
    });
    bool stoppedAlready = false;
    {
      const core::MutexLock lock(watch->mu);
      watch->remove = remove;
      stoppedAlready = watch->stopped;
    }
    if (stoppedAlready) {
      remove();  // a stop came before the remover was in place
    }
    {
      // The end of the call stops the watch as stop would: a cancelled flow
      // does not wait here for a stop nobody will call.
      const CancelCallback onEnd = ctx.on_cancel([watch] { watch->Stop(); });
      watch->WaitIdle();
    }
    const core::MutexLock lock(mu_);
    watching_ = nullptr;
    return Ok();
  }

  void Stop() {
    std::shared_ptr<Watch> watch;
    {
      const core::MutexLock lock(mu_);
      watch = watching_;
    }
    if (watch != nullptr) {
      watch->Stop();
    }
  }

  Value Get() {
    const core::ReaderLock lock(valueLock_);
    return value_;
  }

 private:
  std::shared_ptr<Def> d_;
  core::Mutex mu_;
  std::shared_ptr<Watch> watching_ TARVO_GUARDED_BY(mu_);  // the running start, if any
  core::SharedMutex valueLock_;
  Value value_ TARVO_GUARDED_BY(valueLock_);
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto classCtor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("", {{"native-entry", "construct_GlobalsClass"}});
    auto obj = std::make_shared<GlobalsClass>(self);
    (void)self->Register(parent, name, obj);
    // Members hold the object weakly: it owns them through its scope.
    std::weak_ptr<GlobalsClass> weak = obj;
    (void)self->RegisterCallable(obj, "getValue", Native([weak](const Context&, std::string key) -> Result<Value> {
                                   auto o = weak.lock();
                                   if (o == nullptr) {
                                     return Fail("globals class is gone");
                                   }
                                   return o->GetValue(key);
                                 }));
    (void)self->RegisterCallable(obj, "setValue",
                                 Native([weak](const Context& ctx, std::string key, Value value) -> Status {
                                   auto o = weak.lock();
                                   if (o == nullptr) {
                                     return Fail("globals class is gone");
                                   }
                                   return o->SetValue(ctx, key, value);
                                 }));
    (void)self->RegisterCallable(obj, "waitForValue",
                                 Native([weak](const Context& ctx, std::string key, Value value) -> Status {
                                   auto o = weak.lock();
                                   if (o == nullptr) {
                                     return Fail("globals class is gone");
                                   }
                                   return o->WaitForValue(ctx, key, value);
                                 }));
    return SymbolPtr(obj);
  });
  if (auto r = RegisterCallable(nullptr, "blackboard.construct_GlobalsClass", std::move(classCtor)); !r) {
    return Fail(r.error());
  }
  auto waitCtor = Native([self](const Context& /*ctx*/, SymbolPtr parent, std::string name) -> Result<SymbolPtr> {
    self->Log.trace("", {{"native-entry", "construct_WaitNode"}});
    auto node = std::make_shared<WaitNode>(self);
    (void)self->Register(parent, name, node);
    std::weak_ptr<WaitNode> weak = node;
    (void)self->RegisterCallable(node, "start", Native([weak](const Context& ctx, std::string key) -> Status {
                                   auto n = weak.lock();
                                   if (n == nullptr) {
                                     return Fail("wait node is gone");
                                   }
                                   return n->Start(ctx, key);
                                 }));
    (void)self->RegisterCallable(node, "stop", Native([weak](const Context&) -> Status {
                                   if (auto n = weak.lock()) {
                                     n->Stop();
                                   }
                                   return Ok();
                                 }));
    (void)self->RegisterCallable(node, "value", Native([weak](const Context&) -> Result<Value> {
                                   auto n = weak.lock();
                                   return n == nullptr ? Value() : n->Get();
                                 }));
    return SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, "blackboard.construct_WaitNode", std::move(waitCtor)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace

NativePackage GlobalsPackage() {
  return NativePackage{"blackboard", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native

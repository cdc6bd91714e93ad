// The source transpiler: one instance of the transpiler's script, prepared on
// the first transformation that names plugins, in an interpreter instance of
// its own, and shared by every later transformation of the program, one at a
// time. A program that never transpiles never starts the interpreter (its
// thread, the engine's helper threads and the script's heap).
#include <condition_variable>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/js/js.h"

// The transpiler's script, embedded at build time (babel_resource.cpp).
extern "C" const char tarvo_transpiler_script_begin[];
extern "C" const char tarvo_transpiler_script_end[];

namespace tarvo::js {

namespace {

vm::HostValue NoOp(vm::Runtime&, const vm::HostList&) { return {}; }

class Transpiler {
 public:
  static Transpiler& Instance() {
    static Transpiler transpiler;
    return transpiler;
  }

  tarvo::Result<std::string> Transform(std::string_view source, const std::vector<PluginSpec>& plugins) {
    {
      core::UniqueLock lock(mu_);
      lock.Wait(ready_cv_, [&]() TARVO_REQUIRES(mu_) { return ready_; });
      if (failure_) {
        return Fail(*failure_, "JS transpilation failed: the transpiler is unavailable");
      }
    }
    core::MutexLock take(instance_mu_);  // one transformation at a time
    tarvo::Result<std::string> out = Fail("JS transpilation failed");
    rt_->Do([&] {
      vm::Runtime& rt = *rt_;
      auto babel = rt.Global().GetValue("Babel");
      if (!babel) {
        out = Fail(babel.error(), "JS transpilation failed");
        return;
      }
      vm::Object babel_obj(*babel);
      auto transform = babel_obj.GetValue("transform");
      auto src = rt.ToScript(std::string(source));
      auto options = rt.ToScript(vm::HostMap{{"plugins", vm::HostList(plugins)}});
      if (!transform || !src || !options) {
        out = Fail("JS transpilation failed: the transpiler cannot be called");
        return;
      }
      auto transformed = rt.Call(*transform, *babel, {*src, *options});
      if (!transformed) {
        out = Fail(transformed.error(), "JS transpilation failed");
        return;
      }
      auto code = vm::Object(*transformed).Get("code");
      if (!code || code->kind() != vm::HostValue::Kind::kString) {
        out = Fail("JS transpilation failed: the transpiler gave no code");
        return;
      }
      out = code->string();
    });
    return out;
  }

  ~Transpiler() {
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
      if (rt_ && !ready_) {
        rt_->Interrupt(Error("the program is ending"));  // cut a preparation short
      }
    }
    if (preparation_.joinable()) {
      preparation_.join();
    }
    rt_.reset();
  }

 private:
  Transpiler() {
    vm::EnsureEngine();  // the engine outlives this object
    preparation_ = std::thread([this] { Prepare(); });
  }

  void Prepare() {
    std::unique_ptr<vm::Runtime> rt = vm::Runtime::New();
    {
      core::MutexLock lock(mu_);
      if (stopping_) {
        Finish(Error("the program is ending"));
        return;
      }
      if (!rt->Started()) {
        Finish(Error("no JavaScript interpreter", rt->Started().error()));
        return;
      }
      rt_ = std::move(rt);
    }
    std::optional<Error> failure;
    rt_->Do([&] {
      vm::Runtime& r = *rt_;
      (void)r.SetGlobal("console", vm::HostMap{{"log", vm::HostFunction(NoOp)},
                                               {"error", vm::HostFunction(NoOp)},
                                               {"warn", vm::HostFunction(NoOp)}});
      const std::string_view script(tarvo_transpiler_script_begin,
                                    static_cast<std::size_t>(tarvo_transpiler_script_end - tarvo_transpiler_script_begin));
      auto program = r.Compile("babel.min.js", script, /*strict=*/false);
      if (!program) {
        failure = program.error();
        return;
      }
      if (auto v = r.Run(*program); !v) {
        failure = v.error();
      }
    });
    core::MutexLock lock(mu_);
    Finish(failure);
  }

  void Finish(std::optional<Error> failure) TARVO_REQUIRES(mu_) {
    failure_ = std::move(failure);
    ready_ = true;
    ready_cv_.notify_all();
  }

  core::Mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ TARVO_GUARDED_BY(mu_) = false;
  bool stopping_ TARVO_GUARDED_BY(mu_) = false;
  std::optional<Error> failure_ TARVO_GUARDED_BY(mu_);
  // One transformation at a time in the runtime; it guards no member.
  core::Mutex instance_mu_;
  // Set once under mu_ before ready_; read without it once ready_ was seen
  // (Transform) and by the preparation that set it.
  std::unique_ptr<vm::Runtime> rt_;
  std::thread preparation_;  // joined by the destructor
};

}  // namespace

tarvo::Result<std::string> Transpile(std::string_view source, const std::vector<PluginSpec>& plugins) {
  if (plugins.empty()) {
    return std::string(source);
  }
  return Transpiler::Instance().Transform(source, plugins);
}

}  // namespace tarvo::js

#include "internal/flow/providers/js/js.h"

#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/flow/providers/scoped.h"
#include "internal/flow/providers/spawn.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/thread_context.h"
#include "nodeshim/require/require.h"

namespace tarvo::flow::providers::js {
namespace {


Instance* AsInstance(types::RuntimeInstance& ri) { return dynamic_cast<Instance*>(&ri); }

// One option of a manifest's options object.
types::RuntimeOption PluginsOption(types::Value value) {
  return [value = std::move(value)](types::RuntimeInstance& ri) -> Status {
    Instance* i = AsInstance(ri);
    if (i == nullptr) {
      return Fail("runtime option is not being passed to its intended target");
    }
    std::vector<::tarvo::js::PluginSpec> plugins;
    if (value.holds<std::shared_ptr<const types::ValueList>>()) {
      if (const auto& list = value.get<std::shared_ptr<const types::ValueList>>()) {
        for (const types::Value& p : *list) {
          plugins.push_back(ValueToHost(p));
        }
      }
    } else if (value.holds<std::shared_ptr<const types::StringList>>()) {
      if (const auto& list = value.get<std::shared_ptr<const types::StringList>>()) {
        for (const std::string& p : *list) {
          plugins.emplace_back(p);
        }
      }
    } else {
      return Fail("plugins option must be a list");
    }
    i->vmOpts.push_back(::tarvo::js::WithTranspilation(std::move(plugins)));
    return Ok();
  };
}

types::RuntimeOption StrictOption(types::Value value) {
  return [value = std::move(value)](types::RuntimeInstance& ri) -> Status {
    Instance* i = AsInstance(ri);
    if (i == nullptr) {
      return Fail("runtime option is not being passed to its intended target");
    }
    if (!value.holds<bool>()) {
      return Fail("strict option must be a boolean");
    }
    i->vmOpts.push_back(value.get<bool>() ? ::tarvo::js::WithStrict() : ::tarvo::js::WithNoStrict());
    return Ok();
  };
}

const Error& StoppedError() {
  static const Error kStopped("js runtime instance was shut down before the job ran");
  return kStopped;
}

}  // namespace

std::string AddressHash(const void* object) { return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(object)); }

// ---- the provider ---------------------------------------------------------

Result<std::vector<types::RuntimeOption>> Provider::ParseRuntimeOptions(const types::ValueList& raw) {
  std::vector<types::RuntimeOption> out;
  for (const types::Value& v : raw) {
    if (v.holds<std::shared_ptr<const types::ValueMap>>()) {
      const auto& m = v.get<std::shared_ptr<const types::ValueMap>>();
      if (m == nullptr) {
        continue;
      }
      if (auto it = m->find("babelPlugins"); it != m->end()) {
        out.push_back(PluginsOption(it->second));
      }
      if (auto it = m->find("strict"); it != m->end()) {
        out.push_back(StrictOption(it->second));
      }
      continue;
    }
    if (auto option = native::RuntimeOptionOf(v)) {
      out.push_back(*option);
    }
  }
  return out;
}

Result<types::RuntimeInstancePtr> Provider::SpawnInstance(const Context& ctx, const std::string& runtime,
                                                          types::FlowLoader& loader,
                                                          const std::vector<types::RuntimeOption>& options) {
  auto instance = SpawnProviderInstance<Instance>(ctx, runtime, loader, options, kLogTag,
                                                  "spawning javascript runtime instance");
  if (!instance) {
    return Fail(instance.error());
  }
  if (Status s = (*instance)->spawn(ctx); !s) {
    return Fail(s.error());
  }
  return *instance;
}

// ---- the runtime instance -------------------------------------------------

struct Instance::Pending {
  // Guarded by the instance's jobLock_.
  bool started = false;
  bool finished = false;
  Status result = Ok();
  std::condition_variable_any cv;
};

Status Instance::spawn(const Context& ctx) {
  const core::WeakRef<Instance> weak = weak_.GetWeak();
  auto printer = [weak](logging::Severity severity) {
    return [weak, severity](std::string_view text) {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      const logging::Logger log = self->ConsoleLogger();
      switch (severity) {
        case logging::Severity::kWarn: log.warn(text); break;
        case logging::Severity::kError: log.error(text); break;
        default: log.info(text); break;
      }
    };
  };
  vmOpts.push_back(::tarvo::js::WithPrinters(printer(logging::Severity::kInfo), printer(logging::Severity::kWarn),
                                             printer(logging::Severity::kError)));
  vmOpts.push_back(::tarvo::js::WithRegistrySearchPaths({".", "./stdlibs"}));
  vmOpts.push_back(::tarvo::js::WithSourceLoader([weak](const std::string& path) -> Result<std::string> {
    auto self = weak.lock();
    if (!self) {
      return Fail(Error(require::ModuleFileDoesNotExistError));
    }
    return self->readModule(path);
  }));
  std::shared_ptr<::tarvo::js::NodeJSHelper> helper =
      ::tarvo::js::NewNodeJSHelper(std::make_shared<::tarvo::js::SimpleJSTransformCache>(), vmOpts);
  {
    const core::WriterLock lock(vmLock_);
    vm_ = helper;
  }

  auto console = helper->Eval(ctx, "require(\"console\");");
  if (auto err = console->Error()) {
    return Fail(*err);
  }
  vm::Runtime& rt = *helper->GetRuntime();
  Status exports = Ok();
  rt.Do([&] {
    vm::Object global = rt.Global();
    auto existing = global.GetValue("exports");
    if (existing && !existing->IsNullish()) {
      return;
    }
    exports = global.SetValue("exports", rt.NewObject().value());
  });
  if (!exports) {
    return exports;
  }
  auto hook = [weak](vm::Runtime&, bool added) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    if (auto wg = self->ld_->WG()) {
      if (added) {
        wg->Add(1);
      } else {
        wg->Done();
      }
    }
  };
  (void)helper->AddTimeoutCallback(hook);
  (void)helper->AddIntervalCallback(hook);
  helper->RegisterNativeModule("loader", [weak](vm::Runtime& r, const vm::Object& module) {
    if (auto self = weak.lock()) {
      FillLoaderModule(*self, r, module);
    }
  });
  helper->Start();
  // The flow's end stops its scripts and clears their timers, which would
  // otherwise hold the flow's wait group open for ever.
  flowEnd_ = ctx.on_cancel([weak] {
    if (auto self = weak.lock()) {
      self->onFlowEnded();
    }
  });
  return Ok();
}

Instance::~Instance() {
  flowEnd_.reset();
  Shutdown();
  weak_.Invalidate();
}

std::shared_ptr<::tarvo::js::NodeJSHelper> Instance::Helper() {
  const core::ReaderLock lock(vmLock_);
  return vm_;
}

void Instance::onFlowEnded() {
  auto vm = Helper();
  if (vm == nullptr) {
    return;
  }
  {
    const core::MutexLock lock(jobLock_);
    if (running_ != 0) {
      vm->GetRuntime()->Interrupt(Error(types::ErrFlowCanceled));
    }
  }
  (void)vm->ClearTimers();
}

void Instance::Shutdown() {
  std::shared_ptr<::tarvo::js::NodeJSHelper> vm;
  {
    const core::WriterLock lock(vmLock_);
    vm = std::move(vm_);
  }
  if (vm == nullptr) {
    return;
  }
  {
    const core::MutexLock lock(jobLock_);
    stopped_ = true;
    for (auto& [id, p] : pending_) {
      if (!p->started && !p->finished) {
        p->finished = true;
        p->result = Fail(StoppedError());
        p->cv.notify_all();
      }
    }
    // Script code still running is the flow's: it ends with the flow.
    if (running_ != 0) {
      vm->GetRuntime()->Interrupt(Error(types::ErrFlowCanceled));
    }
  }
  vm->Stop();
  // The interpreter's thread ends with the helper, here or when the last
  // call that still holds it returns.
  vm.reset();
}

Result<std::string> Instance::readModule(const std::string& requested) {
  std::string path = requested;
  if (path.size() >= 13 && path.starts_with("node_modules/")) {
    path = path.substr(13);
  }
  while (path.starts_with("./")) {
    path = path.substr(2);
  }
  // Module names are resource paths of the flow definition: nothing absolute
  // and nothing that climbs out.
  const bool climbs = path == ".." || path.starts_with("../") || path.find("/../") != std::string::npos ||
                      path.ends_with("/..");
  if (path.empty() || path.starts_with("/") || climbs) {
    return Fail(Error(require::ModuleFileDoesNotExistError));
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1);
  if (last.find('.') == std::string_view::npos) {
    path += ".js";
  }
  auto content = ld_->GetSourceContentFromFlowDefinition(Ctx, path);
  if (!content || content->empty()) {
    return Fail(Error(require::ModuleFileDoesNotExistError));
  }
  return *content;
}

void Instance::SetCurrent(const types::SymbolPtr& symbol, const Context& ctx) {
  const core::MutexLock lock(currLock_);
  currSym_ = symbol;
  currCtx_ = ctx;
}

logging::Logger Instance::ConsoleLogger() {
  const core::MutexLock lock(currLock_);
  if (currSym_ != nullptr && currCtx_) {
    if (auto log = types::LoggerFromContext(*currCtx_)) {
      return *log;
    }
  }
  return ProviderLog;
}

Status Instance::RunJob(const Context& ctx, const std::function<Status(vm::Runtime&)>& job, Error interruption) {
  auto vm = Helper();
  if (vm == nullptr) {
    return Fail(StoppedError());
  }
  auto p = std::make_shared<Pending>();
  std::uint64_t id = 0;
  {
    const core::MutexLock lock(jobLock_);
    if (stopped_) {
      return Fail(StoppedError());
    }
    id = ++nextJob_;
    pending_[id] = p;
  }
  // The interruption reaches this job only while it runs.
  vm::Runtime* rt = vm->GetRuntime();
  CancelCallback onEnd = ctx.on_cancel([this, rt, id, interruption] {
    const core::MutexLock lock(jobLock_);
    if (running_ == id) {
      rt->Interrupt(interruption);
    }
  });
  Status posted = vm->RunOnLoop([this, p, id, ctx, job](vm::Runtime& rt) {
    {
      const core::MutexLock lock(jobLock_);
      if (p->finished) {
        return;  // given up by its caller, or failed by the shutdown
      }
      if (ctx.done()) {
        p->finished = true;
        p->result = Fail(ctx.status().error());
        pending_.erase(id);
        p->cv.notify_all();
        return;
      }
      p->started = true;
      running_ = id;
      rt.ClearInterrupt();
    }
    Status s = job(rt);
    const core::MutexLock lock(jobLock_);
    running_ = 0;
    rt.ClearInterrupt();  // one that came too late stays with this job
    p->finished = true;
    p->result = std::move(s);
    pending_.erase(id);
    p->cv.notify_all();
  });
  if (!posted) {
    onEnd.reset();
    const core::MutexLock lock(jobLock_);
    pending_.erase(id);
    return posted;
  }
  Status out = Ok();
  {
    core::UniqueLock lock(jobLock_);
    lock.Wait(p->cv, ctx.stop_token(), [&] {
      jobLock_.AssertHeld();
      return p->finished;
    });
    if (!p->finished && !p->started) {
      // The context ended while the job waited: it will not run.
      p->finished = true;
      p->result = Fail(ctx.status().error());
      pending_.erase(id);
    }
    // A job that runs has been interrupted; it ends soon.
    lock.Wait(p->cv, [&] {
      jobLock_.AssertHeld();
      return p->finished;
    });
    out = p->result;
  }
  onEnd.reset();
  return out;
}

Status Instance::RunNested(const Context& ctx, const std::function<Status(vm::Runtime&)>& job, Error interruption) {
  auto vm = Helper();
  if (vm == nullptr) {
    return Fail(StoppedError());
  }
  vm::Runtime* rt = vm->GetRuntime();
  std::uint64_t id = 0;
  {
    const core::MutexLock lock(jobLock_);
    id = running_;
  }
  CancelCallback onEnd;
  if (id != 0) {
    onEnd = ctx.on_cancel([this, rt, id, interruption] {
      const core::MutexLock lock(jobLock_);
      if (running_ == id) {
        rt->Interrupt(interruption);
      }
    });
  }
  Status s = job(*rt);
  onEnd.reset();
  return s;
}

Status Instance::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  const WaitGroupCount count(ld_->WG());
  if (Status s = loadSource(ctx, source); !s) {
    return Fail(s.error(), "failed to load sources");
  }
  return Ok();
}

Status Instance::loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  if (ctx.done()) {
    return Fail(ctx.status().error(), "js load source; context is not valid");
  }
  auto vm = Helper();
  if (vm == nullptr) {
    return Fail(StoppedError());
  }
  auto program = vm->Compile(source.Data);
  vm.reset();
  if (!program) {
    return Fail(program.error());
  }
  std::optional<Error> thrown;
  Status ran = RunJob(
      ctx,
      [&](vm::Runtime& rt) -> Status {
        if (auto r = rt.Run(*program); !r) {
          thrown = r.error();
        }
        return Ok();
      },
      Error("js load source; ctx canceled - vm interrupt", Error(types::ErrFlowCanceled)));
  if (!ran) {
    return ran;
  }
  if (thrown) {
    // A load stopped by its context did not run the source: it fails.
    if (thrown->is(vm::ErrInterrupted)) {
      return Fail(*thrown);
    }
    ProviderLog.error("error adding source to the vm", {{"error", thrown->what()}});
  }
  return Ok();
}

// ---- the callable ---------------------------------------------------------

Callable::Callable(core::WeakRef<Instance> instance, vm::Value target)
    : i_(std::move(instance)), target_(std::move(target)) {}

std::shared_ptr<const types::Signature> Callable::GetSignature() {
  return std::make_shared<const types::DefaultSignature>(
      std::nullopt, std::vector<types::Type>{types::Type::Of(types::Kind::kInterface)});
}

Result<types::Value> Callable::Call(const Context& ctx, const types::ValueList& args) {
  auto i = i_.lock();
  const std::string name = Name();
  const std::string hash = Hash();
  if (!i) {
    return Fail(Error("js runtime instance is gone"), "js calling '{}' ({})", name, hash);
  }
  const WaitGroupCount count(i->Loader().WG());
  if (ctx.done()) {
    return Fail(ctx.status().error(), "js calling '{}' ({})", name, hash);
  }
  // A call from a script of this instance runs where it is, on the loop;
  // any other call is queued on the loop.
  Context callerCtx = ctx;
  auto vm = i->Helper();
  if (vm == nullptr) {
    return Fail(StoppedError(), "js calling '{}' ({})", name, hash);
  }
  const bool fromOutside = !types::RunLoopThreadIDFromContext(ctx) || !vm->GetRuntime()->OnThread();
  vm.reset();
  if (fromOutside) {
    auto tid = types::ThreadIDFromContext(ctx);
    if (!tid) {
      return Fail(tid.error());
    }
    callerCtx = types::ContextWithRunLoopThreadID(ctx, *tid);
  }
  const std::uint32_t tid = types::ThreadIDFromContext(callerCtx).value_or(0);
  const std::uint32_t ptid = types::ParentThreadIDFromContext(callerCtx).value_or(0);
  const std::string path = Path();

  tracer::SpanStartOptions options;
  options.attributes = {{types::ThreadIDTracingAttribute, static_cast<std::int64_t>(tid)},
                        {types::ParentThreadIDTracingAttribute, static_cast<std::int64_t>(ptid)},
                        {types::ResourceNameTracingAttribute, path}};
  auto [spanCtx, span] = StartSpan(callerCtx, name, options);
  const SpanEnd end{span};

  const logging::Logger callLog = i->Loader().WithDebugEntries(i->Log.with({}), path, name);
  const Context callCtx = types::ContextWithLogger(spanCtx, callLog);
  const types::SymbolPtr selfSymbol = shared_from_this();
  i->SetCurrent(selfSymbol, callCtx);

  auto inputs = i->MappedInputsForCallSignature(types::Value::OfContext(callCtx), *GetSignature(), args);
  if (!inputs) {
    return Fail(inputs.error(), "js calling '{}' ({}); failed to map args for call signature", name, hash);
  }
  if (i->ProviderLog.enabled(logging::Severity::kTrace)) {
    i->ProviderLog.trace(fmt::format("calling JS function '{}'", name),
                         {{"threadID", tid}, {"parentThreadID", ptid}, {"resource", path}, {"name", name}, {"hash", hash}});
  }

  types::Value result;
  auto job = [&](vm::Runtime& rt) -> Status {
    std::vector<vm::Value> scriptArgs;
    scriptArgs.reserve(inputs->size());
    for (std::size_t n = 0; n < inputs->size(); ++n) {
      const types::Value& input = (*inputs)[n];
      auto v = ToScript(*i, rt, input);
      if (!v) {
        return Fail(v.error());
      }
      if (i->ProviderLog.enabled(logging::Severity::kTrace)) {
        const bool isCtx = input.context() != nullptr;
        auto text = v->ToText();
        i->ProviderLog.trace("  arg converted to JS type",
                             {{"index", static_cast<std::int64_t>(n)},
                              {"from", isCtx ? std::string("<context>") : types::DefaultText(input)},
                              {"to", isCtx ? std::string("<js context>") : (text ? *text : std::string("?"))}});
      }
      scriptArgs.push_back(std::move(*v));
    }
    auto r = rt.Call(target_, rt.Undefined(), scriptArgs);
    if (!r) {
      return Fail(r.error());
    }
    result = FromScript(rt, *r);
    return Ok();
  };
  const Error interruption(fmt::format("js calling '{}'; ctx canceled - vm interrupt", name),
                           Error(types::ErrFlowCanceled));
  Status s = fromOutside ? i->RunJob(callCtx, job, interruption) : i->RunNested(callCtx, job, interruption);
  i->SetCurrent(selfSymbol, callCtx);
  if (!s) {
    return Fail(s.error());
  }
  return result;
}

}  // namespace tarvo::flow::providers::js

/*
 * Runs JavaScript sources on an interpreter that has its own thread, and hands the outcome back as
 * a result object or a text. A source goes through the program cache, or through transpiling and
 * compiling on a miss, and then runs under a watchdog that interrupts it when the context ends.
 * The plain helper runs it directly in one turn; the Node-style helper runs it on an event loop
 * with modules, a console and timers. Both take vmLock for an evaluation or an import, since the
 * imported names are globals that evaluations share. Options are applied by the factories before
 * the helper is handed out.
 */
#include "corelib/js/js.h"

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "nodeshim/console/console.h"
#include "nodeshim/eventloop/eventloop.h"
#include "nodeshim/require/require.h"

namespace tarvo::js {

// An evaluation error has ErrExecutionFailed outside and the reason as its cause, so a caller
// tells a cancelled run from a timed-out one by asking for the kinds below.
const ErrorKind ErrCompilationFailed("JS compilation failed");
const ErrorKind ErrExecutionFailed("JS execution failed");
const ErrorKind ErrExecutionCancelled("JS execution cancelled");
const ErrorKind ErrExecutionTimedOut("JS execution timed out");

// --- Cache -----------------------------------------------------------------

std::optional<vm::Program> SimpleJSTransformCache::Get(const std::string& key) {
  // The program is copied out under the lock, so a later Put for the same key does not affect the
  // caller's copy.
  core::MutexLock lock(data_lock_);
  const auto it = data_.find(key);
  if (it == data_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void SimpleJSTransformCache::Put(const std::string& key, vm::Program program) {
  core::MutexLock lock(data_lock_);
  // Helpers that share a cache may both miss and compile the same source; the later Put replaces
  // the earlier one.
  data_.insert_or_assign(key, std::move(program));
}

namespace {

// --- Results ---------------------------------------------------------------

tarvo::Result<nlohmann::json> ToJSON(const vm::HostValue& v) {
  using K = vm::HostValue::Kind;
  // One unsupported value fails the whole conversion, however deep it lies: a list of 1 and a
  // function gives an error, not a shorter list. Undefined becomes null, also inside lists and
  // maps.
  switch (v.kind()) {
    case K::kUndefined:
    case K::kNull: return nlohmann::json(nullptr);
    case K::kBool: return nlohmann::json(v.boolean());
    case K::kInt: return nlohmann::json(v.integer());
    case K::kFloat: return nlohmann::json(v.number());
    case K::kString: return nlohmann::json(v.string());
    // JSON has no byte type, so bytes are written as base64 text.
    case K::kBytes: return nlohmann::json(strings::Base64Encode(v.string()));
    case K::kList: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v.list()) {
        auto j = ToJSON(e);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case K::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, e] : v.map()) {
        auto j = ToJSON(e);
        if (!j) return j;
        out[k] = std::move(*j);
      }
      return out;
    }
    case K::kRecord:
    case K::kFunction:
    case K::kNative: break;
  }
  return Fail("json: unsupported value");
}

const Error& Ended() {
  static const Error kEnded("failed to read the JS result: its interpreter has ended");
  return kEnded;
}

// Holds either the value of a run or its error. Each reader checks the error first, then whether
// the interpreter still lives, and only then reads the value on the interpreter's thread. The
// value stays in the interpreter, so a result can outlive its helper but can then no longer be
// read.
class result final : public js::Result {
 public:
  result(vm::Value value, std::optional<tarvo::Error> err) : value_(std::move(value)), err_(std::move(err)) {}
  explicit result(tarvo::Error err) : err_(std::move(err)) {}

  tarvo::Result<bool> AsBool() const override {
    return Convert<bool>("boolean", [](const vm::HostValue& v) -> std::optional<bool> {
      if (v.kind() == vm::HostValue::Kind::kBool) return v.boolean();
      return std::nullopt;
    });
  }
  tarvo::Result<double> AsFloat() const override {
    return Convert<double>("float", [](const vm::HostValue& v) -> std::optional<double> {
      if (v.kind() == vm::HostValue::Kind::kFloat) return v.number();
      // An integer widens to a float, so AsFloat reads 2 as 2.0; AsInt does not go the other way
      // and refuses floats.
      if (v.kind() == vm::HostValue::Kind::kInt) return static_cast<double>(v.integer());
      return std::nullopt;
    });
  }
  tarvo::Result<std::int64_t> AsInt() const override {
    return Convert<std::int64_t>("int", [](const vm::HostValue& v) -> std::optional<std::int64_t> {
      if (v.kind() == vm::HostValue::Kind::kInt) return v.integer();
      return std::nullopt;
    });
  }
  tarvo::Result<std::string> AsString() const override {
    return Convert<std::string>("string", [](const vm::HostValue& v) -> std::optional<std::string> {
      // Strict about kinds: a number is not turned into text here but fails with the message that
      // Convert builds.
      if (v.kind() == vm::HostValue::Kind::kString || v.kind() == vm::HostValue::Kind::kBytes) return v.string();
      return std::nullopt;
    });
  }
  tarvo::Result<vm::HostValue> AsInterface() const override {
    if (err_) return Fail(*err_);
    if (!value_.alive()) return Fail(Ended());
    vm::HostValue out;
    value_.runtime()->Do([&] { out = value_.Export(); });
    return out;
  }
  tarvo::Result<std::function<std::string()>> AsJSON() const override {
    // Stands in for null and undefined, so a caller gets an empty text there and not "null".
    const std::function<std::string()> empty = [] { return std::string(); };
    if (err_) return Fail(*err_);
    if (!value_.alive()) return Fail(Ended());
    bool nullish = true;
    value_.runtime()->Do([&] { nullish = value_.IsNullish(); });
    if (nullish) return empty;
    // The returned function holds its own handle on the value, so it may be called after this
    // result is gone. It exports at each call, so changes made to an object in between show up in
    // the text.
    vm::Value value = value_;
    return std::function<std::string()>([value]() -> std::string {
      if (!value.alive()) return {};
      vm::HostValue exported;
      value.runtime()->Do([&] { exported = value.Export(); });
      auto j = ToJSON(exported);
      // The function can return only a text, so a failed conversion or encoding is reported as an
      // empty one.
      if (!j) return {};
      auto text = canonical_json::Encode(*j);
      return text ? *text : std::string();
    });
  }
  std::optional<tarvo::Error> Error() const override { return err_; }

 private:
  // Shared by the typed readers: fit returns the value for a kind it accepts and nullopt
  // otherwise. On a mismatch the value's text is fetched in the same turn, so the message
  // describes the value that was refused.
  template <class T, class F>
  tarvo::Result<T> Convert(std::string_view type, F fit) const {
    if (err_) return Fail(*err_);
    if (!value_.alive()) return Fail(Ended());
    std::optional<T> out;
    std::string text;
    value_.runtime()->Do([&] {
      out = fit(value_.Export());
      if (!out) {
        auto t = value_.ToText();
        // The conversion to text can itself fail; the message then shows "?" in its place.
        text = t ? *t : "?";
      }
    });
    if (!out) return Fail("failed to export JS result to {}: {}", type, text);
    return *out;
  }

  vm::Value value_;
  std::optional<tarvo::Error> err_;
};

// The interruption of the run, or the run's own failure, as the helpers
// report it.
// The failure of work the interpreter did not run: the refusal of its
// thread, when the system refused it.
tarvo::Error NotRun(const vm::Runtime& rt) {
  return rt.Started() ? tarvo::Error("not run") : tarvo::Error("no JavaScript interpreter", rt.Started().error());
}

tarvo::Error ExecutionFailed(tarvo::Error cause) { return tarvo::Error(ErrExecutionFailed, "JS execution failed", std::move(cause)); }

// Interrupts the runtime when the context ends: with ErrExecutionCancelled
// when it was cancelled, ErrExecutionTimedOut for any other end.
CancelCallback Watchdog(const Context& ctx, vm::Runtime& rt) {
  // The callback keeps a copy of the context but only a reference to the runtime, so the returned
  // handle must be reset before the runtime goes away.
  return ctx.on_cancel([ctx, &rt] {
    const Status s = ctx.status();
    const bool cancelled = !s && s.error().is(core::ErrCanceled);
    // Runs when the context ends, while the script may be busy; the error given here becomes the
    // cause of the failed run.
    rt.Interrupt(tarvo::Error(cancelled ? ErrExecutionCancelled : ErrExecutionTimedOut));
  });
}

// Looks the program of the source up in the cache, else transpiles, compiles
// (under the digest as source name) and stores it. Runs on the thread.
tarvo::Result<vm::Program> CachedProgram(vm::Runtime& rt, JSTransformCache& cache, std::string_view source,
                                         const std::vector<PluginSpec>& plugins, bool strict) {
  // The key is the digest of the source as given, before transpilation, so a hit skips both
  // transpiling and compiling.
  const std::string key = strings::Md5Hex(source);
  if (auto p = cache.Get(key)) {
    return *p;
  }
  auto text = Transpile(source, plugins);
  if (!text) {
    return Fail(text.error());
  }
  auto program = rt.Compile(key, *text, strict);
  if (!program) {
    return Fail(tarvo::Error(ErrCompilationFailed, "JS compilation failed", program.error()));
  }
  // Only a compiled program is stored; a source that fails is transpiled and compiled again at its
  // next use.
  cache.Put(key, *program);
  return *program;
}

std::vector<PluginSpec> Concat(std::vector<PluginSpec> a, const std::vector<PluginSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The helper's field names: the "json" tag's name when it is a valid
// identifier, else the field's own name; either way with a lower-case first
// character. Methods likewise.
class tagFieldNameMapper final : public vm::FieldNameMapper {
 public:
  tagFieldNameMapper(std::string tag_name, bool uncapitalize)
      : tagName(std::move(tag_name)), uncapitalize(uncapitalize) {}
  std::optional<std::string> FieldName(const vm::HostField& field) const override {
    std::string name = field.name;
    // A field without the tag, or with a tag name that is no identifier, keeps its own name.
    if (const auto it = field.tags.find(tagName); it != field.tags.end()) {
      const std::string_view tag = vm::TagName(it->second);
      if (vm::IsIdentifier(tag)) name = std::string(tag);
    }
    return uncapitalize ? vm::Uncapitalize(name) : name;
  }
  std::string MethodName(std::string_view name) const override {
    return uncapitalize ? vm::Uncapitalize(name) : std::string(name);
  }

 private:
  std::string tagName;
  bool uncapitalize;
};

// btoa: the standard base64 of the argument's bytes (a text gives its UTF-8
// bytes; array buffers, byte arrays and lists of numbers their bytes).
tarvo::Result<vm::HostValue> Btoa(vm::Runtime&, const vm::HostList& args) {
  // A call without arguments is treated like one with a default value, which the switch below
  // refuses.
  const vm::HostValue arg = args.empty() ? vm::HostValue() : args[0];
  std::string bytes;
  switch (arg.kind()) {
    case vm::HostValue::Kind::kString:
    case vm::HostValue::Kind::kBytes: bytes = arg.string(); break;
    case vm::HostValue::Kind::kList:
      for (const auto& e : arg.list()) {
        // One element that is not an integer, such as 1.5, refuses the whole list.
        if (e.kind() != vm::HostValue::Kind::kInt) return Fail("btoa: the argument is not a byte sequence");
        // Keeps the low eight bits: 65 gives "A", 256 wraps to 0 and -1 gives 255.
        bytes += static_cast<char>(e.integer() & 0xFF);
      }
      break;
    default: return Fail("btoa: the argument is not a byte sequence");
  }
  return strings::Base64Encode(bytes);
}

// atob: the bytes of standard base64 text, as an array buffer.
tarvo::Result<vm::HostValue> Atob(vm::Runtime&, const vm::HostList& args) {
  const vm::HostValue arg = args.empty() ? vm::HostValue() : args[0];
  if (arg.kind() != vm::HostValue::Kind::kString) {
    return Fail("atob: the argument is not a text");
  }
  auto bytes = strings::Base64Decode(arg.string());
  if (!bytes) {
    return Fail(bytes.error());
  }
  // Returned as bytes and not as a string, since the decoded data need not be valid UTF-8.
  return vm::HostValue::Bytes(std::move(*bytes));
}

class importOption final : public EvalOption {
 public:
  importOption(std::string name, vm::HostValue value) : name(std::move(name)), value(std::move(value)) {}
  // Called by the helpers on the interpreter's thread, just before the script runs. The global
  // stays set after the evaluation until something replaces it.
  void apply(vm::Runtime& rt) const override { (void)rt.SetGlobal(name, value); }

 private:
  std::string name;
  vm::HostValue value;
};

}  // namespace

// --- The Node-style helper -------------------------------------------------

class nodeJSHelper final : public NodeJSHelper {
 public:
  explicit nodeJSHelper(std::shared_ptr<JSTransformCache> cache) : cache(std::move(cache)) {}
  // The loop is stopped before the members go: they are destroyed in reverse order, so the
  // registry and the printer would vanish while the loop could still run jobs that use them.
  ~nodeJSHelper() override {
    if (loopStarted) {
      Stop();
    }
  }

  // The set-up, once, with vmLock held.
  void SetUp() TARVO_REQUIRES(vmLock) {
    // Eval and Import call this each time; after the first call it does nothing.
    if (loop) {
      return;
    }
    loop = eventloop::EventLoop::New();
    vm::Runtime& rt = loop->Vm();
    // The mapper, search paths and printer are handed over here, so options that set them must be
    // applied earlier. If the thread was refused this work does not run and registry stays null.
    rt.Do([&] {
      rt.SetFieldNameMapper(fieldNameMapper);
      // The loader refers back to this helper, so the source loader and plugins are looked up when
      // a module is loaded, not now.
      registry = std::make_shared<require::Registry>(std::vector<require::RegistryOption>{
          require::WithGlobalFolders(registrySearchPaths),
          require::WithLoader([this](const std::string& path) { return loadAndTranslate(path); })});
      require::Enable(registry, rt);
      registry->RegisterNativeModule("console", console::RequireWithPrinter(printer));
      (void)console::Enable(rt);
      (void)rt.SetGlobal("btoa", vm::HostFunction(Btoa));
      (void)rt.SetGlobal("atob", vm::HostFunction(Atob));
    });
  }

  // Module files through the owner's source loader, transpiled when they are
  // scripts.
  tarvo::Result<std::string> loadAndTranslate(const std::string& path) {
    if (!sourceLoader) {
      return Fail(tarvo::Error(require::ModuleFileDoesNotExistError));
    }
    // The owner's error is dropped: whatever went wrong, the module system is told that the file
    // does not exist.
    auto bytes = (*sourceLoader)(path);
    if (!bytes) {
      return Fail(tarvo::Error(require::ModuleFileDoesNotExistError));
    }
    // The directory is cut off first so that its dots do not count: "lib.v2/main" gives "main"
    // with no extension and is transpiled, "lib/util.js" gives ".js" and is too, while "data.json"
    // is returned as loaded.
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
    if (ext.empty() || ext == ".js") {
      return Transpile(*bytes, plugins);
    }
    return bytes;
  }

  // Fails when the interpreter's thread was refused: nothing runs then.
  Status Usable() const {
    // Reads loop without a check, so SetUp must have run; NewNodeJSHelper sees to that before it
    // returns the helper.
    if (!loop->Vm().Started()) {
      return Fail(NotRun(loop->Vm()));
    }
    return Ok();
  }

  Status AddIntervalCallback(std::function<void(vm::Runtime&, bool)> callback) override {
    if (auto usable = Usable(); !usable) {
      return usable;
    }
    return loop->AddIntervalCallback(std::move(callback));
  }
  Status AddTimeoutCallback(std::function<void(vm::Runtime&, bool)> callback) override {
    if (auto usable = Usable(); !usable) {
      return usable;
    }
    return loop->AddTimeoutCallback(std::move(callback));
  }

  tarvo::Result<vm::Program> Compile(std::string_view source) override {
    if (auto usable = Usable(); !usable) {
      return Fail(usable.error());
    }
    // Works without the program cache: each call transpiles and compiles anew, and the source name
    // is the digest of the transpiled text.
    auto text = Transpile(source, plugins);
    if (!text) {
      return Fail(text.error());
    }
    tarvo::Result<vm::Program> out = Fail("not compiled");
    // Captures locals by reference, so both branches below must finish it before this method
    // returns.
    auto compile = [&] {
      auto p = loop->Vm().Compile(strings::Md5Hex(*text), *text, strict);
      out = p ? tarvo::Result<vm::Program>(*p)
              : Fail(tarvo::Error(ErrCompilationFailed, "JS compilation failed", p.error()));
    };
    // The instance's thread is busy with the loop once started: compile
    // there as a job.
    if (loopStarted && !loop->Vm().OnThread()) {
      // Waiting for a queued job from the loop's own thread would block the very thread that has
      // to run it; the OnThread test sends such a call to the direct branch.
      std::promise<void> done;
      loop->RunOnLoop([&](vm::Runtime&) {
        compile();
        done.set_value();
      });
      done.get_future().wait();
    } else {
      loop->Vm().Do(compile);
    }
    return out;
  }

  std::unique_ptr<js::Result> Eval(const Context& ctx, std::string_view source,
                                   const std::vector<EvalOptionPtr>& options) override {
    // Once started, the loop has the interpreter's thread to itself; work then goes through
    // RunOnLoop.
    if (loopStarted) {
      return std::make_unique<result>(tarvo::Error("Eval called after starting event loop"));
    }
    core::MutexLock lock(vmLock);
    SetUp();
    if (auto usable = Usable(); !usable) {
      return std::make_unique<result>(usable.error());
    }
    vm::Runtime& rt = loop->Vm();
    tarvo::Result<vm::Value> value = Fail("not run");
    // Declared outside the job so that it stays armed after the main script returns, while the
    // loop still runs timer callbacks.
    CancelCallback watchdog;
    loop->Run(
        [&](vm::Runtime&) {
          for (const auto& o : options) o->apply(rt);
          // Comes after the imports but before the watchdog, so transpiling and compiling are not
          // interrupted by it.
          auto program = CachedProgram(rt, *cache, source, plugins, strict);
          if (!program) {
            value = Fail(program.error());
            return;
          }
          // Must come before the watchdog is armed: it removes what an earlier run left, and in
          // the other order it could wipe out the interruption of a context that has already
          // ended.
          rt.ClearInterrupt();
          watchdog = Watchdog(ctx, rt);
          auto v = rt.Run(*program);
          // The evaluation's value is that of the main script; what timer callbacks return is not
          // used.
          value = v ? tarvo::Result<vm::Value>(*v) : Fail(ExecutionFailed(v.error()));
        },
        ctx);
    watchdog.reset();  // waits for an interruption in progress
    // A run that already failed keeps its own error. One that succeeded is checked again, because
    // the context may have ended during the timer phase.
    if (value && ctx.done()) {
      // The context ended while timers were pending, or stopped a timer
      // callback: the evaluation was cut short and fails like an interrupted
      // script; the pending timers go with it.
      bool pending = false;
      std::optional<tarvo::Error> stopped;
      rt.Do([&] {
        // Both facts are gathered in one turn, before anything else can run on the interpreter.
        pending = loop->PendingJobs() > 0;
        if (pending) loop->ClearAll();
        stopped = rt.FiredInterrupt(/*take=*/true);
      });
      // An interruption that fired comes first, since it carries its exact cause. With neither it
      // nor pending jobs, the work was finished before the context ended and the value stands.
      if (stopped) {
        value = Fail(ExecutionFailed(*stopped));
      } else if (pending) {
        const Status s = ctx.status();
        const bool cancelled = !s && s.error().is(core::ErrCanceled);
        value = Fail(ExecutionFailed(tarvo::Error(cancelled ? ErrExecutionCancelled : ErrExecutionTimedOut)));
      }
    }
    // An interruption that no script took belongs to this evaluation: it
    // must not stop the loop jobs that run after Start.
    rt.ClearInterrupt();
    if (!value) {
      return std::make_unique<result>(value.error());
    }
    return std::make_unique<result>(*value, std::nullopt);
  }

  // The runtime stays owned by the loop; the pointer is good only while the helper lives.
  vm::Runtime* GetRuntime() override { return &loop->Vm(); }

  // Sets a global that later evaluations see too, unlike an import option, which is applied again
  // with each evaluation that names it.
  Status Import(std::string_view name, const vm::HostValue& value) override {
    if (loopStarted) {
      return Fail("Import called after starting event loop");
    }
    core::MutexLock lock(vmLock);
    SetUp();
    if (auto usable = Usable(); !usable) {
      return usable;
    }
    Status out = Ok();
    loop->Vm().Do([&] { out = loop->Vm().SetGlobal(name, value); });
    return out;
  }

  void RegisterNativeModule(std::string_view name, NativeModuleLoader loader) override {
    if (registry == nullptr) {
      return;  // no interpreter: every evaluation fails with why
    }
    // The name is copied because the registered function runs later, when the view may no longer
    // be valid.
    const std::string global(name);
    registry->RegisterNativeModule(name, [loader = std::move(loader), global](vm::Runtime& rt,
                                                                              const vm::Object& module) -> Status {
      // The loader fills the module first; its exports are then also set as a global under the
      // module's name, so a script that has loaded "geo" can use geo directly.
      loader(rt, module);
      auto exports = module.GetValue("exports");
      if (!exports) {
        return Fail(exports.error());
      }
      return rt.Global().SetValue(global, *exports);
    });
  }

  Status RunOnLoop(NodeJSHelperJobCallback job) override {
    if (!loopStarted) {
      return Fail("RunOnLoop called before starting the event loop");
    }
    // Returns once the job is handed over; the job's outcome is not reported here.
    loop->RunOnLoop(std::move(job));
    return Ok();
  }

  Status ClearTimers() override {
    if (!loopStarted) {
      return Fail("ClearTimers called before starting the event loop");
    }
    // Queued as a job so that the timers are cleared on the loop's own thread. The call may return
    // before that has happened.
    loop->RunOnLoop([this](vm::Runtime&) { loop->ClearAll(); });
    return Ok();
  }

  void Start() override {
    // A second call does nothing. With a refused thread loopStarted stays false, so RunOnLoop and
    // ClearTimers go on reporting that the loop is not started.
    if (loopStarted || !Usable()) {
      return;
    }
    loop->Start();
    loopStarted = true;
  }

  void Stop() override {
    if (!loopStarted) {
      return;
    }
    loop->Stop();
    // Cleared after the loop has stopped; from then on Eval and Import are accepted again.
    loopStarted = false;
  }

  // The fields, in the order of the design.
  std::unique_ptr<eventloop::EventLoop> loop;
  // One evaluation, import or set-up at a time in the interpreter.
  core::Mutex vmLock;
  // May be shared with other helpers; the cache has its own lock, apart from vmLock.
  std::shared_ptr<JSTransformCache> cache;
  std::shared_ptr<require::Registry> registry;
  std::vector<std::string> registrySearchPaths;
  std::shared_ptr<console::Printer> printer;
  std::shared_ptr<const vm::FieldNameMapper> fieldNameMapper = std::make_shared<tagFieldNameMapper>("json", true);
  std::optional<require::SourceLoader> sourceLoader;
  // Read by RunOnLoop and Compile on any thread.
  std::atomic<bool> loopStarted = false;
  // Read at each compilation, for evaluated sources as well as for module files.
  std::vector<PluginSpec> plugins;
  bool strict = true;
};

// --- The plain helper ------------------------------------------------------

class PureJSHelper final : public JSHelper {
 public:
  // The interpreter exists from construction on, so there is no separate set-up step as in the
  // Node-style helper.
  explicit PureJSHelper(std::shared_ptr<JSTransformCache> cache) : vm(vm::Runtime::New()), cache(std::move(cache)) {}

  std::unique_ptr<js::Result> Eval(const Context& ctx, std::string_view source,
                                   const std::vector<EvalOptionPtr>& options) override {
    core::MutexLock lock(vmLock);
    // Preset to the refusal: if the thread never started, Do leaves it untouched and the caller
    // gets the reason.
    tarvo::Result<vm::Value> value = Fail(NotRun(*vm));
    // Imports, compilation and run share one turn, so no other work on this interpreter can change
    // the globals in between.
    vm->Do([&] { value = RunInTurn(ctx, source, options); });
    if (!value) {
      return std::make_unique<result>(value.error());
    }
    // The value is read later, in turns of its own and without vmLock; an object that a following
    // evaluation changes is then seen changed.
    return std::make_unique<result>(*value, std::nullopt);
  }

  // The evaluation and the reading of its text in one turn on the
  // interpreter's thread: a template costs one hand-off, not three.
  tarvo::Result<std::string> EvalString(const Context& ctx, std::string_view source,
                                        const std::vector<EvalOptionPtr>& options) override {
    core::MutexLock lock(vmLock);
    tarvo::Result<std::string> out = Fail(NotRun(*vm));
    vm->Do([&] {
      auto v = RunInTurn(ctx, source, options);
      if (!v) {
        out = Fail(std::move(v.error()));
        return;
      }
      // As result::AsString reads it.
      const vm::HostValue host = v->Export();
      if (host.kind() == vm::HostValue::Kind::kString || host.kind() == vm::HostValue::Kind::kBytes) {
        out = host.string();
        return;
      }
      auto text = v->ToText();
      // The same wording as Convert gives, so callers see one message whichever way they read the
      // text.
      out = Fail("failed to export JS result to {}: {}", "string", text ? *text : "?");
    });
    return out;
  }

  // On the interpreter's thread: applies the options, then runs the source
  // under the context's watchdog.
  tarvo::Result<vm::Value> RunInTurn(const Context& ctx, std::string_view source,
                                     const std::vector<EvalOptionPtr>& options) {
    // Applied in the order given, so the later of two imports with the same name wins.
    for (const auto& o : options) o->apply(*vm);
    auto program = CachedProgram(*vm, *cache, source, plugins, strict);
    if (!program) {
      return Fail(program.error());
    }
    // Cleared before the watchdog is armed, as in the Node-style Eval, so that a context that has
    // already ended still stops the script.
    vm->ClearInterrupt();
    CancelCallback watchdog = Watchdog(ctx, *vm);
    auto v = vm->Run(*program);
    watchdog.reset();  // waits for an interruption in progress
    // An interruption that came after the end stays with this evaluation
    // (it would stop the owner's own use of the runtime).
    vm->ClearInterrupt();
    if (!v) {
      // Wraps the script's own error and an interruption alike; the kind of the cause tells them
      // apart.
      return Fail(ExecutionFailed(v.error()));
    }
    return *v;
  }

  vm::Runtime* GetRuntime() override { return vm.get(); }

  Status Import(std::string_view name, const vm::HostValue& value) override {
    core::MutexLock lock(vmLock);
    // Tested first because Do would not run the work on a refused thread, and the preset Ok would
    // be returned as a success.
    if (!vm->Started()) {
      return Fail(NotRun(*vm));
    }
    Status out = Ok();
    vm->Do([&] { out = vm->SetGlobal(name, value); });
    return out;
  }

  // Declared first and so destroyed last, after the cache handle and the plugins.
  std::unique_ptr<vm::Runtime> vm;
  // One evaluation or import at a time in the interpreter.
  core::Mutex vmLock;
  std::shared_ptr<JSTransformCache> cache;
  std::vector<PluginSpec> plugins;
  bool strict = true;
};

// --- Options ---------------------------------------------------------------

namespace {

// Serves both helpers. It overwrites the setting, so the last strictness option given wins.
class optionStrict final : public HelperOption {
 public:
  explicit optionStrict(bool strict) : strict(strict) {}
  void applyNode(nodeJSHelper& h) const override { h.strict = strict; }
  void applyPure(PureJSHelper& h) const override { h.strict = strict; }

 private:
  bool strict;
};

class optionTranspilation final : public HelperOption {
 public:
  explicit optionTranspilation(std::vector<PluginSpec> plugins) : plugins(std::move(plugins)) {}
  // Appends instead of replacing, so several transpilation options add up and the plugins run on
  // in the order of the options.
  void applyNode(nodeJSHelper& h) const override { h.plugins = Concat(h.plugins, plugins); }
  void applyPure(PureJSHelper& h) const override { h.plugins = Concat(h.plugins, plugins); }

 private:
  std::vector<PluginSpec> plugins;
};

// Carries any change to the Node-style helper as a function, which spares each Node option a class
// of its own.
class nodeOption final : public NodeOption {
 public:
  explicit nodeOption(std::function<void(nodeJSHelper&)> apply) : apply(std::move(apply)) {}
  void applyNode(nodeJSHelper& h) const override { apply(h); }

 private:
  std::function<void(nodeJSHelper&)> apply;
};

// A printer function that discards its text.
void printToNull(std::string_view) {}

// Calls its functions without testing them, so none may be empty: an empty std::function throws
// when called.
class consoleLogger final : public console::Printer {
 public:
  consoleLogger(PrinterFunc l, PrinterFunc w, PrinterFunc e) : l(std::move(l)), w(std::move(w)), e(std::move(e)) {}
  void Log(std::string_view t) override { l(t); }
  void Warn(std::string_view t) override { w(t); }
  void Error(std::string_view t) override { e(t); }

 private:
  PrinterFunc l, w, e;
};

}  // namespace

HelperOptionPtr WithStrict() { return std::make_shared<optionStrict>(true); }
HelperOptionPtr WithNoStrict() { return std::make_shared<optionStrict>(false); }
HelperOptionPtr WithTranspilation(std::vector<PluginSpec> plugins) {
  return std::make_shared<optionTranspilation>(std::move(plugins));
}

NodeOptionPtr WithPrinters(PrinterFunc log, PrinterFunc warn, PrinterFunc error) {
  // Replaces a missing printer by one that discards the text, which keeps the rule of
  // consoleLogger.
  auto orNull = [](PrinterFunc f) { return f ? f : PrinterFunc(printToNull); };
  return std::make_shared<nodeOption>(
      [l = orNull(std::move(log)), w = orNull(std::move(warn)), e = orNull(std::move(error))](nodeJSHelper& h) {
        h.printer = std::make_shared<consoleLogger>(l, w, e);
      });
}

NodeOptionPtr WithRegistrySearchPaths(std::vector<std::string> paths) {
  return std::make_shared<nodeOption>([paths = std::move(paths)](nodeJSHelper& h) {
    // Adds to the paths of earlier options and keeps their order.
    h.registrySearchPaths.insert(h.registrySearchPaths.end(), paths.begin(), paths.end());
  });
}

NodeOptionPtr WithSourceLoader(require::SourceLoader loader) {
  return std::make_shared<nodeOption>([loader = std::move(loader)](nodeJSHelper& h) { h.sourceLoader = loader; });
}

EvalOptionPtr WithImport(std::string name, vm::HostValue value) {
  return std::make_shared<importOption>(std::move(name), std::move(value));
}

std::unique_ptr<NodeJSHelper> NewNodeJSHelper(std::shared_ptr<JSTransformCache> cache,
                                              std::vector<NodeOptionPtr> options) {
  auto h = std::make_unique<nodeJSHelper>(std::move(cache));
  // Set before the options are applied, so that WithPrinters can replace it and the console is
  // silent by default.
  h->printer = std::make_shared<consoleLogger>(printToNull, printToNull, printToNull);
  for (const auto& o : options) {
    o->applyNode(*h);
  }
  // Set-up comes after the options because it hands them to the loop and the registry. The lock is
  // released after h has moved into the return value, which keeps the mutex alive until then.
  core::MutexLock lock(h->vmLock);
  h->SetUp();
  return h;
}

std::unique_ptr<JSHelper> NewPureJSHelper(std::shared_ptr<JSTransformCache> cache,
                                          std::vector<HelperOptionPtr> options) {
  // Options here only set fields that are read at a later evaluation, so they may follow the
  // creation of the interpreter.
  auto h = std::make_unique<PureJSHelper>(std::move(cache));
  for (const auto& o : options) {
    o->applyPure(*h);
  }
  // The plain helper's field names: the interpreter's own tag mapper.
  h->vm->SetFieldNameMapper(vm::TagFieldNameMapper("json", true));
  return h;
}

}  // namespace tarvo::js

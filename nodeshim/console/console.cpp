#include "nodeshim/console/console.h"

#include <cstdio>
#include <ctime>

#include "corelib/core/mutex.h"
#include "nodeshim/util/util.h"
#include "nodeshim/vm/jsapi.h"

namespace tarvo::console {

namespace {

class StandardLogPrinter final : public Printer {
 public:
  void Error(std::string_view text) override { Print(text); }
  void Log(std::string_view text) override { Print(text); }
  void Warn(std::string_view text) override { Print(text); }

 private:
  static void Print(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line.append(text);
    if (line.back() != '\n') {
      line += '\n';
    }
    // One line at a time on stderr; it guards no member.
    static core::Mutex mu;
    core::MutexLock lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// One console: the printer and the util module whose format it prints with.
struct Console {
  std::shared_ptr<Printer> printer;
  std::optional<vm::Value> util;
};

enum class Level { kLog, kError, kWarn };

template <Level L>
bool Print(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* console = static_cast<Console*>(vm::NativeData(args));
  JS::RootedValue util(cx);
  if (!vm::ValueAccess::Unwrap(cx, *console->util, &util)) {
    return false;
  }
  JS::RootedValue format(cx);
  if (util.isObject()) {
    JS::RootedObject util_obj(cx, &util.toObject());
    if (!JS_GetProperty(cx, util_obj, "format", &format)) {
      return false;
    }
  }
  if (!format.isObject() || !JS::IsCallable(&format.toObject())) {
    return vm::ThrowTypeError(cx, "util.format is not a function");
  }
  JS::RootedValueVector argv(cx);
  for (unsigned i = 0; i < args.length(); ++i) {
    if (!argv.append(args[i])) {
      return false;
    }
  }
  JS::RootedValue result(cx);
  std::string text;
  if (!JS::Call(cx, util, format, JS::HandleValueArray(argv), &result) || !vm::ToUtf8(cx, result, &text)) {
    return false;
  }
  switch (L) {
    case Level::kLog: console->printer->Log(text); break;
    case Level::kError: console->printer->Error(text); break;
    case Level::kWarn: console->printer->Warn(text); break;
  }
  args.rval().setUndefined();
  return true;
}

const bool kRegistered = [] {
  (void)util::Registered();  // console prints through "util"
  require::RegisterNativeModule("console", Require);
  return true;
}();

}  // namespace

std::shared_ptr<Printer> DefaultPrinter() {
  static const auto printer = std::make_shared<StandardLogPrinter>();
  return printer;
}

Status Require(vm::Runtime& runtime, const vm::Object& module) {
  (void)kRegistered;
  return RequireWithPrinter(DefaultPrinter())(runtime, module);
}

require::ModuleLoader RequireWithPrinter(std::shared_ptr<Printer> printer) {
  return [printer = std::move(printer)](vm::Runtime& runtime, const vm::Object& module) -> Status {
    auto console = std::make_shared<Console>();
    console->printer = printer;
    Result<vm::Value> util = require::Require(runtime, "util");
    if (!util) {
      return Fail(util.error());
    }
    console->util = *util;
    runtime.Attach(console);

    JSContext* cx = runtime.cx();
    Result<vm::Value> exports = module.GetValue("exports");
    JS::RootedValue v(cx);
    if (!exports || !vm::ValueAccess::Unwrap(cx, *exports, &v) || !v.isObject()) {
      return Fail("failed to load console: module without exports");
    }
    JS::RootedObject obj(cx, &v.toObject());
    if (!vm::DefineNativeWithData(cx, obj, "log", Print<Level::kLog>, 0, console.get()) ||
        !vm::DefineNativeWithData(cx, obj, "error", Print<Level::kError>, 0, console.get()) ||
        !vm::DefineNativeWithData(cx, obj, "warn", Print<Level::kWarn>, 0, console.get())) {
      return Fail(vm::PendingError(cx, false));
    }
    return Ok();
  };
}

Status Enable(vm::Runtime& runtime) {
  Result<vm::Value> console = require::Require(runtime, "console");
  if (!console) {
    return Fail(console.error());
  }
  return runtime.Global().SetValue("console", *console);
}

}  // namespace tarvo::console

#include "nodeshim/util/util.h"

#include "nodeshim/require/require.h"
#include "nodeshim/util/util_internal.h"

namespace tarvo::util {

namespace {

bool AppendNumber(JSContext* cx, std::string* out, JS::HandleValue v) {
  double d = 0;
  if (!JS::ToNumber(cx, v, &d)) {
    return false;
  }
  JS::RootedValue n(cx, JS::NumberValue(d));
  std::string text;
  if (!vm::ToUtf8(cx, n, &text)) {
    return false;
  }
  *out += text;
  return true;
}

bool AppendText(JSContext* cx, std::string* out, JS::HandleValue v) {
  std::string text;
  if (!vm::ToUtf8(cx, v, &text)) {
    return false;
  }
  *out += text;
  return true;
}

bool AppendJSON(JSContext* cx, std::string* out, JS::HandleValue v) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue json(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json)) {
    return false;
  }
  if (!json.isObject()) {
    return true;
  }
  JS::RootedObject json_obj(cx, &json.toObject());
  JS::RootedValue stringify(cx);
  if (!JS_GetProperty(cx, json_obj, "stringify", &stringify)) {
    return false;
  }
  if (!stringify.isObject() || !JS::IsCallable(&stringify.toObject())) {
    return true;
  }
  JS::RootedValueArray<1> args(cx);
  args[0].set(v);
  JS::RootedValue text(cx);
  if (!JS::Call(cx, json, stringify, args, &text)) {
    return false;
  }
  return AppendText(cx, out, text);
}

bool FormatNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string format;
  if (args.length() > 0 && !args[0].isUndefined() && !vm::ToUtf8(cx, args[0], &format)) {
    return false;
  }
  JS::RootedValueVector values(cx);
  for (unsigned i = 1; i < args.length(); ++i) {
    if (!values.append(args[i])) {
      return false;
    }
  }
  std::string out;
  if (!FormatValues(cx, &out, format, values)) {
    return false;
  }
  JSString* s = vm::NewString(cx, out);
  if (s == nullptr) {
    return false;
  }
  args.rval().setString(s);
  return true;
}

const bool kRegistered = [] {
  require::RegisterNativeModule("util", Require);
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

bool FormatValues(JSContext* cx, std::string* out, std::string_view format, const JS::HandleValueArray& values) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      *out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      break;  // a "%" that ends the format is dropped
    }
    const char d = format[++i];
    if (next >= values.length()) {
      *out += '%';
      *out += d;
      continue;
    }
    switch (d) {
      case '%': *out += '%'; break;
      case 'd':
        if (!AppendNumber(cx, out, values[next++])) return false;
        break;
      case 's':
        if (!AppendText(cx, out, values[next++])) return false;
        break;
      case 'j':
        if (!AppendJSON(cx, out, values[next++])) return false;
        break;
      default:
        *out += '%';
        *out += d;
    }
  }
  for (; next < values.length(); ++next) {
    *out += ' ';
    if (!AppendText(cx, out, values[next])) {
      return false;
    }
  }
  return true;
}

Status Require(vm::Runtime& runtime, const vm::Object& module) {
  JSContext* cx = runtime.cx();
  Result<vm::Value> exports = module.GetValue("exports");
  JS::RootedValue v(cx);
  if (!exports || !vm::ValueAccess::Unwrap(cx, *exports, &v) || !v.isObject()) {
    return Fail("failed to load util: module without exports");
  }
  JS::RootedObject obj(cx, &v.toObject());
  if (!JS_DefineFunction(cx, obj, "format", FormatNative, 1, JSPROP_ENUMERATE)) {
    return Fail(vm::PendingError(cx, false));
  }
  return Ok();
}

Result<std::string> Format(vm::Runtime& runtime, std::string_view format, const std::vector<vm::Value>& values) {
  JSContext* cx = runtime.cx();
  JS::RootedValueVector raw(cx);
  for (const vm::Value& value : values) {
    JS::RootedValue v(cx);
    if (!vm::ValueAccess::Unwrap(cx, value, &v) || !raw.append(v)) {
      return Fail(vm::PendingError(cx, false));
    }
  }
  std::string out;
  if (!FormatValues(cx, &out, format, raw)) {
    return Fail(vm::PendingError(cx, false));
  }
  return out;
}

}  // namespace tarvo::util

// SpiderMonkey's API and the small helpers the JavaScript libraries share.
// Only the .cpp files of the JavaScript libraries include this header: it is
// heavy, and every function here runs on the runtime's thread.
#pragma once

// gcc 12 reports false dangling pointers inside JS::Rooted (clang has no
// such warning).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Equality.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/experimental/TypedData.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#pragma GCC diagnostic pop

#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::vm {

// The Runtime that owns the context.
Runtime& RuntimeOf(JSContext* cx);

// Values <-> raw script values.
struct ValueAccess {
  // A host handle on the raw value.
  static Value Wrap(JSContext* cx, JS::HandleValue v);
  // The raw value of a handle (of this runtime).
  static bool Unwrap(JSContext* cx, const Value& v, JS::MutableHandleValue out);
  // The runtime's depth of nested runs and calls (promise jobs run when the
  // outermost ends).
  static int& Depth(Runtime& rt);
};

// The text of a string as UTF-8 (lone surrogates become U+FFFD).
std::string ToUtf8(JSContext* cx, JSString* s);
// The value converted to text by the script rules; false with a pending
// exception when the conversion throws.
bool ToUtf8(JSContext* cx, JS::HandleValue v, std::string* out);
// A new script string from UTF-8 text (invalid bytes become U+FFFD).
JSString* NewString(JSContext* cx, std::string_view utf8);

// Throws a TypeError (or a plain Error) with the message; returns false so
// natives can `return ThrowTypeError(cx, "...")`.
bool ThrowTypeError(JSContext* cx, std::string_view message);
bool ThrowError(JSContext* cx, std::string_view message);

// The error that a failed call of the engine left: a pending exception
// (ErrScriptException; the exception stays pending unless clear is set), an
// interruption (ErrInterrupted), or an uncatchable end.
Error PendingError(JSContext* cx, bool clear);

// Turns a host error into the script's failure: for ErrScriptException the
// exception is already pending and stays; for ErrInterrupted nothing is
// pending, so the script stops; any other error is thrown as an Error object
// with the error's text. Always returns false.
bool RaiseError(JSContext* cx, const Error& error);

// The host value converted to a script value, under the runtime's mapper.
bool ToScriptValue(JSContext* cx, const HostValue& value, JS::MutableHandleValue out);
// The script value exported to a host value.
HostValue ExportValue(JSContext* cx, JS::HandleValue v);

// Runs the promise jobs that are pending (after a top-level run or call).
void RunPendingJobs(JSContext* cx);

// The source name of the innermost script on the call stack, or nothing when
// no script is running.
std::optional<std::string> ScriptedCallerName(JSContext* cx);

// Defines a native function on the object that carries a host pointer in
// its reserved slot 0.
JSFunction* DefineNativeWithData(JSContext* cx, JS::HandleObject obj, const char* name, JSNative native,
                                 unsigned nargs, void* data);
// The host pointer of the running native made by DefineNativeWithData.
void* NativeData(const JS::CallArgs& args);

}  // namespace tarvo::vm

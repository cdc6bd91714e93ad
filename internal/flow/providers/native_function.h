// Native functions: C++ functions that flows call as callables.
//
// A native function's first parameter is the call's context; its further
// parameters are the call's arguments, each of a declared flow kind. It
// returns nothing, one value, or a value and an error. Typed functions get
// their signature from their C++ type:
//
//   auto fn = providers::Native([](const Context& ctx, std::string path) -> Result<std::string> { ... });
//   // fn.In  == {context, "string"}, fn.Out == {"string", "error"}
//
// Parameter and result types: std::string "string", std::int32_t "int32",
// std::int64_t "int64", std::uint64_t "uint64", double "float64", bool,
// Duration, ValueMap "map[string]interface{}", StringMap
// "map[string]string", TarvoURI, Value "interface{}" and SymbolPtr (the
// opaque "Symbol"). Results: void, Status (error), T, or Result<T> (T and
// error). Anything else does not compile.
//
// A NativeFunction may also be described at run time (its target and its
// two type lists given separately); CheckNativeFunction then refuses a
// missing target ("nv; target not a function"), more than two results ("nv;
// too many return values") and two results whose second is not an error
// ("nv; return value does not contain an error type").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers {

// The opaque type of symbol values (a node's parent scope).
types::Type SymbolType();
types::Value SymbolValue(types::SymbolPtr symbol);
types::SymbolPtr SymbolFromValue(const types::Value& value);

struct NativeFunction {
  // Runs the function: ctx is the call's context, inputs the mapped inputs
  // (the context value first). Returns the results in order, an error
  // result as an ErrorValue or absent.
  using Target = std::function<types::ValueList(const Context& ctx, const types::ValueList& inputs)>;
  Target target;
  std::optional<std::vector<types::Type>> In;
  std::optional<std::vector<types::Type>> Out;
};

// The refusals of a registration; Ok when the function may be registered.
Status CheckNativeFunction(const NativeFunction& fn);
// The same refusals, their texts tagged with tag instead of "nv".
Status CheckNativeFunction(const NativeFunction& fn, const char* tag);

namespace native_detail {

template <class T>
struct Param;

#define TARVO_FLOW_NATIVE_SCALAR(T, K)                                             \
  template <>                                                                      \
  struct Param<T> {                                                                \
    static types::Type type() { return types::Type::Of(types::Kind::K); }          \
    static T from(const types::Value& v) { return v.holds<T>() ? v.get<T>() : T{}; } \
    static types::Value to(T v) { return types::Value::Of(std::move(v)); }         \
  };
TARVO_FLOW_NATIVE_SCALAR(std::string, kString)
TARVO_FLOW_NATIVE_SCALAR(std::int32_t, kInt32)
TARVO_FLOW_NATIVE_SCALAR(std::int64_t, kInt64)
TARVO_FLOW_NATIVE_SCALAR(std::uint64_t, kUint64)
TARVO_FLOW_NATIVE_SCALAR(double, kFloat64)
TARVO_FLOW_NATIVE_SCALAR(bool, kBool)
TARVO_FLOW_NATIVE_SCALAR(types::Duration, kDuration)
#undef TARVO_FLOW_NATIVE_SCALAR

template <>
struct Param<types::Value> {
  static types::Type type() { return types::Type::Of(types::Kind::kInterface); }
  static types::Value from(const types::Value& v) { return v; }
  static types::Value to(types::Value v) { return v; }
};
template <>
struct Param<types::ValueMap> {
  static types::Type type() { return types::Type::Of(types::Kind::kAnyMap); }
  static types::ValueMap from(const types::Value& v) {
    using P = std::shared_ptr<const types::ValueMap>;
    return v.holds<P>() && v.get<P>() ? *v.get<P>() : types::ValueMap{};
  }
  static types::Value to(types::ValueMap v) { return types::Value::MapOf(std::move(v)); }
};
template <>
struct Param<types::StringMap> {
  static types::Type type() { return types::Type::Of(types::Kind::kStringMap); }
  static types::StringMap from(const types::Value& v) {
    using P = std::shared_ptr<const types::StringMap>;
    return v.holds<P>() && v.get<P>() ? *v.get<P>() : types::StringMap{};
  }
  static types::Value to(types::StringMap v) { return types::Value::StringMapOf(std::move(v)); }
};
template <>
struct Param<tarvo::types::TarvoURI> {
  static types::Type type() { return types::Type::Of(types::Kind::kTarvoURI); }
  static tarvo::types::TarvoURI from(const types::Value& v) {
    using P = std::shared_ptr<const tarvo::types::TarvoURI>;
    return v.holds<P>() && v.get<P>() ? *v.get<P>() : tarvo::types::TarvoURI{};
  }
  static types::Value to(tarvo::types::TarvoURI v) { return types::Value::Of(std::move(v)); }
};
// Records and messages are results only: an argument of such a type reads
// as the record the value holds, or the zero record.
template <class R, types::Kind K>
struct RecordParam {
  static types::Type type() { return types::Type::Of(K); }
  static R from(const types::Value& v) {
    using P = std::shared_ptr<const R>;
    return v.holds<P>() && v.get<P>() ? *v.get<P>() : R{};
  }
  static types::Value to(R v) { return types::Value::Of(std::move(v)); }
};
template <>
struct Param<tarvo::types::CommandResponse>
    : RecordParam<tarvo::types::CommandResponse, types::Kind::kCommandResponse> {};
template <>
struct Param<std::vector<tarvo::types::CommandResponse>>
    : RecordParam<std::vector<tarvo::types::CommandResponse>, types::Kind::kCommandResponseList> {};
template <>
struct Param<tarvo::types::CallableResponse>
    : RecordParam<tarvo::types::CallableResponse, types::Kind::kCallableResponse> {};
template <>
struct Param<std::vector<tarvo::types::CallableResponse>>
    : RecordParam<std::vector<tarvo::types::CallableResponse>, types::Kind::kCallableResponseList> {};
template <>
struct Param<tarvo::types::ControlAck> : RecordParam<tarvo::types::ControlAck, types::Kind::kControlAck> {};
template <>
struct Param<std::vector<tarvo::types::ControlAck>>
    : RecordParam<std::vector<tarvo::types::ControlAck>, types::Kind::kControlAckList> {};
// A telemetry message; the absent message is a null pointer.
template <>
struct Param<types::TelemetryMessagePtr> {
  static types::Type type() { return types::Type::Of(types::Kind::kTelemetryMessage); }
  static types::TelemetryMessagePtr from(const types::Value& v) { return v.message(); }
  static types::Value to(types::TelemetryMessagePtr v) { return types::Value::Of(std::move(v)); }
};
template <>
struct Param<std::vector<types::TelemetryMessagePtr>> {
  static types::Type type() { return types::Type::Of(types::Kind::kTelemetryMessageList); }
  static std::vector<types::TelemetryMessagePtr> from(const types::Value& v) {
    using P = std::shared_ptr<const std::vector<types::TelemetryMessagePtr>>;
    return v.holds<P>() && v.get<P>() ? *v.get<P>() : std::vector<types::TelemetryMessagePtr>{};
  }
  static types::Value to(std::vector<types::TelemetryMessagePtr> v) { return types::Value::Of(std::move(v)); }
};
template <>
struct Param<types::SymbolPtr> {
  static types::Type type() { return SymbolType(); }
  static types::SymbolPtr from(const types::Value& v) { return SymbolFromValue(v); }
  static types::Value to(types::SymbolPtr v) { return SymbolValue(std::move(v)); }
};

template <class R>
struct Results {
  static std::vector<types::Type> types() { return {Param<R>::type()}; }
  static types::ValueList to(R r) { return {Param<R>::to(std::move(r))}; }
};
template <>
struct Results<void> {
  static std::vector<types::Type> types() { return {}; }
};
template <>
struct Results<Status> {
  static std::vector<types::Type> types() { return {ErrorType()}; }
  static types::ValueList to(Status s) { return {s ? types::Value() : ErrorValue(s.error())}; }
};
template <class T>
struct Results<Result<T>> {
  static std::vector<types::Type> types() { return {Param<T>::type(), ErrorType()}; }
  static types::ValueList to(Result<T> r) {
    if (!r) {
      return {types::Value(), ErrorValue(r.error())};
    }
    return {Param<T>::to(std::move(*r)), types::Value()};
  }
};

template <class F>
struct Traits : Traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(const Context&, A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Traits<R (C::*)(const Context&, A...)> : Traits<R (C::*)(const Context&, A...) const> {};

}  // namespace native_detail

// A typed native function: a lambda (or function object) taking const Context& first.
template <class F>
NativeFunction Native(F f) {
  using T = native_detail::Traits<std::decay_t<F>>;
  using R = typename T::Ret;
  using Args = typename T::Args;
  NativeFunction out;
  out.In = std::vector<types::Type>{types::Type::ContextType()};
  std::apply([&](auto... a) { (out.In->push_back(native_detail::Param<decltype(a)>::type()), ...); }, Args{});
  out.Out = native_detail::Results<R>::types();
  out.target = [f = std::move(f)](const Context& ctx, const types::ValueList& inputs) -> types::ValueList {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> types::ValueList {
      if constexpr (std::is_void_v<R>) {
        f(ctx, native_detail::Param<std::tuple_element_t<I, Args>>::from(inputs[I + 1])...);
        return {};
      } else {
        return native_detail::Results<R>::to(
            f(ctx, native_detail::Param<std::tuple_element_t<I, Args>>::from(inputs[I + 1])...));
      }
    }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
  return out;
}

}  // namespace tarvo::flow::providers

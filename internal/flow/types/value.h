// Flow values and their type descriptors.
//
// A Value is what crosses between flow runtimes: either absent or one value
// of an exact type. The ten number kinds stay distinct (an int16 300 is not
// an int64 300, 5 is not 5.0), "JSONString" is not "string", "Duration" is
// not int64, lists and dictionaries keep their element kinds, records and
// telemetry messages are typed, and values of any other type (contexts,
// symbols, a node's own objects) are carried as opaque references that pass
// through untouched.
//
// Values are immutable: lists, dictionaries and records are held behind
// shared pointers to const data, so copying a Value is cheap and no holder
// can change what another holder sees. A list or dictionary pointer may be
// null: the absent (nil) list of that kind, which JSON writes as null.
//
//   Value v = Value::Of(std::int16_t{300});
//   v.type() == Type::Of(Kind::kInt16);          // true
//   v.get<std::int16_t>();                       // 300
//   Value list = Value::StringList({"a", "b"});
//
// A Type describes a value's type for signatures: the 32 kinds of the kind
// table, the context type and any opaque type registered with NewOpaqueType.
// Types compare by identity. Accepts tells whether a value fits a declared
// type ("interface{}" and "PayloadValue" take every value, "TelemetryMessage"
// every telemetry message, the context type every context).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "internal/flow/types/records.h"

namespace tarvo::flow::types {

// The kinds of the kind table, then the two kinds outside it.
enum class Kind : std::uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kJSONString,
  kStringList,
  kAnyList,
  kStringMap,
  kAnyMap,
  kDuration,
  kTarvoURI,
  kTelemetryMessage,
  kTelemetryMessageList,
  kCommandResponse,
  kCommandResponseList,
  kCallableResponse,
  kCallableResponseList,
  kControlAck,
  kControlAckList,
  kTransform,
  kTransformList,
  kMarker,
  kPayloadValue,
  kInterface,
  // Not in the kind table:
  kContext,  // the cancellation-context interface type
  kOther,    // an opaque type registered with NewOpaqueType
};

// The number of kinds in the kind table (kBool to kInterface).
inline constexpr int kTableKinds = 32;

struct TypeInfo {
  std::string name;      // the display name
  std::string category;  // "bool", "int8", ..., "string", "slice", "map", "struct", "interface", "ptr"
  Kind kind;
};

class Value;

class Type {
 public:
  // The type of no value; valid() is false.
  Type() = default;
  // The type of a kind (kOther has none: register opaque types instead).
  static Type Of(Kind kind);
  // The cancellation-context interface type.
  static Type ContextType() { return Of(Kind::kContext); }

  bool valid() const { return info_ != nullptr; }
  Kind kind() const { return info_->kind; }
  // The display name: the kind name for the kinds ("int8", "[]string",
  // "interface{}"), the registered name for opaque types, "<nil>" for none.
  std::string_view name() const { return info_ == nullptr ? std::string_view("<nil>") : info_->name; }
  // The category of the type's shape (see TypeInfo).
  std::string_view category() const { return info_ == nullptr ? std::string_view() : info_->category; }
  // "interface{}", "PayloadValue", "TelemetryMessage" and the context type.
  bool abstract() const;
  // Whether the value fits a declared type of this descriptor: its own type
  // is this one, or this is an abstract type the value satisfies. An absent
  // value fits nothing.
  bool Accepts(const Value& value) const;

  bool operator==(const Type& other) const { return info_ == other.info_; }

 private:
  friend Type NewOpaqueType(std::string name, std::string category);
  explicit Type(const TypeInfo* info) : info_(info) {}
  const TypeInfo* info_ = nullptr;
};

// A new opaque type with its display name and category. Each call makes a
// distinct type; keep the result (a static) and use it for every value of
// that C++ type.
Type NewOpaqueType(std::string name, std::string category);

// The opaque types of the records that structured conversions take apart.
Type MarkerSettingsType();  // "MarkerSettings", a record
Type QuaternionRefType();   // "*Quaternion", a reference
Type Vector3RefType();      // "*Vector3", a reference

// The value of a "JSONString": text that holds one JSON document.
struct JSONString {
  std::string text;
  bool operator==(const JSONString&) const = default;
};

// A value of a type outside the kind table.
struct Opaque {
  Type type;
  std::shared_ptr<const void> ptr;
};

using Duration = std::chrono::nanoseconds;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using TelemetryMessagePtr = tarvo::types::TelemetryMessagePtr;

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                   std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string, JSONString,
                   std::shared_ptr<const StringList>, std::shared_ptr<const ValueList>,
                   std::shared_ptr<const StringMap>, std::shared_ptr<const ValueMap>, Duration,
                   std::shared_ptr<const tarvo::types::TarvoURI>, TelemetryMessagePtr,
                   std::shared_ptr<const std::vector<TelemetryMessagePtr>>,
                   std::shared_ptr<const tarvo::types::CommandResponse>,
                   std::shared_ptr<const std::vector<tarvo::types::CommandResponse>>,
                   std::shared_ptr<const tarvo::types::CallableResponse>,
                   std::shared_ptr<const std::vector<tarvo::types::CallableResponse>>,
                   std::shared_ptr<const tarvo::types::ControlAck>,
                   std::shared_ptr<const std::vector<tarvo::types::ControlAck>>,
                   std::shared_ptr<const TransformResponseMessage>,
                   std::shared_ptr<const std::vector<TransformResponseMessage>>, std::shared_ptr<const Marker>,
                   Opaque>;

  // The absent value.
  Value() = default;

  // Scalars of their own kind: bool, the ten number types, std::string
  // ("string"), JSONString and Duration.
  template <class T>
    requires(std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
             std::is_same_v<T, JSONString> || std::is_same_v<T, Duration>)
  static Value Of(T v) {
    Value out;
    out.v_ = std::move(v);
    return out;
  }
  static Value Of(const char* text) { return Of(std::string(text)); }

  // Lists and dictionaries; NilOf gives the absent list or dictionary of a kind.
  static Value StringListOf(StringList items);
  static Value ListOf(ValueList items);
  static Value StringMapOf(StringMap entries);
  static Value MapOf(ValueMap entries);
  static Value NilOf(Kind kind);

  // Records and messages (held by value: the Value keeps its own copy).
  static Value Of(tarvo::types::TarvoURI uri);
  static Value Of(TelemetryMessagePtr message);  // a null message gives the absent value
  static Value Of(std::vector<TelemetryMessagePtr> messages);
  static Value Of(tarvo::types::CommandResponse record);
  static Value Of(std::vector<tarvo::types::CommandResponse> records);
  static Value Of(tarvo::types::CallableResponse record);
  static Value Of(std::vector<tarvo::types::CallableResponse> records);
  static Value Of(tarvo::types::ControlAck record);
  static Value Of(std::vector<tarvo::types::ControlAck> records);
  static Value Of(TransformResponseMessage record);
  static Value Of(std::vector<TransformResponseMessage> records);
  static Value Of(Marker record);

  // A value of an opaque type; a null pointer gives the absent value.
  static Value OfOpaque(Type type, std::shared_ptr<const void> ptr);
  // A cancellation context (of the context type).
  static Value OfContext(const Context& ctx);

  bool absent() const { return std::holds_alternative<std::monostate>(v_); }
  // The value's own type; invalid for the absent value.
  Type type() const;

  template <class T>
  bool holds() const {
    return std::holds_alternative<T>(v_);
  }
  // The held alternative; the caller checks holds<T>() or type() first.
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  const Storage& storage() const { return v_; }

  // The opaque pointer when the value is of the opaque type, else null.
  template <class T>
  std::shared_ptr<const T> opaque(const Type& type) const {
    const auto* o = std::get_if<Opaque>(&v_);
    if (o == nullptr || !(o->type == type)) {
      return nullptr;
    }
    return std::static_pointer_cast<const T>(o->ptr);
  }
  // The context a context value holds, or null.
  std::shared_ptr<const Context> context() const { return opaque<Context>(Type::ContextType()); }
  // The telemetry message a value holds, or null.
  TelemetryMessagePtr message() const;

 private:
  Storage v_;
};

// Deep equality: same type and equal content (opaque values and telemetry
// messages by identity).
bool operator==(const Value& a, const Value& b);

// The default text form of a value ("%v"): see the conversion rules.
std::string DefaultText(const Value& value);
// A float or double in the default text form: shortest digits, exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05").
std::string FormatFloatDefault(double v, bool single);
// Plain decimal without exponent, shortest digits ("1e21" gives a 1 and 21
// zeros; float32 0.1 gives "0.1"); "NaN", "+Inf", "-Inf".
std::string FormatFloatPlain(double v, bool single);
// The JSON number text: shortest digits, exponent form when the magnitude is
// below 1e-6 or at least 1e21 ("1e+21", "1e-7"). Fails for NaN and infinities.
Result<std::string> FormatFloatJSON(double v, bool single);

}  // namespace tarvo::flow::types

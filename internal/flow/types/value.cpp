/*
 * Builds, types, compares and prints flow values, which are a variant of plain scalars and shared
 * pointers to constant data. The factories fill the variant, type() turns the index of the filled
 * alternative into a row of a static type table, and opaque values carry their own type instead.
 * Equality and DefaultText visit the variant with one branch per group of alternatives and recurse
 * through nested lists and dictionaries. Three tables or chains therefore have to agree with the
 * variant and the Kind enum: KindInfos, kStorageKinds and the branches of the two visitors.
 */
#include "internal/flow/types/value.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/float_text.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::types {

// Compares the optional rotation and translation by content, not by address: two absent ones are
// equal, an absent and a present one are not, and two present ones are equal when what they point
// to is equal.
bool operator==(const TransformResponseMessage& a, const TransformResponseMessage& b) {
  auto same = [](const auto& x, const auto& y) { return (x == nullptr) == (y == nullptr) && (x == nullptr || *x == *y); };
  return a.ID == b.ID && a.Parent == b.Parent && same(a.Rotation, b.Rotation) && a.Timestamp == b.Timestamp &&
         same(a.Translation, b.Translation);
}

namespace {

// Type::Of uses the number of a Kind as the index into this table, so the rows must stand in the
// order of the enumerators, and a new kind needs its row at the same position. The second text is
// the category, which can differ from the name: "Duration" has the category "int64". The table is
// static because each Type keeps a pointer to its row.
const std::array<TypeInfo, 34>& KindInfos() {
  static const std::array<TypeInfo, 34> infos{{
      {"bool", "bool", Kind::kBool},
      {"int8", "int8", Kind::kInt8},
      {"int16", "int16", Kind::kInt16},
      {"int32", "int32", Kind::kInt32},
      {"int64", "int64", Kind::kInt64},
      {"uint8", "uint8", Kind::kUint8},
      {"uint16", "uint16", Kind::kUint16},
      {"uint32", "uint32", Kind::kUint32},
      {"uint64", "uint64", Kind::kUint64},
      {"float32", "float32", Kind::kFloat32},
      {"float64", "float64", Kind::kFloat64},
      {"string", "string", Kind::kString},
      {"JSONString", "string", Kind::kJSONString},
      {"[]string", "slice", Kind::kStringList},
      {"[]interface{}", "slice", Kind::kAnyList},
      {"map[string]string", "map", Kind::kStringMap},
      {"map[string]interface{}", "map", Kind::kAnyMap},
      {"Duration", "int64", Kind::kDuration},
      {"TarvoURI", "struct", Kind::kTarvoURI},
      {"TelemetryMessage", "interface", Kind::kTelemetryMessage},
      {"[]TelemetryMessage", "slice", Kind::kTelemetryMessageList},
      {"CommandResponse", "struct", Kind::kCommandResponse},
      {"[]CommandResponse", "slice", Kind::kCommandResponseList},
      {"CallableResponse", "struct", Kind::kCallableResponse},
      {"[]CallableResponse", "slice", Kind::kCallableResponseList},
      {"ControlAck", "struct", Kind::kControlAck},
      {"[]ControlAck", "slice", Kind::kControlAckList},
      {"Transform", "struct", Kind::kTransform},
      {"[]Transform", "slice", Kind::kTransformList},
      {"Marker", "struct", Kind::kMarker},
      {"PayloadValue", "interface", Kind::kPayloadValue},
      {"interface{}", "interface", Kind::kInterface},
      {"context.Context", "interface", Kind::kContext},
      {"", "", Kind::kOther},
  }};
  return infos;
}

// The kind of each storage alternative, by index; the telemetry message
// (kTelemetryMessage) is a concrete row of its own here.
constexpr std::array<Kind, std::variant_size_v<Value::Storage>> kStorageKinds{
    Kind::kOther,  // monostate: unused
    Kind::kBool,
    Kind::kInt8,
    Kind::kInt16,
    Kind::kInt32,
    Kind::kInt64,
    Kind::kUint8,
    Kind::kUint16,
    Kind::kUint32,
    Kind::kUint64,
    Kind::kFloat32,
    Kind::kFloat64,
    Kind::kString,
    Kind::kJSONString,
    Kind::kStringList,
    Kind::kAnyList,
    Kind::kStringMap,
    Kind::kAnyMap,
    Kind::kDuration,
    Kind::kTarvoURI,
    Kind::kTelemetryMessage,
    Kind::kTelemetryMessageList,
    Kind::kCommandResponse,
    Kind::kCommandResponseList,
    Kind::kCallableResponse,
    Kind::kCallableResponseList,
    Kind::kControlAck,
    Kind::kControlAckList,
    Kind::kTransform,
    Kind::kTransformList,
    Kind::kMarker,
    Kind::kOther,  // Opaque: its own type
};

// Writes bytes as decimal numbers in brackets, so the bytes 1 and 255 give "[1 255]" and an empty
// string gives "[]".
std::string Bytes(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    // Without the cast, a byte above 127 would come out negative where char is signed: 255 would
    // print as -1.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// The map iterates in ascending key order, so equal maps give equal text: a=1 and b=2 print as
// "map[a:1 b:2]", and an empty map as "map[]".
std::string StringMapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += first ? "" : " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string Quat(const std::shared_ptr<const transform::Quaternion>& q) {
  if (q == nullptr) {
    return "<nil>";
  }
  // In a format string a doubled brace prints one brace, so this writes "&{", the four numbers and
  // "}".
  return fmt::format("&{{{} {} {} {}}}", FormatFloatDefault(q->X, false), FormatFloatDefault(q->Y, false),
                     FormatFloatDefault(q->Z, false), FormatFloatDefault(q->W, false));
}

std::string Vec(const std::shared_ptr<const transform::Vector3>& v) {
  if (v == nullptr) {
    return "<nil>";
  }
  return fmt::format("&{{{} {} {}}}", FormatFloatDefault(v->X, false), FormatFloatDefault(v->Y, false),
                     FormatFloatDefault(v->Z, false));
}

// Fields are separated by one space and not quoted, so empty text leaves only its separators: a
// default message prints as "{  <nil> 0 <nil>}", with two spaces before the first "<nil>".
std::string TransformText(const TransformResponseMessage& t) {
  return fmt::format("{{{} {} {} {} {}}}", t.ID, t.Parent, Quat(t.Rotation), t.Timestamp, Vec(t.Translation));
}

std::string SettingsText(const MarkerSettings& s) { return fmt::format("{{{} {} {}}}", s.Color, s.Shape, s.Label); }

// Prints the path as a nested group and each query key with its list of values: key k with the
// values 1 and 2 gives "map[k:[1 2]]". An absent query and an empty one both print as "map[]".
std::string UriText(const tarvo::types::TarvoURI& u) {
  std::string query = "map[";
  if (u.Query) {
    bool first = true;
    for (const auto& [k, vs] : *u.Query) {
      query += first ? "" : " ";
      first = false;
      query += k + ":[";
      for (std::size_t i = 0; i < vs.size(); ++i) {
        query += (i > 0 ? " " : "") + vs[i];
      }
      query += "]";
    }
  }
  query += "]";
  return fmt::format("{{{} {} {{{} {} {} {} {}}} {}}}", u.Scheme, u.Authority, u.Path.Project, u.Path.Callsign,
                     u.Path.Subsystem, u.Path.Component, u.Path.Topic, query);
}

// Joins the elements with spaces, using each to print one of them. A null list prints as "[]" just
// like an empty one, although operator== tells the two apart.
template <class T, class F>
std::string ListText(const std::shared_ptr<const std::vector<T>>& list, F each) {
  std::string out = "[";
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      out += (i > 0 ? " " : "");
      out += each((*list)[i]);
    }
  }
  return out + "]";
}

std::string AckText(const tarvo::types::ControlAck& a) {
  return fmt::format("{{{} {} {} {}}}", a.TxID, a.Message, a.Success ? "true" : "false", a.Stage);
}
std::string CommandText(const tarvo::types::CommandResponse& c) {
  return fmt::format("{{{} {} {} {} {}}}", c.Tx, c.Status, c.Msg, Bytes(c.Payload), StringMapText(c.Meta));
}
// The status is cast so that its number is printed, and the creation time is written as RFC 3339
// text.
std::string CallableText(const tarvo::types::CallableResponse& c) {
  return fmt::format("{{{} {} {} {} {} {}}}", static_cast<std::uint32_t>(c.Status), c.Msg, Bytes(c.Payload), c.TxID,
                     StringMapText(c.Meta), time::FormatRFC3339Nano(c.Created));
}

}  // namespace

// The index is not checked, so the kind must be one that has a row in KindInfos.
Type Type::Of(Kind kind) { return Type(&KindInfos()[static_cast<std::size_t>(kind)]); }

// True for the kinds that stand for a set of possible values and not for one concrete type. A Type
// without a row is not abstract.
bool Type::abstract() const {
  if (info_ == nullptr) {
    return false;
  }
  const Kind k = info_->kind;
  return k == Kind::kInterface || k == Kind::kPayloadValue || k == Kind::kTelemetryMessage || k == Kind::kContext;
}

// An absent value is refused before the kind is looked at, so even "interface{}" does not accept
// it. Concrete types need an exact match with no conversion: an int32 value is not accepted by the
// type int64.
bool Type::Accepts(const Value& value) const {
  if (info_ == nullptr || value.absent()) {
    return false;
  }
  switch (info_->kind) {
    case Kind::kInterface:
    case Kind::kPayloadValue:
      // A payload value is treated like the general interface: anything present passes.
      return true;
    case Kind::kTelemetryMessage:
      return value.message() != nullptr;
    case Kind::kContext:
      return value.context() != nullptr;
    default:
      return value.type() == *this;
  }
}

Type NewOpaqueType(std::string name, std::string category) {
  // Types live as long as the process: values may refer to them anywhere.
  // A deque never moves what it holds.
  struct Infos {
    core::Mutex mu;
    std::deque<TypeInfo> list TARVO_GUARDED_BY(mu);
  };
  static Infos infos;
  // Held until the Type has been built, because a row pushed by another thread in between would
  // make back() refer to the wrong entry.
  const core::MutexLock lock(infos.mu);
  // Every call adds a row, even for a name that is already in the list. A type that has to be
  // recognised later must therefore be created once and kept, as the functions below do with a
  // static.
  infos.list.push_back(TypeInfo{std::move(name), std::move(category), Kind::kOther});
  return Type(&infos.list.back());
}

// DefaultText compares against this type to find out what an opaque pointer refers to, so values
// holding MarkerSettings have to be made with it.
Type MarkerSettingsType() {
  static const Type type = NewOpaqueType("MarkerSettings", "struct");
  return type;
}
Type QuaternionRefType() {
  static const Type type = NewOpaqueType("*Quaternion", "ptr");
  return type;
}
Type Vector3RefType() {
  static const Type type = NewOpaqueType("*Vector3", "ptr");
  return type;
}

// The list is moved into constant shared storage, so copies of the Value refer to the same list
// and cannot change it through the Value. An empty list still gets a pointer here, which keeps it
// distinct from the null one of NilOf.
Value Value::StringListOf(StringList items) {
  Value out;
  out.v_ = std::make_shared<const StringList>(std::move(items));
  return out;
}
Value Value::ListOf(ValueList items) {
  Value out;
  out.v_ = std::make_shared<const ValueList>(std::move(items));
  return out;
}
Value Value::StringMapOf(StringMap entries) {
  Value out;
  out.v_ = std::make_shared<const StringMap>(std::move(entries));
  return out;
}
Value Value::MapOf(ValueMap entries) {
  Value out;
  out.v_ = std::make_shared<const ValueMap>(std::move(entries));
  return out;
}

// Stores a typed null pointer: the variant index still tells which list or dictionary it is, while
// the pointer tells that there is none. For other kinds the result is a default Value.
Value Value::NilOf(Kind kind) {
  Value out;
  switch (kind) {
    case Kind::kStringList:
      out.v_ = std::shared_ptr<const StringList>();
      break;
    case Kind::kAnyList:
      out.v_ = std::shared_ptr<const ValueList>();
      break;
    case Kind::kStringMap:
      out.v_ = std::shared_ptr<const StringMap>();
      break;
    case Kind::kAnyMap:
      out.v_ = std::shared_ptr<const ValueMap>();
      break;
    case Kind::kTelemetryMessageList:
      out.v_ = std::shared_ptr<const std::vector<TelemetryMessagePtr>>();
      break;
    case Kind::kCommandResponseList:
      out.v_ = std::shared_ptr<const std::vector<tarvo::types::CommandResponse>>();
      break;
    case Kind::kCallableResponseList:
      out.v_ = std::shared_ptr<const std::vector<tarvo::types::CallableResponse>>();
      break;
    case Kind::kControlAckList:
      out.v_ = std::shared_ptr<const std::vector<tarvo::types::ControlAck>>();
      break;
    case Kind::kTransformList:
      out.v_ = std::shared_ptr<const std::vector<TransformResponseMessage>>();
      break;
    default:
      break;  // only lists and dictionaries have a nil form
  }
  return out;
}

// Defines the overload of Of for one record type, moving the record into constant shared storage.
// The pointer it stores is never null, which DefaultText relies on when it dereferences single
// records.
#define TARVO_FLOW_VALUE_OF(T)              \
  Value Value::Of(T record) {               \
    Value out;                              \
    out.v_ = std::make_shared<const T>(std::move(record)); \
    return out;                             \
  }
// Each argument must be free of commas outside parentheses: a type such as a map with two template
// arguments would be split into two macro arguments.
TARVO_FLOW_VALUE_OF(tarvo::types::TarvoURI)
TARVO_FLOW_VALUE_OF(std::vector<TelemetryMessagePtr>)
TARVO_FLOW_VALUE_OF(tarvo::types::CommandResponse)
TARVO_FLOW_VALUE_OF(std::vector<tarvo::types::CommandResponse>)
TARVO_FLOW_VALUE_OF(tarvo::types::CallableResponse)
TARVO_FLOW_VALUE_OF(std::vector<tarvo::types::CallableResponse>)
TARVO_FLOW_VALUE_OF(tarvo::types::ControlAck)
TARVO_FLOW_VALUE_OF(std::vector<tarvo::types::ControlAck>)
TARVO_FLOW_VALUE_OF(TransformResponseMessage)
TARVO_FLOW_VALUE_OF(std::vector<TransformResponseMessage>)
TARVO_FLOW_VALUE_OF(Marker)
#undef TARVO_FLOW_VALUE_OF

Value Value::Of(TelemetryMessagePtr message) {
  Value out;
  // A null message becomes the absent value, so a stored single message can be dereferenced
  // without a test.
  if (message != nullptr) {
    out.v_ = std::move(message);
  }
  return out;
}

// A null pointer or a Type without a row gives the absent value. The pointer has lost its static
// type, so the caller must pass the Type that matches the object: DefaultText casts on the
// strength of the Type alone.
Value Value::OfOpaque(Type type, std::shared_ptr<const void> ptr) {
  Value out;
  if (ptr != nullptr && type.valid()) {
    out.v_ = Opaque{type, std::move(ptr)};
  }
  return out;
}

// The context is copied to the heap and stored as an opaque value. Because opaque values compare
// by address, two values made from the same context are not equal.
Value Value::OfContext(const Context& ctx) { return OfOpaque(Type::ContextType(), std::make_shared<const Context>(ctx)); }

Type Value::type() const {
  if (absent()) {
    return Type();
  }
  // Opaque values must be handled before the table, whose entry for them is only a placeholder.
  if (const auto* o = std::get_if<Opaque>(&v_)) {
    return o->type;
  }
  // The table follows the order of the alternatives in Value::Storage: an int8 is alternative 2,
  // and entry 2 is kInt8. An alternative added to the variant needs its entry at the same
  // position.
  return Type::Of(kStorageKinds[v_.index()]);
}

TelemetryMessagePtr Value::message() const {
  const auto* m = std::get_if<TelemetryMessagePtr>(&v_);
  return m == nullptr ? nullptr : *m;
}

namespace {

// The plain overloads compare records field by field and are preferred to the templates below, so
// a vector of such records uses them for its elements too.
bool Same(const tarvo::types::TarvoURI& a, const tarvo::types::TarvoURI& b) {
  return a.Scheme == b.Scheme && a.Authority == b.Authority && a.Path == b.Path && a.Query == b.Query;
}
bool Same(const tarvo::types::CommandResponse& a, const tarvo::types::CommandResponse& b) {
  return a.Tx == b.Tx && a.Status == b.Status && a.Msg == b.Msg && a.Payload == b.Payload && a.Meta == b.Meta;
}
bool Same(const tarvo::types::CallableResponse& a, const tarvo::types::CallableResponse& b) {
  return a.Status == b.Status && a.Msg == b.Msg && a.Payload == b.Payload && a.TxID == b.TxID && a.Meta == b.Meta &&
         a.Created == b.Created;
}
// Fallback for everything else. For a Value it leads back into operator== below, which is how
// nested lists are compared, and for a message pointer it compares addresses.
template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
// More specialised than the fallback, so vectors are chosen here and compared by element. The size
// test comes first because the loop indexes both by the length of a.
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Values of different alternatives are never equal, whatever they hold: 1 as int32 differs from
  // 1 as int64, and a string differs from a JSONString with the same text.
  if (a.storage().index() != b.storage().index()) {
    return false;
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // Cannot throw, because both variants were found to hold the same alternative.
        const auto& y = std::get<T>(b.storage());
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, Opaque>) {
          // Opaque contents are unknown here, so identity decides: two separately made
          // MarkerSettings values with the same fields are unequal.
          return x.type == y.type && x.ptr == y.ptr;
        } else if constexpr (std::is_same_v<T, TelemetryMessagePtr>) {
          // Messages are compared by address. This branch has to precede the one for
          // dereferenceable types, which would otherwise take the pointer and compare the messages
          // themselves.
          return x == y;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // NaN is unequal to itself, and since lists are compared by element even when both share
          // one pointer, a list holding NaN is unequal to itself as well.
          return x == y;
        } else if constexpr (requires { *x; }) {
          // A null list or dictionary equals only another null one of the same alternative, not an
          // empty one.
          if (x == nullptr || y == nullptr) {
            return x == y;
          }
          return Same(*x, *y);
        } else {
          return x == y;
        }
      },
      a.storage());
}

std::string FormatFloatDefault(double v, bool single) {
  // Casting back restores the original float, so its digits are chosen at float precision: 0.1 as
  // a float widens to about 0.10000000149011612, and formatting that double would show the extra
  // digits.
  return single ? strings::GeneralNumberText(static_cast<float>(v)) : strings::GeneralNumberText(v);
}

std::string FormatFloatPlain(double v, bool single) {
  return single ? strings::PlainNumberText(static_cast<float>(v)) : strings::PlainNumberText(v);
}

Result<std::string> FormatFloatJSON(double v, bool single) {
  // JSON has no notation for NaN or the infinities, so they become an error that names the value.
  if (!std::isfinite(v)) {
    return Fail("json: unsupported value: {}", strings::PlainNumberText(v));
  }
  return single ? strings::JSONNumberText(static_cast<float>(v)) : strings::JSONNumberText(v);
}

// Prints any value as unquoted text, calling itself for nested values: a list of 1, an absent
// value and "a b" gives "[1 <nil> a b]". The text cannot be read back reliably, since neither
// spaces nor types are marked.
std::string DefaultText(const Value& value) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // The absent value prints the same text as an absent rotation or translation.
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool is an integral type too, so it must be caught before the integral branch, which
          // would print 1 or 0.
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          return FormatFloatDefault(x, true);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloatDefault(x, false);
        } else if constexpr (std::is_integral_v<T>) {
          // The 8-bit integers are promoted to int here and so print as numbers, not as
          // characters.
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, JSONString>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, Duration>) {
          return duration::Format(x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const StringList>>) {
          return ListText(x, [](const std::string& s) { return s; });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueList>>) {
          return ListText(x, [](const Value& v) { return DefaultText(v); });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const StringMap>>) {
          return StringMapText(x ? *x : StringMap{});
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueMap>>) {
          std::string out = "map[";
          if (x) {
            bool first = true;
            for (const auto& [k, v] : *x) {
              out += first ? "" : " ";
              first = false;
              out += k + ":" + DefaultText(v);
            }
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::TarvoURI>>) {
          return UriText(*x);
        } else if constexpr (std::is_same_v<T, TelemetryMessagePtr>) {
          // A message is first turned into its dictionary and then printed like any other value,
          // so its text follows MessageDictionary.
          return DefaultText(MessageDictionary(*x));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<TelemetryMessagePtr>>>) {
          return ListText(x, [](const TelemetryMessagePtr& m) { return DefaultText(MessageDictionary(*m)); });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::CommandResponse>>) {
          return CommandText(*x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<tarvo::types::CommandResponse>>>) {
          return ListText(x, CommandText);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::CallableResponse>>) {
          return CallableText(*x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<tarvo::types::CallableResponse>>>) {
          return ListText(x, CallableText);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::ControlAck>>) {
          return AckText(*x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<tarvo::types::ControlAck>>>) {
          return ListText(x, AckText);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const TransformResponseMessage>>) {
          return TransformText(*x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<TransformResponseMessage>>>) {
          return ListText(x, TransformText);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Marker>>) {
          return fmt::format("{{{} {} {}}}", TransformText(x->Transform), SettingsText(x->Settings), x->ID);
        } else {
          // Reached only by the opaque alternative. An alternative added to the variant without a
          // branch of its own stops the build here instead of being taken for an opaque value.
          static_assert(std::is_same_v<T, Opaque>);
          if (x.type == MarkerSettingsType()) {
            return SettingsText(*std::static_pointer_cast<const MarkerSettings>(x.ptr));
          }
          if (x.type == QuaternionRefType()) {
            return Quat(std::static_pointer_cast<const transform::Quaternion>(x.ptr));
          }
          if (x.type == Vector3RefType()) {
            return Vec(std::static_pointer_cast<const transform::Vector3>(x.ptr));
          }
          // Opaque types without a text form of their own print as their name: a type registered
          // as "report" gives "<report>".
          return fmt::format("<{}>", x.type.name());
        }
      },
      value.storage());
}

}  // namespace tarvo::flow::types

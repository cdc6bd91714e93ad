/*
 * Converts flow values to JSON text and JSON trees back to flow values. Writing starts in
 * ToJSONText and recurses through Write, which appends to one shared string and stops at the first
 * failure. Reading goes through ParseJSONText, which limits nesting, and then GenericFromTree,
 * which makes every number a double; PayloadTreeToValue is the variant for telemetry payloads that
 * keeps integers. MessageDictionary turns a telemetry message into an ordinary dictionary value so
 * that Write needs no format of its own for it. Writers for further opaque types sit in a
 * process-wide list behind a mutex, and must be registered before such a value is written.
 */
#include "internal/flow/types/json.h"

#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/strings/strings.h"
#include "internal/flow/types/json_tree.h"

namespace tarvo::flow::types {
namespace {

void Quote(std::string_view text, std::string& out) {
  // A string always has a canonical form: invalid bytes become U+FFFD.
  auto encoded = canonical_json::Encode(nlohmann::json(std::string(text)));
  // The fallback still appends a complete JSON string, so the text around it stays well formed.
  out += encoded ? *encoded : "\"\"";
}

// Passes on whether the value was a float, so that it is formatted in its own precision and not as
// the widened double. On failure nothing is appended.
Status Number(double v, bool single, std::string& out) {
  auto text = FormatFloatJSON(v, single);
  if (!text) {
    return Fail(text.error());
  }
  out += *text;
  return {};
}

// Writes base64 in quotes, so the bytes abc become "YWJj". Empty bytes become null here, while the
// BytesType branch of Write gives "" for them.
void Bytes(const std::string& bytes, std::string& out) {
  if (bytes.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += strings::Base64Encode(bytes);
  out += '"';
}

// The map iterates in key order, so equal maps give equal text. Meta fields pass null_when_empty
// as true and show null when empty; a string map that is a value itself passes false and shows {}.
void StringMapJSON(const std::map<std::string, std::string>& m, bool null_when_empty, std::string& out) {
  if (m.empty() && null_when_empty) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    out += first ? "" : ",";
    first = false;
    Quote(k, out);
    out += ':';
    Quote(v, out);
  }
  out += '}';
}

// Writes an object of numbers in the order given. The separator starts as the opening brace and
// becomes a comma after the first field, so the list must hold at least one part, as both callers'
// lists do.
Status Parts(std::initializer_list<std::pair<const char*, double>> parts, std::string& out) {
  char sep = '{';
  for (const auto& [name, v] : parts) {
    out += sep;
    sep = ',';
    Quote(name, out);
    out += ':';
    if (auto s = Number(v, false, out); !s) {
      return s;
    }
  }
  out += '}';
  return {};
}

Status QuatJSON(const transform::Quaternion& q, std::string& out) {
  return Parts({{"x", q.X}, {"y", q.Y}, {"z", q.Z}, {"w", q.W}}, out);
}

Status VecJSON(const transform::Vector3& v, std::string& out) { return Parts({{"x", v.X}, {"y", v.Y}, {"z", v.Z}}, out); }

// All five keys are written in each case: a missing rotation or translation shows as null. When a
// number fails, out keeps a half-written object, which ToJSONText discards along with the error.
Status TransformJSON(const TransformResponseMessage& t, std::string& out) {
  out += "{\"id\":";
  Quote(t.ID, out);
  out += ",\"parent\":";
  Quote(t.Parent, out);
  out += ",\"rot\":";
  if (t.Rotation == nullptr) {
    out += "null";
  } else if (auto s = QuatJSON(*t.Rotation, out); !s) {
    return s;
  }
  out += fmt::format(",\"tim\":{},\"pos\":", t.Timestamp);
  if (t.Translation == nullptr) {
    out += "null";
  } else if (auto s = VecJSON(*t.Translation, out); !s) {
    return s;
  }
  out += '}';
  return {};
}

void SettingsJSON(const MarkerSettings& s, std::string& out) {
  out += "{\"color\":";
  Quote(s.Color, out);
  out += ",\"shape\":";
  Quote(s.Shape, out);
  out += ",\"label\":";
  Quote(s.Label, out);
  out += '}';
}

void AckJSON(const tarvo::types::ControlAck& a, std::string& out) {
  out += "{\"TxID\":";
  Quote(a.TxID, out);
  out += ",\"Message\":";
  Quote(a.Message, out);
  out += a.Success ? ",\"Success\":true" : ",\"Success\":false";
  out += ",\"Stage\":";
  Quote(a.Stage, out);
  out += '}';
}

void CommandJSON(const tarvo::types::CommandResponse& c, std::string& out) {
  out += "{\"Tx\":";
  Quote(c.Tx, out);
  out += fmt::format(",\"Status\":{},\"Msg\":", c.Status);
  Quote(c.Msg, out);
  out += ",\"Payload\":";
  Bytes(c.Payload, out);
  out += ",\"Meta\":";
  StringMapJSON(c.Meta, true, out);
  out += '}';
}

void CallableJSON(const tarvo::types::CallableResponse& c, std::string& out) {
  // fmt reads the doubled brace as one literal brace. The status is written as its number, not as
  // a name.
  out += fmt::format("{{\"Status\":{},\"Msg\":", static_cast<std::uint32_t>(c.Status));
  Quote(c.Msg, out);
  out += ",\"Payload\":";
  Bytes(c.Payload, out);
  out += ",\"TxID\":";
  Quote(c.TxID, out);
  out += ",\"Meta\":";
  StringMapJSON(c.Meta, true, out);
  out += ",\"Created\":";
  Quote(time::FormatRFC3339Nano(c.Created), out);
  out += '}';
}

void UriJSON(const tarvo::types::TarvoURI& u, std::string& out) {
  out += "{\"scheme\":";
  Quote(u.Scheme, out);
  out += ",\"authority\":";
  Quote(u.Authority, out);
  out += ",\"path\":{\"project\":";
  Quote(u.Path.Project, out);
  out += ",\"callsign\":";
  Quote(u.Path.Callsign, out);
  out += ",\"subsystem\":";
  Quote(u.Path.Subsystem, out);
  out += ",\"component\":";
  Quote(u.Path.Component, out);
  out += ",\"topic\":";
  Quote(u.Path.Topic, out);
  out += "},\"query\":";
  // An unset query is null, a set but empty one is {}, and a key without values keeps an empty
  // array.
  if (!u.Query) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, vs] : *u.Query) {
      out += first ? "" : ",";
      first = false;
      Quote(k, out);
      out += ":[";
      for (std::size_t i = 0; i < vs.size(); ++i) {
        out += i > 0 ? "," : "";
        Quote(vs[i], out);
      }
      out += ']';
    }
    out += '}';
  }
  out += '}';
}

// Shared shape of the list types: a null pointer gives null, an empty list gives []. The callback
// writes one element without separators, and its first failure ends the list.
template <class T, class F>
Status ListJSON(const std::shared_ptr<const std::vector<T>>& list, std::string& out, F each) {
  if (list == nullptr) {
    out += "null";
    return {};
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    out += i > 0 ? "," : "";
    if (Status s = each((*list)[i]); !s) {
      return s;
    }
  }
  out += ']';
  return {};
}

// The writers of opaque types registered from above this library.
struct OpaqueWriters {
  core::Mutex mu;
  std::vector<std::pair<Type, OpaqueJSONWriter>> list TARVO_GUARDED_BY(mu);
};

// The function-local static is built on first use, and the language makes that thread-safe.
// Registration therefore also works from static initialisers in other source files, whatever their
// order.
OpaqueWriters& Writers() {
  static OpaqueWriters writers;
  return writers;
}

// Returns a copy of the writer, so the caller runs it after the lock is released. A writer may
// thus call ToJSONText or RegisterOpaqueJSON itself without blocking on this mutex. An
// unregistered type gives an empty function, which Write tests for.
OpaqueJSONWriter OpaqueWriter(const Type& type) {
  OpaqueWriters& w = Writers();
  const core::MutexLock lock(w.mu);
  for (const auto& [t, writer] : w.list) {
    if (t == type) {
      return writer;
    }
  }
  return nullptr;
}

// Declared ahead because WriteValue and Write call each other.
Status Write(const Value& value, std::string& out, bool nested);

// Elements of lists and dictionaries come through here, which marks them as nested. A duration of
// 1.5 seconds is thus 1500 on its own but 1500000000 as a list element.
Status WriteValue(const Value& value, std::string& out) { return Write(value, out, true); }

// Picks a branch at compile time for the type held by the value. The nested flag matters only to
// durations; every other type gives the same text at any level.
Status Write(const Value& value, std::string& out, bool nested) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool is an integral type too, so it must be handled before the integer branch, which
          // would print 1 or 0.
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          return Number(x, true, out);
        } else if constexpr (std::is_same_v<T, double>) {
          return Number(x, false, out);
        } else if constexpr (std::is_integral_v<T>) {
          // Integers are printed digit by digit and never pass through a double, so
          // 9007199254740993 keeps its last digit.
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          Quote(x, out);
        } else if constexpr (std::is_same_v<T, JSONString>) {
          Quote(x.text, out);
        } else if constexpr (std::is_same_v<T, Duration>) {
          // A duration on its own is its whole milliseconds; inside a list or
          // a dictionary it is written by its own type, as nanoseconds.
          out += std::to_string(nested ? x.count() : x.count() / 1'000'000);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const StringList>>) {
          return ListJSON(x, out, [&](const std::string& s) -> Status {
            Quote(s, out);
            return {};
          });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueList>>) {
          return ListJSON(x, out, [&](const Value& v) { return WriteValue(v, out); });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const StringMap>>) {
          if (x == nullptr) {
            out += "null";
          } else {
            StringMapJSON(*x, false, out);
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueMap>>) {
          if (x == nullptr) {
            out += "null";
            return {};
          }
          out += '{';
          bool first = true;
          for (const auto& [k, v] : *x) {
            out += first ? "" : ",";
            first = false;
            Quote(k, out);
            out += ':';
            if (Status s = WriteValue(v, out); !s) {
              return s;
            }
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::TarvoURI>>) {
          UriJSON(*x, out);
        } else if constexpr (std::is_same_v<T, TelemetryMessagePtr>) {
          // The message becomes a dictionary first, and its creation time and any raw bytes come
          // back through the opaque branch below.
          return WriteValue(MessageDictionary(*x), out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<TelemetryMessagePtr>>>) {
          return ListJSON(x, out, [&](const TelemetryMessagePtr& m) { return WriteValue(MessageDictionary(*m), out); });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::CommandResponse>>) {
          CommandJSON(*x, out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<tarvo::types::CommandResponse>>>) {
          return ListJSON(x, out, [&](const tarvo::types::CommandResponse& c) -> Status {
            CommandJSON(c, out);
            return {};
          });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::CallableResponse>>) {
          CallableJSON(*x, out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<tarvo::types::CallableResponse>>>) {
          return ListJSON(x, out, [&](const tarvo::types::CallableResponse& c) -> Status {
            CallableJSON(c, out);
            return {};
          });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::ControlAck>>) {
          AckJSON(*x, out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<tarvo::types::ControlAck>>>) {
          return ListJSON(x, out, [&](const tarvo::types::ControlAck& a) -> Status {
            AckJSON(a, out);
            return {};
          });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const TransformResponseMessage>>) {
          return TransformJSON(*x, out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::vector<TransformResponseMessage>>>) {
          return ListJSON(x, out, [&](const TransformResponseMessage& t) { return TransformJSON(t, out); });
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Marker>>) {
          out += "{\"transform\":";
          if (Status s = TransformJSON(x->Transform, out); !s) {
            return s;
          }
          out += ",\"settings\":";
          SettingsJSON(x->Settings, out);
          out += ",\"id\":";
          Quote(x->ID, out);
          out += '}';
        } else {
          // A new type added to the value's storage fails to compile here until it gets a branch
          // above.
          static_assert(std::is_same_v<T, Opaque>);
          // The type tag alone decides the cast of the untyped pointer, so whoever builds an
          // Opaque must pair each tag with exactly the type cast to here. These built-in tags are
          // tested before the registered writers, so a writer registered for one of them is not
          // used.
          if (x.type == MarkerSettingsType()) {
            SettingsJSON(*std::static_pointer_cast<const MarkerSettings>(x.ptr), out);
          } else if (x.type == QuaternionRefType()) {
            return QuatJSON(*std::static_pointer_cast<const transform::Quaternion>(x.ptr), out);
          } else if (x.type == Vector3RefType()) {
            return VecJSON(*std::static_pointer_cast<const transform::Vector3>(x.ptr), out);
          } else if (x.type == TimeType()) {
            Quote(time::FormatRFC3339Nano(*std::static_pointer_cast<const time::TimePoint>(x.ptr)), out);
          } else if (x.type == BytesType()) {
            const auto& bytes = *std::static_pointer_cast<const std::string>(x.ptr);
            out += '"' + strings::Base64Encode(bytes) + '"';
          } else if (auto writer = OpaqueWriter(x.type); writer) {
            // The writer gets the bare pointer, and its text is inserted unchanged, so it must
            // return one complete JSON value.
            auto text = writer(x.ptr.get());
            if (!text) {
              return Fail(text.error());
            }
            out += *text;
          } else {
            // One value of an unknown type, however deep, fails the whole conversion.
            return Fail("json: unsupported type: {}", x.type.name());
          }
        }
        return {};
      },
      value.storage());
}

}  // namespace

// The static keeps a single tag for the process, so values tagged in MessageDictionary compare
// equal to the one tested in Write. The pointer stored with it must be to a time::TimePoint.
Type TimeType() {
  static const Type type = NewOpaqueType("Time", "struct");
  return type;
}

// The tag for raw bytes, held as a std::string. GenericFromTree and MessageDictionary both produce
// it.
Type BytesType() {
  static const Type type = NewOpaqueType("[]uint8", "slice");
  return type;
}

// Registering a type again replaces its writer, so the list holds at most one entry per type.
// Calls already running with a copy of the old writer finish with that one.
void RegisterOpaqueJSON(Type type, OpaqueJSONWriter writer) {
  OpaqueWriters& w = Writers();
  const core::MutexLock lock(w.mu);
  for (auto& [t, existing] : w.list) {
    if (t == type) {
      existing = std::move(writer);
      return;
    }
  }
  w.list.emplace_back(type, std::move(writer));
}

// Starts at the top level, with nested false. The caller gets either the full text or an error,
// never a partial text.
Result<std::string> ToJSONText(const Value& value) {
  std::string out;
  if (Status s = Write(value, out, false); !s) {
    return Fail(s.error());
  }
  return out;
}

// Names the JSON kind that was found: a 3 where a string is wanted in field id gives "json: cannot
// unmarshal number into field id of type string". Kinds not listed in the switch are reported as
// null.
Error FieldTypeError(const nlohmann::json& j, std::string_view field, std::string_view type) {
  std::string_view kind = "null";
  switch (j.type()) {
    case nlohmann::json::value_t::object: kind = "object"; break;
    case nlohmann::json::value_t::array: kind = "array"; break;
    case nlohmann::json::value_t::string: kind = "string"; break;
    case nlohmann::json::value_t::boolean: kind = "bool"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: kind = "number"; break;
    default: break;
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kind, field, type);
}

Result<nlohmann::json> ParseJSONText(std::string_view text) {
  // The depth is measured on the text before any tree exists. GenericFromTree and
  // PayloadTreeToValue recurse once per level, so this limit also bounds their stack use on trees
  // parsed here.
  if (canonical_json::NestingDepth(text, cbor::kMaxNestingDepth) > cbor::kMaxNestingDepth) {
    return Fail("json: exceeded max depth of {}", cbor::kMaxNestingDepth);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // The parser throws on malformed or empty text; the exception is turned into a Result here and
    // does not reach callers.
    return Fail("json: {}", e.what());
  }
}

// Follows the convention that a generic JSON number is a double. Integers beyond 2^53 are rounded:
// 9007199254740993 becomes 9007199254740992. Use PayloadTreeToValue where integers must survive.
Result<Value> GenericFromTree(const nlohmann::json& tree) {
  switch (tree.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value::Of(tree.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Of(static_cast<double>(tree.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return Value::Of(static_cast<double>(tree.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: {
      const double d = tree.get<double>();
      // The parser itself refuses numbers that overflow a double, so this check matters for trees
      // built in other ways, which can hold infinity or NaN.
      if (!std::isfinite(d)) {
        return Fail("json: cannot unmarshal number out of range into float64");
      }
      return Value::Of(d);
    }
    case nlohmann::json::value_t::string:
      return Value::Of(tree.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(tree.size());
      for (const auto& e : tree) {
        auto v = GenericFromTree(e);
        if (!v) {
          // One bad element drops the whole array, and its error passes up unchanged through each
          // level.
          return v;
        }
        list.push_back(std::move(*v));
      }
      return Value::ListOf(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (const auto& [k, e] : tree.items()) {
        auto v = GenericFromTree(e);
        if (!v) {
          return v;
        }
        map[k] = std::move(*v);
      }
      return Value::MapOf(std::move(map));
    }
    case nlohmann::json::value_t::binary: {
      // JSON text cannot yield a binary node; it comes from trees built in code or decoded from a
      // binary format such as CBOR.
      const auto& bin = tree.get_binary();
      return Value::OfOpaque(BytesType(), std::make_shared<const std::string>(bin.begin(), bin.end()));
    }
  }
  return Value();
}

// Integers stay integers, signed wherever they fit. The parser stores non-negative numbers as
// unsigned, so without the narrowing 5 and -5 would end up with different types.
Value PayloadTreeToValue(const nlohmann::json& tree) {
  switch (tree.type()) {
    case nlohmann::json::value_t::number_integer:
      return Value::Of(tree.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = tree.get<std::uint64_t>();
      // 9223372036854775807 still fits and becomes signed; 9223372036854775808 stays unsigned,
      // since the cast would turn it negative.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::Of(static_cast<std::int64_t>(u));
      }
      return Value::Of(u);
    }
    case nlohmann::json::value_t::array: {
      ValueList list;
      for (const auto& e : tree) {
        // Recurses into this function, not GenericFromTree, so that integers inside arrays are
        // kept as well.
        list.push_back(PayloadTreeToValue(e));
      }
      return Value::ListOf(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (const auto& [k, e] : tree.items()) {
        map[k] = PayloadTreeToValue(e);
      }
      return Value::MapOf(std::move(map));
    }
    default: {
      // Only scalars and binary nodes arrive here, so the one possible failure is a non-finite
      // float, which becomes an empty value.
      auto v = GenericFromTree(tree);
      return v ? *v : Value();
    }
  }
}

Result<Value> ReadGenericJSON(std::string_view text) {
  auto tree = ParseJSONText(text);
  if (!tree) {
    return Fail(tree.error());
  }
  return GenericFromTree(*tree);
}

// The result always has the same four keys; without a usable payload that entry holds an empty
// value, written as null. The time and byte payloads are copied into it, so those entries do not
// depend on the message's lifetime.
Value MessageDictionary(const tarvo::types::TelemetryMessage& message) {
  ValueMap dict;
  dict["created"] = Value::OfOpaque(TimeType(), std::make_shared<const time::TimePoint>(message.Created()));
  dict["endpoints"] = Value::StringListOf(message.Endpoints());
  dict["meta"] = Value::StringMapOf(message.Meta());
  Value payload;
  if (auto p = message.Payload(); p != nullptr) {
    // A payload that cannot be decoded is left out, as its error is.
    if (auto v = p->Value(); v && *v != nullptr) {
      // Each payload form is mapped to a flow value: JSON trees keep their integers, raw bytes
      // become a BytesType value, and payload objects go through their own JSON tree. An object
      // that cannot give a tree leaves the payload empty.
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, nlohmann::json>) {
              payload = PayloadTreeToValue(x);
            } else if constexpr (std::is_same_v<T, tarvo::types::Bytes>) {
              payload = Value::OfOpaque(BytesType(), std::make_shared<const std::string>(x));
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const tarvo::types::PayloadObject>>) {
              if (x != nullptr) {
                if (auto tree = x->ToJSONValue(); tree) {
                  payload = PayloadTreeToValue(*tree);
                }
              }
            }
          },
          **v);
    }
  }
  dict["payload"] = payload;
  return Value::MapOf(std::move(dict));
}

}  // namespace tarvo::flow::types

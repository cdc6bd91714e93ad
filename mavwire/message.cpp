/*
 * Turns a dynamic message's field map into JSON text and guards what the setters may put into that
 * map. Setting by name looks the field up in the message's definition, wraps plain floating-point
 * numbers, and ends in the three-argument SetFieldOf, which stores a value only when its variant
 * alternative matches the field's type and array form. Writing runs from FieldsJSON through
 * AppendValue to AppendScalar, appending to one string. A message points at its definition, which
 * must stay alive while the message is used.
 */
#include "mavwire/message.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "mavwire/dialect.h"
#include "mavwire/value_forms.h"

namespace tarvo::mavwire {

namespace {

// Widening to double is exact, so the same comparisons find the infinities of both types. The
// unwidened value goes to JSONNumberText, so that a float 0.1 is written in single precision and
// not as 0.10000000149011612.
template <class F>
std::string FloatJSON(F value) {
  const double wide = value;
  if (std::isnan(wide)) {
    return "\"nan\"";
  }
  if (wide > std::numeric_limits<double>::max()) {
    return "\"+inf\"";
  }
  if (wide < -std::numeric_limits<double>::max()) {
    return "\"-inf\"";
  }
  return strings::JSONNumberText(value);
}

// The spellings differ from the JSON form ("NaN" here, "nan" there), and five decimals lose small
// values: 0.000001 becomes "0.00000". This text cannot stand in for MarshalJSON where the value is
// read back.
template <class F>
std::string FloatString(F value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return fmt::format("{:.5f}", value);
}

// A JSON string through the canonical writer's escaping; text that needs no
// escape at all is quoted directly, which gives the same bytes.
void AppendJSONString(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x7F up also leave the short way, so UTF-8 sequences are left to the canonical
    // writer.
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // A string always has a JSON form: invalid bytes are written as \ufffd.
  out += canonical_json::Encode(nlohmann::json(std::string(s))).value_or("\"\"");
}

template <class T>
void AppendScalar(std::string& out, const T& v) {
  if constexpr (std::same_as<T, JsonFloat32> || std::same_as<T, JsonFloat64>) {
    out += v.MarshalJSON();
  } else if constexpr (std::same_as<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else {
    // fmt prints the 8-bit integer types as numbers, so a uint8 of 65 gives 65 and not a letter.
    out += fmt::format("{}", v);
  }
}

void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // This test must precede the general list branch, which would otherwise write bytes as
        // numbers. The bytes 1, 2, 3 become "AQID", the form the JSON reader decodes for a uint8
        // field.
        if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
          out += '"';
          out += strings::Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
          out += '"';
        } else if constexpr (IsList<T>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
              out += ',';
            }
            AppendScalar(out, v[i]);
          }
          out += ']';
        } else {
          AppendScalar(out, v);
        }
      },
      value);
}

}  // namespace

std::string JsonFloat32::MarshalJSON() const { return FloatJSON(F); }
std::string JsonFloat32::String() const { return FloatString(F); }
std::string JsonFloat64::MarshalJSON() const { return FloatJSON(F); }
std::string JsonFloat64::String() const { return FloatString(F); }

Status MessageRaw::SetField(std::string_view, Value) { return Fail("cannot set fields in raw message"); }

std::uint32_t DynamicMessage::GetId() const { return T->GetMessageId(); }

const std::string& DynamicMessage::GetName() const { return T->Msg.OriginalName; }

namespace {

// Returns a pointer into the definition, or null when no field has exactly this name.
const libgen::OutField* FindField(const DialectMessageRT& t, std::string_view name) {
  for (const libgen::OutField& f : t.Msg.Fields) {
    if (f.OriginalName == name) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

Status DynamicMessage::SetFieldOf(const libgen::OutField& field, Value value) {
  return SetFieldOf(field, DialectFieldTypeFromName(field.Type), std::move(value));
}

// The form check compares variant indexes, with no conversion: a uint16 array field takes a vector
// of uint16_t, and a single uint16_t or a vector of int32_t is refused. The length of a list is
// not compared with ArrayLength here. Setting a field twice keeps the later value.
Status DynamicMessage::SetFieldOf(const libgen::OutField& field, DialectFieldType type, Value value) {
  if (type == DialectFieldType::kNone) {
    return Fail("unsupported field type in dynamic MAVLink message");
  }
  const bool array = field.ArrayLength > 0;
  if (value.index() != FormIndex(type, array)) {
    return Fail("incorrect type for field: {} - expected {}", field.OriginalName, FormName(type, array));
  }
  Fields.insert_or_assign(field.OriginalName, std::move(value));
  return Ok();
}

Status DynamicMessage::SetField(std::string_view name, Value value) {
  const libgen::OutField* f = FindField(*T, name);
  if (f == nullptr) {
    return Fail("invalid field name: {}", name);
  }
  return SetFieldOf(*f, std::move(value));
}

// The wrapper keeps the argument's precision, so a float offered to a "float64" field fails the
// form check instead of being widened.
Status DynamicMessage::SetPlain(std::string_view name, float value) {
  const libgen::OutField* f = FindField(*T, name);
  if (f == nullptr) {
    return Fail("invalid field name: {}", name);
  }
  return SetFieldOf(*f, JsonFloat32(value));
}

Status DynamicMessage::SetPlain(std::string_view name, double value) {
  const libgen::OutField* f = FindField(*T, name);
  if (f == nullptr) {
    return Fail("invalid field name: {}", name);
  }
  return SetFieldOf(*f, JsonFloat64(value));
}

Status DynamicMessage::SetPlain(std::string_view name, const std::vector<float>& value) {
  const libgen::OutField* f = FindField(*T, name);
  if (f == nullptr) {
    return Fail("invalid field name: {}", name);
  }
  return SetFieldOf(*f, std::vector<JsonFloat32>(value.begin(), value.end()));
}

Status DynamicMessage::SetPlain(std::string_view name, const std::vector<double>& value) {
  const libgen::OutField* f = FindField(*T, name);
  if (f == nullptr) {
    return Fail("invalid field name: {}", name);
  }
  return SetFieldOf(*f, std::vector<JsonFloat64>(value.begin(), value.end()));
}

Result<std::string> DynamicMessage::GenerateJSONSchema(std::string_view base, std::string_view name) const {
  return T->GenerateJSONSchema(base, name);
}

Result<std::string> DynamicMessage::MarshalJSON() const { return FieldsJSON(Fields); }

// The map's order gives the sorted members, so equal maps give equal text: b = 2 and a = {1, 2} as
// int16 values are written {"a":[1,2],"b":2}. An empty map gives {}.
std::string FieldsJSON(const std::map<std::string, Value, std::less<>>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendJSONString(out, name);
    out += ':';
    AppendValue(out, value);
  }
  out += '}';
  return out;
}

}  // namespace tarvo::mavwire

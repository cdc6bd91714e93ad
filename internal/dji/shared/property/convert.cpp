#include "internal/dji/shared/property/convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"

namespace tarvo::dji::property {

const ErrorKind ErrValueNotFound("named value not found in map");
const ErrorKind ErrTypeConversion("type conversion failed");
const ErrorKind ErrEnumOutOfBound("enum value out of bound");
const ErrorKind ErrValueUnknown("value unknown (65535)");
const ErrorKind ErrUnexpectedSource("message from unexpected source");

const IntEnumTable<OnOffState> OnOffStateEnums = {{0, OnOffState::kOff}, {1, OnOffState::kOn}};

bool IsSilent(const Error& error) {
  return error.is(ErrValueNotFound) || error.is(ErrUnexpectedSource) || error.is(ErrValueUnknown);
}

namespace {

// A decimal integer text, with an optional sign.
Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') {
      return Fail("parsing {:?}: invalid syntax", text);
    }
  }
  std::int64_t out = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out, 10);
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing {:?}: value out of range", text);
  }
  if (ec != std::errc() || ptr != end || digits.empty()) {
    return Fail("parsing {:?}: invalid syntax", text);
  }
  return out;
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  double out = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing {:?}: value out of range", text);
  }
  if (ec != std::errc() || ptr != end || digits.empty()) {
    return Fail("parsing {:?}: invalid syntax", text);
  }
  return out;
}

// A parser's failure wrapped around ErrTypeConversion.
Error TextFailure(const Error& parse) { return Error(parse.what(), Error(ErrTypeConversion)); }

const nlohmann::json* JsonOf(const Value& v) { return v.As<nlohmann::json>(); }

// The shortest decimal form of d without an exponent.
std::string ShortestFixed(double d) {
  // A value that is not finite keeps the library's lower-case word ("inf").
  return std::isfinite(d) ? strings::FixedNumberText(d) : fmt::format("{}", d);
}

Result<double> Number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) {
    return Fail(ErrValueNotFound);
  }
  return it->get<double>();
}

Result<Orientation> ParseOrientation(const nlohmann::json& object, const char* yaw, const char* pitch,
                                     const char* roll) {
  if (!object.is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto y = Number(object, yaw);
  auto p = Number(object, pitch);
  auto r = Number(object, roll);
  if (!y || !p || !r) {
    return Fail(ErrValueNotFound);
  }
  return Orientation{.Yaw = *y, .Pitch = *p, .Roll = *r};
}

}  // namespace

Result<const nlohmann::json*> GetValueFromMap(const nlohmann::json* data, const std::vector<std::string>& path) {
  if (data == nullptr) {
    return Fail(ErrValueNotFound);
  }
  const nlohmann::json* cur = data;
  for (const std::string& element : path) {
    if (cur->is_object()) {
      auto it = cur->find(element);
      if (it == cur->end()) {
        return Fail(ErrValueNotFound);
      }
      cur = &*it;
    } else if (cur->is_array()) {
      auto index = ParseInt(element);
      if (!index) {
        return Fail(std::move(index.error()), "invalid array index as property name");
      }
      if (*index < 0 || static_cast<std::uint64_t>(*index) >= cur->size()) {
        return Fail("out-of-bound array index as property name");
      }
      cur = &(*cur)[static_cast<std::size_t>(*index)];
    }
    // Null and scalars: the element is skipped and the walk ends here.
  }
  return cur;
}

Result<Value> IntFromJSON(const Value& v) {
  const nlohmann::json* j = JsonOf(v);
  if (j == nullptr) {
    return Fail(ErrTypeConversion);
  }
  if (j->is_number_integer()) {
    if (j->is_number_unsigned() && j->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail(ErrTypeConversion);
    }
    const auto i = j->get<std::int64_t>();
    if (i == 65535) {
      return Fail(ErrValueUnknown);
    }
    return Value::Of(i);
  }
  if (j->is_number_float()) {
    const double d = j->get<double>();
    if (d == 65535) {
      return Fail(ErrValueUnknown);
    }
    // Truncation toward zero; a real beyond the integers has no value.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return Fail(ErrTypeConversion);
    }
    return Value::Of(static_cast<std::int64_t>(std::trunc(d)));
  }
  if (j->is_boolean()) {
    return Value::Of(static_cast<std::int64_t>(j->get<bool>() ? 1 : 0));
  }
  if (j->is_string()) {
    auto i = ParseInt(j->get_ref<const std::string&>());
    if (!i) {
      return Fail(TextFailure(i.error()));
    }
    return Value::Of(*i);
  }
  return Fail(ErrTypeConversion);
}

Result<Value> FloatFromJSON(const Value& v) {
  const nlohmann::json* j = JsonOf(v);
  if (j == nullptr) {
    return Fail(ErrTypeConversion);
  }
  if (j->is_number()) {
    return Value::Of(j->get<double>());
  }
  if (j->is_boolean()) {
    return Value::Of(j->get<bool>() ? 1.0 : 0.0);
  }
  if (j->is_string()) {
    auto d = ParseFloat(j->get_ref<const std::string&>());
    if (!d) {
      return Fail(TextFailure(d.error()));
    }
    return Value::Of(*d);
  }
  return Fail(ErrTypeConversion);
}

Result<Value> StringFromJSON(const Value& v) {
  const nlohmann::json* j = JsonOf(v);
  if (j == nullptr) {
    return Fail(ErrTypeConversion);
  }
  if (j->is_number_integer()) {
    return Value::Of(j->dump());
  }
  if (j->is_number_float()) {
    return Value::Of(ShortestFixed(j->get<double>()));
  }
  if (j->is_boolean()) {
    return Value::Of(std::string(j->get<bool>() ? "true" : "false"));
  }
  if (j->is_string()) {
    return Value::Of(j->get<std::string>());
  }
  return Fail(ErrTypeConversion);
}

Result<Value> BoolFromJSON(const Value& v) {
  const nlohmann::json* j = JsonOf(v);
  if (j == nullptr) {
    return Fail(ErrTypeConversion);
  }
  if (j->is_number()) {
    const double d = j->get<double>();
    if (d == 0) {
      return Value::Of(false);
    }
    if (d == 1) {
      return Value::Of(true);
    }
    return Fail(ErrTypeConversion);
  }
  if (j->is_boolean()) {
    return Value::Of(j->get<bool>());
  }
  if (j->is_string()) {
    auto b = strings::ParseBool(j->get_ref<const std::string&>());
    if (!b) {
      return Fail(TextFailure(b.error()));
    }
    return Value::Of(*b);
  }
  return Fail(ErrTypeConversion);
}

nlohmann::ordered_json OrderedForm(const Position& p) {
  return nlohmann::ordered_json{{"latitude", p.Latitude}, {"longitude", p.Longitude}, {"altitude", p.Altitude}};
}
nlohmann::ordered_json OrderedForm(const Orientation& o) {
  return nlohmann::ordered_json{{"yaw", o.Yaw}, {"pitch", o.Pitch}, {"roll", o.Roll}};
}

void to_json(nlohmann::json& j, const Position& p) { j = nlohmann::json(OrderedForm(p)); }
void from_json(const nlohmann::json& j, Position& p) {
  p.Latitude = j.at("latitude").get<double>();
  p.Longitude = j.at("longitude").get<double>();
  p.Altitude = j.at("altitude").get<double>();
}
void to_json(nlohmann::json& j, const Orientation& o) { j = nlohmann::json(OrderedForm(o)); }
void from_json(const nlohmann::json& j, Orientation& o) {
  o.Yaw = j.at("yaw").get<double>();
  o.Pitch = j.at("pitch").get<double>();
  o.Roll = j.at("roll").get<double>();
}

Result<Position> ParsePosition(const nlohmann::json& object) {
  if (!object.is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto lat = Number(object, "latitude");
  auto lon = Number(object, "longitude");
  auto height = Number(object, "height");
  if (!lat || !lon || !height) {
    return Fail(ErrValueNotFound);
  }
  return Position{.Latitude = *lat, .Longitude = *lon, .Altitude = *height};
}

Result<Position> ParseHomeAlt(const nlohmann::json& object) {
  if (!object.is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto it = object.find("alternate_land_point");
  if (it == object.end() || !it->is_object()) {
    return Fail(ErrValueNotFound);
  }
  return ParsePosition(*it);
}

Result<Orientation> ParseAircraftOrientation(const nlohmann::json& object) {
  return ParseOrientation(object, "attitude_head", "attitude_pitch", "attitude_roll");
}

Result<Orientation> ParseGimbalOrientation(const nlohmann::json& object) {
  return ParseOrientation(object, "gimbal_yaw", "gimbal_pitch", "gimbal_roll");
}

Result<Value> OrientationHeading(const Value& v) {
  const auto* o = v.As<Orientation>();
  if (o == nullptr) {
    return Fail(ErrTypeConversion);
  }
  return Value::Of(o->Yaw);
}

}  // namespace tarvo::dji::property

// The key-path walk and the value converters of dock and aircraft
// properties, the sentinel errors they fail with, and the parsers of
// positions and orientations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "corelib/strings/strings.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::property {

// A reading without the property's key; dropped without a log line.
extern const ErrorKind ErrValueNotFound;     // "named value not found in map"
extern const ErrorKind ErrTypeConversion;    // "type conversion failed"
extern const ErrorKind ErrEnumOutOfBound;    // "enum value out of bound"
// DJI's 65535 for an unknown integer; dropped without a log line.
extern const ErrorKind ErrValueUnknown;      // "value unknown (65535)"
// A message of the other device; dropped without a log line.
extern const ErrorKind ErrUnexpectedSource;  // "message from unexpected source"

// True for the errors whose readings are dropped without a log line.
bool IsSilent(const Error& error);

// The device a message comes from.
enum class Source { kDock = 0, kAircraft = 1 };

// Given a value, a value or an error. An empty converter is none: the value
// passes unchanged.
using Converter = std::function<Result<Value>(const Value&)>;

// The value at the key path in data (a JSON object). Object keys select
// members; a list takes a decimal index; null and scalars end the walk early
// and are the result.
Result<const nlohmann::json*> GetValueFromMap(const nlohmann::json* data, const std::vector<std::string>& path);

// Converters of a JSON value (a Value holding nlohmann::json).
Result<Value> IntFromJSON(const Value& v);     // std::int64_t
Result<Value> FloatFromJSON(const Value& v);   // double
Result<Value> StringFromJSON(const Value& v);  // std::string
Result<Value> BoolFromJSON(const Value& v);    // bool

template <class E>
using IntEnumTable = std::map<std::int64_t, E>;
template <class E>
using StringEnumTable = std::map<std::string, E>;

namespace internal {

inline Result<Value> Pre(const Converter& pre, const Value& v) {
  if (!pre) {
    return v;
  }
  auto out = pre(v);
  if (!out) {
    return Fail(std::move(out.error()), "pre-conversion failed");
  }
  return out;
}

// A converter that runs pre, then step on what pre gave.
template <class Step>
Converter Then(Converter pre, Step step) {
  return [pre = std::move(pre), step = std::move(step)](const Value& in) -> Result<Value> {
    auto v = Pre(pre, in);
    if (!v) {
      return v;
    }
    return step(*v);
  };
}

// The key of the table entry equal to the enumeration value v. A value of
// another type is a conversion failure, an unmapped one out of bound.
template <class E, class Table>
Result<Value> KeyOf(const Table& table, const Value& v) {
  const auto* e = v.As<E>();
  if (e == nullptr) {
    return Fail(ErrTypeConversion);
  }
  for (const auto& [key, entry] : table) {
    if (entry == *e) {
      return Value::Of(key);
    }
  }
  return Fail(ErrEnumOutOfBound);
}

}  // namespace internal

// An integer (after pre) to its table entry.
template <class E>
Converter EnumFromInt(Converter pre, IntEnumTable<E> table) {
  return internal::Then(std::move(pre), [table = std::move(table)](const Value& v) -> Result<Value> {
    const auto* i = v.As<std::int64_t>();
    if (i == nullptr) {
      return Fail(ErrTypeConversion);
    }
    auto it = table.find(*i);
    if (it == table.end()) {
      return Fail(ErrEnumOutOfBound);
    }
    return Value::Of(it->second);
  });
}

// An enumeration value (after pre) to the integer key of its entry. A value
// of another type is a conversion failure, an unmapped one out of bound.
template <class E>
Converter IntFromEnum(Converter pre, IntEnumTable<E> table) {
  return internal::Then(std::move(pre),
                        [table = std::move(table)](const Value& v) { return internal::KeyOf<E>(table, v); });
}

// A text (after pre) to its table entry, ignoring letter case.
template <class E>
Converter EnumFromString(Converter pre, StringEnumTable<E> table) {
  return internal::Then(std::move(pre), [table = std::move(table)](const Value& v) -> Result<Value> {
    const auto* s = v.As<std::string>();
    if (s == nullptr) {
      return Fail(Error("not a string", Error(ErrTypeConversion)));
    }
    for (const auto& [key, entry] : table) {
      if (tarvo::strings::EqualFold(key, *s)) {
        return Value::Of(entry);
      }
    }
    return Fail(ErrEnumOutOfBound);
  });
}

// An enumeration value (after pre) to its table key as written there.
template <class E>
Converter StringFromEnum(Converter pre, StringEnumTable<E> table) {
  return internal::Then(std::move(pre),
                        [table = std::move(table)](const Value& v) { return internal::KeyOf<E>(table, v); });
}

// The on value (after pre) gives true, the off value false.
template <class E>
Converter BoolFromEnum(Converter pre, E on, E off) {
  return internal::Then(std::move(pre), [on, off](const Value& v) -> Result<Value> {
    if (v == Value::Of(on)) {
      return Value::Of(true);
    }
    if (v == Value::Of(off)) {
      return Value::Of(false);
    }
    return Fail(ErrEnumOutOfBound);
  });
}

// A boolean (after pre) gives the on or the off value.
template <class E>
Converter EnumFromBool(Converter pre, E on, E off) {
  return internal::Then(std::move(pre), [on, off](const Value& v) -> Result<Value> {
    const auto* b = v.As<bool>();
    if (b == nullptr) {
      return Fail(ErrTypeConversion);
    }
    return Value::Of(*b ? on : off);
  });
}

// A place: reals in degrees and metres.
struct Position {
  double Latitude = 0;   // "latitude"
  double Longitude = 0;  // "longitude"
  double Altitude = 0;   // "altitude"
  friend bool operator==(const Position&, const Position&) = default;
};
void to_json(nlohmann::json& j, const Position& p);
void from_json(const nlohmann::json& j, Position& p);

// Angles in degrees.
struct Orientation {
  double Yaw = 0;    // "yaw"
  double Pitch = 0;  // "pitch"
  double Roll = 0;   // "roll"
  friend bool operator==(const Orientation&, const Orientation&) = default;
};
void to_json(nlohmann::json& j, const Orientation& o);
void from_json(const nlohmann::json& j, Orientation& o);

// The published forms, the members in the order of the fields above (a
// JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const Position& p);
nlohmann::ordered_json OrderedForm(const Orientation& o);

// DJI's on/off fields.
enum class OnOffState : std::int64_t { kOff = 0, kOn = 1 };
extern const IntEnumTable<OnOffState> OnOffStateEnums;

// "latitude", "longitude", "height" of an object; ErrValueNotFound when one
// is missing or not a number.
Result<Position> ParsePosition(const nlohmann::json& object);
// The position under "alternate_land_point", read like ParsePosition.
Result<Position> ParseHomeAlt(const nlohmann::json& object);
// "attitude_head", "attitude_pitch", "attitude_roll".
Result<Orientation> ParseAircraftOrientation(const nlohmann::json& object);
// "gimbal_yaw", "gimbal_pitch", "gimbal_roll".
Result<Orientation> ParseGimbalOrientation(const nlohmann::json& object);
// The yaw of an Orientation, as a real.
Result<Value> OrientationHeading(const Value& v);

}  // namespace tarvo::dji::property

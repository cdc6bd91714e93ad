/*
 * Converts a flow Value to a requested Type, or fails with an error that names the value, its type
 * and the target. ConvertValueToSignatureType is the gate: it settles the pairs that need no work,
 * asks the matrix behind ConversionAvailable whether the two kinds may be paired, then hands over
 * to Convert. Convert takes numbers through the neutral Num, parses plain text, sends JSON text to
 * FromJSONString and rebuilds lists, maps and records kind by kind. A pair must be both set in the
 * matrix and handled in Convert, so the two have to change together.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/number_text.h"
#include "corelib/strings/strings.h"
#include "corelib/transform/transform_json.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/json_tree.h"

namespace tarvo::flow::providers {

using types::Duration;
using types::JSONString;
using types::Marker;
using types::MarkerSettings;
using types::TransformResponseMessage;
using types::ValueList;
using types::ValueMap;
using Json = nlohmann::json;
namespace sh = tarvo::types;

namespace {

// The enumerator's value doubles as its row index and its bit number in the matrix, so renumbering
// Kind moves both together.
constexpr std::size_t K(Kind k) { return static_cast<std::size_t>(k); }

// These range tests rest on the order of Kind: the integer kinds run without a gap from kInt8 to
// kUint64, and the two float kinds end the block at kFloat64. A kind inserted inside that block
// would be taken for a number.
bool IsNumberKind(Kind k) { return k >= Kind::kInt8 && k <= Kind::kFloat64; }
bool IsIntegerKind(Kind k) { return k >= Kind::kInt8 && k <= Kind::kUint64; }
bool IsFloatKind(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// The matrix: for each source kind of the table, the set of targets.
using Row = std::uint64_t;
// A row has 64 bits, so a kind numbered 64 or above has no bit and the shift would be undefined.
// ConversionAvailable therefore tests InTable on both types before it comes here.
constexpr Row Bit(Kind k) { return Row{1} << K(k); }

// The set of number kinds as one row, gathered by walking the same kInt8 to kFloat64 block that
// IsNumberKind tests.
Row Numbers() {
  Row r = 0;
  for (int k = static_cast<int>(Kind::kInt8); k <= static_cast<int>(Kind::kFloat64); ++k) {
    r |= Row{1} << k;
  }
  return r;
}

// Built by the lambda on the first call and constant afterwards; initialisation of a
// function-local static is thread-safe, so concurrent first calls see one finished table. A kind
// without an assignment below keeps an empty row and converts to nothing.
const std::array<Row, types::kTableKinds>& Matrix() {
  static const std::array<Row, types::kTableKinds> matrix = [] {
    std::array<Row, types::kTableKinds> m{};
    const Row numbers = Numbers();
    const Row any = Bit(Kind::kInterface);
    const Row text = Bit(Kind::kString) | Bit(Kind::kJSONString);
    Row all = 0;
    for (int k = 0; k < types::kTableKinds; ++k) {
      all |= Row{1} << k;
    }
    // Taken out of the full set so that the two rows that use it, JSON text and interface, do not
    // offer a payload value as a target; no other row names it either.
    all &= ~Bit(Kind::kPayloadValue);
    for (int k = static_cast<int>(Kind::kInt8); k <= static_cast<int>(Kind::kFloat64); ++k) {
      m[static_cast<std::size_t>(k)] = numbers | Bit(Kind::kBool) | text | Bit(Kind::kDuration) | any;
    }
    // Bool and duration do not reach each other: this row has no duration bit and the next one has
    // no bool bit, although both reach the numbers and the texts.
    m[K(Kind::kBool)] = numbers | Bit(Kind::kBool) | text | any;
    m[K(Kind::kDuration)] = numbers | Bit(Kind::kDuration) | text | any;
    // Plain text can become a scalar or a URI but no list, map or record; for those the source has
    // to be a JSONString, whose row below is the full set.
    m[K(Kind::kString)] = numbers | Bit(Kind::kBool) | text | Bit(Kind::kDuration) | Bit(Kind::kTarvoURI) | any;
    m[K(Kind::kJSONString)] = all;
    m[K(Kind::kInterface)] = all;
    m[K(Kind::kStringList)] = text | Bit(Kind::kStringList) | Bit(Kind::kAnyList) | any;
    // The record lists are reachable from a generic list only; a list of strings holds no records,
    // so the row above leaves them out.
    m[K(Kind::kAnyList)] = text | Bit(Kind::kStringList) | Bit(Kind::kAnyList) | Bit(Kind::kTelemetryMessageList) |
                           Bit(Kind::kCommandResponseList) | Bit(Kind::kCallableResponseList) |
                           Bit(Kind::kControlAckList) | Bit(Kind::kTransformList) | any;
    m[K(Kind::kStringMap)] = text | Bit(Kind::kStringMap) | Bit(Kind::kAnyMap) | any;
    // Only the generic map leads to a transform or a marker, since those need entries that are not
    // text, which a string map cannot hold.
    m[K(Kind::kAnyMap)] =
        text | Bit(Kind::kStringMap) | Bit(Kind::kAnyMap) | Bit(Kind::kTransform) | Bit(Kind::kMarker) | any;
    for (Kind k : {Kind::kTarvoURI, Kind::kTelemetryMessage, Kind::kCommandResponse, Kind::kCallableResponse,
                   Kind::kControlAck}) {
      m[K(k)] = text | Bit(k) | any;
    }
    // Turns into the generic list and back, but not straight into a list of another record type.
    for (Kind k : {Kind::kTelemetryMessageList, Kind::kCommandResponseList, Kind::kCallableResponseList,
                   Kind::kControlAckList, Kind::kTransformList}) {
      m[K(k)] = text | Bit(Kind::kAnyList) | Bit(k) | any;
    }
    for (Kind k : {Kind::kTransform, Kind::kMarker}) {
      m[K(k)] = text | Bit(Kind::kAnyMap) | Bit(k) | any;
    }
    m[K(Kind::kPayloadValue)] = 0;
    return m;
  }();
  return matrix;
}

// Tests valid() before asking for the kind. Kinds numbered from kTableKinds upwards have no matrix
// row, and indexing with one would run past the array.
bool InTable(const Type& t) { return t.valid() && static_cast<int>(t.kind()) < types::kTableKinds; }

std::unexpected<Error> NoConversion(const Value& value, const Type& target) {
  return Fail(Error(NoConversionText(value, target)));
}
// Same message as the overload above, with the reason the reader or parser gave attached as the
// cause.
std::unexpected<Error> NoConversion(const Value& value, const Type& target, Error cause) {
  return Fail(Error(NoConversionText(value, target), std::move(cause)));
}

// ---- numbers ----------------------------------------------------------

// A float to an integer type: the fraction dropped, saturated at the type's
// ends, NaN as 0.
template <class To>
To SaturatingFromFloat(double d) {
  // NaN has to go first: it compares false with both bounds below and would otherwise reach the
  // final cast, which is undefined for it.
  if (std::isnan(d)) {
    return 0;
  }
  // Truncating before the bounds are tested keeps values whose whole part still fits: -128.9
  // becomes -128 and is a valid int8, and -0.5 becomes zero for an unsigned type.
  d = std::trunc(d);
  constexpr double lo = static_cast<double>(std::numeric_limits<To>::min());  // exact: 0 or -2^n
  // The upper bound is exclusive because the largest 64-bit integers have no exact double. For
  // int64 the bound is 2^63, while max() itself would round up to 2^63 and let that value through
  // to an undefined cast. For uint8 the bound is 256, so 300.7 gives 255.
  const double hi_excl = std::ldexp(1.0, std::numeric_limits<To>::digits);   // 2^digits, exact
  if (d < lo) {
    return std::numeric_limits<To>::min();
  }
  if (d >= hi_excl) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(d);
}

// float64 to float32, rounding to nearest; beyond the single range an
// infinity of the same sign (a plain cast would be undefined there).
float NarrowToFloat(double d) {
  // Infinities and NaN skip this branch, as the plain cast carries them over. Only finite values
  // beyond the largest float need the rounding done by hand.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Half a unit in the last place above the largest float rounds up to
    // infinity (the largest float's mantissa is odd, so a tie goes up too).
    const double limit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
    // A value just above the largest float and below the limit still rounds down to it; from the
    // limit on it is an infinity, so 3.5e38 becomes +inf and -3.5e38 becomes -inf.
    const float big = std::fabs(d) >= limit ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

// A number detached from its source type, so that CastNumber needs one path per target and not one
// per pair. For an integer, i and u hold the same 64 bits and is_signed tells which reading is the
// true one. For a float only f is meaningful and i and u stay 0, so test is_float before using
// them.
struct Num {
  bool is_float = false;
  bool is_signed = false;
  std::int64_t i = 0;  // the integer as signed (two's complement pattern for uint64)
  std::uint64_t u = 0;
  double f = 0;
};

// Reads whatever arithmetic type the value stores. A value that stores no number comes back as the
// zero Num without an error, so the caller has to check the kind first.
Num NumberOf(const Value& v) {
  Num n;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Bool is an integral type in C++, so it needs this empty branch ahead of the integer one.
        // Convert builds the Num of a bool itself.
        if constexpr (std::is_same_v<T, bool>) {
        } else if constexpr (std::is_integral_v<T>) {
          n.is_signed = std::is_signed_v<T>;
          if constexpr (std::is_signed_v<T>) {
            n.i = x;
            // Going through int64 extends the sign over all 64 bits: an int8 of -1 gives a pattern
            // of 64 ones, from which the modular cast in CastNumber takes the right low bits for
            // each width.
            n.u = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
          } else {
            n.u = x;
            n.i = static_cast<std::int64_t>(static_cast<std::uint64_t>(x));
          }
          n.f = static_cast<double>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          n.is_float = true;
          n.f = static_cast<double>(x);
        }
      },
      v.storage());
  return n;
}

// Dispatches on the target type first and the source second. Floats saturate when they go to an
// integer, whereas integers wrap, so the two sources must not share a path.
template <class To>
To CastNumber(const Num& n) {
  if constexpr (std::is_same_v<To, float>) {
    if (n.is_float) {
      return NarrowToFloat(n.f);
    }
    // Cast straight from the 64-bit integer and not from n.f: that field has already been rounded
    // to a double, and a second rounding to float could land on a different neighbour.
    return n.is_signed ? static_cast<float>(n.i) : static_cast<float>(n.u);
  } else if constexpr (std::is_same_v<To, double>) {
    if (n.is_float) {
      return n.f;
    }
    return n.is_signed ? static_cast<double>(n.i) : static_cast<double>(n.u);
  } else {
    if (n.is_float) {
      return SaturatingFromFloat<To>(n.f);
    }
    // An int32 of 300 becomes the int8 44 (300 - 256), and -1 becomes the uint16 65535.
    return static_cast<To>(n.u);  // modular: keeps the low bits
  }
}

// Picks the C++ type that belongs to a number kind, since the stored type decides the kind of the
// resulting Value. Other kinds give an empty Value and no error; callers test IsNumberKind or
// IsIntegerKind beforehand.
Value NumberToKind(const Num& n, Kind k) {
  switch (k) {
    case Kind::kInt8:
      return Value::Of(CastNumber<std::int8_t>(n));
    case Kind::kInt16:
      return Value::Of(CastNumber<std::int16_t>(n));
    case Kind::kInt32:
      return Value::Of(CastNumber<std::int32_t>(n));
    case Kind::kInt64:
      return Value::Of(CastNumber<std::int64_t>(n));
    case Kind::kUint8:
      return Value::Of(CastNumber<std::uint8_t>(n));
    case Kind::kUint16:
      return Value::Of(CastNumber<std::uint16_t>(n));
    case Kind::kUint32:
      return Value::Of(CastNumber<std::uint32_t>(n));
    case Kind::kUint64:
      return Value::Of(CastNumber<std::uint64_t>(n));
    case Kind::kFloat32:
      return Value::Of(CastNumber<float>(n));
    case Kind::kFloat64:
      return Value::Of(CastNumber<double>(n));
    default:
      return Value();
  }
}

// Fills the same fields that NumberOf fills for a signed integer, so the result can go through the
// same casts.
Num IntNum(std::int64_t i) {
  Num n;
  n.is_signed = true;
  n.i = i;
  n.u = static_cast<std::uint64_t>(i);
  n.f = static_cast<double>(i);
  return n;
}

// Milliseconds to nanoseconds, wrapping around in 64 bits.
Duration MillisToDuration(std::uint64_t pattern) {
  // Multiplying as unsigned makes the overflow defined. Negative values still come out right in
  // two's complement: the pattern of -1 times 1'000'000 reads back as -1'000'000.
  return Duration(static_cast<std::int64_t>(pattern * std::uint64_t{1'000'000}));
}

// A bare number counts milliseconds here, so 1500 becomes 1.5 seconds. A float loses its fraction
// before scaling: 2.9 gives 2 ms, not 2.9 ms.
Duration NumberToDuration(const Num& n) {
  if (n.is_float) {
    return MillisToDuration(static_cast<std::uint64_t>(SaturatingFromFloat<std::int64_t>(n.f)));
  }
  return MillisToDuration(n.u);
}

// The sign flag matters at the top of uint64: the pattern of 18446744073709551615 would print as
// -1 if it were read through i.
std::string IntegerText(const Num& n) { return n.is_signed ? std::to_string(n.i) : std::to_string(n.u); }

// ---- text readers -------------------------------------------------------

template <class T>
Result<Value> ParseIntegerKind(std::string_view text) {
  // The target's width goes to the parser, which has to reject what does not fit, because the cast
  // after it does no checking of its own. The base passed is 0, unlike the fixed base 10 in
  // ParseBoolText.
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    auto v = strings::ParseInt(text, 0, bits);
    if (!v) {
      return Fail(v.error());
    }
    return Value::Of(static_cast<T>(*v));
  } else {
    auto v = strings::ParseUint(text, 0, bits);
    if (!v) {
      return Fail(v.error());
    }
    return Value::Of(static_cast<T>(*v));
  }
}

// Text that names a number out of range is meant to fail in the parser, whereas a number value of
// the same size wraps or saturates in CastNumber.
Result<Value> ParseNumberKind(std::string_view text, Kind k) {
  switch (k) {
    case Kind::kInt8:
      return ParseIntegerKind<std::int8_t>(text);
    case Kind::kInt16:
      return ParseIntegerKind<std::int16_t>(text);
    case Kind::kInt32:
      return ParseIntegerKind<std::int32_t>(text);
    case Kind::kInt64:
      return ParseIntegerKind<std::int64_t>(text);
    case Kind::kUint8:
      return ParseIntegerKind<std::uint8_t>(text);
    case Kind::kUint16:
      return ParseIntegerKind<std::uint16_t>(text);
    case Kind::kUint32:
      return ParseIntegerKind<std::uint32_t>(text);
    case Kind::kUint64:
      return ParseIntegerKind<std::uint64_t>(text);
    case Kind::kFloat32: {
      // Read at 32-bit precision from the start, so that the text is rounded once and the cast to
      // float below changes nothing.
      auto v = strings::ParseFloat(text, 32);
      if (!v) {
        return Fail(v.error());
      }
      return Value::Of(static_cast<float>(*v));
    }
    case Kind::kFloat64: {
      auto v = strings::ParseFloat(text, 64);
      if (!v) {
        return Fail(v.error());
      }
      return Value::Of(*v);
    }
    default:
      return Fail("not a number kind");
  }
}

// Boolean words, then a signed, an unsigned and a floating reading.
Result<bool> ParseBoolText(std::string_view s) {
  // The words are matched exactly as listed: a spelling such as "tRUE" is not among them, falls
  // through to the number readings and fails there.
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == w) {
      return true;
    }
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == w) {
      return false;
    }
  }
  if (auto i = strings::ParseInt(s, 10, 64)) {
    return *i != 0;
  }
  // Reached by whole numbers too large for int64, such as 18446744073709551615.
  if (auto u = strings::ParseUint(s, 10, 64)) {
    return *u != 0;
  }
  // Takes what is left, such as "0.5" (true) or "0.0" (false). Text that is no number either fails
  // with this last reader's error; the errors of the two integer readings are dropped.
  auto f = strings::ParseFloat(s, 64);
  if (!f) {
    return Fail(f.error());
  }
  return *f != 0;  // NaN is not zero
}

// ---- JSON readers -------------------------------------------------------

std::string JsonTypeName(const Json& j) {
  // Names the JSON kind for error messages. The number types of the library share the default
  // branch, though Unmarshal handles numbers before it asks here.
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Builds the mismatch error of the JSON readers. A number is shown with its digits, since the kind
// may be right and only the range or the fraction wrong; other kinds are only named.
Error Unmarshal(const Json& j, std::string_view type) {
  if (j.is_number()) {
    return Error(fmt::format("json: cannot unmarshal number {} into value of type {}", j.dump(), type));
  }
  return Error(fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(j), type));
}

// Sets the pattern for the readers below: JSON null succeeds and leaves out as it was, so a record
// field keeps its default, and out is written only once the value has been accepted. Callers must
// therefore pass an initialised variable.
Status ReadStr(const Json& j, std::string_view type, std::string& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_string()) {
    return Fail(Unmarshal(j, type));
  }
  out = j.get<std::string>();
  return {};
}

Status ReadBool(const Json& j, std::string_view type, bool& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_boolean()) {
    return Fail(Unmarshal(j, type));
  }
  out = j.get<bool>();
  return {};
}

Status ReadDouble(const Json& j, std::string_view type, double& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_number()) {
    return Fail(Unmarshal(j, type));
  }
  const double d = j.get<double>();
  if (!std::isfinite(d)) {
    return Fail(Unmarshal(j, type));
  }
  out = d;
  return {};
}

// An integer of type T: a JSON number without fraction or exponent in range.
template <class T>
Status ReadInt(const Json& j, std::string_view type, T& out) {
  if (j.is_null()) {
    return {};
  }
  // Has to come before the is_number_integer test, which is true for unsigned numbers as well.
  // Read as int64, a number above 2^63 - 1 would turn negative. With T = uint8, 255 passes and 256
  // is refused.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return Fail(Unmarshal(j, type));
    }
    out = static_cast<T>(u);
    return {};
  }
  if (j.is_number_integer()) {
    const auto i = j.get<std::int64_t>();
    // The sign is tested before the cast to unsigned, because -1 would turn into a huge positive
    // number there.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(Unmarshal(j, type));
      }
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return Fail(Unmarshal(j, type));
      }
    }
    out = static_cast<T>(i);
    return {};
  }
  // Floating-point numbers end here too, so 1.0 is refused for an integer although its value is
  // whole.
  return Fail(Unmarshal(j, type));
}

// Bytes travel in JSON as base64 text; a decoding error is passed on as it is and out stays
// untouched.
Status ReadBytes(const Json& j, std::string_view type, std::string& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_string()) {
    return Fail(Unmarshal(j, type));
  }
  auto bytes = strings::Base64Decode(j.get<std::string>());
  if (!bytes) {
    return Fail(bytes.error());
  }
  out = std::move(*bytes);
  return {};
}

Status ReadStringMap(const Json& j, std::string_view type, std::map<std::string, std::string>& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return Fail(Unmarshal(j, type));
  }
  // Collected in a local map and moved over at the end, so a bad entry leaves out unchanged and a
  // good object replaces the earlier content instead of merging with it. An entry that is null
  // becomes an empty string.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) {
    std::string s;
    if (Status st = ReadStr(v, "string", s); !st) {
      return st;
    }
    m[k] = std::move(s);
  }
  out = std::move(m);
  return {};
}

// Expects RFC 3339 text; a number is refused, not read as a timestamp.
Status ReadTime(const Json& j, std::string_view type, time::TimePoint& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_string()) {
    return Fail(Unmarshal(j, type));
  }
  auto t = transform::ParseRFC3339(j.get<std::string>());
  if (!t) {
    return Fail(t.error());
  }
  out = *t;
  return {};
}

// Calls each(key, value) for the object's members; a record's keys match
// without regard to letter case.
template <class F>
Status Members(const Json& j, std::string_view type, F each) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return Fail(Unmarshal(j, type));
  }
  // Stops at the first failing member, with the earlier ones already stored, so callers have to
  // drop the half-filled record on an error, as the ones below do. A JSON null calls each for
  // nothing and leaves the record at its defaults.
  for (const auto& [k, v] : j.items()) {
    if (Status s = each(std::string_view(k), v); !s) {
      return s;
    }
  }
  return {};
}

// Two spellings of one name both match. The library's default object iterates in sorted key order,
// so with "ID" and "id" in one object the lower-case one is read last and its value stays, unless
// it is null.
bool Key(std::string_view k, std::string_view name) { return strings::EqualFold(k, name); }

// Null clears the pointer here, unlike in the plain readers, because an absent rotation is a state
// of its own. An empty object {} gives a pointer to a default quaternion, with the missing
// components left at their defaults.
Status ReadQuaternion(const Json& j, std::shared_ptr<const transform::Quaternion>& out) {
  if (j.is_null()) {
    out = nullptr;
    return {};
  }
  transform::Quaternion q;
  Status s = Members(j, "Quaternion", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "x")) return ReadDouble(v, "float64", q.X);
    if (Key(k, "y")) return ReadDouble(v, "float64", q.Y);
    if (Key(k, "z")) return ReadDouble(v, "float64", q.Z);
    if (Key(k, "w")) return ReadDouble(v, "float64", q.W);
    return {};
  });
  if (!s) {
    return s;
  }
  out = std::make_shared<const transform::Quaternion>(q);
  return {};
}

// Follows ReadQuaternion: null means no vector, and out gets a new object only after the members
// have been read without an error.
Status ReadVector(const Json& j, std::shared_ptr<const transform::Vector3>& out) {
  if (j.is_null()) {
    out = nullptr;
    return {};
  }
  transform::Vector3 p;
  Status s = Members(j, "Vector3", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "x")) return ReadDouble(v, "float64", p.X);
    if (Key(k, "y")) return ReadDouble(v, "float64", p.Y);
    if (Key(k, "z")) return ReadDouble(v, "float64", p.Z);
    return {};
  });
  if (!s) {
    return s;
  }
  out = std::make_shared<const transform::Vector3>(p);
  return {};
}

Status ReadTransform(const Json& j, TransformResponseMessage& t) {
  return Members(j, "Transform", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "id")) return ReadStr(v, "string", t.ID);
    if (Key(k, "parent")) return ReadStr(v, "string", t.Parent);
    if (Key(k, "rot")) return ReadQuaternion(v, t.Rotation);
    if (Key(k, "tim")) return ReadInt(v, "int64", t.Timestamp);
    if (Key(k, "pos")) return ReadVector(v, t.Translation);
    return {};
  });
}

// A marker nests two further records. Unknown keys are skipped at each level, since the callbacks
// return success for names they do not know.
Status ReadMarker(const Json& j, Marker& m) {
  return Members(j, "Marker", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "transform")) return ReadTransform(v, m.Transform);
    if (Key(k, "id")) return ReadStr(v, "string", m.ID);
    if (Key(k, "settings")) {
      return Members(v, "MarkerSettings", [&](std::string_view sk, const Json& sv) -> Status {
        if (Key(sk, "color")) return ReadStr(sv, "string", m.Settings.Color);
        if (Key(sk, "shape")) return ReadStr(sv, "string", m.Settings.Shape);
        if (Key(sk, "label")) return ReadStr(sv, "string", m.Settings.Label);
        return {};
      });
    }
    return {};
  });
}

Status ReadAck(const Json& j, sh::ControlAck& a) {
  return Members(j, "ControlAck", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "TxID")) return ReadStr(v, "string", a.TxID);
    if (Key(k, "Message")) return ReadStr(v, "string", a.Message);
    if (Key(k, "Success")) return ReadBool(v, "bool", a.Success);
    if (Key(k, "Stage")) return ReadStr(v, "string", a.Stage);
    return {};
  });
}

Status ReadCommand(const Json& j, sh::CommandResponse& c) {
  return Members(j, "CommandResponse", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "Tx")) return ReadStr(v, "string", c.Tx);
    if (Key(k, "Status")) return ReadInt(v, "uint32", c.Status);
    if (Key(k, "Msg")) return ReadStr(v, "string", c.Msg);
    if (Key(k, "Payload")) return ReadBytes(v, "[]uint8", c.Payload);
    if (Key(k, "Meta")) return ReadStringMap(v, "map[string]string", c.Meta);
    return {};
  });
}

Status ReadCallable(const Json& j, sh::CallableResponse& c) {
  return Members(j, "CallableResponse", [&](std::string_view k, const Json& v) -> Status {
    if (Key(k, "Status")) {
      // ReadInt needs a plain integer, so the enum goes through a local variable. Starting that
      // from the current status keeps it when the member is null.
      std::uint32_t status = c.Status;
      if (Status s = ReadInt(v, "uint32", status); !s) {
        return s;
      }
      c.Status = static_cast<sh::CallableResultStatus>(status);
      return {};
    }
    if (Key(k, "Msg")) return ReadStr(v, "string", c.Msg);
    if (Key(k, "Payload")) return ReadBytes(v, "[]uint8", c.Payload);
    if (Key(k, "TxID")) return ReadStr(v, "string", c.TxID);
    if (Key(k, "Meta")) return ReadStringMap(v, "map[string]string", c.Meta);
    if (Key(k, "Created")) return ReadTime(v, "Time", c.Created);
    return {};
  });
}

// Reads a JSON array into a vector of records with the given reader. One bad element fails the
// whole list, while a null element becomes a default record, because the record readers accept
// null.
template <class T, class F>
Result<Value> ReadRecordList(const Json& j, std::string_view type, F read) {
  if (j.is_null()) {
    // A JSON null gives the typed nil of the list. Its kind is taken from an empty vector wrapped
    // in a Value, which spares a separate mapping from T to Kind.
    return Value::NilOf(Value::Of(std::vector<T>{}).type().kind());
  }
  if (!j.is_array()) {
    return Fail(Unmarshal(j, type));
  }
  std::vector<T> out;
  for (const auto& e : j) {
    T record;
    if (Status s = read(e, record); !s) {
      return Fail(s.error());
    }
    out.push_back(std::move(record));
  }
  return Value::Of(std::move(out));
}

// A telemetry message from its generic JSON object (a null gives the empty
// message): "meta" entries that hold text become the metadata, "payload"
// the payload value as decoded; "created" and "endpoints" are not read.
Result<sh::TelemetryMessagePtr> MessageFromJSON(const Json& j) {
  // The keys here are looked up with find and so must match in letter case, unlike the record keys
  // that go through Members.
  if (j.is_null()) {
    return sh::NewTelemetryMessage(nullptr);
  }
  if (!j.is_object()) {
    return Fail(Unmarshal(j, "map[string]interface {}"));
  }
  sh::Metadata meta;
  // A "meta" that is missing or is no object counts as empty and raises no error.
  if (auto it = j.find("meta"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) {
        meta[k] = v.get<std::string>();  // entries of other JSON types are left out
      }
    }
  }
  sh::PayloadPtr payload;
  // A missing or null "payload" leaves the pointer null, so the message is made without a payload;
  // it does not become a payload that holds a JSON null.
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
    payload = sh::NewValuePayload(sh::PayloadValue(*it));
  }
  return sh::NewTelemetryMessage(payload, std::move(meta));
}

// ---- the rows -------------------------------------------------------------

Result<Value> JSONText(const Value& value, const Type& target) {
  auto text = types::ToJSONText(value);
  if (!text) {
    return NoConversion(value, target, text.error());
  }
  return Value::Of(JSONString{std::move(*text)});
}

Result<Value> TextToTarvoURI(const Context& ctx, const Value& value, const Type& target, std::string_view text) {
  // The builder comes from the dependency registry of the context, so the same text can fail or
  // succeed depending on the ctx the caller passes. A missing builder is reported as a failed
  // conversion.
  auto builder = dependency::Get<sh::TarvoURIBuilder>(ctx);
  if (builder == nullptr) {
    return NoConversion(value, target, Error("no URI builder in the registry"));
  }
  auto uri = builder->FromCanonical(text);
  if (!uri) {
    return NoConversion(value, target, uri.error());
  }
  return Value::Of(uri->Copy());
}

// Parses the text once and then reads the tree strictly by the target kind: the number 1 does not
// become a string, nor the string "1" an integer. Null gives zero for numbers, false for bool,
// empty text for a string, nil for most lists and the maps, and a default record; only a duration
// refuses it.
Result<Value> FromJSONString(const Context& ctx, const Value& value, const std::string& text, const Type& target) {
  const Kind to = target.kind();
  auto tree = types::ParseJSONText(text);
  if (!tree) {
    return NoConversion(value, target, tree.error());
  }
  const Json& j = *tree;
  // Adds the conversion message around a reader's error, so the caller sees both the value with
  // its types and the exact JSON mismatch.
  auto fail = [&](Error cause) { return NoConversion(value, target, std::move(cause)); };
  if (IsIntegerKind(to)) {
    if (j.is_null()) {
      return NumberToKind(IntNum(0), to);
    }
    Status s;
    Value out;
    // The argument only carries the type: its zero picks T, which selects the range ReadInt checks
    // and the kind of the resulting Value. The status is looked at once, after the switch, and out
    // is dropped if the read failed.
    auto read = [&]<class T>(T zero) {
      T v = zero;
      s = ReadInt(j, target.name(), v);
      out = Value::Of(v);
    };
    switch (to) {
      case Kind::kInt8: read(std::int8_t{0}); break;
      case Kind::kInt16: read(std::int16_t{0}); break;
      case Kind::kInt32: read(std::int32_t{0}); break;
      case Kind::kInt64: read(std::int64_t{0}); break;
      case Kind::kUint8: read(std::uint8_t{0}); break;
      case Kind::kUint16: read(std::uint16_t{0}); break;
      case Kind::kUint32: read(std::uint32_t{0}); break;
      // Stands for kUint64, the one integer kind left, since IsIntegerKind has already shut out
      // the others.
      default: read(std::uint64_t{0}); break;
    }
    if (!s) {
      return fail(s.error());
    }
    return out;
  }
  switch (to) {
    case Kind::kFloat32:
    case Kind::kFloat64: {
      if (j.is_null()) {
        return to == Kind::kFloat32 ? Value::Of(0.0F) : Value::Of(0.0);
      }
      if (!j.is_number()) {
        return fail(Unmarshal(j, target.name()));
      }
      // The number's own text, read at the kind's precision (a double read
      // first and then narrowed could round twice).
      std::string_view literal = text;
      // The tree is a bare number, so the text can hold nothing besides the literal and the four
      // whitespace characters JSON allows; trimming those from both ends leaves exactly the
      // literal.
      while (!literal.empty() && (literal.front() == ' ' || literal.front() == '\t' || literal.front() == '\n' ||
                                  literal.front() == '\r')) {
        literal.remove_prefix(1);
      }
      while (!literal.empty() && (literal.back() == ' ' || literal.back() == '\t' || literal.back() == '\n' ||
                                  literal.back() == '\r')) {
        literal.remove_suffix(1);
      }
      auto v = strings::ParseFloat(literal, to == Kind::kFloat32 ? 32 : 64);
      if (!v) {
        return fail(Error(fmt::format("json: cannot unmarshal number {} into value of type {}", literal, target.name()),
                          v.error()));
      }
      return to == Kind::kFloat32 ? Value::Of(static_cast<float>(*v)) : Value::Of(*v);
    }
    case Kind::kBool: {
      bool b = false;
      if (Status s = ReadBool(j, "bool", b); !s) {
        return fail(s.error());
      }
      return Value::Of(b);
    }
    case Kind::kString: {
      std::string s;
      if (Status st = ReadStr(j, "string", s); !st) {
        return fail(st.error());
      }
      return Value::Of(std::move(s));
    }
    case Kind::kDuration: {
      if (j.is_number()) {
        // A JSON number counts nanoseconds.
        return Value::Of(Duration(SaturatingFromFloat<std::int64_t>(j.get<double>())));
      }
      // Text inside the JSON is tried as a whole count of nanoseconds first and as duration text
      // second, so "1500" is 1500 ns. A number Value of 1500, by contrast, becomes 1500 ms in
      // NumberToDuration.
      if (j.is_string()) {
        const auto s = j.get<std::string>();
        if (auto n = strings::ParseInt(s, 0, 64)) {
          return Value::Of(Duration(*n));
        }
        auto d = duration::Parse(s);
        if (!d) {
          return fail(d.error());
        }
        return Value::Of(*d);
      }
      // Null, booleans, arrays and objects land here; there is no reader's error to attach as a
      // cause.
      return NoConversion(value, target);
    }
    case Kind::kStringList: {
      if (j.is_null()) {
        return Value::NilOf(Kind::kStringList);
      }
      if (!j.is_array()) {
        return fail(Unmarshal(j, "[]string"));
      }
      types::StringList list;
      for (const auto& e : j) {
        std::string s;
        if (Status st = ReadStr(e, "string", s); !st) {
          return fail(st.error());
        }
        list.push_back(std::move(s));
      }
      return Value::StringListOf(std::move(list));
    }
    case Kind::kAnyList:
    case Kind::kAnyMap: {
      if (j.is_null()) {
        return Value::NilOf(to);
      }
      // GenericFromTree is not told the target, so the shape has to be compared first; otherwise
      // an array could come back where a map was asked for.
      if ((to == Kind::kAnyList && !j.is_array()) || (to == Kind::kAnyMap && !j.is_object())) {
        return fail(Unmarshal(j, target.name()));
      }
      auto generic = types::GenericFromTree(j);
      if (!generic) {
        return fail(generic.error());
      }
      return *generic;
    }
    case Kind::kStringMap: {
      if (j.is_null()) {
        return Value::NilOf(Kind::kStringMap);
      }
      types::StringMap m;
      if (Status s = ReadStringMap(j, "map[string]string", m); !s) {
        return fail(s.error());
      }
      return Value::StringMapOf(std::move(m));
    }
    case Kind::kTarvoURI: {
      // A JSON null passes ReadStr and leaves s empty, so the builder is then asked to parse an
      // empty text and its verdict decides.
      std::string s;
      if (Status st = ReadStr(j, "string", s); !st) {
        return fail(st.error());
      }
      return TextToTarvoURI(ctx, value, target, s);
    }
    case Kind::kTelemetryMessage: {
      auto m = MessageFromJSON(j);
      if (!m) {
        return fail(m.error());
      }
      return Value::Of(*m);
    }
    case Kind::kTelemetryMessageList: {
      std::vector<sh::TelemetryMessagePtr> list;
      // Null gives an empty list here, not the nil that the other list kinds return, and a null
      // element becomes an empty message.
      if (!j.is_null()) {
        if (!j.is_array()) {
          return fail(Unmarshal(j, "[]map[string]interface {}"));
        }
        for (const auto& e : j) {
          auto m = MessageFromJSON(e);
          if (!m) {
            return fail(m.error());
          }
          list.push_back(*m);
        }
      }
      return Value::Of(std::move(list));
    }
    case Kind::kCommandResponse: {
      sh::CommandResponse c;
      if (Status s = ReadCommand(j, c); !s) {
        return fail(s.error());
      }
      return Value::Of(std::move(c));
    }
    case Kind::kCallableResponse: {
      sh::CallableResponse c;
      if (Status s = ReadCallable(j, c); !s) {
        return fail(s.error());
      }
      return Value::Of(std::move(c));
    }
    case Kind::kControlAck: {
      sh::ControlAck a;
      if (Status s = ReadAck(j, a); !s) {
        return fail(s.error());
      }
      return Value::Of(std::move(a));
    }
    case Kind::kTransform: {
      TransformResponseMessage t;
      if (Status s = ReadTransform(j, t); !s) {
        return fail(s.error());
      }
      return Value::Of(std::move(t));
    }
    case Kind::kMarker: {
      Marker m;
      if (Status s = ReadMarker(j, m); !s) {
        return fail(s.error());
      }
      return Value::Of(std::move(m));
    }
    case Kind::kCommandResponseList: {
      auto v = ReadRecordList<sh::CommandResponse>(j, "[]CommandResponse", ReadCommand);
      return v ? v : fail(v.error());
    }
    case Kind::kCallableResponseList: {
      auto v = ReadRecordList<sh::CallableResponse>(j, "[]CallableResponse", ReadCallable);
      return v ? v : fail(v.error());
    }
    case Kind::kControlAckList: {
      auto v = ReadRecordList<sh::ControlAck>(j, "[]ControlAck", ReadAck);
      return v ? v : fail(v.error());
    }
    case Kind::kTransformList: {
      auto v = ReadRecordList<TransformResponseMessage>(j, "[]Transform", ReadTransform);
      return v ? v : fail(v.error());
    }
    default:
      return NoConversion(value, target);
  }
}

Error ElementError() { return Error("an element in array cannot be converted"); }

// Goes from generic to typed without converting: each element must already hold a record of type
// T, and a map with the right keys is refused. The first misfit fails the whole list. An empty
// input gives an empty typed list.
template <class T>
Result<Value> RecordListFromAny(const Value& value, const Type& target, const ValueList& items) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const Value& e : items) {
    if (!e.holds<std::shared_ptr<const T>>()) {
      return NoConversion(value, target, ElementError());
    }
    out.push_back(*e.get<std::shared_ptr<const T>>());
  }
  return Value::Of(std::move(out));
}

// The reverse direction cannot fail. A nil list, held as a null pointer, becomes an empty generic
// list, so the difference between nil and empty is lost here.
template <class T>
Value RecordListToAny(const std::shared_ptr<const std::vector<T>>& list) {
  ValueList out;
  if (list) {
    for (const auto& e : *list) {
      out.push_back(Value::Of(e));
    }
  }
  return Value::ListOf(std::move(out));
}

// "map[string]interface{}" to "Marker": typed entries only.
Result<Value> MapToMarker(const Value& value, const Type& target, const ValueMap& m) {
  auto id = m.find("id");
  auto tr = m.find("transform");
  auto st = m.find("settings");
  // The iterators are compared with end() before any of them is dereferenced, so the order inside
  // this condition matters. Further keys in the map are ignored.
  if (id == m.end() || tr == m.end() || st == m.end() || !id->second.holds<std::string>() ||
      !tr->second.holds<std::shared_ptr<const TransformResponseMessage>>()) {
    return NoConversion(value, target);
  }
  // Settings have no table kind of their own and travel as an opaque object tagged with a type; a
  // plain map of color, shape and label gives no match and the conversion fails.
  auto settings = st->second.opaque<MarkerSettings>(types::MarkerSettingsType());
  if (settings == nullptr) {
    return NoConversion(value, target);
  }
  Marker marker;
  marker.ID = id->second.get<std::string>();
  marker.Transform = *tr->second.get<std::shared_ptr<const TransformResponseMessage>>();
  marker.Settings = *settings;
  return Value::Of(std::move(marker));
}

Result<Value> MapToTransform(const Value& value, const Type& target, const ValueMap& m) {
  auto id = m.find("id");
  auto rot = m.find("rot");
  auto parent = m.find("parent");
  auto pos = m.find("pos");
  auto tim = m.find("tim");
  if (id == m.end() || rot == m.end() || parent == m.end() || pos == m.end() || tim == m.end() ||
      !id->second.holds<std::string>() || !parent->second.holds<std::string>() ||
      !tim->second.holds<std::int64_t>()) {
    return NoConversion(value, target);
  }
  auto q = rot->second.opaque<transform::Quaternion>(types::QuaternionRefType());
  auto p = pos->second.opaque<transform::Vector3>(types::Vector3RefType());
  // Rotation and position must both be present as opaque objects; one that is null or of another
  // type fails the conversion. The result shares the two objects with the map and does not copy
  // them.
  if (q == nullptr || p == nullptr) {
    return NoConversion(value, target);
  }
  TransformResponseMessage t;
  t.ID = id->second.get<std::string>();
  t.Parent = parent->second.get<std::string>();
  t.Rotation = q;
  t.Translation = p;
  t.Timestamp = tim->second.get<std::int64_t>();
  return Value::Of(std::move(t));
}

Value TransformToMap(const TransformResponseMessage& t) {
  ValueMap m;
  m["id"] = Value::Of(t.ID);
  m["parent"] = Value::Of(t.Parent);
  m["rot"] = Value::OfOpaque(types::QuaternionRefType(), t.Rotation);
  m["time"] = Value::Of(t.Timestamp);
  m["pos"] = Value::OfOpaque(types::Vector3RefType(), t.Translation);
  return Value::MapOf(std::move(m));
}

// Expects a pair that ConvertValueToSignatureType has let through: both kinds in the table, the
// pair set in the matrix, the types not equal. The blocks run from number-like sources over the
// two texts to the structured kinds, and a pair that no block handles falls to the error at the
// end.
Result<Value> Convert(const Context& ctx, const Value& value, const Type& target) {
  const Kind from = value.type().kind();
  const Kind to = target.kind();
  const auto& v = value.storage();

  if (IsNumberKind(from) || from == Kind::kBool || from == Kind::kDuration) {
    Num n;
    if (from == Kind::kBool) {
      n = IntNum(value.get<bool>() ? 1 : 0);
      // Marks the 0 or 1 as a float so that CastNumber takes its floating path for float targets.
      if (IsFloatKind(to)) {
        n.is_float = true;
        n.f = value.get<bool>() ? 1.0 : 0.0;
      }
    } else if (from == Kind::kDuration) {
      // Counts whole milliseconds and drops the rest toward zero, also for float targets:
      // 1'999'999 ns gives 1 and -1'500'000 ns gives -1. This mirrors NumberToDuration, so a trip
      // through a number loses whatever is below a millisecond.
      n = IntNum(value.get<Duration>().count() / 1'000'000);
    } else {
      n = NumberOf(value);
    }
    if (IsNumberKind(to)) {
      return NumberToKind(n, to);
    }
    switch (to) {
      case Kind::kBool:
        // For integers u holds the full bit pattern, which is zero exactly when the number is,
        // whatever its sign. For floats NaN differs from zero and so gives true, as it does in
        // ParseBoolText.
        return Value::Of(n.is_float ? n.f != 0 : n.u != 0);
      case Kind::kDuration:
        return Value::Of(NumberToDuration(n));
      case Kind::kString:
        if (from == Kind::kBool) {
          return Value::Of(std::string(value.get<bool>() ? "true" : "false"));
        }
        // Formats the original duration, not the Num, so the text keeps the part below a
        // millisecond.
        if (from == Kind::kDuration) {
          return Value::Of(duration::Format(value.get<Duration>()));
        }
        // The flag tells the formatter that n.f was widened from a float. Without it, 0.1F could
        // show the extra digits of its double form, 0.10000000149.
        return Value::Of(n.is_float ? types::FormatFloatPlain(n.f, from == Kind::kFloat32) : IntegerText(n));
      case Kind::kJSONString:
        return JSONText(value, target);
      default:
        return NoConversion(value, target);
    }
  }

  switch (from) {
    case Kind::kString: {
      const auto& s = value.get<std::string>();
      if (IsNumberKind(to)) {
        // The parser's error becomes the cause, so the caller learns why this text is no number of
        // the requested kind.
        auto r = ParseNumberKind(s, to);
        return r ? r : NoConversion(value, target, r.error());
      }
      switch (to) {
        case Kind::kBool: {
          auto b = ParseBoolText(s);
          if (!b) {
            return NoConversion(value, target, b.error());
          }
          return Value::Of(*b);
        }
        case Kind::kDuration: {
          // Only duration text is tried here, with no attempt at a bare count first, unlike for
          // text inside a JSONString.
          auto d = duration::Parse(s);
          if (!d) {
            return NoConversion(value, target, d.error());
          }
          return Value::Of(*d);
        }
        case Kind::kJSONString:
          return JSONText(value, target);
        case Kind::kTarvoURI:
          return TextToTarvoURI(ctx, value, target, s);
        default:
          return NoConversion(value, target);
      }
    }
    case Kind::kJSONString:
      return FromJSONString(ctx, value, value.get<JSONString>().text, target);
    default:
      break;
  }

  // Every structured value has its default text and its JSON text.
  if (to == Kind::kJSONString) {
    return JSONText(value, target);
  }
  if (to == Kind::kString) {
    // A command response stands for its payload, so its text is the raw payload bytes and not a
    // rendering of the record. This has to come before the general default text below.
    if (from == Kind::kCommandResponse) {
      return Value::Of(value.get<std::shared_ptr<const sh::CommandResponse>>()->Payload);
    }
    // The canonical form is what TextToTarvoURI hands to the builder, so the text can be turned
    // back into a URI.
    if (from == Kind::kTarvoURI) {
      return Value::Of(value.get<std::shared_ptr<const sh::TarvoURI>>()->ToCanonical());
    }
    return Value::Of(types::DefaultText(value));
  }

  switch (from) {
    case Kind::kStringList:
      if (to == Kind::kAnyList) {
        ValueList out;
        // The pointer is null for a nil list, which then becomes an empty generic list.
        if (const auto& list = std::get<std::shared_ptr<const types::StringList>>(v)) {
          for (const auto& s : *list) {
            out.push_back(Value::Of(s));
          }
        }
        return Value::ListOf(std::move(out));
      }
      break;
    case Kind::kAnyList: {
      const auto& list = std::get<std::shared_ptr<const ValueList>>(v);
      const ValueList empty;
      const ValueList& items = list ? *list : empty;
      switch (to) {
        case Kind::kStringList: {
          types::StringList out;
          for (const Value& e : items) {
            // Text elements are taken unchanged and others get their default text, so this
            // direction does not fail on mixed lists: 5 next to "a" gives two strings.
            out.push_back(e.holds<std::string>() ? e.get<std::string>() : types::DefaultText(e));
          }
          return Value::StringListOf(std::move(out));
        }
        case Kind::kCommandResponseList:
          return RecordListFromAny<sh::CommandResponse>(value, target, items);
        case Kind::kCallableResponseList:
          return RecordListFromAny<sh::CallableResponse>(value, target, items);
        case Kind::kControlAckList:
          return RecordListFromAny<sh::ControlAck>(value, target, items);
        case Kind::kTransformList:
          return RecordListFromAny<TransformResponseMessage>(value, target, items);
        case Kind::kTelemetryMessageList: {
          std::vector<sh::TelemetryMessagePtr> out;
          for (const Value& e : items) {
            // Messages are recognised through message() and not through a stored record type,
            // which is why this case does not use RecordListFromAny.
            if (e.message() == nullptr) {
              return NoConversion(value, target, ElementError());
            }
            out.push_back(e.message());
          }
          return Value::Of(std::move(out));
        }
        default:
          break;
      }
      break;
    }
    case Kind::kStringMap:
      if (to == Kind::kAnyMap) {
        ValueMap out;
        if (const auto& m = std::get<std::shared_ptr<const types::StringMap>>(v)) {
          for (const auto& [k, s] : *m) {
            out[k] = Value::Of(s);
          }
        }
        return Value::MapOf(std::move(out));
      }
      break;
    case Kind::kAnyMap: {
      const auto& m = std::get<std::shared_ptr<const ValueMap>>(v);
      // Serves a nil map as the empty one. For a marker or a transform this leads to an ordinary
      // conversion error, since the required keys are then missing.
      const ValueMap empty;
      const ValueMap& entries = m ? *m : empty;
      if (to == Kind::kStringMap) {
        types::StringMap out;
        for (const auto& [k, e] : entries) {
          // The same rule as for list elements: text stays as it is, anything else is rendered as
          // its default text.
          out[k] = e.holds<std::string>() ? e.get<std::string>() : types::DefaultText(e);
        }
        return Value::StringMapOf(std::move(out));
      }
      if (to == Kind::kMarker) {
        return MapToMarker(value, target, entries);
      }
      if (to == Kind::kTransform) {
        return MapToTransform(value, target, entries);
      }
      break;
    }
    case Kind::kTelemetryMessageList:
      if (to == Kind::kAnyList) {
        ValueList out;
        // Written out because the elements are message pointers, which are put into the list as
        // they are; a nil list again gives an empty one.
        if (const auto& list = std::get<std::shared_ptr<const std::vector<sh::TelemetryMessagePtr>>>(v)) {
          for (const auto& msg : *list) {
            out.push_back(Value::Of(msg));
          }
        }
        return Value::ListOf(std::move(out));
      }
      break;
    case Kind::kCommandResponseList:
      if (to == Kind::kAnyList) {
        return RecordListToAny(std::get<std::shared_ptr<const std::vector<sh::CommandResponse>>>(v));
      }
      break;
    case Kind::kCallableResponseList:
      if (to == Kind::kAnyList) {
        return RecordListToAny(std::get<std::shared_ptr<const std::vector<sh::CallableResponse>>>(v));
      }
      break;
    case Kind::kControlAckList:
      if (to == Kind::kAnyList) {
        return RecordListToAny(std::get<std::shared_ptr<const std::vector<sh::ControlAck>>>(v));
      }
      break;
    case Kind::kTransformList:
      if (to == Kind::kAnyList) {
        return RecordListToAny(std::get<std::shared_ptr<const std::vector<TransformResponseMessage>>>(v));
      }
      break;
    case Kind::kTransform:
      if (to == Kind::kAnyMap) {
        return TransformToMap(*value.get<std::shared_ptr<const TransformResponseMessage>>());
      }
      break;
    case Kind::kMarker:
      if (to == Kind::kAnyMap) {
        const auto& marker = *value.get<std::shared_ptr<const Marker>>();
        // Uses the keys and the opaque settings type that MapToMarker looks for, so a marker
        // survives the way to a map and back. Changing a key here means changing it there.
        ValueMap m;
        m["transform"] = Value::Of(marker.Transform);
        m["settings"] = Value::OfOpaque(types::MarkerSettingsType(), std::make_shared<const MarkerSettings>(marker.Settings));
        m["id"] = Value::Of(marker.ID);
        return Value::MapOf(std::move(m));
      }
      break;
    default:
      break;
  }
  // Also catches the pairs that break out of a case above, so a bit set in the matrix without code
  // in this function ends as an error and not as a wrong value.
  return NoConversion(value, target);
}

}  // namespace

// Maps the type names to the table kinds. The transparent comparator lets KindByName search with a
// string_view without building a string.
const std::map<std::string, Type, std::less<>>& KindTypesMapping() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, Type, std::less<>>();  // read until the process ends
    for (int k = 0; k < types::kTableKinds; ++k) {
      const Type t = Type::Of(static_cast<Kind>(k));
      (*m)[std::string(t.name())] = t;
    }
    return m;
  }();
  return *table;
}

// An unknown name yields a default Type and no error, so the caller has to check the result before
// relying on it.
Type KindByName(std::string_view name) {
  const auto& table = KindTypesMapping();
  auto it = table.find(name);
  return it == table.end() ? Type() : it->second;
}

bool IsNumber(const Type& type) { return type.valid() && IsNumberKind(type.kind()); }

bool IsString(const Type& type) { return type.valid() && type.kind() == Kind::kString; }

// Says whether the kinds may be paired, not whether a given value will convert: string to int8 is
// available, yet the text "abc" still fails. Types outside the table give false in either
// position, even where the target is the interface kind.
bool ConversionAvailable(const Type& from, const Type& to) {
  if (!InTable(from) || !InTable(to)) {
    return false;
  }
  return (Matrix()[K(from.kind())] & Bit(to.kind())) != 0;
}

// The message carries the whole default text of the value, so its length grows with the value.
std::string NoConversionText(const Value& value, const Type& target) {
  return fmt::format("convert; no conversion found for input value ({}) with src type ({}) to dst type ({})",
                     types::DefaultText(value), value.type().name(), target.name());
}

// The order of the checks decides the outcome. Absent values and invalid targets fail first, then
// the shortcuts return the value unchanged, and only what is left is looked up in the matrix.
Result<Value> ConvertValueToSignatureType(const Context& ctx, const Value& value, const Type& target) {
  if (value.absent() || !target.valid()) {
    return NoConversion(value, target);
  }
  // Stands before the equality shortcut on purpose of the result: a value that already has this
  // kind is refused as well, in line with its empty matrix row.
  if (target.kind() == Kind::kPayloadValue) {
    return NoConversion(value, target);
  }
  // An interface target accepts any value that is present and leaves its own type on it; nothing
  // is wrapped or copied into another form.
  if (target.kind() == Kind::kInterface || value.type() == target) {
    return value;
  }
  const Type own = value.type();
  if (!InTable(own)) {
    return NoConversion(value, target);  // other types convert to "interface{}" only
  }
  // A value that carries a message may have a type that is not equal to the target; it is passed
  // on as it is, before the matrix could refuse the pair.
  if (target.kind() == Kind::kTelemetryMessage && value.message() != nullptr) {
    return value;
  }
  if (!ConversionAvailable(own, target)) {
    return NoConversion(value, target);
  }
  return Convert(ctx, value, target);
}

}  // namespace tarvo::flow::providers

// JSON trees of the transform records, for writers that embed them in larger
// documents (the frame tree's document, the ROS message records).
//
// Trees are ordered (nlohmann::ordered_json) because these documents list
// their members in a fixed order rather than sorted. WriteOrderedJSON turns
// such a tree into compact text with the canonical writer's strings and
// numbers; it is the one writer of these documents.
//
// Readers follow one set of rules: a missing member or a null value leaves
// the field at its zero value (or absent), unknown members are ignored, and a
// value of the wrong kind fails with "cannot unmarshal <kind> into <field> of
// type <type>".
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "corelib/transform/transform.h"

namespace tarvo::transform {

nlohmann::ordered_json ToJSON(const Vector3& v);
nlohmann::ordered_json ToJSON(const Vector4& v);
nlohmann::ordered_json ToJSON(const Quaternion& q);
nlohmann::ordered_json ToJSON(const EulerAngles& e);
// The list of 16 numbers in row-major order.
nlohmann::ordered_json ToJSON(const Matrix4& m);
// The frame transform JSON object {"tim", "id", "parent", "rot", "pos"}.
nlohmann::ordered_json ToJSON(const Transform& t);

Result<Vector3> Vector3FromJSONValue(const nlohmann::json& j);
Result<Vector4> Vector4FromJSONValue(const nlohmann::json& j);
Result<Quaternion> QuaternionFromJSONValue(const nlohmann::json& j);
Result<EulerAngles> EulerAnglesFromJSONValue(const nlohmann::json& j);
Result<Matrix4> Matrix4FromJSONValue(const nlohmann::json& j);
Result<Transform> TransformFromJSONValue(const nlohmann::json& j);

// Compact text of the tree: members in the tree's order, strings and numbers
// as the canonical JSON writer writes them (shortest round-trip numbers).
// Fails for NaN, infinities and binary values.
Result<std::string> WriteOrderedJSON(const nlohmann::ordered_json& j);

// Parses text into a tree; a syntax error fails with the parser's message.
Result<nlohmann::json> ParseJSON(std::string_view text);

// RFC 3339 date-time text ("2024-01-02T03:04:05.123Z", "...+05:30") as a time
// point. "0001-01-01T00:00:00Z" (in any offset), the zero stamp that the
// records write for the zero TimePoint, reads as the zero TimePoint; other
// times outside TimePoint's range fail.
Result<TimePoint> ParseRFC3339(std::string_view text);

namespace internal {
// Field readers for the record readers here and in other libraries: each
// leaves `out` alone for a null value and fails with the "cannot unmarshal"
// text for a value of the wrong kind or out of the type's range.
Status ReadDouble(const nlohmann::json& j, std::string_view field, double& out);
Status ReadFloat(const nlohmann::json& j, std::string_view field, float& out);
Status ReadString(const nlohmann::json& j, std::string_view field, std::string& out);
Status ReadBool(const nlohmann::json& j, std::string_view field, bool& out);
// Integers of up to 64 bits; a number with a fraction or outside
// [min, max] fails, naming the type.
Status ReadInt64(const nlohmann::json& j, std::string_view field, std::int64_t min, std::int64_t max,
                 std::string_view type, std::int64_t& out);
Status ReadUint64(const nlohmann::json& j, std::string_view field, std::uint64_t max, std::string_view type,
                  std::uint64_t& out);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status ReadInteger(const nlohmann::json& j, std::string_view field, T& out) {
  static constexpr const char* kNames[2][4] = {{"uint8", "uint16", "uint32", "uint64"},
                                               {"int8", "int16", "int32", "int64"}};
  constexpr int kSize = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = out;
    auto s = ReadInt64(j, field, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kNames[1][kSize], v);
    if (s) out = static_cast<T>(v);
    return s;
  } else {
    std::uint64_t v = out;
    auto s = ReadUint64(j, field, std::numeric_limits<T>::max(), kNames[0][kSize], v);
    if (s) out = static_cast<T>(v);
    return s;
  }
}

// The "cannot unmarshal" error for j read into field as type.
Error TypeError(const nlohmann::json& j, std::string_view field, std::string_view type);
// The member of an object, or null when j is no object or lacks it.
const nlohmann::json& Member(const nlohmann::json& j, std::string_view key);
// A float as the double its shortest decimal text denotes, so that writing
// it gives that short text (0.1f is written 0.1, not 0.10000000149011612).
double FloatToJSONNumber(float f);
}  // namespace internal

}  // namespace tarvo::transform

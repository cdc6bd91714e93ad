// The float values of dynamic messages: every float32 field holds a
// JsonFloat32 and every float64 field a JsonFloat64, never a bare float, so
// that their texts survive not-a-number and the infinities.
#pragma once

#include <string>

namespace tarvo::ros {

struct JsonFloat32 {
  float F = 0;

  // Fixed-point with five decimals ("1.50000"); "NaN", "+Inf", "-Inf".
  std::string String() const;
  // The JSON text of the value: the shortest digits that read back as the
  // same 32-bit float, as ECMAScript writes numbers (1000000, 1e-7,
  // 1e+21); the JSON strings "nan", "+inf" and "-inf" for the others.
  std::string MarshalJSON() const;

  bool operator==(const JsonFloat32&) const = default;
};

struct JsonFloat64 {
  double F = 0;

  // As JsonFloat32's, at 64 bits.
  std::string String() const;
  std::string MarshalJSON() const;

  bool operator==(const JsonFloat64&) const = default;
};

}  // namespace tarvo::ros

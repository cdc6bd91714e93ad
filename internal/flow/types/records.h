// The records that flows log and convert: the 3D transform message of the
// conversion component and the visual marker a flow draws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/transform/transform.h"

namespace tarvo::flow::types {

// One stamped transform between two frames. JSON keys, in this order: "id",
// "parent", "rot" ({"x","y","z","w"} or null), "tim" (Unix time in
// nanoseconds, a signed 64-bit integer), "pos" ({"x","y","z"} or null).
struct TransformResponseMessage {
  std::string ID;
  std::string Parent;
  std::shared_ptr<const transform::Quaternion> Rotation;  // may be absent
  std::int64_t Timestamp = 0;
  std::shared_ptr<const transform::Vector3> Translation;  // may be absent
};
bool operator==(const TransformResponseMessage& a, const TransformResponseMessage& b);

// JSON {"color", "shape", "label"}.
struct MarkerSettings {
  std::string Color;
  std::string Shape;
  std::string Label;
  bool operator==(const MarkerSettings&) const = default;
};

// JSON {"transform", "settings", "id"}.
struct Marker {
  TransformResponseMessage Transform;
  MarkerSettings Settings;
  std::string ID;
  bool operator==(const Marker&) const = default;
};

}  // namespace tarvo::flow::types

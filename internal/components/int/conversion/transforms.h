// The preset conversions of the "conversion" component: ROS tf messages,
// the Spot robot's odometry and kinematic state, and the static transforms
// of a rule, each turned into the 3D transform records it publishes. Every
// function appends what it converts to out, one output per frame, and
// returns the error lines of what it skipped (the handler logs them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/error.h"
#include "internal/flow/types/records.h"

namespace tarvo::kinds::conversion {

using Transform = flow::types::TransformResponseMessage;

// One transform to publish on the topic of its frame id.
struct TransformOutput {
  Transform transform;
  std::optional<types::Metadata> meta;  // none: published without metadata
};

// A skipped message or element: the handler's error line and its cause.
struct Skipped {
  std::string line;
  Error error;
};

// Unix nanoseconds of seconds and nanoseconds, nanoseconds outside 0 to
// 999,999,999 carried into the seconds; fails when the sum leaves the signed
// 64-bit range.
Result<std::int64_t> UnixNanos(std::int64_t seconds, std::int64_t nanos);

// The frame's id and its parent with the prefix; an empty parent stays
// empty unless prefix_empty_parent.
void Prefix(Transform& t, const std::string& prefix, bool prefix_empty_parent = false);

// The JSON text of a transform, keys in the record's order.
Result<std::string> TransformJSON(const Transform& t);

// A ROS tf message ({"transforms": [...]}, JSON text): every transform that
// has a header, a stamp and a transform, with metadata meta less "ros.type".
std::vector<Skipped> ConvertROS(std::string_view text, const std::string& prefix, const types::Metadata& meta,
                                std::vector<TransformOutput>& out);

// A Spot odometry message (JSON text) as the frame name ("ros_odom",
// "ros_vision"), with metadata meta.
std::vector<Skipped> ConvertSpotOdometry(std::string_view text, const std::string& name, const std::string& prefix,
                                         const types::Metadata& meta, std::vector<TransformOutput>& out);

// A Spot kinematic state (JSON text): every edge of its transforms snapshot
// without metadata, then the static frames with metadata meta, all at the
// acquisition time.
std::vector<Skipped> ConvertSpotKinematics(std::string_view text, const std::string& prefix,
                                           const types::Metadata& meta, std::vector<TransformOutput>& out);

// A static_transforms rule's "transforms" setting, stamped now (Unix
// nanoseconds); stops at the first element that is not a transform.
std::vector<Skipped> ConvertStatic(const nlohmann::json& settings, const std::string& prefix, std::int64_t now,
                                   std::vector<TransformOutput>& out);

}  // namespace tarvo::kinds::conversion

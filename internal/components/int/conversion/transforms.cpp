/*
 * Converts ROS transform messages, Spot odometry, Spot kinematic states and configured static
 * lists into flow transforms. Each converter parses its input, brings the time to Unix
 * nanoseconds, puts the rule's prefix on the frame names and appends to the caller's vector. What
 * could not be converted comes back as Skipped entries, a log line with its error, so an empty
 * result means that nothing was left out. The converters differ in how much one fault costs: ROS
 * drops the single transform, a kinematic state is dropped whole, and a static list stops at the
 * faulty item.
 */
#include "internal/components/int/conversion/transforms.h"

#include <memory>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/value.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::kinds::conversion {

namespace {

using nlohmann::json;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The frames added to every kinematic state.
struct StaticFrame {
  const char* id;
  const char* parent;
  transform::Quaternion rot;
  transform::Vector3 pos;
};
// "fl-h" has the identity rotation, w being the last component, and no offset, so it coincides
// with "body". With the prefix "s/" it goes out as "s/fl-h" under "s/body".
const StaticFrame kStaticFrames[] = {{"fl-h", "body", {0, 0, 0, 1}, {0, 0, 0}}};

// JSON readers of the records' parts: a missing member (or null) leaves the
// zero value, a member of another kind fails.
Status ReadNumber(const json& object, const char* key, double& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_number()) {
    return Fail("'{}' is not a number", key);
  }
  out = it->get<double>();
  return Ok();
}

Status ReadInteger(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
  // conversion, so it is refused. A number written with a fraction, even 1.0, is not an integer
  // here.
  if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX)) {
    out = it->get<std::int64_t>();
    return Ok();
  }
  return Fail("'{}' is not a signed 64-bit integer", key);
}

Status ReadText(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Fail("'{}' is not a string", key);
  }
  out = it->get<std::string>();
  return Ok();
}

// The member as an object; null when it is missing or null.
Result<const json*> ReadObject(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return static_cast<const json*>(nullptr);
  }
  if (!it->is_object()) {
    return Fail("'{}' is not an object", key);
  }
  return &*it;
}

// A missing rotation leaves the pointer null, which is different from an empty object: that one
// still yields a quaternion. On a failure in any component the output is not touched.
Status ReadRotation(const json& object, const char* key, std::shared_ptr<const transform::Quaternion>& out) {
  auto member = ReadObject(object, key);
  if (!member) {
    return Fail(member.error());
  }
  if (*member == nullptr) {
    return Ok();
  }
  transform::Quaternion q;
  // Each JSON name is paired with the address of its field in q, so one loop fills all four and
  // the first bad component gives the error.
  for (auto [name, field] : {std::pair{"x", &q.X}, std::pair{"y", &q.Y}, std::pair{"z", &q.Z}, std::pair{"w", &q.W}}) {
    if (Status s = ReadNumber(**member, name, *field); !s) {
      return s;
    }
  }
  out = std::make_shared<const transform::Quaternion>(q);
  return Ok();
}

// Follows the same rules as ReadRotation: null for a missing position, and the output is set only
// once all three components are read.
Status ReadPosition(const json& object, const char* key, std::shared_ptr<const transform::Vector3>& out) {
  auto member = ReadObject(object, key);
  if (!member) {
    return Fail(member.error());
  }
  if (*member == nullptr) {
    return Ok();
  }
  transform::Vector3 v;
  for (auto [name, field] : {std::pair{"x", &v.X}, std::pair{"y", &v.Y}, std::pair{"z", &v.Z}}) {
    if (Status s = ReadNumber(**member, name, *field); !s) {
      return s;
    }
  }
  out = std::make_shared<const transform::Vector3>(v);
  return Ok();
}

// A kinematic state's edge: the parent's name, then the child's pose in it.
Status ReadEdge(const json& edge, Transform& t) {
  if (Status s = ReadText(edge, "parent_frame_name", t.Parent); !s) {
    return s;
  }
  auto tform = ReadObject(edge, "parent_tform_child");
  if (!tform) {
    return Fail(tform.error());
  }
  // An edge without a pose is valid and keeps just its parent's name; translation and rotation
  // stay null.
  if (*tform == nullptr) {
    return Ok();
  }
  if (Status s = ReadPosition(**tform, "position", t.Translation); !s) {
    return s;
  }
  return ReadRotation(**tform, "rotation", t.Rotation);
}

// A transform record's members; its "tim" must be an integer, but is not
// kept (the caller stamps the transform).
Status ReadTransform(const json& object, Transform& t) {
  std::int64_t tim = 0;
  if (Status s = ReadText(object, "id", t.ID); !s) {
    return s;
  }
  if (Status s = ReadText(object, "parent", t.Parent); !s) {
    return s;
  }
  if (Status s = ReadRotation(object, "rot", t.Rotation); !s) {
    return s;
  }
  if (Status s = ReadInteger(object, "tim", tim); !s) {
    return s;
  }
  return ReadPosition(object, "pos", t.Translation);
}

}  // namespace

// Nanoseconds outside 0 to 999'999'999 are carried into the seconds. For 5 s and -1 ns the
// division gives carry 0 and rest -1, which become -1 and 999'999'999; the result is 4 s and
// 999'999'999 ns, or 4'999'999'999.
Result<std::int64_t> UnixNanos(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t carry = nanos / kNanosPerSecond;
  std::int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  std::int64_t s = 0;
  std::int64_t out = 0;
  // Each step runs only if the one before it fitted into 64 bits, so a stamp too far from 1970
  // becomes an error and not a wrapped time.
  if (__builtin_add_overflow(seconds, carry, &s) || __builtin_mul_overflow(s, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, rest, &out)) {
    return Fail("time stamp {} s {} ns is out of range", seconds, nanos);
  }
  return out;
}

// With the prefix "s/", the id "body" becomes "s/body", while an empty parent stays empty and so
// still marks a root. With prefix_empty_parent set, the empty parent becomes "s/". Call it once
// per transform, since a second call would add the prefix again.
void Prefix(Transform& t, const std::string& prefix, bool prefix_empty_parent) {
  t.ID = prefix + t.ID;
  if (!t.Parent.empty() || prefix_empty_parent) {
    t.Parent = prefix + t.Parent;
  }
}

Result<std::string> TransformJSON(const Transform& t) { return flow::types::ToJSONText(flow::types::Value::Of(t)); }

// Text that does not parse gives one Skipped and no output. After that each transform stands
// alone: a faulty one is reported and the loop goes on, so the result can hold both outputs and
// errors.
std::vector<Skipped> ConvertROS(std::string_view text, const std::string& prefix, const types::Metadata& meta,
                                std::vector<TransformOutput>& out) {
  constexpr const char* kLine = "error unmarshalling ros transforms";
  auto message = ros_types::UnmarshalJSON<ros_types::TransformsMessage>(text);
  if (!message) {
    return {{kLine, message.error()}};
  }
  std::vector<Skipped> skipped;
  types::Metadata copy = meta;
  // The outputs carry the message's metadata without this key; erasing it from a copy leaves the
  // caller's metadata as it was.
  copy.erase("ros.type");
  // A message without a list counts as an empty one. value_or returns the vector by value, and the
  // range-for keeps it alive for the whole loop.
  for (const auto& stamped : message->Transforms.value_or(std::vector<ros_types::TransformStamped>{})) {
    // The stamp and the pose are dereferenced below, so these parts must be present. Rotation and
    // translation are optional and are tested one by one later.
    if (!stamped.Header || !stamped.Header->Stamp || !stamped.Transform) {
      skipped.push_back({kLine, Error(!stamped.Header          ? "transform without header"
                                      : !stamped.Header->Stamp ? "transform without stamp"
                                                               : "transform without transform")});
      continue;
    }
    auto tim = UnixNanos(stamped.Header->Stamp->Sec, stamped.Header->Stamp->NSec);
    if (!tim) {
      skipped.push_back({kLine, tim.error()});
      continue;
    }
    TransformOutput o;
    o.transform.ID = stamped.ChildFrameId;
    o.transform.Parent = stamped.Header->FrameId;
    Prefix(o.transform, prefix);
    if (stamped.Transform->Rotation) {
      o.transform.Rotation = std::make_shared<const transform::Quaternion>(*stamped.Transform->Rotation);
    }
    if (stamped.Transform->Translation) {
      o.transform.Translation = std::make_shared<const transform::Vector3>(*stamped.Transform->Translation);
    }
    o.transform.Timestamp = *tim;
    o.meta = copy;
    out.push_back(std::move(o));
  }
  return skipped;
}

// The child frame's id is the name given by the caller; the message supplies only the parent, the
// pose and the time. One message gives exactly one transform or one Skipped.
std::vector<Skipped> ConvertSpotOdometry(std::string_view text, const std::string& name, const std::string& prefix,
                                         const types::Metadata& meta, std::vector<TransformOutput>& out) {
  constexpr const char* kLine = "error unmarshalling spot odom transform";
  auto odometry = ros_types::UnmarshalJSON<ros_types::Odometry>(text);
  if (!odometry) {
    return {{kLine, odometry.error()}};
  }
  if (!odometry->Header || !odometry->Header->Stamp || !odometry->Pose || !odometry->Pose->Pose) {
    return {{kLine, Error(!odometry->Header          ? "odometry without header"
                          : !odometry->Header->Stamp ? "odometry without stamp"
                                                     : "odometry without pose")}};
  }
  auto tim = UnixNanos(odometry->Header->Stamp->Sec, odometry->Header->Stamp->NSec);
  if (!tim) {
    return {{kLine, tim.error()}};
  }
  TransformOutput o;
  o.transform.ID = name;
  o.transform.Parent = odometry->Header->FrameId;
  // Here the parent is prefixed even when the header's frame is empty, unlike in the other
  // converters: with the prefix "s/" it becomes "s/", not a root.
  Prefix(o.transform, prefix, true);
  const auto& pose = *odometry->Pose->Pose;
  if (pose.Orientation) {
    o.transform.Rotation = std::make_shared<const transform::Quaternion>(pose.Orientation->ToTransformQuaternion());
  }
  if (pose.Position) {
    o.transform.Translation = std::make_shared<const transform::Vector3>(pose.Position->ToTransformVector3());
  }
  o.transform.Timestamp = *tim;
  o.meta = meta;
  out.push_back(std::move(o));
  return {};
}

// All steps that can fail come before the first push to out, so a faulty edge, stamp or snapshot
// leaves the caller's vector as it was.
std::vector<Skipped> ConvertSpotKinematics(std::string_view text, const std::string& prefix,
                                           const types::Metadata& meta, std::vector<TransformOutput>& out) {
  constexpr const char* kLine = "error unmarshalling spot transforms";
  auto state = canonical_json::Parse(text);
  if (!state) {
    return {{kLine, state.error()}};
  }
  if (!state->is_object()) {
    return {{kLine, Error("kinematic state is not an object")}};
  }
  // A state without an acquisition timestamp, or without its members, is stamped from these zeros,
  // which is time 0, and is not refused.
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  auto stamp = ReadObject(*state, "acquisition_timestamp");
  if (!stamp) {
    return {{kLine, stamp.error()}};
  }
  if (*stamp != nullptr) {
    if (Status s = ReadInteger(**stamp, "seconds", seconds); !s) {
      return {{kLine, s.error()}};
    }
    if (Status s = ReadInteger(**stamp, "nanos", nanos); !s) {
      return {{kLine, s.error()}};
    }
  }
  auto tim = UnixNanos(seconds, nanos);
  if (!tim) {
    return {{kLine, tim.error()}};
  }
  // Every edge is read before any goes out: a message is converted whole.
  std::vector<TransformOutput> edges;
  auto snapshot = ReadObject(*state, "transforms_snapshot");
  if (!snapshot) {
    return {{kLine, snapshot.error()}};
  }
  if (*snapshot != nullptr) {
    auto map = ReadObject(**snapshot, "child_to_parent_edge_map");
    if (!map) {
      return {{kLine, map.error()}};
    }
    if (*map != nullptr) {
      // The map's key is the child frame and the edge names its parent. One edge that cannot be
      // read discards the edges already gathered, because they are still in the local vector.
      for (const auto& [child, edge] : (*map)->items()) {
        if (!edge.is_object()) {
          return {{kLine, Error("edge of '" + child + "' is not an object")}};
        }
        TransformOutput o;
        o.transform.ID = child;
        if (Status s = ReadEdge(edge, o.transform); !s) {
          return {{kLine, s.error()}};
        }
        Prefix(o.transform, prefix);
        o.transform.Timestamp = *tim;
        edges.push_back(std::move(o));
      }
    }
  }
  // Nothing after this point returns an error, so the gathered edges can be moved out.
  for (auto& e : edges) {
    out.push_back(std::move(e));
  }
  // The static frames do not depend on the snapshot: a state that is just an empty object still
  // yields "fl-h", stamped with time 0.
  for (const auto& frame : kStaticFrames) {
    TransformOutput o;
    o.transform.ID = frame.id;
    o.transform.Parent = frame.parent;
    Prefix(o.transform, prefix);
    o.transform.Rotation = std::make_shared<const transform::Quaternion>(frame.rot);
    o.transform.Translation = std::make_shared<const transform::Vector3>(frame.pos);
    o.transform.Timestamp = *tim;
    o.meta = meta;
    out.push_back(std::move(o));
  }
  return {};
}

// Items go straight to out, so those before a faulty item stay there while the faulty one and
// those after it are left out. An empty array gives no output and no Skipped.
std::vector<Skipped> ConvertStatic(const json& settings, const std::string& prefix, std::int64_t now,
                                   std::vector<TransformOutput>& out) {
  const auto list = settings.find("transforms");
  if (list == settings.end() || !list->is_array()) {
    return {{"invalid 'transforms' setting for static_transforms preset", Error("'transforms' is not an array")}};
  }
  for (const auto& element : *list) {
    if (!element.is_object()) {
      return {{"invalid item in 'transforms' setting for static_transforms preset", Error("item is not an object")}};
    }
    // Read as a transform message's JSON is; settings hold JSON already, so
    // there is nothing to encode first.
    TransformOutput o;
    // The transform is new for each item, because ReadTransform leaves a field alone when its
    // member is missing; a reused one would keep values of the item before.
    if (Status s = ReadTransform(element, o.transform); !s) {
      return {{"failed to unmarshal transform in static_transforms preset", s.error()}};
    }
    Prefix(o.transform, prefix);
    // All items of one call share the caller's time, whatever "tim" they were written with.
    o.transform.Timestamp = now;
    out.push_back(std::move(o));
  }
  return {};
}

}  // namespace tarvo::kinds::conversion

/*
 * Builds JSON schema fragments as nlohmann values, small ones nested into larger ones: a bare type
 * is the leaf, the object and array helpers wrap it, and the odometry, GeoJSON and robot schemas
 * are put together from those. Calls share no state and give a new value. No fragment sets
 * "required" or "additionalProperties", so a message that leaves out a listed property, or carries
 * another one, still passes.
 */
#include "internal/spot/common/topic_schema.h"

#include <utility>

namespace tarvo::spot::schema_parts {

using nlohmann::json;

json Type(const char* type) { return {{"type", type}}; }

json Object(json properties) { return {{"type", "object"}, {"properties", std::move(properties)}}; }

json ArrayOf(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

json Vec3() { return Object({{"x", Type("number")}, {"y", Type("number")}, {"z", Type("number")}}); }

// "oneOf" wants exactly one match, so the schema given must not admit null itself: around
// NullOrAnyObject() a null would match both branches and be rejected.
json NullOr(json schema) { return {{"oneOf", json::array({Type("null"), std::move(schema)})}}; }

json NullOrAnyObject() { return {{"type", json::array({"null", "object"})}}; }

json RosOdometry() {
  // Equal bounds fix the length at 36, the 6 × 6 matrix ROS sends flattened for both pose and
  // twist.
  const json covariance = {{"type", "array"}, {"items", Type("number")}, {"minItems", 36}, {"maxItems", 36}};
  const json quaternion =
      Object({{"x", Type("number")}, {"y", Type("number")}, {"z", Type("number")}, {"w", Type("number")}});
  return Object(
      {{"child_frame_id", Type("string")},
       {"header", Object({{"seq", Type("integer")},
                          {"stamp", Object({{"sec", Type("integer")}, {"nsec", Type("integer")}})},
                          {"frame_id", Type("string")}})},
       {"pose", Object({{"pose", Object({{"position", Vec3()}, {"orientation", quaternion}})}, {"covariance", covariance}})},
       {"twist", Object({{"twist", Object({{"linear", Vec3()}, {"angular", Vec3()}})}, {"covariance", covariance}})}});
}

json Geojson() {
  return Object({{"type", Type("string")},
                 {"bbox", ArrayOf(Type("number"))},
                 {"features", ArrayOf(Type("object"))},
                 {"crs", Type("object")}});
}

json SpotModelSchema() {
  return Object({{"enterprise_model", Type("boolean")},
                 {"arm_attached", Type("boolean")},
                 {"spot_cam_attached", Type("boolean")},
                 {"robot_id", Object({{"serial_number", Type("string")},
                                      {"species", Type("string")},
                                      {"version", Type("string")},
                                      {"software_release", Type("object")},
                                      {"nickname", Type("string")},
                                      {"computer_serial_number", Type("string")}})}});
}

}  // namespace tarvo::spot::schema_parts

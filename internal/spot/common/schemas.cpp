/*
 * Builds the JSON Schema texts for map anchoring, loop closure, travel and camera parameters once
 * and hands them out by reference. Small builders return JSON pieces, the Fragments constructor
 * joins them and turns them into text, and All holds the single instance that the public functions
 * read. Pieces come in two shapes, a complete object schema and a bare map of properties, and
 * mixing them up gives a wrongly nested schema. The JSON type keeps insertion order, so moving an
 * entry in a list changes the text.
 */
#include "internal/spot/common/schemas.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/shared/schema/json_type.h"

namespace tarvo::spot {

namespace {

using Json = nlohmann::ordered_json;

// Property lists keep the order they are written in.
using Props = std::initializer_list<std::pair<const char*, Json>>;

// Gives the complete shape, with "type" and "properties". A name listed twice keeps its first
// place and takes the last value.
Json Object(Props props) {
  Json properties = Json::object();
  for (const auto& [name, s] : props) {
    properties[name] = s;
  }
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// Gives the bare shape: the map of names to schemas without the "type" around it. The result is
// copied out before the temporary object goes away. Every text below except the ptz one has this
// shape at its top level.
Json Properties(Props props) { return Object(props)["properties"]; }

Json Number() { return Json{{"type", "number"}}; }
// A default in its shortest form: 2, not 2.0.
Json Number(double d) {
  // The bound is 2^53, below which a double holds every whole number exactly and the cast to int64
  // is in range. So 2.0 is stored as the integer 2 and printed "2", while 0.2 stays a double. NaN
  // fails the first test and infinity the second, so neither reaches the cast.
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
    return Json{{"type", "number"}, {"default", static_cast<std::int64_t>(d)}};
  }
  return Json{{"type", "number"}, {"default", d}};
}
Json Integer() { return Json{{"type", "integer"}}; }
Json Integer(std::int64_t d) { return Json{{"type", "integer"}, {"default", d}}; }
Json Boolean() { return Json{{"type", "boolean"}}; }
// A default of false is still written out, whereas the overload without an argument writes no
// default at all.
Json Boolean(bool d) { return Json{{"type", "boolean"}, {"default", d}}; }
Json String() { return Json{{"type", "string"}}; }

// A wrapped scalar: {"value": s}.
Json Wrapper(Json s) { return Object({{"value", std::move(s)}}); }

// A wrapped number with a default: the default as the shared schema values
// write number defaults, with six decimals.
Json WrappedNumber(double d) {
  nlohmann::json members = nlohmann::json::object();
  (void)schema::JsonNum().WithDefault(d).render(members);
  // Read back as a double, so the text keeps a decimal point: WrappedNumber(3000) prints 3000.0
  // where Number(3000) prints 3000. Replacing one with the other would change the schema text.
  return Wrapper(Json{{"type", "number"}, {"default", members["default"].get<double>()}});
}

// The defaults form the identity pose: no offset, and the quaternion with w = 1, which is no
// rotation. Bare shape, so a caller that nests it has to go through WithProperties.
Json Pose() {
  return Properties({{"position", Object({{"x", Number(0)}, {"y", Number(0)}, {"z", Number(0)}})},
                     {"rotation", Object({{"x", Number(0)}, {"y", Number(0)}, {"z", Number(0)}, {"w", Number(1)}})}});
}

Json Bounds() {
  return Properties({{"x_bounds", Number()}, {"y_bounds", Number()}, {"z_bounds", Number()}, {"yaw_bounds", Number()}});
}

// Turns a bare map back into a complete object schema, the reverse of Properties. Passing it
// something already complete would make "type" and "properties" look like property names.
Json WithProperties(Json properties) { return Json{{"type", "object"}, {"properties", std::move(properties)}}; }

// The advanced form is the plain one with two more properties at the end of the anchor. The
// uncertainty holds its bounds one level down, under confidence_bounds, while the constraint holds
// them directly.
Json WaypointHint(bool advanced) {
  Json anchor = Properties({{"id", String()}, {"seed_tform_waypoint", WithProperties(Pose())}});
  if (advanced) {
    anchor["seed_tform_waypoint_uncertainty"] = Object({{"confidence_bounds", WithProperties(Bounds())}});
    anchor["seed_tform_waypoint_constraint"] = WithProperties(Bounds());
  }
  return Properties({{"waypoint_anchor", WithProperties(std::move(anchor))}});
}

// Has the same layout as WaypointHint under other names. The two are written out separately, so a
// change to the common layout has to be made in both.
Json WorldObjectHint(bool advanced) {
  Json anchor = Properties({{"id", String()}, {"seed_tform_object", WithProperties(Pose())}});
  if (advanced) {
    anchor["seed_tform_object_uncertainty"] = Object({{"confidence_bounds", WithProperties(Bounds())}});
    anchor["seed_tform_object_constraint"] = WithProperties(Bounds());
  }
  return Properties({{"object_anchor", WithProperties(std::move(anchor))}});
}

// Expects the bare shape and wraps it itself, which is why the hint builders' results can be
// passed in as they are.
Json ArrayOf(Json item_properties) {
  return Json{{"type", "array"}, {"items", WithProperties(std::move(item_properties))}};
}

// Indents by one tab for each level; the texts are laid out for reading, so they contain line
// feeds.
std::string Text(const Json& j) { return j.dump(1, '\t'); }

struct Fragments {
  // Five degrees in radians, rounded to two decimals: 100 * 5 * pi / 180 is 8.727, which rounds to
  // 9 and gives 0.09. As a member initialiser it is set before the constructor body runs, which
  // uses it for max_yaw.
  double yaw = std::round(100 * 5 * std::numbers::pi / 180) / 100;
  std::string tolerance, travel, waypoint_hint, world_hint, hints, waypoint_advanced, world_advanced, advanced,
      odometry, icp, fiducial, topology, ir, ptz;

  Fragments() {
    tolerance = Text(Properties({{"x", Number(2)}, {"y", Number(2)}, {"z", Number(2)}}));
    // The upper velocity limits carry defaults and the lower ones do not, so a reader of the
    // schema sees no preset minimum.
    travel = Text(Properties({
        {"max_distance", Number(0.2)},
        {"max_yaw", Number(yaw)},
        {"velocity_limit",
         Object({{"max_vel", Object({{"angular", Number(1.5)}, {"linear", Object({{"x", Number(2)}, {"y", Number(2)}})}})},
                 {"min_vel", Object({{"angular", Number()}, {"linear", Object({{"x", Number()}, {"y", Number()}})}})}})},
        {"ignore_final_yaw", Boolean()},
        {"feature_quality_tolerance", Integer(1)},
        {"disable_directed_exploration", Boolean()},
        {"disable_alternate_route_finding", Boolean()},
        {"path_following_mode", Integer(1)},
        {"blocked_path_wait_time", Object({{"seconds", Integer(20)}})},
        {"ground_clutter_mode", Integer(2)},
    }));
    // Each hint is built once and used twice, for its own text and as the array item in the
    // combined texts below, so the two cannot drift apart.
    const Json waypoint = WaypointHint(false);
    const Json world = WorldObjectHint(false);
    const Json waypoint_adv = WaypointHint(true);
    const Json world_adv = WorldObjectHint(true);
    waypoint_hint = Text(waypoint);
    world_hint = Text(world);
    waypoint_advanced = Text(waypoint_adv);
    world_advanced = Text(world_adv);
    hints = Text(Properties({{"waypoint_anchors", ArrayOf(waypoint)}, {"world_objects", ArrayOf(world)}}));
    advanced = Text(Properties({
        {"waypoint_anchors", ArrayOf(waypoint_adv)},
        {"world_objects", ArrayOf(world_adv)},
        {"params",
         Object({
             {"optimizer_params", Object({{"max_iters", Wrapper(Integer())}, {"max_time_seconds", Wrapper(Number())}})},
             {"measurement_params", Object({{"use_kinematic_odometry", Wrapper(Boolean())},
                                            {"use_visual_odometry", Wrapper(Boolean())},
                                            {"use_gyroscope_measurements", Wrapper(Boolean())},
                                            {"use_loop_closures", Wrapper(Boolean())},
                                            {"use_world_objects", Wrapper(Boolean())}})},
             {"weights", Object({{"kinematic_odometry_weight", Number()},
                                 {"visual_odometry_weight", Number()},
                                 {"world_object_weight", Number()},
                                 {"hint_weight", Number()},
                                 {"gyroscope_weight", Number()},
                                 {"loop_closure_weight", Number()}})},
             {"optimize_existing_anchoring", Wrapper(Boolean(false))},
             {"gravity_ewrt_seed", Object({{"x", Number(0)}, {"y", Number(0)}, {"z", Number(-1)}})},
         })},
    }));
    // The three parameter groups are kept as JSON rather than text because each is printed alone
    // and also nested in the topology schema.
    const Json odometry_props = Properties({{"max_loop_closure_path_length", WrappedNumber(3000)},
                                            {"min_loop_closure_path_length", WrappedNumber(0)},
                                            {"max_loop_closure_height_change", WrappedNumber(40)},
                                            {"max_loop_closure_edge_length", WrappedNumber(10)},
                                            {"num_extra_loop_closure_iterations", Wrapper(Integer(5))}});
    const Json icp_props =
        Properties({{"icp_iters", Wrapper(Integer(5))}, {"max_point_match_distance", WrappedNumber(3)}});
    const Json fiducial_props = Properties({{"min_loop_closure_path_length", WrappedNumber(0)},
                                            {"max_loop_closure_edge_length", WrappedNumber(10)},
                                            {"max_fiducial_distance", WrappedNumber(10)},
                                            {"max_loop_closure_height_change", WrappedNumber(40)}});
    odometry = Text(odometry_props);
    icp = Text(icp_props);
    fiducial = Text(fiducial_props);
    // One wrapped switch with default true, shared by the two loop closure switches and the edge
    // collision check; changing it changes all three.
    const Json on = Wrapper(Boolean(true));
    // The shared groups are bare maps and need WithProperties here, while collision_check_params
    // is made in place with Object and is already complete.
    topology = Text(Properties({
        {"do_odometry_loop_closure", on},
        {"odometry_loop_closure_params", WithProperties(odometry_props)},
        {"icp_params", WithProperties(icp_props)},
        {"do_fiducial_loop_closure", on},
        {"fiducial_loop_closure_params", WithProperties(fiducial_props)},
        {"collision_check_params", Object({{"check_edges_for_collision", on},
                                           {"collision_check_robot_radius", Wrapper(Number())},
                                           {"collision_check_height_variation", Wrapper(Number())}})},
        {"timeout_seconds", Number(60)},
    }));
    ir = Text(Properties({{"colormap", Integer()},
                          {"scale", Object({{"min", Number()}, {"max", Number()}})},
                          {"auto_scale", Wrapper(Boolean())}}));
    // Unlike the other texts, this one is a complete object schema with its own "type", so it must
    // not be wrapped as a property map.
    ptz = Text(Object({{"name", String()}}));
  }
};

const Fragments& All() {
  // Built on the first call, and C++ makes that safe when several threads arrive at once. Being
  // local to the function, it is also ready for callers that run during static initialisation of
  // other files.
  static const Fragments fragments;
  return fragments;
}

}  // namespace

// The same value is the max_yaw default in the travel schema, so code that uses this function
// agrees with what the schema announces.
double DefaultYawThresholdRadians() { return All().yaw; }

// This and the functions below return references into the one static instance, so a caller may
// keep them while the program runs, and calls after the first build nothing.
const std::string& ToleranceSchemaString() { return All().tolerance; }
const std::string& TravelParamsSchemaString() { return All().travel; }
const std::string& WaypointAnchorHintSchemaString() { return All().waypoint_hint; }
const std::string& WorldObjectAnchorHintSchemaString() { return All().world_hint; }
const std::string& AnchoringHintSchemaString() { return All().hints; }
const std::string& WaypointAnchorHintAdvancedSchemaString() { return All().waypoint_advanced; }
const std::string& WorldObjectAnchorHintAdvancedSchemaString() { return All().world_advanced; }
const std::string& AdvancedAnchoringHintSchemaString() { return All().advanced; }
const std::string& OdometryLoopClosureParamsSchemaString() { return All().odometry; }
const std::string& IcpParamsSchemaString() { return All().icp; }
const std::string& FiducialLoopClosureParamsSchemaString() { return All().fiducial; }
const std::string& ProcessTopologySchemaString() { return All().topology; }
const std::string& IrColorMapSchemaString() { return All().ir; }
const std::string& PtzDescriptionSchemaString() { return All().ptz; }

}  // namespace tarvo::spot

// The shared parameter schemas: their defaults, and every one a valid
// draft-07 schema as Python's jsonschema judges it.
#include "internal/spot/common/schemas.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/process/process.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;

// A malformed text comes back as a discarded value: the expectation marks the test as failed and
// prints the text, but does not stop it, so the caller still gets the value.
json Properties(const std::string& fragment) {
  // The last argument turns exceptions off; without it a syntax error would throw before the text
  // could be reported.
  json parsed = json::parse(fragment, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << fragment;
  return parsed;
}

// Every "properties" fragment (the PTZ description is a whole schema).
const std::vector<std::pair<const char*, const std::string*>>& AllFragments() {
  // The table keeps addresses, not copies, so each accessor must return a reference to a string
  // that outlives the table. A new fragment has to be added here by hand, or the draft-07 check at
  // the end does not see it.
  static const std::vector<std::pair<const char*, const std::string*>> all = {
      {"tolerance", &ToleranceSchemaString()},
      {"travel params", &TravelParamsSchemaString()},
      {"waypoint anchor hint", &WaypointAnchorHintSchemaString()},
      {"world object anchor hint", &WorldObjectAnchorHintSchemaString()},
      {"anchoring hint", &AnchoringHintSchemaString()},
      {"advanced waypoint anchor hint", &WaypointAnchorHintAdvancedSchemaString()},
      {"advanced world object anchor hint", &WorldObjectAnchorHintAdvancedSchemaString()},
      {"advanced anchoring hint", &AdvancedAnchoringHintSchemaString()},
      {"odometry loop closure", &OdometryLoopClosureParamsSchemaString()},
      {"icp", &IcpParamsSchemaString()},
      {"fiducial loop closure", &FiducialLoopClosureParamsSchemaString()},
      {"process topology", &ProcessTopologySchemaString()},
      {"ir colour map", &IrColorMapSchemaString()},
  };
  return all;
}

TEST(SchemaFragments, TextsAreWrittenWithTabsAndLineFeedsInTheirOwnOrder) {
  // Compares the raw text, because a parsed nlohmann::json sorts its keys and drops white space,
  // which would hide a change in order or indentation.
  EXPECT_EQ(ToleranceSchemaString(),
            "{\n\t\"x\": {\n\t\t\"type\": \"number\",\n\t\t\"default\": 2\n\t},\n"
            "\t\"y\": {\n\t\t\"type\": \"number\",\n\t\t\"default\": 2\n\t},\n"
            "\t\"z\": {\n\t\t\"type\": \"number\",\n\t\t\"default\": 2\n\t}\n}");
  const std::string& travel = TravelParamsSchemaString();
  // Order is judged by where each name first occurs in the text.
  EXPECT_LT(travel.find("max_distance"), travel.find("max_yaw"));
  EXPECT_LT(travel.find("blocked_path_wait_time"), travel.find("ground_clutter_mode"));
}

TEST(SchemaFragments, TheYawThresholdIsRoundedToTwoDecimals) {
  // 5 degrees are 0.08727 radians, which round to 0.09. The comparison is exact, so the function
  // has to yield the same double as the literal.
  EXPECT_EQ(DefaultYawThresholdRadians(), 0.09);
  const json travel = Properties(TravelParamsSchemaString());
  EXPECT_EQ(travel["max_yaw"]["default"], 0.09);
  EXPECT_EQ(travel["max_yaw"]["type"], "number");
  EXPECT_EQ(travel["max_distance"]["default"], 0.2);
  EXPECT_EQ(travel["velocity_limit"]["properties"]["max_vel"]["properties"]["angular"]["default"], 1.5);
  EXPECT_EQ(travel["velocity_limit"]["properties"]["max_vel"]["properties"]["linear"]["properties"]["y"]["default"], 2);
  // The lower angular limit has no default, unlike the upper one above.
  EXPECT_FALSE(travel["velocity_limit"]["properties"]["min_vel"]["properties"]["angular"].contains("default"));
  // Comparing the whole object also fails on an added key, which a look at single members would
  // miss.
  EXPECT_EQ(travel["feature_quality_tolerance"], (json{{"type", "integer"}, {"default", 1}}));
  EXPECT_EQ(travel["path_following_mode"]["default"], 1);
  EXPECT_EQ(travel["ground_clutter_mode"]["default"], 2);
  EXPECT_EQ(travel["blocked_path_wait_time"]["properties"]["seconds"]["default"], 20);
  // Equality with the bare type also proves that this flag carries no default.
  EXPECT_EQ(travel["ignore_final_yaw"], (json{{"type", "boolean"}}));
}

TEST(SchemaFragments, WrappedScalarsAreObjectsOfOneValue) {
  const json topology = Properties(ProcessTopologySchemaString());
  const json& odometry = topology["odometry_loop_closure_params"]["properties"];
  // The wrapper is compared whole: an object whose single property "value" holds the type and the
  // default.
  EXPECT_EQ(odometry["num_extra_loop_closure_iterations"],
            (json{{"type", "object"}, {"properties", {{"value", {{"type", "integer"}, {"default", 5}}}}}}));
  const json& path_length = odometry["max_loop_closure_path_length"]["properties"]["value"];
  EXPECT_EQ(path_length["type"], "number");
  // nlohmann treats 3000 and 3000.0 as equal, so the comparison of values below cannot tell them
  // apart; the stored kind has to be checked on its own.
  EXPECT_TRUE(path_length["default"].is_number_float()) << "a number default, not an integer one";
  EXPECT_EQ(path_length["default"], 3000.0);
  // Searches the text because the spelling is lost in parsing: 3000.0 and 3000.00 give the same
  // number.
  EXPECT_NE(ProcessTopologySchemaString().find("\"default\": 3000.0"), std::string::npos);
  EXPECT_EQ(topology["do_odometry_loop_closure"]["properties"]["value"]["default"], true);
  EXPECT_EQ(topology["timeout_seconds"]["default"], 60.0);
  EXPECT_FALSE(topology["collision_check_params"]["properties"]["collision_check_robot_radius"]["properties"]["value"]
                   .contains("default"));

  const json advanced = Properties(AdvancedAnchoringHintSchemaString());
  EXPECT_EQ(advanced["params"]["properties"]["optimize_existing_anchoring"]["properties"]["value"]["default"], false);
  EXPECT_EQ(advanced["params"]["properties"]["gravity_ewrt_seed"]["properties"]["z"]["default"], -1.0);
  // A reference into the parsed tree, so that tree has to stay alive and unchanged while it is
  // used.
  const json& waypoint = advanced["waypoint_anchors"]["items"]["properties"]["waypoint_anchor"]["properties"];
  EXPECT_TRUE(waypoint.contains("seed_tform_waypoint_uncertainty"));
  EXPECT_EQ(waypoint["seed_tform_waypoint"]["properties"]["rotation"]["properties"]["w"]["default"], 1.0);
  EXPECT_TRUE(waypoint["seed_tform_waypoint_uncertainty"]["properties"]["confidence_bounds"]["properties"].contains(
      "yaw_bounds"));

  const json simple = Properties(AnchoringHintSchemaString());
  // The simple hint must lack the uncertainty member that the advanced one was just shown to have.
  EXPECT_FALSE(simple["waypoint_anchors"]["items"]["properties"]["waypoint_anchor"]["properties"].contains(
      "seed_tform_waypoint_uncertainty"));
  // The helper only parses, so it serves for this whole schema too.
  EXPECT_EQ(Properties(PtzDescriptionSchemaString()),
            (json{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}));
  EXPECT_EQ(Properties(IrColorMapSchemaString())["auto_scale"]["properties"]["value"], (json{{"type", "boolean"}}));
}

// Runs Python's draft-07 meta-schema check over every fragment, wrapped as
// {"type": "object", "properties": fragment}, and over one schema that is
// not valid, which the check must refuse (so that a checker that accepts
// anything fails this test).
TEST(SchemaFragments, EveryFragmentIsAValidDraft07Schema) {
  // Each entry pairs a schema with a name; the script uses the name only to report which schema
  // was refused.
  json documents = json::array();
  for (const auto& [name, fragment] : AllFragments()) {
    documents.push_back({{"name", name}, {"schema", {{"type", "object"}, {"properties", Properties(*fragment)}}}});
  }
  documents.push_back({{"name", "ptz description"}, {"schema", Properties(PtzDescriptionSchemaString())}});
  testing::TempDir dir;
  testing::WriteFile(dir / "schemas.json", documents.dump());
  // Exit code 1 means that some schema was refused, 2 that the deliberately wrong {"type": 5} was
  // accepted. An uncaught Python error, such as a failed import, also ends with a code other than
  // 0, so it fails the test as well.
  const std::string script = R"(
import json, sys
import jsonschema
docs = json.load(open(sys.argv[1]))
bad = [d["name"] for d in docs if not jsonschema.Draft7Validator(jsonschema.Draft7Validator.META_SCHEMA).is_valid(d["schema"])]
if bad:
    print("not valid draft-07:", bad, file=sys.stderr)
    sys.exit(1)
if jsonschema.Draft7Validator(jsonschema.Draft7Validator.META_SCHEMA).is_valid({"type": "object", "properties": {"x": {"type": 5}}}):
    print("the meta-schema check accepts anything", file=sys.stderr)
    sys.exit(2)
)";
  process::Options options;
  // With -c, Python puts "-c" in sys.argv[0], so the path of the document file arrives as
  // sys.argv[1].
  options.Argv = {"/usr/bin/python3", "-c", script, dir / "schemas.json"};
  // Lets the script's messages, which name the refused schemas, reach the test's own error output.
  options.Stderr = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  // Has to be an assertion that ends the test, since the next statement dereferences the child.
  ASSERT_TRUE(child.has_value()) << child.error().what() << " (python3-jsonschema: scripts/install-deps)";
  const process::ExitStatus status = (*child)->Wait();
  EXPECT_TRUE(status.Success()) << status.String();
}

}  // namespace
}  // namespace tarvo::spot

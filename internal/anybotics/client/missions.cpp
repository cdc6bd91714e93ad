/*
 * Turns JSON mission requests into the settings that the mission code takes. The predefined and
 * asset requests are described as tables for the shared integration parser, and small functions
 * then read the decoded result. The navigation request is decoded by hand, in stages that fix
 * which error is reported first. The helpers treat an absent or null member as not given and leave
 * the target untouched, so whether a member is required is decided separately.
 */
#include "internal/anybotics/client/missions.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>

namespace tarvo::anybotics {

namespace {

using nlohmann::json;

// The member of an object when present and not null.
const json* Member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Succeeds without writing when the member is absent, so out keeps its earlier value and the
// caller can't tell absence from the result alone.
Status String(const json& object, std::string_view key, std::string& out) {
  const json* value = Member(object, key);
  if (value == nullptr) {
    return Ok();
  }
  if (!value->is_string()) {
    return Fail("\"{}\" must be a string", key);
  }
  out = value->get<std::string>();
  return Ok();
}

Status Number(const json& object, std::string_view key, double& out) {
  const json* value = Member(object, key);
  if (value == nullptr) {
    return Ok();
  }
  // Takes integers as well as fractions, so 3 is read as 3.0, while the string "3" is refused.
  if (!value->is_number()) {
    return Fail("\"{}\" must be a number", key);
  }
  out = value->get<double>();
  return Ok();
}

Status Object(const json& value, std::string_view what) {
  if (!value.is_object()) {
    return Fail("{} must be an object", what);
  }
  return Ok();
}

// Writes one slot per key in list order, so out must have at least as many slots as there are
// keys. The slot moves on even when a key is absent: with x and z given but no y, z still lands in
// slot 2 and slot 1 is unchanged.
Status Numbers(const json& object, std::initializer_list<std::string_view> keys, double* out) {
  for (std::string_view key : keys) {
    if (Status read = Number(object, key, *out++); !read) {
      return read;
    }
  }
  return Ok();
}

}  // namespace

// The wording follows the messages that String and Number build, so both ways of decoding refuse a
// wrong type in like terms.
integration::Body RobotRequestBody() {
  return {.null_is_absent = true,
          .empty_is_read = true,
          .mistyped_form = R"("{key}" must be a {type})",
          .not_object_form = "the request must be an object"};
}

const integration::Request& PredefinedMissionRequest() {
  // Built once, on the first call, and kept for the rest of the program, so the returned reference
  // stays valid.
  static const integration::Request request(
      {{.name = "missionID", .type = integration::ParamType::kString},
       {.name = "initialTask", .type = integration::ParamType::kString}},
      RobotRequestBody());
  return request;
}

const integration::Request& AssetMissionRequest() {
  // Shared by the list and its items, so a non-list and a list holding a number are refused with
  // the same text. It has to be initialized before the request that uses it.
  static const std::string refusal = R"("assets" must be a list of strings)";
  static const integration::Request request(
      {{.name = "assets",
        .type = integration::ParamType::kArray,
        .refusal = refusal,
        .items = {{.type = integration::ParamType::kString, .refusal = refusal}}},
       {.name = "dock", .type = integration::ParamType::kBool}},
      RobotRequestBody());
  return request;
}

// The fallback of value() applies only when a key is missing. A member that is null or of the
// wrong type makes it throw, so decoded must already have passed the request's checks.
PredefinedMissionSettings PredefinedMissionOf(const json& decoded) {
  return {.mission_id = decoded.value("missionID", std::string()),
          .initial_task = decoded.value("initialTask", std::string())};
}

AssetMissionSettings AssetMissionOf(const json& decoded) {
  return {.assets = decoded.value("assets", std::vector<std::string>()), .dock = decoded.value("dock", false)};
}

// Works in order: types in the body and goal, then required goal members, then the params, then
// their values. A request wrong in several places reports the first of these.
Result<NavigateToPoseRequest> DecodeNavigateToPose(const json& value) {
  NavigateToPoseRequest request;
  // Checks types only and lets absent members pass. A goal of 5 is therefore refused here as not
  // an object, while a request with no goal gets the "missing pose goal" answer further down.
  const auto shape = [&]() -> Status {
    if (Status object = Object(value, "the request"); !object) {
      return object;
    }
    if (Status frame = String(value, "frame", request.frame); !frame) {
      return frame;
    }
    if (const json* goal = Member(value, "goal"); goal != nullptr) {
      if (Status object = Object(*goal, "\"goal\""); !object) {
        return object;
      }
      // Reads one group of the goal into its array. A group that is present but lacks a coordinate
      // passes and keeps that slot's initial value.
      const auto part = [&](const char* key, std::initializer_list<std::string_view> keys, double* into) -> Status {
        const json* given = Member(*goal, key);
        if (given == nullptr) {
          return Ok();
        }
        if (Status object = Object(*given, key); !object) {
          return object;
        }
        return Numbers(*given, keys, into);
      };
      if (Status position = part("position", {"x", "y", "z"}, request.position); !position) {
        return position;
      }
      if (Status rotation = part("rotation", {"x", "y", "z", "w"}, request.rotation); !rotation) {
        return rotation;
      }
    }
    return Ok();
  };
  if (Status parsed = shape(); !parsed) {
    return Fail(parsed.error(), "failed to unmarshal navigate to pose request");
  }
  const json* goal = Member(value, "goal");
  if (goal == nullptr) {
    return Fail("missing pose goal");
  }
  if (Member(*goal, "position") == nullptr) {
    return Fail("missing position in pose goal");
  }
  if (Member(*goal, "rotation") == nullptr) {
    return Fail("missing orientation in pose goal");
  }
  const json* params = Member(value, "params");
  if (params == nullptr) {
    return Fail("missing params");
  }
  // An absent type leaves this empty, which the comparison below refuses like any unknown name.
  std::string planning;
  std::optional<NavigationTolerance> tolerance;
  const auto read_params = [&]() -> Status {
    if (Status object = Object(*params, "\"params\""); !object) {
      return object;
    }
    if (Status type = String(*params, "pathPlanningType", planning); !type) {
      return type;
    }
    if (const json* given = Member(*params, "tolerance"); given != nullptr) {
      if (Status object = Object(*given, "\"tolerance\""); !object) {
        return object;
      }
      NavigationTolerance t;
      if (Status translation = Number(*given, "translation", t.translation); !translation) {
        return translation;
      }
      if (Status rotation = Number(*given, "rotation", t.rotation); !rotation) {
        return rotation;
      }
      tolerance = t;
    }
    return Ok();
  };
  if (Status read = read_params(); !read) {
    return Fail(read.error(), "failed to unmarshal navigation params");
  }
  if (planning == "PPT_ALONG_WAYPOINTS") {
    // These numbers are cast to the robot's path planning enum when the mission is built, so they
    // can't be renumbered here alone.
    request.path_planning_type = 1;
  } else if (planning == "PPT_DIRECT") {
    request.path_planning_type = 2;
  } else {
    return Fail("invalid path planning type: {}", planning);
  }
  if (tolerance) {
    // Negating the comparison refuses zero, negative values and NaN alike, whereas a test for <= 0
    // would let NaN through.
    if (!(tolerance->translation > 0)) {
      return Fail("translation tolerance must be greater than 0");
    }
    if (!(tolerance->rotation > 0)) {
      return Fail("rotation tolerance must be greater than 0");
    }
  }
  // Stays empty when no tolerance was given, and the mission request then carries none.
  request.tolerance = tolerance;
  return request;
}

}  // namespace tarvo::anybotics

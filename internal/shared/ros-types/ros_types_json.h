// JSON trees of the ROS records (ros_types.h), for callers that hold JSON
// trees rather than text (telemetry payloads, larger documents). The rules
// are those of the text forms: members in field order, null for absent
// records and lists, and reading from the zero record.
#pragma once

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::ros_types {

// The record's JSON object, members in field order. Numbers are held as
// they will be written; a non-finite number makes the later writing fail.
template <class T>
nlohmann::ordered_json ToJSON(const T& record);

// Reads the JSON value into the record (which should be the zero record):
// null leaves it alone; another value than an object fails, as does a member
// of the wrong kind.
template <class T>
Status FromJSON(const nlohmann::json& j, T& record);

}  // namespace tarvo::ros_types

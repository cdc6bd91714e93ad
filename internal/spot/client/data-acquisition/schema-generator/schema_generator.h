// The JSON Schema of a capability's custom parameters.
//
// A data acquisition capability declares its parameters as a specification
// (name to child specification). A caller sends them in protobuf's JSON
// mapping of bosdyn.api.CustomParam, each wrapped in its member:
//
//   {"count": {"intValue": {"value": 3}}, "mode": {"stringValue": {"value": "fast"}}}
//
// CreateSchemas describes exactly that form, property by property, with the
// declared defaults (a missing default is the type's zero). Bounds, options,
// list element specifications, regions of interest and display hints are not
// described. Lists become a bare array and regions of interest a bare object,
// without their member wrapper. Nested dictionaries and one-of children
// recurse as deep as the robot's description goes, which the protobuf parser
// bounds for anything that arrived from the robot.
#pragma once

#include "internal/shared/schema/json_type.h"

namespace bosdyn::api {
class DictParam_Spec;
}  // namespace bosdyn::api

namespace tarvo::spot::schema_generator {

// The object schema of the described parameters (null or without
// specs: no properties). The object renders as the JSON null type when it is
// the root of a document and has no properties; nested in another schema it
// is a plain object.
schema::JsonObject CreateSchemas(const bosdyn::api::DictParam_Spec* spec);

}  // namespace tarvo::spot::schema_generator

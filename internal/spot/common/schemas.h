// The parameter descriptions that several Spot services and one Spot topic
// share in their JSON Schema documents: GraphNav navigation tolerances and
// travel parameters, map-processing anchoring hints and topology
// parameters, the Spot CAM infrared colour map and the pan/tilt/zoom name.
//
// Each text is a JSON Schema "properties" object (property name to schema;
// the names are the Spot API's JSON field names of the request messages the
// services fill), written with tabs and line feeds, except the PTZ
// description, which is a whole schema. A service embeds one as the
// properties of a member, or as its whole request's properties. Wrapped
// scalars of the Spot API are objects with the one property "value"; their
// number defaults follow the six-decimal rule of internal/shared/schema.
// Defaults are advisory: nothing fills them in. Built once, on first use;
// safe to read from any thread.
#pragma once

#include <string>


namespace tarvo::spot {

// 5 degrees in radians, rounded to two decimals: 0.09.
double DefaultYawThresholdRadians();

const std::string& ToleranceSchemaString();
const std::string& TravelParamsSchemaString();
const std::string& WaypointAnchorHintSchemaString();
const std::string& WorldObjectAnchorHintSchemaString();
const std::string& AnchoringHintSchemaString();
const std::string& WaypointAnchorHintAdvancedSchemaString();
const std::string& WorldObjectAnchorHintAdvancedSchemaString();
const std::string& AdvancedAnchoringHintSchemaString();
const std::string& OdometryLoopClosureParamsSchemaString();
const std::string& IcpParamsSchemaString();
const std::string& FiducialLoopClosureParamsSchemaString();
const std::string& ProcessTopologySchemaString();
const std::string& IrColorMapSchemaString();
// A whole schema: {"type": "object", "properties": {"name": {"type": "string"}}}.
const std::string& PtzDescriptionSchemaString();

}  // namespace tarvo::spot

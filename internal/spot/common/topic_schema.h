// The telemetry topics a Spot client publishes on, declared beside the code
// that publishes them: each topic's name relative to the component and the
// body of its JSON schema, which the component completes with "$id" and
// "$schema" when it advertises the topic. A client lists its topics in the
// order the component advertises them.
//
//   TopicSchemas LeaseTopics() {
//     return {{std::string(kLeaseHeldTopic), schema_parts::Type("boolean")}};
//   }
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/spot/common/message_schema.h"

namespace tarvo::spot {

struct TopicSchema {
  std::string name;
  nlohmann::json body;
  // A draft-07 document; draft-04 otherwise.
  bool draft07 = false;
};
using TopicSchemas = std::vector<TopicSchema>;

// The pieces the topics' schemas are made of.
namespace schema_parts {

// {"type": type}.
nlohmann::json Type(const char* type);
// An object with these properties.
nlohmann::json Object(nlohmann::json properties = nlohmann::json::object());
nlohmann::json ArrayOf(nlohmann::json items);
// An object of the numbers x, y and z.
nlohmann::json Vec3();
// Null or the schema.
nlohmann::json NullOr(nlohmann::json schema);
// {"type": ["null", "object"]}.
nlohmann::json NullOrAnyObject();
// A ROS odometry message as the ROS topics carry it.
nlohmann::json RosOdometry();
// A GeoJSON document.
nlohmann::json Geojson();
// The robot's facts as MarshalSpotModel writes them.
nlohmann::json SpotModelSchema();

// The schema of the Spot API message type (MessageSchema).
template <class M>
nlohmann::json Generated() {
  return MessageSchema(*M::descriptor());
}

}  // namespace schema_parts
}  // namespace tarvo::spot

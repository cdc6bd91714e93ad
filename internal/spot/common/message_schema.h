// JSON Schema of a Spot API message as the platform reads its records: every
// property, and the message itself, is "oneOf" null and its type; an
// enumeration lists its names and numbers side by side and admits a text or
// an integer; a timestamp or duration is {"seconds" (integer, text or null),
// "nanos" (integer or null)}; a wrapped scalar is {"value"}; objects allow
// additional properties. Properties use the messages' proto field names.
#pragma once

#include <nlohmann/json.hpp>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace tarvo::spot {

// The schema of the message; nested messages deeper than a few levels (and
// recursive ones) are described as any object.
nlohmann::json MessageSchema(const google::protobuf::Descriptor& message);

}  // namespace tarvo::spot

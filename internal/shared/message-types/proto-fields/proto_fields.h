// Robot messages as telemetry values, read through their descriptors:
//
//   emit(types::NewTelemetryMessage(types::NewValuePayload(
//       protofields::NewProtoPayload(std::make_shared<StateEvent>(event)))));
//
// The value form of a message is an object whose keys are the field names as
// written in the schema (snake case), in declaration order. A field that holds
// its zero value is left out: 0, false, "", an empty list or map, an absent
// message (a message that is present but empty is {}). Enumerations are their
// numbers (unknown ones too); bytes are standard base64 text with padding;
// 64-bit integers are JSON integers; a 32-bit float is written in its
// shortest 32-bit form (0.1f as 0.1, not 0.10000000149011612); a float that
// is not finite has no JSON form and is null. A map is an object keyed by the
// key's text. A set oneof is one member named after the oneof in upper camel
// case, holding one member named after the chosen field in upper camel case:
// {"MeasurementOneof": {"Thermal": {...}}}; a oneof member is written even
// when it holds its zero value, as being chosen is what it says.
//
// The payload holds the message and makes the value form only when a codec
// asks for it; the payload caches each codec's encoding, so a message is
// converted at most once per codec whatever the number of subscribers. The
// CBOR form has the same members in the same order.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::protofields {

// The value form of message, members in declaration order.
nlohmann::ordered_json ValueForm(const google::protobuf::Message& message);

class ProtoPayload final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  // message must not be null; it is shared, never changed.
  explicit ProtoPayload(std::shared_ptr<const google::protobuf::Message> message);

  Result<nlohmann::json> ToJSONValue() const override;
  Result<types::Bytes> EncodeOrderedJSON() const override;
  Result<types::Bytes> EncodeOrderedCBOR() const override;

  const google::protobuf::Message& message() const { return *message_; }

 private:
  const std::shared_ptr<const google::protobuf::Message> message_;
};

std::shared_ptr<const types::PayloadObject> NewProtoPayload(std::shared_ptr<const google::protobuf::Message> message);

}  // namespace tarvo::protofields

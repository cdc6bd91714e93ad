// The record that carries one MQTT application message as telemetry, its
// three encodings and the metadata made of a received PUBLISH's properties.
//
//   JSON: an indicator of 0 (unspecified bytes) gives the standard Base64
//         text as a JSON string; otherwise bytes that are valid JSON go as
//         they are (compacted, "<", ">" and "&" escaped, as the JSON codec
//         writes every value), 7-bit text without NUL as a JSON string, and
//         anything else as the Base64 JSON string.
//   CBOR: one complete, well-formed CBOR item as it is; anything else as a
//         definite-length byte string.
//   RAW:  the bytes as they are.
//
// Metadata keys: "mqtt.pid" (the packet identifier, when not 0), "mqtt.pfi"
// (the indicator, when present), "mqtt.contentType" (when not empty) and
// "mqtt.user.<key>" (every value of the key in arrival order, joined by ",").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/shared/mqtt/client.h"

namespace tarvo::kinds::mqtt {

// The payload-format indicator as received; kPFIAbsent when not sent.
using PFIState = std::int8_t;
inline constexpr PFIState kPFIAbsent = -1;

class Payload final : public types::PayloadObject, public types::OrderedEncoder, public types::Marshaler {
 public:
  Payload(PFIState pfi, std::string content_type, std::string payload)
      : pfi_(pfi), contentType_(std::move(content_type)), payload_(std::move(payload)) {}
  // The record of a received PUBLISH.
  static std::shared_ptr<Payload> FromPublish(const ::tarvo::mqtt::Publish& message);

  Result<types::Bytes> MarshalJSON() const;
  Result<types::Bytes> MarshalCBOR() const;
  Result<types::Bytes> MarshalRaw() const override { return payload_; }
  // A new record with the same indicator, content type and bytes.
  std::shared_ptr<Payload> Clone() const;

  PFIState pfi() const { return pfi_; }
  const std::string& contentType() const { return contentType_; }
  const std::string& payload() const { return payload_; }

  // The JSON form as a tree, for readers of the generic form.
  Result<nlohmann::json> ToJSONValue() const override;
  Result<types::Bytes> EncodeOrderedJSON() const override { return MarshalJSON(); }
  Result<types::Bytes> EncodeOrderedCBOR() const override { return MarshalCBOR(); }

 private:
  PFIState pfi_;
  std::string contentType_;
  std::string payload_;
};

types::Metadata NewMetadata(const ::tarvo::mqtt::Publish& message);

}  // namespace tarvo::kinds::mqtt

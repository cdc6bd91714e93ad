// A telemetry value whose object members keep the order in which they were
// written, for the records whose readers expect a fixed member order (a
// plain JSON tree sorts members by name):
//
//   emit(types::NewTelemetryMessage(types::NewValuePayload(
//       telemetryhelpers::NewOrderedPayload({{"status", "ok"}, {"load", 0.5}}))));
//
// The JSON text is written leniently (canonical_json::LenientDump): a byte of
// a string that is not part of a valid UTF-8 sequence becomes U+FFFD and NaN
// or an infinity becomes null, so encoding never fails. The CBOR form has the
// same members in the same order; the generic value (ToJSONValue) is the same
// tree with its members sorted.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/error.h"

namespace tarvo::telemetryhelpers {

class OrderedPayload final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  explicit OrderedPayload(nlohmann::ordered_json tree);

  Result<nlohmann::json> ToJSONValue() const override;
  Result<types::Bytes> EncodeOrderedJSON() const override;
  Result<types::Bytes> EncodeOrderedCBOR() const override;

 private:
  const nlohmann::ordered_json tree_;
};

std::shared_ptr<const types::PayloadObject> NewOrderedPayload(nlohmann::ordered_json tree);

}  // namespace tarvo::telemetryhelpers

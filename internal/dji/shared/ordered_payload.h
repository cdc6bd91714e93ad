// A telemetry value whose object members keep the order in which they were
// written, for the records whose readers expect a fixed member order (a
// plain JSON tree sorts members by name). Sent with SendTelemetryObject.
#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/error.h"

namespace tarvo::dji::shared {

class OrderedPayload final : public tarvo::types::PayloadObject, public tarvo::types::OrderedEncoder {
 public:
  explicit OrderedPayload(nlohmann::ordered_json tree) : tree_(std::move(tree)) {}

  Result<nlohmann::json> ToJSONValue() const override { return nlohmann::json(tree_); }
  Result<tarvo::types::Bytes> EncodeOrderedJSON() const override { return tree_.dump(); }
  Result<tarvo::types::Bytes> EncodeOrderedCBOR() const override {
    const auto bytes = nlohmann::ordered_json::to_cbor(tree_);
    return tarvo::types::Bytes(bytes.begin(), bytes.end());
  }

 private:
  const nlohmann::ordered_json tree_;
};

inline std::shared_ptr<const tarvo::types::PayloadObject> NewOrderedPayload(nlohmann::ordered_json tree) {
  return std::make_shared<const OrderedPayload>(std::move(tree));
}

}  // namespace tarvo::dji::shared

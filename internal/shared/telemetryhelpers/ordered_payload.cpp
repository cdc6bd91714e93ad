/*
 * Holds one ordered JSON tree and derives the generic value, the JSON text or the CBOR bytes from
 * it on each call; the tree is const, so no call affects another.
 */
#include "internal/shared/telemetryhelpers/ordered_payload.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::telemetryhelpers {

OrderedPayload::OrderedPayload(nlohmann::ordered_json tree) : tree_(std::move(tree)) {}

Result<nlohmann::json> OrderedPayload::ToJSONValue() const { return nlohmann::json(tree_); }

Result<types::Bytes> OrderedPayload::EncodeOrderedJSON() const { return canonical_json::LenientDump(tree_); }

Result<types::Bytes> OrderedPayload::EncodeOrderedCBOR() const {
  // to_cbor visits the members in stored order, so no sorting step may come before it.
  const std::vector<std::uint8_t> cbor = nlohmann::ordered_json::to_cbor(tree_);
  return types::Bytes(cbor.begin(), cbor.end());
}

std::shared_ptr<const types::PayloadObject> NewOrderedPayload(nlohmann::ordered_json tree) {
  return std::make_shared<const OrderedPayload>(std::move(tree));
}

}  // namespace tarvo::telemetryhelpers

/*
 * Wraps a ROS message so that the payload codecs can encode it without serializing it more than
 * once. The three encoders go through Encoded(), which makes the JSON text on first use; the tree
 * and the CBOR bytes are parsed from that text on each call. The message must stay unchanged once
 * handed over, or the kept text would no longer match it.
 */
#include "roswire/ros/payload.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::ros {

namespace {

// The message and, once asked for, its JSON text.
class MessageValue final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  explicit MessageValue(std::shared_ptr<const DynamicMessage> msg) : msg_(std::move(msg)) {}

  // Plain nlohmann::json sorts object members by name, so definition order is lost here: zeta,
  // alpha comes back as alpha, zeta.
  Result<nlohmann::json> ToJSONValue() const override {
    const auto& text = Encoded();
    if (!text) {
      return Fail(text.error());
    }
    nlohmann::json tree = canonical_json::ParseOrDiscarded(*text);
    if (tree.is_discarded()) {
      return Fail("ros message encoding is not JSON");
    }
    return tree;
  }
  Result<types::Bytes> EncodeOrderedJSON() const override {
    const auto& text = Encoded();
    if (!text) {
      return Fail(text.error());
    }
    return *text;
  }
  Result<types::Bytes> EncodeOrderedCBOR() const override {
    // The tree of an ordered JSON text keeps its member order in CBOR.
    const auto& text = Encoded();
    if (!text) {
      return Fail(text.error());
    }
    nlohmann::ordered_json tree = canonical_json::ParseOrderedOrDiscarded(*text);
    if (tree.is_discarded()) {
      return Fail("ros message encoding is not JSON");
    }
    const std::vector<std::uint8_t> bytes = nlohmann::ordered_json::to_cbor(tree);
    return types::Bytes(bytes.begin(), bytes.end());
  }

 private:
  const Result<std::string>& Encoded() const {
    // When several threads ask at once, one runs MarshalJSON and the others wait for its result.
    // An error is kept too, so later calls fail the same way without a retry.
    std::call_once(once_, [this] { encoded_ = msg_->MarshalJSON(); });
    return *encoded_;
  }

  const std::shared_ptr<const DynamicMessage> msg_;
  mutable std::once_flag once_;
  mutable std::optional<Result<std::string>> encoded_;
};

}  // namespace

types::PayloadPtr NewMessagePayload(std::shared_ptr<const DynamicMessage> msg) {
  return types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(std::make_shared<MessageValue>(std::move(msg))));
}

}  // namespace tarvo::ros

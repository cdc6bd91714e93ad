#include "internal/webrtc/signaling/codec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::signaling {

namespace {

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (auto exact = object.find(key); exact != object.end()) {
    return &*exact;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) {
      return &it.value();
    }
  }
  return nullptr;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return strings::Base64Encode(bytes); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail("illegal base64 data: the length {} is not a multiple of 4", text.size());
  }
  // "xx=y": this decoder names the symbol after the lone "=", not the "=".
  if (text.size() >= 4 && text[text.size() - 2] == '=' && text.back() != '=') {
    return Fail("illegal base64 data at input byte {}", text.size() - 1);
  }
  return strings::Base64Decode(text);
}

Result<std::string> Encode(const webrtc::SessionDescription& description) {
  nlohmann::ordered_json doc;
  doc["type"] = std::string(webrtc::ToString(description.Type));
  doc["sdp"] = description.SDP;
  return Base64Encode(canonical_json::LenientDump(doc));
}

Result<webrtc::SessionDescription> Decode(std::string_view encoded) {
  auto text = Base64Decode(encoded);
  if (!text) {
    return Fail(text.error());
  }
  const auto doc = canonical_json::ParseOrDiscarded(*text);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("the decoded text is not a JSON object");
  }
  webrtc::SessionDescription description;
  const nlohmann::json* type = Member(doc, "type");
  if (type == nullptr || !type->is_string()) {
    return Fail("the session description has no \"type\" text");
  }
  const auto parsed = webrtc::SDPTypeFromString(type->get<std::string>());
  if (!parsed) {
    return Fail("unknown session description type \"{}\"", type->get<std::string>());
  }
  description.Type = *parsed;
  if (const nlohmann::json* sdp = Member(doc, "sdp"); sdp != nullptr && !sdp->is_null()) {
    if (!sdp->is_string()) {
      return Fail("the session description's \"sdp\" is not a text");
    }
    description.SDP = sdp->get<std::string>();
  }
  return description;
}

}  // namespace tarvo::signaling

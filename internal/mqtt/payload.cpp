/*
 * Encodes the bytes of one MQTT message for telemetry and makes metadata of its PUBLISH
 * properties. The JSON form looks at the indicator first and then at the bytes, while the CBOR
 * form goes by the bytes alone. The JSON tree is parsed from the JSON text, so the two follow the
 * same choice. The metadata is built straight from the PUBLISH and needs no record.
 */
#include "internal/mqtt/payload.h"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/strings/strings.h"

namespace tarvo::kinds::mqtt {

namespace {

std::string Base64JSON(const std::string& bytes) {
  std::string out;
  canonical_json::AppendQuoted(out, strings::Base64Encode(bytes));
  return out;
}

// Compact text as the JSON codec writes every value: the HTML characters,
// which outside strings no valid JSON holds, as their escapes.
std::string CompactJSON(std::string_view text) {
  const std::string compact = canonical_json::Compact(text);
  std::string out;
  out.reserve(compact.size());
  // Going byte by byte is sound for UTF-8, since the bytes of a multi-byte character are all 0x80
  // or above and match none of these cases.
  for (const char c : compact) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Empty input passes, so an empty payload ends up as the JSON string "" and not as Base64.
bool SevenBitText(const std::string& bytes) {
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 1 || u > 127) {
      return false;
    }
  }
  return true;
}

// The head of a definite-length byte string of n bytes, in its shortest form.
std::string ByteStringHead(std::uint64_t n) {
  std::string head;
  // Writes the first byte, then the given number of length bytes, most significant first: 256
  // gives 59 01 00.
  const auto put = [&](unsigned char first, int bytes) {
    head.push_back(static_cast<char>(first));
    for (int i = bytes - 1; i >= 0; --i) {
      head.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
  };
  if (n < 24) {
    // A length below 24 fits in the first byte itself: 5 gives 0x45, with no length bytes after
    // it.
    put(static_cast<unsigned char>(0x40 | n), 0);
  } else if (n <= 0xFF) {
    put(0x58, 1);
  } else if (n <= 0xFFFF) {
    put(0x59, 2);
  } else if (n <= 0xFFFFFFFFULL) {
    put(0x5A, 4);
  } else {
    put(0x5B, 8);
  }
  return head;
}

}  // namespace

std::shared_ptr<Payload> Payload::FromPublish(const ::tarvo::mqtt::Publish& message) {
  // The cast makes the indicator a signed byte, so a received 0xFF becomes -1, the same value as
  // kPFIAbsent.
  const PFIState pfi = message.PayloadFormat ? static_cast<PFIState>(*message.PayloadFormat) : kPFIAbsent;
  return std::make_shared<Payload>(pfi, message.ContentType, message.Payload);
}

Result<types::Bytes> Payload::MarshalJSON() const {
  if (pfi_ == 0) {
    return Base64JSON(payload_);
  }
  // JSON is tried before text, so the payload 42 goes out as a number, not as "42" in quotes. JSON
  // nested deeper than kMaxDepth is not embedded; it falls through and is carried as a string.
  if (types::IsJSON(payload_) && canonical_json::NestingDepth(payload_, canonical_json::kMaxDepth) <=
                                     canonical_json::kMaxDepth) {
    return CompactJSON(payload_);
  }
  if (SevenBitText(payload_)) {
    std::string out;
    canonical_json::AppendQuoted(out, payload_);
    return out;
  }
  // Text with characters beyond ASCII that is not JSON also ends here, even when it is valid
  // UTF-8.
  return Base64JSON(payload_);
}

Result<types::Bytes> Payload::MarshalCBOR() const {
  // An empty payload holds no CBOR item and becomes the single byte 0x40, an empty byte string.
  if (!payload_.empty() && cbor::IsWellFormed(payload_)) {
    return payload_;
  }
  return ByteStringHead(payload_.size()) + payload_;
}

Result<nlohmann::json> Payload::ToJSONValue() const {
  auto text = MarshalJSON();
  if (!text) {
    return std::unexpected(text.error());
  }
  return canonical_json::Parse(*text);
}

std::shared_ptr<Payload> Payload::Clone() const { return std::make_shared<Payload>(pfi_, contentType_, payload_); }

types::Metadata NewMetadata(const ::tarvo::mqtt::Publish& message) {
  types::Metadata meta;
  if (message.PacketID != 0) {
    meta["mqtt.pid"] = std::to_string(message.PacketID);
  }
  if (message.PayloadFormat) {
    meta["mqtt.pfi"] = std::to_string(static_cast<int>(static_cast<PFIState>(*message.PayloadFormat)));
  }
  if (!message.ContentType.empty()) {
    meta["mqtt.contentType"] = message.ContentType;
  }
  // Values are gathered by key before any are joined, since a key may repeat with others in
  // between: a=1, b=2, a=3 gives "1,3" for a.
  std::map<std::string, std::vector<std::string>> user;
  for (const auto& p : message.UserProperties) {
    user[p.Key].push_back(p.Value);
  }
  for (const auto& [key, values] : user) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      joined += (i == 0 ? "" : ",") + values[i];
    }
    meta["mqtt.user." + key] = std::move(joined);
  }
  return meta;
}

}  // namespace tarvo::kinds::mqtt

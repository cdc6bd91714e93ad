#include "internal/webrtc/signaling/codec.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::signaling {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}
constexpr auto kDecode = DecodeTable();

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

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail("illegal base64 data: the length {} is not a multiple of 4", text.size());
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = kDecode[static_cast<unsigned char>(c)];
      if (v[j] < 0 || pad > 0) {
        return Fail("illegal base64 data at input byte {}", i + j);
      }
    }
    const unsigned bits = static_cast<unsigned>(v[0]) << 18 | static_cast<unsigned>(v[1]) << 12 |
                          static_cast<unsigned>(v[2]) << 6 | static_cast<unsigned>(v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) {
      out += static_cast<char>((bits >> 8) & 0xff);
    }
    if (pad < 1) {
      out += static_cast<char>(bits & 0xff);
    }
  }
  return out;
}

Result<std::string> Encode(const webrtc::SessionDescription& description) {
  nlohmann::ordered_json doc;
  doc["type"] = std::string(webrtc::ToString(description.Type));
  doc["sdp"] = description.SDP;
  return Base64Encode(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<webrtc::SessionDescription> Decode(std::string_view encoded) {
  auto text = Base64Decode(encoded);
  if (!text) {
    return Fail(text.error());
  }
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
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

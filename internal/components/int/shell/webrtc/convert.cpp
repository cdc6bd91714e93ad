#include "internal/components/int/shell/webrtc/convert.h"

#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/webrtc/webrtc-helpers/candidate_attribute.h"

namespace tarvo::kinds::shell::shellwebrtc {

namespace {

using nlohmann::json;

// Reads the member as text; absent or null leaves it empty.
Status ReadString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Fail("json: cannot unmarshal {} into field \"{}\" of type string", it->type_name(), key);
  }
  out = it->get<std::string>();
  return Ok();
}

// Reads the member as a whole number within [low, high].
template <class T>
Status ReadInt(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  constexpr auto low = static_cast<double>(std::numeric_limits<T>::min());
  constexpr auto high = static_cast<double>(std::numeric_limits<T>::max());
  if (it->is_number_integer() || it->is_number_unsigned()) {
    if (it->is_number_unsigned() ? static_cast<double>(it->get<std::uint64_t>()) <= high
                                 : (static_cast<double>(it->get<std::int64_t>()) >= low &&
                                    static_cast<double>(it->get<std::int64_t>()) <= high)) {
      out = it->is_number_unsigned() ? static_cast<T>(it->get<std::uint64_t>()) : static_cast<T>(it->get<std::int64_t>());
      return Ok();
    }
  }
  return Fail("json: cannot unmarshal {} {} into field \"{}\" of an integer type", it->type_name(), it->dump(), key);
}

Status ReadSDP(const json& object, ShellSDP& out) {
  auto it = object.find("sdp");
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_object()) {
    return Fail("json: cannot unmarshal {} into field \"sdp\" of type object", it->type_name());
  }
  if (auto s = ReadString(*it, "type", out.Type); !s) {
    return s;
  }
  return ReadString(*it, "sdp", out.SDP);
}

Result<ShellCandidate> ReadCandidate(const json& object) {
  if (!object.is_object()) {
    return Fail("json: cannot unmarshal {} into a candidate object", object.type_name());
  }
  ShellCandidate c;
  for (Status s : {ReadString(object, "foundation", c.Foundation), ReadInt(object, "priority", c.Priority),
                   ReadString(object, "address", c.Address), ReadString(object, "protocol", c.Protocol),
                   ReadInt(object, "port", c.Port), ReadString(object, "type", c.Type),
                   ReadInt(object, "component", c.Component), ReadString(object, "relatedAddress", c.RelatedAddress),
                   ReadInt(object, "relatedPort", c.RelatedPort), ReadString(object, "tcpType", c.TCPType)}) {
    if (!s) {
      return Fail(s.error());
    }
  }
  return c;
}

json CandidateJSON(const ShellCandidate& c) {
  return {{"foundation", c.Foundation}, {"priority", c.Priority},    {"address", c.Address},
          {"protocol", c.Protocol},     {"port", c.Port},            {"type", c.Type},
          {"component", c.Component},   {"relatedAddress", c.RelatedAddress}, {"relatedPort", c.RelatedPort},
          {"tcpType", c.TCPType}};
}

}  // namespace

Result<ShellStartRequestRaw> ParseStartRequest(std::string_view payload) {
  json doc = canonical_json::ParseOrDiscarded(payload);
  if (doc.is_discarded()) {
    return Fail(Error(payload.empty() ? "unexpected end of JSON input" : "invalid character in JSON input"));
  }
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal {} into a request object", doc.type_name());
  }
  ShellStartRequestRaw raw;
  for (Status s : {ReadInt(doc, "cols", raw.Cols), ReadInt(doc, "rows", raw.Rows), ReadSDP(doc, raw.SDP)}) {
    if (!s) {
      return Fail(s.error());
    }
  }
  if (auto it = doc.find("candidates"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail("json: cannot unmarshal {} into field \"candidates\" of type array", it->type_name());
    }
    for (const auto& entry : *it) {
      auto candidate = ReadCandidate(entry);
      if (!candidate) {
        return Fail(candidate.error());
      }
      raw.Candidates.push_back(std::move(*candidate));
    }
  }
  return raw;
}

std::string EncodeStartResponse(const ShellStartResponseRaw& response) {
  json candidates = json::array();
  for (const auto& c : response.Candidates) {
    candidates.push_back(CandidateJSON(c));
  }
  json doc = {{"id", response.ID},
              {"sdp", {{"type", response.SDP.Type}, {"sdp", response.SDP.SDP}}},
              {"candidates", std::move(candidates)}};
  return canonical_json::LenientDump(doc);
}

std::optional<rtc::SDPType> SDPTypeFromText(std::string_view text) {
  return rtc::SDPTypeFromString(strings::ToLower(text));
}

rtc::SessionDescription ToWebRTCSessionDescription(const ShellSDP& sdp) {
  return {.Type = SDPTypeFromText(sdp.Type).value_or(rtc::SDPType::kOffer), .SDP = sdp.SDP};
}

ShellSDP WebRTCSessionDescriptionToShellSDP(const rtc::SessionDescription& description) {
  return {.Type = std::string(rtc::ToString(description.Type)), .SDP = description.SDP};
}

std::string ToWebRTCCandidate(const ShellCandidate& c) {
  const std::string protocol = strings::ToLower(c.Protocol) == "tcp" ? "tcp" : "udp";
  std::string type = strings::ToLower(c.Type);
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") {
    type = "host";
  }
  return webrtchelpers::WriteCandidateAttribute({.Foundation = c.Foundation,
                                                 .Priority = c.Priority,
                                                 .Address = c.Address,
                                                 .Protocol = protocol,
                                                 .Port = c.Port,
                                                 .Type = type,
                                                 .Component = c.Component,
                                                 .RelatedAddress = c.RelatedAddress,
                                                 .RelatedPort = c.RelatedPort,
                                                 .TCPType = protocol == "tcp" ? c.TCPType : std::string()});
}

Result<ShellCandidate> WebRTCCandidateToShellCandidate(std::string_view attribute) {
  auto read = webrtchelpers::ReadCandidateAttribute(attribute, webrtchelpers::RelatedPortRead::kLenient);
  if (!read) {
    return Fail(read.error());
  }
  ShellCandidate c{.Foundation = std::move(read->Foundation),
                   .Priority = read->Priority,
                   .Address = std::move(read->Address),
                   .Protocol = read->Protocol == "udp" || read->Protocol == "tcp" ? read->Protocol : "unknown",
                   .Port = read->Port,
                   .Type = strings::ToLower(read->Type),
                   .Component = read->Component,
                   .RelatedAddress = std::move(read->RelatedAddress),
                   .RelatedPort = read->RelatedPort,
                   .TCPType = std::move(read->TCPType)};
  if (c.Type != "host" && c.Type != "srflx" && c.Type != "prflx" && c.Type != "relay") {
    c.Type = "unknown";
  }
  return c;
}

ShellStartRequest ToTypedRequest(const ShellStartRequestRaw& raw) {
  ShellStartRequest typed{.Cols = raw.Cols, .Rows = raw.Rows, .SDP = ToWebRTCSessionDescription(raw.SDP), .Candidates = {}};
  for (const auto& c : raw.Candidates) {
    typed.Candidates.push_back(ToWebRTCCandidate(c));
  }
  return typed;
}

}  // namespace tarvo::kinds::shell::shellwebrtc

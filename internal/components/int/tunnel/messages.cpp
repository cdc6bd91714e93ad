#include "internal/components/int/tunnel/messages.h"

#include <array>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/webrtc/webrtc-helpers/candidate_attribute.h"

namespace tarvo::kinds::tunnel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kProtocols = {"unknown", "udp", "tcp"};
constexpr std::array<std::string_view, 5> kTypes = {"unknown", "host", "srflx", "prflx", "relay"};

std::string_view NameOf(std::int64_t number, std::span<const std::string_view> names) {
  return number >= 0 && static_cast<std::size_t>(number) < names.size() ? names[static_cast<std::size_t>(number)]
                                                                         : names[0];
}

std::int64_t NumberOf(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<std::int64_t>(i);
    }
  }
  return 0;
}

// A member as text; absent or null leaves it empty.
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

// A member as a whole number that fits T; absent or null leaves it 0.
template <class T>
Status ReadInt(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(value);
      return Ok();
    }
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (value < 0 || static_cast<std::uint64_t>(value) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      out = static_cast<T>(value);
      return Ok();
    }
  }
  return Fail("json: cannot unmarshal {} {} into field \"{}\" of an integer type", it->type_name(),
              canonical_json::LenientDump(*it), key);
}

Status ReadDescription(const json& object, Description& out) {
  auto it = object.find("sdp");
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_object()) {
    return Fail("json: cannot unmarshal {} into field \"sdp\" of type object", it->type_name());
  }
  if (auto s = ReadInt(*it, "type", out.Kind); !s) {
    return s;
  }
  return ReadString(*it, "sdp", out.SDP);
}

Result<Candidate> ReadCandidate(const json& object) {
  if (!object.is_object()) {
    return Fail("json: cannot unmarshal {} into field \"candidates\" of type candidate", object.type_name());
  }
  Candidate c;
  for (Status s : {ReadString(object, "foundation", c.Foundation), ReadInt(object, "priority", c.Priority),
                   ReadString(object, "address", c.Address), ReadInt(object, "protocol", c.Protocol),
                   ReadInt(object, "port", c.Port), ReadInt(object, "type", c.Type),
                   ReadInt(object, "component", c.Component), ReadString(object, "relatedAddress", c.RelatedAddress),
                   ReadInt(object, "relatedPort", c.RelatedPort), ReadString(object, "tcpType", c.TCPType)}) {
    if (!s) {
      return Fail(s.error());
    }
  }
  return c;
}

Status ReadCandidates(const json& object, std::vector<Candidate>& out) {
  auto it = object.find("candidates");
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_array()) {
    return Fail("json: cannot unmarshal {} into field \"candidates\" of type array", it->type_name());
  }
  for (const auto& entry : *it) {
    auto candidate = ReadCandidate(entry);
    if (!candidate) {
      return Fail(candidate.error());
    }
    out.push_back(std::move(*candidate));
  }
  return Ok();
}

Result<json> ReadObject(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    return Fail(doc.error());
  }
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal {} into an object", doc->type_name());
  }
  return std::move(*doc);
}

ordered_json DescriptionJSON(const Description& d) {
  ordered_json out = ordered_json::object();
  out["type"] = d.Kind;
  out["sdp"] = d.SDP;
  return out;
}

ordered_json CandidatesJSON(const std::vector<Candidate>& candidates) {
  ordered_json out = ordered_json::array();
  for (const auto& c : candidates) {
    ordered_json entry = ordered_json::object();
    entry["foundation"] = c.Foundation;
    entry["priority"] = c.Priority;
    entry["address"] = c.Address;
    entry["protocol"] = c.Protocol;
    entry["port"] = c.Port;
    entry["type"] = c.Type;
    entry["component"] = c.Component;
    entry["relatedAddress"] = c.RelatedAddress;
    entry["relatedPort"] = c.RelatedPort;
    entry["tcpType"] = c.TCPType;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string Encode(const char* first, const std::string& value, const Description& sdp,
                   const std::vector<Candidate>& candidates) {
  ordered_json out = ordered_json::object();
  out[first] = value;
  out["sdp"] = DescriptionJSON(sdp);
  out["candidates"] = CandidatesJSON(candidates);
  return canonical_json::LenientDump(out);
}

}  // namespace

std::string EncodeRequest(const Request& request) {
  return Encode("address", request.Address, request.SDP, request.Candidates);
}

std::string EncodeResponse(const Response& response) {
  return Encode("id", response.ID, response.SDP, response.Candidates);
}

Result<Request> DecodeRequest(std::string_view text) {
  auto doc = ReadObject(text);
  if (!doc) {
    return Fail(doc.error());
  }
  Request out;
  for (Status s : {ReadString(*doc, "address", out.Address), ReadDescription(*doc, out.SDP),
                   ReadCandidates(*doc, out.Candidates)}) {
    if (!s) {
      return Fail(s.error());
    }
  }
  return out;
}

Result<Response> DecodeResponse(std::string_view text) {
  auto doc = ReadObject(text);
  if (!doc) {
    return Fail(doc.error());
  }
  Response out;
  for (Status s :
       {ReadString(*doc, "id", out.ID), ReadDescription(*doc, out.SDP), ReadCandidates(*doc, out.Candidates)}) {
    if (!s) {
      return Fail(s.error());
    }
  }
  return out;
}

Result<webrtc::SessionDescription> ToSessionDescription(const Description& description) {
  static constexpr std::array<webrtc::SDPType, 4> kKinds = {webrtc::SDPType::kOffer, webrtc::SDPType::kPranswer,
                                                            webrtc::SDPType::kAnswer, webrtc::SDPType::kRollback};
  if (description.Kind < 1 || description.Kind > 4) {
    return Fail("invalid session description type {}", description.Kind);
  }
  if (description.SDP.empty()) {
    return Fail("invalid session description: empty SDP");
  }
  return webrtc::SessionDescription{.Type = kKinds[static_cast<std::size_t>(description.Kind - 1)],
                                    .SDP = description.SDP};
}

Description FromSessionDescription(const webrtc::SessionDescription& description) {
  std::int64_t kind = 0;
  switch (description.Type) {
    case webrtc::SDPType::kOffer: kind = 1; break;
    case webrtc::SDPType::kPranswer: kind = 2; break;
    case webrtc::SDPType::kAnswer: kind = 3; break;
    case webrtc::SDPType::kRollback: kind = 4; break;
  }
  return {.Kind = kind, .SDP = description.SDP};
}

std::string ToAttribute(const Candidate& c) {
  return webrtchelpers::WriteCandidateAttribute({.Foundation = c.Foundation,
                                                 .Priority = c.Priority,
                                                 .Address = c.Address,
                                                 .Protocol = std::string(NameOf(c.Protocol, kProtocols)),
                                                 .Port = c.Port,
                                                 .Type = std::string(NameOf(c.Type, kTypes)),
                                                 .Component = c.Component,
                                                 .RelatedAddress = c.RelatedAddress,
                                                 .RelatedPort = c.RelatedPort,
                                                 .TCPType = c.TCPType});
}

Result<Candidate> FromAttribute(std::string_view attribute) {
  auto read = webrtchelpers::ReadCandidateAttribute(attribute, webrtchelpers::RelatedPortRead::kStrict);
  if (!read) {
    return Fail(read.error());
  }
  return Candidate{.Foundation = std::move(read->Foundation),
                   .Priority = read->Priority,
                   .Address = std::move(read->Address),
                   .Protocol = NumberOf(read->Protocol, kProtocols),
                   .Port = read->Port,
                   .Type = NumberOf(read->Type, kTypes),
                   .Component = read->Component,
                   .RelatedAddress = std::move(read->RelatedAddress),
                   .RelatedPort = read->RelatedPort,
                   .TCPType = std::move(read->TCPType)};
}

}  // namespace tarvo::kinds::tunnel

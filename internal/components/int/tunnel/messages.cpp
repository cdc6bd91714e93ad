#include "internal/components/int/tunnel/messages.h"

#include <array>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/integration/request.h"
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

using integration::Param;
using integration::ParamType;

// A member the documents do not describe: they publish "sdp" and each
// candidate as a bare object.
Param Text(const char* key) { return {.name = key, .type = ParamType::kString, .hidden = true}; }
Param Whole(const char* key, std::int64_t minimum, std::int64_t maximum) {
  return {.name = key, .type = ParamType::kInteger, .hidden = true, .minimum = minimum, .maximum = maximum};
}
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxUint16 = std::numeric_limits<std::uint16_t>::max();

Param DescriptionParam() {
  return {.name = "sdp", .type = ParamType::kObject, .members = {Whole("type", kMinInt64, kMaxInt64), Text("sdp")}};
}

Param CandidatesParam() {
  return {.name = "candidates",
          .type = ParamType::kArray,
          .items = {{.type = ParamType::kObject,
                     .members = {Text("foundation"), Whole("priority", 0, std::numeric_limits<std::uint32_t>::max()),
                                 Text("address"), Whole("protocol", kMinInt64, kMaxInt64),
                                 Whole("port", 0, kMaxUint16), Whole("type", kMinInt64, kMaxInt64),
                                 Whole("component", 0, kMaxUint16), Text("relatedAddress"),
                                 Whole("relatedPort", 0, kMaxUint16), Text("tcpType")},
                     .type_name = "candidate"}}};
}

// Null is an absent member at any depth (an element of "candidates" that is
// null is refused); a refusal names the member by its own key.
integration::Body MessageBody() {
  return {.null_is_absent = true,
          .empty_is_read = true,
          .mistyped_form = R"(json: cannot unmarshal {found} into field "{key}" of type {type})",
          .not_object_form = "json: cannot unmarshal {found} into an object",
          .integer_form = R"(json: cannot unmarshal {found} {value} into field "{key}" of an integer type)"};
}

// The members of a decoded message; those absent are zero.
Description DescriptionOf(const json& message) {
  const json& sdp = message.value("sdp", json::object());
  return {.Kind = sdp.value("type", std::int64_t{0}), .SDP = sdp.value("sdp", std::string())};
}

std::vector<Candidate> CandidatesOf(const json& message) {
  std::vector<Candidate> out;
  for (const json& c : message.value("candidates", json::array())) {
    out.push_back({.Foundation = c.value("foundation", std::string()),
                   .Priority = c.value("priority", std::uint32_t{0}),
                   .Address = c.value("address", std::string()),
                   .Protocol = c.value("protocol", std::int64_t{0}),
                   .Port = c.value("port", std::uint16_t{0}),
                   .Type = c.value("type", std::int64_t{0}),
                   .Component = c.value("component", std::uint16_t{0}),
                   .RelatedAddress = c.value("relatedAddress", std::string()),
                   .RelatedPort = c.value("relatedPort", std::uint16_t{0}),
                   .TCPType = c.value("tcpType", std::string())});
  }
  return out;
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

const integration::Request& StartRequest() {
  static const integration::Request request(
      {{.name = "address", .type = ParamType::kString}, DescriptionParam(), CandidatesParam()}, MessageBody());
  return request;
}

const integration::Request& StartResponse() {
  static const integration::Request response(
      {{.name = "id", .type = ParamType::kString, .hidden = true}, DescriptionParam(), CandidatesParam()},
      MessageBody());
  return response;
}

Request RequestOf(const json& message) {
  return {.Address = message.value("address", std::string()),
          .SDP = DescriptionOf(message),
          .Candidates = CandidatesOf(message)};
}

Result<Request> DecodeRequest(std::string_view text) {
  auto message = StartRequest().Decode(text);
  if (!message) {
    return Fail(message.error());
  }
  return RequestOf(*message);
}

Result<Response> DecodeResponse(std::string_view text) {
  auto message = StartResponse().Decode(text);
  if (!message) {
    return Fail(message.error());
  }
  return Response{
      .ID = message->value("id", std::string()), .SDP = DescriptionOf(*message), .Candidates = CandidatesOf(*message)};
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

// The request and the response of a tunnel host's service "start": the
// target address (request) or the host's id (response), a session
// description and every ICE candidate of the side that sends it.
//
// On the wire both are compact JSON with their members in a fixed order and
// always written; the description's kind and a candidate's transport and
// type travel as numbers. Candidates carry no media id or line index: the
// receiver adds each with an empty media id and line index 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/shared/integration/request.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/session_description.h"

namespace tarvo::kinds::tunnel {

// The kind of a description: 0 unknown, 1 offer, 2 provisional answer,
// 3 answer, 4 rollback.
struct Description {
  std::int64_t Kind = 0;
  std::string SDP;

  bool operator==(const Description&) const = default;
};

// A transport: 0 unknown, 1 UDP, 2 TCP. A candidate type: 0 unknown, 1 host,
// 2 server reflexive, 3 peer reflexive, 4 relayed.
struct Candidate {
  std::string Foundation;
  std::uint32_t Priority = 0;
  std::string Address;
  std::int64_t Protocol = 0;
  std::uint16_t Port = 0;
  std::int64_t Type = 0;
  std::uint16_t Component = 0;
  std::string RelatedAddress;
  std::uint16_t RelatedPort = 0;
  std::string TCPType;

  bool operator==(const Candidate&) const = default;
};

struct Request {
  std::string Address;
  Description SDP;
  std::vector<Candidate> Candidates;
};

struct Response {
  std::string ID;
  Description SDP;
  std::vector<Candidate> Candidates;
};

// {"address", "sdp", "candidates"} and {"id", "sdp", "candidates"}.
std::string EncodeRequest(const Request& request);
std::string EncodeResponse(const Response& response);

// The declarations of the two messages: the documents "start" publishes
// (the request's address, the response's description and candidates; the
// response's id and the members of a description or a candidate are read,
// not published) and their decoders.
const integration::Request& StartRequest();
const integration::Request& StartResponse();

// Members in any order, unknown ones ignored, absent or null ones zero; a
// member of the wrong JSON type, a number outside its member's range, a
// "candidates" entry that is not an object (null included) or text that is
// not one JSON object fails the whole message, named by its own key
// ("json: cannot unmarshal string \"offer\" into field \"type\" of an
// integer type").
Result<Request> DecodeRequest(std::string_view text);
Result<Response> DecodeResponse(std::string_view text);
// The request of a message StartRequest decoded.
Request RequestOf(const nlohmann::json& message);

// The description of the stack; the stack's own records have no unknown
// kind, so a description of kind 0 (or any number beyond 4) fails here,
// when it is applied.
Result<webrtc::SessionDescription> ToSessionDescription(const Description& description);
Description FromSessionDescription(const webrtc::SessionDescription& description);

// The candidate attribute ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type>[ raddr <a> rport <p>][ tcptype
// <t>]") of a candidate, and back. A transport or type the stack does not
// name reads as unknown (0).
std::string ToAttribute(const Candidate& candidate);
Result<Candidate> FromAttribute(std::string_view attribute);

}  // namespace tarvo::kinds::tunnel

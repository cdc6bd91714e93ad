// The WHIP client: publishes one track at a time to a WHIP ingest server as
// a send-only WebRTC session (RFC 9725). It learns the server's STUN and
// TURN servers from its Link headers (OPTIONS, or a probe offer), posts the
// offer, trickles local candidates one by one with PATCH (RFC 8840
// fragments) and deletes the session resource when the session ends. A
// Client holds no mutable state; Start runs one session and never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/whip-sender/track.h"
#include "internal/shared/http/client.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::whip_sender {

// A session that was up ended because its connection closed on its own.
extern const ErrorKind ErrUnexpectedDisconnection;

// What a session publishes: the stream path on the server, the track, and
// the stream's logger and suppression of repeated lines.
struct StreamRef {
  std::string Output;
  std::shared_ptr<whip_sender::Track> MediaTrack;
  logging::Logger Log;
  std::shared_ptr<types::Suppression> Suppression;
};

// Adjusts the configuration of every new peer connection.
using SettingEngineConfigurator = std::function<void(webrtc::Configuration&)>;

class Client;
using ClientOption = std::function<void(Client&)>;

ClientOption WithAuth(std::shared_ptr<auth::Auther> auther);
ClientOption WithSettingEngineConfigurator(SettingEngineConfigurator configurator);

class Client {
 public:
  explicit Client(std::string domain) : domain_(std::move(domain)) {}

  // Runs one session until ctx ends (no error, or the teardown's), the
  // connection closes (ErrUnexpectedDisconnection) or setup fails (its
  // error).
  Status Start(const Context& ctx, const StreamRef& stream) const;

  // The WHIP endpoint of a stream path.
  std::string Endpoint(std::string_view output) const;
  const std::string& Domain() const { return domain_; }

 private:
  friend ClientOption WithAuth(std::shared_ptr<auth::Auther> auther);
  friend ClientOption WithSettingEngineConfigurator(SettingEngineConfigurator configurator);
  std::string domain_;
  std::shared_ptr<auth::Auther> auther_;
  SettingEngineConfigurator configurator_;
};

std::shared_ptr<Client> NewClient(std::string domain, std::vector<ClientOption> options = {});

// One local candidate for a trickle fragment.
struct CandidateInit {
  std::string Candidate = {};  // "candidate:..." (an "a=" in front is dropped)
  std::optional<std::uint16_t> SDPMLineIndex = {};
};

// The bytes of one trickle-ICE fragment (RFC 8840) for the candidates of
// the offer: its first section's ufrag and password, then each media section
// that has candidates with "a=mid:" and its index. CRLF line ends. An offer
// without media sections gives an empty fragment.
Result<std::string> ICEFragmentMarshal(std::string_view offer_sdp, const std::vector<CandidateInit>& candidates);

// One ICE server per Link header value (only the first link of a value);
// "invalid link header: '<value>'" for a value that is no ice-server link.
Result<std::vector<webrtc::ICEServer>> LinkHeaderUnmarshal(const std::vector<std::string>& values);

// The session resource URL: the Location header resolved against the
// endpoint (RFC 3986); no Location gives the endpoint itself.
Result<std::string> ParseResourceURL(std::string_view endpoint, const http::Header& headers);

// Resolves a URI reference against an absolute base URI (RFC 3986 5.2).
Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

// The fixed offer used only to learn the ICE servers from a server whose
// OPTIONS tells nothing.
const std::string& ProbeOffer();

// "200 OK": the code and its reason phrase.
std::string StatusText(int code);

}  // namespace tarvo::kinds::whip_sender

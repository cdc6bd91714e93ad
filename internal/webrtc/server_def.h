// ServerDef: one STUN or TURN server of a component's settings list
// "servers", and its form for the WebRTC stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::webrtc {

struct ServerDef {
  std::vector<std::string> Urls = {};  // JSON "urls"
  std::string User = {};               // JSON "user"
  std::string Password = {};           // JSON "password"

  bool operator==(const ServerDef&) const = default;
};

// A settings list "servers": an array of objects with "urls" (texts),
// "user" and "password"; absent or null keys are empty, other keys ignored;
// null is the empty list. What does not fit fails with a text naming it
// ("json: cannot unmarshal ... into ...").
Result<std::vector<ServerDef>> ServerDefsFromJSON(const nlohmann::json& value);

// One ICE server per definition, in order: its URLs as given, the user name
// and the password as the credential.
std::vector<ICEServer> ToICEServers(const std::vector<ServerDef>& servers);

// The built-in list for the platform's relay server, all on port 443: TURN
// over UDP and TCP with the user "turn-user" and the password, STUN without
// credentials, and secure STUN with the same credentials. The host and the
// password are deployment settings; without a host the list is empty.
std::vector<ServerDef> DefaultServerDefs(std::string_view relay_host, std::string_view password);

// A server URL the stack cannot use ("stuns:", STUN over TLS).
extern const ErrorKind ErrUnsupportedICEServer;

// The stack's form of one server URL: "stun:host:port" becomes
// "stun://host:port"; "turn:host:port[?transport=...]" and "turns:..."
// become "turn://user:password@host:port[?...]" with the user name and
// password percent-encoded. "stuns:" fails with ErrUnsupportedICEServer;
// any other scheme, or a URL without host, fails.
Result<std::string> ICEServerURL(std::string_view url, std::string_view user, std::string_view password);

}  // namespace tarvo::webrtc

// ServerDef: one STUN or TURN server of a component's settings list
// "servers", and its form for the WebRTC stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::webrtc {

struct ServerDef {
  std::vector<std::string> Urls = {};  // JSON "urls"
  std::string User = {};               // JSON "user"
  std::string Password = {};           // JSON "password"

  bool operator==(const ServerDef&) const = default;
};

// The declaration of one "servers" entry: "urls" (texts), "user" and
// "password"; absent or null keys are empty, other keys ignored. Every
// problem is silent: ServersOf names the first one.
const settings::Spec<ServerDef>& ServerDefSpec();

// The setting "servers" of a kind's settings record, declared at the top of
// its Spec; read the decoding back with ServersOf.
template <class S>
settings::ObjectListSetting<S, ServerDef> Servers(std::vector<ServerDef> S::*member) {
  return std::move(settings::ObjectList("servers", member, ServerDefSpec())
                       .Describe("STUN and TURN servers: \"urls\", \"user\" and \"password\".")
                       .Lenient()
                       .OnMissing(settings::Policy::kSilent)
                       .OnInvalid(settings::Policy::kSilent));
}

// What the decoding of a "servers" setting declared with Servers gave: none
// when it was absent (the kind keeps its own list), the empty list for null,
// the list as decoded (`decoded`), or, when anything does not fit, a failure
// naming the first thing in reading order ("json: cannot unmarshal ... into
// ...").
Result<std::optional<std::vector<ServerDef>>> ServersOf(const std::vector<settings::Problem>& problems,
                                                        std::vector<ServerDef> decoded);

// A settings list "servers" on its own, read as above: null is the empty list.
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

#include "internal/webrtc/server_def.h"

#include <fmt/core.h>

namespace tarvo::webrtc {

namespace {

std::string PercentEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

const ErrorKind ErrUnsupportedICEServer("unsupported ICE server scheme");

std::vector<ServerDef> DefaultServerDefs(std::string_view relay_host, std::string_view password) {
  if (relay_host.empty()) {
    return {};
  }
  const std::string host(relay_host);
  return {
      {.Urls = {"turn:" + host + ":443?transport=udp", "turn:" + host + ":443?transport=tcp"},
       .User = "turn-user",
       .Password = std::string(password)},
      {.Urls = {"stun:" + host + ":443"}},
      {.Urls = {"stuns:" + host + ":443"}, .User = "turn-user", .Password = std::string(password)},
  };
}

std::vector<ICEServer> ToICEServers(const std::vector<ServerDef>& servers) {
  std::vector<ICEServer> out;
  out.reserve(servers.size());
  for (const auto& server : servers) {
    out.push_back({.URLs = server.Urls, .Username = server.User, .Credential = server.Password});
  }
  return out;
}

Result<std::string> ICEServerURL(std::string_view url, std::string_view user, std::string_view password) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    return Fail("invalid ICE server URL \"{}\": no scheme", url);
  }
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  const std::string_view host = rest.substr(0, rest.find('?'));
  if (host.empty() || host.find('@') != std::string_view::npos || host.find('/') != std::string_view::npos) {
    return Fail("invalid ICE server URL \"{}\": no host", url);
  }
  if (scheme == "stun") {
    return fmt::format("stun://{}", host);
  }
  if (scheme == "stuns") {
    return Fail(Error(ErrUnsupportedICEServer, fmt::format("STUN over TLS is not supported: {}", url)));
  }
  if (scheme == "turn" || scheme == "turns") {
    return fmt::format("{}://{}:{}@{}", scheme, PercentEncode(user), PercentEncode(password), rest);
  }
  return Fail("invalid ICE server URL \"{}\": unknown scheme \"{}\"", url, scheme);
}

}  // namespace tarvo::webrtc

#include "internal/webrtc/server_def.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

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

namespace {

// One "servers" entry: "urls" (texts), "user", "password"; absent keys are
// empty, other keys ignored.
Result<ServerDef> ReadServer(const nlohmann::json& entry) {
  if (!entry.is_object()) {
    return Fail("json: cannot unmarshal {} into a server object", entry.type_name());
  }
  ServerDef server;
  if (auto urls = entry.find("urls"); urls != entry.end() && !urls->is_null()) {
    if (!urls->is_array()) {
      return Fail("json: cannot unmarshal {} into field \"urls\" of type array", urls->type_name());
    }
    for (const auto& u : *urls) {
      if (!u.is_string()) {
        return Fail("json: cannot unmarshal {} into a server URL", u.type_name());
      }
      server.Urls.push_back(u.get<std::string>());
    }
  }
  for (auto [key, field] : {std::pair{"user", &server.User}, std::pair{"password", &server.Password}}) {
    if (auto it = entry.find(key); it != entry.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail("json: cannot unmarshal {} into field \"{}\" of type string", it->type_name(), key);
      }
      *field = it->get<std::string>();
    }
  }
  return server;
}

}  // namespace

Result<std::vector<ServerDef>> ServerDefsFromJSON(const nlohmann::json& value) {
  if (value.is_null()) {
    return std::vector<ServerDef>{};
  }
  if (!value.is_array()) {
    return Fail("json: cannot unmarshal {} into a list of servers", value.type_name());
  }
  std::vector<ServerDef> servers;
  for (const auto& entry : value) {
    auto server = ReadServer(entry);
    if (!server) {
      return Fail(server.error());
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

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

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

const settings::Spec<ServerDef>& ServerDefSpec() {
  // Elements of "urls" that are not texts are problems of their own, so that
  // the failure can name what was given.
  static const settings::Spec<ServerDef> spec{
      settings::StringList("urls", &ServerDef::Urls)
          .Lenient()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("user", &ServerDef::User)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("password", &ServerDef::Password)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

Result<std::optional<std::vector<ServerDef>>> ServersOf(const std::vector<settings::Problem>& problems,
                                                        std::vector<ServerDef> decoded) {
  constexpr std::string_view kName = "servers";
  for (const settings::Problem& p : problems) {
    std::string_view path = p.path;
    if (!path.starts_with(kName)) {
      continue;
    }
    path.remove_prefix(kName.size());
    const std::string_view given = settings::KindName(p.given);
    if (path.empty()) {
      if (p.given == settings::ValueKind::kAbsent) {
        return std::optional<std::vector<ServerDef>>();
      }
      if (p.given == settings::ValueKind::kNull) {
        return std::optional<std::vector<ServerDef>>(std::vector<ServerDef>{});
      }
      return Fail("json: cannot unmarshal {} into a list of servers", given);
    }
    if (!path.starts_with("[")) {
      continue;  // another setting whose name begins with "servers"
    }
    if (p.missing) {
      continue;  // an absent or null key of an entry is empty
    }
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      return Fail("json: cannot unmarshal {} into a server object", given);
    }
    const std::string_view field = path.substr(dot + 1);
    if (field == "urls") {
      return Fail("json: cannot unmarshal {} into field \"urls\" of type array", given);
    }
    if (field.starts_with("urls[")) {
      return Fail("json: cannot unmarshal {} into a server URL", given);
    }
    return Fail("json: cannot unmarshal {} into field \"{}\" of type string", given, field);
  }
  return std::optional<std::vector<ServerDef>>(std::move(decoded));
}

namespace {

struct ServerList {
  std::vector<ServerDef> servers;
};

const settings::Spec<ServerList>& ServerListSpec() {
  static const settings::Spec<ServerList> spec{Servers(&ServerList::servers)};
  return spec;
}

}  // namespace

Result<std::vector<ServerDef>> ServerDefsFromJSON(const nlohmann::json& value) {
  auto read = ServerListSpec().Decode(nlohmann::json{{"servers", value}});
  auto servers = ServersOf(read.problems, std::move(read.value.servers));
  if (!servers) {
    return Fail(servers.error());
  }
  return std::move(servers->value());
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

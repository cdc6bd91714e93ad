// The "cameras" section of the DJI component's settings, the live-stream
// credentials and the stream push URLs.
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/url/url.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/cameras/streams.h"

namespace tarvo::dji::cameras {

namespace {

// Every leading and trailing "/" removed.
std::string Trim(std::string s) {
  const auto first = s.find_first_not_of('/');
  if (first == std::string::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of('/') - first + 1);
}

// A namespace or stream name is one or more path segments: a query or
// fragment mark, white space or a control character would change what the
// rest of the URL says.
bool SafePathText(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == ' ' || u < 0x20 || u == 0x7F) {
      return false;
    }
  }
  return true;
}

const nlohmann::json* Section(const nlohmann::json& settings) {
  if (!settings.is_object()) {
    return nullptr;
  }
  auto it = settings.find("cameras");
  if (it == settings.end() || !it->is_object()) {
    return nullptr;
  }
  return &*it;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool NonEmptyText(const nlohmann::json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The path of a URL cleaned as path joining does: empty segments dropped,
// "." and ".." resolved, no trailing "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) {
        out.pop_back();
      }
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string joined;
  for (const auto& seg : out) {
    joined += "/";
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::string Name(StreamProtocol p) {
  switch (p) {
    case StreamProtocol::kRtmp:
      return "rtmp";
    case StreamProtocol::kWebRtc:
      return "webrtc";
    default:
      return "unknown";
  }
}

std::string UrlPrefix(StreamProtocol p) {
  switch (p) {
    case StreamProtocol::kRtmp:
      return "rtmp";
    case StreamProtocol::kWebRtc:
      return "http";
    default:
      return "unknown";
  }
}

Result<std::int64_t> Code(StreamProtocol p) {
  switch (p) {
    case StreamProtocol::kRtmp:
      return 1;
    case StreamProtocol::kWebRtc:
      return 4;
    default:
      return Fail("unknown stream protocol");
  }
}

StreamProtocol StreamProtocolFromName(const std::string& name) {
  if (name == "rtmp") {
    return StreamProtocol::kRtmp;
  }
  if (name == "webrtc") {
    return StreamProtocol::kWebRtc;
  }
  return StreamProtocol::kUnknown;
}

StreamProtocol StreamProtocolFromUrlPrefix(const std::string& prefix) {
  if (prefix.size() < 4) {
    return StreamProtocol::kUnknown;
  }
  if (prefix.rfind("rtmp", 0) == 0) {
    return StreamProtocol::kRtmp;
  }
  if (prefix.rfind("http", 0) == 0) {
    return StreamProtocol::kWebRtc;
  }
  return StreamProtocol::kUnknown;
}

std::string getPrefixFromUrl(const std::string& url) {
  const auto at = url.find("://");
  if (at == std::string::npos || at == 0) {
    return {};
  }
  return url.substr(0, at);
}

std::string defaultStreamNamespace(shared::Component& cmpt) {
  return cmpt.GetProjectID() + "/" + cmpt.GetCallsign();
}

streamUrlsParameters parseStreamUrlParameters(shared::Component& cmpt, const nlohmann::json& settings) {
  streamUrlsParameters p;
  p.namespace_ = defaultStreamNamespace(cmpt);
  const logging::Logger log = cmpt.GetLogger("cameras");
  // There is no media server unless the settings name one: the stream's
  // credentials travel in its URL.
  const auto no_endpoint = [&] { log.warn(std::string(ErrNoStreamEndpoint.name()) + "; live streams are off"); };
  const nlohmann::json* section = Section(settings);
  if (section == nullptr) {
    no_endpoint();
    return p;
  }

  const nlohmann::json* ns = Member(*section, "streamNamespace");
  if (ns != nullptr && ns->is_string() && SafePathText(ns->get_ref<const std::string&>())) {
    p.namespace_ = Trim(ns->get<std::string>());
  } else {
    log.info("invalid/missing 'streamNamespace' specified in agent settings; using default",
             {{"streamNamespace", p.namespace_}});
  }
  const nlohmann::json* endpoint = Member(*section, "streamEndpoint");
  if (NonEmptyText(endpoint)) {
    p.endpoint = Trim(endpoint->get<std::string>());
  } else {
    no_endpoint();
  }
  const nlohmann::json* protocol = Member(*section, "streamProtocol");
  if (NonEmptyText(protocol)) {
    p.protocol = StreamProtocolFromName(protocol->get<std::string>());
  } else {
    const StreamProtocol guess = StreamProtocolFromUrlPrefix(getPrefixFromUrl(p.endpoint));
    if (guess != StreamProtocol::kUnknown) {
      p.protocol = guess;
      log.debug("invalid/missing 'streamProtocol' specified in agent settings; guessing from stream endpoint",
                {{"streamProtocol", Name(guess)}});
    } else {
      p.protocol = StreamProtocol::kRtmp;
      log.info("invalid/missing 'streamProtocol' specified in agent settings; using default",
               {{"streamProtocol", "rtmp"}});
    }
  }
  if (!p.endpoint.empty() && getPrefixFromUrl(p.endpoint).empty()) {
    std::string rest = p.endpoint;
    if (rest.rfind("://", 0) == 0) {
      rest = rest.substr(3);
    }
    p.endpoint = UrlPrefix(p.protocol) + "://" + rest;
    log.debug("stream endpoint missing protocol; prepending protocol", {{"streamEndpoint", p.endpoint}});
  }
  const nlohmann::json* auth = Member(*section, "streamAuth");
  if (NonEmptyText(auth)) {
    p.auth = auth->get<std::string>();
  } else {
    log.info("invalid/missing 'streamAuth' specified in agent settings; using default", {{"streamAuth", p.auth}});
  }
  const nlohmann::json* names = Member(*section, "streamNames");
  if (names != nullptr && names->is_object()) {
    for (auto [key, field] : {std::pair{"payload", &p.names.payload}, std::pair{"fpv", &p.names.fpv},
                              std::pair{"dock", &p.names.dock}}) {
      const nlohmann::json* name = Member(*names, key);
      if (NonEmptyText(name) && SafePathText(name->get_ref<const std::string&>())) {
        *field = Trim(name->get<std::string>());
      } else {
        log.info(fmt::format("invalid/missing '{}' specified in agent settings under `streamNames`; using defaults",
                             key),
                 {{key, *field}});
      }
    }
  } else {
    log.info("invalid/missing 'streamNames' specified in agent settings; using defaults");
  }
  return p;
}

Result<StreamUrls> streamUrlsParameters::Urls() const {
  if (endpoint.empty()) {
    return StreamUrls{};
  }
  auto parsed = url::Parse(endpoint);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
    Error cause = parsed ? Error("endpoint has no scheme or host") : std::move(parsed.error());
    return Fail(std::move(cause), "failed to build stream URL for payload camera");
  }
  // The endpoint's path as written, up to its query or fragment.
  const std::size_t authority = endpoint.find("://") + 3;
  std::size_t path_at = endpoint.find_first_of("/?#", authority);
  std::string path;
  if (path_at != std::string::npos && endpoint[path_at] == '/') {
    path = endpoint.substr(path_at, endpoint.find_first_of("?#", path_at) - path_at);
  } else if (path_at == std::string::npos) {
    path_at = endpoint.size();
  }
  const std::string base = endpoint.substr(0, path_at);

  std::string query;
  if (!auth.empty()) {
    query = "auth=" + url::QueryEscape(auth);
  } else {
    if (!user.empty()) {
      query = "user=" + url::QueryEscape(user);
    }
    if (!password.empty()) {
      if (!query.empty()) {
        query += '&';
      }
      query += "pass=";
      query += url::QueryEscape(password);
    }
  }
  auto build = [&](const std::string& name) {
    std::string joined = path + "/" + namespace_ + "/" + name;
    if (protocol == StreamProtocol::kWebRtc) {
      joined += "/whip";
    }
    std::string out = base + CleanPath(joined);
    if (!query.empty()) {
      out += "?" + query;
    }
    return out;
  };
  return StreamUrls{.Payload = build(names.payload), .Fpv = build(names.fpv), .Dock = build(names.dock)};
}

namespace {

nlohmann::json OptionalJson(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

void to_json(nlohmann::json& j, const Config& c) {
  j = {{"StreamProtocol", Name(c.StreamProtocol)},
       {"StreamUrls",
        {{"Payload", MaskStreamUrl(c.StreamUrls.Payload)},
         {"Fpv", MaskStreamUrl(c.StreamUrls.Fpv)},
         {"Dock", MaskStreamUrl(c.StreamUrls.Dock)}}},
       {"StreamEnabledOverrides",
        {{"Payload", OptionalJson(c.StreamEnabledOverrides.Payload)},
         {"Fpv", OptionalJson(c.StreamEnabledOverrides.Fpv)},
         {"Dock", OptionalJson(c.StreamEnabledOverrides.Dock)}}},
       {"PhotoLenses", c.PhotoLenses},
       {"VideoLenses", c.VideoLenses},
       {"StreamLenses",
        {{"Payload", OptionalJson(c.StreamLenses.Payload)},
         {"Fpv", OptionalJson(c.StreamLenses.Fpv)},
         {"Dock", OptionalJson(c.StreamLenses.Dock)}}}};
}

Result<Lens> parseLense(const nlohmann::json& v) {
  if (!v.is_number()) {
    return Fail("element in slice has invalid type; expected float64, got {}", v.type_name());
  }
  const double d = v.get<double>();
  // Far outside any lens: refused rather than cut into an undefined integer.
  if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) {
    return Fail("lens value {} is out of range", d);
  }
  return static_cast<Lens>(static_cast<std::int64_t>(std::trunc(d)));
}

Result<std::vector<Lens>> parseLensesSlice(const nlohmann::json& list) {
  std::vector<Lens> out;
  for (const auto& item : list) {
    auto lens = parseLense(item);
    if (!lens) {
      return Fail(std::move(lens.error()));
    }
    out.push_back(*lens);
  }
  return out;
}

Result<std::shared_ptr<config::helpers::Credentials>> GetCredentials(const Context& ctx, shared::Component& cmpt,
                                                                    const nlohmann::json& settings) {
  const logging::Logger log = cmpt.GetLogger("cameras");
  std::vector<config::helpers::CredentialsOption> opts;
  if (const nlohmann::json* section = Section(settings)) {
    const nlohmann::json* user = Member(*section, "streamUser");
    const nlohmann::json* pass = Member(*section, "streamPass");
    if (NonEmptyText(user) && NonEmptyText(pass)) {
      log.warn(
          "'streamUser' and 'streamPass' fields in 'cameras' settings are deprecated and will be removed in a future "
          "release; please use the credentials config group instead");
      opts.push_back(config::helpers::WithDefaults({.ID = user->get<std::string>(), .Key = pass->get<std::string>()}));
    } else if (NonEmptyText(Member(*section, "auth"))) {
      log.warn("'auth' field in 'cameras' settings. Setting empty defaults for credentials");
      opts.push_back(config::helpers::WithDefaults({}));
    }
  }
  auto read = config::helpers::ReadCredentials(ctx, "rtmp", std::move(opts));
  if (!read.status) {
    return Fail(read.status.error(), "failed to read rtmp credentials");
  }
  if (!read.credentials) {
    return Fail(Error("no credentials"), "failed to read rtmp credentials");
  }
  return read.credentials;
}

Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings,
                         const config::helpers::Credentials& creds) {
  return Configure(cmpt, settings, creds.ID(), creds.Key());
}

Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings, const std::string& user,
                         const std::string& password) {
  const logging::Logger log = cmpt.GetLogger("cameras");
  Config cfg;
  streamUrlsParameters params = parseStreamUrlParameters(cmpt, settings);
  params.user = user;
  params.password = password;
  cfg.StreamProtocol = params.protocol;
  auto urls = params.Urls();
  if (!urls) {
    return Fail(std::move(urls.error()));
  }
  cfg.StreamUrls = std::move(*urls);

  const nlohmann::json* section = Section(settings);
  if (section == nullptr) {
    log.info("no 'cameras' settings specified in agent settings; using default",
             {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
    return cfg;
  }

  const nlohmann::json* overrides = Member(*section, "streamEnabledOverrides");
  if (overrides == nullptr) {
    log.trace("no 'streamEnabledOverrides' specified in agent settings");
  } else if (!overrides->is_object()) {
    log.warn("invalid value type for 'streamEnabledOverrides' specified in agent settings; ignoring");
  } else {
    for (auto [key, field] : {std::pair{"payload", &cfg.StreamEnabledOverrides.Payload},
                              std::pair{"fpv", &cfg.StreamEnabledOverrides.Fpv},
                              std::pair{"dock", &cfg.StreamEnabledOverrides.Dock}}) {
      const nlohmann::json* v = Member(*overrides, key);
      if (v == nullptr) {
        continue;
      }
      if (v->is_boolean()) {
        *field = v->get<bool>();
      } else {
        log.warn(fmt::format("invalid value type for '{}' specified in agent settings under "
                             "'streamEnabledOverrides'; expected bool; ignoring",
                             key));
      }
    }
  }

  for (auto [key, field] : {std::pair{"photoLenses", &cfg.PhotoLenses}, std::pair{"videoLenses", &cfg.VideoLenses}}) {
    const nlohmann::json* list = Member(*section, key);
    if (list == nullptr || !list->is_array()) {
      log.trace(fmt::format("no '{}' specified in agent settings", key));
      continue;
    }
    auto lenses = parseLensesSlice(*list);
    if (!lenses) {
      log.warn(fmt::format("invalid '{}' specified in agent settings; ignoring", key), {{"err", lenses.error()}});
      continue;
    }
    *field = std::move(*lenses);
  }

  if (const nlohmann::json* lenses = Member(*section, "streamLenses"); lenses != nullptr) {
    if (!lenses->is_object()) {
      log.warn("invalid value type for 'streamLenses' specified in agent settings; ignoring");
    } else {
      for (auto [key, field] : {std::pair{"payload", &cfg.StreamLenses.Payload},
                                std::pair{"fpv", &cfg.StreamLenses.Fpv}, std::pair{"dock", &cfg.StreamLenses.Dock}}) {
        const nlohmann::json* v = Member(*lenses, key);
        if (v == nullptr) {
          continue;
        }
        auto lens = parseLense(*v);
        if (!lens) {
          log.warn(fmt::format("invalid value for '{}' specified in agent settings under 'streamLenses'; ignoring", key),
                   {{"err", lens.error()}});
          continue;
        }
        *field = *lens;
      }
    }
  }

  log.trace("parsed cameras configuration", {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
  return cfg;
}

}  // namespace tarvo::dji::cameras

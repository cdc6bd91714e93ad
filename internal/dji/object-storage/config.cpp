// The "objectstorage" settings and the device credentials of the store.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/dji/object-storage/objectstorage.h"

namespace tarvo::dji::objectstorage {

namespace {

constexpr const char* kSection = "objectstorage";
constexpr const char* kLogName = "object-storage";
constexpr const char* kBaseLevel = "baseCreds";
constexpr const char* kSharedLevel = "sharedCreds";
constexpr const char* kPrivateLevel = "privateCreds";

// A secret as a log may show it: whether one is set, never its value.
std::string Mask(const std::string& secret) { return secret.empty() ? std::string() : std::string("***"); }

nlohmann::ordered_json CredsForLog(const Credentials& c) {
  return {{"KeyID", c.KeyID},
          {"KeySecret", Mask(c.KeySecret)},
          {"SessionToken", Mask(c.SessionToken)},
          {"ExpireTime", c.ExpireTime}};
}

nlohmann::ordered_json ConfigForLog(const Config& cfg) {
  return {{"Endpoint", cfg.Endpoint},
          {"Secure", cfg.Secure},
          {"Provider", cfg.Provider},
          {"Region", cfg.Region},
          {"SharedCredentials", CredsForLog(*cfg.SharedCredentials)},
          {"PrivateCredentials", CredsForLog(*cfg.PrivateCredentials)}};
}

const nlohmann::json* Section(const nlohmann::json& settings) {
  if (!settings.is_object()) {
    return nullptr;
  }
  auto it = settings.find(kSection);
  return it != settings.end() && it->is_object() ? &*it : nullptr;
}

// A non-empty string member, or "".
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Credentials ParseCredentials(const logging::Logger& base, CredentialLevelKey level, const nlohmann::json& section,
                             const Credentials& inherited) {
  if (level.empty()) {
    level = kBaseLevel;
  }
  const logging::Logger log = base.with({{"credsLevel", level}});
  Credentials creds = inherited;
  const bool is_base = level == kBaseLevel;
  const nlohmann::json* obj = &section;
  if (!is_base) {
    auto it = section.find(level);
    if (it == section.end() || !it->is_object()) {
      log.info("no creds with this level specified in agent settings; using defaults");
      return creds;
    }
    obj = &*it;
  }
  if (std::string token = Text(*obj, "sessionToken"); !token.empty()) {
    creds.SessionToken = std::move(token);
  } else if (!is_base) {
    log.info("invalid/missing 'sessionToken' specified in agent settings; using default");
  }
  auto it = obj->find("expireTime");
  std::int64_t expire = 0;
  if (it != obj->end() && it->is_number()) {
    const double v = it->get<double>();
    // Values beyond the integer range are as unusable as none.
    if (std::isfinite(v) && std::fabs(v) < 9.2e18) {
      expire = static_cast<std::int64_t>(std::trunc(v));
    }
  }
  if (expire != 0) {
    creds.ExpireTime = expire;
  } else if (!is_base) {
    log.info("invalid/missing 'expireTime' specified in agent settings; using default",
             {{"expireTime", creds.ExpireTime}});
  }
  log.trace("parsed objectstorage creds", {{"creds", logging::RawJson{canonical_json::LenientDump(CredsForLog(creds))}}});
  return creds;
}

// The deprecated "keyId" and "keySecret" of one level object, when both are
// non-empty strings.
std::optional<config::helpers::staticCredentials> Deprecated(const nlohmann::json* obj) {
  if (obj == nullptr || !obj->is_object()) {
    return std::nullopt;
  }
  std::string id = Text(*obj, "keyId");
  std::string secret = Text(*obj, "keySecret");
  if (id.empty() || secret.empty()) {
    return std::nullopt;
  }
  return config::helpers::staticCredentials{.ID = std::move(id), .Key = std::move(secret)};
}

Result<std::shared_ptr<config::helpers::Credentials>> GetCredentials(const Context& ctx, shared::Component& component,
                                                                    CredentialLevelKey level,
                                                                    const nlohmann::json& settings) {
  const logging::Logger log = component.GetLogger(kLogName);
  if (level.empty()) {
    level = kBaseLevel;
  }
  std::vector<config::helpers::CredentialsOption> opts;
  const nlohmann::json* section = Section(settings);
  const nlohmann::json* at_level = nullptr;
  if (section != nullptr) {
    if (level == kBaseLevel) {
      at_level = section;
    } else if (auto it = section->find(level); it != section->end()) {
      at_level = &*it;
    }
  }
  if (auto found = Deprecated(at_level)) {
    log.warn("'" + level +
             "' 'keyId' and 'keySecret' fields in 'objectstorage' settings are deprecated and will be removed in a "
             "future release; please use the credentials config group instead");
    opts.push_back(config::helpers::WithDefaults(std::move(*found)));
  } else if (auto base = Deprecated(section)) {
    log.warn(
        "'keyId' and 'keySecret' fields in 'objectstorage' settings are deprecated and will be removed in a future "
        "release; please use the credentials config group instead");
    opts.push_back(config::helpers::WithDefaults(std::move(*base)));
  }
  const char* name = level == kPrivateLevel ? "media-agent" : "media-dock";
  auto read = config::helpers::ReadCredentials(ctx, name, std::move(opts));
  if (!read.status) {
    return Fail(types::NewRecoverableError(read.status.error().wrap("failed to read object-storage credentials")));
  }
  if (!read.credentials) {
    return Fail(types::NewRecoverableError(Error("failed to read object-storage credentials: no credentials")));
  }
  return read.credentials;
}

}  // namespace

std::pair<std::string, bool> ExtractSecureEndpoint(std::string_view endpoint) {
  const auto pos = endpoint.find("://");
  if (pos == std::string_view::npos) {
    return {std::string(endpoint), false};
  }
  return {std::string(endpoint.substr(pos + 3)), endpoint.substr(0, pos) == "https"};
}

Result<std::shared_ptr<config::helpers::Credentials>> GetSharedCredentials(const Context& ctx,
                                                                           shared::Component& component,
                                                                           const nlohmann::json& settings) {
  return GetCredentials(ctx, component, kSharedLevel, settings);
}

Result<std::shared_ptr<config::helpers::Credentials>> GetPrivateCredentials(const Context& ctx,
                                                                            shared::Component& component,
                                                                            const nlohmann::json& settings) {
  return GetCredentials(ctx, component, kPrivateLevel, settings);
}

Config Configure(shared::Component& component, const nlohmann::json& settings,
                 const std::shared_ptr<config::helpers::Credentials>& shared_creds,
                 const std::shared_ptr<config::helpers::Credentials>& private_creds) {
  const logging::Logger log = component.GetLogger(kLogName);
  Config cfg;
  const nlohmann::json* section = Section(settings);
  const auto no_endpoint = [&] {
    log.warn(std::string(ErrNoEndpoint.name()) + "; media and log uploads are off");
  };
  if (section == nullptr) {
    log.info("no 'objectstorage' settings specified in agent settings; using defaults",
             {{"cfg", logging::RawJson{canonical_json::LenientDump(ConfigForLog(cfg))}}});
    no_endpoint();
    return cfg;
  }
  if (std::string endpoint = Text(*section, "endpoint"); !endpoint.empty()) {
    std::tie(cfg.Endpoint, cfg.Secure) = ExtractSecureEndpoint(endpoint);
  } else {
    no_endpoint();
  }
  if (auto it = section->find("secure"); it != section->end() && it->is_boolean()) {
    cfg.Secure = it->get<bool>();
  } else {
    log.info("invalid/missing 'secure' specified in agent settings; guessing from endpoint", {{"secure", cfg.Secure}});
  }
  if (std::string provider = Text(*section, "provider"); !provider.empty()) {
    cfg.Provider = std::move(provider);
  } else {
    log.info("invalid/missing 'provider' specified in agent settings; using default", {{"provider", cfg.Provider}});
  }
  if (std::string region = Text(*section, "region"); !region.empty()) {
    cfg.Region = std::move(region);
  } else {
    log.info("invalid/missing 'region' specified in agent settings; using default", {{"region", cfg.Region}});
  }
  // Each level starts from the one above it: private from shared, shared from
  // the section itself.
  const Credentials base = ParseCredentials(log, kBaseLevel, *section, *cfg.SharedCredentials);
  const Credentials shared_set = ParseCredentials(log, kSharedLevel, *section, base);
  const Credentials private_set = ParseCredentials(log, kPrivateLevel, *section, shared_set);
  *cfg.SharedCredentials = shared_set;
  *cfg.PrivateCredentials = private_set;
  if (shared_creds) {
    cfg.SharedCredentials->KeyID = shared_creds->ID();
    cfg.SharedCredentials->KeySecret = shared_creds->Key();
  }
  if (private_creds) {
    cfg.PrivateCredentials->KeyID = private_creds->ID();
    cfg.PrivateCredentials->KeySecret = private_creds->Key();
  }
  log.debug("parsed objectstorage config", {{"cfg", logging::RawJson{canonical_json::LenientDump(ConfigForLog(cfg))}}});
  return cfg;
}

}  // namespace tarvo::dji::objectstorage

// The "objectstorage" settings and the device credentials of the store.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"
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

// The keys of one credential level. The section's own keys (the base level)
// are read without a line: they are only the start of the levels below.
const settings::Spec<Credentials>& CredentialsSpec(bool logged) {
  auto spec = [](bool with_lines) {
    auto token = settings::String("sessionToken", &Credentials::SessionToken)
                     .MinLength(1)
                     .Describe("The session token handed to the dock; none by default.");
    auto expire =
        settings::Value<Credentials, std::int64_t>(
            "expireTime", &Credentials::ExpireTime,
            [](const nlohmann::json& v, std::int64_t& out) -> std::optional<std::string> {
              const double d = v.is_number() ? v.get<double>() : 0;
              // Values beyond the integer range are as unusable as none.
              if (!std::isfinite(d) || std::fabs(d) >= 9.2e18 || std::trunc(d) == 0) {
                return "not a number of seconds other than 0";
              }
              out = static_cast<std::int64_t>(std::trunc(d));
              return std::nullopt;
            })
            .Default(Credentials{}.ExpireTime)
            .Shape(schema::JsonNum())
            .Describe("The credentials' lifetime in seconds, as reported to the dock.");
    if (with_lines) {
      const settings::LogText no_token{logging::Severity::kInfo,
                                       "invalid/missing 'sessionToken' specified in agent settings; using default", ""};
      const settings::LogText no_expiry{logging::Severity::kInfo,
                                        "invalid/missing 'expireTime' specified in agent settings; using default", ""};
      token.LogRejected(no_token);  // a secret: never shown
      expire.LogRejected(no_expiry).LogKept("expireTime");
    } else {
      token.Unlogged();
      expire.Unlogged();
    }
    return settings::Spec<Credentials>{token, expire};
  };
  static const settings::Spec<Credentials> with_lines = spec(true);
  static const settings::Spec<Credentials> without = spec(false);
  return logged ? with_lines : without;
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
  creds = CredentialsSpec(!is_base).DecodeOnto(*obj, std::move(creds), log).value;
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

namespace {

// The endpoint comes first, as the guess of "secure" follows from it: an
// endpoint "https://host" is a secure one (read on its own, since it sets both).
const settings::Spec<Config>& EndpointSpec() {
  static const settings::LogText none{logging::Severity::kWarn,
                                      std::string(ErrNoEndpoint.name()) + "; media and log uploads are off", ""};
  static const settings::Spec<Config> spec{
      settings::String("endpoint", &Config::Endpoint)
          .MinLength(1)
          .Describe("The store's host and port, with \"http://\" or \"https://\" before them or not; none turns "
                    "media and log uploads off.")
          .LogRejected(none),
  };
  return spec;
}

settings::StringSetting<Config> Named(const char* key, std::string Config::*member) {
  const settings::LogText line{logging::Severity::kInfo,
                               fmt::format("invalid/missing '{}' specified in agent settings; using default", key), ""};
  return settings::String(key, member).MinLength(1).LogRejected(line).LogKept(key);
}

const settings::Spec<Config>& SectionSpec() {
  static const settings::LogText guessed{
      logging::Severity::kInfo, "invalid/missing 'secure' specified in agent settings; guessing from endpoint", ""};
  static const settings::Spec<Config> spec{
      settings::Bool("secure", &Config::Secure)
          .Describe("Whether the store is reached over TLS; guessed from the endpoint by default.")
          .LogRejected(guessed)
          .LogKept("secure"),
      Named("provider", &Config::Provider).Default(Config{}.Provider).Describe("The store's provider."),
      Named("region", &Config::Region).Default(Config{}.Region).Describe("The store's region."),
  };
  return spec;
}

}  // namespace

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
  if (auto endpoint = EndpointSpec().DecodeOnto(*section, Config{}, log); endpoint.given("endpoint")) {
    std::tie(cfg.Endpoint, cfg.Secure) = ExtractSecureEndpoint(endpoint.value.Endpoint);
  }
  cfg = SectionSpec().DecodeOnto(*section, std::move(cfg), log).value;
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

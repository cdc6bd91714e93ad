#include "internal/teltonika/settings.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "corelib/duration/duration.h"
#include "internal/shared/http/device_trust.h"
#include "internal/shared/schema/json_type.h"


namespace tarvo::teltonika {

namespace {

using settings::Policy;

// A whole number of nanoseconds or a duration text, the empty text being 0.
std::optional<std::string> ReadInterval(const nlohmann::json& value, std::chrono::nanoseconds& out) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return "invalid duration";
    }
    out = std::chrono::nanoseconds(value.get<std::int64_t>());
    return std::nullopt;
  }
  if (!value.is_string()) {
    return "invalid duration";
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) {
    out = std::chrono::nanoseconds(0);
    return std::nullopt;
  }
  auto parsed = duration::Parse(text);
  if (!parsed) {
    return "invalid duration: " + parsed.error().what();
  }
  out = *parsed;
  return std::nullopt;
}

}  // namespace

const settings::Spec<Config>& SettingsSpec() {
  // Every value of the wrong type refuses the settings; a missing one keeps
  // its default without a line.
  static const settings::Spec<Config> spec =
      settings::Spec<Config>(
          settings::String("modemId", &Config::modemId).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
          settings::String("address", &Config::address).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
          settings::Value("pollInterval", &Config::pollInterval, ReadInterval)
              .Default(std::chrono::nanoseconds(0))
              .Shape(schema::JsonString().WithDefault("2s"))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("caCertPath", &Config::caCertPath)
              .Default("")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("certificateFingerprint", &Config::certificateFingerprint, http::ReadCertificateFingerprint)
              .Default("")
              .Shape(schema::JsonString())
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("defaultUsername", &Config::defaultUsername)
              .Default(kFactoryUsername)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          // The factory password is a default of the deployment: never shown
          // in the published schema.
          settings::String("defaultPassword", &Config::defaultPassword)
              .Default(kFactoryPassword)
              .SchemaDefault("")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith([](const std::vector<settings::Problem>& problems) {
            for (const settings::Problem& p : problems) {
              if (p.policy == Policy::kRequired) {
                return Error("failed to unmarshal settings", Error(p.path.empty() ? p.reason : p.path + ": " + p.reason));
              }
            }
            return Error("failed to unmarshal settings");
          });
  return spec;
}

Result<Config> ParseSettings(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log) {
  return SettingsSpec().ReadChecked(settings, log);
}

std::chrono::nanoseconds effectivePollInterval(std::chrono::nanoseconds configured) {
  if (configured <= std::chrono::nanoseconds(0)) {
    return kDefaultPollInterval;
  }
  return std::max<std::chrono::nanoseconds>(configured, kMinPollInterval);
}

}  // namespace tarvo::teltonika

/*
 * Turns an instance's "settings" object into a configSettings and supplies the schema published
 * for it, both from the table in SettingsSpec. ParseSettings runs that table, which hands the
 * "wifi" member to ReadWifi, and ReadWifi decodes it with a table of its own. Refusal reduces the
 * problems of either table to one message, so a bad Wi-Fi member refuses the whole settings. Wi-Fi
 * defaults are written during the read, while the two intervals stay raw until a caller passes
 * them through effectiveInterval.
 */
#include "internal/doodlelabs/settings.h"

#include <nlohmann/json.hpp>

#include "internal/doodlelabs/models/models.h"
#include "internal/shared/http/device_trust.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::doodlelabs {

namespace {

using settings::Policy;

// The first problem that refuses the settings, as "path: reason".
std::optional<std::string> Refusal(const std::vector<settings::Problem>& problems) {
  // Problems under any other policy are skipped, so nullopt can come back for a list that is not
  // empty.
  for (const settings::Problem& p : problems) {
    if (p.policy == Policy::kRequired) {
      return p.path.empty() ? p.reason : p.path + ": " + p.reason;
    }
  }
  return std::nullopt;
}

// Built on the first call and shared afterwards. The decoded defaults are zero or empty, so
// ReadWifi sees a missing member and an explicit zero as the same thing and replaces both in one
// place.
const settings::Spec<wifiSettings>& WifiSpec() {
  static const settings::Spec<wifiSettings> spec(
      settings::String("device", &wifiSettings::device).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
      settings::Value("scanTimeout", &wifiSettings::scanTimeout, settings::ReadNanosecondsOrText)
          .Default(std::chrono::nanoseconds(0))
          .Shape(schema::JsonString().WithDefault("30s"))
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::Int("fairSignalDbm", &wifiSettings::fairSignalDbm)
          .Default(0)
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::String("pathTarget", &wifiSettings::pathTarget)
          .Default("")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired));
  return spec;
}

// The "wifi" object with its defaults written in: a scan time-out that is
// not positive is 30 s, a fair signal of 0 is -70 dBm, an empty path target
// "8.8.8.8".
std::optional<std::string> ReadWifi(const nlohmann::json& value, std::optional<wifiSettings>& out) {
  if (!value.is_object()) {
    return "expected an object";
  }
  auto decoded = WifiSpec().Decode(value);
  // Returning here leaves out untouched; it is assigned only once the whole object has been
  // accepted.
  if (auto refused = Refusal(decoded.problems)) {
    return refused;
  }
  wifiSettings w = std::move(decoded.value);
  // Negative durations are replaced too, so "-5s" becomes 30 s.
  if (w.scanTimeout <= std::chrono::nanoseconds(0)) {
    w.scanTimeout = kDefaultScanTimeout;
  }
  // Only exactly 0 counts as unset, so 0 dBm cannot be chosen as a threshold; other values,
  // positive ones included, pass unchanged.
  if (w.fairSignalDbm == 0) {
    w.fairSignalDbm = kDefaultFairSignalDbm;
  }
  if (w.pathTarget.empty()) {
    w.pathTarget = kDefaultPathTarget;
  }
  out = std::move(w);
  return std::nullopt;
}

// The lookup with at() throws when the table lacks this model, instead of yielding an empty login.
const doodlelabs::models::DeviceModel& OnlyModel() {
  return doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
}

// Written by hand beside WifiSpec, because "wifi" is read by a function and not by a nested table.
// A member added to one must be added to the other, and the "30s" text must follow
// kDefaultScanTimeout.
schema::JsonObject WifiShape() {
  return schema::JsonObject()
      .WithProperty("device", schema::JsonString())
      .WithProperty("scanTimeout", schema::JsonString().WithDefault("30s"))
      .WithProperty("fairSignalDbm", schema::JsonInt().WithDefault(kDefaultFairSignalDbm))
      .WithProperty("pathTarget", schema::JsonString().WithDefault(kDefaultPathTarget));
}

}  // namespace

// The intervals decode to 0 when missing although the schema shows "2.5s"; effectiveInterval
// closes that gap.
const settings::Spec<configSettings>& SettingsSpec() {
  // Every value of the wrong type refuses the settings; a missing one keeps
  // its default without a line.
  static const settings::Spec<configSettings> spec =
      settings::Spec<configSettings>(
          settings::Value("radioPollingInterval", &configSettings::radioPollingInterval, settings::ReadNanosecondsOrText)
              .Default(std::chrono::nanoseconds(0))
              .Shape(schema::JsonString().WithDefault("2.5s"))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("telemetryInterval", &configSettings::telemetryInterval, settings::ReadNanosecondsOrText)
              .Default(std::chrono::nanoseconds(0))
              .Shape(schema::JsonString().WithDefault("2.5s"))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("radioIP", &configSettings::radioIP).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
          settings::String("model", &configSettings::model).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kRequired),
          settings::Value("wifi", &configSettings::wifi, ReadWifi)
              .Default(std::nullopt)
              .Shape(WifiShape())
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("caCertPath", &configSettings::caCertPath)
              .Default("")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("certificateFingerprint", &configSettings::certificateFingerprint, http::ReadCertificateFingerprint)
              .Default("")
              .Shape(schema::JsonString())
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("defaultUsername", &configSettings::defaultUsername)
              .Default(OnlyModel().DefaultUsername)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          // The manufacturer's password is a default of the deployment:
          // never shown in the published schema.
          settings::String("defaultPassword", &configSettings::defaultPassword)
              .Default(OnlyModel().DefaultPassword)
              .SchemaDefault("")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith([](const std::vector<settings::Problem>& problems) {
            // The refusal is wrapped as the inner error, which gives a text like "failed to
            // unmarshal settings: radioIP: ...". The bare message remains for a list in which
            // Refusal finds nothing required.
            if (auto refused = Refusal(problems)) {
              return Error("failed to unmarshal settings", Error(*refused));
            }
            return Error("failed to unmarshal settings");
          });
  return spec;
}

// The intervals in the result may still be zero or negative, so they must go through
// effectiveInterval before they time anything.
Result<configSettings> ParseSettings(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log) {
  return SettingsSpec().ReadChecked(settings, log);
}

// There is no lower bound above zero: -1 s and 0 give 2.5 s, but 1 ns stays 1 ns.
std::chrono::nanoseconds effectiveInterval(std::chrono::nanoseconds configured) {
  return configured <= std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(kDefaultInterval) : configured;
}

}  // namespace tarvo::doodlelabs

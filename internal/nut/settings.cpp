/*
 * Turns an instance's JSON settings into a Settings value and declares the document published for
 * them, both from one spec. ParseSettings has the spec check and read the keys, through ReadPort,
 * ReadUnitBound and an inline reader where a plain type check is not enough, and then replaces
 * values that have the right type but cannot be used as given. So a wrong type refuses the
 * settings, while an empty host, port 0 or a short interval is mended afterwards. The readers
 * defined here write their output only on success.
 */
#include "internal/nut/settings.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::nut {

namespace {

using settings::Policy;

// A port (or a count) as the settings give it: a whole number that fits 32
// bits.
std::optional<std::string> ReadPort(const nlohmann::json& value, std::int32_t& out) {
  // Both limits are exact as doubles, so the comparison below does not round at the edges.
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  if (!value.is_number()) {
    return "expected an integer, got " + std::string(value.type_name());
  }
  // Read as a double so that 3493.0 passes like 3493; 3493.5 fails the floor test and 4294967296
  // the range test.
  const double d = value.get<double>();
  if (d != std::floor(d) || d < kLow || d > kHigh) {
    return "expected a whole number that fits 32 bits";
  }
  // Converting a double outside the target's range is undefined, so the range check has to come
  // first.
  out = static_cast<std::int32_t>(d);
  return std::nullopt;
}

// The unit bound: a whole number of at least 1 (a bound below 1 would keep no
// unit, or, taken as a size, none at all).
std::optional<std::string> ReadUnitBound(const nlohmann::json& value, std::int32_t& out) {
  std::int32_t bound = 0;
  // ReadPort settles type and range, so only the lower bound is left to check here.
  if (auto failure = ReadPort(value, bound)) {
    return failure;
  }
  if (bound < 1) {
    return "expected a whole number of at least 1, got " + std::to_string(bound);
  }
  out = bound;
  return std::nullopt;
}

}  // namespace

// Built on the first call and shared from then on; the language makes that first initialisation
// thread-safe.
const settings::Spec<Settings>& SettingsSpec() {
  // Every value of the wrong type refuses the settings, as the kind's
  // settings have always done; a missing one keeps its default.
  static const settings::Spec<Settings> spec =
      settings::Spec<Settings>(
          settings::String("host", &Settings::Host)
              .Default(kDefaultHost)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("port", &Settings::Port, ReadPort)
              .Default(kDefaultPort)
              .Shape(schema::JsonInt().WithDefault(kDefaultPort))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("upsNames", &Settings::UPSNames,
                          [](const nlohmann::json& value, std::vector<std::string>& out) -> std::optional<std::string> {
                            if (!value.is_array()) {
                              return "expected an array, got " + std::string(value.type_name());
                            }
                            // Collected apart, so that ["ups1", 2] fails without leaving "ups1" in
                            // the output.
                            std::vector<std::string> names;
                            for (const auto& name : value) {
                              if (!name.is_string()) {
                                return "expected an array of strings";
                              }
                              names.push_back(name.get<std::string>());
                            }
                            out = std::move(names);
                            return std::nullopt;
                          })
              .Shape(schema::JsonArray<std::string>().WithItems(schema::JsonString().WithDefault("")))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("interval", &Settings::Interval, settings::ReadNanosecondsOrText)
              .Default(kDefaultInterval)
              .Shape(schema::JsonString().WithDefault("5s"))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Bool("useAuth", &Settings::UseAuth)
              .Default(false)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("maxUnits", &Settings::MaxUnits, ReadUnitBound)
              .Default(kDefaultMaxUnits)
              .Shape(schema::JsonInt().WithDefault(kDefaultMaxUnits))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith(settings::UnmarshalFailure);
  return spec;
}

Result<Settings> ParseSettings(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log) {
  auto parsed = SettingsSpec().ReadChecked(settings, log);
  if (!parsed) {
    return parsed;
  }
  // An empty string is present and of the right type, so the spec's default for a missing key does
  // not cover it.
  if (parsed->Host.empty()) {
    parsed->Host = kDefaultHost;
  }
  if (parsed->Port == 0) {
    parsed->Port = kDefaultPort;
  }
  // Zero, negative and short intervals all end here: 250 ms becomes 1 s, 2 s stays.
  if (parsed->Interval < kMinInterval) {
    parsed->Interval = kMinInterval;
  }
  return parsed;
}

}  // namespace tarvo::nut

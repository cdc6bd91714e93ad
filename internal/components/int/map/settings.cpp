/*
 * Describes the component's settings as specs and decodes the JSON against them. The spec of a
 * single dynamic map is nested in the component's spec, so one Decode call covers both levels.
 * Read then goes through the problems that call recorded and lists the map entries that were not
 * objects beside the decoded value.
 */
#include "internal/components/int/map/settings.h"

#include <string>
#include <string_view>

namespace tarvo::kinds::map {

namespace {

// Shared by the missing and the invalid case of "dynamicMaps", so both log the same warning.
constexpr std::string_view kNoMaps = "no valid dynamic map configured in component's settings";

// Built on the first call, which comes from the initializer in SettingsSpec, and kept until the
// program ends, so the reference stays valid.
const settings::Spec<MapSettings>& mapSpec() {
  static const settings::Spec<MapSettings> spec{
      settings::Json("adapters", &MapSettings::adapters)
          .Describe("The map's adapters: each adapter's name to {\"enabled\", \"type\", \"settings\"}.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

// The three byte limits start at 1: a 0 is out of range, not a way to ask for no limit.
const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name),
      settings::ObjectMap("dynamicMaps", &Settings::dynamicMaps, mapSpec())
          .Lenient()
          .Describe("The dynamic maps: each map's id to its settings.")
          .LogMissing({logging::Severity::kWarn, std::string(kNoMaps), ""})
          .LogInvalid({logging::Severity::kWarn, std::string(kNoMaps), ""}),
      settings::Uint64("maxDownloadBytes", &Settings::maxDownloadBytes)
          .Default(kDefaultMaxDownloadBytes)
          .Min(1)
          .Describe("The most bytes one downloaded static map or asset file may have.")
          .OnMissing(settings::Policy::kSilent),
      settings::Uint64("maxExternalDataBytes", &Settings::maxExternalDataBytes)
          .Default(maps::dynamicmap::kDefaultMaxExternalDataBytes)
          .Min(1)
          .Describe("The most bytes one call may store as external data of a dynamic map's node or edge.")
          .OnMissing(settings::Policy::kSilent),
      settings::Uint64("maxPixelBytes", &Settings::maxPixelBytes)
          .Default(maps::dynamicmap::kDefaultMaxPixelBytes)
          .Min(1)
          .Describe("The most bytes of decoded pixels the raster layers of one dynamic map may hold together.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

ReadSettings Read(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log) {
  ReadSettings out;
  // The record alone would not tell an entry that was left out for not
  // being an object, which the component refuses by name.
  // Settings that are no object read as none: "dynamicMaps" is then missing.
  static const nlohmann::json kNone = nlohmann::json::object();
  // Null settings take the same path as settings of another JSON type.
  const auto decoded = SettingsSpec().Decode(settings != nullptr && settings->is_object() ? *settings : kNone, log);
  out.value = decoded.value;
  constexpr std::string_view kPrefix = "dynamicMaps.";
  for (const auto& problem : decoded.problems) {
    // The prefix ends in a dot, so a problem with "dynamicMaps" itself does not match;
    // "dynamicMaps.lab" gives "lab".
    if (problem.element && problem.path.starts_with(kPrefix)) {
      out.notObjects.push_back(problem.path.substr(kPrefix.size()));
    }
  }
  return out;
}

}  // namespace tarvo::kinds::map

// The settings of the "map" component:
//
//   "name"         the instance name (default: the kind, "map")
//   "dynamicMaps"  one entry per dynamic map: the key is the map's id, the
//                  value its settings object, of which the component reads
//                  "adapters" (one entry per adapter: its name to
//                  {"enabled", "type", "settings"}, read when the maps are
//                  built, with the adapter registry's constructors)
//   "maxDownloadBytes" the most bytes one downloaded static map or asset
//                  file may have (default 8 GiB): a larger answer is refused
//                  and leaves no file
//   "maxExternalDataBytes" the most bytes one call of a map's
//                  "/nodes/set/externalData/byKey" or
//                  "/edges/set/externalData/byKey" may store (default
//                  64 MiB)
//   "maxPixelBytes" the most bytes of decoded pixels the raster layers of
//                  one dynamic map may hold together, tiles included
//                  (default 512 MiB): a configuration, image or new tile
//                  that would pass it is refused before it is allocated
//
// A missing "dynamicMaps", or one that is not an object, leaves the
// component without dynamic maps, with the warning "no valid dynamic map
// configured in component's settings". An entry whose value is not an object
// is kept as a problem of its own: the component refuses to start with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::map {

inline constexpr const char* kKind = "map";

struct MapSettings {
  nlohmann::json adapters;  // null when absent

  bool operator==(const MapSettings&) const = default;
};

// The bound of one downloaded file unless the settings give another.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{8} << 30;

struct Settings {
  std::string name;
  std::map<std::string, MapSettings> dynamicMaps;
  std::uint64_t maxDownloadBytes = kDefaultMaxDownloadBytes;
  std::uint64_t maxExternalDataBytes = maps::dynamicmap::kDefaultMaxExternalDataBytes;
  std::uint64_t maxPixelBytes = maps::dynamicmap::kDefaultMaxPixelBytes;

  bool operator==(const Settings&) const = default;
};

// The one declaration of the settings: their decoder and their schema.
const settings::Spec<Settings>& SettingsSpec();

// The settings and the ids of the "dynamicMaps" entries that are not objects.
struct ReadSettings {
  Settings value;
  std::vector<std::string> notObjects;
};
ReadSettings Read(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log);

}  // namespace tarvo::kinds::map

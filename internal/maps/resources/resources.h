// The directories under the agent's cache that hold the map component's
// files: "map-resources" with "maps" (static map files), "assets" (asset
// files) and "dynamic" (one directory per dynamic map, named by its id).
// None of the helpers touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::maps::resources {

inline constexpr std::string_view kResourcesDirName = "map-resources";
inline constexpr std::string_view kMapsDirName = "maps";
inline constexpr std::string_view kAssetsDirName = "assets";
inline constexpr std::string_view kDynamicDirName = "dynamic";

// The cache directory of the registry's Paths (carried by ctx) joined with
// "map-resources".
std::string ResourcesDirPath(const Context& ctx);
std::string MapsDirPath(const Context& ctx);
std::string AssetsDirPath(const Context& ctx);

// Whether a dynamic map id can name its directory: one plain path segment
// of letters, digits, ".", "_" and "-", neither "." nor "..". Every other id
// would place the directory elsewhere (or be the "dynamic" directory itself),
// and the directory is emptied when the map is made and cleared.
Status ValidateDynamicMapID(std::string_view id);

// ResourcesDirPath joined with "dynamic" and the id; the id's refusal by
// ValidateDynamicMapID otherwise.
Result<std::string> DynamicDirPath(const Context& ctx, std::string_view id);

// The one rule for the hashes of static maps and assets, wherever they come
// from (the "map" configuration group, a map's external data, an archive's
// file names, a service call): 32 lower-case hexadecimal characters, the MD5
// digest of the file's bytes. A hash is a file name in the "maps", "assets"
// and dynamic directories, so it is checked before any path is built from
// it. It is not the flow runtime's rule for its resource files (SHA-256, 64
// characters): neither folder takes the other's names.
bool IsMapHash(std::string_view hash);
// Ok for a hash IsMapHash takes; else "invalid <what> hash <hash quoted>:
// a hash must be 32 lower-case hexadecimal characters".
Status ValidateMapHash(std::string_view what, std::string_view hash);

}  // namespace tarvo::maps::resources

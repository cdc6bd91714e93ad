/*
 * Builds the resource paths below the cache directory and checks the ids and hashes that become
 * parts of them. The maps, assets and dynamic paths all extend ResourcesDirPath and so share one
 * root. DynamicDirPath checks its id itself, while a hash has to be checked by the caller before
 * it is joined to a directory.
 */
#include "internal/maps/resources/resources.h"

#include <filesystem>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::maps::resources {

std::string ResourcesDirPath(const Context& ctx) {
  return (std::filesystem::path(dependency::Get<types::Paths>(ctx)->Cache()) / kResourcesDirName).string();
}

std::string MapsDirPath(const Context& ctx) {
  return (std::filesystem::path(ResourcesDirPath(ctx)) / kMapsDirName).string();
}

std::string AssetsDirPath(const Context& ctx) {
  return (std::filesystem::path(ResourcesDirPath(ctx)) / kAssetsDirName).string();
}

Status ValidateDynamicMapID(std::string_view id) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  // Dots are allowed characters, so "." and ".." would pass the loop below and are refused here;
  // "a..b" stays valid.
  bool ok = !id.empty() && id != "." && id != "..";
  for (char c : id) {
    ok = ok && plain(c);
  }
  if (!ok) {
    return Fail("invalid dynamic map id {:?}: a map id must be one path segment of letters, digits, '.', '_' "
                "and '-', and neither '.' nor '..'",
                std::string(id));
  }
  return Ok();
}

Result<std::string> DynamicDirPath(const Context& ctx, std::string_view id) {
  if (auto valid = ValidateDynamicMapID(id); !valid) {
    return std::unexpected(valid.error());
  }
  return (std::filesystem::path(ResourcesDirPath(ctx)) / kDynamicDirName / std::string(id)).string();
}

bool IsMapHash(std::string_view hash) {
  if (hash.size() != 32) {
    return false;
  }
  for (char c : hash) {
    // Taking upper case as well would give one digest several spellings, and so several file
    // names.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Status ValidateMapHash(std::string_view what, std::string_view hash) {
  if (!IsMapHash(hash)) {
    return Fail("invalid {} hash {:?}: a hash must be 32 lower-case hexadecimal characters", std::string(what),
                std::string(hash));
  }
  return Ok();
}

}  // namespace tarvo::maps::resources

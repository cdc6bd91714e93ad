// Where scripts/install-deps keeps what the tests' outside peers need (npm
// packages, pinned): TARVO_CACHE_DIR, else $XDG_CACHE_HOME/tarvo-agent, else
// ~/.cache/tarvo-agent, as the install script itself decides.
#pragma once

#include <cstdlib>
#include <string>

namespace tarvo::testing {

inline std::string PeerCacheDir() {
  if (const char* dir = std::getenv("TARVO_CACHE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/tarvo-agent";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/tarvo-agent";
}

}  // namespace tarvo::testing

// The build identity: values fixed at build time (TARVO_BUILD_VERSION and
// TARVO_BUILD_RELEASE here, the build identifier in the program's stamp).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/config/static/static_config.h"

#ifndef TARVO_BUILD_VERSION
#define TARVO_BUILD_VERSION ""
#endif
#ifndef TARVO_BUILD_RELEASE
#define TARVO_BUILD_RELEASE ""
#endif

// The build identifier stamped at build time. Only the program links the
// stamp: the identifier changes with every commit, and the libraries and the
// test programs that carry this file are not remade for it. Without the
// stamp the identifier is empty.
extern "C" [[gnu::weak]] const char* tarvo_build_identity() noexcept;

namespace tarvo::config::static_config {

namespace internal {

std::string ComputeVersion(std::string_view built, const std::string& static_dir,
                           const std::set<std::string, std::less<>>& variants) {
  if (!built.empty()) {
    return std::string(built);
  }
  std::string version = "x.x.x";
  std::ifstream in(std::filesystem::path(static_dir) / "internal/config/version", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      version = text.str();
      if (!version.empty() && version.back() == '\n') {
        version.pop_back();
      }
    }
  }
  version += "-dev";
  if (variants.contains("cloud")) {
    version += "-cloud";
  }
  return version;
}

std::string ComputeBuild(const char* (*stamp)() noexcept) {
  if (stamp == nullptr) {
    return "";
  }
  const char* id = stamp();
  return id != nullptr ? std::string(id) : std::string();
}

}  // namespace internal

const std::set<std::string, std::less<>>& BuildVariants() {
  static const std::set<std::string, std::less<>> variants = {
#ifdef __linux__
      "linux",
#endif
  };
  return variants;
}

std::string ReadVersion() {
  static const std::string version =
      internal::ComputeVersion(TARVO_BUILD_VERSION, GetStaticConfigPath(), BuildVariants());
  return version;
}

std::string ReadBuild() {
  static const std::string build = internal::ComputeBuild(&tarvo_build_identity);
  return build;
}

std::string ReadRelease() { return TARVO_BUILD_RELEASE; }

}  // namespace tarvo::config::static_config

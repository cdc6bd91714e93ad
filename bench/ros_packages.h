// Debian's ROS definition packages copied under a root, each package with
// the "package.xml" it lacks, for benchmarks that build run-time types.
#pragma once

#include <filesystem>
#include <string>

#include "testing/support/temp_dir.h"

namespace tarvo::bench {

inline constexpr const char* kRosPackages[] = {"std_msgs",       "geometry_msgs", "sensor_msgs", "nav_msgs",
                                               "actionlib_msgs", "rosgraph_msgs", "std_srvs",    "diagnostic_msgs",
                                               "tf2_msgs",       "visualization_msgs"};

// False when a package is missing (scripts/install-deps installs them).
inline bool CopyRosPackages(const std::string& root) {
  namespace fs = std::filesystem;
  for (const char* package : kRosPackages) {
    const fs::path from = fs::path("/usr/share") / package / "msg";
    if (!fs::is_directory(from)) {
      if (fs::is_directory(fs::path("/usr/share") / package)) {
        continue;  // services only (std_srvs)
      }
      return false;
    }
    const fs::path to = fs::path(root) / package;
    fs::create_directories(to);
    testing::WriteFile(to / "package.xml", std::string("<package><name>") + package + "</name></package>");
    fs::copy(from, to / "msg", fs::copy_options::recursive);
  }
  return true;
}

}  // namespace tarvo::bench

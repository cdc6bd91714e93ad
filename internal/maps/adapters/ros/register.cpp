#include "internal/maps/adapters/ros/register.h"

#include <mutex>

#include "internal/maps/adapters/registry.h"
#include "internal/maps/adapters/ros/odometry/odometry.h"

namespace tarvo::maps::ros {

void RegisterRosAdapters() {
  static std::once_flag once;
  std::call_once(once, [] { adapters::RegisterAdapter(std::string(kOdometryType), NewOdometryAdapter); });
}

}  // namespace tarvo::maps::ros

// Files the ROS adapters in the adapter registry ("ros.odometry", ...).
// Safe to call more than once; the map component calls it before it builds
// its adapters.
#pragma once

namespace tarvo::maps::ros {

void RegisterRosAdapters();

}  // namespace tarvo::maps::ros

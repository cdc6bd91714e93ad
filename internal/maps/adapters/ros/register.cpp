/*
 * Enters the ROS adapter factories in the adapter registry, each under its type name, in a single
 * pass per process. Each line joins a type constant with the function that builds that adapter,
 * and a new ROS adapter needs its own line here to be entered along with the rest.
 */
#include "internal/maps/adapters/ros/register.h"

#include <mutex>

#include "internal/maps/adapters/registry.h"
#include "internal/maps/adapters/ros/geopose/geopose.h"
#include "internal/maps/adapters/ros/laserscan/laserscan.h"
#include "internal/maps/adapters/ros/occupancygrid/occupancygrid.h"
#include "internal/maps/adapters/ros/odometry/odometry.h"
#include "internal/maps/adapters/ros/path/path.h"
#include "internal/maps/adapters/ros/pointcloud2/pointcloud2.h"
#include "internal/maps/adapters/ros/polygon/polygon.h"
#include "internal/maps/adapters/ros/pose/pose.h"
#include "internal/maps/adapters/ros/posearray/posearray.h"
#include "internal/maps/adapters/ros/tf/tf.h"

namespace tarvo::maps::ros {

void RegisterRosAdapters() {
  // A second caller on another thread waits in call_once until the first has finished, so the
  // types are registered when either returns. Should a registration throw, the flag stays unset
  // and the next call runs the list again from the top.
  static std::once_flag once;
  std::call_once(once, [] {
    adapters::RegisterAdapter(std::string(kOdometryType), NewOdometryAdapter);
    adapters::RegisterAdapter(std::string(kPoseType), NewPoseAdapter);
    adapters::RegisterAdapter(std::string(kPoseStampedType), NewPoseStampedAdapter);
    adapters::RegisterAdapter(std::string(kGeoPoseType), NewGeoPoseAdapter);
    adapters::RegisterAdapter(std::string(kGeoPoseStampedType), NewGeoPoseStampedAdapter);
    adapters::RegisterAdapter(std::string(kNavSatFixType), NewNavSatFixAdapter);
    adapters::RegisterAdapter(std::string(kPoseArrayType), NewPoseArrayAdapter);
    adapters::RegisterAdapter(std::string(kPolygonType), NewPolygonAdapter);
    adapters::RegisterAdapter(std::string(kPathType), NewPathAdapter);
    adapters::RegisterAdapter(std::string(kTfType), NewTfAdapter);
    adapters::RegisterAdapter(std::string(kLaserScanType), NewLaserScanAdapter);
    adapters::RegisterAdapter(std::string(kOccupancyGridType), NewOccupancyGridAdapter);
    adapters::RegisterAdapter(std::string(kPointCloud2Type), NewPointCloud2Adapter);
  });
}

}  // namespace tarvo::maps::ros

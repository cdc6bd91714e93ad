// The authority of each robot service: the name a connection is dialled with,
// which is both the TLS server name the robot's certificate must carry and
// the request authority by which the robot routes a call to its service.
//
// These are this project's own names (see spotapi/README.md): like the field
// numbers of the schemas, they are what a deployment replaces with the robot's
// own. The rules the table keeps:
//  - the lease and directory-registration services share the directory's
//    authority;
//  - a service the agent registers in the robot's directory (a remote-mission
//    server) is registered with kRemoteMissionAuthority;
//  - an image service is dialled at the authority of its directory entry;
//    kImageAuthority is the one of the robot's own image service "image";
//  - the camera payload's services share kSpotCamAuthority.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tarvo::spotapi {

inline constexpr std::string_view kDirectoryAuthority = "directory.spot-api.tarvo";
inline constexpr std::string_view kImageAuthority = "image.spot-api.tarvo";
inline constexpr std::string_view kSpotCamAuthority = "spot-cam.spot-api.tarvo";
inline constexpr std::string_view kRemoteMissionAuthority = "remote-mission";
// The directory name of the robot's own image service.
inline constexpr std::string_view kImageServiceName = "image";

struct ServiceAuthority {
  // The service's full name, as in a method path.
  std::string_view service;
  std::string_view authority;
};

inline constexpr std::array kServiceAuthorities = {
    ServiceAuthority{"bosdyn.api.AuthService", "auth.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.RobotIdService", "id.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.TimeSyncService", "time-sync.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.KeepaliveService", "keepalive.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.DirectoryService", kDirectoryAuthority},
    ServiceAuthority{"bosdyn.api.DirectoryRegistrationService", kDirectoryAuthority},
    ServiceAuthority{"bosdyn.api.LeaseService", kDirectoryAuthority},
    ServiceAuthority{"bosdyn.api.EstopService", "estop.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.ImageService", kImageAuthority},
    ServiceAuthority{"bosdyn.api.WorldObjectService", "world-objects.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.LocalGridService", "local-grids.spot-api.tarvo"},
    // The lidar payload's point clouds.
    ServiceAuthority{"bosdyn.api.PointCloudService", "lidar-point-clouds.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.RobotCommandService", "command.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.PowerService", "power.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.RobotStateService", "robot-state.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.ManipulationApiService", "manipulation.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.docking.DockingService", "docking.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.auto_return.AutoReturnService", "auto-return.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.graph_nav.GraphNavService", "graph-nav.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.graph_nav.GraphNavRecordingService", "graph-nav-recording.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.graph_nav.MapProcessingService", "map-processing.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.DataAcquisitionService", "data-acquisition.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.DataAcquisitionStoreService", "data-acquisition-store.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.mission.MissionService", "mission.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.PayloadService", "payload.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.PayloadRegistrationService", "payload-registration.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot.SpotCheckService", "spot-check.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.autowalk.AutowalkService", "autowalk.spot-api.tarvo"},
    // The camera payload's ten services, all at its one authority.
    ServiceAuthority{"bosdyn.api.spot_cam.CompositorService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.AudioService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.NetworkService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.StreamQualityService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.MediaLogService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.LightingService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.HealthService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.PowerService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.VersionService", kSpotCamAuthority},
    ServiceAuthority{"bosdyn.api.spot_cam.PtzService", kSpotCamAuthority},
};

// The authority of a service by its full name; empty for a service the table
// does not hold.
constexpr std::string_view AuthorityOf(std::string_view service) {
  for (const ServiceAuthority& entry : kServiceAuthorities) {
    if (entry.service == service) {
      return entry.authority;
    }
  }
  return {};
}

// Every name of the table once, with the camera payload's and the
// remote-mission authority: the names a robot's certificate is valid for.
inline std::vector<std::string_view> AllAuthorities() {
  std::vector<std::string_view> names;
  for (const ServiceAuthority& entry : kServiceAuthorities) {
    if (std::find(names.begin(), names.end(), entry.authority) == names.end()) {
      names.push_back(entry.authority);
    }
  }
  names.push_back(kSpotCamAuthority);
  names.push_back(kRemoteMissionAuthority);
  return names;
}

}  // namespace tarvo::spotapi

// The authority of each robot service, and the one the agent registers its
// own remote-mission servers with: this project's own names, which a build
// for a real robot replaces as a whole (-DTARVO_SPOT_AUTHORITIES=<file>, see
// authorities.cmake). authorities.h reads the table and checks its rules.
#pragma once

#include <array>
#include <string_view>

namespace tarvo::spotapi {

// Maps each service's full name to the authority its calls are dialled with, as data the compiler
// can read. AuthorityOf in authorities.h scans the array from the front and returns the first
// match, so a second entry for a service would have no effect. The shared names there, such as
// kDirectoryAuthority, come from the same lookup. A table put in this one's place has to declare
// the same type, fields and constants in this namespace, since authorities.h and the table printer
// use them by name.
struct ServiceAuthority {
  // The service's full name, as in a method path.
  std::string_view service;
  // May repeat between entries, but must not be empty or hold a space, tab or line break: a
  // static_assert in authorities.h stops the build otherwise.
  std::string_view authority;
};

// Stands outside the array because the remote-mission service has no entry there, so AuthorityOf
// gives an empty view for it. Must not be empty, which is checked at compile time.
inline constexpr std::string_view kRemoteMissionAuthority = "remote-mission";

// The array's length and element type are deduced from the entries, so each one spells out its
// type and a new one needs no count changed. Looking up bosdyn.api.LeaseService passes six entries
// and stops at the seventh with directory.spot-api.tarvo. The directory, directory-registration
// and lease entries have to change together, and so do the spot_cam ones, or the build stops.
inline constexpr std::array kServiceAuthorities = {
    ServiceAuthority{"bosdyn.api.AuthService", "auth.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.RobotIdService", "id.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.TimeSyncService", "time-sync.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.KeepaliveService", "keepalive.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.DirectoryService", "directory.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.DirectoryRegistrationService", "directory.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.LeaseService", "directory.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.EstopService", "estop.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.ImageService", "image.spot-api.tarvo"},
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
    ServiceAuthority{"bosdyn.api.spot_cam.CompositorService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.AudioService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.NetworkService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.StreamQualityService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.MediaLogService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.LightingService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.HealthService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.PowerService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.VersionService", "spot-cam.spot-api.tarvo"},
    ServiceAuthority{"bosdyn.api.spot_cam.PtzService", "spot-cam.spot-api.tarvo"},
};

}  // namespace tarvo::spotapi

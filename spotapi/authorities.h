// The authority of each robot service: the name a connection is dialled with,
// which is both the TLS server name the robot's certificate must carry and
// the request authority by which the robot routes a call to its service.
//
// The table is this project's own names (spotapi/authority_table.h; see
// spotapi/README.md): like the field numbers of the schemas, they are what a
// deployment replaces with the robot's own, by a table of its own given at
// configure time (-DTARVO_SPOT_AUTHORITIES=<file>, authorities.cmake). The
// rules every table keeps, checked here at compile time:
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

#ifdef TARVO_SPOT_AUTHORITY_TABLE
#include TARVO_SPOT_AUTHORITY_TABLE
#else
#include "spotapi/authority_table.h"
#endif

namespace tarvo::spotapi {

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

inline constexpr std::string_view kDirectoryAuthority = AuthorityOf("bosdyn.api.DirectoryService");
inline constexpr std::string_view kImageAuthority = AuthorityOf("bosdyn.api.ImageService");
inline constexpr std::string_view kSpotCamAuthority = AuthorityOf("bosdyn.api.spot_cam.CompositorService");
// The directory name of the robot's own image service.
inline constexpr std::string_view kImageServiceName = "image";

namespace detail {

constexpr bool EveryAuthorityIsAName() {
  for (const ServiceAuthority& entry : kServiceAuthorities) {
    if (entry.authority.empty() || entry.authority.find_first_of(" \t\r\n") != std::string_view::npos) {
      return false;
    }
  }
  return !kRemoteMissionAuthority.empty();
}

constexpr bool TheCameraServicesShareOneAuthority() {
  for (const ServiceAuthority& entry : kServiceAuthorities) {
    if (entry.service.starts_with("bosdyn.api.spot_cam.") && entry.authority != kSpotCamAuthority) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(detail::EveryAuthorityIsAName(), "every service of the authority table needs an authority");
static_assert(AuthorityOf("bosdyn.api.LeaseService") == kDirectoryAuthority &&
                  AuthorityOf("bosdyn.api.DirectoryRegistrationService") == kDirectoryAuthority,
              "the lease and directory-registration services share the directory's authority");
static_assert(detail::TheCameraServicesShareOneAuthority(), "the camera payload's services share one authority");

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

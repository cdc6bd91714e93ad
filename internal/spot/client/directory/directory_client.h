// The robot's directory of services: listing and looking up its entries, and
// registering the agent's own gRPC services (the remote-mission servers) in
// it.
//
// RegisterServiceWithSpot registers once and then keeps the entry alive: a
// task of the registration registers it again every 5 s until the
// registration's context ends or UnregisterServiceWithSpot stops it. A failed
// keep-alive attempt waits a back-off (200 ms, then up to 5 s; the count of
// failures is not reset by a success) before the next tick; an attempt that
// ends as Canceled ends the task. Registering a name that is already recorded
// stops the earlier task before the new one starts, so one task runs per
// name. A robot that answers STATUS_ALREADY_EXISTS has accepted the entry.
//
// It also offers "directory/listServices" and "directory/getService".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/time/time_client.h"

namespace bosdyn::api {
class GetServiceEntryResponse;
class ListServiceEntriesResponse;
}  // namespace bosdyn::api

namespace tarvo::spot {

// The entry the agent registers for each of its services.
inline constexpr std::string_view kRemoteMissionServiceType = "bosdyn.api.mission.RemoteMissionService";
inline constexpr std::string_view kRemoteMissionServiceAuthority = "remote-mission";
inline constexpr std::string_view kRemoteMissionPermission = "user";
inline constexpr double kRemoteMissionLivenessTimeoutSecs = 10.0;
// How often a registration is renewed.
inline constexpr std::chrono::seconds kKeepAliveMissionServiceInterval{5};
// The waits after failed renewals.
inline constexpr std::chrono::milliseconds kMinKeepAliveBackoff{200};
inline constexpr std::chrono::seconds kMaxKeepAliveBackoff{5};

inline constexpr std::string_view kListServicesService = "directory/listServices";
inline constexpr std::string_view kGetServiceService = "directory/getService";

// Where the agent serves a registered service.
struct TcpAddress {
  std::string ip;
  int port = 0;

  // "ip:port".
  std::string String() const;
};

class DirectoryClient {
 public:
  virtual ~DirectoryClient() = default;

  // Offers "directory/listServices", then "directory/getService".
  virtual void OfferServices(integration::Face& face) = 0;
  // Dials the directory and the registration service; a failure keeps the
  // clients of the last good dial.
  virtual Status Dial() = 0;
  // The entry; fails unless the answer's header code is CODE_OK.
  virtual Result<bosdyn::api::GetServiceEntryResponse> GetServiceEntry(const Context& ctx,
                                                                        const std::string& name) = 0;
  virtual Result<bosdyn::api::ListServiceEntriesResponse> ListServiceEntries(const Context& ctx) = 0;
  // Registers once with ctx, then keeps the entry alive until ctx ends.
  virtual Status RegisterServiceWithSpot(const Context& ctx, const std::string& name, const TcpAddress& address) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // Stops the keep-alive task (waiting for it, or for ctx: "context
  // canceled", nothing sent, the name kept), then removes the entry from the
  // robot; the name stays recorded when that call fails.
  virtual Status UnregisterServiceWithSpot(const Context& ctx, const std::string& name) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client. The time client stamps each
// registration's last_update in robot time.
Result<std::unique_ptr<DirectoryClient>> NewDirectoryClient(TimeClient* time, DialFunc dial,
                                                            logging::Logger log);

}  // namespace tarvo::spot

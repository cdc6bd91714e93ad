// The remote-mission servers as the host runs them for the Spot component:
// configured from the settings "tabletServiceIP" and "tabletServices",
// started and registered with the host's directory client, their topics
// advertised and published through the host, their actions calling platform
// services through the component's callService.
#pragma once

#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/remote-mission-servers/remote_missions.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace tarvo::kinds::spot_host {

// The component's platform call: a request with a new transaction id ("error
// generating txid" when none can be made), the payload, a copy of the
// metadata and the agent clock's now, sent through the outward service router
// of component's registry; waits for its final answer (no limit of its own,
// the call's context ends it).
spot::remote_mission_servers::CallServiceFunc NewCallService(const Context& component);

// The servers of one run of the host.
class HostedMissions {
 public:
  // settings: the JSON text of {"tabletServiceIP", "tabletServices"}. A bad
  // setting or a failed start is returned and leaves nothing running.
  static Result<std::unique_ptr<HostedMissions>> Start(const Context& ctx, const std::string& settings,
                                                       std::shared_ptr<spot::DirectoryClient> directory,
                                                       std::shared_ptr<spot::LeaseClient> lease,
                                                       spot::SpotSourcer& sourcer, const std::string& instance,
                                                       const spot::remote_mission_servers::AddSourceFunc& add,
                                                       logging::Logger log);
  // Once the run's context has ended: returns when every server has stopped
  // and left the directory.
  void WaitForShutdown();

 private:
  HostedMissions(logging::Logger log, std::shared_ptr<types::TarvoURIBuilder> uris,
                 std::shared_ptr<spot::DirectoryClient> directory)
      : missions_(log, std::move(uris)), servers_(std::move(directory), log) {}

  spot::remote_mission_servers::RemoteMissions missions_;
  spot::remote_mission_servers::RemoteMissionServers servers_;
  // The publisher; stopped before the servers.
  std::unique_ptr<core::TaskGroup> tasks_;
};

}  // namespace tarvo::kinds::spot_host

// The agent's remote-mission servers: services that a mission running on the
// robot calls by name. Each server is a plain gRPC server (no transport
// security, no check of the caller) on an address of the robot's network,
// registered in the robot's directory for as long as its context lasts.
//
// A server answers the robot's four session calls: EstablishSession makes a
// session; the session's first Tick starts the server's action once, in the
// background, and answers STATUS_RUNNING; later ticks answer STATUS_RUNNING
// while it runs, then its outcome: STATUS_SUCCESS, STATUS_MISSING_INPUTS for
// ErrNilURI, STATUS_FAILURE for any other error (the error is logged, never
// sent). Every later tick of the session repeats that outcome. Stop and
// TeardownSession (and a new EstablishSession) cancel the running action and
// wait for it; a session whose action was cancelled before its outcome was
// seen starts it again at its next tick. Each session keeps its own outcome,
// so two sessions never take each other's.
//
// Every answer's header echoes the request's header, carries the whole
// request packed as an Any and the agent-clock times at which the answer was
// begun and returned. GetRemoteMissionServiceInfo is not offered
// (UNIMPLEMENTED).
//
// The end of the context given to RegisterRemoteMissionServiceServer stops
// that server at once (open calls are cancelled), ends its running action
// and removes its name from the directory on a budget of 5 s;
// WaitForRemoteMissionServersShutdown returns once every server has done so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/spot/client/directory/directory_client.h"

namespace bosdyn::api::mission {
class TickRequest;
}  // namespace bosdyn::api::mission

namespace tarvo::spot::remote_mission_servers {

// "nil uri provided": the action of a server without a target.
extern const ErrorKind ErrNilURI;
// "nil request received".
extern const ErrorKind ErrNilRequest;

// The budget of a server's removal from the directory once it stops.
inline constexpr std::chrono::seconds kUnregisterBudget{5};

// The callers are not checked, so what they can make a server hold is
// bounded. A server holds at most kMaxSessions sessions: a new one beyond
// that takes the place of the session used least recently. A session neither
// ticked nor stopped for kSessionIdleExpiry is forgotten, unless its action
// is running. A session id longer than kMaxSessionIDLength (the server's own
// are 32 characters) is invalid before anything of it is kept or logged.
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::chrono::hours kSessionIdleExpiry{1};
inline constexpr std::size_t kMaxSessionIDLength = 64;

// The work a server does for a session: called once per session with the
// session's first tick, on a context that ends when the action is cancelled
// or the server stops. Ok means the action succeeded.
using MissionActionFunc = std::function<Status(const Context& ctx, const bosdyn::api::mission::TickRequest& tick)>;

// Where a server listens: an IP literal ("" when none was given), a port (0:
// a free port, chosen when it starts) and an IPv6 zone ("" for IPv4).
struct MissionAddress {
  std::string ip;
  int port = 0;
  std::string zone;

  bool operator==(const MissionAddress&) const = default;
};

// The servers of one Spot client set, and what they share: the directory
// client they register with and the logger.
class RemoteMissionServers {
 public:
  RemoteMissionServers(DirectoryClient* directory, logging::Logger log);
  // Stops every server still running as the end of its context would, and
  // waits for it.
  ~RemoteMissionServers();
  RemoteMissionServers(const RemoteMissionServers&) = delete;
  RemoteMissionServers& operator=(const RemoteMissionServers&) = delete;

  // Starts a server named name on address, serving until ctx ends, and
  // registers it in the robot's directory. Gives the port actually bound.
  // Fails with "no tablet service IP provided" for an address without an IP
  // and with the listening error, before anything starts. A failed
  // directory registration is returned as it comes; the server then still
  // runs until ctx ends.
  Result<int> RegisterRemoteMissionServiceServer(const Context& ctx, const std::string& name,
                                                 const MissionAddress& address, MissionActionFunc action);

  // Returns once every server started so far has stopped and left the
  // directory (both of its tasks have ended).
  void WaitForRemoteMissionServersShutdown();

  class Server;

 private:
  // Stops server (once) on a task of its own.
  void BeginStop(const std::shared_ptr<Server>& server);
  void Done();

  DirectoryClient* const directory_;
  const logging::Logger log_;

  core::Mutex mu_;
  std::condition_variable idle_;
  // Tasks of the servers that have not ended (two per server).
  int pending_ TARVO_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Server>> servers_ TARVO_GUARDED_BY(mu_);
  // The stopping tasks; last, so that they end before the rest goes.
  TaskGroup stops_;
};

}  // namespace tarvo::spot::remote_mission_servers

// The "tunnel" component: TCP connections carried between robots over
// WebRTC data channels, in two roles at once.
//
// Host role: the hidden service "start" answers another robot's tunnel
// client (its offer and a target address this robot can reach) with a host
// that connects each of the client's data channels to the target. Client
// role: every entry of "clients" listens on a local port, 5 s after the
// start, and carries each accepted connection to the robot it names. Once
// a second, while "status" has a subscriber, the state of both roles is
// published; the hosts' byte counts go to the component's counters.
//
// An older-generation component driven through the factory's adaptor. At
// rest it holds no thread: the status is a ticker, the clients' waits are
// timers. Stop (and a new configuration or start) closes every host it
// made, with its peer connection and its TCP connections.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/tunnel/client.h"
#include "internal/components/int/tunnel/host.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/integration/sourcer_face.h"

namespace tarvo::kinds::tunnel {

inline constexpr const char* kKind = "tunnel";
// How long after Start a client makes its first run.
inline constexpr std::chrono::seconds kClientStartDelay{5};

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultNetworker {
 public:
  // The project and callsign are the robot's (types::Tenant); a component
  // made without them (the tests') has them empty.
  explicit C(std::string project = {}, std::string callsign = {});
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The ids of the hosts in the table.
  std::vector<std::string> HostIDs();
  // The status record as it is published: {"hosts": {...}, "clients": {...}}.
  std::string StatusRecord();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // Answers a start request its declaration decoded.
  void startServiceCallback(const integration::ServiceCall& call, const Request& request);
  // Ends the run: its context, the status ticker, the clients and the hosts.
  void endRun();
  void tick();
  nlohmann::json statusValue();
  // Empties the host table and closes every host it held.
  void closeHosts();
  // Takes the host out of the table and closes it, on a task of the
  // component's (never on the stack's event task).
  void retireHost(const std::shared_ptr<Host>& host);

  integration::SourcerFace face_;
  // The owner of the "status" topic on the face, which goes at the stop
  // (the services' owner is the component, and "start" stays).
  const int topics_ = 0;
  core::Mutex mu_;
  std::map<std::string, ClientConfig> clientSettings_ TARVO_GUARDED_BY(mu_);
  HostLimits hostLimits_ TARVO_GUARDED_BY(mu_);
  Context runCtx_ TARVO_GUARDED_BY(mu_);
  CancelFunc cancel_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<Ticker> ticker_ TARVO_GUARDED_BY(mu_);

  core::Mutex hostsLock_;
  std::map<std::string, std::shared_ptr<Host>> hosts_ TARVO_GUARDED_BY(hostsLock_);

  core::Mutex clientsLock_;
  std::map<std::string, std::shared_ptr<Client>> clients_ TARVO_GUARDED_BY(clientsLock_);

  // What the peer connections' state handlers reach the component
  // through; the destructor clears it before the hosts go.
  struct Retirer {
    core::Mutex mu;
    C* owner TARVO_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<Retirer> retirer_ = std::make_shared<Retirer>();

  // Closes the hosts whose peer connection ended.
  TaskGroup retiring_{Context::Background(), "tunnel-retire"};
};

}  // namespace tarvo::kinds::tunnel

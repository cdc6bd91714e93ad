// The "mediabridge" component: an RTP-to-WebRTC gateway for browsers that
// reach the robot directly. Its HTTP API gives the WebRTC configuration and
// turns a posted offer into a peer whose tracks carry the RTP telemetry
// topics the browser asks for over a data channel.
//
// Settings: "name", "logLevel" (an agent verbosity), "address" (host, colon
// and port of the HTTP server; required), "gateway" (the telemetry
// gateway's host, colon and port; required) and "cors" {"allowOrigin",
// "maxAge"}.
//
// An older-generation component on the lifecycle base. Stop closes the
// HTTP server; peers already made live on until they close or the
// component goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corelib-shared/types/component.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/mediabridge/peers.h"
#include "internal/components/int/mediabridge/server.h"

namespace tarvo::kinds::mediabridge {

inline constexpr const char* kKind = "mediabridge";

// Checks a host, colon and port: the port must read as a decimal integer
// ("could not parse port: <cause>").
Status verifyAddress(const std::string& address);

class C final : public types::v1::LifecycleComponent {
 public:
  C();
  ~C() override;

  // The address of the key set that tokens are checked against.
  std::string JwksEndpoint;
  // ICE servers offered to browsers; no setting fills them.
  std::optional<ICEServerConfig> ICEServers;

  bool IsReceiver() const { return true; }

  // The port the running server listens on; 0 before it has bound.
  int ListeningPort() const;
  // How many peers are open.
  std::size_t Peers() const { return OpenPeers(*peers_); }
  // The bounds of the peers, as the settings gave them.
  PeerLimits PeerBounds() const { return peerLimits_; }

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // A start is refused with its own texts ("attempted to start misconfigured
  // component: ...") until the settings and the key set address are there.
  Status PrepareStart(const Context& ctx) override;
  // Started is reported by the server's task.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  Status verifyConfig() const;
  void endServerTask();

  std::string gateway_;
  std::string address_;
  CorsOptions cors_;
  PeerLimits peerLimits_;

  std::shared_ptr<PeerSet> peers_ = NewPeerSet();
  mutable core::Mutex mu_;
  std::shared_ptr<Server> server_ TARVO_GUARDED_BY(mu_);
  std::thread task_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::mediabridge

// What the data and media session helpers share: the answering side of one
// signalled WebRTC session. Open subscribes to the stream's signalling
// channel and returns once an operator's offer has been answered and the
// connection is up; the channel stays open until Close, so every later offer
// after the end of a session starts a new one on the same helper.
//
// The stack reports nothing after a close made here, so every close the
// helper makes runs the end of the session itself (monitor stopped, Offer,
// Answer and StatsReport cleared, up false, connection forgotten).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"
#include "corelib/url/url.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/server_def.h"
#include "internal/webrtc/session_description.h"
#include "internal/webrtc/signaling/channel.h"

namespace tarvo::webrtchelpers {

class SessionHelper {
 public:
  virtual ~SessionHelper();
  SessionHelper(const SessionHelper&) = delete;
  SessionHelper& operator=(const SessionHelper&) = delete;

  // The helper logs through a child of log with "utility" = "webrtc-helper"
  // at the level (one of the agent's verbosity numbers; any other number
  // gives the default level).
  void SetLog(const logging::Logger& log, logging::Level level);
  void SetSignallingServer(url::URL address);
  void SetStunServers(std::vector<webrtc::ServerDef> servers);
  // Where the byte counts of the session's data channels go (every second,
  // with the statistics). Optional.
  void SetNetworkProvider(std::shared_ptr<networker::Provider> provider);
  // The bound of the wait for candidate gathering (20 s unless set).
  void SetGatheringTimeout(std::chrono::steady_clock::duration timeout);

  // Blocks until a session is up or ctx ends. ctx must carry the dependency
  // registry.
  Status Open(const Context& ctx, const std::string& stream_id);
  bool IsUp() const;

  // The current session's records; empty outside a session.
  std::optional<webrtc::SessionDescription> Offer() const;
  std::optional<webrtc::SessionDescription> Answer() const;
  networker::WebRTCStatsReport StatsReport() const;
  // The same, or nothing before the first snapshot since Open: the report
  // of a session's connection, or the empty report once a session ended.
  std::optional<networker::WebRTCStatsReport> StatsSnapshot() const;

 protected:
  explicit SessionHelper(bool media);

  // The offer handler's hooks: the stack's handlers of the new connection,
  // and (media) the tracks added before the remote description is set.
  virtual void RegisterHandlers(webrtc::PeerConnection& pc) = 0;
  virtual void BeforeRemoteDescription(const ::kestrel::v1::OfferRequest& offer) = 0;
  // The kinds' reactions. stop and boot end the session.
  virtual void OnStop() = 0;
  virtual void OnBoot() = 0;
  // Whether the connection uses relayed candidates only.
  virtual bool RelayOnly() const { return false; }
  // After the end of a session has been run.
  virtual void AfterSessionEnd() {}
  // Open's reset of the helper's own records; mu_ held.
  virtual void ResetForOpen() TARVO_REQUIRES(mu_) {}

  std::shared_ptr<webrtc::PeerConnection> Current() const;
  // Closes the connection (when it is still the current one) and ends the
  // session.
  void CloseSession(const std::shared_ptr<webrtc::PeerConnection>& pc);
  // Closes the signalling channel and the current connection.
  void CloseAll();
  // opened: the reset of Open (no snapshot yet) rather than of a session's
  // end (an empty report).
  void ResetRecords(bool opened = false);

  const logging::Logger& Log() const { return log_; }
  const std::string& StreamID() const { return stream_id_; }
  Context SessionContext() const;

  mutable core::Mutex mu_;  // guards the fields of the session below
  std::shared_ptr<webrtc::PeerConnection> pc_ TARVO_GUARDED_BY(mu_);
  bool up_ TARVO_GUARDED_BY(mu_) = false;
  std::optional<webrtc::SessionDescription> offer_ TARVO_GUARDED_BY(mu_);
  std::optional<webrtc::SessionDescription> answer_ TARVO_GUARDED_BY(mu_);
  networker::WebRTCStatsReport stats_ TARVO_GUARDED_BY(mu_);
  bool stats_taken_ TARVO_GUARDED_BY(mu_) = false;  // stats_ holds a snapshot or a session's end
  std::unique_ptr<networker::WebRTCGatherer> gatherer_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<networker::Provider> provider_ TARVO_GUARDED_BY(mu_);

 private:
  void HandleOffer(const signaling::Message& message);
  void HandleCandidate(const signaling::Message& message);
  void HandleState(const std::shared_ptr<webrtc::PeerConnection>& pc, bool connected, bool failed);
  void StartMonitor(const std::shared_ptr<webrtc::PeerConnection>& pc);
  void StopMonitor();
  // The end of the session of pc, when pc is still the current connection.
  void EndSession(const std::shared_ptr<webrtc::PeerConnection>& pc);

  const bool media_;
  logging::Logger log_ = logging::Nop();
  bool log_set_ = false;
  std::optional<url::URL> signalling_address_;
  std::vector<webrtc::ServerDef> stun_servers_;
  std::chrono::steady_clock::duration gathering_timeout_;
  std::string stream_id_;
  Context ctx_;
  std::shared_ptr<signaling::Channel> sig_;
  std::shared_ptr<core::Channel<bool>> ready_;
  std::vector<std::string> candidates_;  // remote candidates before the connection existed
  core::Mutex conn_state_change_mutex_;
  std::unique_ptr<core::TaskGroup> monitor_;
};

}  // namespace tarvo::webrtchelpers

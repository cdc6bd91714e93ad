// The tunnel client: the side of a tunnel that accepts local TCP
// connections. A run makes a peer connection with a "data" channel, asks the
// host robot's tunnel component for a tunnel through its service "start",
// applies the answer and listens on the configured port, carrying every
// accepted connection over a data channel of its own, labelled with the
// connection's remote address. Runs follow one another with a back-off wait
// (5 s, then up to 60 s) until the client is stopped.
//
// A channel that closes under a live TCP connection is opened again, with
// the same label, on the current run's connection as soon as there are
// bytes to send; the bytes read meanwhile are sent first. A run ends when
// its peer connection fails or closes, so that a broken tunnel is rebuilt.
//
// What the channels bring is written to the connections by one task of the
// client's, as each connection takes it; a connection that takes less than
// its channel brings holds at most kMaxWaitingBytes, and past that it is
// closed with its channel.
//
// Threads: the run (its accept loop) and, during set-up, its gathering
// task; one copy task per tunnelled connection while it lives; the writer
// once a channel has brought bytes; the start delay and the back-off waits
// are timers, without a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/devio/net.h"
#include "internal/components/int/tunnel/common.h"
#include "internal/components/int/tunnel/messages.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/peer/peer.h"

namespace tarvo::kinds::tunnel {

// The host a tunnel client listens on unless its settings name another:
// only programs of this machine reach the far robot's target.
inline constexpr const char* kDefaultBind = "127.0.0.1";

struct ClientConfig {
  std::string Address;
  std::string Callsign;
  std::string Project;
  std::string Port;
  // The local address (host only) the listener is bound to; empty is
  // kDefaultBind. "0.0.0.0" or "::" listens on every interface.
  std::string Bind;

  Status Verify() const;
};

struct ClientStatus {
  std::string Client;
  std::string Host;
  std::size_t Connections = 0;
  std::string Created;
};

// Makes the peer configuration for each new connection.
using PeerConfigFunc = std::function<webrtc::Configuration()>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with VerifyAddress's error for an "address" of the wrong form.
  static Result<std::shared_ptr<Client>> New(const logging::Logger& log, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the first run after delay, the next after each back-off wait,
  // until ctx ends or Stop; calls go through caller. Returns at once.
  void Start(const Context& ctx, std::shared_ptr<types::Caller> caller, std::chrono::steady_clock::duration delay,
             PeerConfigFunc config);
  // Ends the runs, closes the listener, the peer connection and every
  // tunnelled connection, and joins every task.
  void Stop();

  ClientStatus Status();
  // "localhost:" and the port once a listener has been opened, else "not
  // connected".
  std::string Address();
  std::shared_ptr<networker::WebRTCGatherer> Stats();
  void SetStats(std::shared_ptr<networker::WebRTCGatherer> stats);

 private:
  // One accepted TCP connection and its unsent bytes, which outlive the
  // channels that carry them.
  struct Conn {
    std::shared_ptr<devio::Stream> stream;
    // What waits for the connection, for writer_.
    std::shared_ptr<ConnectionWriter::Outbox> outbox;
    // Given up for what waited for it: told once.
    std::atomic<bool> closed{false};
    std::string label;
    std::string buffer;
    std::size_t pending = 0;
    core::Mutex copy;  // held by the one copy that runs
  };

  // The open channels of one run's peer connection. The stack reports
  // nothing once a connection is closed, so the run's end takes its
  // channels out of the count itself.
  // It also holds the run's channels, which nothing else keeps, until they
  // close or the run ends.
  struct Link {
    std::size_t open = 0;
    bool ended = false;
    std::map<const webrtc::DataChannel*, std::shared_ptr<webrtc::DataChannel>> channels;
  };
  // The peer connection of the latest run, on which channels are made.
  struct Current {
    std::shared_ptr<webrtc::Peer> peer;
    std::shared_ptr<Link> link;
  };

  Client(const logging::Logger& log, ClientConfig config);

  void launch();
  void afterRun(const Context& ctx);
  tarvo::Status run(const Context& ctx);
  Result<std::shared_ptr<webrtc::Peer>> webRTCSetupPeer(const Context& ctx, const std::shared_ptr<Link>& link);
  Result<Response> requestTunnel(const Context& ctx, const Request& request);
  static tarvo::Status webRTCSetupRemote(webrtc::Peer& peer, const Response& response);
  tarvo::Status listenForTunnels(const Context& ctx, devio::Listener& listener);
  tarvo::Status establishTunnel(const std::shared_ptr<Conn>& conn);
  void setupChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<Conn>& conn,
                    const std::shared_ptr<Link>& link);
  // Starts fn on a task of the client's; false once stopped.
  bool spawn(std::string_view name, std::function<void(const Context&)> fn);
  tarvo::Status readerToWebRTC(const Context& ctx, const std::shared_ptr<Conn>& conn, webrtc::DataChannel& channel);

  void incrementConnections(Link& link);
  void decrementConnections(Link& link);
  // Takes every channel of the link out of the count and lets go of them.
  void endConnections(Link& link);
  std::size_t getConnections();

  const logging::Logger log_;
  const ClientConfig config_;
  const time::TimePoint created_;

  core::Mutex countLock_;
  std::size_t connections_ TARVO_GUARDED_BY(countLock_) = 0;
  // Link's members are read and written only under countLock_.

  core::Mutex mu_;
  std::string port_ TARVO_GUARDED_BY(mu_);
  Current current_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<networker::WebRTCGatherer> stats_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<types::Caller> caller_ TARVO_GUARDED_BY(mu_);
  PeerConfigFunc peerConfig_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<TaskGroup> tasks_ TARVO_GUARDED_BY(mu_);
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;

  // Writes to the connections on a task of tasks_, which ends before it.
  ConnectionWriter writer_;

  core::RetryTimer retry_;  // the start delay and the back-off waits
};

}  // namespace tarvo::kinds::tunnel

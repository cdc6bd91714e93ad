// The tunnel host: the side of a tunnel that connects to the target. It
// answers one client's offer, and pairs every data channel the client opens
// with a TCP connection to the target address, keyed by the channel's label
// (the client connection's remote address), copying bytes both ways.
//
// A channel that closes under a live TCP connection leaves the connection
// for a channel that comes back with the same label; the target's end of
// stream (or a failed read) closes both and forgets the pair. Pairing, with
// its dial of at most 10 s, runs on a task of the host's, never on the
// stack's event task; each pair copies from the target on one task while its
// connection lives. Close ends the peer connection, every TCP connection and
// every task.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/devio/stream.h"
#include "internal/components/int/tunnel/messages.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/peer/peer.h"

namespace tarvo::kinds::tunnel {

// The longest a dial of the target may take.
inline constexpr std::chrono::seconds kDialTimeout{10};

struct HostStatus {
  std::string Address;
  std::size_t Connections = 0;
  std::string Created;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(const logging::Logger& log, std::string address);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Answers the request's offer on a new peer of the configuration and adds
  // its candidates; ctx bounds the gathering of the host's own candidates.
  // The answer is the returned peer's local description, the candidates
  // its Candidates(). Any failure closes the peer connection.
  Result<std::shared_ptr<webrtc::Peer>> PrepareTunnel(const Context& ctx, const Request& request,
                                                      const webrtc::Configuration& config);

  const std::string& ID() const { return id_; }
  HostStatus Status();
  std::shared_ptr<networker::WebRTCGatherer> Stats();
  void SetStats(std::shared_ptr<networker::WebRTCGatherer> stats);
  // The peer of the last successful PrepareTunnel; null before.
  std::shared_ptr<webrtc::Peer> Peer();

  // Closes the peer connection and every pair's TCP connection and joins
  // the host's tasks. Safe more than once; not from a task of the host.
  void Close();

 private:
  // A TCP connection to the target, shared by the channels that carry it
  // one after another; one copy from it runs at a time.
  struct Target {
    std::unique_ptr<devio::Stream> stream;
    core::Mutex copy;
  };
  struct Pair {
    std::shared_ptr<webrtc::DataChannel> channel;
    std::shared_ptr<Target> target;
  };
  // What a channel's handlers share: the target once paired, and the
  // messages that came before.
  struct Channel;

  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void setupChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<Channel>& state);
  Result<Pair> tunnelPairFromDataChannel(const Context& ctx, const std::shared_ptr<webrtc::DataChannel>& channel);
  void copyFromTarget(const Context& ctx, const std::shared_ptr<webrtc::DataChannel>& channel,
                      const std::shared_ptr<Target>& target, const logging::Logger& log);

  const std::string id_;
  const std::string address_;
  const time::TimePoint created_;
  const logging::Logger log_;

  core::Mutex pairing_;  // taken before pairLock_
  core::Mutex pairLock_;
  std::map<std::string, Pair> pairs_ TARVO_GUARDED_BY(pairLock_);
  bool closed_ TARVO_GUARDED_BY(pairLock_) = false;

  core::Mutex mu_;
  std::shared_ptr<networker::WebRTCGatherer> stats_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<webrtc::Peer> peer_ TARVO_GUARDED_BY(mu_);
  std::size_t opened_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t closedChannels_ TARVO_GUARDED_BY(mu_) = 0;

  // Last: its tasks use everything above.
  TaskGroup tasks_{Context::Background(), "tunnel-host"};
};

}  // namespace tarvo::kinds::tunnel

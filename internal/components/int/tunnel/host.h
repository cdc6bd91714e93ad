// The tunnel host: the side of a tunnel that connects to the target. It
// answers one client's offer, and pairs every data channel the client opens
// with a TCP connection to the target address, keyed by the channel's label
// (the client connection's remote address), copying bytes both ways.
//
// A channel that closes under a live TCP connection leaves the connection
// for a channel that comes back with the same label; the target's end of
// stream (or a failed read) closes both and forgets the pair. Pairing, with
// its dial of at most 10 s, runs on a task of the host's, never on the
// stack's event task, and the dials of one host run side by side. A host
// carries at most HostLimits::MaxChannels TCP connections (dialled or being
// dialled): a channel past them is refused and closed at once. While its
// dial runs, a channel holds at most kMaxEarlyBytes of what the client
// sends; past that it is closed. One task copies from every target
// connection of the host to its channel, whichever has bytes; another writes
// what the channels bring to their targets, as each target takes it. A
// target that takes less than its channel brings holds at most
// kMaxWaitingBytes: past that its connection and its channel are closed.
// Close ends the peer connection, every TCP connection and every task.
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
#include "internal/components/int/tunnel/common.h"
#include "internal/components/int/tunnel/messages.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/peer/peer.h"

namespace tarvo::kinds::tunnel {

// The longest a dial of the target may take.
inline constexpr std::chrono::seconds kDialTimeout{10};
// The bytes a channel holds for its target while the target is dialled.
inline constexpr std::size_t kMaxEarlyBytes = 1 << 20;
// The TCP connections one host carries unless the settings say otherwise.
inline constexpr std::size_t kDefaultMaxChannels = 64;

struct HostLimits {
  std::size_t MaxChannels = kDefaultMaxChannels;
};

struct HostStatus {
  std::string Address;
  std::size_t Connections = 0;
  std::string Created;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(const logging::Logger& log, std::string address, HostLimits limits = {});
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
  // one after another.
  struct Target {
    std::shared_ptr<devio::Stream> stream;
    // What waits for the connection, for writer_.
    std::shared_ptr<ConnectionWriter::Outbox> outbox;
  };
  struct Pair {
    std::shared_ptr<webrtc::DataChannel> channel;
    std::shared_ptr<Target> target;
    // The channel is open: the copy task reads the target for it.
    bool open = false;
  };
  // What a channel's handlers share: the target once paired, and the
  // messages that came before.
  struct Channel;

  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void setupChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<Channel>& state);
  Result<Pair> tunnelPairFromDataChannel(const Context& ctx, const std::shared_ptr<webrtc::DataChannel>& channel,
                                         Channel& state);
  // The channel of the label is open (or closed): the copy task reads its
  // target (or no longer does).
  void setOpen(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel, bool open);
  // Closes the target and the channel and forgets the pair, if it is still
  // the label's.
  void endPair(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel,
               const std::shared_ptr<Target>& target);
  // The one copy from every target to its channel; until ctx ends.
  void copyFromTargets(const Context& ctx);
  // Wakes the copy task to take up a changed set of pairs.
  void wakeCopy();
  // A write to the target failed: closes it with its channel and forgets
  // the pair, if it is still the label's.
  void endTarget(const std::string& label, const std::shared_ptr<Target>& target, const Error& error);

  const std::string id_;
  const std::string address_;
  const time::TimePoint created_;
  const logging::Logger log_;

  const HostLimits limits_;

  core::Mutex pairLock_;
  std::map<std::string, Pair> pairs_ TARVO_GUARDED_BY(pairLock_);
  // Channels whose dial runs: they count against the limit with the pairs.
  std::size_t dialing_ TARVO_GUARDED_BY(pairLock_) = 0;
  bool copying_ TARVO_GUARDED_BY(pairLock_) = false;
  bool closed_ TARVO_GUARDED_BY(pairLock_) = false;

  // The copy task's wake-up: a byte written to wakeWrite_ ends its wait on
  // wakeRead_.
  int wakeWrite_ = -1;
  std::unique_ptr<devio::Stream> wakeRead_;

  core::Mutex mu_;
  std::shared_ptr<networker::WebRTCGatherer> stats_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<webrtc::Peer> peer_ TARVO_GUARDED_BY(mu_);
  std::size_t opened_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t closedChannels_ TARVO_GUARDED_BY(mu_) = 0;

  // Writes to the targets on a task of tasks_.
  ConnectionWriter writer_;

  // Last: its tasks use everything above.
  TaskGroup tasks_{Context::Background(), "tunnel-host"};
};

}  // namespace tarvo::kinds::tunnel

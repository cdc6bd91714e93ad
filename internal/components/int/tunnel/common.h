// What the tunnel client and the tunnel host share: the check of an
// address's form, the peer configuration, the statistics gatherer that
// counts nothing, the byte-stream adapters over TCP connections and the
// writer of what channels bring for their connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/stream.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/peer/peer.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::tunnel {

// The pause between starting the gathering task and setting the local
// description.
inline constexpr std::chrono::milliseconds kGatherStart{20};

// Accepted: four dotted groups of 1 to 3 digits, a lower-case host name
// (letters, digits, "-", "+" and "." after a first letter) or "[::]", then
// ":" and 1 to 5 digits, the whole text. Anything else fails with "invalid
// address <address>, expected <address>:<port>".
Status VerifyAddress(std::string_view address);

// The configuration of every tunnel peer, on either side: the deployment's
// relay servers, taken afresh for each connection.
webrtc::Configuration PeerConfiguration(const Context& ctx);

// A gatherer that counts nothing and reports an empty report.
class NoopStatsGatherer final : public networker::WebRTCGatherer {
 public:
  void RegisterDataChannel(const networker::DataChannel&) override {}
  void UnregisterDataChannel(const networker::DataChannel&) override {}
  networker::WebRTCStatsReport Update() override { return {}; }
};

// A TCP connection as the data-channel copies read and write it: its end of
// stream reads as webrtc::ErrEndOfStream.
class StreamReader final : public webrtc::Reader {
 public:
  explicit StreamReader(devio::Stream& stream) : stream_(stream) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  devio::Stream& stream_;
};

class StreamWriter final : public webrtc::Writer {
 public:
  explicit StreamWriter(devio::Stream& stream) : stream_(stream) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  devio::Stream& stream_;
};

// The bytes that may wait for one TCP connection that takes them slower
// than its channel brings them.
inline constexpr std::size_t kMaxWaitingBytes = 1 << 20;

// Writes what the data channels of one side bring for their TCP
// connections, on one task of that side's, as each connection takes it: a
// connection that stops reading holds up neither the other connections nor
// the stack's events, which deliver every channel's messages in turn. The
// stack cannot hold back a single channel, so what waits for a connection
// is bounded instead: past the bound Queue refuses, and the caller ends the
// connection with its channel.
class ConnectionWriter {
 public:
  // Starts fn on a task of the owner's; false when it cannot.
  using SpawnFunc = std::function<bool(std::function<void(const Context&)> fn)>;
  // Called on the writer's task when a write to the connection failed.
  using FailedFunc = std::function<void(const Error&)>;
  // What waits for one connection; its members are the writer's, under its
  // lock.
  struct Outbox {
    std::shared_ptr<devio::Stream> stream;
    FailedFunc failed;
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // of the first chunk, written already
    std::size_t bytes = 0;   // waiting, in every chunk
    bool broken = false;     // a write failed or the bound was passed
  };

  ConnectionWriter(logging::Logger log, SpawnFunc spawn, std::size_t limit = kMaxWaitingBytes);
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  std::shared_ptr<Outbox> Open(std::shared_ptr<devio::Stream> stream, FailedFunc failed);
  // Queues bytes for the outbox's connection and wakes the writer's task,
  // starting it when it is not running. Fails, queueing nothing, once more
  // than the limit would wait (what waited is dropped then), after a failed
  // write, or when the task cannot start.
  tarvo::Status Queue(const std::shared_ptr<Outbox>& outbox, std::string_view bytes);

 private:
  // The task: until ctx ends, writes each outbox that holds bytes once its
  // connection has room; wakeRead is the read end of its wake-up.
  void run(const Context& ctx, int wakeRead);
  void flush(const std::shared_ptr<Outbox>& outbox);
  void forget(const std::shared_ptr<Outbox>& outbox) TARVO_REQUIRES(mu_);

  const logging::Logger log_;
  const SpawnFunc spawn_;
  const std::size_t limit_;
  core::Mutex mu_;
  // The outboxes that hold bytes.
  std::vector<std::shared_ptr<Outbox>> waiting_ TARVO_GUARDED_BY(mu_);
  bool running_ TARVO_GUARDED_BY(mu_) = false;
  // A byte written here wakes the task.
  int wakeWrite_ TARVO_GUARDED_BY(mu_) = -1;
};

// The time as RFC 3339 to whole seconds with its zone ("Z" for UTC).
std::string FormatCreated(time::TimePoint t);

}  // namespace tarvo::kinds::tunnel

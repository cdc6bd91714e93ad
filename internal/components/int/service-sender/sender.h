// The service sender: lets this agent's components call services of other
// robots through one service gateway.
//
// While started, one stream task dials the gateway once (plain text towards
// a private IP address, TLS with the system's roots otherwise) and keeps one
// stream "/placemat.v1.ServiceCaller/CallServices" open at a time, with a
// back-off between attempts (100 ms × 2^n with jitter, at most 10 s, reset by
// every received message), heartbeats every 2 s and a 10 s watchdog on what
// the gateway sends. A stream is healthy from its first received message;
// only then are calls and receiver lists taken.
//
// Call writes the request onto the stream (in chunks of "chunkSize" bytes
// when it is larger) and returns the queue on which the call's answers
// arrive: acknowledgements (status 2), the return (0, with the payload), and
// the result (0 or 1, with the return's payload), after which the queue is
// closed. A call whose request could not be written is answered with a
// failure (1) and closed; one whose caller's context has ended is dropped
// (its queue closed) within a second, or answered with status 3 "Context has
// been cancelled" when an answer comes first. The queue keeps one answer
// the caller has not read yet; past that, answers are offered to the caller
// for at most 1 s each.
//
// GetEndpoints asks the gateway which robots it reaches ("ListKnownReceivers",
// at most 1 s) and gives them as URIs with the scheme "svc" and the robot's
// project, callsign and subsystem; an unhealthy stream reaches none.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::kinds::service_sender {

inline constexpr const char* kKind = "service-sender";
inline constexpr std::int64_t kDefaultChunkSize = 51200;

class Sender final : public types::v1::LifecycleComponent,
                     public types::ServiceSender,
                     public embedded_types::DefaultPlatformer,
                     public networker::DefaultGRPCNetworker,
                     public embedded_types::DefaultInstrumented {
 public:
  Sender();
  ~Sender() override;

  Result<types::CallableResponseQueue> Call(const Context& ctx,
                                            std::shared_ptr<types::CallableRequest> request) override;
  std::vector<types::TarvoURI> GetEndpoints() override;

  std::int64_t ChunkSize() const { return chunkingSize_; }
  bool StreamHealthy() const { return streamOk_; }
  // How many calls wait for answers.
  std::size_t Calls();
  // How many heartbeats, over every stream so far, have had their write's
  // outcome (written or failed) handled. A heartbeat that falls due while
  // the one before is still in flight is skipped, so a test that moves the
  // clock by heartbeat periods waits for this count before each next one.
  std::uint64_t HeartbeatsDone() const { return heartbeatsDone_; }

  // The implementation's operations and records (sender.cpp).
  struct Ops;
  struct Record;
  struct Inbox;

 private:
  friend struct Ops;

  // "name", "address" and "chunkSize" (a number, truncated; anything else,
  // and a value below 1, gives 51200).
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  std::int64_t chunkingSize_ = kDefaultChunkSize;
  std::atomic<bool> streamOk_{false};
  std::atomic<std::uint64_t> heartbeatsDone_{0};
  std::shared_ptr<types::Suppression> suppress_;

  core::Mutex inboxLock_;
  std::shared_ptr<Inbox> inbox_ TARVO_GUARDED_BY(inboxLock_);  // the stream task's, while started

  core::Mutex requestsLock_;
  std::map<std::string, std::shared_ptr<Record>> requests_ TARVO_GUARDED_BY(requestsLock_);

  std::shared_ptr<networker::stats::Handler> statsHandler_;
  std::atomic<std::uint64_t> wiresizeDownstream_{0};
  std::atomic<std::uint64_t> wiresizeUpstream_{0};

  CancelFunc cancelWorking_;
  std::unique_ptr<Task> run_;  // last
};

}  // namespace tarvo::kinds::service_sender

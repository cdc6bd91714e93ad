// What the two service-call streams to the gateway (the service receiver's
// and the service sender's) share: the stream's context, the gateway channel
// with its statistics, and the outcome of one write.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::service_stream {

// The context of one stream from working: cancellable, and with the robot's
// identity and the agent's version (of the registry's host; empty without
// one) in the outgoing call metadata "r-cs", "r-p", "r-s" and "r-v".
std::pair<Context, CancelFunc> StreamContext(const Context& working, const std::string& callsign,
                                             const std::string& project, const std::string& subsystem);

// A channel to the gateway at target (non-empty), with keep-alive pings every
// 10 s (5 s time-out, also without calls): without TLS for a private address
// (said at info on log), with TLS otherwise. Its calls' events go to handler,
// which is made at the first dial: the provider's statistics handler, then a
// count of the wire bytes into down and up. Null when no channel was made.
std::shared_ptr<grpc::Channel> DialGateway(const std::string& target, const logging::Logger& log,
                                           networker::GRPCProvider& provider,
                                           std::shared_ptr<networker::stats::Handler>& handler,
                                           std::atomic<std::uint64_t>& down, std::atomic<std::uint64_t>& up);

// Makes the call context of one stream of ctx into call: ctx's outgoing
// metadata, the per-call credentials, and cancelled when ctx ends for as
// long as cancel_call is kept.
void PrepareCall(const Context& ctx, const std::vector<std::shared_ptr<grpc::CallCredentials>>& creds,
                 std::unique_ptr<grpc::ClientContext>& call, CancelCallback& cancel_call);

// Waits while channel is idle or connecting (asking it to connect), without
// waking up in the meantime. Ok once it is ready; "connection
// TRANSIENT_FAILURE" or "connection SHUTDOWN" when it is not usable; the
// context's error when ctx ends first.
Status WaitUntilReady(const Context& ctx, grpc::Channel& channel);

// The outcome of one write. Its wait is on real time: it waits for the
// transport, whatever clock the rest of the agent reads.
class Outcome {
 public:
  // The first outcome set is kept.
  void Set(Status status);
  // The outcome, or nothing when the time passed or ctx ended first.
  std::optional<Status> Wait(const Context& ctx, std::chrono::steady_clock::duration limit);

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> value_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::service_stream

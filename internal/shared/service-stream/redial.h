// The life of a reconnecting stream to the platform, as every stream client
// of the agent leads it: one channel, dialled once, whose state changes are
// said on the log; then, until the working context ends, a back-off wait,
// the wait for the robot identity and one attempt (open the stream, handle
// it until it ends), again and again. The caller's attempt resets the
// back-off whenever the stream proves itself (a received message), so a
// working stream is reopened after the shortest wait.
//
//   auto channel = service_stream::DialWatched(working, target, {.noAddress = "no platform address"}, Log, *this,
//                                              statsHandler_, down_, up_);
//   if (!channel) { ... }
//   service_stream::RunRedial(working, *this, Log,
//                             {.authGiveUp = "exiting listen for command stream while waiting for auth",
//                              .health = [&](bool healthy) { SetHealth(healthy); },
//                              .attempt = [&](core::Backoff& backoff) { Attempt(working, **channel, backoff); }});
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/backoff.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::service_stream {

// The texts of a failed dial.
struct DialFailures {
  std::string noAddress = {};  // the target is empty
  std::string noChannel = {};  // no channel was made; "{}" takes the target; noAddress when empty
};

// Dials the gateway at target (DialGateway) and follows the channel's state
// until working ends, saying each change at info on log ("gRPC connection
// state change", with "from" and "to"); the changes count in networker's
// statistics.
Result<std::shared_ptr<grpc::Channel>> DialWatched(const Context& working, const std::string& target,
                                                   const DialFailures& failures, const logging::Logger& log,
                                                   networker::DefaultGRPCNetworker& networker,
                                                   std::shared_ptr<networker::stats::Handler>& handler,
                                                   std::atomic<std::uint64_t>& down, std::atomic<std::uint64_t>& up);

// Says channel's state changes on log as DialWatched does, until working ends.
void LogConnectionStates(const Context& working, networker::GRPCProvider& networker, const logging::Logger& log,
                         std::shared_ptr<grpc::Channel> channel);

// One stream client's loop and its texts.
struct Redial {
  core::Backoff::Duration backoffMin = std::chrono::milliseconds(100);
  core::Backoff::Duration backoffMax = std::chrono::seconds(10);
  // The caller's own back-off, for a caller that resets it outside its
  // attempts; the attempt is handed this one. None: the loop's own, of
  // backoffMin and backoffMax.
  core::Backoff* backoff = nullptr;
  // Whether the back-off is waited before the first attempt too; when not,
  // the first attempt is made at once and the back-off waited between
  // attempts only.
  bool backoffFirst = true;
  // Traced when working ends before or during a back-off wait; nothing
  // when empty.
  std::string backoffGiveUp = {};
  // Traced when working ends during the wait for the robot identity.
  std::string authGiveUp = {};
  // Told each back-off wait just before it is waited; may be empty.
  std::function<void(core::Backoff::Duration wait)> waiting = {};
  // Told the stream is unhealthy before every attempt's wait and, when
  // unhealthyAtEnd, once the loop ends; may be empty.
  std::function<void(bool healthy)> health = {};
  bool unhealthyAtEnd = true;
  // One stream, from its opening to its end.
  std::function<void(core::Backoff& backoff)> attempt = {};
};

// The wait for the robot identity: Ok once there is one, else the context's
// error when it ended first.
using IdentityWait = std::function<Status(const Context& ctx)>;

// Runs redial's loop on this task until working ends, waiting for the robot
// identity through identity before every attempt (not at all when empty).
void RunRedial(const Context& working, const IdentityWait& identity, const logging::Logger& log,
               const Redial& redial);

// Runs redial's loop on this task until working ends, waiting for the
// identity of platform's holder before every attempt.
void RunRedial(const Context& working, embedded_types::DefaultPlatformer& platform, const logging::Logger& log,
               const Redial& redial);

}  // namespace tarvo::service_stream

#include "internal/shared/service-stream/redial.h"

#include <fmt/format.h>

#include <utility>

#include "internal/shared/networker/state_watch.h"
#include "internal/shared/service-stream/stream.h"

namespace tarvo::service_stream {

Result<std::shared_ptr<grpc::Channel>> DialWatched(const Context& working, const std::string& target,
                                                   const DialFailures& failures, const logging::Logger& log,
                                                   networker::DefaultGRPCNetworker& networker,
                                                   std::shared_ptr<networker::stats::Handler>& handler,
                                                   std::atomic<std::uint64_t>& down, std::atomic<std::uint64_t>& up) {
  if (target.empty()) {
    return Fail(Error(failures.noAddress));
  }
  auto channel = DialGateway(target, log, networker, handler, down, up);
  if (channel == nullptr) {
    return Fail(Error(failures.noChannel.empty() ? failures.noAddress
                                                 : fmt::format(fmt::runtime(failures.noChannel), target)));
  }
  LogConnectionStates(working, networker, log, channel);
  return channel;
}

void LogConnectionStates(const Context& working, networker::GRPCProvider& networker, const logging::Logger& log,
                         std::shared_ptr<grpc::Channel> channel) {
  networker.HandleConnStateChanges(working, std::move(channel),
                                   [log](grpc_connectivity_state from, grpc_connectivity_state to) {
                                     log.info("gRPC connection state change", {{"from", networker::StateName(from)},
                                                                               {"to", networker::StateName(to)}});
                                   });
}

Status WaitUntilReady(const Context& ctx, grpc::Channel& channel) {
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return Fail("connection {}", networker::StateName(state));
    }
    if (ctx.done()) {
      return Fail(Error(ctx.status().error()));
    }
    (void)networker::AwaitStateChange(ctx, channel, state);
    state = channel.GetState(true);
  }
  return Ok();
}

void RunRedial(const Context& working, const IdentityWait& identity, const logging::Logger& log,
               const Redial& redial) {
  const auto health = [&](bool healthy) {
    if (redial.health) {
      redial.health(healthy);
    }
  };
  const auto give_up_backoff = [&] {
    if (!redial.backoffGiveUp.empty()) {
      log.trace(redial.backoffGiveUp);
    }
  };
  core::Backoff own(redial.backoffMin, redial.backoffMax);
  core::Backoff& backoff = redial.backoff != nullptr ? *redial.backoff : own;
  bool wait = redial.backoffFirst;
  while (true) {
    if (working.done()) {
      give_up_backoff();
      break;
    }
    health(false);
    if (wait) {
      const auto next = backoff.Next();
      if (redial.waiting) {
        redial.waiting(next);
      }
      if (!working.wait_for(next)) {
        give_up_backoff();
        break;
      }
    }
    wait = true;
    if (identity && !identity(working)) {
      log.trace(redial.authGiveUp);
      break;
    }
    redial.attempt(backoff);
  }
  if (redial.unhealthyAtEnd) {
    health(false);
  }
}

void RunRedial(const Context& working, embedded_types::DefaultPlatformer& platform, const logging::Logger& log,
               const Redial& redial) {
  RunRedial(
      working, [&platform](const Context& ctx) { return platform.WaitForAuth(ctx); }, log, redial);
}

}  // namespace tarvo::service_stream

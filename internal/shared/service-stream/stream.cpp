/*
 * Sets up a gateway stream in three steps and then tracks its writes. StreamContext derives a
 * cancellable context carrying the identity metadata, DialGateway opens the channel, and
 * PrepareCall turns that context into a gRPC call context. Cancelling the first context therefore
 * also cancels the call, through the callback PrepareCall registers. Outcome passes one write's
 * status between threads under its mutex.
 */
#include "internal/shared/service-stream/stream.h"

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/service-stream/bidi.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/channel_arguments.h>

#include <variant>

#include "agentkit/dependency/dependency.h"
#include "clientkit/common/dialer.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/utility/utility.h"

namespace tarvo::service_stream {
namespace {

// Counts the wire bytes of a connection.
class WireCounter final : public networker::stats::Handler {
 public:
  WireCounter(std::atomic<std::uint64_t>& down, std::atomic<std::uint64_t>& up) : down_(down), up_(up) {}
  Context TagRPC(const Context& ctx, const networker::stats::RPCTagInfo&) override { return ctx; }
  void HandleRPC(const Context&, const networker::stats::RPCStats& event) override {
    namespace s = networker::stats;
    // An event holds one alternative, so at most one branch counts it: received headers, payloads
    // and trailers add to down_, only sent payloads to up_. Other events fall through uncounted.
    if (const auto* e = std::get_if<s::InHeader>(&event)) {
      down_ += e->WireLength;
    } else if (const auto* e = std::get_if<s::InPayload>(&event)) {
      down_ += e->WireLength;
    } else if (const auto* e = std::get_if<s::InTrailer>(&event)) {
      down_ += e->WireLength;
    } else if (const auto* e = std::get_if<s::OutPayload>(&event)) {
      up_ += e->WireLength;
    }
  }
  Context TagConn(const Context& ctx, const networker::stats::ConnTagInfo&) override { return ctx; }
  void HandleConn(const Context&, const networker::stats::ConnStats&) override {}

 private:
  // Held by reference, so both counters must outlive the handler, which the caller of DialGateway
  // keeps.
  std::atomic<std::uint64_t>& down_;
  std::atomic<std::uint64_t>& up_;
};

}  // namespace

std::pair<Context, CancelFunc> StreamContext(const Context& working, const std::string& callsign,
                                             const std::string& project, const std::string& subsystem) {
  std::string version;
  if (auto registry = dependency::FromContext(working)) {
    // A missing registry, host or version leaves the string empty; "r-v" is sent all the same.
    if (auto host = dependency::GetFromRegistry<types::Host>(*registry); host && host->Version()) {
      version = host->Version()->String();
    }
  }
  auto [base, cancel] = WithCancel(working);
  // Built on base, not on working, so that the returned cancel also ends the context that carries
  // the metadata.
  Context stream_ctx = ctxmeta::AppendToOutgoingContext(
      base, {{"r-cs", callsign}, {"r-p", project}, {"r-s", subsystem}, {"r-v", version}});
  return {std::move(stream_ctx), std::move(cancel)};
}

std::shared_ptr<grpc::Channel> DialGateway(const std::string& target, const logging::Logger& log,
                                           networker::GRPCProvider& provider,
                                           std::shared_ptr<networker::stats::Handler>& handler,
                                           std::atomic<std::uint64_t>& down, std::atomic<std::uint64_t>& up) {
  grpc::ChannelArguments args;
  clientkit::common::SetReconnectBackoff(args);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (utility::IsPrivateIP(target)) {
    log.info("server address is private IP - using insecure transport");
    creds = grpc::InsecureChannelCredentials();
  } else {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions{});
  }
  // A redial that passes the same handler keeps adding to the counters of the first dial; down and
  // up are not looked at then.
  if (handler == nullptr) {
    handler = networker::NewGRPCStatsDecorator(networker::NewGRPCStatsHandler(provider),
                                               std::make_shared<WireCounter>(down, up));
  }
  return grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                 networker::StatsInterceptors(handler));
}

void PrepareCall(const Context& ctx, const std::vector<std::shared_ptr<grpc::CallCredentials>>& creds,
                 std::unique_ptr<grpc::ClientContext>& call, CancelCallback& cancel_call) {
  // A gRPC client context serves a single call, so each stream gets a fresh one.
  call = std::make_unique<grpc::ClientContext>();
  (void)ctxmeta::ApplyOutgoing(ctx, *call);
  for (const auto& c : creds) {
    call->set_credentials(c);
  }
  // The callback holds a bare pointer: cancel_call has to be released before call is replaced or
  // destroyed.
  cancel_call = ctx.on_cancel([raw = call.get()] { raw->TryCancel(); });
}

void Outcome::Set(Status status) {
  const core::MutexLock lock(mu_);
  if (!value_) {
    value_ = std::move(status);
  }
  cv_.notify_all();
}

std::optional<Status> Outcome::Wait(const Context& ctx, std::chrono::steady_clock::duration limit) {
  // Registered before mu_ is taken and, being declared first, removed after lock has released it,
  // since the callback takes mu_ itself. Taking mu_ there keeps the wake-up from falling between
  // the waiter's check of ctx and its sleep.
  const CancelCallback wake = ctx.on_cancel([this] {
    const core::MutexLock lock(mu_);
    cv_.notify_all();
  });
  core::UniqueLock lock(mu_);
  // The result is not needed: value_ tells a set outcome from a time-out or an ended ctx, and wins
  // if ctx has ended too.
  lock.WaitFor(cv_, limit, [&]() TARVO_REQUIRES(mu_) { return value_.has_value() || ctx.done(); });
  // A copy, so a later Wait still finds the outcome.
  return value_;
}

}  // namespace tarvo::service_stream

namespace tarvo::service_stream {

const ErrorKind ErrStreamEnded("EOF");
const ErrorKind ErrStreamSendTimedOut("send timed out waiting for stream");

}  // namespace tarvo::service_stream

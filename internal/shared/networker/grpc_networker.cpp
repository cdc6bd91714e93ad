/*
 * Gathers statistics of gRPC client calls and channel states. A StatsInterceptor, one per call,
 * turns the library's hook points into events and passes them to a stats::Handler; the handler
 * made here translates them into calls on a GRPCProvider, and DefaultGRPCNetworker keeps the
 * counts. Readers get a deep copy taken under the same lock that guards the counting. Channel
 * states come in separately, through watches that the networker owns and ends before its own
 * members go away.
 */
#include "internal/shared/networker/grpc_networker.h"

#include <fmt/core.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/status.h>

#include <array>
#include <type_traits>
#include <variant>
#include <chrono>
#include <utility>

namespace tarvo::networker {

std::string CodeName(int code) {
  // The index is the numeric gRPC status code, so the order must not change: 4 gives
  // "DeadlineExceeded", while 17 or -1 falls through to "Code(17)" or "Code(-1)". StreamClose uses
  // these names as keys of its error counts.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",          "Unknown",         "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",     "DataLoss",        "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) {
    return kNames[static_cast<std::size_t>(code)];
  }
  return fmt::format("Code({})", code);
}

std::string StateName(grpc_connectivity_state state) {
  // Without a default case the compiler can warn when the enum gains a state; a value outside the
  // enum reaches the line after the switch.
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return fmt::format("Invalid-State({})", static_cast<int>(state));
}

// ---------------------------------------------------------------------------
// DefaultGRPCNetworker

namespace {

// gRPC's status code for a cancelled call; StreamClose keeps it out of the error counts.
constexpr int kCancelled = 1;

std::chrono::nanoseconds Since(time::TimePoint now, time::TimePoint then) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - then);
}

}  // namespace

// The watches' callbacks use this object, so they must end while its members still exist. They are
// swapped out first because clearing them can wait for a running callback, and no lock may be held
// during that wait: the callback takes lock_ itself.
DefaultGRPCNetworker::~DefaultGRPCNetworker() {
  std::vector<std::unique_ptr<StateWatch>> watches;
  {
    const core::MutexLock lock(watchesLock_);
    watches.swap(watches_);
  }
  watches.clear();  // each waits for a callback of its own that is running
}

// Only points in time are stored; the ages are worked out for each copy. A stream last closed at
// 10 s and read with now at 12.5 s shows 2.5 s. What has not happened yet keeps the age the copy
// came with.
networker::GRPCStats DefaultGRPCNetworker::GRPCStats(time::TimePoint now) {
  const core::MutexLock lock(lock_);
  networker::GRPCStats copy = stats_.DeepCopy();
  if (streams_.lastClosed) {
    copy.Streams.SinceLastClosed = Since(now, *streams_.lastClosed);
  }
  for (const auto& [method, data] : methods_) {
    if (data.lastMessage) {
      // The method's entry exists already, since RPCSent and RPCReceived update both maps under
      // one hold of lock_.
      copy.RPCs[method].Messages.SinceLastMessage = Since(now, *data.lastMessage);
    }
  }
  return copy;
}

void DefaultGRPCNetworker::StreamOpen(const stats::Begin& begin) {
  const core::MutexLock lock(lock_);
  // The begin time is the stream's only identity here, so the End event must carry exactly the
  // same value.
  streams_.open.insert(begin.BeginTime);
  ++stats_.Streams.Opened;
}

void DefaultGRPCNetworker::StreamClose(const stats::End& end) {
  const core::MutexLock lock(lock_);
  // The handler passes the End of unary calls here as well, because it does not test for streams
  // at that point. Their begin time was never inserted, so they stop here uncounted.
  if (streams_.open.erase(end.BeginTime) == 0) {
    return;
  }
  ++stats_.Streams.Closed;
  // Ends of concurrent streams may be reported out of order; an older end time must not move this
  // one back.
  if (!streams_.lastClosed || end.EndTime > *streams_.lastClosed) {
    streams_.lastClosed = end.EndTime;
  }
  // A cancelled stream counts as closed but not as an error.
  if (end.Error && end.Error->Code != kCancelled) {
    ++stats_.Streams.Errors[CodeName(end.Error->Code)];
  }
}

void DefaultGRPCNetworker::RPCOpen(const std::string& method) {
  const core::MutexLock lock(lock_);
  ++stats_.RPCs[method].Opened;
}

void DefaultGRPCNetworker::RPCClose(const std::string& method) {
  const core::MutexLock lock(lock_);
  ++stats_.RPCs[method].Closed;
}

void DefaultGRPCNetworker::RPCSent(const std::string& method, time::TimePoint t) {
  const core::MutexLock lock(lock_);
  ++stats_.RPCs[method].Messages.Sent;
  // Sent and received messages share this one time, and only a later one replaces it. With 5 s
  // stored, a message stamped 4 s is counted but leaves the time at 5 s.
  auto& last = methods_[method].lastMessage;
  if (!last || t > *last) {
    last = t;
  }
}

void DefaultGRPCNetworker::RPCReceived(const std::string& method, time::TimePoint t) {
  const core::MutexLock lock(lock_);
  ++stats_.RPCs[method].Messages.Received;
  auto& last = methods_[method].lastMessage;
  if (!last || t > *last) {
    last = t;
  }
}

void DefaultGRPCNetworker::HandleConnStateChanges(const Context& ctx, std::shared_ptr<grpc::Channel> connection,
                                                  StateChangeCallback cb) {
  if (connection == nullptr) {
    return;
  }
  // Passing false reads the state without making an idle channel connect. This first state is not
  // written to the statistics; only changes are.
  const grpc_connectivity_state first = connection->GetState(false);
  auto watch = WatchState(ctx, std::move(connection), first,
                          [this, cb = std::move(cb)](grpc_connectivity_state from, grpc_connectivity_state now) {
                            // The caller's function runs before lock_ is taken, so it may call
                            // GRPCStats without a deadlock. The copy it gets does not yet include
                            // this change.
                            if (cb) {
                              cb(from, now);
                            }
                            const core::MutexLock lock(lock_);
                            stats_.Connection.State = StateName(now);
                            ++stats_.Connection.StateChanges;
                          });
  const core::MutexLock lock(watchesLock_);
  // Ended watches are removed only here and in the destructor, so each new watch clears out the
  // finished ones before it.
  std::erase_if(watches_, [](const std::unique_ptr<StateWatch>& w) { return w->Ended(); });
  watches_.push_back(std::move(watch));
}

// ---------------------------------------------------------------------------
// The statistics handler and its decorator

namespace {

// The method of a call, kept in the call's context by TagRPC.
struct CallMethod {
  std::string name;
};

// Keeps a plain reference, so the provider must outlive the handler and every call still reporting
// to it.
class grpcStatsHandler final : public stats::Handler {
 public:
  explicit grpcStatsHandler(GRPCProvider& provider) : provider_(provider) {}

  Context TagRPC(const Context& ctx, const stats::RPCTagInfo& info) override {
    return WithValue(ctx, std::make_shared<CallMethod>(CallMethod{info.FullMethodName}));
  }
  Context TagConn(const Context& ctx, const stats::ConnTagInfo&) override { return ctx; }
  void HandleConn(const Context&, const stats::ConnStats&) override {}

  // The context must descend from the one TagRPC returned. Without the tag the method is null: the
  // per-method counts are skipped, but bytes and streams are still counted.
  void HandleRPC(const Context& ctx, const stats::RPCStats& event) override {
    const auto now = time::Now();
    const auto method = ctx.value<CallMethod>();
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, stats::OutPayload>) {
            if (method) {
              provider_.RPCSent(method->name, e.SentTime);
            }
            provider_.RegisterSent(now, e.WireLength);
          } else if constexpr (std::is_same_v<E, stats::InPayload>) {
            if (method) {
              provider_.RPCReceived(method->name, e.RecvTime);
            }
            provider_.RegisterReceived(now, e.WireLength);
          } else if constexpr (std::is_same_v<E, stats::InHeader> || std::is_same_v<E, stats::InTrailer>) {
            // Headers and trailers add received bytes but no message. OutHeader matches no branch,
            // so the bytes registered as sent come from payloads alone.
            provider_.RegisterReceived(now, e.WireLength);
          } else if constexpr (std::is_same_v<E, stats::Begin>) {
            if (e.IsClientStream || e.IsServerStream) {
              provider_.StreamOpen(e);
            }
            if (method) {
              provider_.RPCOpen(method->name);
            }
          } else if constexpr (std::is_same_v<E, stats::End>) {
            provider_.StreamClose(e);
            if (method) {
              provider_.RPCClose(method->name);
            }
          }
        },
        event);
  }

 private:
  GRPCProvider& provider_;
};

// Passes every event to two handlers, handler_ first. Neither pointer is checked, so both must be
// set.
class grpcStatsDecorator final : public stats::Handler {
 public:
  grpcStatsDecorator(std::shared_ptr<stats::Handler> handler, std::shared_ptr<stats::Handler> decorated)
      : handler_(std::move(handler)), decorated_(std::move(decorated)) {}

  Context TagRPC(const Context& ctx, const stats::RPCTagInfo& info) override {
    // The tags are chained: decorated_ builds on the context handler_ returned, so one context can
    // carry the values of both into HandleRPC.
    return decorated_->TagRPC(handler_->TagRPC(ctx, info), info);
  }
  void HandleRPC(const Context& ctx, const stats::RPCStats& event) override {
    handler_->HandleRPC(ctx, event);
    decorated_->HandleRPC(ctx, event);
  }
  Context TagConn(const Context& ctx, const stats::ConnTagInfo& info) override {
    // Called for its effects only; unlike in TagRPC, what handler_ adds to the context is not
    // passed on.
    static_cast<void>(handler_->TagConn(ctx, info));
    return decorated_->TagConn(ctx, info);
  }
  void HandleConn(const Context& ctx, const stats::ConnStats& event) override {
    handler_->HandleConn(ctx, event);
    decorated_->HandleConn(ctx, event);
  }

 private:
  std::shared_ptr<stats::Handler> handler_;
  std::shared_ptr<stats::Handler> decorated_;
};

// ---------------------------------------------------------------------------
// The interceptor: the events of one client call

using grpc::experimental::InterceptionHookPoints;

// Sums the bare key and value bytes, so "k1" with "abc" counts 5. HTTP/2 framing and header
// compression are left out, which makes this an estimate of the wire size; null metadata counts 0.
std::uint64_t MetadataLength(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata) {
  std::uint64_t n = 0;
  if (metadata != nullptr) {
    for (const auto& [key, value] : *metadata) {
      n += key.size() + value.size();
    }
  }
  return n;
}

constexpr std::uint64_t kFrameHeader = 5;  // compression flag and length before every message

// Holds the state of a single call between batches. One batch may carry several hook points, so
// Intercept tests each of them separately, and the order of the tests is the order in which the
// handler sees the events.
class StatsInterceptor final : public grpc::experimental::Interceptor {
 public:
  StatsInterceptor(grpc::experimental::ClientRpcInfo* info, std::shared_ptr<stats::Handler> handler)
      : handler_(std::move(handler)), method_(info->method() != nullptr ? info->method() : "") {
    using Type = grpc::experimental::ClientRpcInfo::Type;
    const auto type = info->type();
    client_stream_ = type == Type::CLIENT_STREAMING || type == Type::BIDI_STREAMING;
    server_stream_ = type == Type::SERVER_STREAMING || type == Type::BIDI_STREAMING;
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    const auto at = [&](InterceptionHookPoints point) { return methods->QueryInterceptionHookPoint(point); };
    // Initial metadata goes out before anything else in a call, so ctx_ and begin_ are set before
    // the later events use them. The tag starts from an empty Context, not from one of the
    // caller's.
    if (at(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      ctx_ = handler_->TagRPC(Context(), stats::RPCTagInfo{method_});
      begin_ = time::Now();
      handler_->HandleRPC(ctx_, stats::Begin{true, begin_, client_stream_, server_stream_});
      handler_->HandleRPC(ctx_, stats::OutHeader{true});
    }
    if (at(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      const grpc::ByteBuffer* buffer = methods->GetSerializedSendMessage();
      const std::uint64_t length = buffer != nullptr ? buffer->Length() : 0;
      // A message of 100 serialized bytes is reported with a wire length of 105. Compression is
      // not taken into account.
      handler_->HandleRPC(ctx_, stats::OutPayload{true, length, length + kFrameHeader, time::Now()});
    }
    if (at(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      handler_->HandleRPC(ctx_, stats::InHeader{true, MetadataLength(methods->GetRecvInitialMetadata()), method_});
    }
    if (at(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Null at the end of a stream. The stubs receive protocol-buffer
      // messages; the library gives the decoded message only.
      if (const void* message = methods->GetRecvMessage(); message != nullptr) {
        // The cast from void* is unchecked, so this interceptor must not be put on generic calls
        // that receive a ByteBuffer. The size is computed anew from the decoded message and may
        // differ from the bytes that arrived.
        const auto length =
            static_cast<std::uint64_t>(static_cast<const google::protobuf::MessageLite*>(message)->ByteSizeLong());
        handler_->HandleRPC(ctx_, stats::InPayload{true, length, length + kFrameHeader, time::Now()});
      }
    }
    if (at(InterceptionHookPoints::POST_RECV_STATUS)) {
      handler_->HandleRPC(ctx_, stats::InTrailer{true, MetadataLength(methods->GetRecvTrailingMetadata())});
      // Reuses the begin time sent with Begin, by which StreamClose finds the stream. The error
      // stays empty for an OK status.
      stats::End end{true, begin_, time::Now(), std::nullopt};
      if (const grpc::Status* status = methods->GetRecvStatus(); status != nullptr && !status->ok()) {
        end.Error = stats::RPCError{static_cast<int>(status->error_code()), status->error_message()};
      }
      handler_->HandleRPC(ctx_, end);
    }
    // The library holds the batch until this is called, so every path through Intercept has to
    // reach it.
    methods->Proceed();
  }

 private:
  std::shared_ptr<stats::Handler> handler_;
  std::string method_;
  bool client_stream_ = false;
  bool server_stream_ = false;
  Context ctx_;
  time::TimePoint begin_;
};

// Gives the same handler to the interceptor of every call, so the handler must cope with events
// from several calls at once.
class StatsInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit StatsInterceptorFactory(std::shared_ptr<stats::Handler> handler) : handler_(std::move(handler)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    return new StatsInterceptor(info, handler_);  // owned by the call, as the library demands
  }

 private:
  std::shared_ptr<stats::Handler> handler_;
};

}  // namespace

std::shared_ptr<stats::Handler> NewGRPCStatsHandler(GRPCProvider& provider) {
  return std::make_shared<grpcStatsHandler>(provider);
}

std::shared_ptr<stats::Handler> NewGRPCStatsDecorator(std::shared_ptr<stats::Handler> handler,
                                                      std::shared_ptr<stats::Handler> decorated) {
  return std::make_shared<grpcStatsDecorator>(std::move(handler), std::move(decorated));
}

// Returns a vector because gRPC's channel creation takes its interceptor factories in that form.
// The handler must not be null: it is first used, unchecked, when a call starts.
std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> StatsInterceptors(
    std::shared_ptr<stats::Handler> handler) {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<StatsInterceptorFactory>(std::move(handler)));
  return factories;
}

}  // namespace tarvo::networker

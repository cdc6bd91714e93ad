// The statistics of a component's gRPC connection to the platform, and the
// pieces that feed them.
//
//   class Uplink : public types::Component, public networker::DefaultGRPCNetworker { ... };
//   auto handler = networker::NewGRPCStatsHandler(uplink);
//   auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
//       address, creds, args, networker::StatsInterceptors(handler));
//   uplink.HandleConnStateChanges(ctx, channel, nullptr);
//
// The statistics handler follows the events of each call (its begin and end,
// headers, payloads and trailers) and turns them into byte counts and the
// per-method and per-stream figures of DefaultGRPCNetworker. The gRPC library
// of this platform reports these events only through client interceptors:
// StatsInterceptors makes the interceptor that produces them for a channel's
// calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <grpc/impl/codegen/connectivity_state.h>

#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/networker/state_watch.h"

namespace grpc {
class Channel;
namespace experimental {
class ClientInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace tarvo::networker {

// ---------------------------------------------------------------------------
// The statistics-handler contract: the events of one call and of one
// connection.

namespace stats {

struct RPCTagInfo {
  std::string FullMethodName;  // "/package.Service/Method"
};
struct ConnTagInfo {
  std::string RemoteAddr;
  std::string LocalAddr;
};

// The status a call ended with, when it was not OK.
struct RPCError {
  int Code = 0;  // the gRPC status code
  std::string Message;
};

struct Begin {
  bool Client = true;
  time::TimePoint BeginTime;
  bool IsClientStream = false;
  bool IsServerStream = false;
};
struct OutHeader {
  bool Client = true;
};
struct OutPayload {
  bool Client = true;
  std::uint64_t Length = 0;      // the serialized message
  std::uint64_t WireLength = 0;  // with its 5-byte frame header
  time::TimePoint SentTime;
};
struct OutTrailer {
  bool Client = true;
};
struct InHeader {
  bool Client = true;
  std::uint64_t WireLength = 0;  // the header fields' names and values
  std::string FullMethod;
};
struct InPayload {
  bool Client = true;
  std::uint64_t Length = 0;
  std::uint64_t WireLength = 0;
  time::TimePoint RecvTime;
};
struct InTrailer {
  bool Client = true;
  std::uint64_t WireLength = 0;
};
struct End {
  bool Client = true;
  time::TimePoint BeginTime;  // the call's Begin.BeginTime
  time::TimePoint EndTime;
  std::optional<RPCError> Error;
};
using RPCStats = std::variant<Begin, OutHeader, OutPayload, OutTrailer, InHeader, InPayload, InTrailer, End>;

struct ConnBegin {
  bool Client = true;
};
struct ConnEnd {
  bool Client = true;
};
using ConnStats = std::variant<ConnBegin, ConnEnd>;

// A receiver of the events. TagRPC is called once per call before its
// events and gives the context its events are handled with.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Context TagRPC(const Context& ctx, const RPCTagInfo& info) = 0;
  virtual void HandleRPC(const Context& ctx, const RPCStats& event) = 0;
  virtual Context TagConn(const Context& ctx, const ConnTagInfo& info) = 0;
  virtual void HandleConn(const Context& ctx, const ConnStats& event) = 0;
};

}  // namespace stats

// The name of a gRPC status code as the statistics write it ("OK",
// "Canceled", "Unavailable", ...; "Code(N)" for codes without a name).
std::string CodeName(int code);
// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE" or "SHUTDOWN".
std::string StateName(grpc_connectivity_state state);

// A sink of gRPC events.
class GRPCProvider : public virtual Provider {
 public:
  // Watches the connection's state until ctx ends.
  virtual void HandleConnStateChanges(const Context& ctx, std::shared_ptr<grpc::Channel> connection,
                                      StateChangeCallback cb) = 0;
  virtual void RPCClose(const std::string& method) = 0;
  virtual void RPCOpen(const std::string& method) = 0;
  virtual void RPCReceived(const std::string& method, time::TimePoint t) = 0;
  virtual void RPCSent(const std::string& method, time::TimePoint t) = 0;
  virtual void StreamClose(const stats::End& end) = 0;
  virtual void StreamOpen(const stats::Begin& begin) = 0;
};

// The byte counters of DefaultNetworker plus the statistics of one gRPC
// connection: its state, its streaming calls and, per method, its calls and
// messages. Every update and copy is made under one lock.
class DefaultGRPCNetworker : public embedded_types::DefaultNetworker, public GRPCNetworker, public GRPCProvider {
 public:
  DefaultGRPCNetworker() = default;
  ~DefaultGRPCNetworker() override;

  std::shared_ptr<types::ComponentName> ComponentName() override { return DefaultNetworker::ComponentName(); }
  // A copy of the statistics with the durations computed for now.
  networker::GRPCStats GRPCStats(time::TimePoint now) override;

  // Reads the connection's state, then, until ctx ends or the part goes,
  // follows its changes on the process's stream queue (WatchState):
  // each one calls cb (when given) with the old and the new state and is
  // counted.
  void HandleConnStateChanges(const Context& ctx, std::shared_ptr<grpc::Channel> connection,
                              StateChangeCallback cb) override;
  void RPCClose(const std::string& method) override;
  void RPCOpen(const std::string& method) override;
  void RPCReceived(const std::string& method, time::TimePoint t) override;
  void RPCSent(const std::string& method, time::TimePoint t) override;
  // Counts the end of a streaming call begun before (known by its begin
  // time) and, unless it was cancelled, its error.
  void StreamClose(const stats::End& end) override;
  void StreamOpen(const stats::Begin& begin) override;

  void RegisterReceived(time::TimePoint t, std::uint64_t bytes) override {
    DefaultNetworker::RegisterReceived(t, bytes);
  }
  void RegisterSent(time::TimePoint t, std::uint64_t bytes) override { DefaultNetworker::RegisterSent(t, bytes); }

 private:
  struct grpcStreamData {
    std::set<time::TimePoint> open;  // begin times of the streams in progress
    std::optional<time::TimePoint> lastClosed;
  };
  struct grpcMethodData {
    std::optional<time::TimePoint> lastMessage;
  };

  core::Mutex lock_;
  networker::GRPCStats stats_ TARVO_GUARDED_BY(lock_);
  grpcStreamData streams_ TARVO_GUARDED_BY(lock_);
  std::map<std::string, grpcMethodData> methods_ TARVO_GUARDED_BY(lock_);
  core::Mutex watchesLock_;
  // Ended before the statistics go.
  std::vector<std::unique_ptr<StateWatch>> watches_ TARVO_GUARDED_BY(watchesLock_);
};

// The statistics handler of a provider: per call it remembers the method and
// feeds the provider from the call's events. The provider must outlive the
// handler (and every channel using it).
std::shared_ptr<stats::Handler> NewGRPCStatsHandler(GRPCProvider& provider);

// A handler that passes every event to handler and then to decorated.
// Tagging a call passes the context through both; tagging a connection calls
// handler and returns the context from decorated.
std::shared_ptr<stats::Handler> NewGRPCStatsDecorator(std::shared_ptr<stats::Handler> handler,
                                                      std::shared_ptr<stats::Handler> decorated);

// The interceptors that report the events of a channel's calls to the
// handler, for grpc::experimental::CreateCustomChannelWithInterceptors. A
// received message's length is its protocol-buffer size: the channel's calls
// must carry protocol-buffer messages (as the generated stubs do).
std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> StatsInterceptors(
    std::shared_ptr<stats::Handler> handler);

}  // namespace tarvo::networker

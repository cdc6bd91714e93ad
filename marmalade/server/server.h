// The telemetry gateway's two gRPC services: TeleGatewayServer serves
// marmalade.v1.TelemetryGateway (senders' registration and telemetry,
// receivers' registration and requests), SenderServer serves the sender
// side of telemetry.v2.TelemetrySender. Both share one set of pieces (one
// sender registry, one route manager, one subscription manager), so that an
// agent is one sender whichever version it registers with.
//
// Every call starts with the admission step the services are given (the
// gateway's token check); a refused call reaches no service code. The
// registration streams (RegisterSender, RegisterReceiver and its gRPC twin)
// are served on gRPC's callback API, each on one task of its service for as
// long as it lasts, so that a client that leaves ends its sender or receiver
// at once; the other calls run on the server's threads. A SendTelemetry
// stream routes on a job queue of its own with one worker, so that reading
// never waits for routing; nothing else is started per call or message.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/message/converter.h"
#include "marmalade/metrics/wicket.h"
#include "marmalade/registry/receiver_factory.h"
#include "marmalade/registry/registry.h"
#include "marmalade/router/router.h"
#include "marmalade/submanager/submanager.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "protoshelf/telemetry/v2/sender.grpc.pb.h"

namespace tarvo::marmalade::server {

// Payload bytes each SendTelemetry stream's queue holds.
inline constexpr std::uint64_t kMessageQueueSize = 8'388'608;
// The agent's heartbeat topic, which a unary sender is told apart for.
inline constexpr const char* kHeartbeatSource = "/tarvo/agent/telemetry/heartbeat";
// The period of Stats.
inline constexpr std::chrono::seconds kStatsPeriod{60};
// The most of a refused message's payload that is logged.
inline constexpr std::size_t kLoggedBodyBytes = 1024;
// Registration streams open at once on one service, each holding a task:
// the bound the gateway's server puts on its own threads.
inline constexpr std::size_t kMaxRegistrations = 128;

template <class Message>
class StreamCall;

// The step every handler starts with: the call's context (its metadata in
// it), or the status that refuses the call.
using Admit = std::function<std::expected<Context, grpc::Status>(const grpc::ServerContextBase&)>;

// What both services share. Made together so that they go together: the
// subscription manager refers to the route manager and the registry.
struct Pieces {
  // ctx is the gateway's context (its logger the handlers' base); queueSize
  // is each receiver's delivery budget.
  Pieces(const Context& ctx, std::uint64_t receiverQueueSize);
  ~Pieces();
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  Context ctx;
  std::shared_ptr<router::Router> direct;
  std::shared_ptr<router::Router> groups;
  router::RouteManager routes;
  registry::SenderRegistry senders;
  registry::ReceiverRegistry receivers;
  submanager::SubManager subs;
  registry::SimpleSenderFactory txFactory;
  registry::MemoryReceiverFactory rxFactory;
};

// The logic the two versions' sender sides share; the services below give
// it their wire types.
class SenderSide : public tracer::DefaultTraceable {
 public:
  SenderSide(bool v2, std::shared_ptr<Pieces> pieces, std::shared_ptr<metrics::WicketServicer> wicket,
             std::vector<std::string> oldSubscriptionsToRemove, Admit admit, Admit admitSender);
  ~SenderSide();
  SenderSide(const SenderSide&) = delete;
  SenderSide& operator=(const SenderSide&) = delete;

  // The environment the spans name; "agent" in the gateway component.
  std::string env = "agent";
  std::uint64_t messageQueueSize = kMessageQueueSize;
  // A registration beyond it is refused with RESOURCE_EXHAUSTED.
  std::size_t maxRegistrations = kMaxRegistrations;

  Pieces& pieces() const { return *pieces_; }

  // Every kStatsPeriod until ctx ends (the first pass one period after the
  // call): the senders per project (v1 also the receivers) logged and set
  // as gauges. The gateway component does not run it.
  void Stats(const Context& ctx);

 protected:
  template <class Config>
  grpc::ServerWriteReactor<Config>* registerSender(grpc::CallbackServerContext* call);
  template <class Wire>
  grpc::Status sendTelemetry(grpc::ServerContext* call, grpc::ServerReader<Wire>* reader);
  template <class Wire, class Ack>
  grpc::Status sendTelemetryMessage(grpc::ServerContext* call, const Wire* request, Ack* answer);

  const Admit& admit() const { return admit_; }
  Context base() const { return pieces_->ctx; }
  // A registration call: body runs on a task of its own while the call
  // lasts, when admit lets it in and within maxRegistrations.
  template <class Message>
  grpc::ServerWriteReactor<Message>* serveRegistration(
      grpc::CallbackServerContext* call, std::string_view name,
      std::function<grpc::Status(const Context&, StreamCall<Message>&)> body, const Admit& admit);
  // Joins the registration calls' tasks; the server has shut down, so
  // every call has ended.
  void stopCalls() { calls_.stop(); }

 private:
  template <class Config>
  grpc::Status registration(const Context& admitted, StreamCall<Config>& stream);
  template <class Wire>
  void routeStreamMessage(const Context& ctx, const std::shared_ptr<registry::RegisteredSender>& sender,
                          const std::shared_ptr<Wire>& msg);
  void platformEvent(const Context& ctx, const char* type, const std::string& source, std::any data,
                     const char* failure, const char* sentEvent);

  const bool v2_;
  const std::shared_ptr<Pieces> pieces_;
  const std::shared_ptr<metrics::WicketServicer> wicket_;
  const std::vector<std::string> oldSubscriptionsToRemove_;
  const Admit admit_;
  // A sender's registration: the robot itself (admit when none is given).
  const Admit admitSender_;
  const std::unique_ptr<message::Converter> converter_;
  std::shared_ptr<std::atomic<std::size_t>> registrations_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Last: its tasks end before anything they use.
  TaskGroup calls_;
};

class receiverServerBase;

using TelemetryGatewayService = ::marmalade::v1::TelemetryGateway::WithCallbackMethod_RegisterSender<
    ::marmalade::v1::TelemetryGateway::WithCallbackMethod_RegisterReceiver<
        ::marmalade::v1::TelemetryGateway::WithCallbackMethod_RegisterServerStreamReceiverOverGRPC<
            ::marmalade::v1::TelemetryGateway::Service>>>;
using TelemetrySenderService =
    ::telemetry::v2::TelemetrySender::WithCallbackMethod_RegisterSender<::telemetry::v2::TelemetrySender::Service>;

// Destroy a service only after the server it was registered on has shut
// down.
class TeleGatewayServer final : public TelemetryGatewayService, public SenderSide {
 public:
  // Without admit, a call is admitted with its metadata under the pieces'
  // context.
  // admitSender, when given, admits the senders' registrations instead.
  TeleGatewayServer(std::shared_ptr<Pieces> pieces, std::shared_ptr<metrics::WicketServicer> wicket,
                    std::vector<std::string> oldSubscriptionsToRemove = {}, Admit admit = {},
                    Admit admitSender = {});
  ~TeleGatewayServer() override;

  grpc::ServerWriteReactor<::marmalade::v1::ConfigMessage>* RegisterSender(
      grpc::CallbackServerContext* call, const ::marmalade::v1::RegistrationMessage* request) override;
  grpc::Status SendTelemetry(grpc::ServerContext* call, grpc::ServerReader<::marmalade::v1::TelemetryMessage>* reader,
                             ::marmalade::v1::TelemetryStreamAck* answer) override;
  grpc::Status SendTelemetryMessage(grpc::ServerContext* call, const ::marmalade::v1::TelemetryMessage* request,
                                    ::marmalade::v1::TelemetryMessageAck* answer) override;
  grpc::ServerWriteReactor<::marmalade::v1::TelemetryMessage>* RegisterReceiver(
      grpc::CallbackServerContext* call, const ::marmalade::v1::RegistrationMessage* request) override;
  grpc::ServerWriteReactor<::marmalade::v1::TelemetryMessage>* RegisterServerStreamReceiverOverGRPC(
      grpc::CallbackServerContext* call, const ::marmalade::v1::RegistrationMessage* request) override;
  grpc::Status RequestTelemetry(grpc::ServerContext* call, const ::marmalade::v1::TelemetryRequest* request,
                                ::marmalade::v1::TelemetryRequestAck* answer) override;
  grpc::Status RequestTelemetryQuery(grpc::ServerContext* call, const ::marmalade::v1::TelemetryQueryRequest* request,
                                     ::marmalade::v1::TelemetryRequestAck* answer) override;

 private:
  grpc::ServerWriteReactor<::marmalade::v1::TelemetryMessage>* registerReceiver(grpc::CallbackServerContext* call,
                                                                               const char* name,
                                                                               bool endSpanOnceRegistered);
  grpc::Status runReceiver(const Context& admitted, StreamCall<::marmalade::v1::TelemetryMessage>& stream,
                           const char* name, bool endSpanOnceRegistered);

  std::unique_ptr<receiverServerBase> rxServer_;
};

class SenderServer final : public TelemetrySenderService, public SenderSide {
 public:
  // As TeleGatewayServer's.
  SenderServer(std::shared_ptr<Pieces> pieces, std::shared_ptr<metrics::WicketServicer> wicket,
               std::vector<std::string> oldSubscriptionsToRemove = {}, Admit admit = {}, Admit admitSender = {});
  ~SenderServer() override;

  grpc::ServerWriteReactor<::telemetry::v2::ConfigMessage>* RegisterSender(
      grpc::CallbackServerContext* call, const ::telemetry::v2::RegistrationMessage* request) override;
  grpc::Status SendTelemetry(grpc::ServerContext* call, grpc::ServerReader<::telemetry::v2::TelemetryMessage>* reader,
                             ::telemetry::v2::TelemetryStreamAck* answer) override;
  grpc::Status SendTelemetryMessage(grpc::ServerContext* call, const ::telemetry::v2::TelemetryMessage* request,
                                    ::telemetry::v2::TelemetryMessageAck* answer) override;
};

}  // namespace tarvo::marmalade::server

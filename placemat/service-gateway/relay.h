// The service gateway's two stream services over the shared tables:
//   ReceiverService: placemat.v1.ServiceReceiver.RegisterReceiver, through
//     which a program attaches as the receiver of one project, callsign and
//     subsystem;
//   CallerService: placemat.v1.ServiceCaller.CallServices, on which callers
//     send requests, chunks and cancellations and get the gateway's acks and
//     the receivers' answers, and ListKnownReceivers.
//
// A stream holds no thread: its steps run one at a time on its service's
// step pool, posted by the callback API's own completions, the heartbeat and
// watchdog timers and the other streams. Other streams hand items to a
// receiver within fixed limits, so a slow or vanished receiver never holds
// a caller for long.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <expected>
#include <functional>
#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/tracer/tracer.h"
#include "placemat/service-gateway/stream_loop.h"
#include "placemat/service-gateway/tables.h"
#include "placemat/storage/storage.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"

namespace tarvo::placemat::service_gateway {

struct RelayOptions {
  std::shared_ptr<Tables> tables = {};
  std::shared_ptr<storage::ConnectedCallsignStorage> storage = std::make_shared<storage::NoopStorage>();
  logging::Logger log = {};
  // The stage of the gateway's own acks: CLOUD_GATEWAY or DEVICE_GATEWAY.
  pb::Stage stage = pb::DEVICE_GATEWAY;
  // The gateway's context: its end ends every stream.
  Context base = Context::Background();
  // The context a call runs on, with its metadata, or the call's refusal;
  // when empty, the call's metadata on base.
  std::function<std::expected<Context, grpc::Status>(grpc::CallbackServerContext*)> admit = {};
  // Where the streams' spans are made.
  std::shared_ptr<tracer::DefaultTraceable> tracing = std::make_shared<tracer::DefaultTraceable>();
};

// Ends the span, recording the status when it is not OK.
void EndSpan(tracer::Span& span, const grpc::Status& status);

class ReceiverService final : public pb::ServiceReceiver::CallbackService {
 public:
  explicit ReceiverService(RelayOptions options);
  // Waits for every stream to be gone: destroy it once the server has shut
  // down (or base has ended), which ends them.
  ~ReceiverService() override;

  grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>* RegisterReceiver(
      grpc::CallbackServerContext* call) override;

 private:
  RelayOptions options_;
  StreamHost host_{"svc-gw-rx"};
};

class CallerService final : public pb::ServiceCaller::CallbackService {
 public:
  explicit CallerService(RelayOptions options);
  // As ~ReceiverService.
  ~CallerService() override;

  grpc::ServerBidiReactor<pb::RequestChannelMessage, pb::ResponseChannelMessage>* CallServices(
      grpc::CallbackServerContext* call) override;
  grpc::ServerUnaryReactor* ListKnownReceivers(grpc::CallbackServerContext* call, const google::protobuf::Empty* request,
                                               pb::ReceiverRecords* response) override;

 private:
  RelayOptions options_;
  StreamHost host_{"svc-gw-calls"};
};

// Each web call admits its requests, then writes the queue's answers and
// its 2 s heartbeats (a ticker posting to it) and ends by itself once every
// transaction it opened has ended, on steps as the streams' are. Every
// write waits at most 500 ms.
class WebCallerService final : public pb::WebServiceCaller::CallbackService {
 public:
  explicit WebCallerService(RelayOptions options);
  // As ~ReceiverService.
  ~WebCallerService() override;

  grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CallService(grpc::CallbackServerContext* call,
                                                                    const pb::ServiceRequest* request) override;
  grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CallServices(grpc::CallbackServerContext* call,
                                                                     const pb::ServiceRequests* requests) override;
  grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CancelService(
      grpc::CallbackServerContext* call, const pb::RequestCancellation* cancellation) override;
  grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CancelServices(
      grpc::CallbackServerContext* call, const pb::RequestCancellations* cancellations) override;
  // The receivers of the caller's project ("r-p"), or of every project for
  // a call that names none (only an internal service's token, or a gateway
  // without the token check, lets such a call through).
  grpc::ServerUnaryReactor* ListKnownReceivers(grpc::CallbackServerContext* call, const google::protobuf::Empty* request,
                                               pb::ReceiverRecords* response) override;

 private:
  RelayOptions options_;
  StreamHost host_{"svc-gw-web"};
};

// The context a call of the relay runs on (options.admit, or the metadata on base).
std::expected<Context, grpc::Status> Admit(const RelayOptions& options, grpc::CallbackServerContext* call);

}  // namespace tarvo::placemat::service_gateway

// A telemetry gateway of the tests on a loopback gRPC server, put together
// from the gateway's library as its component will: each receiver call of
// marmalade.v1.TelemetryGateway (and the bidirectional
// marmalade.v1.TelemetryReceiver/RegisterStreamReceiver, which only the
// tests offer) is handed to a receiver of the factory, each RegisterSender
// call of marmalade.v1 and telemetry.v2 to a sender, which is told at once
// what earlier subscriptions route; SendTelemetry routes what an agent
// sends. Subscriptions are made by the test through Subscribe and
// Unsubscribe, as the receiver services will on a client's request.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "marmalade/message/messagev1.h"
#include "marmalade/receiver/grpc_streams.h"
#include "marmalade/registry/receiver_factory.h"
#include "marmalade/registry/registry.h"
#include "marmalade/router/direct_router.h"
#include "marmalade/router/receiver-group/rg_router.h"
#include "marmalade/sender/grpc_config_stream.h"
#include "marmalade/submanager/submanager.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "protoshelf/telemetry/v2/sender.grpc.pb.h"

namespace tarvo::testing::marmalade {

namespace mm = ::tarvo::marmalade;
namespace pbv1 = ::marmalade::v1;
namespace pbv2 = ::telemetry::v2;

// Each streaming call occupies its handler until the client is done: the handler builds a receiver
// or sender from the call's metadata, registers it, blocks in its Run and then takes it out again.
// The test works on the same registries and routers from its own thread, through the methods and
// the public members. The object cannot be copied or moved, since the services and ctx_ refer to
// its own members.
class LoopbackGateway {
 public:
  // The members are initialised before this body runs, so the registries and routers exist when
  // the first call comes in. Port 0 lets the system choose, and the builder stores the chosen port
  // in port_ on start. On failure server_ is null, which Started() reports.
  explicit LoopbackGateway(const Context& ctx) : root_(WithCancel(ctx)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&v1_);
    builder.RegisterService(&v2_);
    builder.RegisterService(&streams_);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackGateway() { Shutdown(); }
  LoopbackGateway(const LoopbackGateway&) = delete;
  LoopbackGateway& operator=(const LoopbackGateway&) = delete;

  bool Started() const { return server_ != nullptr; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends every client (their receivers and senders end with the gateway's
  // context) and the server.
  void Shutdown() {
    // Cancelled before the server stops, so that receivers and senders return by themselves.
    // SendTelemetry does not watch the context: such a call ends when its client finishes, or when
    // the server cancels it after the five seconds.
    root_.second();
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
      // Makes a second Shutdown skip the server, as when a test calls it and the destructor
      // follows.
      server_.reset();
    }
  }

  // Looks the receiver up under the current value of project. Null when the registry gives none or
  // one of another type; a client appears here once its call has been registered, so a test may
  // have to wait for it.
  std::shared_ptr<mm::receiver::Receiver> Receiver(const std::string& subscriberID) {
    return std::dynamic_pointer_cast<mm::receiver::Receiver>(receivers.Get(project, subscriberID));
  }
  std::shared_ptr<mm::sender::Sender> Sender(const std::string& callsign) {
    return std::dynamic_pointer_cast<mm::sender::Sender>(senders.Get(project, callsign));
  }

  // The receiver's subscription, as its service makes it: the sources
  // normalised, each form the client asked for a candidate of its
  // normal form. The sources the receiver cannot take.
  std::vector<std::string> Subscribe(const std::string& subscriberID, const std::vector<std::string>& sources,
                                     const std::vector<std::string>& callsigns) {
    // Without such a receiver nothing is subscribed, and the whole list comes back as not taken.
    auto rx = Receiver(subscriberID);
    if (!rx) {
      return sources;
    }
    std::vector<std::string> normal;
    for (const auto& source : sources) {
      // A source without a normal form is skipped, neither registered nor subscribed. Two
      // spellings of one source are both registered as candidates, and their normal form then
      // appears twice in the list.
      if (auto n = mm::message::StandardizeSource(source)) {
        rx->RegisterCandidate(source);
        normal.push_back(*n);
      }
    }
    return subs.Subscribe(ctx_, rx, normal, callsigns, {});
  }
  // Hands the sources on as given, without the normalising that Subscribe does. Without such a
  // receiver it does nothing; the receiver group option is set just for terminate.
  void Unsubscribe(const std::string& subscriberID, const std::vector<std::string>& sources,
                   const std::vector<std::string>& callsigns, bool terminate = false) {
    if (auto rx = Receiver(subscriberID)) {
      mm::router::UnsubscribeOptions options;
      if (terminate) {
        options.receiverGroup = mm::router::ReceiverGroupUnsubscribeOptions{.terminate = true};
      }
      (void)subs.Unsubscribe(ctx_, rx, sources, callsigns, options);
    }
  }

  // A message of the project under the callsign and local source.
  Status Route(const std::string& callsign, const std::string& source, std::string payload, std::string uid = "") {
    static const types::v1::tarvoURIBuilder builder;
    auto uri = builder.FromLocal(source);
    if (!uri) {
      return Fail(uri.error());
    }
    mm::message::Telemetry msg;
    msg.Uri = std::move(*uri);
    // A local source names neither project nor callsign, so both are filled in here, the project
    // from the public member.
    msg.Uri->Path.Project = project;
    msg.Uri->Path.Callsign = callsign;
    msg.Payload = std::make_shared<const std::string>(std::move(payload));
    msg.Uid = std::move(uid);
    return routes.RouteMessage(ctx_, &msg);
  }

  // What agents sent through SendTelemetry: source and payload.
  std::vector<std::pair<std::string, std::string>> Sent() {
    // Returns a copy, since handler threads go on appending while the test looks at it.
    const core::MutexLock lock(sentLock_);
    return sent_;
  }

 private:
  // The registration messages are not read: who is calling comes from the call's metadata. Both
  // receiver methods do the same work.
  class V1 final : public pbv1::TelemetryGateway::Service {
   public:
    explicit V1(LoopbackGateway& gw) : gw_(gw) {}
    grpc::Status RegisterReceiver(grpc::ServerContext* call, const pbv1::RegistrationMessage*,
                                  grpc::ServerWriter<pbv1::TelemetryMessage>* writer) override {
      return gw_.serveReceiver(call, std::make_shared<mm::receiver::GrpcTelemetryChannel>(call, writer));
    }
    grpc::Status RegisterServerStreamReceiverOverGRPC(grpc::ServerContext* call, const pbv1::RegistrationMessage*,
                                                      grpc::ServerWriter<pbv1::TelemetryMessage>* writer) override {
      return gw_.serveReceiver(call, std::make_shared<mm::receiver::GrpcTelemetryChannel>(call, writer));
    }
    grpc::Status RegisterSender(grpc::ServerContext* call, const pbv1::RegistrationMessage*,
                                grpc::ServerWriter<pbv1::ConfigMessage>* writer) override {
      return gw_.serveSender<pbv1::ConfigMessage>(call, writer);
    }
    grpc::Status SendTelemetry(grpc::ServerContext* call, grpc::ServerReader<pbv1::TelemetryMessage>* reader,
                               pbv1::TelemetryStreamAck*) override {
      // Takes the agent's metadata but hangs below the gateway's context. The project and callsign
      // read from it apply to the whole stream, whatever the gateway's own project member says.
      const Context ctx = ctxmeta::NewIncomingContext(gw_.ctx_, *call);
      auto project = ctxmeta::GetProjectIDFromIncoming(ctx);
      auto callsign = ctxmeta::GetCallsignFromIncoming(ctx);
      if (!project || !callsign) {
        return {grpc::StatusCode::UNAUTHENTICATED, "no identity"};
      }
      auto converter = mm::messagev1::NewConverter();
      auto wire = std::make_shared<pbv1::TelemetryMessage>();
      while (reader->Read(wire.get())) {
        {
          // Recorded before conversion and routing, so Sent() also shows messages that fail in
          // either. The lock ends with this block and is not held while routing.
          const core::MutexLock lock(gw_.sentLock_);
          gw_.sent_.emplace_back(wire->source(), wire->payload());
        }
        // The agent may send telemetry without a registered sender; then there is no watchdog to
        // reset.
        if (auto tx = gw_.senders.Get(*project, *callsign)) {
          if (auto s = std::dynamic_pointer_cast<mm::sender::Sender>(tx)) {
            s->ResetActiveSourceWatchdog(wire->source());
          }
        }
        const mm::messagev1::TelemetryMessageWrapped wrapped(wire, *project, "");
        // A message that does not convert is dropped and the stream goes on; the result of routing
        // is ignored as well.
        if (auto msg = converter->Into(&wrapped)) {
          // Set after conversion, so the message is routed under the callsign of the call's
          // metadata.
          msg->Uri->Path.Callsign = *callsign;
          (void)gw_.routes.RouteMessage(ctx, &*msg);
        }
        // A fresh message per read: the routed one may still share the old one, which the next
        // Read would overwrite.
        wire = std::make_shared<pbv1::TelemetryMessage>();
      }
      return grpc::Status::OK;
    }

   private:
    LoopbackGateway& gw_;
  };

  // Serves the same senders as V1 through the same template; just the type of the config message
  // on the wire differs.
  class V2 final : public pbv2::TelemetrySender::Service {
   public:
    explicit V2(LoopbackGateway& gw) : gw_(gw) {}
    grpc::Status RegisterSender(grpc::ServerContext* call, const pbv2::RegistrationMessage*,
                                grpc::ServerWriter<pbv2::ConfigMessage>* writer) override {
      return gw_.serveSender<pbv2::ConfigMessage>(call, writer);
    }

   private:
    LoopbackGateway& gw_;
  };

  class Streams final : public pbv1::TelemetryReceiver::Service {
   public:
    explicit Streams(LoopbackGateway& gw) : gw_(gw) {}
    grpc::Status RegisterStreamReceiver(
        grpc::ServerContext* call,
        grpc::ServerReaderWriter<pbv1::TelemetryStreamMessage, pbv1::ReceiverStreamMessage>* stream) override {
      const Context ctx = ctxmeta::NewIncomingContext(gw_.ctx_, *call);
      // Goes straight to run, because a two-way stream needs the factory's NewStream and its own
      // channel type. From there on it is handled like the other receivers.
      return gw_.run(ctx, gw_.factory.NewStream(ctx, std::make_shared<mm::receiver::GrpcTelemetryStreamChannel>(call, stream)));
    }

   private:
    LoopbackGateway& gw_;
  };

  grpc::Status serveReceiver(grpc::ServerContext* call, std::shared_ptr<mm::receiver::TelemetryChannel> channel) {
    const Context ctx = ctxmeta::NewIncomingContext(ctx_, *call);
    return run(ctx, factory.New(ctx, std::move(channel)));
  }

  // Runs a receiver from registration to removal, blocking throughout. It has to block: the
  // channel uses the call and its stream, which gRPC keeps valid only until the handler returns. A
  // receiver that could not be made or added leaves nothing in ended.
  grpc::Status run(const Context& ctx, Result<std::shared_ptr<mm::receiver::Receiver>> made) {
    if (!made) {
      return {grpc::StatusCode::UNAUTHENTICATED, made.error().what()};
    }
    auto rx = *made;
    // Added before Run, so that the test can find and subscribe the receiver while it runs.
    if (auto added = receivers.Add(ctx, rx); !added) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, added.error().what()};
    }
    // Despite its name, err is true on success, as the uses below show.
    auto [count, err] = rx->Run(ctx);
    subs.RemoveSubscriber(ctx, rx);
    receivers.Remove(ctx, rx->ProjectID(), rx->SubscriberID());
    // Sent after the removals: a test that has received this value knows that the receiver's
    // subscriptions and registry entry have been dealt with. The channel is unbounded, so the
    // handler does not wait for a reader.
    ended.send(err ? std::string() : err.error().what());
    return err ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, err.error().what());
  }

  // The factory works out the identity and options from the context and calls back to build the
  // sender, which is how the template's message type gets in. The sender writes to this call's
  // stream, so the handler stays in Run until the sender ends.
  template <class ConfigMessage>
  grpc::Status serveSender(grpc::ServerContext* call, grpc::ServerWriter<ConfigMessage>* writer) {
    const Context ctx = ctxmeta::NewIncomingContext(ctx_, *call);
    auto made = senderFactory.New(
        ctx,
        [&](const Context& c, const std::string& project, const std::string& callsign, bool subsFirst, bool events,
            const std::string& traceID) -> std::shared_ptr<mm::registry::RegisteredSender> {
          return mm::sender::New<ConfigMessage>(
              c,
              {.projectID = project, .callsign = callsign, .sendSubsFirst = subsFirst, .events = events,
               .traceID = traceID},
              std::make_shared<mm::sender::GrpcConfigStream<ConfigMessage>>(call, writer));
        },
        {});
    if (!made) {
      return {grpc::StatusCode::UNAUTHENTICATED, made.error().what()};
    }
    // The factory returns the registry's base type; the cast gets back the sender made above, for
    // Run.
    auto tx = std::dynamic_pointer_cast<mm::sender::Sender>(*made);
    if (auto added = senders.Add(ctx, tx); !added) {
      return {grpc::StatusCode::ALREADY_EXISTS, added.error().what()};
    }
    // Done after Add and before Run. A subscription made in between can find the sender in the
    // registry, and the earlier ones are assigned before the sender starts to run.
    subs.AssignExistingSubscriptions(ctx, *tx);
    const auto err = tx->Run(ctx, {});
    senders.Remove(ctx, tx->ProjectID(), tx->Callsign(), tx.get());
    return err ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, err.error().what());
  }

  // The context and the function that cancels it. It has to stay ahead of ctx_ and of the members
  // built from ctx_, because members are initialised in the order of their declaration.
  std::pair<Context, CancelFunc> root_;
  const Context& ctx_ = root_.first;

 public:
  // The project of the clients Receiver, Sender and Route name.
  std::string project = "p1";
  // The order from here to subs matters too: routes takes both routers and subs takes routes and
  // senders, so each must be declared after what it is given.
  mm::registry::SenderRegistry senders{ctx_};
  mm::registry::ReceiverRegistry receivers{ctx_, -1};
  mm::registry::MemoryReceiverFactory factory;
  mm::registry::SimpleSenderFactory senderFactory;
  std::shared_ptr<mm::router::DirectRouter> direct = std::make_shared<mm::router::DirectRouter>(
      std::vector<mm::router::SourceFilter>{mm::router::NotContainsReceiverGroup});
  std::shared_ptr<mm::router::rg::AgentRGRouter> groups = std::make_shared<mm::router::rg::AgentRGRouter>();
  mm::router::RouteManager routes{{direct, groups}};
  mm::submanager::SubManager subs{ctx_, routes, senders, mm::query::NewNoopQueryManager()};
  // The error each receiver's Run ended with ("" for none), in order.
  core::Channel<std::string> ended{core::Channel<std::string>::kUnbounded};

 private:
  core::Mutex sentLock_;
  std::vector<std::pair<std::string, std::string>> sent_ TARVO_GUARDED_BY(sentLock_);
  // These just store the reference to the gateway, so they may be built while it is still under
  // construction.
  V1 v1_{*this};
  V2 v2_{*this};
  Streams streams_{*this};
  int port_ = 0;
  // Declared last, so it would be destroyed before the services and registries its handlers use;
  // Shutdown has normally reset it by then.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tarvo::testing::marmalade

#include "clientkit/control/client.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "quoits/quoits.grpc.pb.h"

namespace tarvo::clientkit::control {
namespace {

namespace pb = ::quoits::v1;

class Client final : public ControlClient, public common::Client {
 public:
  Status Init(common::AuthFunc auth, std::string address, logging::Logger log,
              std::vector<common::DialOption> options) {
    if (auto base = InitBase(std::move(auth), std::move(address), std::move(log), std::move(options)); !base) {
      return base;
    }
    auto dialer = std::dynamic_pointer_cast<common::GrpcDialer>(Dialer);
    tls_ = dialer != nullptr && dialer->transport() == common::Transport::kTLS;
    auto channel = Dialer->Dial();
    if (!channel) {
      return Fail(std::move(channel.error()));
    }
    stub_ = pb::RobotControl::NewStub(*channel);
    return Ok();
  }

  Status SendControlMsg(const Context& ctx, const ControlMessage& request, const ControlCallback& cb) override {
    const Context with_target =
        ctxmeta::AppendToOutgoingContext(ctx, {{"r-cs", request.Callsign}, {"r-p", request.ProjectID}});
    pb::ControlMessage wire;
    wire.set_destination(request.Destination);
    wire.set_payload(request.Payload);
    wire.set_txid(request.Txid);
    wire.mutable_meta()->insert(request.Meta.begin(), request.Meta.end());

    grpc::ClientContext call;
    (void)ctxmeta::ApplyOutgoing(with_target, call);
    if (auto creds = GetAuthCallOpts(); creds && tls_) {
      call.set_credentials(std::move(creds));
    }
    // The read below runs in this task; the end of ctx cancels the call,
    // which ends the read.
    const CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
    auto reader = stub_->ControlRobotCallWithAckStream(&call, wire);
    if (reader == nullptr) {
      Log.error("failed to send control", {{"err", Error("stream not opened")}});
      return Fail("failed to send control");
    }
    while (true) {
      pb::ControlAck received;
      const bool read = reader->Read(&received);
      if (ctx.done()) {
        return Ok();  // the time given is over: what came in time was delivered
      }
      if (!read) {
        const grpc::Status status = reader->Finish();
        const Error error = status.ok() ? Error("EOF")
                                        : Errorf("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                                                 status.error_message());
        if (cb) {
          cb(nullptr, &error);
        }
        Log.error("received err on ack stream", {{"err", error}});
        return Fail(error);
      }
      const Ack ack{received.success(), received.stage(), received.message(), received.txid(), received.seq()};
      Log.trace("received control ack", {{"ack", received.ShortDebugString()}});
      if (cb) {
        cb(&ack, nullptr);
      }
      if (ack.Stage == "final") {
        call.TryCancel();
        (void)reader->Finish();
        return Ok();
      }
    }
  }

 private:
  bool tls_ = false;
  std::unique_ptr<pb::RobotControl::Stub> stub_;
};

}  // namespace

Result<std::shared_ptr<ControlClient>> NewControlClient(common::AuthFunc auth, std::string address,
                                                        logging::Logger log,
                                                        std::vector<common::DialOption> options) {
  auto client = std::make_shared<Client>();
  if (auto init = client->Init(std::move(auth), std::move(address), std::move(log), std::move(options)); !init) {
    return Fail(std::move(init.error()));
  }
  return std::shared_ptr<ControlClient>(client);
}

}  // namespace tarvo::clientkit::control

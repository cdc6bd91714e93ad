/*
 * Serves the platform's gRPC methods on loopback and records what clients send. Nine thin service
 * classes pass the served calls, named by full path, to one of four generic handlers or, for file
 * streams, to Transfer. The path finds a MethodState with the recorded calls and messages, the
 * scripted failures and reply, and the outbox of messages for the client. Streaming calls are
 * reactors that delete themselves, and the newest open one of a method writes its outbox. Test
 * threads and gRPC threads share this state under Impl::mu, and changes that tests wait for are
 * announced through one condition variable.
 */
#include "testing/platform_double.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <stdexcept>
#include <utility>

#include "corelib-shared/files/files.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "lacework/lacework.grpc.pb.h"
#include "lacework/transfer.h"
#include "pipeline/lantern.grpc.pb.h"
#include "protoshelf/edmund/v2/edmund.grpc.pb.h"
#include "protoshelf/kestrel/v1/kestrel.grpc.pb.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "quoits/quoits.grpc.pb.h"
#include "tusker/tusker.v1.grpc.pb.h"

namespace tarvo::testing {

namespace pb = google::protobuf;

namespace {

// The served methods, by full path.
constexpr char kConfigRegisterReceiver[] = "/edmund.v2.ConfigReceiver/RegisterReceiver";
constexpr char kConfigSetAttributes[] = "/edmund.v2.ConfigReceiver/SetAttributes";
constexpr char kTelemetryRegisterSender[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetryRegisterReceiver[] = "/marmalade.v1.TelemetryGateway/RegisterReceiver";
constexpr char kTelemetrySendTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr char kTelemetrySendTelemetryMessage[] = "/marmalade.v1.TelemetryGateway/SendTelemetryMessage";
constexpr char kTelemetryRequestTelemetry[] = "/marmalade.v1.TelemetryGateway/RequestTelemetry";
constexpr char kPipelineData[] = "/pipeline.v1.stream/data";
constexpr char kPipelineDefinition[] = "/pipeline.v1.stream/definition";
constexpr char kPipelineHealthCheck[] = "/pipeline.v1.stream/healthCheck";
constexpr char kCommandRegisterReceiver[] = "/tusker.v1.CommandReceiver/RegisterReceiver";
constexpr char kControlConnectRobot[] = "/quoits.v1.RobotControl/ConnectRobot";
constexpr char kControlConnectRobotWithAckStream[] = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
constexpr char kControlControlRobot[] = "/quoits.v1.RobotControl/ControlRobot";
constexpr char kControlControlRobotCall[] = "/quoits.v1.RobotControl/ControlRobotCall";
constexpr char kControlControlRobotCallWithAckStream[] = "/quoits.v1.RobotControl/ControlRobotCallWithAckStream";
constexpr char kControlStatus[] = "/quoits.v1.RobotControl/Status";
constexpr char kServiceRegisterReceiver[] = "/placemat.v1.ServiceReceiver/RegisterReceiver";
constexpr char kServiceCallServices[] = "/placemat.v1.ServiceCaller/CallServices";
constexpr char kServiceListKnownReceivers[] = "/placemat.v1.ServiceCaller/ListKnownReceivers";
constexpr char kCameraConnect[] = "/kestrel.v1.camera/connect";
constexpr char kCameraAnswer[] = "/kestrel.v1.camera/answer";
constexpr char kLaceworkAgentGetOps[] = "/lacework.v1.Lacework/AgentGetOps";
constexpr char kLaceworkAgentUpload[] = "/lacework.v1.Lacework/AgentUpload";
constexpr char kLaceworkAgentDownload[] = "/lacework.v1.Lacework/AgentDownload";
constexpr char kLaceworkSendInfo[] = "/lacework.v1.Lacework/SendInfo";
constexpr char kLaceworkServerReqOp[] = "/lacework.v1.Lacework/ServerReqOp";

// Each path gets a MethodState in Impl's constructor, and Methods returns them in this order.
// Served throws for a path that is not listed, so a new method needs its constant, its entry here
// and its override in a service class.
constexpr const char* kServed[] = {
    kConfigRegisterReceiver,
    kConfigSetAttributes,
    kTelemetryRegisterSender,
    kTelemetryRegisterReceiver,
    kTelemetrySendTelemetry,
    kTelemetrySendTelemetryMessage,
    kTelemetryRequestTelemetry,
    kPipelineData,
    kPipelineDefinition,
    kPipelineHealthCheck,
    kCommandRegisterReceiver,
    kControlConnectRobot,
    kControlConnectRobotWithAckStream,
    kControlControlRobot,
    kControlControlRobotCall,
    kControlControlRobotCallWithAckStream,
    kControlStatus,
    kServiceRegisterReceiver,
    kServiceCallServices,
    kServiceListKnownReceivers,
    kCameraConnect,
    kCameraAnswer,
    kLaceworkAgentGetOps,
    kLaceworkAgentUpload,
    kLaceworkAgentDownload,
    kLaceworkSendInfo,
    kLaceworkServerReqOp,
};

// The method descriptor of a full path ("/package.Service/Method").
const pb::MethodDescriptor* FindMethod(std::string_view path) {
  // For "/pipeline.v1.stream/data" the last slash is at 19, so the 18 characters after the first
  // slash name the service and the rest, "data", the method. The service name has dots but no
  // slash.
  const auto slash = path.rfind('/');
  const auto* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(path.substr(1, slash - 1)));
  return service == nullptr ? nullptr : service->FindMethodByName(std::string(path.substr(slash + 1)));
}

// Given to the streams that Stop ends and to calls that arrive afterwards.
grpc::Status Stopped() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "platform double stopped"); }

}  // namespace

// A missing key gives nullopt, which a test can tell from an entry sent with an empty value.
std::optional<std::string> GrpcCall::Metadata(std::string_view key) const {
  const auto it = metadata.find(std::string(key));
  if (it == metadata.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Everything behind the public class. One mutex guards all state, the
// streams' included; the streams start their writes and finish under it,
// which is safe because gRPC never runs a reaction inside those calls.
class PlatformDouble::Impl {
 public:
  // One open streaming call.
  struct Stream {
    virtual ~Stream() = default;
    // Starts writing the next queued message if this is the method's newest
    // stream and no write is in flight.
    virtual void Offer() = 0;
    // Finishes the call with status unless it is finished already.
    virtual void End(grpc::Status status) = 0;
    // Reads the client's next message if reading was held back.
    virtual void ResumeReads() {}
  };

  // One per served path, made in the constructor and never removed. std::map does not move its
  // elements, so streams and transfers may keep a reference or pointer to theirs.
  struct MethodState {
    const pb::MethodDescriptor* descriptor = nullptr;
    std::vector<GrpcCall> calls;
    // Shared and const: ReceivedMessages hands out the pointers without copying the messages, and
    // nothing changes a message once it is here.
    std::vector<std::shared_ptr<const pb::Message>> received;
    // The queue belongs to the method, not to a stream, so what is pushed while no client is
    // connected waits for the next one.
    std::deque<std::shared_ptr<const pb::Message>> outbox;  // for the client, not yet written
    // Plain pointers. End removes a call from here before it gives Finish, and the call deletes
    // itself only after that, so an entry is alive as long as mu is held.
    std::vector<Stream*> open;                              // oldest first
    // Admit takes these from the front, one per call.
    std::deque<grpc::Status> failures;
    // While this is null, a successful call is answered with an empty message.
    std::shared_ptr<const pb::Message> reply;
    bool hold_reads = false;  // streams stop reading the client's messages
  };

  Impl();

  Status Serve(int* port, std::shared_ptr<grpc::ServerCredentials> credentials);
  void Stop();

  // Null for an unknown path, which the public methods turn into an error or an empty result. The
  // handlers use Served instead, which throws.
  MethodState* Find(std::string_view path) TARVO_REQUIRES(mu) {
    const auto it = methods.find(path);
    return it == methods.end() ? nullptr : &it->second;
  }
  const MethodState* Find(std::string_view path) const TARVO_REQUIRES(mu) {
    const auto it = methods.find(path);
    return it == methods.end() ? nullptr : &it->second;
  }

  // The predicates read state guarded by mu and are checked again when changed is notified. Code
  // that alters something a test can wait for must therefore notify, or the wait may last until
  // its timeout.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    core::UniqueLock lock(mu);
    return lock.WaitFor(changed, timeout, pred);
  }

  template <class Req, class Resp>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, std::string_view path, const Req* request,
                                  Resp* response);
  template <class Req, class Resp>
  grpc::ServerWriteReactor<Resp>* ServerStream(grpc::CallbackServerContext* ctx, std::string_view path,
                                               const Req* request);
  template <class Req, class Resp>
  grpc::ServerReadReactor<Req>* ClientStream(grpc::CallbackServerContext* ctx, std::string_view path,
                                             Resp* response);
  template <class Req, class Resp>
  grpc::ServerBidiReactor<Req, Resp>* Bidi(grpc::CallbackServerContext* ctx, std::string_view path);

  mutable core::Mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, MethodState, std::less<>> methods TARVO_GUARDED_BY(mu);
  bool stopping TARVO_GUARDED_BY(mu) = false;
  // Differs from the open lists: a finished call leaves its list at once but is counted here until
  // OnDone has run. Stop waits for this number to reach zero.
  std::size_t live TARVO_GUARDED_BY(mu) = 0;  // streaming reactors not yet done

 private:
  MethodState& Served(std::string_view path) TARVO_REQUIRES(mu);

 public:
  // Records the call; the failure it must end with, if any.
  std::optional<grpc::Status> Admit(MethodState& m, grpc::ServerContextBase* ctx) TARVO_REQUIRES(mu);

  // The cloud end of the file streams (under mu).
  std::string file_root TARVO_GUARDED_BY(mu);
  std::map<std::string, std::size_t, std::less<>> corrupt TARVO_GUARDED_BY(mu);  // method -> chunk index, once
  std::vector<FileTransfer> transfers TARVO_GUARDED_BY(mu);

  // Runs one file stream's cloud end: receiving for AgentUpload, sending for
  // AgentDownload.
  template <class Rw>
  grpc::Status Transfer(std::string_view path, grpc::ServerContext* ctx, Rw* stream);

 private:

  // Declared before server_ and so destroyed after it, as the server keeps plain pointers to the
  // services.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
};

namespace {

using Impl = PlatformDouble::Impl;

// What every streaming reactor shares: membership in its method's open
// streams, cancellation and the end of its life. Reactor is one of gRPC's
// server reactor templates.
template <class Reactor>
class StreamCall : public Reactor, public Impl::Stream {
 public:
  // A cancelled call still needs its Finish, or gRPC would never run OnDone and Stop would wait
  // for it forever. If the call has finished already, End does nothing.
  void OnCancel() override {
    core::MutexLock lock(impl_.mu);
    End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the client"));
  }

  // The reference is copied out first because impl_ goes with the object. The count drops only
  // after the delete, so at zero no streaming call exists any more. The notification is given with
  // mu held: once Stop can take mu, it may go on and Impl may be destroyed.
  void OnDone() override {
    Impl& impl = impl_;
    delete this;
    core::MutexLock lock(impl.mu);
    --impl.live;
    impl.changed.notify_all();
  }

  // mu held. Finish is the last thing End does with this call: gRPC may run
  // OnDone, which deletes the call, on another thread as soon as it is given.
  void End(grpc::Status status) override {
    // Several paths can lead here for one call, such as a cancellation, a failed read and Stop,
    // but gRPC accepts a single Finish.
    if (finished_) {
      return;
    }
    finished_ = true;
    // Must come before the choice of next, which would otherwise be this same call when it is the
    // newest.
    std::erase(method_.open, static_cast<Impl::Stream*>(this));
    BeforeFinish(status);
    impl_.changed.notify_all();
    // Chosen before Finish, as method_ belongs to a call that may be gone afterwards. With streams
    // A and B open, the end of B makes A the newest again, and A takes over whatever is still
    // queued.
    Impl::Stream* next = method_.open.empty() ? nullptr : method_.open.back();
    this->Finish(std::move(status));
    if (next != nullptr) {
      next->Offer();  // still open, so still alive: its OnDone waits for its own Finish
    }
  }

 protected:
  // mu held.
  StreamCall(Impl& impl, Impl::MethodState& method) : impl_(impl), method_(method) {
    // Runs for refused calls too, so that End and OnDone treat them like the others. The
    // constructor's caller holds mu until such a call has ended, so no waiting test sees it as
    // open.
    ++impl_.live;
    method_.open.push_back(this);
    impl_.changed.notify_all();
  }

  // Called with mu held just before Finish, the last moment at which a response can be filled in.
  virtual void BeforeFinish(const grpc::Status&) {}

  // Keeps a copy of a message from the client. mu held.
  template <class M>
  void Keep(const M& message) {
    // Copied because the next read overwrites the same buffer.
    method_.received.push_back(std::make_shared<M>(message));
    impl_.changed.notify_all();
  }

  // A read of the client's side finished: keep the message and read the next,
  // or end the call when the client closed its side (or the call broke).
  template <class M>
  void ReadDone(bool ok, M& in) {
    // A read that was under way when reads were put on hold still completes, and its message is
    // kept. Only the following read is held back, so one more message can show up after HoldReads;
    // later ones stay unread in the transport.
    core::MutexLock lock(impl_.mu);
    if (!ok) {
      End(grpc::Status::OK);
      return;
    }
    Keep(in);
    if (method_.hold_reads) {
      read_held_ = true;
    } else if (!finished_) {
      this->StartRead(&in);
    }
  }

  // mu held.
  template <class M>
  void ResumeReading(M& in) {
    // gRPC allows one read at a time. A stream whose read is still under way has read_held_ false
    // and is left alone, so releasing a hold twice starts no second read.
    if (read_held_ && !finished_) {
      read_held_ = false;
      this->StartRead(&in);
    }
  }

  Impl& impl_;
  Impl::MethodState& method_;
  bool finished_ = false;
  bool read_held_ = false;  // a read is due once reads resume
};

// The writing half of server-streaming and bidirectional calls: one write in
// flight at a time, taken from the method's queue.
template <class Reactor, class Resp>
class PushingCall : public StreamCall<Reactor> {
 public:
  void Offer() override {
    auto& m = this->method_;
    // The test of finished_ comes first because an unfinished call is in the open list, which
    // makes back() valid. An older stream writes nothing, so after a reconnect the messages go to
    // the new connection and not to one that may be dying.
    if (this->finished_ || writing_ || m.outbox.empty() || m.open.back() != this) {
      return;
    }
    // StartWrite takes only a pointer, so the message must be kept until OnWriteDone. A set
    // writing_ also marks the write as under way.
    writing_ = std::move(m.outbox.front());
    m.outbox.pop_front();
    // The cast relies on Push, which refuses a message of any type other than the method's output
    // type. Keep-alive beats have passed the same check.
    this->StartWrite(static_cast<const Resp*>(writing_.get()));
  }

  void OnWriteDone(bool ok) override {
    core::MutexLock lock(this->impl_.mu);
    // Each finished write starts the next, so three queued messages go out one by one in the order
    // they were pushed. If a newer stream has opened meanwhile, Offer declines and the rest is
    // left to that one.
    if (ok) {
      writing_.reset();
      Offer();
      return;
    }
    // The stream broke: the message goes back for the next stream.
    this->method_.outbox.push_front(std::move(writing_));
    writing_.reset();
    this->End(grpc::Status(grpc::StatusCode::CANCELLED, "write to the client failed"));
  }

 protected:
  using StreamCall<Reactor>::StreamCall;

 private:
  std::shared_ptr<const pb::Message> writing_;
};

// A call that only writes. It stays open with an empty outbox and ends through End alone: a
// scripted failure, EndStreams, a cancellation, a failed write or Stop. Starting operations in the
// constructor is allowed, as gRPC holds them back until the handler has returned the reactor.
template <class Req, class Resp>
class ServerStreamCall final : public PushingCall<grpc::ServerWriteReactor<Resp>, Resp> {
 public:
  // mu held.
  ServerStreamCall(Impl& impl, Impl::MethodState& method, std::optional<grpc::Status> failure)
      : PushingCall<grpc::ServerWriteReactor<Resp>, Resp>(impl, method) {
    if (failure) {
      this->End(std::move(*failure));
      return;
    }
    this->Offer();
  }
};

// Reads and writes run independently of each other. When the client closes its side the call ends
// with OK, even if messages are queued; those stay in the outbox for the next stream.
template <class Req, class Resp>
class BidiCall final : public PushingCall<grpc::ServerBidiReactor<Req, Resp>, Resp> {
 public:
  // mu held.
  BidiCall(Impl& impl, Impl::MethodState& method, std::optional<grpc::Status> failure)
      : PushingCall<grpc::ServerBidiReactor<Req, Resp>, Resp>(impl, method) {
    if (failure) {
      this->End(std::move(*failure));
      return;
    }
    this->StartRead(&in_);
    this->Offer();
  }

  void OnReadDone(bool ok) override { this->ReadDone(ok, in_); }
  void ResumeReads() override { this->ResumeReading(in_); }

 private:
  // The one read buffer, which belongs to gRPC from StartRead until OnReadDone.
  Req in_;
};

// A call that only reads. Its single response is filled when the client closes its side, and gRPC
// owns the response object.
template <class Req, class Resp>
class ClientStreamCall final : public StreamCall<grpc::ServerReadReactor<Req>> {
 public:
  // mu held.
  ClientStreamCall(Impl& impl, Impl::MethodState& method, Resp* response, std::optional<grpc::Status> failure)
      : StreamCall<grpc::ServerReadReactor<Req>>(impl, method), response_(response) {
    if (failure) {
      this->End(std::move(*failure));
      return;
    }
    this->StartRead(&in_);
  }

  // Nothing to write: Push refuses methods that do not stream to the client, so their outbox stays
  // empty.
  void Offer() override {}

  void OnReadDone(bool ok) override { this->ReadDone(ok, in_); }
  void ResumeReads() override { this->ResumeReading(in_); }

 private:
  // The reply is looked up at the end of the call, so a SetReply made while the client is still
  // sending counts. With a failing status the response stays empty.
  void BeforeFinish(const grpc::Status& status) override {
    if (status.ok() && this->method_.reply) {
      response_->CopyFrom(*this->method_.reply);
    }
  }

  Resp* response_;
  Req in_;
};

// The services, each handing its methods to the generic handlers.

class ConfigReceiverService final : public edmund::v2::ConfigReceiver::CallbackService {
 public:
  explicit ConfigReceiverService(Impl& impl) : impl_(impl) {}

  grpc::ServerBidiReactor<edmund::v2::ConfigRequest, edmund::v2::ConfigStreamResponse>* RegisterReceiver(
      grpc::CallbackServerContext* ctx) override {
    // The message types appear in none of Bidi's arguments and have to be spelled out; Unary
    // deduces them from request and response. The same holds for the other services.
    return impl_.Bidi<edmund::v2::ConfigRequest, edmund::v2::ConfigStreamResponse>(ctx, kConfigRegisterReceiver);
  }
  grpc::ServerUnaryReactor* SetAttributes(grpc::CallbackServerContext* ctx,
                                          const edmund::v2::SetAttributesRequest* request,
                                          edmund::v2::SetAttributesResponse* response) override {
    return impl_.Unary(ctx, kConfigSetAttributes, request, response);
  }

 private:
  Impl& impl_;
};

// On RegisterSender and RegisterReceiver the double writes and the agent listens. On SendTelemetry
// the agent writes, and gets one acknowledgement when it closes the stream.
class TelemetryGatewayService final : public marmalade::v1::TelemetryGateway::CallbackService {
 public:
  explicit TelemetryGatewayService(Impl& impl) : impl_(impl) {}

  grpc::ServerWriteReactor<marmalade::v1::ConfigMessage>* RegisterSender(
      grpc::CallbackServerContext* ctx, const marmalade::v1::RegistrationMessage* request) override {
    return impl_.ServerStream<marmalade::v1::RegistrationMessage, marmalade::v1::ConfigMessage>(
        ctx, kTelemetryRegisterSender, request);
  }
  grpc::ServerWriteReactor<marmalade::v1::TelemetryMessage>* RegisterReceiver(
      grpc::CallbackServerContext* ctx, const marmalade::v1::RegistrationMessage* request) override {
    return impl_.ServerStream<marmalade::v1::RegistrationMessage, marmalade::v1::TelemetryMessage>(
        ctx, kTelemetryRegisterReceiver, request);
  }
  grpc::ServerReadReactor<marmalade::v1::TelemetryMessage>* SendTelemetry(
      grpc::CallbackServerContext* ctx, marmalade::v1::TelemetryStreamAck* response) override {
    return impl_.ClientStream<marmalade::v1::TelemetryMessage, marmalade::v1::TelemetryStreamAck>(
        ctx, kTelemetrySendTelemetry, response);
  }
  grpc::ServerUnaryReactor* SendTelemetryMessage(grpc::CallbackServerContext* ctx,
                                                 const marmalade::v1::TelemetryMessage* request,
                                                 marmalade::v1::TelemetryMessageAck* response) override {
    return impl_.Unary(ctx, kTelemetrySendTelemetryMessage, request, response);
  }
  grpc::ServerUnaryReactor* RequestTelemetry(grpc::CallbackServerContext* ctx,
                                             const marmalade::v1::TelemetryRequest* request,
                                             marmalade::v1::TelemetryRequestAck* response) override {
    return impl_.Unary(ctx, kTelemetryRequestTelemetry, request, response);
  }

  // Only an on-site gateway serves these two; the platform answers as a
  // server that lacks the method.
  grpc::ServerUnaryReactor* RequestTelemetryQuery(grpc::CallbackServerContext* ctx,
                                                  const marmalade::v1::TelemetryQueryRequest*,
                                                  marmalade::v1::TelemetryRequestAck*) override {
    // Answered without Impl, so the call is neither recorded nor open to FailNext or SetReply.
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method RequestTelemetryQuery not implemented"));
    return reactor;
  }
  grpc::ServerWriteReactor<marmalade::v1::TelemetryMessage>* RegisterServerStreamReceiverOverGRPC(
      grpc::CallbackServerContext*, const marmalade::v1::RegistrationMessage*) override {
    class Unimplemented final : public grpc::ServerWriteReactor<marmalade::v1::TelemetryMessage> {
     public:
      // Finishes at once in the constructor. It uses no state of the double and is not counted in
      // live, so Stop does not wait for it there.
      Unimplemented() {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                            "method RegisterServerStreamReceiverOverGRPC not implemented"));
      }
      // gRPC does not own the reactor, so it has to delete itself when the call is over.
      void OnDone() override { delete this; }
    };
    return new Unimplemented();
  }

 private:
  Impl& impl_;
};

// The data method is answered with the success outcome that Impl's constructor sets, until
// SetReply replaces it. healthCheck has no such default and returns an empty status message.
class PipelineService final : public pipeline::v1::stream::CallbackService {
 public:
  explicit PipelineService(Impl& impl) : impl_(impl) {}

  grpc::ServerUnaryReactor* data(grpc::CallbackServerContext* ctx, const pipeline::v1::DataMessage* request,
                                 pipeline::v1::Outcome* response) override {
    return impl_.Unary(ctx, kPipelineData, request, response);
  }
  grpc::ServerWriteReactor<pipeline::v1::StreamDefList>* definition(grpc::CallbackServerContext* ctx,
                                                                     const pipeline::v1::Callsign* request) override {
    return impl_.ServerStream<pipeline::v1::Callsign, pipeline::v1::StreamDefList>(ctx, kPipelineDefinition, request);
  }
  grpc::ServerUnaryReactor* healthCheck(grpc::CallbackServerContext* ctx, const pipeline::v1::Empty* request,
                                        pipeline::v1::Status* response) override {
    return impl_.Unary(ctx, kPipelineHealthCheck, request, response);
  }

 private:
  Impl& impl_;
};

// The client registers to receive commands, so the directions are turned round: it reads
// RequestChannelMessage from the double and sends ResponseChannelMessage back.
class CommandReceiverService final : public tusker::v1::CommandReceiver::CallbackService {
 public:
  explicit CommandReceiverService(Impl& impl) : impl_(impl) {}

  grpc::ServerBidiReactor<tusker::v1::ResponseChannelMessage, tusker::v1::RequestChannelMessage>* RegisterReceiver(
      grpc::CallbackServerContext* ctx) override {
    return impl_.Bidi<tusker::v1::ResponseChannelMessage, tusker::v1::RequestChannelMessage>(
        ctx, kCommandRegisterReceiver);
  }

 private:
  Impl& impl_;
};

// Serves both ends of the control link. On the Connect methods the double pushes ControlMessage to
// the client, while on the Control methods the client sends it.
class RobotControlService final : public quoits::v1::RobotControl::CallbackService {
 public:
  explicit RobotControlService(Impl& impl) : impl_(impl) {}

  grpc::ServerWriteReactor<quoits::v1::ControlMessage>* ConnectRobot(grpc::CallbackServerContext* ctx,
                                                                     const quoits::v1::ConnectRequest* request) override {
    return impl_.ServerStream<quoits::v1::ConnectRequest, quoits::v1::ControlMessage>(ctx, kControlConnectRobot,
                                                                                       request);
  }
  grpc::ServerBidiReactor<quoits::v1::ControlAck, quoits::v1::ControlMessage>* ConnectRobotWithAckStream(
      grpc::CallbackServerContext* ctx) override {
    return impl_.Bidi<quoits::v1::ControlAck, quoits::v1::ControlMessage>(ctx, kControlConnectRobotWithAckStream);
  }
  grpc::ServerReadReactor<quoits::v1::ControlMessage>* ControlRobot(grpc::CallbackServerContext* ctx,
                                                                    quoits::v1::ControlEnd* response) override {
    return impl_.ClientStream<quoits::v1::ControlMessage, quoits::v1::ControlEnd>(ctx, kControlControlRobot,
                                                                                  response);
  }
  grpc::ServerUnaryReactor* ControlRobotCall(grpc::CallbackServerContext* ctx, const quoits::v1::ControlMessage* request,
                                             quoits::v1::ControlAck* response) override {
    return impl_.Unary(ctx, kControlControlRobotCall, request, response);
  }
  grpc::ServerWriteReactor<quoits::v1::ControlAck>* ControlRobotCallWithAckStream(
      grpc::CallbackServerContext* ctx, const quoits::v1::ControlMessage* request) override {
    return impl_.ServerStream<quoits::v1::ControlMessage, quoits::v1::ControlAck>(
        ctx, kControlControlRobotCallWithAckStream, request);
  }
  // Within this class the name Status means this method and no longer the result type used
  // elsewhere in the namespace.
  grpc::ServerUnaryReactor* Status(grpc::CallbackServerContext* ctx, const quoits::v1::StatusRequest* request,
                                   quoits::v1::StatusMessage* response) override {
    return impl_.Unary(ctx, kControlStatus, request, response);
  }

 private:
  Impl& impl_;
};

// As with the commands, the client is the one that answers: requests go out from the outbox and
// its responses are recorded.
class ServiceReceiverService final : public placemat::v1::ServiceReceiver::CallbackService {
 public:
  explicit ServiceReceiverService(Impl& impl) : impl_(impl) {}

  grpc::ServerBidiReactor<placemat::v1::ResponseChannelMessage, placemat::v1::RequestChannelMessage>*
  RegisterReceiver(grpc::CallbackServerContext* ctx) override {
    return impl_.Bidi<placemat::v1::ResponseChannelMessage, placemat::v1::RequestChannelMessage>(
        ctx, kServiceRegisterReceiver);
  }

 private:
  Impl& impl_;
};

// The opposite of ServiceReceiver: here the client sends the requests, and the test pushes the
// responses. Nothing links the two services, so a request received here is not passed on to a
// registered receiver.
class ServiceCallerService final : public placemat::v1::ServiceCaller::CallbackService {
 public:
  explicit ServiceCallerService(Impl& impl) : impl_(impl) {}

  grpc::ServerBidiReactor<placemat::v1::RequestChannelMessage, placemat::v1::ResponseChannelMessage>* CallServices(
      grpc::CallbackServerContext* ctx) override {
    return impl_.Bidi<placemat::v1::RequestChannelMessage, placemat::v1::ResponseChannelMessage>(
        ctx, kServiceCallServices);
  }
  grpc::ServerUnaryReactor* ListKnownReceivers(grpc::CallbackServerContext* ctx, const google::protobuf::Empty* request,
                                               placemat::v1::ReceiverRecords* response) override {
    return impl_.Unary(ctx, kServiceListKnownReceivers, request, response);
  }

 private:
  Impl& impl_;
};

// Messages for the client go out on the connect stream, while the client's own answers come in as
// separate unary calls and are recorded under that method.
class CameraService final : public kestrel::v1::camera::CallbackService {
 public:
  explicit CameraService(Impl& impl) : impl_(impl) {}

  grpc::ServerWriteReactor<kestrel::v1::Message>* connect(grpc::CallbackServerContext* ctx,
                                                          const kestrel::v1::CameraConnectRequest* request) override {
    return impl_.ServerStream<kestrel::v1::CameraConnectRequest, kestrel::v1::Message>(ctx, kCameraConnect, request);
  }
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, const kestrel::v1::AnswerRequest* request,
                                   kestrel::v1::Outcome* response) override {
    return impl_.Unary(ctx, kCameraAnswer, request, response);
  }

 private:
  Impl& impl_;
};

// The cloud's files: a stream's path names a file below the root (created
// with its directories when received); temporary files in a hidden
// directory of the root.
class CloudFiles final : public lacework::OSFileSystem {
 public:
  explicit CloudFiles(std::string root) : root_(std::move(root)) {}
  // Makes the target's directory first: with the root /srv/cloud, logs/a.txt becomes
  // /srv/cloud/logs/a.txt and /srv/cloud/logs is created. Resolve always puts in a slash, so rfind
  // finds one. The result of the creation is dropped, and the Status returned is that of the
  // rename.
  Status Rename(const std::string& from, const std::string& to) override {
    const std::string target = Resolve(to);
    (void)files::MkdirAll(target.substr(0, target.rfind('/')), 0755);
    return OSFileSystem::Rename(from, to);
  }

 protected:
  std::string Resolve(const std::string& path) override { return root_ + "/" + path; }
  // Lies below the root, so moving a finished file to its place normally stays within one file
  // system, which a rename needs.
  std::string TempDirectory() override {
    const std::string dir = root_ + "/.cloud-tmp";
    (void)files::MkdirAll(dir, 0700);
    return dir;
  }

 private:
  std::string root_;
};

// One file stream of the double, in the stream roles of the transfers: what
// the agent sends is recorded, and the chunk the test named is corrupted on
// its way (one byte flipped).
template <class In, class Out, class Role>
class RecordedStream final : public Role {
 public:
  RecordedStream(Impl& impl, Impl::MethodState& method, grpc::ServerReaderWriter<Out, In>* stream,
                 std::optional<std::size_t> corrupt)
      : impl_(impl), method_(method), stream_(stream), corrupt_(corrupt) {}

  // Read blocks, so it runs without mu; holding it would stall every other call of the double. A
  // false result means that the client closed its side or that the call broke, and both are
  // reported as the end of the stream.
  Result<In> Recv() override {
    In in;
    if (!stream_->Read(&in)) {
      return Fail(lacework::ErrEndOfStream);
    }
    // The record is copied before the chunk is corrupted. Its file bytes are dropped, so a large
    // upload does not stay in memory, but the other fields remain for the test.
    auto kept = std::make_shared<In>(in);
    if constexpr (std::is_same_v<In, lacework::v1::ChunkData>) {
      kept->clear_data();  // a file's bytes are the file's, not the record's
      Corrupt(in);
    }
    core::MutexLock lock(impl_.mu);
    method_.received.push_back(std::move(kept));
    impl_.changed.notify_all();
    return in;
  }
  // Works on a copy because out is const and a chunk may have to be altered. What the double sends
  // is not recorded.
  Status Send(const Out& out) override {
    Out copy = out;
    if constexpr (std::is_same_v<Out, lacework::v1::ChunkData>) {
      Corrupt(copy);
    }
    if (!stream_->Write(copy)) {
      return Fail("write to the agent failed");
    }
    return Ok();
  }

 private:
  void Corrupt(lacework::v1::ChunkData& chunk) {
    // The index counts from zero: 2 means the third chunk, and in a chunk of 1000 bytes it is byte
    // 500 that changes. Chunks are counted only when a corruption was asked for, and an empty
    // chunk at that index passes unchanged.
    if (corrupt_ && chunks_++ == *corrupt_ && !chunk.data().empty()) {
      (*chunk.mutable_data())[chunk.data().size() / 2] ^= 0x5a;
    }
  }

  Impl& impl_;
  Impl::MethodState& method_;
  grpc::ServerReaderWriter<Out, In>* stream_;
  std::optional<std::size_t> corrupt_;
  std::size_t chunks_ = 0;
};

// The file streams run on gRPC's synchronous threads (the transfers block on
// their streams); the other three methods are callback methods like the rest.
using LaceworkBase = lacework::v1::Lacework::WithCallbackMethod_AgentGetOps<
    lacework::v1::Lacework::WithCallbackMethod_SendInfo<
        lacework::v1::Lacework::WithCallbackMethod_ServerReqOp<lacework::v1::Lacework::Service>>>;

// AgentGetOps, SendInfo and ServerReqOp go through the generic handlers. The two file methods have
// the synchronous signature and occupy a gRPC thread until their transfer is over.
class LaceworkService final : public LaceworkBase {
 public:
  explicit LaceworkService(Impl& impl) : impl_(impl) {}

  grpc::ServerWriteReactor<lacework::v1::OpRequests>* AgentGetOps(grpc::CallbackServerContext* ctx,
                                                                  const lacework::v1::Zip* request) override {
    return impl_.ServerStream<lacework::v1::Zip, lacework::v1::OpRequests>(ctx, kLaceworkAgentGetOps, request);
  }
  grpc::ServerUnaryReactor* SendInfo(grpc::CallbackServerContext* ctx, const lacework::v1::OpResults* request,
                                     lacework::v1::Zip* response) override {
    return impl_.Unary(ctx, kLaceworkSendInfo, request, response);
  }
  grpc::ServerUnaryReactor* ServerReqOp(grpc::CallbackServerContext* ctx, const lacework::v1::OpRequests* request,
                                        lacework::v1::OpResults* response) override {
    return impl_.Unary(ctx, kLaceworkServerReqOp, request, response);
  }
  grpc::Status AgentUpload(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<lacework::v1::RxStatus, lacework::v1::ChunkData>* stream) override {
    return impl_.Transfer(kLaceworkAgentUpload, ctx, stream);
  }
  grpc::Status AgentDownload(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<lacework::v1::ChunkData, lacework::v1::RxStatus>* stream) override {
    return impl_.Transfer(kLaceworkAgentDownload, ctx, stream);
  }

 private:
  Impl& impl_;
};

}  // namespace

// Has three phases: admit the call and copy the settings under mu, run the transfer without it,
// then take mu again to store the outcome. The call ends with OK however the transfer went; a test
// reads the outcome from the FileTransfer record.
template <class Rw>
grpc::Status PlatformDouble::Impl::Transfer(std::string_view path, grpc::ServerContext* ctx, Rw* stream) {
  // ServerReaderWriter names the written type first, so a stream that writes RxStatus and reads
  // ChunkData is an upload. The direction is fixed at compile time, as the two branches need
  // different stream types.
  constexpr bool kReceiving = std::is_same_v<Rw, grpc::ServerReaderWriter<lacework::v1::RxStatus,
                                                                             lacework::v1::ChunkData>>;
  std::string root;
  std::optional<std::size_t> corrupt_at;
  MethodState* m = nullptr;
  {
    core::MutexLock lock(mu);
    m = &Served(path);
    // Comes before the check of the file root, so the call is recorded even when no root is set.
    if (auto failure = Admit(*m, ctx)) {
      return *failure;
    }
    if (file_root.empty()) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the platform double keeps no files");
    }
    root = file_root;
    // Taken out when used, so a retry of the same transfer gets its chunks unaltered. A call
    // refused above leaves the entry for the next one.
    if (auto it = corrupt.find(path); it != corrupt.end()) {
      corrupt_at = it->second;
      corrupt.erase(it);
    }
  }
  CloudFiles fs(root);
  lacework::ProgressChannel progress;  // unbounded: the last state is the outcome
  FileTransfer record{.method = std::string(path), .path = "", .state = -1};
  // Cancelling the call makes a blocked Read or Write return, which lets the transfer give up on a
  // silent client.
  auto cancel = [ctx] { ctx->TryCancel(); };
  if constexpr (kReceiving) {
    RecordedStream<lacework::v1::ChunkData, lacework::v1::RxStatus, lacework::RxChunkTxStatusStreamer> s(
        *this, *m, stream, corrupt_at);
    lacework::RunReceiver(Context::Background(), s, "", fs, cancel, &progress, std::chrono::seconds(5));
  } else {
    RecordedStream<lacework::v1::RxStatus, lacework::v1::ChunkData, lacework::RxStatusTxChunkStreamer> s(
        *this, *m, stream, corrupt_at);
    lacework::RunSender(Context::Background(), s, "", fs, cancel, &progress, std::chrono::seconds(5));
  }
  progress.close();
  // Keeps the last state and the last path that is not empty. If the reports carry the paths "",
  // "a.bin" and "", the record has a.bin and the third state. Without a report the state stays -1.
  while (auto p = progress.try_receive()) {
    if (!p->Path.empty()) {
      record.path = p->Path;
    }
    record.state = static_cast<int>(p->State);
  }
  core::MutexLock lock(mu);
  // Stored before the call returns, so a client that has seen the stream end will find its
  // transfer in the list.
  transfers.push_back(std::move(record));
  changed.notify_all();
  return grpc::Status::OK;
}

// A path without a descriptor is a mistake in the constants above and throws, also out of Start,
// instead of giving a failed Result. A misspelt path thus shows up in every test and not only in
// the one that calls it.
PlatformDouble::Impl::Impl() {
  for (const char* path : kServed) {
    const pb::MethodDescriptor* descriptor = FindMethod(path);
    if (descriptor == nullptr) {
      throw std::logic_error(fmt::format("platform double: no schema declares {}", path));
    }
    methods[path].descriptor = descriptor;
  }
  // The one method with a default reply, as an empty Outcome would carry no outcome code.
  auto accepted = std::make_shared<pipeline::v1::Outcome>();
  accepted->set_outcome("0");
  accepted->set_message("success");
  methods.find(kPipelineData)->second.reply = std::move(accepted);

  // The services keep a reference to this Impl, so it must stay at its address; PlatformDouble
  // holds it through a pointer.
  services_.push_back(std::make_unique<ConfigReceiverService>(*this));
  services_.push_back(std::make_unique<TelemetryGatewayService>(*this));
  services_.push_back(std::make_unique<PipelineService>(*this));
  services_.push_back(std::make_unique<CommandReceiverService>(*this));
  services_.push_back(std::make_unique<RobotControlService>(*this));
  services_.push_back(std::make_unique<ServiceReceiverService>(*this));
  services_.push_back(std::make_unique<ServiceCallerService>(*this));
  services_.push_back(std::make_unique<CameraService>(*this));
  services_.push_back(std::make_unique<LaceworkService>(*this));
}

Status PlatformDouble::Impl::Serve(int* port, std::shared_ptr<grpc::ServerCredentials> credentials) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. The number is written to *port only by
  // BuildAndStart, so it must not be read before that.
  builder.AddListeningPort("127.0.0.1:0", std::move(credentials), port);
  // The agent's links ping every 5 s, also on a stream that carries no data
  // (a quiet signalling stream, a client stream's keepalive): accept those
  // pings instead of answering them with GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // With zero strikes allowed gRPC sets no limit, so pings that come faster than the interval
  // above do not close the connection either.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  for (const auto& service : services_) {
    builder.RegisterService(service.get());
  }
  server_ = builder.BuildAndStart();
  // A port that cannot be bound may show up as a null server or as port 0, so both are checked.
  // After the reset Stop finds no server to shut down.
  if (server_ == nullptr || *port <= 0) {
    server_.reset();
    return Fail("failed to start the platform double: cannot listen on 127.0.0.1");
  }
  return Ok();
}

// Ends the open streams with Stopped, then shuts the server down and waits until the last
// streaming call is deleted. The flag is set under the same lock, so a call that comes in later is
// refused by Admit and cannot open a stream that nobody ends. A second call returns at once.
void PlatformDouble::Impl::Stop() {
  {
    core::MutexLock lock(mu);
    if (stopping) {
      return;
    }
    stopping = true;
    for (auto& [path, m] : methods) {
      const std::vector<Stream*> open = m.open;  // End() removes each from m.open
      for (Stream* stream : open) {
        stream->End(Stopped());
      }
    }
  }
  // mu must be free here, since Shutdown waits for calls whose OnCancel and OnDone take it. File
  // streams are in no open list, so a transfer still running is ended by the deadline.
  if (server_ != nullptr) {
    // Calls that are still running when the deadline passes are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // OnDone uses mu and changed after the call is deleted, so Impl must not go away before the
    // last one has run.
    core::UniqueLock lock(mu);
    lock.Wait(changed, [&]() TARVO_REQUIRES(mu) { return live == 0; });
  }
  server_.reset();
}

// For the handlers, whose paths are the constants above: a miss is a programming error and not
// something a client can cause.
PlatformDouble::Impl::MethodState& PlatformDouble::Impl::Served(std::string_view path) {
  MethodState* m = Find(path);
  if (m == nullptr) {
    throw std::logic_error(fmt::format("platform double: {} is not served", path));
  }
  return *m;
}

// Every handler calls this first. The call is recorded before anything can refuse it, so Calls
// also counts the refused ones. With two failures queued, the first two calls fail in that order
// and the third is served.
std::optional<grpc::Status> PlatformDouble::Impl::Admit(MethodState& m, grpc::ServerContextBase* ctx) {
  GrpcCall call;
  // Rebuilt from the descriptor, which gives the same text as the map's key, such as
  // "/pipeline.v1.stream/data".
  call.method = fmt::format("/{}/{}", m.descriptor->service()->full_name(), m.descriptor->name());
  for (const auto& [key, value] : ctx->client_metadata()) {
    call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  m.calls.push_back(std::move(call));
  changed.notify_all();
  // Checked before the scripted failures, so a stopping double does not use one up.
  if (stopping) {
    return Stopped();
  }
  if (!m.failures.empty()) {
    grpc::Status failure = std::move(m.failures.front());
    m.failures.pop_front();
    return failure;
  }
  return std::nullopt;
}

// Answers at once from what was scripted beforehand: a failure if one is queued, else the method's
// reply, else an empty message. The request is recorded in each case.
template <class Req, class Resp>
grpc::ServerUnaryReactor* PlatformDouble::Impl::Unary(grpc::CallbackServerContext* ctx, std::string_view path,
                                                      const Req* request, Resp* response) {
  grpc::Status status;
  {
    core::MutexLock lock(mu);
    MethodState& m = Served(path);
    const auto failure = Admit(m, ctx);
    // Needs no notification of its own. Admit has given one, and a woken test cannot look until mu
    // is free, when it sees both the call and its message.
    m.received.push_back(std::make_shared<Req>(*request));
    if (failure) {
      status = *failure;
    } else if (m.reply) {
      response->CopyFrom(*m.reply);
    }
  }
  // The default reactor belongs to the context, so there is nothing to delete or count. The
  // response has to be complete by now, because Finish sends it.
  auto* reactor = ctx->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// The client's single request is recorded here, even for a refused call. The reactor is made with
// mu held because its constructor enters it in the open list and may already start a write.
template <class Req, class Resp>
grpc::ServerWriteReactor<Resp>* PlatformDouble::Impl::ServerStream(grpc::CallbackServerContext* ctx,
                                                                   std::string_view path, const Req* request) {
  core::MutexLock lock(mu);
  MethodState& m = Served(path);
  auto failure = Admit(m, ctx);
  m.received.push_back(std::make_shared<Req>(*request));
  return new ServerStreamCall<Req, Resp>(*this, m, std::move(failure));
}

// Records no message itself; each is kept as it is read. The response pointer goes to the reactor,
// which fills it at the end.
template <class Req, class Resp>
grpc::ServerReadReactor<Req>* PlatformDouble::Impl::ClientStream(grpc::CallbackServerContext* ctx,
                                                                 std::string_view path, Resp* response) {
  core::MutexLock lock(mu);
  MethodState& m = Served(path);
  auto failure = Admit(m, ctx);
  return new ClientStreamCall<Req, Resp>(*this, m, response, std::move(failure));
}

// A refused call also gets a reactor, which finishes in its constructor, as the status can reach
// the client only through one.
template <class Req, class Resp>
grpc::ServerBidiReactor<Req, Resp>* PlatformDouble::Impl::Bidi(grpc::CallbackServerContext* ctx,
                                                               std::string_view path) {
  core::MutexLock lock(mu);
  MethodState& m = Served(path);
  auto failure = Admit(m, ctx);
  return new BidiCall<Req, Resp>(*this, m, std::move(failure));
}

PlatformDouble::PlatformDouble() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<PlatformDouble>> PlatformDouble::Start() { return Start(grpc::InsecureServerCredentials()); }

Result<std::unique_ptr<PlatformDouble>> PlatformDouble::StartTls(const std::string& cert_pem,
                                                                 const std::string& key_pem) {
  grpc::SslServerCredentialsOptions tls;
  // gRPC's pair has the private key first and the certificate chain second, the reverse of this
  // function's parameters.
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  return Start(grpc::SslServerCredentials(tls));
}

// If a step fails, the destructor runs Stop on what exists so far, which is why Stop copes with a
// missing REST double and a gRPC server that never started.
Result<std::unique_ptr<PlatformDouble>> PlatformDouble::Start(std::shared_ptr<grpc::ServerCredentials> credentials) {
  std::unique_ptr<PlatformDouble> platform(new PlatformDouble());
  auto rest = RestDouble::Start();
  if (!rest) {
    return Fail(std::move(rest.error()), "failed to start the platform double");
  }
  platform->rest_ = std::move(*rest);
  if (auto served = platform->impl_->Serve(&platform->port_, std::move(credentials)); !served) {
    return Fail(std::move(served.error()));
  }
  return platform;
}

PlatformDouble::~PlatformDouble() { Stop(); }

// The map is swapped out under the lock and the tickers are destroyed without it. They go first
// because their callbacks use Impl. The destructor calls this again after an explicit Stop and
// then finds nothing left to do.
void PlatformDouble::Stop() {
  std::map<std::string, std::unique_ptr<core::Ticker>, std::less<>> keepalives;
  {
    const core::MutexLock lock(keepalives_mu_);
    keepalives.swap(keepalives_);
  }
  keepalives.clear();  // before the streams they write on end
  impl_->Stop();
  if (rest_ != nullptr) {
    rest_->Stop();
  }
}

int PlatformDouble::grpc_port() const { return port_; }

std::string PlatformDouble::grpc_address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::string> PlatformDouble::Methods() const { return {std::begin(kServed), std::end(kServed)}; }

// Returns a copy, so the list does not change while a test reads it. An unknown method gives an
// empty list, not an error.
std::vector<GrpcCall> PlatformDouble::Calls(std::string_view method) const {
  core::MutexLock lock(impl_->mu);
  const auto* m = impl_->Find(method);
  return m == nullptr ? std::vector<GrpcCall>{} : m->calls;
}

// Satisfied by n or more calls since the start, including those answered with a failure. An
// unknown method is never satisfied and waits until the timeout.
bool PlatformDouble::WaitForCalls(std::string_view method, std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&]() TARVO_REQUIRES(impl_->mu) {
    const auto* m = impl_->Find(method);
    return m != nullptr && m->calls.size() >= n;
  });
}

std::vector<std::shared_ptr<const pb::Message>> PlatformDouble::ReceivedMessages(std::string_view method) const {
  core::MutexLock lock(impl_->mu);
  const auto* m = impl_->Find(method);
  return m == nullptr ? std::vector<std::shared_ptr<const pb::Message>>{} : m->received;
}

// Counts messages, not calls: a stream that sent three counts three, while a unary or
// server-streaming call adds its one request.
bool PlatformDouble::WaitForReceived(std::string_view method, std::size_t n,
                                     std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&]() TARVO_REQUIRES(impl_->mu) {
    const auto* m = impl_->Find(method);
    return m != nullptr && m->received.size() >= n;
  });
}

// Affects the open streams and those opened later, until it is switched off. With reads held, flow
// control in time blocks a client that keeps sending, which lets a test see how it handles a slow
// platform.
Status PlatformDouble::HoldReads(std::string_view method, bool hold) {
  core::MutexLock lock(impl_->mu);
  auto* m = impl_->Find(method);
  if (m == nullptr || !(m->descriptor->client_streaming())) {
    return Fail("{} reads no stream from its client", method);
  }
  m->hold_reads = hold;
  // Streams that reached the hold are waiting for no event that would wake them, so their next
  // read has to be started here.
  if (!hold) {
    for (Impl::Stream* stream : m->open) {
      stream->ResumeReads();
    }
  }
  return Ok();
}

std::size_t PlatformDouble::OpenStreams(std::string_view method) const {
  core::MutexLock lock(impl_->mu);
  const auto* m = impl_->Find(method);
  return m == nullptr ? 0 : m->open.size();
}

// Waits for exactly n, unlike the other waits, so that 0 can be used to wait until a client has
// disconnected.
bool PlatformDouble::WaitForOpenStreams(std::string_view method, std::size_t n,
                                        std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&]() TARVO_REQUIRES(impl_->mu) {
    const auto* m = impl_->Find(method);
    return m != nullptr && m->open.size() == n;
  });
}

// Queues one action with the given sources and, the first time, starts a "noop" every second so
// that the stream does not fall silent. If the push is refused, no keep-alive is started.
Status PlatformDouble::PushTelemetryConfig(std::string_view operation, const std::vector<std::string>& sources) {
  marmalade::v1::ConfigMessage message;
  auto* action = message.add_requestedactions();
  action->set_operation(std::string(operation));
  for (const auto& source : sources) {
    action->add_sources(source);
  }
  Status pushed = Push(kTelemetrySenderStream, message);
  if (!pushed) {
    return pushed;
  }
  bool kept = false;
  {
    // Locked in a block of its own because StartKeepAlive takes the same mutex. A keep-alive
    // already set for the stream is left with its own beat and period.
    const core::MutexLock lock(keepalives_mu_);
    kept = keepalives_.contains(kTelemetrySenderStream);
  }
  if (!kept) {
    auto noop = std::make_shared<marmalade::v1::ConfigMessage>();
    noop->add_requestedactions()->set_operation("noop");
    StartKeepAlive(kTelemetrySenderStream, std::move(noop), std::chrono::seconds(1));
  }
  return pushed;
}

// The first beat is pushed at once instead of after one period. That push also checks the method
// and the message type, which the ticker's callback does not do again. A second call for the same
// method replaces the first.
Status PlatformDouble::KeepAlive(std::string_view method, const pb::Message& beat, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) {
    return Fail("a keep-alive of {} needs a period", method);
  }
  if (auto pushed = Push(method, beat); !pushed) {
    return pushed;
  }
  // The ticker outlives this call, so it needs its own copy of the caller's message.
  std::shared_ptr<pb::Message> copy(beat.New());
  copy->CopyFrom(beat);
  StartKeepAlive(method, std::move(copy), period);
  return Ok();
}

// Can be called before any agent has connected: the first beat of each method waits in its outbox.
// It stops at the first failure and leaves the keep-alives started until then running.
Status PlatformDouble::KeepAgentStreamsAlive() {
  constexpr auto kPeriod = std::chrono::seconds(2);
  edmund::v2::ConfigStreamResponse config;
  // Calling the mutable accessor is enough to mark the heartbeat field as present, although it
  // stays empty.
  config.mutable_heartbeat();
  placemat::v1::RequestChannelMessage service;
  service.mutable_heartbeat();
  // The service gateway heartbeats the calls' stream as it does the
  // receivers': the service sender's watchdog is fed by any message.
  placemat::v1::ResponseChannelMessage service_answers;
  service_answers.mutable_heartbeat();
  tusker::v1::RequestChannelMessage command;
  command.mutable_heartbeat();
  quoits::v1::ControlMessage control;
  control.set_txid("hb");
  // The telemetry gateway's keep-alive is a "noop" action, the only
  // operation that feeds the sender's watchdog (the list of sources it may
  // carry is not read by the agent).
  marmalade::v1::ConfigMessage telemetry;
  telemetry.add_requestedactions()->set_operation("noop");
  const std::pair<const char*, const pb::Message*> beats[] = {
      {kConfigRegisterReceiver, &config},
      {kServiceRegisterReceiver, &service},
      {kServiceCallServices, &service_answers},
      {kCommandRegisterReceiver, &command},
      {kControlConnectRobot, &control},
      {kControlConnectRobotWithAckStream, &control},
      {kTelemetryRegisterSender, &telemetry},
  };
  // The beats are local variables, but KeepAlive copies each one before it returns.
  for (const auto& [method, beat] : beats) {
    if (auto kept = KeepAlive(method, *beat, kPeriod); !kept) {
      return kept;
    }
  }
  return Ok();
}

// Expects a beat whose type has already passed Push, since the callback puts it into the outbox
// unchecked. The callback holds a plain pointer to Impl, so the tickers must be destroyed before
// Impl.
void PlatformDouble::StartKeepAlive(std::string_view method, std::shared_ptr<const pb::Message> beat,
                                    std::chrono::nanoseconds period) {
  auto ticker = std::make_unique<core::Ticker>(
      std::chrono::duration_cast<core::Ticker::Clock::duration>(period),
      [impl = impl_.get(), name = std::string(method), beat = std::move(beat)] {
        core::MutexLock lock(impl->mu);
        auto* m = impl->Find(name);
        // This also limits the queue. With no client for ten seconds and a period of two, one beat
        // is waiting and not five.
        if (m == nullptr || !m->outbox.empty()) {
          return;  // what waits keeps the stream alive once written
        }
        // The same shared message is queued at each tick; nobody changes it, so no copy is needed.
        m->outbox.push_back(beat);
        if (!m->open.empty()) {
          m->open.back()->Offer();
        }
      });
  std::unique_ptr<core::Ticker> replaced;  // stopped once the lock below is given back
  const core::MutexLock lock(keepalives_mu_);
  auto& slot = keepalives_[std::string(method)];
  // Locals are destroyed in reverse order, so the lock is released before the old ticker in
  // replaced is destroyed.
  replaced = std::move(slot);
  slot = std::move(ticker);
}

// Succeeds once the message is queued, which does not mean that it was sent: without an open
// stream it waits for the next one. The message is copied, so the caller may change or reuse its
// own.
Status PlatformDouble::Push(std::string_view method, const pb::Message& message) {
  core::MutexLock lock(impl_->mu);
  auto* m = impl_->Find(method);
  if (m == nullptr) {
    return Fail("the platform double serves no method {}", method);
  }
  if (!m->descriptor->server_streaming()) {
    return Fail("{} streams nothing to its client", method);
  }
  // Comparing descriptor pointers is an exact type check. It has to stay, because Offer casts the
  // queued message to the method's type without another look.
  if (message.GetDescriptor() != m->descriptor->output_type()) {
    return Fail("{} streams {}, not {}", method, m->descriptor->output_type()->full_name(),
                message.GetDescriptor()->full_name());
  }
  std::shared_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  m->outbox.push_back(std::move(copy));
  // Only the newest stream is asked to write. If it is busy nothing happens now, and its
  // OnWriteDone takes the message later.
  if (!m->open.empty()) {
    m->open.back()->Offer();
  }
  return Ok();
}

// Stays in force for all later calls until it is replaced, unlike a failure, which is used once.
// It also serves client-streaming methods, which read it when their stream ends.
Status PlatformDouble::SetReply(std::string_view method, const pb::Message& reply) {
  core::MutexLock lock(impl_->mu);
  auto* m = impl_->Find(method);
  if (m == nullptr) {
    return Fail("the platform double serves no method {}", method);
  }
  if (m->descriptor->server_streaming()) {
    return Fail("{} answers with a stream, not a reply", method);
  }
  // The handlers use CopyFrom on the response, and protobuf requires both messages to have the
  // same type there.
  if (reply.GetDescriptor() != m->descriptor->output_type()) {
    return Fail("{} answers {}, not {}", method, m->descriptor->output_type()->full_name(),
                reply.GetDescriptor()->full_name());
  }
  std::shared_ptr<pb::Message> copy(reply.New());
  copy->CopyFrom(reply);
  m->reply = std::move(copy);
  return Ok();
}

// Failures add up: two calls of this make the next two calls of the method fail, in the same
// order. Streams that are already open are not affected.
Status PlatformDouble::FailNext(std::string_view method, grpc::Status status) {
  core::MutexLock lock(impl_->mu);
  auto* m = impl_->Find(method);
  if (m == nullptr) {
    return Fail("the platform double serves no method {}", method);
  }
  // Admit marks a refusal by returning a status at all, so an OK here would end a stream at once
  // or drop a unary reply while looking like success.
  if (status.ok()) {
    return Fail("FailNext needs a failing status");
  }
  m->failures.push_back(std::move(status));
  return Ok();
}

}  // namespace tarvo::testing

namespace tarvo::testing {

// A transfer copies the root when it starts, so a change applies to later ones. With an empty
// root, file streams are refused as UNAVAILABLE.
void PlatformDouble::SetFileRoot(std::string root) {
  core::MutexLock lock(impl_->mu);
  impl_->file_root = std::move(root);
}

// Applies to the next file stream of the method that is admitted, with n counted from zero. Naming
// another chunk before that replaces the first. A stream with fewer chunks uses the entry up
// without any effect.
Status PlatformDouble::CorruptChunk(std::string_view method, std::size_t n) {
  if (method != kLaceworkAgentUpload && method != kLaceworkAgentDownload) {
    return Fail("{} carries no file chunks", method);
  }
  core::MutexLock lock(impl_->mu);
  impl_->corrupt[std::string(method)] = n;
  return Ok();
}

// Ends the streams open at this moment and lets the client connect again; messages still queued go
// to its next stream. An OK status is accepted and ends them normally.
Status PlatformDouble::EndStreams(std::string_view method, grpc::Status status) {
  core::MutexLock lock(impl_->mu);
  auto* m = impl_->Find(method);
  if (m == nullptr || !m->descriptor->server_streaming()) {
    return Fail("{} is no stream of the double", method);
  }
  // A copy, because End erases each stream from m->open while this loop runs.
  const std::vector<Impl::Stream*> open = m->open;
  for (Impl::Stream* stream : open) {
    stream->End(status);
  }
  return Ok();
}

std::vector<FileTransfer> PlatformDouble::FileTransfers() const {
  core::MutexLock lock(impl_->mu);
  return impl_->transfers;
}

// Counts the transfers that have ended, with whatever outcome. A stream refused before its
// transfer began leaves no record and is not counted.
bool PlatformDouble::WaitForFileTransfers(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&]() TARVO_REQUIRES(impl_->mu) { return impl_->transfers.size() >= n; });
}

}  // namespace tarvo::testing

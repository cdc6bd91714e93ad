// An in-process stand-in for the platform's cloud services, shared by the
// integration tests: a gRPC server on 127.0.0.1 serving what the platform
// serves to the agent, and a REST server (RestDouble) beside it.
//
// The gRPC side serves, from the generated code:
//   /edmund.v2.ConfigReceiver/{RegisterReceiver, SetAttributes}
//   /marmalade.v1.TelemetryGateway/{RegisterSender, RegisterReceiver, SendTelemetry,
//       SendTelemetryMessage, RequestTelemetry}
//   /pipeline.v1.stream/{data, definition, healthCheck}
//   /tusker.v1.CommandReceiver/RegisterReceiver
//   /quoits.v1.RobotControl/{ConnectRobot, ConnectRobotWithAckStream, ControlRobot,
//       ControlRobotCall, ControlRobotCallWithAckStream, Status}
//   /placemat.v1.ServiceReceiver/RegisterReceiver
//   /placemat.v1.ServiceCaller/{CallServices, ListKnownReceivers}
//   /kestrel.v1.camera/{connect, answer}
//   /lacework.v1.Lacework/{AgentGetOps, AgentUpload, AgentDownload, SendInfo, ServerReqOp}
// Methods are named by their full paths. The double records every call with
// its metadata and every message it receives; a test pushes messages down the
// open streams, sets the replies of unary and client-streaming methods and can
// make the next calls of a method fail. It implements no platform behaviour
// beyond that: it sends no heartbeats and nothing unasked down a stream. A
// stream stays open until its client cancels it, closes its sending side
// (which ends a bidirectional call with OK) or the double stops. The two
// methods of marmalade.v1.TelemetryGateway that only an on-site gateway serves
// answer UNIMPLEMENTED "method <name> not implemented".
//
// The file streams AgentUpload and AgentDownload are the cloud's end of a
// whole-file transfer, with the agent's own transfer functions: the double
// receives an uploaded file below its file root (SetFileRoot) and sends a
// downloaded one from there; a stream's path names the file below the root.
// Chunks the agent sends are recorded without their bytes.
//
// Thread-safe. The Wait* helpers block until the condition holds or the time
// runs out, so tests never poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "testing/rest_double.h"

namespace grpc {
class ServerCredentials;
}  // namespace grpc

namespace tarvo::testing {

// The stream on which the platform tells the agent's telemetry sender what
// to send.
inline constexpr const char* kTelemetrySenderStream = "/marmalade.v1.TelemetryGateway/RegisterSender";

// One call that reached the gRPC side.
struct GrpcCall {
  std::string method;                                // full path
  std::multimap<std::string, std::string> metadata;  // the client's metadata, keys in lower case

  // The first value of a metadata key ("authorization", "r-cs", "r-p", "r-s", "r-v"), or nothing.
  std::optional<std::string> Metadata(std::string_view key) const;
};

// The cloud end of one file stream, once it has ended.
struct FileTransfer {
  std::string method;  // full path
  std::string path;    // the file the stream named
  int state = -1;      // the last RxStatus state it reached (3 DONE, 4 FAIL)
};

class PlatformDouble {
 public:
  // Starts both servers on 127.0.0.1, each on a port that the system chooses.
  static Result<std::unique_ptr<PlatformDouble>> Start();
  // As Start, with the gRPC side served over TLS with the certificate and its
  // key (PEM texts); clients reach it by a name the certificate bears.
  static Result<std::unique_ptr<PlatformDouble>> StartTls(const std::string& cert_pem, const std::string& key_pem);

  ~PlatformDouble();
  PlatformDouble(const PlatformDouble&) = delete;
  PlatformDouble& operator=(const PlatformDouble&) = delete;

  // Ends every open stream with UNAVAILABLE and shuts both servers down.
  // Returns within a few seconds even while clients keep streams open. Later
  // calls do nothing; recordings stay readable.
  void Stop();

  int grpc_port() const;
  // "127.0.0.1:<port>", for a plain-text channel.
  std::string grpc_address() const;
  RestDouble& rest() { return *rest_; }

  // The full paths of the methods served, in a fixed order.
  std::vector<std::string> Methods() const;

  // Every call of a method so far, in arrival order.
  std::vector<GrpcCall> Calls(std::string_view method) const;
  // Waits until at least n calls of the method have arrived.
  bool WaitForCalls(std::string_view method, std::size_t n, std::chrono::milliseconds timeout) const;

  // Every message the clients of a method sent, over all its calls, in
  // arrival order: the request of a unary or server-streaming call, each
  // message of a client or bidirectional stream.
  template <class M>
  std::vector<M> Received(std::string_view method) const {
    std::vector<M> typed;
    for (const auto& message : ReceivedMessages(method)) {
      if (message->GetDescriptor() == M::descriptor()) {
        typed.push_back(static_cast<const M&>(*message));
      }
    }
    return typed;
  }
  std::vector<std::shared_ptr<const google::protobuf::Message>> ReceivedMessages(std::string_view method) const;
  // Waits until at least n messages of the method have arrived.
  bool WaitForReceived(std::string_view method, std::size_t n, std::chrono::milliseconds timeout) const;

  // Holds back (hold true) or resumes reading the clients' messages of a
  // client-streaming or bidirectional method: each open and later stream
  // keeps the message it is reading and then reads no further, so the
  // client's writes wait on flow control as behind a slow gateway, while the
  // connection stays healthy. Fails for another kind of method.
  Status HoldReads(std::string_view method, bool hold);

  // How many calls of a streaming method are open now.
  std::size_t OpenStreams(std::string_view method) const;
  // Waits until exactly n calls of the method are open (0: all have ended).
  bool WaitForOpenStreams(std::string_view method, std::size_t n, std::chrono::milliseconds timeout) const;

  // Queues a message for the clients of a server-streaming or bidirectional
  // method. Each queued message goes, in order, to the most recently opened
  // stream of the method that is still open; messages queued while none is
  // open wait for the next one, and a message whose write fails is queued
  // again. Fails for another kind of method or a message of the wrong type.
  Status Push(std::string_view method, const google::protobuf::Message& message);

  // Pushes one configuration message on the telemetry sender's registration
  // stream (kTelemetrySenderStream), as the platform asks for telemetry: a
  // single action with the operation ("subscribe", "unsubscribe", "record",
  // "noop", ...) and the sources. Fails as Push does.
  //
  // From the first one on, the double also keeps that stream alive as the
  // platform does while it wants telemetry: a "noop" every second of the agent
  // clock (so a manual clock drives it; every 2 s when KeepAgentStreamsAlive
  // keeps it already), whenever nothing else waits to be written on it, so
  // that the sender's watchdog never ends a stream a test subscribed on. A
  // test of that watchdog pushes with Push instead.
  Status PushTelemetryConfig(std::string_view operation, const std::vector<std::string>& sources = {});

  // Keeps the streams of a server-streaming or bidirectional method alive as
  // the platform keeps them while it talks to the agent: queues beat at once
  // and then every period of the agent clock (so a manual clock drives it),
  // whenever nothing else waits to be written on the method's streams, so
  // that a client's watchdog on the platform's silence (the service
  // receiver's 10 s) never ends a stream a test works on, however slowly
  // the test runs. A later call for the method replaces the beat and the
  // period. A test of such a watchdog pushes with Push instead. Fails as
  // Push does.
  Status KeepAlive(std::string_view method, const google::protobuf::Message& beat, std::chrono::nanoseconds period);

  // Keeps every stream an agent opens towards the platform alive as the
  // platform does while it talks to the agent: a heartbeat every 2 s of the
  // agent clock (KeepAlive) down the configuration, service-receiver,
  // service-caller, command-receiver and robot-control streams (the control
  // streams' heartbeat is a control message of transaction "hb") and a
  // "noop" down the telemetry sender's stream, so that none of the agent's
  // watchdogs on the platform's silence strikes on a healthy stream. The
  // standalone double does this from its start; the in-process tests that
  // need it call it (PushTelemetryConfig keeps this period for the telemetry
  // stream once it is kept).
  Status KeepAgentStreamsAlive();

  // The reply to every later call of a unary or client-streaming method.
  // Until set, the reply is the empty message, except for /pipeline.v1.stream/data,
  // which answers outcome "0" and message "success" (the record is accepted).
  Status SetReply(std::string_view method, const google::protobuf::Message& reply);

  // The directory below which the file streams keep the cloud's files;
  // until set, they end at once with UNAVAILABLE.
  void SetFileRoot(std::string root);
  // Flips one byte of the nth chunk (from 0) that the next file stream of
  // the method carries (AgentUpload or AgentDownload), once.
  Status CorruptChunk(std::string_view method, std::size_t n);
  // Every file stream that has ended, in the order they ended.
  std::vector<FileTransfer> FileTransfers() const;
  bool WaitForFileTransfers(std::size_t n, std::chrono::milliseconds timeout) const;
  // Ends every open stream of a server-streaming or bidirectional callback
  // method with status, as a dropped link would.
  Status EndStreams(std::string_view method, grpc::Status status);

  // Makes the next call of a method end at once with status (after it has
  // been recorded). Several calls queue failures for as many calls.
  Status FailNext(std::string_view method, grpc::Status status);

  // The implementation, defined in platform_double.cpp only.
  class Impl;

 private:
  PlatformDouble();
  static Result<std::unique_ptr<PlatformDouble>> Start(std::shared_ptr<grpc::ServerCredentials> credentials);

  // Starts (or replaces) the method's keep-alive ticker, without a first beat.
  void StartKeepAlive(std::string_view method, std::shared_ptr<const google::protobuf::Message> beat,
                      std::chrono::nanoseconds period);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RestDouble> rest_;
  // The streams' keep-alives by method: the telemetry stream's from the
  // first PushTelemetryConfig, the others' from KeepAlive. Their ticks take
  // the implementation's lock, so none is stopped under it.
  core::Mutex keepalives_mu_;
  std::map<std::string, std::unique_ptr<core::Ticker>, std::less<>> keepalives_ TARVO_GUARDED_BY(keepalives_mu_);
  int port_ = 0;
};

}  // namespace tarvo::testing

// A scripted gRPC server for tests: listens on a port the system chooses on
// a chosen address (127.0.0.1 by default; any address of the test's own
// network namespace), in plain text or with TLS, answers every method as the
// test scripts it and records every call. Device doubles are built on it:
// they script their methods and may put a gate in front of the scripts (the
// robot double's authority and token checks).
//
//   auto server = GrpcDouble::Start({}).value();
//   server->Answer("/package.Service/Method", response);
//   ... dial server->address() ...
//   auto calls = server->Calls("/package.Service/Method");
//
// Answers are scripted per method path ("/package.Service/Method"): queued
// answers first, one per call, then the handler, then the fixed answer; an
// unscripted method is answered UNIMPLEMENTED. An answer is a status and the
// response messages, which a streaming method sends one by one. A delay holds
// each answer of the method on the agent's steady clock, so a test's manual
// clock (corelib/core/manual_clock.h) releases it; waits for network input
// stay real.
//
// A live method is answered as the test goes instead: its call stays open
// from its first request, is recorded at once (each later request is added to
// its record as it arrives), and sends what the test pushes until the test
// ends it or the client goes. A bidirectional live method may also answer each
// request message through a message handler (a model of the device), which
// sees the call so far and gives the responses to send; a handler answer with
// a non-OK code ends the call with it; such a call ends with status OK
// once the client has closed its side. A gate does not apply to live calls.
//
//   server->Live("/package.Service/Watch");
//   ... the client opens the stream ...
//   server->Push("/package.Service/Watch", event);   // to every open call
//   server->End("/package.Service/Watch");           // status OK
//
// Thread-safe. The destructor cancels calls still held and stops the server.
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

#include "corelib/core/clock.h"
#include "corelib/core/error.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tarvo::testing {

class GrpcDouble {
 public:
  // One received call.
  struct Call {
    // "/package.Service/Method".
    std::string method;
    // The request authority it arrived at.
    std::string authority;
    // The client's metadata (custom keys; gRPC's own headers left out).
    std::multimap<std::string, std::string> metadata;
    // The PEM certificate the client presented over TLS ("" when none).
    std::string peer_cert_pem;
    // Agent-clock time (WallClock) at which it arrived.
    core::WallClock::time_point arrival;
    // Its request messages, serialised, in arrival order (one for a unary call).
    std::vector<std::string> requests;
    // The status code it was answered with (a grpc::StatusCode).
    int answered_code = 0;

    // The first value of a metadata key ("" when absent).
    std::string Metadata(std::string_view key) const;
    // Parses request i into message; false when there is none or it does not
    // parse.
    template <typename M>
    bool Request(M& message, std::size_t i = 0) const {
      return i < requests.size() && message.ParseFromString(requests[i]);
    }
  };

  // What a call is answered with.
  struct Reply {
    // A grpc::StatusCode; 0 is OK.
    int code = 0;
    std::string message;
    // Serialised response messages; a unary method sends exactly one.
    std::vector<std::string> responses;

    static Reply Of(const google::protobuf::MessageLite& response);
    // Several responses, for a streaming method.
    static Reply Stream(const std::vector<const google::protobuf::MessageLite*>& responses);
    static Reply Error(int code, std::string message);
  };

  using Handler = std::function<Reply(const Call&)>;
  // Run on every call whose requests have all arrived, before the scripts: an
  // answer it gives is the call's answer (sent at once, no delay).
  using Gate = std::function<std::optional<Reply>(const Call&)>;

  struct Tls {
    // The server's certificate and key (testing/support/test_cert.h).
    std::string cert_pem;
    std::string key_pem;
    // When given, a client certificate signed by this root is required.
    std::string client_root_pem{};
  };

  struct Options {
    // The address to listen on; the port is chosen by the system.
    std::string host = "127.0.0.1";
    // 0: one the system chooses (read it back with port()).
    int port = 0;
    // Plain text when absent.
    std::optional<Tls> tls;
    Gate gate;
  };

  static Result<std::unique_ptr<GrpcDouble>> Start(Options options);
  ~GrpcDouble();
  GrpcDouble(const GrpcDouble&) = delete;
  GrpcDouble& operator=(const GrpcDouble&) = delete;

  int port() const;
  // "<host>:<port>".
  std::string address() const;

  // Scripting, per method path.
  void Answer(std::string_view method, const google::protobuf::MessageLite& response);
  void Answer(std::string_view method, Reply reply);
  void Enqueue(std::string_view method, Reply reply);
  void Handle(std::string_view method, Handler handler);
  void Delay(std::string_view method, std::chrono::nanoseconds delay);

  // Live methods (see the top of this file). A handler, when given, answers
  // each request message of the method's calls.
  void Live(std::string_view method, Handler per_message = nullptr);
  // Sends response on every open live call of method; returns how many calls
  // it went to.
  std::size_t Push(std::string_view method, const google::protobuf::MessageLite& response);
  // Ends every open live call of method with the status; returns how many.
  std::size_t End(std::string_view method, int code = 0, std::string message = {});
  // The live calls open now: of one method, or all.
  std::size_t OpenStreams(std::string_view method) const;
  std::size_t OpenStreams() const;

  // The calls received so far, in arrival order: all, or those of one method.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view method) const;
  // Calls being answered now (read, not yet finished).
  std::size_t InFlight() const;
  // Of those, the ones not held back on purpose by a Delay: calls whose
  // answer is on its way.
  std::size_t Answering() const;
  // The others: calls a Delay holds back now. A test that waits for its call
  // to be under way waits for this, not for InFlight(): a call of the set-up
  // can still count as in flight after its caller has the answer.
  std::size_t Held() const;

  class Impl;

 private:
  explicit GrpcDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::testing

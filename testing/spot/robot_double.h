// A stand-in for the robot's API in tests: a gRPC server on 127.0.0.1 with
// TLS from a root made for the run, serving every service of the spotapi/
// schemas the way the robot is reached. It is the scripted gRPC double
// (testing/grpc-double) with the robot's checks in front of its scripts.
//
//   auto robot = RobotDouble::Start().value();
//   robot->Answer("/bosdyn.api.LeaseService/TakeLease", take_lease_response);
//   std::string token = robot->IssueToken(1h);
//   ... dial robot->address() with robot->root_pem() as the only root, the
//       service's authority as TLS server name, "Bearer " + token ...
//   auto calls = robot->Calls("/bosdyn.api.LeaseService/TakeLease");
//
// Every call is checked in this order, and the first failure is its answer:
//  - its request authority must be one that hosts the call's service (the
//    authority table of spotapi/authorities.h, plus Host()): otherwise
//    UNIMPLEMENTED, so a client that dials the wrong authority fails;
//  - its "authorization" must be "Bearer " and a token this double issued
//    that has not expired on the agent clock: otherwise UNAUTHENTICATED. The
//    login and robot-id services are exempt: they are called before any
//    login, with an empty token;
//  - every request message that has a header field must carry one, and a
//    chunked transfer must come in pieces of at most 204,800 bytes that each
//    name the size of the whole (and, sent as bare pieces, make a request
//    with a header): otherwise INVALID_ARGUMENT;
//  - the method must be scripted: otherwise UNIMPLEMENTED, naming the method.
// Every call is recorded whatever its answer, with its authority, token,
// arrival time and request messages.
//
// Answers are scripted per method path ("/package.Service/Method"): queued
// answers first, one per call, then the handler, then the fixed answer. An
// answer is a status and the response messages, which a streaming method
// sends one by one. A delay holds each answer of the method on the agent's
// steady clock, so a test's manual clock (corelib/core/manual_clock.h)
// releases it; waits for network input stay real.
//
// The robot clock is the agent clock (WallClock) plus a skew the test
// chooses, so tests can check the robot-time fields a client sends.
//
// Thread-safe. The destructor cancels calls still held and stops the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/clock.h"
#include "corelib/core/error.h"
#include "testing/grpc-double/grpc_double.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tarvo::testing {

class RobotDouble {
 public:
  // One received call.
  struct Call {
    // "/package.Service/Method".
    std::string method;
    // The request authority it arrived at.
    std::string authority;
    // The bearer token it carried ("" when none).
    std::string token;
    // Agent-clock time (WallClock) at which it arrived.
    core::WallClock::time_point arrival;
    // Its request messages, serialised, in arrival order (one for a unary call).
    std::vector<std::string> requests;
    // The status code it was answered with (a grpc::StatusCode).
    int answered_code = 0;

    // Parses request i into message; false when there is none or it does not
    // parse.
    template <typename M>
    bool Request(M& message, std::size_t i = 0) const {
      return i < requests.size() && message.ParseFromString(requests[i]);
    }
    // The data of a stream of bare pieces ({total_size, data}) joined: the
    // serialised request they carry.
    std::string Joined() const;
  };

  // What a call is answered with: a status and the response messages
  // (GrpcDouble::Reply: Of, Stream, Error).
  using Reply = GrpcDouble::Reply;

  using Handler = std::function<Reply(const Call&)>;

  struct Options {
    // Robot time minus agent time.
    std::chrono::nanoseconds clock_skew{0};
    // The root that signs the server's certificate, as PEM texts (the one a
    // build trusts, with its key); empty: a root made for this double.
    std::string root_cert_pem;
    std::string root_key_pem;
  };

  static Result<std::unique_ptr<RobotDouble>> Start(Options options);
  static Result<std::unique_ptr<RobotDouble>> Start() { return Start(Options{}); }
  ~RobotDouble();
  RobotDouble(const RobotDouble&) = delete;
  RobotDouble& operator=(const RobotDouble&) = delete;

  int port() const;
  // "127.0.0.1:<port>".
  std::string address() const;
  // The root that signed the server's certificate: a client's only trust.
  const std::string& root_pem() const;

  // A certificate of the same root for another server of the robot (its
  // HTTPS endpoints), valid for the DNS names and for 127.0.0.1.
  struct ServerCertificate {
    std::string cert_pem;
    std::string key_pem;
  };
  ServerCertificate IssueServerCertificate(const std::vector<std::string>& dns_names) const;

  // A new token, valid until the agent clock reaches now + lifetime.
  std::string IssueToken(std::chrono::nanoseconds lifetime = std::chrono::hours(1));
  // Answers every login from now on with STATUS_OK and one new token valid
  // for lifetime, and returns that token.
  std::string AnswerLogin(std::chrono::nanoseconds lifetime = std::chrono::hours(24));
  // Ends every token issued so far.
  void ExpireTokens();

  // Lets service (full name) be reached at authority too (an image service
  // listed in the directory under an authority of its own, say).
  void Host(std::string_view authority, std::string_view service);

  // Scripting, per method path.
  void Answer(std::string_view method, const google::protobuf::MessageLite& response);
  void Answer(std::string_view method, Reply reply);
  void Enqueue(std::string_view method, Reply reply);
  void Handle(std::string_view method, Handler handler);
  void Delay(std::string_view method, std::chrono::nanoseconds delay);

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

  // The robot clock.
  void SetClockSkew(std::chrono::nanoseconds skew);
  std::chrono::nanoseconds clock_skew() const;
  core::WallClock::time_point RobotNow() const;

  class Impl;

 private:
  explicit RobotDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::testing

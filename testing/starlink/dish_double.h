// A stand-in for a dish's local API in tests: the scripted gRPC double
// (testing/grpc-double) serving "/SpaceX.API.Device.Device/Handle" in plain
// text, answering each request by the kind of body it carries.
//
//   auto dish = DishDouble::Start().value();
//   SpaceX::API::Device::Response answer;
//   answer.mutable_dish_get_status()->set_pop_ping_drop_rate(0.1f);
//   dish->Answer(SpaceX::API::Device::Request::kGetStatus, answer);
//   ... dial dish->address() ...
//
// A kind that is not scripted is answered UNIMPLEMENTED; a request that does
// not parse, INVALID_ARGUMENT. server() scripts below the kinds (queued
// answers, delays) and reads the recorded calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "spacex/api/device/device.pb.h"
#include "testing/grpc-double/grpc_double.h"
#include "testing/support/scripted_double.h"

namespace tarvo::testing {

class DishDouble {
 public:
  static constexpr const char* kHandle = "/SpaceX.API.Device.Device/Handle";

  // Listens on host:port (port 0: one the system chooses).
  static Result<std::unique_ptr<DishDouble>> Start(std::string host = "127.0.0.1", int port = 0);

  // Answers every request of this body kind with the response, or the reply.
  void Answer(SpaceX::API::Device::Request::RequestCase kind, const SpaceX::API::Device::Response& response);
  void Answer(SpaceX::API::Device::Request::RequestCase kind, GrpcDouble::Reply reply);

  // The requests received so far, parsed, in arrival order (an empty one for
  // a request that does not parse).
  std::vector<SpaceX::API::Device::Request> Requests() const;

  GrpcDouble& server() { return *server_; }
  std::string address() const { return server_->address(); }
  int port() const { return server_->port(); }

 private:
  DishDouble() = default;
  GrpcDouble::Reply Reply(const GrpcDouble::Call& call);

  // By request kind.
  ScriptedAnswers<int, GrpcDouble::Reply> answers_;
  std::unique_ptr<GrpcDouble> server_;  // last: stopped first
};

}  // namespace tarvo::testing

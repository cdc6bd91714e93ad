/*
 * Plays the dish's gRPC endpoint in tests from scripted answers. Answer files a reply under the
 * number of the request's oneof case; Reply parses an incoming call and looks its answer up by
 * that same number. Requests parses the calls the server kept, as no list is held here.
 */
#include "testing/starlink/dish_double.h"

#include <grpcpp/support/status.h>

#include <fmt/core.h>

#include <utility>

namespace tarvo::testing {

Result<std::unique_ptr<DishDouble>> DishDouble::Start(std::string host, int port) {
  std::unique_ptr<DishDouble> dish(new DishDouble());
  GrpcDouble::Options options;
  options.host = std::move(host);
  options.port = port;
  auto server = GrpcDouble::Start(std::move(options));
  if (!server) {
    return Fail(server.error());
  }
  dish->server_ = std::move(*server);
  // The handler holds a raw pointer: returning the unique_ptr moves ownership, not the object, so
  // the address stays good.
  dish->server_->Handle(kHandle, [dish = dish.get()](const GrpcDouble::Call& call) { return dish->Reply(call); });
  return dish;
}

GrpcDouble::Reply DishDouble::Reply(const GrpcDouble::Call& call) {
  SpaceX::API::Device::Request request;
  if (!call.Request(request)) {
    return GrpcDouble::Reply::Error(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT), "request does not parse");
  }
  // A request with no kind set still parses; its case is 0, which ends in UNIMPLEMENTED unless 0
  // was scripted.
  auto answer = answers_.Take(static_cast<int>(request.request_case()));
  if (!answer) {
    return GrpcDouble::Reply::Error(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                    fmt::format("request kind {} is not scripted", static_cast<int>(request.request_case())));
  }
  return *answer;
}

void DishDouble::Answer(SpaceX::API::Device::Request::RequestCase kind,
                        const SpaceX::API::Device::Response& response) {
  Answer(kind, GrpcDouble::Reply::Of(response));
}

void DishDouble::Answer(SpaceX::API::Device::Request::RequestCase kind, GrpcDouble::Reply reply) {
  answers_.Always(static_cast<int>(kind), std::move(reply));
}

std::vector<SpaceX::API::Device::Request> DishDouble::Requests() const {
  std::vector<SpaceX::API::Device::Request> out;
  for (const GrpcDouble::Call& call : server_->Calls(kHandle)) {
    SpaceX::API::Device::Request& request = out.emplace_back();
    if (!call.Request(request)) {
      // A failed parse can leave some fields filled. The emptied entry stays in the list, so
      // out[i] still matches call i.
      request.Clear();
    }
  }
  return out;
}

}  // namespace tarvo::testing

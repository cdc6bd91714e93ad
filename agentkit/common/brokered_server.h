#pragma once
// One of the agent's brokered services: a gRPC server built without listening
// ports, on the gRPC callback API, for one service object, taken into the
// broker's next connection id. The returned server owns the service, which
// outlives it.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "agentkit/common/broker.h"

namespace tarvo::common {

struct BrokeredServer {
  std::shared_ptr<grpc::Server> server;
  std::uint32_t broker_id = 0;
};

template <class Service>
BrokeredServer ServeOnBroker(std::unique_ptr<Service> service, ConnectionBroker& broker) {
  struct Holder {
    std::unique_ptr<Service> service;
    std::unique_ptr<grpc::Server> server;  // destroyed first
  };
  auto holder = std::make_shared<Holder>();
  holder->service = std::move(service);
  grpc::ServerBuilder builder;
  builder.RegisterService(holder->service.get());
  holder->server = builder.BuildAndStart();
  std::shared_ptr<grpc::Server> server(holder, holder->server.get());
  const std::uint32_t id = broker.NextId();
  broker.AcceptAndServe(id, server);
  return {.server = std::move(server), .broker_id = id};
}

}  // namespace tarvo::common

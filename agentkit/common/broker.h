#pragma once
// The connection broker of the process-plug-in host, as the plug-in protocol
// uses it: the agent takes an id for each of its services, serves the service
// on the brokered connection of that id, and tells the plug-in the id.

#include <cstdint>
#include <memory>

namespace grpc {
class Server;
}  // namespace grpc

namespace tarvo::common {

class ConnectionBroker {
 public:
  virtual ~ConnectionBroker() = default;
  // The id of the next brokered connection.
  virtual std::uint32_t NextId() = 0;
  // Accepts, in a background task, the brokered connection with the id and
  // serves it with server, a gRPC server built without listening ports. The
  // broker keeps the server until the connection ends.
  virtual void AcceptAndServe(std::uint32_t id, std::shared_ptr<grpc::Server> server) = 0;
};

}  // namespace tarvo::common

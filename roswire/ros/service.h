// The service side of a node as its owner sees it: calling the services of
// other nodes and serving services of its own, over TCPROS.
//
//   std::shared_ptr<ros::ServiceClient> client = node->NewServiceClient("/arm/enable", setBoolType);
//   std::unique_ptr<ros::Service> call = setBoolType->NewService();
//   ... fill call->ReqMessage() ...
//   Status done = client->Call(*call);   // call->ResMessage() holds the answer
//
//   auto server = node->NewServiceServer("/enable", setBoolType, [](ros::Service& call) -> Status { ... });
#pragma once

#include <functional>

#include "corelib/core/error.h"

namespace tarvo::ros {

// dynamic_service.h: the call's messages and the service's type.
class Service;
class ServiceType;

// Serves one call: reads the request message and fills the response
// message. A failure's text goes back to the caller as the call's error.
// Runs on the task that spins the node.
using ServiceHandler = std::function<Status(Service&)>;

class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // One whole call on the caller's thread: the master is asked where the
  // service lives, a connection of its own carries the request and the
  // answer, which is decoded into call's response message. Every step is
  // bounded in time; the server's failure text is the error, as sent.
  virtual Status Call(Service& call) = 0;
  // Nothing to end: every call has its own connection.
  virtual void Shutdown() = 0;
};

class ServiceServer {
 public:
  virtual ~ServiceServer() = default;
  // Stops serving, without waiting: the listener closes, the service is
  // withdrawn at the master and calls in progress are dropped. Idempotent.
  virtual void Shutdown() = 0;
};

}  // namespace tarvo::ros

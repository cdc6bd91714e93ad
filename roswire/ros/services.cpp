// The node's service endpoints: clients, and servers by name.

#include "roswire/ros/node_internal.h"

namespace tarvo::ros {

std::shared_ptr<ServiceClient> defaultNode::NewServiceClient(std::string_view service,
                                                             std::shared_ptr<const ServiceType> srvType) {
  return std::make_shared<defaultServiceClient>(log, nameResolver->remap(service), std::move(srvType), masterURI,
                                                qualifiedName, serviceClientLimits);
}

std::shared_ptr<ServiceServer> defaultNode::NewServiceServer(std::string_view service,
                                                             std::shared_ptr<const ServiceType> srvType,
                                                             ServiceHandler handler) {
  core::WriterLock lock(serversMutex);
  const std::string name = nameResolver->remap(service);
  if (const auto it = servers.find(name); it != servers.end()) {
    it->second->Shutdown();
  }
  // The old server's withdrawal goes first, so that it cannot undo the new
  // registration at a master that does not compare the address.
  unregistrations->Await("unregisterService", name);
  ServiceServerEnv env{.nodeID = qualifiedName,
                       .hostname = hostname,
                       .listenIP = listenIP,
                       .xmlrpcURI = xmlrpcURI,
                       .log = log,
                       .loop = tcpros,
                       .jobs = jobs,
                       .unregistrations = unregistrations};
  Result<std::shared_ptr<defaultServiceServer>> server = defaultServiceServer::newDefaultServiceServer(
      std::move(env), *xmlClient, masterURI, name, std::move(srvType), std::move(handler), serviceServerLimits);
  if (!server) {
    return nullptr;
  }
  servers[name] = *server;
  return *server;
}

}  // namespace tarvo::ros

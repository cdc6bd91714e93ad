#pragma once
// The plug-in process's side of the host protocol: the cookie and protocol
// checks, the gRPC server with the host's services (broker, controller,
// standard streams) beside the plug-in's own, the handshake line, and the
// broker through which the plug-in reaches the services the agent announces.
//
//   auto broker = std::make_shared<pluginhost::PluginBroker>();
//   MyComponent component(broker);
//   return pluginhost::Serve({.Services = {server.Service()}}, broker);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace tarvo::pluginhost {

class PluginBroker {
 public:
  // A channel to the service the agent announced under id; waits up to
  // timeout for the announcement.
  Result<std::shared_ptr<grpc::Channel>> Dial(std::uint32_t id, std::chrono::milliseconds timeout);
  // An announcement of the agent's.
  void Announced(std::uint32_t id, std::string network, std::string address);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::pair<std::string, std::string>> announced_;
};

struct ServeConfig {
  // The plug-in's own services, served beside the host's.
  std::vector<grpc::Service*> Services;
  // Whether the standard-stream service is offered.
  bool WithStdio = true;
  // The line printed in place of the handshake's, when set (for tests of
  // refused handshakes).
  std::string HandshakeOverride;
};

// Checks the environment the agent gives (a missing or wrong cookie, or
// protocol versions without ours, end with a message on standard error and
// status 1), serves on a Unix-domain socket of a private directory, prints
// the handshake line and serves until the agent asks to shut down. Returns
// the exit status.
int Serve(ServeConfig config, std::shared_ptr<PluginBroker> broker);

}  // namespace tarvo::pluginhost

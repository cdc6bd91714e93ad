#include "agentkit/common/host/plugin_side.h"

#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "agentkit/common/host/host.h"
#include "corelib/platform/platform.h"
#include "pluginpb/plugin_host.grpc.pb.h"

namespace tarvo::pluginhost {
namespace {

// Reads the agent's announcements until the agent ends the stream.
class BrokerReactor final : public grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo> {
 public:
  explicit BrokerReactor(std::shared_ptr<PluginBroker> broker) : broker_(std::move(broker)) { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    broker_->Announced(in_.service_id(), in_.network(), in_.address());
    StartRead(&in_);
  }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<PluginBroker> broker_;
  plugin::ConnInfo in_;
};

class BrokerService final : public plugin::GRPCBroker::CallbackService {
 public:
  explicit BrokerService(std::shared_ptr<PluginBroker> broker) : broker_(std::move(broker)) {}
  grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* StartStream(grpc::CallbackServerContext*) override {
    return new BrokerReactor(broker_);
  }

 private:
  std::shared_ptr<PluginBroker> broker_;
};

// Sends nothing; ends when the agent cancels or the server shuts down.
class StdioReactor final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  void OnCancel() override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }
};

class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(grpc::CallbackServerContext*,
                                                           const plugin::Empty*) override {
    return new StdioReactor();
  }
};

class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty*,
                                     plugin::Empty*) override {
    {
      const std::lock_guard lock(mu);
      shutdown = true;
    }
    cv.notify_all();
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;
};

std::string EnvOr(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void PluginBroker::Announced(std::uint32_t id, std::string network, std::string address) {
  {
    const std::lock_guard lock(mu_);
    announced_[id] = {std::move(network), std::move(address)};
  }
  cv_.notify_all();
}

Result<std::shared_ptr<grpc::Channel>> PluginBroker::Dial(std::uint32_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return announced_.contains(id); })) {
    return Fail("timeout waiting for connection info");
  }
  const auto& [network, address] = announced_[id];
  return grpc::CreateChannel(network == "unix" ? "unix:" + address : address, grpc::InsecureChannelCredentials());
}

int Serve(ServeConfig config, std::shared_ptr<PluginBroker> broker) {
  if (EnvOr(std::string(kCookieKey).c_str()) != kCookieValue) {
    std::fputs("This binary is a plugin. These are not meant to be executed directly.\n"
               "Please execute the program that consumes these plugins, which will\n"
               "load any plugins automatically\n",
               stderr);
    return 1;
  }
  bool supported = false;
  const std::string versions = EnvOr("PLUGIN_PROTOCOL_VERSIONS");
  for (std::size_t start = 0; start <= versions.size();) {
    const auto comma = versions.find(',', start);
    const auto end = comma == std::string::npos ? versions.size() : comma;
    supported = supported || versions.substr(start, end - start) == std::to_string(kAppProtocolVersion);
    start = end + 1;
  }
  if (!supported) {
    std::fprintf(stderr, "plugin protocol versions %s do not include %d\n", versions.c_str(), kAppProtocolVersion);
    return 1;
  }
  std::string dir = platform::GetTmpPath() + "/plugin-side-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/plugin.sock";
  BrokerService broker_service(broker);
  StdioService stdio;
  ControllerService controller;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&broker_service);
  builder.RegisterService(&controller);
  if (config.WithStdio) {
    builder.RegisterService(&stdio);
  }
  for (auto* service : config.Services) {
    builder.RegisterService(service);
  }
  auto server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "could not serve on %s\n", path.c_str());
    return 1;
  }
  const std::string line = config.HandshakeOverride.empty()
                               ? std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kAppProtocolVersion) +
                                     "|unix|" + path + "|grpc"
                               : config.HandshakeOverride;
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  {
    std::unique_lock lock(controller.mu);
    controller.cv.wait(lock, [&] { return controller.shutdown; });
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace tarvo::pluginhost

#include "internal/components/int/command-gateway/component.h"

#include <memory>
#include <string>
#include <utility>

#include "tusker/server/server.h"

namespace tarvo::kinds::command_gateway {

namespace {

gateway::FrameOptions Misconfigured(gateway::FrameOptions options) {
  options.misconfigured_start = true;
  return options;
}

}  // namespace

C::C(gateway::FrameOptions options)
    : Frame({.kind = kKind, .words = "command gateway", .address_words = "teleop gateway", .web_started = "started web server"},
            Misconfigured(std::move(options))) {}

std::string C::Misconfiguration() const {
  return web_gateway() && web_address().empty() ? "webAddress is empty, but webGateway is enabled" : "";
}

Status C::BuildPieces(const Context& ctx, gateway::Services& services) {
  const gateway::Guard& checked = guard();
  auto admit = [&checked](const grpc::ServerContextBase& call) { return checked.Check(call); };
  // A registration is a robot's own: only its robot token lets it in.
  auto admit_robot = [&checked](const grpc::ServerContextBase& call) { return checked.CheckRobot(call); };
  auto manager = tusker::server::ReceiverManager::Shared(Log);
  services.Register(tusker::server::pb::Command::service_full_name(),
                    std::make_shared<tusker::server::CommandServer>(manager, Log, ctx, admit));
  services.Register(tusker::server::pb::CommandReceiver::service_full_name(),
                    std::make_shared<tusker::server::CommandReceiverServer>(manager, Log, ctx, admit_robot));
  return Ok();
}

}  // namespace tarvo::kinds::command_gateway

#include "internal/components/int/command-gateway/component.h"

#include <memory>
#include <utility>

#include "tusker/server/server.h"

namespace tarvo::kinds::command_gateway {

C::C(gateway::FrameOptions options)
    : Frame({.kind = kKind, .words = "command gateway", .address_words = "teleop gateway"}, std::move(options)) {}

Status C::BuildPieces(const Context& ctx, gateway::Services& services) {
  const gateway::Guard& checked = guard();
  auto admit = [&checked](const grpc::ServerContextBase& call) { return checked.Check(call); };
  auto manager = tusker::server::ReceiverManager::Shared(Log);
  services.Register(tusker::server::pb::Command::service_full_name(),
                    std::make_shared<tusker::server::CommandServer>(manager, Log, ctx, admit));
  services.Register(tusker::server::pb::CommandReceiver::service_full_name(),
                    std::make_shared<tusker::server::CommandReceiverServer>(manager, Log, ctx, admit));
  return Ok();
}

}  // namespace tarvo::kinds::command_gateway

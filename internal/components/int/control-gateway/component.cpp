#include "internal/components/int/control-gateway/component.h"

#include <utility>

namespace tarvo::kinds::control_gateway {

namespace {

gateway::FrameOptions Misconfigured(gateway::FrameOptions options) {
  options.misconfigured_start = true;
  return options;
}

}  // namespace

C::C(gateway::FrameOptions options)
    : Frame({.kind = kKind, .words = "control gateway", .address_words = "teleop gateway", .web_started = "started web server"},
            Misconfigured(std::move(options))) {}

Status C::BuildPieces(const Context& ctx, gateway::Services& services) {
  const gateway::Guard& checked = guard();
  services.Register(quoits::server::pb::RobotControl::service_full_name(),
                    std::make_shared<quoits::server::robotControlServer>(
                        Log, ctx, [&checked](const grpc::ServerContextBase& call) { return checked.Check(call); },
                        [&checked](const grpc::ServerContextBase& call) { return checked.CheckRobot(call); }));
  return Ok();
}

}  // namespace tarvo::kinds::control_gateway

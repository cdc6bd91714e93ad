// The component kind "control-gateway": robots on the site connect to it and
// callers send them control messages through it (quoits.v1.RobotControl),
// on the gateway frame with its token check in front of every call. Every
// start builds a new relay with an empty bridge table.
#pragma once

#include <memory>

#include "internal/shared/gateway/frame.h"
#include "quoits/server/relay.h"

namespace tarvo::kinds::control_gateway {

inline constexpr const char* kKind = "control-gateway";

class C : public gateway::Frame {
 public:
  explicit C(gateway::FrameOptions options = {});

 protected:
  Status BuildPieces(const Context& ctx, gateway::Services& services) override;
};

}  // namespace tarvo::kinds::control_gateway

// The component kind "command-gateway": robots' command receivers register
// with it and callers run commands on them through it (tusker.v1.Command and
// tusker.v1.CommandReceiver), on the gateway frame with its token check in
// front of every call. The receiver table is the process's one, shared by
// every command gateway and kept across their starts and stops.
#pragma once

#include <string>

#include "internal/shared/gateway/frame.h"

namespace tarvo::kinds::command_gateway {

inline constexpr const char* kKind = "command-gateway";

class C : public gateway::Frame {
 public:
  explicit C(gateway::FrameOptions options = {});

  bool IsReceiver() const { return true; }

 protected:
  Status BuildPieces(const Context& ctx, gateway::Services& services) override;
  std::string Misconfiguration() const override;
};

}  // namespace tarvo::kinds::command_gateway

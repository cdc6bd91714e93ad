// The control sender: takes control messages of this robot's components to
// components of other robots of its project, one platform call each
// ("/quoits.v1.RobotControl/ControlRobotCallWithAckStream").
//
// Settings: "name" (the instance name, when a non-empty text) and "address"
// (the platform endpoint; the platform's gRPC address when absent; "failed
// to parse address" when it does not parse).
//
// After Start it serves one endpoint, a URI naming only this robot's
// project. SendWithAck sends the destination's local form, payload and
// metadata with an empty txid, names the target robot by the call metadata
// "r-cs" and "r-p" (the destination's callsign and project), and hands every
// acknowledgement the platform returns within 1 s to the callback, the last
// being the "final" one when it came in time; it returns the stream's error
// when the stream fails, and success otherwise. Before Start there is no
// client, and it refuses.
#pragma once

#include <memory>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::clientkit::control {
class ControlClient;
}  // namespace tarvo::clientkit::control

namespace tarvo::kinds::control_sender {

inline constexpr const char* kKind = "control-sender";

class Sender final : public types::v1::LifecycleComponent,
                     public embedded_types::DefaultPlatformer,
                     public networker::DefaultGRPCNetworker,
                     public types::ControlSender {
 public:
  Sender();
  ~Sender() override;

  std::vector<types::TarvoURI> GetEndpoints() override;
  Status Send(std::shared_ptr<types::ControlMessage> message) override;
  Status SendWithAck(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override;

  // "/" + the instance name.
  std::string ComponentAddress();

 private:
  // Only while stopped.
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  core::Mutex lock_;  // guards what Start writes and SendWithAck reads
  Context ctx_ TARVO_GUARDED_BY(lock_);
  std::shared_ptr<clientkit::control::ControlClient> client_ TARVO_GUARDED_BY(lock_);
  std::vector<types::TarvoURI> endpoints_ TARVO_GUARDED_BY(lock_);
  std::shared_ptr<networker::stats::Handler> statsHandler_;  // OnStart only
};

}  // namespace tarvo::kinds::control_sender

// The control receiver: the agent's end of the platform's robot-control
// stream "/quoits.v1.RobotControl/ConnectRobotWithAckStream".
//
// Settings: "name" (the instance name, when a non-empty text) and "address"
// (the platform endpoint, a host with an optional port or a URL; the
// platform's gRPC address when absent; "failed to parse address" when it
// does not parse).
//
// While started, one run task dials the platform once (plain text towards a
// private IP address, TLS with the system's roots otherwise; the bearer token
// only over TLS) and keeps one stream open at a time: after a back-off
// (100 ms × 2^n with jitter, at most 10 s, reset by every received message)
// and once the robot identity is ready. Each message the platform sends is
// taken within 1 s or dropped; one whose txid is "hb" is a heartbeat, any
// other is parsed (its destination a canonical URI) and handed to the
// registry's inward control router in the run task, with an acknowledgement
// sender bound to the stream: every acknowledgement the handling component
// makes, from any task, goes up this stream (one write at a time, at most
// 1 s each), and fails once the stream is gone. A destination that does not
// parse is answered with one unsuccessful "final" acknowledgement. The
// receiver sends a heartbeat ("hb") every 2 s and gives a stream up after
// 10 s without any message, at the first failed send, or when it ends.
//
// Health goes to the instrumentation as "control/<name>/healthy" whenever it
// changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tarvo::kinds::control_receiver {

inline constexpr const char* kKind = "control-receiver";

class Receiver final : public types::v1::LifecycleComponent,
                       public embedded_types::DefaultPlatformer,
                       public networker::DefaultGRPCNetworker,
                       public embedded_types::DefaultInstrumented {
 public:
  Receiver();
  ~Receiver() override;

  // "/" + the instance name.
  std::string ComponentAddress();
  // How many heartbeat acknowledgements, over every stream so far, have had
  // their write's outcome (written or failed) handled. One that falls due
  // while the one before is still in flight is skipped, so a test that moves
  // the clock by heartbeat periods waits for this count before each next one.
  std::uint64_t HeartbeatsDone() const { return heartbeatsDone_; }

  struct Ops;

 private:
  friend struct Ops;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  Context ctx_;  // the context given to Start, carrying the registry; reset at Stop
  CancelFunc cancelWorking_;
  std::shared_ptr<types::Suppression> suppress_;
  bool streamOk_ = false;  // the run task's only
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<networker::stats::Handler> statsHandler_;
  std::atomic<std::uint64_t> down_{0};  // wire bytes, counted but not published
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> heartbeatsDone_{0};
  std::unique_ptr<Task> run_;  // last
};

}  // namespace tarvo::kinds::control_receiver

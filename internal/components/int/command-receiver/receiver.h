// The command receiver: the agent's end of the platform's command stream
// "/tusker.v1.CommandReceiver/RegisterReceiver".
//
// Settings: "name" (the instance name, when a non-empty text) and "address"
// (the platform endpoint; the platform's gRPC address when absent; "failed
// to parse address" when it does not parse).
//
// While started, one run task dials the platform once (plain text towards a
// private IP address, TLS with the system's roots otherwise; the bearer token
// only over TLS) and keeps one stream open at a time: after a back-off
// (100 ms × 2^n with jitter, at most 10 s, reset by every received message)
// and once the robot identity is ready. Each message is taken within 1 s or
// dropped. A command request is acknowledged RECEIVED at level ALL, refused
// with TIMED_OUT when its deadline has passed (a deadline of 0 always has),
// and otherwise handed to the registry's command executor (Commandable) with
// a response callback bound to the stream: each response the executor
// reports, from any task, is filtered by the request's level and sent on the
// stream it came on (one write at a time, at most 1 s each); once that
// stream is gone responses are dropped. A heartbeat goes up after 2 s without
// any send; a stream is given up after 10 s without any message, at a failed
// send, or at a message of unexpected content.
//
// Health ("commands/<name>/healthy", when it changes) and wire sizes
// ("commands/<name>/wiresizeDown", "/wiresizeUp", every second while a
// stream is open) go to the instrumentation.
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

namespace tarvo::kinds::command_receiver {

inline constexpr const char* kKind = "command-receiver";

class Receiver final : public types::v1::LifecycleComponent,
                       public embedded_types::DefaultPlatformer,
                       public networker::DefaultGRPCNetworker,
                       public embedded_types::DefaultInstrumented {
 public:
  Receiver();
  ~Receiver() override;

  // "/" + the instance name.
  std::string ComponentAddress();

  struct Ops;

 private:
  friend struct Ops;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  CancelFunc cancelWorking_;
  std::shared_ptr<types::Suppression> suppress_;
  bool streamOk_ = false;  // the run task's only
  std::shared_ptr<networker::stats::Handler> statsHandler_;  // made at the first run, kept
  std::atomic<std::uint64_t> wiresizeDownstream_{0};
  std::atomic<std::uint64_t> wiresizeUpstream_{0};
  std::unique_ptr<Task> run_;  // last
};

}  // namespace tarvo::kinds::command_receiver

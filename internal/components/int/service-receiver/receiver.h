// The service receiver: the agent's end of the platform's service-call
// stream "/placemat.v1.ServiceReceiver/RegisterReceiver".
//
// While started, one run task dials the gateway once (plain text towards a
// private IP address, TLS with the system's roots otherwise) and keeps one
// stream open at a time: after a back-off (100 ms × 2^n with jitter, at most
// 10 s, reset by every received message) and once the robot identity is
// ready it opens the stream with the robot's metadata and bearer token,
// reads it on a listener task, sends a heartbeat after 2 s without any send
// and gives the stream up after 10 s without any received message (or at
// the first failed send or unexpected message), then opens the next one.
//
// Calls that arrive on a stream (whole, in chunks, or cancellations) are
// acknowledged at level ALL, routed through the registry's inward service
// router when their endpoint is this robot's, watched for 10 s of silence,
// and answered on the stream they came on, filtered by the caller's response
// level and always ended by one final result. Each routed call has one task
// of the receiver's; it holds its stream's session, so that answers after
// the stream was given up fail cleanly, and when it stops reading the
// component's answer queue it closes it, so that the component's later sends
// fail instead of waiting.
//
// The listener task handles each message itself: a call is handed to its
// component once, and the stream task only learns that a message came.
//
// Every write to a stream goes through one send path: posted in order on
// the stream's session (at most 64 waiting, a sender beyond that waits for
// room), started by the task that sends when nothing else is being written
// and else by the stream queue as soon as the writes before it are done, so
// a call's acknowledgement, return and result wait for no wake-up between
// them; each bounded by 1 s from its post, and a failed write gives the
// stream up.
//
// Health ("services/<name>/healthy", when it changes) and wire sizes
// ("services/<name>/wiresizeDown", "/wiresizeUp", every second) go to the
// instrumentation.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/gate.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::kinds::service_receiver {

inline constexpr const char* kKind = "service-receiver";

// "send timed out waiting for stream": a write took longer than 1 s.
extern const ErrorKind ErrSendTimedOut;

class Receiver final : public types::v1::LifecycleComponent,
                       public embedded_types::DefaultPlatformer,
                       public networker::DefaultGRPCNetworker,
                       public embedded_types::DefaultInstrumented {
 public:
  Receiver();
  ~Receiver() override;

  // "/" + the instance name.
  std::string ComponentAddress();
  std::int64_t ChunkSize() const { return chunkingSize_; }
  // How many calls the receiver holds: being assembled from chunks or
  // running.
  std::size_t Calls();

  // The implementation's operations (receiver.cpp).
  struct Ops;
  struct Session;
  struct Entry;
  struct Served;

 private:
  friend struct Ops;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void StopCalls();

  std::int64_t chunkingSize_ = 0;

  Context ctx_;  // the run's context, carrying the registry; reset at Stop
  CancelFunc cancelWorking_;
  std::shared_ptr<types::Suppression> suppress_;
  bool streamOk_ = false;  // the run task's only

  core::Mutex requestsLock_;
  std::map<std::string, std::shared_ptr<Entry>> requests_ TARVO_GUARDED_BY(requestsLock_);

  std::shared_ptr<networker::stats::Handler> statsHandler_;  // made at the first dial
  std::atomic<std::uint64_t> wiresizeDownstream_{0};
  std::atomic<std::uint64_t> wiresizeUpstream_{0};

  // A served call runs the receiver's code on its component's threads: each
  // such use passes its run's gate, which the stop closes, waiting for the
  // uses under way; closed, it lets none through. Calls keep it shared, so a
  // component answering after the receiver is gone finds it closed.
  using Gate = core::Gate;
  std::shared_ptr<Gate> gate_;  // this run's, made at the start

  // Last: the call tasks and the run task use everything above.
  std::unique_ptr<TaskGroup> calls_;
  std::unique_ptr<Task> run_;
};

}  // namespace tarvo::kinds::service_receiver

// The "file-transfer" component: the agent's side of the platform's cloud
// file service ("/lacework.v1.Lacework/...").
//
// Settings: "name" (the instance name, when a non-empty text) and "address"
// (the service's address, a host with an optional port or a URL; the
// platform's gRPC address when absent; "failed to parse address" when it does
// not parse; a value of another type is ignored).
//
// While started, one run task dials the service once (plain text towards a
// private IP address, TLS otherwise) and keeps the operation stream
// AgentGetOps open, opening it again after a jittered back-off (5 s to 60 s,
// reset by every batch). The run task reads the stream itself and hands each
// batch to its dispatch within 1 s or drops it (batches.h): an open stream
// with nothing to do holds the run task only. Each operation of a batch runs
// in a task of its own that reports its outcome with SendInfo; UPLOAD and DOWNLOAD move the whole
// file over a stream of their own instead, BLOBPUT and BLOBGET between the
// file and an Azure block blob named by a SAS URL, P2PUP and P2PDN between
// the file and an operator's peer over a WebRTC data channel of a session
// signalled through the platform (the deployment's relay servers as ICE
// servers). Every call but ServerReqOp
// carries the robot identity ("r-cs", "r-p", "r-s") and, over TLS, the
// robot's token; no call has a deadline unless stated.
//
// The control topic "serverRequest" asks the service to carry out one
// operation (an OpRequest in JSON) with ServerReqOp.
//
// At most one instance runs: a start waits (up to 30 s, then a recoverable
// failure) for an instance that is stopping, and is refused while another
// instance runs. Stop cancels the run context and joins the run task and
// every operation task (their waits, reads and streams end with it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"
#include "lacework/lacework.grpc.pb.h"
#include "lacework/transfer.h"

namespace tarvo::kinds::file_transfer {

inline constexpr const char* kKind = "file-transfer";

namespace v1 = ::lacework::v1;

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultPlatformer,
                public embedded_types::DefaultControllable,
                public networker::DefaultGRPCNetworker {
 public:
  C();
  ~C() override;

  // What the operation handlers use.
  // A call context with the robot identity and the robot's token: the run
  // context's cancellation, no deadline unless given.
  std::unique_ptr<grpc::ClientContext> getContext(std::chrono::milliseconds deadline = {});
  // Reports a result batch with SendInfo, limited to 1 s; logs a failure
  // ("grpc call SendInfo failed") and returns it.
  Status sendInfo(const v1::OpRequest& request, const v1::OpResults& results);
  // SendInfo as a one-result batch, without the 1 s limit.
  Status sendInfoUnlimited(const v1::OpRequest& request, const v1::OpResults& results);
  // Reports {request, errno, NONE, message} without the identity metadata,
  // limited to 1 s; a failure is logged only.
  void sendResponse(const v1::OpRequest& request, v1::Errno err, const std::string& message);

  lacework::FileSystem& fs() { return *fs_; }
  const Context& runContext() const { return runCtx_; }
  std::shared_ptr<v1::Lacework::StubInterface> client();

  // The operation tasks run here; the run context is theirs.
  void Spawn(std::function<void(const Context&)> fn);

  // Replaces the operating system's files (tests).
  void SetFileSystem(std::shared_ptr<lacework::FileSystem> fs) { fs_ = std::move(fs); }

  struct Ops;

 private:
  friend struct Ops;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Claims the one place of a file transfer instance, waiting for one that is
  // handing it over; a refusal leaves the component stopped.
  Status PrepareStart(const Context& ctx) override;
  // Gives the place back when the lifecycle then refuses the start.
  void StartRefused() override;
  // Started is reported by the run, once its stream is open.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  // Gives the place back once stopped.
  void AfterStop() override;

  std::shared_ptr<lacework::FileSystem> fs_;
  Context runCtx_;
  CancelFunc runCancel_;
  core::Mutex clientMu_;
  std::shared_ptr<grpc::Channel> channel_ TARVO_GUARDED_BY(clientMu_);
  std::shared_ptr<v1::Lacework::StubInterface> client_ TARVO_GUARDED_BY(clientMu_);
  std::shared_ptr<networker::stats::Handler> statsHandler_;
  std::atomic<std::uint64_t> down_{0};
  std::atomic<std::uint64_t> up_{0};
  std::unique_ptr<TaskGroup> ops_;  // the operation tasks
  std::unique_ptr<Task> run_;       // last: joined first
};

}  // namespace tarvo::kinds::file_transfer

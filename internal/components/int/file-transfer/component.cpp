#include "internal/components/int/file-transfer/component.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <utility>

#include "corelib-shared/v2/types/component.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/file-transfer/batches.h"
#include "internal/components/int/file-transfer/ops.h"
#include "internal/shared/service-stream/link_settings.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/service-stream/stream.h"
#include "lacework/json.h"

namespace tarvo::kinds::file_transfer {

using namespace std::chrono_literals;

namespace {

constexpr auto kBackoffMin = 5s;
constexpr auto kBackoffMax = 60s;
constexpr auto kHandOver = 1s;
constexpr auto kReportLimit = 1s;

// How long a start waits for a previous instance that is stopping (its
// operation tasks ending) to hand over; after that the start fails with a
// recoverable error, so that it is tried again after the cooldown.
constexpr auto kHandOverWait = 30s;

// The running instance and the context it was started with;
// singleton_stopping: it has begun to stop. A release is announced on
// singleton_released.
core::Mutex singleton_mu;
std::condition_variable_any singleton_released;
C* singleton TARVO_GUARDED_BY(singleton_mu) = nullptr;
Context singleton_ctx TARVO_GUARDED_BY(singleton_mu);
bool singleton_stopping TARVO_GUARDED_BY(singleton_mu) = false;

// The running instance is on its way out: stopping, or its run has ended and
// its stop is about to begin (singleton_mu held).
bool HandingOverLocked() TARVO_REQUIRES(singleton_mu) { return singleton_stopping || singleton_ctx.done(); }

// Frees the place if it is held by c (singleton_mu held).
void ReleaseSingletonLocked(const C* c) TARVO_REQUIRES(singleton_mu) {
  if (singleton == c) {
    singleton = nullptr;
    singleton_ctx = Context::Background();
    singleton_stopping = false;
    singleton_released.notify_all();
  }
}

// Cancels a call when ctx ends.
CancelCallback CancelWith(const Context& ctx, grpc::ClientContext& call) {
  return ctx.on_cancel([&call] { call.TryCancel(); });
}

}  // namespace

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting file transfer client...", "", "stopping file transfer client...",
                                    "stopped file transfer client")),
      fs_(std::make_shared<lacework::OSFileSystem>()) {}

C::~C() {
  if (run_ != nullptr) {
    run_->stop();
  }
  if (ops_ != nullptr) {
    ops_->stop();
  }
  const core::MutexLock lock(singleton_mu);
  ReleaseSingletonLocked(this);
}

std::shared_ptr<v1::Lacework::StubInterface> C::client() {
  const core::MutexLock lock(clientMu_);
  return client_;
}

void C::Spawn(std::function<void(const Context&)> fn) {
  if (ops_ != nullptr) {
    ops_->spawn(std::move(fn));
  }
}

std::unique_ptr<grpc::ClientContext> C::getContext(std::chrono::milliseconds deadline) {
  auto call = std::make_unique<grpc::ClientContext>();
  call->AddMetadata("r-cs", GetCallsign());
  call->AddMetadata("r-p", GetProjectID());
  call->AddMetadata("r-s", GetSubsystem());
  for (auto& creds : GetAuthCallOpts()) {
    call->set_credentials(creds);
  }
  if (deadline.count() > 0) {
    call->set_deadline(std::chrono::system_clock::now() + deadline);
  }
  return call;
}

namespace {

Status ReportResults(C& c, grpc::ClientContext& call, const v1::OpRequest& request, const v1::OpResults& results) {
  auto stub = c.client();
  if (stub == nullptr) {
    return Fail("not connected");
  }
  auto hook = CancelWith(c.runContext(), call);
  v1::Zip reply;
  const grpc::Status status = stub->SendInfo(&call, results, &reply);
  if (!status.ok()) {
    Error err(fmt::format("rpc error: code = {} desc = {}", networker::CodeName(status.error_code()),
                          status.error_message()));
    c.HandleGRPCErrorCommon(&status);
    c.Log.error("grpc call SendInfo failed", {{"op", static_cast<int>(request.opcode())}, {"err", err}});
    return Fail(std::move(err));
  }
  return Ok();
}

}  // namespace

Status C::sendInfo(const v1::OpRequest& request, const v1::OpResults& results) {
  auto call = getContext(std::chrono::duration_cast<std::chrono::milliseconds>(kReportLimit));
  return ReportResults(*this, *call, request, results);
}

Status C::sendInfoUnlimited(const v1::OpRequest& request, const v1::OpResults& results) {
  auto call = getContext();
  return ReportResults(*this, *call, request, results);
}

void C::sendResponse(const v1::OpRequest& request, v1::Errno err, const std::string& message) {
  grpc::ClientContext call;
  for (auto& creds : GetAuthCallOpts()) {
    call.set_credentials(creds);
  }
  call.set_deadline(std::chrono::system_clock::now() + kReportLimit);
  v1::OpResults results;
  auto* result = results.add_results();
  *result->mutable_request() = request;
  result->set_err(err);
  result->mutable_result()->set_type(v1::ResourceData::NONE);
  result->set_msg(message);
  (void)ReportResults(*this, call, request, results);
}

// The run task and the control handler.
struct C::Ops {
  // Reads batches off the stream until it ends; hands each to the dispatch
  // within 1 s or drops it, and resets the back-off for every batch taken.
  static void blockingReceive(C& c, grpc::ClientReaderInterface<v1::OpRequests>& stream, BatchDispatch& dispatch,
                              core::Backoff& backoff) {
    v1::OpRequests batch;
    while (stream.Read(&batch)) {
      if (dispatch.HandOver(std::move(batch), kHandOver)) {
        backoff.Reset();
      } else if (c.runCtx_.done()) {
        break;
      }
      batch.Clear();
    }
    const grpc::Status status = stream.Finish();
    if (!status.ok() && !c.runCtx_.done()) {
      c.HandleGRPCErrorCommon(&status);
      c.Log.error("gRPC error on file-transfer config stream",
                  {{"err", Error(fmt::format("rpc error: code = {} desc = {}",
                                             networker::CodeName(status.error_code()), status.error_message()))}});
    }
    c.Log.trace("rx thread done");
  }

  static void performOperation(C& c, const v1::OpRequest& request) {
    using Handler = void (*)(C&, const Context&, const v1::OpRequest&);
    Handler handler = nullptr;
    switch (request.opcode()) {
      case v1::NOP:
        return;
      case v1::INFO:
        handler = &OpHandlers::opINFO;
        break;
      case v1::UPLOAD:
        handler = &OpHandlers::opUPLOAD;
        break;
      case v1::DOWNLOAD:
        handler = &OpHandlers::opDOWNLOAD;
        break;
      case v1::DELETE:
        handler = &OpHandlers::opDELETE;
        break;
      case v1::MKDIR:
        handler = &OpHandlers::opMKDIR;
        break;
      case v1::READFILE:
        handler = &OpHandlers::opREADFILE;
        break;
      case v1::WAITFOR:
        handler = &OpHandlers::opWAITFOR;
        break;
      case v1::WRITEFILE:
        handler = &OpHandlers::opWRITEFILE;
        break;
      case v1::MV:
        handler = &OpHandlers::opMV;
        break;
      case v1::CHMOD:
        handler = &OpHandlers::opCHMOD;
        break;
      case v1::P2PUP:
        handler = &OpHandlers::opP2PUP;
        break;
      case v1::P2PDN:
        handler = &OpHandlers::opP2PDN;
        break;
      case v1::BLOBPUT:
        handler = &OpHandlers::opBLOBUP;
        break;
      case v1::BLOBGET:
        handler = &OpHandlers::opBLOBDN;
        break;
      default:
        logging::Root().error("unrecognised opcode", {{"op", static_cast<int>(request.opcode())}});
        c.sendResponse(request, v1::ERR_NOTIMPLEMENTED, "unrecognised opcode");
        return;
    }
    c.Spawn([&c, handler, request](const Context& ctx) { handler(c, ctx, request); });
  }

  static void dispatchBatch(C& c, const v1::OpRequests& batch) {
    for (const auto& request : batch.requests()) {
      if (request.opcode() != v1::NOP) {
        c.Log.info("handling file operation...",
                   {{"op", static_cast<int>(request.opcode())}, {"path", request.path()}});
      }
      performOperation(c, request);
    }
  }

  // One operation stream, from its opening to its end; true when it ended
  // by itself (not with the run context). The run task reads the stream
  // itself; each batch is dispatched on a task of its own while there is
  // one, and every batch of the stream has been dispatched when it returns.
  static bool receiveOnce(C& c, core::Backoff& backoff) {
    auto call = c.getContext();
    auto hook = CancelWith(c.runCtx_, *call);
    auto stream = c.client()->AgentGetOps(call.get(), v1::Zip());
    if (stream == nullptr) {
      c.Log.error("failed to open file-transfer config stream", {{"err", Error("no stream")}});
      return false;
    }
    c.Log.info("started new op rx stream");
    BatchDispatch dispatch(c.runCtx_, [&c](const v1::OpRequests& batch) { dispatchBatch(c, batch); });
    blockingReceive(c, *stream, dispatch, backoff);
    dispatch.Finish();
    return !c.runCtx_.done();
  }

  static void run(C& c) {
    c.Log.debug("worker thread started");
    auto channel = service_stream::DialWatched(c.runCtx_, c.Address().Host, {.noAddress = "no address to dial"}, c.Log,
                                               c, c.statsHandler_, c.down_, c.up_);
    if (!channel) {
      c.Log.error("couldn't connect", {{"err", channel.error()}});
      c.SetState(types::v1::ComponentFailed);
      c.Log.debug("worker thread ended");
      return;
    }
    {
      const core::MutexLock lock(c.clientMu_);
      c.channel_ = *channel;
      c.client_ = v1::Lacework::NewStub(c.channel_);
    }
    c.SetState(types::v1::ComponentStarted);
    // The first stream opens at once; after a stream that ended by itself
    // the wait before the next is said.
    bool ended = false;
    service_stream::RunRedial(c.runCtx_, service_stream::IdentityWait{}, c.Log,
                              {.backoffMin = kBackoffMin,
                               .backoffMax = kBackoffMax,
                               .backoffFirst = false,
                               .waiting =
                                   [&](core::Backoff::Duration wait) {
                                     if (std::exchange(ended, false)) {
                                       c.Log.warn("filetransfer config stream EOF; redialing after backoff...",
                                                  {{"backoff", duration::Format(wait)}});
                                     }
                                   },
                               .attempt = [&](core::Backoff& backoff) { ended = receiveOnce(c, backoff); }});
    c.Log.debug("worker thread ended");
  }

  static embedded_types::ControllableResult cbHandleControlServerRequest(C& c,
                                                                         const types::ControlMessage& message) {
    c.Log.debug("handling downstream control with ack");
    auto final_ack = [](bool success, std::string text) {
      return std::make_shared<types::ControlAck>(
          types::ControlAck{.TxID = "", .Message = std::move(text), .Success = success, .Stage = "final"});
    };
    auto request = lacework::OpRequestFromJSON(message.Payload());
    if (!request) {
      c.Log.error("could not unmarshal OpRequest payload", {{"err", request.error()}, {"payload", message.Payload()}});
      const std::string text = "could not unmarshal OpRequest payload: " + request.error().what();
      return {final_ack(false, text), Error(text)};
    }
    auto stub = c.client();
    if (stub == nullptr) {
      const std::string text = "cannot queue requests; not connected";
      return {final_ack(false, text), Error(text)};
    }
    c.Log.info("requesting Lacework server operation...", {{"request", lacework::ToJSON(*request)}});
    v1::OpRequests requests;
    *requests.add_requests() = *request;
    v1::OpResults results;
    grpc::ClientContext call;  // no identity, no token, no deadline
    auto hook = CancelWith(c.runCtx_, call);
    const grpc::Status status = stub->ServerReqOp(&call, requests, &results);
    if (!status.ok()) {
      Error err(fmt::format("rpc error: code = {} desc = {}", networker::CodeName(status.error_code()),
                            status.error_message()));
      c.Log.error("call ServerReqOp failed", {{"err", err}});
      const std::string text = "call ServerReqOp failed: " + err.what();
      return {final_ack(false, text), Error(text)};
    }
    if (results.results_size() == 0) {
      const std::string text = "ServerReqOp returned no result";
      return {final_ack(false, text), Error(text)};
    }
    v1::OpResult first = results.results(0);
    if (first.result().type() == v1::ResourceData::SAS) {
      first.mutable_result()->clear_data();  // a signature stays out of the log
    }
    c.Log.info("called ServerReqOp with result", {{"result", lacework::ToJSON(first)}});
    return {final_ack(first.err() == v1::OK, lacework::ErrnoText(first.err())), std::nullopt};
  }
};

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  return service_stream::ApplyLinkSettings(config, *this, *this);
}

Status C::PrepareStart(const Context& ctx) {
  {
    core::UniqueLock lock(singleton_mu);
    // A previous instance that is stopping (after a settings change, say)
    // frees the place once its operations have ended: waited for, so that
    // its successor does not fail for good.
    lock.WaitFor(singleton_released, ctx.stop_token(), kHandOverWait, [&]() TARVO_REQUIRES(singleton_mu) {
      return singleton == nullptr || singleton == this || !HandingOverLocked();
    });
    if (singleton != nullptr && singleton != this) {
      SetState(types::v1::ComponentStopped);
      Error refused("only one instance of file transfer component allowed");
      if (HandingOverLocked()) {
        return Fail(types::NewRecoverableError(refused));
      }
      return Fail(std::move(refused));
    }
    // Claimed with the check, so that two instances starting together
    // cannot both find the place free.
    singleton = this;
    singleton_ctx = ctx;
    singleton_stopping = false;
  }
  return Ok();
}

void C::StartRefused() {
  const core::MutexLock lock(singleton_mu);
  ReleaseSingletonLocked(this);
}

Status C::OnStart(const Context& ctx) {
  // Transfers that a killed agent left unfinished leave their temporaries.
  if (auto* os = dynamic_cast<lacework::OSFileSystem*>(fs_.get()); os != nullptr) {
    for (const auto& removed : os->RemoveStaleTemporaries()) {
      Log.info("removed a stale transfer temporary file", {{"path", removed}});
    }
  }
  SetControlHandler("serverRequest", [this](std::shared_ptr<types::ControlMessage> message) {
    return Ops::cbHandleControlServerRequest(*this, *message);
  });
  auto [run_ctx, cancel] = WithCancel(ctx);
  runCtx_ = run_ctx;
  runCancel_ = cancel;
  ops_ = std::make_unique<TaskGroup>(runCtx_);
  run_ = std::make_unique<Task>(runCtx_, "file-transfer", [this](const Context&) { Ops::run(*this); });
  return Ok();
}

void C::OnStop() {
  {
    const core::MutexLock lock(singleton_mu);
    if (singleton == this) {
      singleton_stopping = true;
      singleton_released.notify_all();
    }
  }
  ClearControlHandlers();
  runCancel_();
  if (run_ != nullptr) {
    run_->stop();
  }
  // The operations end with the run context: their waits and streams wake.
  if (ops_ != nullptr) {
    ops_->stop();
  }
}

void C::AfterStop() {
  const core::MutexLock lock(singleton_mu);
  ReleaseSingletonLocked(this);
}

}  // namespace tarvo::kinds::file_transfer

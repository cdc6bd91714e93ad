/*
 * Runs the robot's spot check and camera calibration as services. A call is counted, tied to the
 * client's own context, and then sends a start command and polls for feedback on a ticker until
 * the routine finishes, fails or is cancelled. A cancelled poll sends a stop command under a fresh
 * context before it returns. WaitForChecksCancellation refuses new calls, cancels the running ones
 * and waits a limited time for the count to reach zero; the counter and the refusal flag share one
 * mutex so that neither side can miss the other.
 */
#include "internal/spot/client/spotcheck/spotcheck_client.h"

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <grpcpp/channel.h>

#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/spot/spot_check.grpc.pb.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

namespace sp = bosdyn::api::spot;

// Returned when the robot reports that it is waiting for a command before the poll has seen the
// check in progress.
const ErrorKind ErrNoSpotCheckCommandFeedback("no spot check command feedback found");

// Takes a fraction from 0 to 1 and gives a percentage. The float 0.425 widens to about
// 0.425000012; times 10000 and rounded it is 4250, and the text is "42.5" instead of a long tail
// of digits.
std::string SpotCheckProgressText(float fraction) {
  // Rounded in hundredths of a percent; fmt writes a double in the shortest
  // form that reads back ("42.5", "100").
  const double hundredths = std::round(static_cast<double>(fraction) * 100 * 100);
  return fmt::format("{}", hundredths / 100);
}

namespace {

using Stub = sp::SpotCheckService::Stub;

// The texts of one routine.
struct Routine {
  std::string_view service;
  std::string_view starting;
  std::string_view failure;
};

// These two objects are identified by address: Serve compares pointers to choose the routine, and
// the handlers keep references to them. They therefore need static storage and must not be passed
// by value.
constexpr Routine kSpotCheckRoutine{kSpotCheckService, "running spot check...", "error running spot check"};
constexpr Routine kCalibrationRoutine{kCalibrateCamerasService, "running camera calibration...",
                                      "error calibrating cameras"};

class DefaultSpotCheckClient final : public ClientBase<SpotCheckClient> {
 public:
  // The lease client is kept as a bare pointer and is used even while a cancelled call stops its
  // routine, so it must outlive this client and its calls.
  DefaultSpotCheckClient(LeaseClient* lease, DialFunc dial, logging::Logger log)
      : ClientBase(std::move(dial)), lease_(std::move(lease)), log_(std::move(log)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    main_ctx_ = ctx;
    main_ctx_cancel_ = cancel;
  }

  // The checks under way are cancelled first, as the client's end asks of
  // them; then their calls end before anything they use goes.
  ~DefaultSpotCheckClient() override {
    // Cancelling first lets polls that are waiting for a tick return; without it they would go on
    // until the robot ended the routine.
    main_ctx_cancel_();
    weak_.Invalidate();
  }

  Status Dial() override {
    log_.debug("dialing spot check service client...");
    // The connection is obtained before the lock is taken, so calls are not held up by dialing. If
    // it fails, the stub from an earlier dial stays in place.
    auto connection = Connection(spotapi::AuthorityOf(sp::SpotCheckService::service_full_name()));
    if (!connection) {
      return Fail(std::move(connection.error()));
    }
    // Declared outside the locked block so that the old stub is destroyed after the lock has been
    // released.
    std::unique_ptr<Stub> replaced;
    {
      core::WriterLock held(spot_check_client_lock_);
      replaced = std::exchange(spot_check_client_, sp::SpotCheckService::NewStub(*connection));
    }
    log_.debug("successfully dialed spot check service client");
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

  void OfferServices(integration::Face& face) override {
    for (const Routine* routine : {&kSpotCheckRoutine, &kCalibrationRoutine}) {
      // Both services take and return an empty document by declaration; what tells them apart is
      // the routine bound into the handler.
      OfferService(face, this, routine->service, EmptyRequestDocument(), EmptyResponseDocument(), Handler(*routine));
    }
  }

  Result<sp::SpotCheckFeedbackResponse> SpotCheck(const Context& ctx,
                                                  servicehelpers::ServiceResponseHelper& helper) override {
    log_.info("running spot check...");
    // A sublease is taken for each command, so the later stop command does not reuse the one moved
    // into the start command.
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    sp::SpotCheckCommandRequest command;
    *command.mutable_lease() = std::move(*sublease);
    command.set_command(sp::SpotCheckCommandRequest::COMMAND_START);
    auto started = Rpc(ctx, &Stub::SpotCheckCommand, std::move(command));
    if (!started) {
      log_.error("error running spot check command", {{"err", started.error()}, {"response", ""}});
      return Fail(std::move(started.error()));
    }
    log_.debug("successfully sent spot check request", {{"response", TextForm(*started)}});
    // The start command's reply says nothing about the outcome, so the result of the whole check
    // comes from the poll.
    return PollSpotCheckFeedback(ctx, helper);
  }

  // Follows the same steps as SpotCheck, but the poll yields just a status because there is no
  // response to hand on.
  Status CalibrateCameras(const Context& ctx, servicehelpers::ServiceResponseHelper& helper) override {
    log_.info("running camera calibration...");
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    sp::CameraCalibrationCommandRequest command;
    *command.mutable_lease() = std::move(*sublease);
    command.set_command(sp::CameraCalibrationCommandRequest::COMMAND_START);
    auto started = Rpc(ctx, &Stub::CameraCalibrationCommand, std::move(command));
    if (!started) {
      log_.error("error running camera calibration", {{"err", started.error()}, {"response", ""}});
      return Fail(std::move(started.error()));
    }
    log_.debug("successfully sent camera calibration request", {{"response", TextForm(*started)}});
    return PollCameraCalibrationFeedback(ctx, helper);
  }

  // Ends this client's service for good: cancelling_ is never cleared, so calls that arrive later
  // are answered with an error.
  void WaitForChecksCancellation() override {
    log_.debug("waiting for spot checks cancellation...");
    auto [limit, cancel] = WithTimeout(Context::Background(), kStopSpotCheckTimeout);
    {
      core::MutexLock held(mu_);
      // From here on no call is counted: a new one is answered cancelled.
      cancelling_ = true;
      // With no call running, no Counted is left to close the channel, so it has to be closed here
      // or the wait would run into its limit.
      if (running_ == 0) {
        all_ended_->close();
      }
    }
    // Comes after the flag is set. In the other order a call could still be counted after the
    // cancellation had begun.
    main_ctx_cancel_();
    // Nothing is ever sent: the last call to end closes the channel.
    (void)all_ended_->receive(limit);
    // The receive returns both when the channel closes and when the limit runs out; asking whether
    // it is closed tells the two apart.
    const bool ended = all_ended_->closed();
    cancel();
    if (ended) {
      log_.info("successfully completed waiting for spot checks cancellation");
    } else {
      log_.error("timed out waiting for running spot checks cancellation");
    }
  }

 private:
  // A call counted among the running ones from the handler's start to its
  // return; the last to end once the cancellation has begun signals the
  // wait.
  class Counted {
   public:
    // Does not add to the count, because Enter has already done so. Create one only after Enter
    // has returned true, or the count would drop below the number of running calls.
    explicit Counted(DefaultSpotCheckClient& client) : client_(client) {}
    ~Counted() {
      core::MutexLock held(client_.mu_);
      // The decrement and the look at cancelling_ happen under one lock. Either this call sees the
      // flag and closes the channel, or the waiter later sees a count of zero and closes it
      // itself.
      if (--client_.running_ == 0 && client_.cancelling_) {
        client_.all_ended_->close();
      }
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

   private:
    DefaultSpotCheckClient& client_;
  };

  // Counts a new call, unless the cancellation has begun.
  bool Enter() {
    // Testing the flag and counting the call in one locked step leaves no gap in which the waiter
    // could see zero while a call is about to start.
    core::MutexLock held(mu_);
    if (cancelling_) {
      return false;
    }
    ++running_;
    return true;
  }

  // The request and response types are deduced from the stub method, so one helper serves the
  // command and feedback calls of both routines.
  template <class Request, class Response>
  Result<Response> Rpc(const Context& ctx, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                       Request request) {
    // Held in a local shared pointer because the call below gets just the bare pointer, which has
    // to stay valid until it returns.
    const std::shared_ptr<RedialClient> redial = Redial();
    return CallUnary(ctx, spot_check_client_lock_, spot_check_client_, method, std::move(request), redial.get());
  }

  types::CallableHandler Handler(const Routine& routine) {
    // The handler holds a weak handle instead of the client, so a service that is still offered
    // does not keep the client alive. Once the client is gone, the handler answers with the text
    // below.
    return CallHandler(
        weak_.GetWeak(),
        [&routine](DefaultSpotCheckClient& self, const integration::ServiceCall& call) { self.Serve(routine, call); },
        "spot check client is gone");
  }

  // Wraps one call from admission to its final report. The routine runs under a child of the
  // call's context, so it ends when either the caller or the client cancels.
  void Serve(const Routine& routine, const integration::ServiceCall& call) {
    auto [call_ctx, cancel_call] = WithCancel(call.Ctx());
    if (!Enter()) {
      // The client has been cancelled for good: nothing is sent to the robot.
      cancel_call();
      // The child context was cancelled on the line above so that its status has an error to wrap.
      // The reporter is made without that context, as it has already ended.
      auto helper = call.Reporter();
      helper->ReportError(call_ctx.status().error().wrap(std::string(routine.failure)));
      return;
    }
    // Declared before the watch and the reporter, so it is destroyed after them. The count thus
    // falls once the result has been reported and nothing of this call still uses the client.
    const Counted counted(*this);
    // The end of the client's context cancels the call (at once when it has
    // already ended); the watch goes when the handler returns.
    const core::CancelCallback watch = main_ctx_.on_cancel([cancel_call] { cancel_call(); });
    auto helper = call.Reporter(call_ctx);
    helper->SetProgressMessage(std::string(routine.starting));
    if (&routine == &kSpotCheckRoutine) {
      auto feedback = SpotCheck(call_ctx, *helper);
      // Progress is stopped before the result or error is reported, in both branches, so that the
      // final report comes last.
      helper->StopProgress();
      if (!feedback) {
        helper->ReportError(std::move(feedback.error()).wrap(std::string(routine.failure)));
      } else if (auto encoded = MarshalJSON(*feedback); !encoded) {
        helper->ReportError(std::move(encoded.error()).wrap("failed to marshal response into JSON"));
      } else {
        helper->ReportResult(std::move(*encoded));
      }
    } else {
      auto calibrated = CalibrateCameras(call_ctx, *helper);
      helper->StopProgress();
      if (!calibrated) {
        helper->ReportError(std::move(calibrated.error()).wrap(std::string(routine.failure)));
      } else {
        helper->ReportResult("");
      }
    }
    cancel_call();
  }

  // Ticks of the feedback period; a tick that falls due while a poll runs
  // late is dropped, not queued.
  struct Ticks {
    // Must stay ahead of the ticker: members are destroyed in reverse order, so the channel
    // outlives the callback that sends into it. One slot is enough; while it is full, try_send
    // drops the tick.
    core::Channel<bool> ticks{1};
    core::Ticker ticker{kSpotCheckFeedbackInterval, [this] { (void)ticks.try_send(true); }};
  };

  Result<sp::SpotCheckFeedbackResponse> PollSpotCheckFeedback(const Context& ctx,
                                                              servicehelpers::ServiceResponseHelper& helper) {
    Ticks ticks;
    // Tells two meanings of the waiting state apart. Waiting in the first feedback means that the
    // command did not take hold; waiting after a progress report means that the check ran and the
    // robot has gone back to idle.
    bool reported = false;
    for (;;) {
      // Waits for a tick before the first request too, so the robot has one period to take up the
      // command. Receiving fails when ctx ends, which leads to the stop command.
      if (!ticks.ticks.receive(ctx)) {
        return Aborted(ctx, &DefaultSpotCheckClient::StopSpotCheck, "error stopping spot check with new ctx");
      }
      auto feedback = Rpc(ctx, &Stub::SpotCheckFeedback, sp::SpotCheckFeedbackRequest());
      if (!feedback) {
        if (ctx.done()) {
          // Cancelled while the robot was asked: the routine runs on.
          return Aborted(ctx, &DefaultSpotCheckClient::StopSpotCheck, "error stopping spot check with new ctx");
        }
        log_.error("error getting spot check feedback", {{"err", feedback.error()}, {"response", ""}});
        return Fail(std::move(feedback.error()));
      }
      log_.trace("spot check feedback received", {{"response", TextForm(*feedback)}});
      const auto state = feedback->state();
      if (state == sp::SpotCheckFeedbackResponse::STATE_WAITING_FOR_COMMAND && !reported) {
        log_.error(ErrNoSpotCheckCommandFeedback.name());
        return Fail(ErrNoSpotCheckCommandFeedback);
      }
      // Waiting counts as success here because the check above has already turned away the case
      // without earlier progress. For example, a running state and then waiting returns the last
      // feedback as the result.
      if (state == sp::SpotCheckFeedbackResponse::STATE_FINISHED ||
          state == sp::SpotCheckFeedbackResponse::STATE_WAITING_FOR_COMMAND) {
        log_.info("successfully completed spot check", {{"response", TextForm(*feedback)}});
        return std::move(*feedback);
      }
      // The routine has ended by itself with an error, so the state and the robot's error name go
      // into the message and no stop command is sent.
      if (state == sp::SpotCheckFeedbackResponse::STATE_ERROR) {
        Error failed(fmt::format("error status returned: {}, with error message: {}",
                                 EnumText(sp::SpotCheckFeedbackResponse::State_descriptor(), state),
                                 EnumText(sp::SpotCheckFeedbackResponse::Error_descriptor(), feedback->error())));
        log_.error(failed.what());
        return Fail(std::move(failed));
      }
      // Any state not handled above counts as progress. A fraction of 0.425 is shown as "progress:
      // 42.5%".
      helper.SetProgressMessage(fmt::format("spot check state: {}; progress: {}%",
                                            EnumText(sp::SpotCheckFeedbackResponse::State_descriptor(), state),
                                            SpotCheckProgressText(feedback->progress())));
      reported = true;
    }
  }

  // Needs no flag like that of the spot check poll: the status alone decides. Processing goes on,
  // success ends the call, and every other status is a failure, including values that this code
  // does not know.
  Status PollCameraCalibrationFeedback(const Context& ctx, servicehelpers::ServiceResponseHelper& helper) {
    Ticks ticks;
    for (;;) {
      if (!ticks.ticks.receive(ctx)) {
        return Aborted(ctx, &DefaultSpotCheckClient::StopCameraCalibration,
                       "error stopping camera calibration with new ctx");
      }
      auto feedback = Rpc(ctx, &Stub::CameraCalibrationFeedback, sp::CameraCalibrationFeedbackRequest());
      if (!feedback) {
        // A failed request may simply be the effect of the cancellation. Looking at ctx first
        // keeps it from being logged as a feedback error and makes sure that the calibration is
        // stopped.
        if (ctx.done()) {
          return Aborted(ctx, &DefaultSpotCheckClient::StopCameraCalibration,
                         "error stopping camera calibration with new ctx");
        }
        log_.error("error getting camera calibration feedback", {{"err", feedback.error()}, {"response", ""}});
        return Fail(std::move(feedback.error()));
      }
      const auto status = feedback->status();
      const std::string name = EnumText(sp::CameraCalibrationFeedbackResponse::Status_descriptor(), status);
      if (status == sp::CameraCalibrationFeedbackResponse::STATUS_PROCESSING) {
        log_.trace("camera calibration in progress", {{"response", TextForm(*feedback)}});
        helper.SetProgressMessage(fmt::format("camera calibration state: {}; progress: {}%", name,
                                              SpotCheckProgressText(feedback->progress())));
        continue;
      }
      if (status == sp::CameraCalibrationFeedbackResponse::STATUS_SUCCESS) {
        log_.info("successfully completed camera calibration", {{"response", TextForm(*feedback)}});
        return Ok();
      }
      Error failed(fmt::format("error status returned: {}", name));
      log_.error(failed.what(), {{"response", TextForm(*feedback)}});
      return Fail(std::move(failed));
    }
  }

  // The end of a cancelled poll: the routine is stopped on the robot under a
  // context of its own, and the call ends with its context's error.
  std::unexpected<Error> Aborted(const Context& ctx, Status (DefaultSpotCheckClient::*stop)(const Context&),
                                 std::string_view failed) {
    // Neither ctx nor the client's main context will do here: by now one or both are cancelled and
    // would end the stop command before it reached the robot. The time limit keeps an unreachable
    // robot from holding the call.
    auto [limit, cancel] = WithTimeout(Context::Background(), kStopSpotCheckTimeout);
    if (auto stopped = (this->*stop)(limit); !stopped) {
      log_.error(failed, {{"err", stopped.error()}});
    }
    cancel();
    // A failed stop is logged but does not replace the error, so the caller sees the cancellation
    // as the reason. This needs ctx to have ended already, which both polls make sure of.
    return Fail(ctx.status().error());
  }

  // Shares its signature with StopCameraCalibration so that Aborted can take either one as a
  // member pointer.
  Status StopSpotCheck(const Context& ctx) {
    log_.info("stopping spot check...");
    // A missing sublease is returned without a log line here; Aborted logs whatever error comes
    // back.
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    sp::SpotCheckCommandRequest command;
    *command.mutable_lease() = std::move(*sublease);
    command.set_command(sp::SpotCheckCommandRequest::COMMAND_ABORT);
    auto stopped = Rpc(ctx, &Stub::SpotCheckCommand, std::move(command));
    if (!stopped) {
      log_.error("error stopping spot check", {{"err", stopped.error()}, {"response", ""}});
      return Fail(std::move(stopped.error()));
    }
    log_.info("successfully stopped spot check");
    return Ok();
  }

  Status StopCameraCalibration(const Context& ctx) {
    log_.info("stopping camera calibration...");
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    sp::CameraCalibrationCommandRequest command;
    *command.mutable_lease() = std::move(*sublease);
    // Calibration is ended with a cancel command, whereas the spot check uses abort; the two
    // services have separate command enums.
    command.set_command(sp::CameraCalibrationCommandRequest::COMMAND_CANCEL);
    auto stopped = Rpc(ctx, &Stub::CameraCalibrationCommand, std::move(command));
    if (!stopped) {
      log_.error("error stopping camera calibration", {{"err", stopped.error()}, {"response", ""}});
      return Fail(std::move(stopped.error()));
    }
    log_.info("successfully stopped camera calibration");
    return Ok();
  }

  // Not owned.
  LeaseClient* const lease_;
  const logging::Logger log_;

  // The client's own context, independent of the component's: ended only by
  // WaitForChecksCancellation (and by the client's end).
  Context main_ctx_;
  CancelFunc main_ctx_cancel_;

  // Write-held only while Dial swaps the stub; every call reads.
  core::SharedMutex spot_check_client_lock_;
  // Null until the first successful Dial; NewSpotCheckClient does not hand out a client before
  // that.
  std::unique_ptr<Stub> spot_check_client_;

  // Guards the count and the flag together, since the end of the wait depends on both at the same
  // moment.
  mutable core::Mutex mu_;
  // The calls running now.
  int running_ TARVO_GUARDED_BY(mu_) = 0;
  // Set once WaitForChecksCancellation has begun; never cleared.
  bool cancelling_ TARVO_GUARDED_BY(mu_) = false;
  // Closed when, with cancelling_ set, no call runs any more.
  const std::shared_ptr<core::Channel<std::monostate>> all_ended_ = std::make_shared<core::Channel<std::monostate>>();

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultSpotCheckClient> weak_{this};
};

}  // namespace

// Dials before returning, so the caller gets either a client with a stub or the dial error, and a
// client that failed to dial is destroyed here.
Result<std::unique_ptr<SpotCheckClient>> NewSpotCheckClient(LeaseClient* lease, DialFunc dial,
                                                            logging::Logger log) {
  auto client = std::make_unique<DefaultSpotCheckClient>(std::move(lease), std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  // The conversion to the base type is spelled out so that the result is built from a pointer of
  // exactly the declared type.
  return std::unique_ptr<SpotCheckClient>(std::move(client));
}

}  // namespace tarvo::spot

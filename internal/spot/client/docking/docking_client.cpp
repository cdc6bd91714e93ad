/*
 * Docks and undocks the robot, reads its docking state and configuration, and offers this as
 * services. A command first checks the present state where that matters, then powers the motors,
 * takes a sublease and sends one request; the id in the answer is polled until the robot reports a
 * final status. A dock that ends misaligned is sent again as a new command, up to a fixed number
 * of attempts. The service callbacks reach the client through weak handles and run the same public
 * methods as other callers. Two functions, for finding a dock and for navigating next to it, are
 * wired in after construction under a mutex and copied out before use.
 */
#include "internal/spot/client/docking/docking_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/docking/docking.grpc.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

namespace docking = bosdyn::api::docking;
using docking::DockingCommandFeedbackResponse;
using docking::DockingCommandResponse;
using docking::DockState;
using nlohmann::json;
using Clock = core::SteadyClock;

constexpr std::string_view kNavigateAndDockService = "docking/navigateAndDock";
constexpr std::string_view kDockService = "docking/dock";
constexpr std::string_view kUndockService = "docking/undock";
constexpr std::string_view kGetDockingConfigService = "docking/getDockingConfig";
constexpr std::string_view kGetDockingStateService = "docking/getDockingState";

// A dock ended misaligned: the only outcome that is tried again.
const ErrorKind ErrMisaligned("misaligned docking state received");

std::string FeedbackStatusName(int status) {
  return EnumText(DockingCommandFeedbackResponse::Status_descriptor(), status);
}

// The answer of a call, with its failure logged first under failed.
template <class Response>
Result<Response> LogFailure(Result<Response> response, const logging::Logger& log, const char* failed) {
  if (!response) {
    log.error(failed, {{"err", response.error()}});
  }
  return response;
}

// The lease, time and command clients are borrowed as plain pointers and must outlive this object.
// The sourcer is shared and may be null, in which case PollDockingState publishes nothing. The
// calls that move the robot block until the outcome is known, the context ends or an error occurs.
class DefaultDockingClient final : public ClientBase<DockingClient> {
 public:
  DefaultDockingClient(LeaseClient* lease, TimeClient* time,
                       CommandClient* command, DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                       DockId default_id, logging::Logger log)
      : ClientBase(std::move(dial)),
        lease_(std::move(lease)),
        time_(std::move(time)),
        command_(std::move(command)),
        sourcer_(std::move(sourcer)),
        default_docking_station_id_(default_id),
        log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultDockingClient() override { weak_.Invalidate(); }

  void OfferServices(integration::Face& face) override;

  Status Dial() override {
    log_.debug("dialing spot docking service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.docking.DockingService"));
    if (!channel) {
      log_.error("error creating connection to docking server", {{"err", channel.error()}});
      return Fail(std::move(channel.error()));
    }
    // Reached only with a new channel in hand, so a failed redial leaves the previous stub in use.
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot docking service client");
    return Ok();
  }

  Status Dock(const Context& ctx, DockId dock_id) override {
    // Resolved before the state is read, so a request without a usable dock fails before anything
    // is asked of the robot's motors.
    auto id = ResolveDockId(dock_id);
    if (!id) {
      return Fail(std::move(id.error()));
    }
    auto docked = IsDocked(ctx);
    if (!docked) {
      return Fail(std::move(docked.error()));
    }
    // Goes by the docked status alone. The id of the dock the robot sits on is not compared with
    // the requested one.
    if (*docked) {
      log_.debug("already docked; returning from dock request");
      return Ok();
    }
    return DockAndAwaitCompletion(ctx, *id);
  }

  // Goes to the pose in front of the dock and stops there. Unlike Dock it does not look at the
  // present state, and it sends one command only: a misaligned end is a failure here, not a reason
  // to retry.
  Status DockPrepPose(const Context& ctx, DockId dock_id) override {
    auto id = ResolveDockId(dock_id);
    if (!id) {
      return Fail(std::move(id.error()));
    }
    auto command_id = SendDockCommand(ctx, *id, docking::PREP_POSE_ONLY_POSE);
    if (!command_id) {
      return Fail(std::move(command_id.error()));
    }
    auto status = AwaitFeedback(ctx, *command_id, DockingCommandFeedbackResponse::STATUS_AT_PREP_POSE);
    if (!status) {
      return Fail(std::move(status.error()));
    }
    // AwaitFeedback succeeds with any final status, so a good result still has to be told from a
    // bad one here.
    if (*status != DockingCommandFeedbackResponse::STATUS_AT_PREP_POSE) {
      log_.error("error awaiting dock prep pose completion", {{"status", FeedbackStatusName(*status)}});
      return Fail("error going to dock prep pose; status: {}", FeedbackStatusName(*status));
    }
    log_.info("successfully completed blocking dock prep pose command");
    return Ok();
  }

  // Asks once and does not wait; AwaitFeedback does the repeating. The id is the one the robot
  // gave when it accepted the command.
  Result<DockingCommandFeedbackResponse> DockingCommandFeedback(const Context& ctx,
                                                                std::uint32_t command_id) override {
    docking::DockingCommandFeedbackRequest request;
    request.set_docking_command_id(command_id);
    // The lock is handed over with the stub because Dial can replace the stub while other calls
    // are being made.
    return LogFailure(CallUnary(ctx, stub_.lock, stub_.stub, &docking::DockingService::Stub::DockingCommandFeedback,
                                std::move(request), Redial().get()),
                      log_, "failed to get docking command feedback");
  }

  Result<docking::GetDockingConfigResponse> GetDockingConfig(const Context& ctx) override {
    return LogFailure(CallUnary(ctx, stub_.lock, stub_.stub, &docking::DockingService::Stub::GetDockingConfig,
                                docking::GetDockingConfigRequest(), Redial().get()),
                      log_, "failed to get docking config");
  }

  Result<docking::GetDockingStateResponse> GetDockingState(const Context& ctx) override {
    return LogFailure(CallUnary(ctx, stub_.lock, stub_.stub, &docking::DockingService::Stub::GetDockingState,
                                docking::GetDockingStateRequest(), Redial().get()),
                      log_, "failed to get docking state");
  }

  Result<bool> IsUndocked(const Context& ctx) override {
    auto state = GetDockingState(ctx);
    if (!state) {
      return Fail(std::move(state.error()));
    }
    // An answer without a dock state counts as not undocked. Undock then sends its command instead
    // of reporting a success that nobody has confirmed.
    return state->has_dock_state() && state->dock_state().status() == DockState::DOCK_STATUS_UNDOCKED;
  }

  Status NavigateAndDock(const Context& ctx, DockId dock_id) override {
    auto id = ResolveDockId(dock_id);
    if (!id) {
      return Fail(std::move(id.error()));
    }
    // Checked before navigating, so a robot that already sits on a dock is not driven away from
    // it.
    auto docked = IsDocked(ctx);
    if (!docked) {
      return Fail(std::move(docked.error()));
    }
    if (*docked) {
      log_.debug("already docked; returning from navigate to dock request");
      return Ok();
    }
    NavigateNextToDockFunc navigate;
    {
      // Only the copy is made under the lock. Navigation can take long, and holding the lock
      // through it would block the setters and the other readers of the wired functions.
      core::MutexLock held(wiring_mu_);
      navigate = navigate_next_to_dock_;
    }
    // A function that was never set becomes an ordinary failure. It is neither of the two kinds
    // that stop the request below, so the robot docks from where it stands.
    Status navigated = navigate ? navigate(ctx, *id) : Status(Fail("nil navigateNextToDock func"));
    if (!navigated) {
      log_.error("error navigating next to dock", {{"err", navigated.error()}});
      // Another command took the robot, or another operation the lease: the
      // dock would fight it. Any other failure docks from where it stands.
      if (navigated.error().is(ErrCommandOverridden) || navigated.error().is(ErrOutdatedSublease)) {
        return navigated;
      }
    }
    return DockAndAwaitCompletion(ctx, *id);
  }

  // Publishes the docking state until the context ends, and returns for no other reason. It waits
  // before the first reading, and the next wait starts only after the previous reading is done, so
  // a slow call lengthens the period.
  void PollDockingState(const Context& ctx) override {
    for (;;) {
      if (!ctx.wait_until(Clock::now() + kDockingFeedbackPollingInterval)) {
        return;
      }
      // The robot is asked only while somebody listens to the topic. Without a sourcer the loop
      // just waits for its context to end.
      if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kDockingStateTopic})) {
        continue;
      }
      auto state = GetDockingState(ctx);
      if (!state) {
        // A failed reading is logged and skipped; the next round tries again.
        log_.error("error polling for docking state", {{"err", state.error()}});
        continue;
      }
      sourcer_->SendPlainValue(kDockingStateTopic, DockingStatus(*state));
    }
  }

  // Like the setter below, it can be called while commands run: a command that has already copied
  // the old function finishes with that copy.
  void SetFindDockingStationIdFunc(DockIdFinder find) override {
    core::MutexLock held(wiring_mu_);
    find_dock_id_ = std::move(find);
  }
  void SetNavigateNextToDockFunc(NavigateNextToDockFunc navigate) override {
    core::MutexLock held(wiring_mu_);
    navigate_next_to_dock_ = std::move(navigate);
  }
  Status Undock(const Context& ctx) override {
    auto undocked = IsUndocked(ctx);
    if (!undocked) {
      return Fail(std::move(undocked.error()));
    }
    // Returns before the motors are powered or a sublease is taken, so a robot that stands free is
    // left alone.
    if (*undocked) {
      log_.debug("already undocked; returning from undock request");
      return Ok();
    }
    // Tested before powering on, so a paused robot does not get its motors switched on for a
    // command that would be refused anyway.
    if (command_->IsMotionPaused()) {
      log_.error("error undocking; motion is paused");
      return Fail(Error(ErrMotionPaused));
    }
    log_.debug("powering motors on before undocking...");
    if (auto powered = command_->MotorPowerOn(ctx); !powered) {
      log_.error("error powering on before undocking", {{"err", powered.error()}});
      return powered;
    }
    log_.info("undocking...");
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    docking::DockingCommandRequest request;
    *request.mutable_lease() = std::move(*sublease);
    // The identifier and the end time go together: the end time is a span from now converted to
    // robot time, and it has meaning only for the clock synchronisation the identifier names.
    request.set_clock_identifier(time_->TimeClockID());
    *request.mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(kDockingCommandEndTime);
    // Undocking uses the same RPC as docking. This behavior is what turns the request into an
    // undock, and no dock id is set for it.
    request.set_prep_pose_behavior(docking::PREP_POSE_UNDOCK);
    auto response = CommandRPC(ctx, std::move(request));
    if (!response) {
      log_.error("error undocking", {{"err", response.error()}});
      return Fail(std::move(response.error()));
    }
    // The RPC can succeed while the robot turns the command down. The id is used only after this
    // check, since a refused command leaves nothing to follow.
    if (response->status() != DockingCommandResponse::STATUS_OK) {
      const std::string status = EnumText(DockingCommandResponse::Status_descriptor(), response->status());
      log_.error("received not ok status from undock request", {{"response", TextForm(*response)}});
      return Fail("received not ok status from undock request; status: {}", status);
    }
    log_.info("successfully undocked");
    // The command has been accepted but is still running. Undocking ends at the pose in front of
    // the dock, so the status that means success is the same as in DockPrepPose.
    auto status = AwaitFeedback(ctx, response->docking_command_id(), DockingCommandFeedbackResponse::STATUS_AT_PREP_POSE);
    if (!status) {
      return Fail(std::move(status.error()));
    }
    if (*status != DockingCommandFeedbackResponse::STATUS_AT_PREP_POSE) {
      log_.error("error awaiting undock completion", {{"status", FeedbackStatusName(*status)}});
      return Fail("error undocking; status: {}", FeedbackStatusName(*status));
    }
    log_.info("successfully completed blocking undock command");
    return Ok();
  }

  // Reports the first thing that is missing: the parts shared through ClientBase, then the
  // navigation function, then the dock finder. Construction checks neither function, so this is
  // where a forgotten setter shows.
  Status VerifyCallbacks() const override {
    core::MutexLock held(wiring_mu_);
    if (auto common = VerifyDialled(); !common) {
      return common;
    }
    if (!navigate_next_to_dock_) {
      return Fail("nil navigateNextToDock func");
    }
    if (!find_dock_id_) {
      return Fail("nil findDockId func");
    }
    return Ok();
  }

  DockId default_docking_station_id() const { return default_docking_station_id_; }
  // Gives a copy, so the finder itself runs without wiring_mu_ held.
  DockIdFinder Finder() const {
    core::MutexLock held(wiring_mu_);
    return find_dock_id_;
  }

 private:
  // The services (below).
  void CbDock(const integration::ServiceCall& call, bool navigate);
  void CbUndock(const integration::ServiceCall& call);
  void CbGetDockingConfig(const integration::ServiceCall& call);
  void CbGetDockingState(const integration::ServiceCall& call);

  // The payload of the polled topic. Enums are sent by name and the dock id as a number. Keys and
  // types have to agree with the schema in DockingTopics, so change the two together.
  static json DockingStatus(const docking::GetDockingStateResponse& state) {
    const DockState& dock = state.dock_state();  // an absent state reads as all unknown
    return {{"status", EnumText(DockState::DockedStatus_descriptor(), dock.status())},
            {"dock_type", EnumText(docking::DockType_descriptor(), dock.dock_type())},
            {"dock_id", dock.dock_id()},
            {"power_status", EnumText(DockState::LinkStatus_descriptor(), dock.power_status())}};
  }

  // Dock, DockPrepPose and NavigateAndDock all pass their id through here, so the configured
  // default and the current finder are considered in the same way for each.
  Result<DockId> ResolveDockId(DockId dock_id) const {
    return OverwriteEmptyDockID(dock_id, default_docking_station_id_, Finder(), log_);
  }

  Result<bool> IsDocked(const Context& ctx) {
    auto state = GetDockingState(ctx);
    if (!state) {
      return Fail(std::move(state.error()));
    }
    // Needs no presence check: an absent state reads as unknown, which is not docked. A robot
    // still on its way onto the dock is not docked either.
    return state->dock_state().status() == DockState::DOCK_STATUS_DOCKED;
  }

  // Logs nothing itself. Docking and undocking share it, and each caller reports a failure in its
  // own words.
  Result<DockingCommandResponse> CommandRPC(const Context& ctx, docking::DockingCommandRequest request) {
    return CallUnary(ctx, stub_.lock, stub_.stub, &docking::DockingService::Stub::DockingCommand, std::move(request),
                     Redial().get());
  }

  // Sends a dock or prep-pose command and gives the id to follow.
  Result<std::uint32_t> SendDockCommand(const Context& ctx, DockId dock_id, docking::PrepPoseBehavior behavior) {
    // Runs anew for each attempt of a dock, so a pause that sets in between two attempts stops the
    // retry.
    if (command_->IsMotionPaused()) {
      log_.error("error docking; motion is paused");
      return Fail(Error(ErrMotionPaused));
    }
    if (auto powered = command_->MotorPowerOn(ctx); !powered) {
      log_.error("error powering motors on before docking", {{"err", powered.error()}});
      return Fail(std::move(powered.error()));
    }
    // Taken afresh for each command and moved into the request; a retry does not reuse the one
    // before.
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    docking::DockingCommandRequest request;
    *request.mutable_lease() = std::move(*sublease);
    request.set_docking_station_id(dock_id);
    // As in Undock, the end time below is expressed in the clock named here.
    request.set_clock_identifier(time_->TimeClockID());
    *request.mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(kDockingCommandEndTime);
    request.set_prep_pose_behavior(behavior);
    request.set_require_fiducial(false);
    log_.info("sending dock request...");
    auto response = CommandRPC(ctx, std::move(request));
    if (!response) {
      log_.error("error docking", {{"err", response.error()}, {"response", ""}});
      return Fail(std::move(response.error()));
    }
    if (response->status() != DockingCommandResponse::STATUS_OK) {
      const std::string status = EnumText(DockingCommandResponse::Status_descriptor(), response->status());
      log_.error("received not ok status from dock request", {{"response", TextForm(*response)}});
      return Fail("received not ok status from dock request; status: {}", status);
    }
    log_.info("successfully sent dock request");
    // Marks acceptance, not completion: the caller passes the id to AwaitFeedback to learn how the
    // command ends.
    return response->docking_command_id();
  }

  // Follows the command once a second until it leaves STATUS_IN_PROGRESS:
  // the final status, an RPC error, or the context's end.
  Result<int> AwaitFeedback(const Context& ctx, std::uint32_t command_id, int success) {
    for (;;) {
      // Waits before the first poll as well, so even a command that ends at once is reported one
      // interval later. A false return means the context has ended.
      if (!ctx.wait_until(Clock::now() + kDockingFeedbackPollingInterval)) {
        return Fail(ctx.status().error());
      }
      auto feedback = DockingCommandFeedback(ctx, command_id);
      // A poll cut short by the end of the context fails with an RPC error. Testing this first
      // gives the caller the context's own error, the same as when the end comes during the wait.
      if (!feedback && ctx.done()) {
        return Fail(ctx.status().error());
      }
      if (!feedback) {
        // A single failed poll ends the wait; polls are not retried here.
        return Fail(std::move(feedback.error()));
      }
      const int status = feedback->status();
      if (status == DockingCommandFeedbackResponse::STATUS_IN_PROGRESS) {
        continue;
      }
      // The success value decides only what is logged, not what is returned. Misalignment is left
      // out because DockAndAwaitCompletion handles it with a retry and DockPrepPose logs it
      // itself.
      if (status != success && status != DockingCommandFeedbackResponse::STATUS_MISALIGNED) {
        log_.debug("docking command ended", {{"response", TextForm(*feedback)}});
      }
      return status;
    }
  }

  Status DockAndAwaitCompletion(const Context& ctx, DockId dock_id) {
    // Counts from 1 up to and including the limit, so at most kMaxDockAttempts commands are sent.
    for (int attempt = 1; attempt <= kMaxDockAttempts; ++attempt) {
      // Each attempt is a complete new command with its own sublease, end time and id. An error in
      // sending ends the loop at once, as only a misaligned outcome is worth another try.
      auto command_id = SendDockCommand(ctx, dock_id, docking::PREP_POSE_UNKNOWN);
      if (!command_id) {
        return Fail(std::move(command_id.error()));
      }
      Status awaited = AwaitDock(ctx, *command_id);
      if (awaited) {
        return awaited;
      }
      // Separates the one outcome that is retried from refusals, RPC errors and the end of the
      // context, which go straight back to the caller.
      if (!awaited.error().is(ErrMisaligned)) {
        log_.error("error polling for dock feedback", {{"err", awaited.error()}});
        return awaited;
      }
      log_.warn("misaligned during dock command; retrying...");
    }
    // Replaces the last misalignment, so callers never see ErrMisaligned, which is private to this
    // code.
    Error err("max dock attempts reached");
    log_.error(err.what());
    return Fail(std::move(err));
  }

  // Sorts the final status into three results: done, misaligned as the special kind that the loop
  // above looks for, and any other status as a failure that carries its name.
  Status AwaitDock(const Context& ctx, std::uint32_t command_id) {
    auto status = AwaitFeedback(ctx, command_id, DockingCommandFeedbackResponse::STATUS_DOCKED);
    if (!status) {
      return Fail(std::move(status.error()));
    }
    switch (*status) {
      case DockingCommandFeedbackResponse::STATUS_DOCKED:
        log_.info("successfully completed blocking dock command");
        return Ok();
      case DockingCommandFeedbackResponse::STATUS_MISALIGNED:
        return Fail(Error(ErrMisaligned));
      default:
        log_.error("error awaiting dock completion", {{"status", FeedbackStatusName(*status)}});
        return Fail("error docking; status: {}", FeedbackStatusName(*status));
    }
  }

  LeaseClient* const lease_;
  TimeClient* const time_;
  CommandClient* const command_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const DockId default_docking_station_id_;
  const logging::Logger log_;

  // Filled by Dial. NewDockingClient dials before it hands the client out, so whoever holds a
  // client has had one successful dial.
  ServiceStub<docking::DockingService> stub_;

  // Guards the two functions below and nothing else. It is mutable because the const methods
  // VerifyCallbacks and Finder lock it too.
  mutable core::Mutex wiring_mu_;
  NavigateNextToDockFunc navigate_next_to_dock_ TARVO_GUARDED_BY(wiring_mu_);
  DockIdFinder find_dock_id_ TARVO_GUARDED_BY(wiring_mu_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultDockingClient> weak_{this};
};

// The services.

void DefaultDockingClient::OfferServices(integration::Face& face) {
  using Callback = std::function<void(DefaultDockingClient&, const integration::ServiceCall&)>;
  // Wraps a callback so that the handler kept by the face holds only a weak handle. The face may
  // keep it longer than the client lives, and a plain pointer would then dangle.
  const auto add_service = [&](std::string_view name, std::shared_ptr<const schema::JsonType> request,
                               std::shared_ptr<const schema::JsonType> response, Callback callback) {
    OfferService(face, this, name, std::move(request), std::move(response),
                 CallHandler(weak_.GetWeak(), callback, "docking client is gone"));
  };
  // The id is not listed as required, so an empty object is a valid request and leaves the choice
  // of dock to the default and the finder.
  const std::string dock_body =
      json{{"type", "object"}, {"properties", {{"dockingStationId", {{"type", "integer"}}}}}}.dump();
  add_service(kNavigateAndDockService, Document(dock_body), EmptyResponseDocument(),
              [](DefaultDockingClient& self, const integration::ServiceCall& call) { self.CbDock(call, true); });
  add_service(kDockService, Document(dock_body), EmptyResponseDocument(),
              [](DefaultDockingClient& self, const integration::ServiceCall& call) { self.CbDock(call, false); });
  const auto empty = [&](std::string_view name, Callback callback) {
    add_service(name, EmptyRequestDocument(), EmptyResponseDocument(), std::move(callback));
  };
  // A member function fits Callback directly, with the client as its first argument. CbDock needs
  // the lambdas above because of its extra flag.
  empty(kUndockService, &DefaultDockingClient::CbUndock);
  empty(kGetDockingConfigService, &DefaultDockingClient::CbGetDockingConfig);
  empty(kGetDockingStateService, &DefaultDockingClient::CbGetDockingState);
}

// Serves both dock services; the flag chooses the method to run and the wording of the messages.
void DefaultDockingClient::CbDock(const integration::ServiceCall& call, bool navigate) {
  const auto body = RequestFreeObject(call);
  if (!body) {
    return;
  }
  // A "dockingStationId" that is no number counts as absent.
  auto id = ExtractDockID(*body, default_docking_station_id_, Finder(), log_);
  if (!id) {
    call.Fail(id.error().what());
    return;
  }
  // Created only once the dock is known. Earlier failures are answered directly through the call,
  // without any progress reports.
  auto helper = call.Reporter();
  helper->SetProgressMessage(navigate ? "navigating and docking..." : "docking...");
  // Blocks until the command has ended. It runs on the context of the call, so cancelling the
  // service call also ends the wait for the robot.
  const Status done = navigate ? NavigateAndDock(call.Ctx(), *id) : Dock(call.Ctx(), *id);
  // Stopped on both paths before the outcome is reported, so that progress reports do not run on
  // past the final answer.
  helper->StopProgress();
  if (!done) {
    // A prefix, so a dock ended by the call's cancellation reads as failed.
    helper->ReportErrorS(std::string(navigate ? "error navigating and docking; err: " : "error docking; err: ") +
                         done.error().what());
    return;
  }
  // Success carries no data, in line with the empty response document of the service.
  helper->ReportResult("");
}

// Reads nothing from the request, since undocking has no parameters. Otherwise it follows the
// steps of CbDock: progress, the blocking command, end of progress, result.
void DefaultDockingClient::CbUndock(const integration::ServiceCall& call) {
  auto helper = call.Reporter();
  helper->SetProgressMessage("undocking...");
  const Status done = Undock(call.Ctx());
  helper->StopProgress();
  if (!done) {
    helper->ReportErrorS("error undocking; err: " + done.error().what());
    return;
  }
  helper->ReportResult("");
}

// A single short RPC, so it is answered directly instead of through a progress reporter.
// GetDockingConfig has already logged a failure by the time it is passed on here.
void DefaultDockingClient::CbGetDockingConfig(const integration::ServiceCall& call) {
  auto config = GetDockingConfig(call.Ctx());
  if (!config) {
    call.Fail("error getting docking config; err: " + config.error().what());
    return;
  }
  AnswerMessage(call, *config);
}

void DefaultDockingClient::CbGetDockingState(const integration::ServiceCall& call) {
  auto state = GetDockingState(call.Ctx());
  if (!state) {
    call.Fail("error getting docking state; err: " + state.error().what());
    return;
  }
  // Sends the robot's whole message, unlike the polled topic, which carries the four fields picked
  // by DockingStatus.
  AnswerMessage(call, *state);
}

}  // namespace

// Dials at once and makes no client when that fails. The finder, the navigation function and the
// redial client are not parameters: they have to be set afterwards, and VerifyCallbacks tells
// whether the two functions were.
Result<std::unique_ptr<DockingClient>> NewDockingClient(LeaseClient* lease,
                                                        TimeClient* time,
                                                        CommandClient* command, DialFunc dial,
                                                        std::shared_ptr<SpotSourcer> sourcer,
                                                        DockId default_docking_station_id, logging::Logger log) {
  auto client = std::make_unique<DefaultDockingClient>(std::move(lease), std::move(time), std::move(command),
                                                       std::move(dial), std::move(sourcer),
                                                       default_docking_station_id, std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<DockingClient>(std::move(client));
}

// Describes the object that DockingStatus builds: three enum names as strings and the dock id as
// an integer.
TopicSchemas DockingTopics() {
  using namespace schema_parts;
  return {{std::string(kDockingStateTopic), Object({{"status", Type("string")},
                                                    {"dock_type", Type("string")},
                                                    {"dock_id", Type("integer")},
                                                    {"power_status", Type("string")}})}};
}

}  // namespace tarvo::spot

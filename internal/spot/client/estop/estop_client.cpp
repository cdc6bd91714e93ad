/*
 * Keeps a software stop endpoint registered with the robot and checks in on it at intervals, and
 * cuts or releases motor power by changing the level it checks in with. Registration settles which
 * estop configuration to use, registers the endpoint, starts a check-in task and succeeds once
 * that task's second check-in has gone through. The task answers the robot's challenges, and when
 * it ends it deregisters the endpoint it was started for. Stops and resets send a check-in of
 * their own and share the challenge and the wanted level with the task under locks. The factory
 * dials before handing out a client, as the calls need a stub.
 */
#include "internal/spot/client/estop/estop_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/duration.pb.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/estop.grpc.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/weak.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

// Given by Estop and ResetEstop when no endpoint is checking in, and by SendCheckIn when the
// endpoint has been cleared in the meantime.
const ErrorKind ErrNoValidEndpoint("no valid endpoint registered; no need to deregister endpoint");
// Passed only from SendRegisterEndpointRequest to RegisterEndpoint, which turns it into success,
// so registering twice is harmless to the caller.
const ErrorKind ErrEndpointAlreadyRegistered(
    "tarvo-agent estop endpoint already registered, no need to register endpoint");
// RegisterEndpointAttempt matches on this kind to postpone the registration; a direct caller of
// RegisterEndpoint gets it as a failure.
const ErrorKind ErrAttemptedRegisterEndpointWithMotorsOn(
    "attempted registering estop endpoint while motors were already powered on");
// Arises when the robot's configuration would have to be replaced but enable_setting_ is false.
const ErrorKind ErrSettingEstopConfigDisallowed(
    "error setting estop config; setting estop config is disallowed by user setting");

namespace {

namespace api = bosdyn::api;
using api::EstopService;

constexpr const char* kEmptyRequestBody = R"({"type":["object","null"],"properties":{}})";
constexpr const char* kEmptyResponseBody = R"({"type":"object","properties":{}})";

std::string LevelText(int level) { return EnumText(api::EstopStopLevel_descriptor(), level); }

// Goes through the protobuf JSON text to get a json value; a message that cannot be marshalled
// becomes a JSON null rather than an error.
nlohmann::json SpotJson(const google::protobuf::Message& message) {
  auto text = MarshalJSON(message);
  return text ? canonical_json::ParseOrDiscarded(*text) : nlohmann::json();
}

google::protobuf::Duration Seconds(std::chrono::seconds s) {
  google::protobuf::Duration d;
  d.set_seconds(s.count());
  return d;
}

// The endpoint as registered, with the configuration it was registered into.
struct Registered {
  // Taken from the robot's answer, not from the request, so it is the form the robot knows when
  // check-ins and the deregistration name it.
  api::EstopEndpoint endpoint;
  // A deregistration must name this configuration along with the endpoint, so the two are stored
  // and replaced together.
  std::string target_config_id;
};

// Two locks are held across calls to the robot, reg_mu_ for registrations and checkin_mu_ for
// check-ins, so a stop can go out while a registration is still in progress. state_mu_ is taken
// inside either of them and released before a call is made; keep that order when adding code.
class DefaultEstopClient final : public ClientBase<EstopClient> {
 public:
  DefaultEstopClient(const Context& main_loop, std::string name, std::string role, bool enable_setting, DialFunc dial,
                     std::shared_ptr<SpotSourcer> sourcer, logging::Logger log)
      : ClientBase(std::move(dial)),
        main_loop_(main_loop),
        endpoint_name_(std::move(name)),
        endpoint_role_(role.empty() ? std::string(kDefaultEstopRole) : std::move(role)),
        enable_setting_(enable_setting),
        sourcer_(std::move(sourcer)),
        log_(std::move(log)),
        tasks_(main_loop, "estop") {
    if (enable_setting_) {
      log_.info("estop client created with permission to set estop config");
    }
  }

  // Invalidating the weak handles first keeps service handlers from reaching the client from here
  // on. The tasks are stopped next, while the members they use through this still exist.
  ~DefaultEstopClient() override { weak_.Invalidate(); tasks_.stop(); }

  // Must succeed before any call that uses the stub; a failed connection leaves stub_ as it was.
  Status Dial() override {
    log_.debug("dialing spot estop service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.EstopService"));
    if (!channel) {
      return Fail(std::move(channel.error()));
    }
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot estop service client...");
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

  // Both conditions are needed: a stale endpoint is still stored but no longer checks in, and
  // after a deregistration checking_in_ can stay true for a moment while the endpoint is already
  // gone.
  bool IsEndpointRegistered() const override {
    core::MutexLock held(state_mu_);
    return endpoint_.has_value() && checking_in_;
  }

  // Hands every error except motors-on to the retry; with the motors on the attempt reports
  // success, so a good status here does not prove that an endpoint is registered.
  Status RegisterEndpointAtStartup(const Context& ctx) override {
    // A fixed interval between the attempts: the back-off's bounds are equal.
    core::Backoff every(kEstopStartupRetryInterval, kEstopStartupRetryInterval);
    return core::Retry(
        ctx, every, [this](const Context& c) { return RegisterEndpointAttempt(c); },
        [this](const Error& error, core::Backoff::Duration) {
          log_.error("error registering estop endpoint, will try again after timeout period",
                     {{"err", error}, {"period", "10s"}});
        });
  }

  // One registration at start-up. With the motors on, a registration after
  // the interval is left to a task of the client, and this one succeeds.
  Status RegisterEndpointAttempt(const Context& ctx) {
    auto registered = RegisterEndpoint(ctx);
    if (registered) {
      return Ok();
    }
    if (registered.error().is(ErrAttemptedRegisterEndpointWithMotorsOn)) {
      log_.debug("motor power is on; asynchronously re-attempting estop registration after timeout period",
                 {{"period", "10s"}});
      // The task goes through the whole start-up path again. If the motors are still on after the
      // interval, that attempt spawns the next task and this one ends, so the waiting is a chain
      // of short tasks that lasts until a registration goes through or a context ends.
      tasks_.spawn("estop-retry", [this, ctx](const Context& group) {
        // Ends quietly with either the caller's context or the client.
        auto [both, cancel] = WithCancel(ctx);
        // The derived context already follows ctx; this link makes it follow the task group too,
        // so stopping the client ends both the wait and the registration.
        const CancelCallback link = group.on_cancel([cancel] { cancel(); });
        // True means the full interval passed; false means that one of the two contexts ended, and
        // then nothing is registered.
        if (both.wait_for(kEstopStartupRetryInterval)) {
          (void)RegisterEndpointAtStartup(both);
        }
      });
      return Ok();
    }
    return registered;
  }

  // Succeeds at once if an endpoint is already checking in. That includes one whose first caller
  // is still waiting for its confirmation, because checking_in_ is set as soon as the task is
  // started.
  Status RegisterEndpoint(const Context& ctx) override {
    log_.debug("registering estop endpoint");
    std::shared_ptr<core::Channel<Status>> confirmations;
    {
      // Covers the request and the start of the check-ins, so no other registration or
      // deregistration can come between them. It is released before the wait below, which spans
      // several check-in intervals and would otherwise hold up a deregistration.
      core::MutexLock registering(reg_mu_);
      auto sent = SendRegisterEndpointRequest(ctx);
      if (!sent) {
        if (sent.error().is(ErrEndpointAlreadyRegistered)) {
          return Ok();
        }
        return Fail(std::move(sent.error()));
      }
      confirmations = StartCheckIns(std::move(*sent));
    }
    // On failure nothing is undone here: the check-in task that reported the error deregisters its
    // own endpoint.
    if (auto confirmed = WaitForCheckInConfirmation(*confirmations); !confirmed) {
      log_.error("error waiting for estop check in confirmation", {{"err", confirmed.error()}});
      return confirmed;
    }
    {
      core::MutexLock held(state_mu_);
      // Set only after the confirmation, so the published time is that of the last registration
      // that worked; a later deregistration leaves it in place.
      last_registration_ = time::Now();
    }
    log_.info("successfully registered estop endpoint");
    return Ok();
  }

  Status DeregisterEndpoint(const Context& ctx) override { return Deregister(ctx, std::nullopt); }

  // Needs an endpoint that is checking in and otherwise fails without calling the robot. The cut
  // is sent at once instead of waiting for the next periodic check-in, which then repeats it.
  Status Estop(const Context& ctx) override {
    if (!IsEndpointRegistered()) {
      return Fail(ErrNoValidEndpoint);
    }
    log_.warn("estop activated");
    if (auto set = SetEstopLevel(ctx, api::ESTOP_LEVEL_CUT); !set) {
      return set;
    }
    log_.info("estop called; motor power cut");
    return Ok();
  }

  // Withdraws only this endpoint's request for a stop; the robot also takes the levels of its
  // other endpoints into account.
  Status ResetEstop(const Context& ctx) {
    if (!IsEndpointRegistered()) {
      return Fail(ErrNoValidEndpoint);
    }
    log_.warn("setting estop level to none...");
    if (auto set = SetEstopLevel(ctx, api::ESTOP_LEVEL_NONE); !set) {
      log_.error("error setting estop level", {{"err", set.error()}});
      return set;
    }
    log_.info("successfully set estop level to none");
    return Ok();
  }

  void PublishEstopInfo(const Context& ctx) override {
    // The publishing runs only as long as this object exists, so the wait below keeps it in scope
    // until ctx ends. PublishInfo uses sourcer_ without a check and relies on the due condition to
    // skip passes when there is none.
    const core::PeriodicTask publish(ctx, "estop-info", kEstopPublishInterval,
                                     [this](const Context& c) { PublishInfo(c); },
                                     core::PeriodicTask::Options{.due = [this] { return sourcer_ != nullptr; }});
    ctx.wait();
  }

  // One pass of PublishEstopInfo.
  void PublishInfo(const Context& ctx) {
    // The configuration and the status each cost a call to the robot, so they are fetched only
    // when somebody is subscribed. A failed call is logged and the rest of the pass still runs.
    if (sourcer_->IsSubscribed({kEstopConfigTopic})) {
      auto config = Call(ctx, &EstopService::Stub::GetEstopConfig, api::GetEstopConfigRequest());
      if (!config) {
        log_.error("error getting existing estop config for publishing", {{"err", config.error()}});
      } else {
        sourcer_->SendValueMessage(kEstopConfigTopic,
                                   std::make_shared<api::GetEstopConfigResponse>(std::move(*config)), {});
      }
    }
    if (sourcer_->IsSubscribed({kEstopStatusTopic})) {
      auto status = Call(ctx, &EstopService::Stub::GetEstopSystemStatus, api::GetEstopSystemStatusRequest());
      if (!status) {
        log_.error("error getting estop status for publishing", {{"err", status.error()}});
      } else {
        sourcer_->SendPlainValue(kEstopStatusTopic, Readable(status->status()));
      }
    }
    std::optional<time::TimePoint> last;
    {
      // Copied out so that the lock is not held while the message is sent.
      core::MutexLock held(state_mu_);
      last = last_registration_;
    }
    // Nothing is sent on this topic until a first registration has been confirmed. The value is a
    // whole number of nanoseconds since the clock's epoch: a time 2 s after it is sent as
    // 2000000000.
    if (last.has_value()) {
      sourcer_->SendPlainValue(
          kEstopLastRegistrationTopic,
          static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(last->time_since_epoch()).count()));
    }
    sourcer_->SendPlainValue(kEstopRegisteredTopic, IsEndpointRegistered());
  }

  // Each handler holds a weak handle to the client, so a request arriving after the client is
  // destroyed gets the text "estop client is gone" instead of touching freed memory.
  void OfferServices(integration::Face& face) override {
    const auto single = [&](std::string_view name, Status (DefaultEstopClient::*operation)(const Context&),
                            std::string failure) {
      OfferService(face, this, name, Document(kEmptyRequestBody), Document(kEmptyResponseBody),
                   OperationHandler(weak_.GetWeak(), operation, std::move(failure), "estop client is gone"));
    };
    // Used for registering and deregistering, which can take several calls or check-in intervals,
    // so a progress text goes with them.
    const auto with_progress = [&](std::string_view name, Status (DefaultEstopClient::*operation)(const Context&),
                                   std::string progress, std::string failure) {
      OfferService(face, this, name, Document(kEmptyRequestBody), Document(kEmptyResponseBody),
                   ProgressOperationHandler(weak_.GetWeak(), operation, std::move(progress), std::move(failure),
                                            "estop client is gone"));
    };
    single(kEstopService, &DefaultEstopClient::EstopOp, "error setting estop; err: ");
    single(kEstopResetService, &DefaultEstopClient::ResetEstop, "error resetting estop; err: ");
    with_progress(kEstopRegisterService, &DefaultEstopClient::RegisterOp, "registering endpoint...",
                  "unable to register endpoint");
    with_progress(kEstopDeregisterService, &DefaultEstopClient::DeregisterOp, "deregistering endpoint...",
                  "unable to deregister endpoint");
  }

 private:
  // Removes the endpoint; only_generation, when given, limits it to the
  // registration of that generation (a check-in task cleaning up after
  // itself leaves a later registration alone).
  Status Deregister(const Context& ctx, std::optional<std::uint64_t> only_generation) {
    // Waits for a registration request in progress, so the endpoint read below cannot be replaced
    // while it is being removed.
    core::MutexLock registering(reg_mu_);
    log_.debug("deregistering endpoint...");
    std::optional<Registered> registered;
    {
      core::MutexLock held(state_mu_);
      // Example: the task of generation 3 cleans up after generation 4 has been registered; 3
      // differs from 4, so it returns success without touching the new endpoint or its check-ins.
      if (only_generation.has_value() && *only_generation != generation_) {
        return Ok();
      }
      registered = endpoint_;
      // The check-ins are ended before the robot is asked to forget the endpoint, so the task does
      // not go on checking in on a removed one. The task then calls Deregister itself, waits for
      // reg_mu_, finds no endpoint and succeeds.
      checkin_cancel_();
    }
    if (!registered.has_value()) {
      log_.debug("endpoint not registered; returning early from deregister request");
      return Ok();
    }
    auto status = Call(ctx, &EstopService::Stub::GetEstopSystemStatus, api::GetEstopSystemStatusRequest());
    // From here on a failure leaves endpoint_ set although its check-ins were cancelled. That is
    // the stale state which the check-in task retries and the next registration replaces.
    if (!status) {
      log_.error("failed to get estop system status", {{"err", status.error()}});
      return Fail(std::move(status.error()));
    }
    bool known = false;
    // Asks the robot rather than trusting the stored state, as another client may have removed or
    // replaced the endpoint. Names are compared, so an endpoint with this role but another name
    // does not count as ours.
    for (const auto& entry : status->status().endpoints()) {
      known = known || entry.endpoint().name() == endpoint_name_;
    }
    if (!known) {
      log_.debug("tarvo-agent endpoint already removed");
      ClearEndpoint();
      return Ok();
    }
    api::DeregisterEstopEndpointRequest request;
    *request.mutable_target_endpoint() = registered->endpoint;
    request.set_target_config_id(registered->target_config_id);
    auto answer = Call(ctx, &EstopService::Stub::DeregisterEstopEndpoint, std::move(request));
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    if (answer->status() != api::DeregisterEstopEndpointResponse::STATUS_SUCCESS) {
      Error error = Errorf("deregister endpoint status was not ok: {}",
                           EnumText(api::DeregisterEstopEndpointResponse::Status_descriptor(), answer->status()));
      log_.error("deregister endpoint status was not ok", {{"err", error}});
      return Fail(std::move(error));
    }
    // Only once the robot has confirmed the removal, since the stored endpoint is what a later
    // attempt needs to name it.
    ClearEndpoint();
    log_.debug("endpoint deregistered successfully");
    return Ok();
  }

  Status EstopOp(const Context& ctx) { return Estop(ctx); }
  Status RegisterOp(const Context& ctx) { return RegisterEndpoint(ctx); }
  Status DeregisterOp(const Context& ctx) { return DeregisterEndpoint(ctx); }

  // The client's calls to the estop service pass through here. The request is taken by value:
  // callers that still need it pass a copy, the others move it in. The limit is kUnaryCallLimit
  // unless given, as the check-ins do.
  template <class Request, class Response>
  Result<Response> Call(const Context& ctx,
                        grpc::Status (EstopService::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                        Request request, std::chrono::nanoseconds limit = kUnaryCallLimit) {
    return CallUnary(ctx, stub_.lock, stub_.stub, method, std::move(request), Redial().get(), limit);
  }

  // Leaves checking_in_ and generation_ alone; those belong to the check-in task and to
  // StartCheckIns.
  void ClearEndpoint() {
    core::MutexLock held(state_mu_);
    endpoint_.reset();
  }

  // Builds the JSON for the status topic with stop levels as text instead of enum numbers. With no
  // endpoints registered, the list is an empty array, not null.
  nlohmann::json Readable(const api::EstopSystemStatus& status) const {
    nlohmann::json endpoints = nlohmann::json::array();
    for (const auto& entry : status.endpoints()) {
      endpoints.push_back({{"endpoint", SpotJson(entry.endpoint())},
                           {"stop_level", LevelText(entry.stop_level())},
                           {"time_since_valid_response", SpotJson(entry.time_since_valid_response())}});
    }
    return {{"endpoints", endpoints},
            {"stop_level", LevelText(status.stop_level())},
            {"stop_level_details", status.stop_level_details()}};
  }

  // One registration request (the robot's configuration read, replaced or
  // waited for as the settings allow); gives the registration made.
  Result<Registered> SendRegisterEndpointRequest(const Context& ctx) TARVO_REQUIRES(reg_mu_) {
    {
      core::MutexLock held(state_mu_);
      if (endpoint_.has_value()) {
        if (checking_in_) {
          log_.debug("endpoint already registered");
          return Fail(ErrEndpointAlreadyRegistered);
        }
        // Stale: its deregistration failed after its check-ins ended. The
        // registration below replaces it on the robot.
        log_.warn("replacing stale estop endpoint whose check-ins have ended");
        endpoint_.reset();
      }
    }
    // Runs without state_mu_, as it may wait for a long time, but with reg_mu_ held, so
    // deregistrations wait until it returns.
    auto config = WaitForValidEstopConfig(ctx);
    if (!config) {
      log_.error("error getting valid estop config response", {{"err", config.error()}});
      return Fail(std::move(config.error()));
    }
    log_.debug("estop existing config received", {{"config", TextForm(*config)}});
    auto request = SetConfigIfRequiredAndBuildEndpointRequest(ctx, *config);
    if (!request) {
      log_.error("failed to build estop endpoint request", {{"err", request.error()}});
      return Fail(std::move(request.error()));
    }
    log_.info("estop endpoint registration request built", {{"request", TextForm(*request)}});
    auto answer = Call(ctx, &EstopService::Stub::RegisterEstopEndpoint, *request);
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    // The robot found that the endpoint does not match the one in its configuration. The cure is a
    // new configuration built from our own endpoint, which still fails if setting it is not
    // permitted.
    if (answer->status() == api::RegisterEstopEndpointResponse::STATUS_ENDPOINT_MISMATCH) {
      log_.warn("estop endpoint mismatch returned; forcing a replacement estop config if permissions allow...",
                {{"status", EnumText(api::RegisterEstopEndpointResponse::Status_descriptor(), answer->status())}});
      return ForceReplacementEstopConfig(ctx, *config);
    }
    return HandleRegisterEndpointResponse(*request, *answer);
  }

  // Shared by the first attempt and the forced one. A mismatch after a forced replacement is an
  // ordinary failure here, so the replacement is tried at most once per registration.
  Result<Registered> HandleRegisterEndpointResponse(const api::RegisterEstopEndpointRequest& request,
                                                    const api::RegisterEstopEndpointResponse& answer) {
    log_.debug("register estop endpoint response", {{"response", TextForm(answer)}});
    if (answer.status() != api::RegisterEstopEndpointResponse::STATUS_SUCCESS) {
      Error error = Errorf("failed to register estop, status was {}",
                           EnumText(api::RegisterEstopEndpointResponse::Status_descriptor(), answer.status()));
      log_.error("error in register endpoint response", {{"err", error}});
      return Fail(std::move(error));
    }
    return Registered{answer.new_endpoint(), request.target_config_id()};
  }

  Result<Registered> ForceReplacementEstopConfig(const Context& ctx, const api::GetEstopConfigResponse& config) {
    log_.debug("forcing replacement estop config if permissions allow...");
    auto request = SetNewConfig(ctx, config);
    if (!request) {
      log_.error("error forcing replacement estop config", {{"err", request.error()}});
      return Fail(std::move(request.error()));
    }
    // The request carries the id of the configuration just set, not of the one passed in, which is
    // no longer the active one.
    auto answer = Call(ctx, &EstopService::Stub::RegisterEstopEndpoint, *request);
    if (!answer) {
      log_.error("error registering estop endpoint after forcing replacement config", {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    auto handled = HandleRegisterEndpointResponse(*request, *answer);
    if (!handled) {
      log_.error("error in register endpoint response attempting to force replacement config",
                 {{"err", handled.error()}});
      return handled;
    }
    log_.debug("successfully forced replacement estop config");
    return handled;
  }

  // The result points into config, so it is valid only as long as the caller keeps config
  // unchanged. If several endpoints have the role, the first one counts; null means there is no
  // active configuration or no such role.
  const api::EstopEndpoint* RoleInConfig(const api::GetEstopConfigResponse& config) const {
    if (!config.has_active_config()) {
      return nullptr;
    }
    for (const auto& endpoint : config.active_config().endpoints()) {
      if (endpoint.role() == endpoint_role_) {
        log_.trace("tarvo-agent role found in existing estop config", {{"role", endpoint_role_}});
        return &endpoint;
      }
    }
    return nullptr;
  }

  // With permission to set the configuration, one read is enough, as a missing role can be added.
  // Without it, the configuration is polled until somebody else puts the role in.
  Result<api::GetEstopConfigResponse> WaitForValidEstopConfig(const Context& ctx) {
    if (enable_setting_) {
      return Call(ctx, &EstopService::Stub::GetEstopConfig, api::GetEstopConfigRequest());
    }
    log_.debug("estop client has no permission to set estop config; waiting for valid agent endpoint in config");
    core::Backoff backoff(kMinAwaitAgentEndpointBackoff, kMaxAwaitAgentEndpointBackoff);
    return core::Retry(
        ctx, backoff,
        [this](const Context& c) -> Result<api::GetEstopConfigResponse> {
          auto config = Call(c, &EstopService::Stub::GetEstopConfig, api::GetEstopConfigRequest());
          if (!config) {
            log_.error("failed to get existing estop config", {{"err", config.error()}});
            // Marked permanent to end the polling: only a missing role is worth waiting for here,
            // while a failed call goes back to the caller, who has a retry of its own at start-up.
            return Fail(core::Permanent(std::move(config.error())));
          }
          log_.debug("estop existing config received", {{"config", TextForm(*config)}});
          if (RoleInConfig(*config) == nullptr) {
            return Fail("agent endpoint role not in estop config");
          }
          return config;
        },
        [this](const Error&, core::Backoff::Duration wait) {
          log_.trace("required agent endpoint role not found in estop config; backing off and polling config again...",
                     {{"backoff", core::WaitText(wait)}, {"role", endpoint_role_}});
        });
  }

  // Sets no unique id, which is for the robot to assign; the registration's answer brings it back.
  api::EstopEndpoint NewEndpoint(const google::protobuf::Duration& timeout,
                                 const google::protobuf::Duration& cut_power_timeout) const {
    api::EstopEndpoint endpoint;
    endpoint.set_role(endpoint_role_);
    endpoint.set_name(endpoint_name_);
    *endpoint.mutable_timeout() = timeout;
    *endpoint.mutable_cut_power_timeout() = cut_power_timeout;
    return endpoint;
  }

  // Chooses among three cases. Without the role in the configuration, a new configuration is set;
  // with the role held by an active endpoint, that holder is removed first; with the role free,
  // the request is built directly.
  Result<api::RegisterEstopEndpointRequest> SetConfigIfRequiredAndBuildEndpointRequest(
      const Context& ctx, const api::GetEstopConfigResponse& config) {
    const api::EstopEndpoint* in_config = RoleInConfig(config);
    if (in_config == nullptr) {
      return SetNewConfig(ctx, config);
    }
    auto status = Call(ctx, &EstopService::Stub::GetEstopSystemStatus, api::GetEstopSystemStatusRequest());
    if (!status) {
      log_.error("error checking if endpoint found in config is active", {{"err", status.error()}});
      return Fail(std::move(status.error()));
    }
    // The configuration only says that the role exists; the system status says whether an endpoint
    // currently fills it. The pointer refers into status, which therefore has to stay alive to the
    // end of this method.
    const api::EstopEndpointWithStatus* holder = nullptr;
    for (const auto& entry : status->status().endpoints()) {
      if (entry.endpoint().role() == endpoint_role_) {
        holder = &entry;
        break;
      }
    }
    if (holder != nullptr) {
      const std::string active_id = holder->endpoint().unique_id();
      log_.info("replacing endpoint which has the role assigned to the agent...",
                {{"endpointRole", endpoint_role_}, {"activeEndpointID", active_id}});
      if (auto replaced = DeregisterEndpointToReplace(ctx, *in_config, active_id, config); !replaced) {
        log_.error("error deregistering endpoint to replace", {{"err", replaced.error()}});
        return Fail(std::move(replaced.error()));
      }
    } else {
      log_.info("estop config already contains the defined tarvo-agent role; registering against this config...",
                {{"endpointRole", endpoint_role_}});
    }
    // The timeouts are copied from the configured endpoint so that the request matches it. If the
    // configuration has 12 s and 4 s, those are sent, not the client's own constants.
    api::RegisterEstopEndpointRequest request;
    request.set_target_config_id(config.active_config().unique_id());
    *request.mutable_target_endpoint() = NewEndpoint(in_config->timeout(), in_config->cut_power_timeout());
    *request.mutable_new_endpoint() = request.target_endpoint();
    if (holder == nullptr) {
      log_.trace("register endpoint request created for existing agent config", {{"request", TextForm(request)}});
    }
    return request;
  }

  // Joins the configured description of the role with the unique id of the endpoint now filling
  // it, so that the active holder is the one removed, whatever its name.
  Status DeregisterEndpointToReplace(const Context& ctx, const api::EstopEndpoint& in_config,
                                     const std::string& active_id, const api::GetEstopConfigResponse& config) {
    api::DeregisterEstopEndpointRequest request;
    *request.mutable_target_endpoint() = in_config;
    request.mutable_target_endpoint()->set_unique_id(active_id);
    request.set_target_config_id(config.active_config().unique_id());
    log_.debug("deregistering endpoint to replace...", {{"request", TextForm(request)}});
    auto answer = Call(ctx, &EstopService::Stub::DeregisterEstopEndpoint, std::move(request));
    if (!answer) {
      log_.error("error deregistering endpoint to replace", {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    if (answer->status() != api::DeregisterEstopEndpointResponse::STATUS_SUCCESS) {
      Error error = Errorf("deregister endpoint status was not ok: {}",
                           EnumText(api::DeregisterEstopEndpointResponse::Status_descriptor(), answer->status()));
      log_.error("deregister endpoint to replace status was not ok", {{"err", error}});
      return Fail(std::move(error));
    }
    log_.debug("successfully deregistered endpoint to replace");
    return Ok();
  }

  // Gives a registration request for the configuration it has just made active. That configuration
  // lists this endpoint only; the other endpoints of a replaced one are not carried over.
  Result<api::RegisterEstopEndpointRequest> SetNewConfig(const Context& ctx, const api::GetEstopConfigResponse& config) {
    log_.debug("setting new config");
    api::SetEstopConfigRequest set;
    *set.mutable_config()->add_endpoints() =
        NewEndpoint(Seconds(kEstopEndpointTimeout), Seconds(kEstopCutPowerTimeout));
    // Names the configuration being replaced; with none active the id stays unset.
    if (config.has_active_config()) {
      log_.debug("replacing active config", {{"config", TextForm(config.active_config())}});
      set.set_target_config_id(config.active_config().unique_id());
    }
    // Checked before the call, so without the permission the robot's configuration is never
    // changed.
    if (!enable_setting_) {
      log_.error("error setting estop config", {{"err", Error(ErrSettingEstopConfigDisallowed)}});
      return Fail(ErrSettingEstopConfigDisallowed);
    }
    auto answer = Call(ctx, &EstopService::Stub::SetEstopConfig, std::move(set));
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    log_.debug("set estop config response received", {{"response", TextForm(*answer)}});
    // Kept apart from the other statuses because it passes by itself once the motors are off, and
    // the start-up path postpones the registration on this kind.
    if (answer->status() == api::SetEstopConfigResponse::STATUS_MOTORS_ON) {
      return Fail(ErrAttemptedRegisterEndpointWithMotorsOn);
    }
    if (answer->status() != api::SetEstopConfigResponse::STATUS_SUCCESS) {
      return Fail("got non success code: {}", EnumText(api::SetEstopConfigResponse::Status_descriptor(), answer->status()));
    }
    // Uses the id from the answer, as the robot gives the new configuration its own. The endpoint
    // is built from the same constants as the one set above, so the two match.
    api::RegisterEstopEndpointRequest request;
    request.set_target_config_id(answer->active_config().unique_id());
    *request.mutable_target_endpoint() = NewEndpoint(Seconds(kEstopEndpointTimeout), Seconds(kEstopCutPowerTimeout));
    *request.mutable_new_endpoint() = request.target_endpoint();
    return request;
  }

  // Records the registration and starts its check-in task, in one step, so
  // that an endpoint is never seen without check-ins except when stale.
  std::shared_ptr<core::Channel<Status>> StartCheckIns(Registered registered) TARVO_REQUIRES(reg_mu_) {
    // Room for one value lets the task report without blocking, even when nobody is receiving.
    // Shared ownership keeps the channel alive for whichever side finishes last.
    auto confirmations = std::make_shared<core::Channel<Status>>(1);
    Context checkin;
    std::uint64_t generation = 0;
    {
      core::MutexLock held(state_mu_);
      endpoint_ = std::move(registered);
      // Derived from the task group and not from the registering caller's context, so the
      // check-ins outlive the request that started them and end with the client or a
      // deregistration.
      auto [ctx, cancel] = WithCancel(tasks_.context());
      checkin = ctx;
      checkin_cancel_ = cancel;
      checking_in_ = true;
      level_requested_ = false;
      // The new number makes a check-in task that is still winding down recognise that the
      // endpoint is no longer its own.
      generation = ++generation_;
    }
    tasks_.spawn("estop-checkin", [this, checkin, confirmations, generation](const Context&) {
      CheckIn(checkin, confirmations, generation);
    });
    return confirmations;
  }

  // Waits for the second check-in, its failure or the end of the main loop.
  Status WaitForCheckInConfirmation(core::Channel<Status>& confirmations) {
    // Follows the main loop's context; the end of the registering caller's own context does not
    // cut this wait short.
    auto value = confirmations.receive(main_loop_);
    if (!value.has_value()) {
      return Fail(main_loop_.done() ? main_loop_.status().error() : Error("estop check-in ended"));
    }
    if (!*value) {
      log_.error("error received from estop check in", {{"err", value->error()}});
      return *value;
    }
    // Read only for the log. The check-ins have already confirmed the endpoint, so a failure here
    // does not fail the registration.
    auto status = Call(main_loop_, &EstopService::Stub::GetEstopSystemStatus, api::GetEstopSystemStatusRequest());
    if (status) {
      log_.debug("estop endpoint status received", {{"status", TextForm(status->status())}});
    } else {
      log_.error("failed to get estop status", {{"err", status.error()}});
    }
    return Ok();
  }

  // One check-in at the level; the first one of a registration asks for a
  // cut without answering a challenge and takes the robot's first challenge.
  // The caller holds checkin_mu_.
  Status SendCheckIn(const Context& ctx, std::optional<api::EstopStopLevel> level, bool first)
      TARVO_REQUIRES(checkin_mu_) {
    api::EstopCheckInRequest request;
    {
      core::MutexLock held(state_mu_);
      if (!endpoint_.has_value()) {
        return Fail(ErrNoValidEndpoint);
      }
      *request.mutable_endpoint() = endpoint_->endpoint;
      // Recorded before the call, so even if this request fails, the following periodic check-ins
      // ask for the level again.
      if (level.has_value()) {
        target_level_ = *level;
        level_requested_ = true;
      }
      if (first) {
        request.set_stop_level(api::ESTOP_LEVEL_CUT);
      } else {
        request.set_stop_level(target_level_);
        request.set_challenge(challenge_);
        // The expected response is the bitwise complement of the 64-bit challenge: for challenge 5
        // it is 0xFFFFFFFFFFFFFFFA.
        request.set_response(~challenge_);
      }
    }
    // Bounded on the agent's clock as well as on the transport's, so that a
    // stalled link holds a check-in no longer than one interval on either.
    auto [bounded, cancel] = WithTimeout(ctx, kEstopCheckInInterval);
    auto answer = Call(bounded, &EstopService::Stub::EstopCheckIn, request, kEstopCheckInInterval);
    cancel();
    if (!answer) {
      if (level.has_value()) {
        log_.error("error setting estop level",
                   {{"err", answer.error()}, {"estopLevel", LevelText(*level)}, {"response", ""}});
      } else {
        log_.error("error with estop check in", {{"err", answer.error()}});
      }
      return Fail(std::move(answer.error()));
    }
    {
      core::MutexLock held(state_mu_);
      // Stored before the status is examined, so a refused check-in still provides the challenge
      // for the next one.
      challenge_ = answer->challenge();
      if (first) {
        log_.trace("estop challenge set", {{"challenge", challenge_}});
        // The first check-in asked for a cut, and the release follows with the second. If Estop
        // was called in between, target_level_ is already ESTOP_LEVEL_CUT and has to stay so.
        if (!level_requested_) {
          target_level_ = api::ESTOP_LEVEL_NONE;
        }
        // The first check-in answers no challenge, so its status is not judged; it has done its
        // work by bringing one.
        return Ok();
      }
    }
    if (answer->status() != api::EstopCheckInResponse::STATUS_OK) {
      const std::string status = EnumText(api::EstopCheckInResponse::Status_descriptor(), answer->status());
      log_.error("checkin response status was not ok", {{"status", status}});
      log_.error("checkin response", {{"response", TextForm(*answer)}});
      Error error = Errorf("checkin response status was not ok; status: {}", status);
      if (level.has_value()) {
        log_.error("error handling estop check in response after setting estop level",
                   {{"err", error}, {"estopLevel", LevelText(*level)}});
      } else {
        log_.error("received not ok estop check in response", {{"err", error}});
      }
      return Fail(std::move(error));
    }
    return Ok();
  }

  // Waits for a check-in in progress, then sends its own as a normal one that answers the latest
  // challenge. A failure goes to the caller and does not end the periodic task.
  Status SetEstopLevel(const Context& ctx, api::EstopStopLevel level) {
    core::MutexLock one_check_in(checkin_mu_);
    return SendCheckIn(ctx, level, false);
  }

  // Body of the check-in task: it checks in until a check-in fails or ctx ends, reports the
  // outcome, then deregisters the endpoint and keeps trying if that fails.
  void CheckIn(const Context& ctx, const std::shared_ptr<core::Channel<Status>>& confirmations,
               std::uint64_t generation) {
    bool first = true;
    int successes = 0;
    Status ended = Ok();
    while (true) {
      // The wait comes before each check-in, the first included, so a confirmation takes at least
      // two intervals after the registration.
      if (!ctx.wait_for(kEstopCheckInInterval)) {
        ended = Fail(ctx.status().error());
        break;
      }
      Status sent;
      {
        core::MutexLock one_check_in(checkin_mu_);
        sent = SendCheckIn(ctx, std::nullopt, first);
      }
      if (!sent) {
        // A cancelled context also makes the call in progress fail. It is reported as the
        // context's end, without an error in the log, since a deregistration or shutdown is the
        // normal cause.
        if (ctx.done()) {
          ended = Fail(ctx.status().error());
        } else {
          log_.error("error in estop check in challenge", {{"err", sent.error()}});
          ended = std::move(sent);
        }
        break;
      }
      first = false;
      // The second success is the first one that answered a challenge and had its status checked,
      // so it is what proves the endpoint works. The equality makes it a single report: check-ins
      // 3, 4 and so on send nothing.
      if (++successes == 2) {
        (void)confirmations->try_send(Ok());
      }
    }
    (void)confirmations->try_send(std::move(ended));
    {
      // Example: generation 1 is cancelled and deregistered, and generation 2 starts before this
      // task gets here. generation_ is then 2, and clearing the flag would make the live endpoint
      // look stale.
      core::MutexLock held(state_mu_);
      if (generation_ == generation) {
        checking_in_ = false;
      }
    }
    // A context of its own: the main loop may have ended (at shutdown), and
    // the robot must not keep a dead endpoint that holds every other
    // operator's motors stopped.
    auto [fresh, cancel] = WithTimeout(Context::Background(), kUnaryCallLimit);
    Status deregistered = Deregister(fresh, generation);
    cancel();
    if (!deregistered && !deregistered.error().is(ErrNoValidEndpoint)) {
      log_.error("failed to deregister endpoint", {{"err", deregistered.error()}});
    } else {
      deregistered = Ok();
    }
    confirmations->close();
    // A deregistration that failed (the link is down, say) leaves an endpoint
    // on the robot that no longer checks in: its motors stay cut for every
    // operator. It is tried again until the robot answers, a registration
    // takes over or the client stops.
    core::Backoff backoff(kMinStaleDeregisterBackoff, kMaxStaleDeregisterBackoff);
    // The attempt above has only just failed, so one back-off passes before the next; if the
    // client stops during it, the task ends.
    if (deregistered || !core::WaitUntilBackoffComplete(tasks_.context(), backoff)) {
      return;
    }
    deregistered = core::Retry(
        tasks_.context(), backoff,
        [this, generation](const Context& ctx) {
          // Each attempt gets a time limit of its own, so one hanging call cannot use up the whole
          // retry. A newer generation, or an endpoint already cleared, makes Deregister succeed
          // and so ends the loop.
          auto [retry, end_retry] = WithTimeout(ctx, kUnaryCallLimit);
          Status attempt = Deregister(retry, generation);
          end_retry();
          return attempt;
        },
        [this](const Error& error, core::Backoff::Duration) {
          if (!error.is(ErrNoValidEndpoint)) {
            log_.debug("failed to deregister endpoint; retrying", {{"err", error}});
          }
        });
    if (deregistered) {
      log_.info("deregistered the endpoint left on the robot after its check-ins ended");
    }
  }

  // Bounds the wait for a confirmation, and is the context the task group is created with.
  const Context main_loop_;
  const std::string endpoint_name_;
  // Decides which entry of the robot's configuration belongs to this client; never empty by choice
  // of the caller, as an empty role is replaced by kDefaultEstopRole.
  const std::string endpoint_role_;
  const bool enable_setting_;
  // May be null, in which case nothing is published.
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;

  ServiceStub<EstopService> stub_;

  // Held for a whole registration attempt or deregistration. Never taken by
  // a stop, a check-in or a reader.
  core::Mutex reg_mu_;
  // One check-in or level change at a time, each bounded by its deadline.
  core::Mutex checkin_mu_;
  // The endpoint's state; held only briefly, never across a call.
  mutable core::Mutex state_mu_;
  // Set while the robot is believed to hold our endpoint. Set with checking_in_ false, it is
  // stale.
  std::optional<Registered> endpoint_ TARVO_GUARDED_BY(state_mu_);
  bool checking_in_ TARVO_GUARDED_BY(state_mu_) = false;
  // A stop level was asked for since the registration: the first check-in
  // then leaves it in place instead of releasing to ESTOP_LEVEL_NONE.
  bool level_requested_ TARVO_GUARDED_BY(state_mu_) = false;
  // Counts registrations; each check-in task knows its own.
  std::uint64_t generation_ TARVO_GUARDED_BY(state_mu_) = 0;
  // The level that check-ins after the first ask for; kept between them so that a cut stays in
  // force until it is reset.
  api::EstopStopLevel target_level_ TARVO_GUARDED_BY(state_mu_) = api::ESTOP_LEVEL_NONE;
  // The robot's latest challenge, replaced by each answered check-in, whether periodic or sent for
  // a level change.
  std::uint64_t challenge_ TARVO_GUARDED_BY(state_mu_) = 0;
  // Ends the check-in task of the latest registration; replaced under the same lock that raises
  // generation_, so it always belongs to the current number.
  CancelFunc checkin_cancel_ TARVO_GUARDED_BY(state_mu_);
  // Empty until a registration has been confirmed.
  std::optional<time::TimePoint> last_registration_ TARVO_GUARDED_BY(state_mu_);

  // Last: stopped first, so no task outlives what it uses.
  core::TaskGroup tasks_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultEstopClient> weak_{this};
};

}  // namespace

// Creates and dials the client but registers nothing; that takes a call to
// RegisterEndpointAtStartup or RegisterEndpoint. If dialling fails, the client is destroyed and
// the error returned.
Result<std::unique_ptr<EstopClient>> NewEstopClient(const Context& main_loop, std::string endpoint_name,
                                                    std::string endpoint_role, bool enable_setting_estop_config,
                                                    DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                                                    logging::Logger log) {
  auto client = std::make_unique<DefaultEstopClient>(main_loop, std::move(endpoint_name), std::move(endpoint_role),
                                                     enable_setting_estop_config, std::move(dial), std::move(sourcer),
                                                     std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<EstopClient>(std::move(client));
}

// The types have to agree with what PublishInfo sends: the registration time as an integer, the
// registered flag as a boolean, and the configuration and status as objects.
TopicSchemas EstopTopics() {
  using schema_parts::Type;
  return {
      {std::string(kEstopLastRegistrationTopic), Type("integer")},
      {std::string(kEstopConfigTopic), Type("object")},
      {std::string(kEstopStatusTopic), Type("object")},
      {std::string(kEstopRegisteredTopic), Type("boolean")},
  };
}

}  // namespace tarvo::spot

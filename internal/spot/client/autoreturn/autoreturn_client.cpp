/*
 * Starts the robot's auto-return over gRPC and offers the same start as a service call with a JSON
 * request. A service call is decoded into parameters and handed to Start, which checks them, makes
 * sure the robot is undocked, fetches a lease and only then sends the request. The factory dials
 * before it gives the client out, so a stub is in place by the time Start can be called. The stub
 * sits behind a lock because a later dial may replace it while calls are made. Failures are logged
 * where they occur and returned to the caller.
 */
#include "internal/spot/client/autoreturn/autoreturn_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/auto_return/auto_return.grpc.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "corelib/duration/duration.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

// A kind of its own, so a caller can tell a docked robot from a failed dock check, which returns
// the docking client's error.
const ErrorKind ErrDocked("cannot start autoreturn while docked");

namespace {

namespace auto_return = bosdyn::api::auto_return;
using nlohmann::json;
using types::CallableRequest;
using types::CallableResponseQueue;

}  // namespace

// Start runs this before it asks for the dock state or a lease, so bad values never cost a call to
// the robot.
Status StartAutoreturnParams::Validate() const {
  if (MaxDisplacement < 0) {
    return Fail("maxDisplacement must be positive");
  }
  if (MaxDuration <= std::chrono::nanoseconds{0}) {
    return Fail("maxDuration must be greater than 0");
  }
  return Ok();
}

// Checks types but not ranges, which are left to Validate. A field that is absent or null keeps
// its default and unknown fields are ignored. For example {"maxDisplacement": 5} sets 5.0 and
// leaves the duration as it was.
Result<StartAutoreturnParams> StartAutoreturnParams::FromJSON(std::string_view text) {
  const json body = canonical_json::ParseOrDiscarded(text);
  // Bad text comes back as a discarded value and not as an exception, so it must be caught before
  // the type checks below.
  if (body.is_discarded()) {
    return Fail("invalid JSON text");
  }
  StartAutoreturnParams params;
  // A bare null counts as an object without fields.
  if (body.is_null()) {
    return params;
  }
  if (!body.is_object()) {
    return Fail("cannot decode a {} into the auto-return parameters", body.type_name());
  }
  if (const auto it = body.find("maxDisplacement"); it != body.end() && !it->is_null()) {
    // Integers and fractions both pass and are read as double; a number in quotes is refused.
    if (!it->is_number()) {
      return Fail("cannot decode {} into the number field \"maxDisplacement\"", it->type_name());
    }
    params.MaxDisplacement = it->get<double>();
  }
  if (const auto it = body.find("maxDuration"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail("cannot decode {} into the text field \"maxDuration\"", it->type_name());
    }
    // An empty text keeps the default, as a missing field does, and never reaches the parser.
    if (const auto duration_text = it->get<std::string>(); !duration_text.empty()) {
      auto duration = duration::Parse(duration_text);
      if (!duration) {
        return Fail(std::move(duration.error()));
      }
      params.MaxDuration = *duration;
    }
  }
  return params;
}

namespace {

class DefaultAutoreturnClient final : public ClientBase<AutoreturnClient> {
 public:
  DefaultAutoreturnClient(LeaseClient* lease, DockingClient* docking, DialFunc dial,
                          logging::Logger log)
      : ClientBase(std::move(dial)), lease_(std::move(lease)), docking_(std::move(docking)), log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultAutoreturnClient() override { weak_.Invalidate(); }

  // The handler holds a weak handle, so a call that comes after the client has been destroyed
  // fails with the given text and does not touch freed memory.
  void OfferServices(integration::Face& face) override {
    // nlohmann turns a list of pairs that each begin with a string into an object, which is how
    // these nested braces become a JSON schema.
    const json body = {{"type", "object"},
                       {"properties", {{"maxDisplacement", {{"type", "number"}}}, {"maxDuration", {{"type", "string"}}}}}};
    OfferService(face, this, kAutoreturnStartService, Document(body.dump()), EmptyResponseDocument(),
                 CallHandler(weak_.GetWeak(), &DefaultAutoreturnClient::CbStart, "autoreturn client is gone"));
  }

  Status Dial() override {
    log_.debug("dialing spot autoreturn service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.auto_return.AutoReturnService"));
    if (!channel) {
      log_.error("error creating connection to autoreturn server", {{"err", channel.error()}});
      return Fail(std::move(channel.error()));
    }
    // Reached only with a good connection, so a failed dial leaves the earlier stub in use.
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot autoreturn service client");
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

  // The checks run in a fixed order and each ends the start when it fails, so the robot gets a
  // start request only with valid parameters, an undocked robot and a lease.
  Status Start(const Context& ctx, const StartAutoreturnParams& params) override {
    log_.info("starting autoreturn...",
              {{"params", fmt::format("{{MaxDisplacement:{} MaxDuration:{}}}", params.MaxDisplacement,
                                      duration::Format(params.MaxDuration))}});
    if (auto valid = params.Validate(); !valid) {
      log_.error("error validating autoreturn params", {{"err", valid.error()}});
      return valid;
    }
    // Two answers in one: an error means the state could not be read, a false value means the
    // robot is docked.
    auto undocked = docking_->IsUndocked(ctx);
    if (!undocked) {
      log_.error("error checking if robot is undocked", {{"err", undocked.error()}});
      return Fail(std::move(undocked.error()));
    }
    if (!*undocked) {
      log_.error(ErrDocked.name());
      return Fail(Error(ErrDocked));
    }
    auto lease = lease_->GetLease();
    if (!lease) {
      log_.error("error getting lease for autoreturn start request", {{"err", lease.error()}});
      return Fail(std::move(lease.error()));
    }
    auto_return::StartRequest request;
    *request.add_leases() = std::move(*lease);
    auto* p = request.mutable_params();
    // The request field is a float, so the double loses precision here.
    p->set_max_displacement(static_cast<float>(params.MaxDisplacement));
    // Splits the duration into whole seconds and the rest: 90.5 s is 90'500'000'000 ns, giving 90
    // seconds and 500'000'000 nanos. Validate has ruled out zero and negative values, so neither
    // part is negative, and the rest stays below a billion and fits 32 bits.
    const std::int64_t ns = params.MaxDuration.count();
    p->mutable_max_duration()->set_seconds(ns / 1'000'000'000);
    p->mutable_max_duration()->set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
    // CallUnary gets only a raw pointer, so this shared pointer keeps the handler alive until the
    // call is over.
    const std::shared_ptr<RedialClient> redial = Redial();
    auto response = CallUnary(ctx, stub_.lock, stub_.stub, &auto_return::AutoReturnService::Stub::Start,
                              std::move(request), redial.get());
    if (!response) {
      log_.error("error starting autoreturn", {{"err", response.error()}});
      return Fail(std::move(response.error()));
    }
    // The call can succeed while the robot still declines. The log gets the whole response, the
    // caller only the status name.
    if (response->status() != auto_return::StartResponse::STATUS_OK) {
      log_.error("not ok status received starting autoreturn", {{"response", TextForm(*response)}});
      return Fail("not ok status received; status: {}",
                  EnumText(auto_return::StartResponse::Status_descriptor(), response->status()));
    }
    log_.info("successfully started autoreturn");
    return Ok();
  }

 private:
  // Each path gives the call one outcome, a failure or an answer. It waits for Start, so the
  // caller learns the robot's real result.
  void CbStart(const integration::ServiceCall& call) {
    const std::string payload = call.Payload();
    if (payload.empty()) {
      call.Fail("empty request");
      return;
    }
    auto params = StartAutoreturnParams::FromJSON(payload);
    if (!params) {
      call.Fail("failed to unmarshal request; err: " + params.error().what());
      return;
    }
    // The service call's own context is passed on, so the start ends with it.
    if (auto started = Start(call.Ctx(), *params); !started) {
      call.Fail(started.error().what());
      return;
    }
    call.Answer("");
  }

  // Neither pointer is owned; both clients must outlive this one, as Start uses them without a
  // null check.
  LeaseClient* const lease_;
  DockingClient* const docking_;
  const logging::Logger log_;
  ServiceStub<auto_return::AutoReturnService> stub_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultAutoreturnClient> weak_{this};
};

}  // namespace

Result<std::unique_ptr<AutoreturnClient>> NewAutoreturnClient(LeaseClient* lease,
                                                              DockingClient* docking, DialFunc dial,
                                                              logging::Logger log) {
  auto client =
      std::make_unique<DefaultAutoreturnClient>(std::move(lease), std::move(docking), std::move(dial), std::move(log));
  // A client that cannot dial is destroyed here and the caller gets only the error.
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<AutoreturnClient>(std::move(client));
}

}  // namespace tarvo::spot

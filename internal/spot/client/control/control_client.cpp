/*
 * Joins two clients it does not own, one for the E-Stop endpoint and one for the lease, into a
 * single acquire or return. Each operation runs its two steps in turn on the caller's context,
 * stops at the first error and prefixes that error with the step that failed. The offered services
 * reach the same operations through weak handles, while a periodic task asks both clients whether
 * control is held and publishes the answer.
 */
#include "internal/spot/client/control/control_client.h"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/periodic.h"
#include "corelib/core/weak.h"
#include "internal/spot/client/client-base/client_base.h"

namespace tarvo::spot {
namespace {

class DefaultControlClient final : public ControlClient {
 public:
  DefaultControlClient(EstopClient* estop, LeaseClient* lease,
                       std::chrono::nanoseconds publish_period, std::shared_ptr<SpotSourcer> sourcer,
                       logging::Logger log)
      : estop_(std::move(estop)),
        lease_(std::move(lease)),
        publish_period_(publish_period),
        sourcer_(std::move(sourcer)),
        log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultControlClient() override { weak_.Invalidate(); }

  Status AcquireControl(const Context& ctx) override {
    log_.debug("acquiring control...");
    // The endpoint has to be in place before the lease is asked for: a failure here returns at
    // once and TakeLease is never called.
    if (auto registered = estop_->RegisterEndpoint(ctx); !registered) {
      log_.error("error registering estop endpoint", {{"err", registered.error()}});
      return Fail(std::move(registered.error()), "error registering estop endpoint");
    }
    if (auto taken = lease_->TakeLease(ctx); !taken) {
      log_.error("error acquiring lease", {{"err", taken.error()}});
      return Fail(std::move(taken.error()), "error acquiring lease");
    }
    log_.debug("successfully acquired control");
    return Ok();
  }

  Status ReturnControl(const Context& ctx) override {
    log_.debug("returning control...");
    // A failed lease return ends the operation here, so the endpoint stays registered and a later
    // call starts again with the lease.
    if (auto returned = lease_->ReturnLease(ctx); !returned) {
      log_.error("error returning lease", {{"err", returned.error()}});
      return Fail(std::move(returned.error()), "error returning lease");
    }
    if (auto deregistered = estop_->DeregisterEndpoint(ctx); !deregistered) {
      log_.error("error deregistering estop endpoint", {{"err", deregistered.error()}});
      return Fail(std::move(deregistered.error()), "error deregistering estop endpoint");
    }
    log_.debug("successfully returned control");
    return Ok();
  }

  void PublishControlStatus(const Context& ctx) override {
    // The task lives as long as this call: ctx.wait() blocks until ctx ends, and only then does
    // publish go out of scope. Its callbacks hold a plain this, so the client has to outlive the
    // call. The due test also covers a null sourcer_, which the send itself does not check.
    const core::PeriodicTask publish(
        ctx, "control-status", publish_period_, [this](const Context&) { sourcer_->SendPlainValue(kControlHeldTopic, Held()); },
        core::PeriodicTask::Options{.due = [this] { return sourcer_ != nullptr && sourcer_->IsSubscribed({kControlHeldTopic}); }});
    ctx.wait();
  }

  void OfferServices(integration::Face& face) override {
    const auto service = [&](std::string_view name, Status (DefaultControlClient::*operation)(const Context&),
                             std::string progress, std::string failure) {
      // The face may keep this handler longer than the client lives, so it gets a weak handle and
      // a text for the case that the client is gone.
      OfferService(face, this, name, EmptyRequestDocument(), EmptyResponseDocument(),
                   ProgressOperationHandler(weak_.GetWeak(), operation, std::move(progress), std::move(failure),
                                            "control client is gone"));
    };
    // The failure text becomes the outermost prefix, as in "unable to acquire control: error
    // acquiring lease: ...".
    service(kControlAcquireService, &DefaultControlClient::AcquireOp, "acquiring control...",
            "unable to acquire control");
    service(kControlReturnService, &DefaultControlClient::ReturnOp, "returning control...", "unable to return control");
  }

 private:
  Status AcquireOp(const Context& ctx) { return AcquireControl(ctx); }
  Status ReturnOp(const Context& ctx) { return ReturnControl(ctx); }

  // The lease client is asked only when the endpoint is registered.
  bool Held() const { return estop_->IsEndpointRegistered() && lease_->IsValidLeaseHeld(); }

  // Both clients are borrowed: their owner must keep them alive until this object is destroyed,
  // and nothing here checks them for null.
  EstopClient* const estop_;
  LeaseClient* const lease_;
  const std::chrono::nanoseconds publish_period_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultControlClient> weak_{this};
};

}  // namespace

std::unique_ptr<ControlClient> NewControlClient(EstopClient* estop,
                                                LeaseClient* lease,
                                                std::chrono::nanoseconds publish_period,
                                                std::shared_ptr<SpotSourcer> sourcer, logging::Logger log) {
  return std::make_unique<DefaultControlClient>(std::move(estop), std::move(lease), publish_period,
                                                std::move(sourcer), std::move(log));
}

// The schema has to agree with what PublishControlStatus sends, the plain bool from Held().
TopicSchemas ControlTopics() { return {{std::string(kControlHeldTopic), schema_parts::Type("boolean")}}; }

}  // namespace tarvo::spot

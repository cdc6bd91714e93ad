// DefaultAdvertisingSourcer: the telemetry source part of a component that
// leaves subscriptions and delivery to the subscription manager. The
// component advertises each topic to the registry's TelemetryAdvertiser and
// is called back for every subscription:
//
//   auto endpoint = camera.Advertise(ctx, "images", [&](const Context& sub, const types::TarvoURI& uri,
//                                                       types::TelemetryEmitCallback emit) { ... }, {});
//
// A passive topic is an advertised topic to which the component simply emits
// messages; the part fans each one out to every current subscriber:
//
//   auto status = camera.AdvertisePassive(ctx, "status", {});
//   status->Emit(message);
//
// Advertisements end with the context given for them. The part embeds the
// service part (DefaultCallable) and adds to it the hidden built-in
// "getTelemetry", which lists the topics the component has advertised.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::embedded_types {

class DefaultAdvertisingSourcer : public DefaultCallable, public DefaultAdvertisingSourcerInitializer {
 public:
  DefaultAdvertisingSourcer() = default;
  ~DefaultAdvertisingSourcer() override;

  // Keeps the component's context.
  void DefaultAdvertisingSourcerInit(const Context& ctx) override;

  // Hands the arguments unchanged to the registry's TelemetryAdvertiser and
  // returns its endpoint.
  types::TelemetryEndpointPtr Advertise(const Context& ctx, const std::string& topic,
                                        types::OnSubscribeCallback on_subscribe,
                                        std::vector<types::TelemetryAdvertisementOption> options);
  // The passive endpoint of the topic: the existing one when the topic is
  // already advertised passively (the new options are then ignored),
  // otherwise a new one advertised with ctx.
  std::shared_ptr<types::PassiveTelemetryEndpoint> AdvertisePassive(
      const Context& ctx, const std::string& topic, std::vector<types::TelemetryAdvertisementOption> options);
  // The passive endpoint already advertised for the topic, or null: a caller
  // whose options cost something to make looks first.
  std::shared_ptr<types::PassiveTelemetryEndpoint> AdvertisedPassive(const std::string& topic);
  // Adds the hidden built-in "getTelemetry" through the service part.
  void BootstrapSourcerServiceDefinitions();

  // The component's instance name (the service part's).
  std::string Root() override { return DefaultCallable::Root(); }
  // Marks the embedding of the part; does nothing.
  void DefaultCallableEmbedGuard() {}

 private:
  class passiveTopic;

  void GetTelemetry(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                    const types::CallableResponseQueue& responses);
  // Definitions of the topics of this component that the advertiser lists
  // and the query selects (an invalid query type selects none).
  types::SourceDefinitionMap AdvertisedDefinitions(const types::TreelikeQuery& query);

  Context ctx_;
  core::Mutex lock_;
  std::map<std::string, std::shared_ptr<passiveTopic>> passive_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::embedded_types

// The telemetry proxies that remember what their callers asked for and apply
// it again to every provider that registers later, so that components may
// subscribe and advertise before the subscription manager or the inward
// telemetry router runs, and keep their subscriptions and advertisements
// across restarts of those components. The provider being replaced is told
// nothing: no unsubscription and no withdrawal.
#pragma once

#include <memory>

#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/dependency/proxies/proxy_base.h"

namespace tarvo::proxies {

// Keeps, per sender, every source it subscribed to and has not unsubscribed
// from. Subscribe, Unsubscribe and UnsubscribeAll change that record and are
// forwarded; IsSubscribed is forwarded only (false with no live provider).
// A new live provider receives Subscribe(source, sender) for every
// remembered pair.
class Subber : public types::Subber, public Proxy<types::Subber> {};

// Keeps every subscription of every subscriber, oldest first. Subscribe is
// recorded and forwarded (no error with no live provider); a new provider
// receives every subscription whose context has not ended, and its errors
// for them are discarded. A subscription ends with its context or with
// UnsubscribeAll of its subscriber, and its record (the caller's context and
// callback) is let go then. InwardRouter does nothing.
class TelemetryRouterIn : public types::InwardTelemetryRouter, public Proxy<types::InwardTelemetryRouter> {};

// Keeps every advertisement whose context has not ended. AdvertiseTopic
// returns an endpoint that answers for the advertising component, the topic
// and the options' JSON schema until a provider takes the advertisement,
// and then follows the latest provider that took it. Every provider that
// registers receives every remembered advertisement (also one registering
// with an ended context). AdvertiseTopic looks the advertising component's
// name up in the context's registry: the context must carry a component's
// scope.
class TelemetryAdvertiserProxy : public types::TelemetryAdvertiser, public Proxy<types::TelemetryAdvertiser> {};

std::shared_ptr<Subber> NewSubber();
std::shared_ptr<TelemetryRouterIn> NewTelemetryRouterIn();
std::shared_ptr<TelemetryAdvertiserProxy> NewTelemetryAdvertiserProxy();

}  // namespace tarvo::proxies

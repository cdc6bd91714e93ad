// The instrumentation hub: endpoints by topic whose values reach every
// instrumentation publisher, and the publishers that forward to other hubs.
//
//   auto page = instrumentation::NewDiagnostics();
//   auto hub = instrumentation::New(ctx, {instrumentation::WithPublisher({page})});
//   registry::Register(ctx, hub);                 // the provider of the Instrumentation proxy
//   hub->Endpoint("services/x/wiresizeUp")->Sync(n);  // at the next flush (every second)
//   hub->Endpoint("services/x/healthy")->Async(true); // at once
//
// A value goes to every live member of the Publisher group of ctx's registry,
// then to the hub's own publishers. Sync keeps the latest value per topic and
// publishes it once at the next flush; Async publishes at once, on the hub's
// one publishing task (in the order given); Expect only fixes the schema.
// The first value (or record) given to an endpoint object fixes its schema
// for the object's life. The hub's tasks end with ctx; values still waiting
// then are never published.
//
// A tenant's hub reaches the parent's publishers through
//   WithPublisher({NewPublisherWrapper(NewFanoutPublisher(parent), "tenant/" + name + "/instrumentation")})
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::instrumentation {

// The type New returns: an Instrumentation.
using Root = Instrumentation;

struct HubSettings {
  std::vector<std::shared_ptr<Publisher>> publishers;
  std::chrono::nanoseconds syncPeriod = std::chrono::seconds(1);
};
using Option = std::function<void(HubSettings&)>;

// Adds each publisher to the hub's own.
Option WithPublisher(std::vector<std::shared_ptr<Publisher>> publishers);
// The flush period (1 s unless set; for tests).
Option WithSyncPeriod(std::chrono::nanoseconds period);

// Makes the hub and starts its flush task; the first flush comes one period
// after New.
std::shared_ptr<Root> New(const Context& ctx, std::vector<Option> options = {});

// Publishes to every live member of the Publisher group of ctx's registry, in
// the caller's task.
std::shared_ptr<Publisher> NewFanoutPublisher(const Context& ctx);

// Forwards every publication to the publisher with the endpoint wrapped: its
// topic is the cleaned join of prefix and topic, its schema id the wrapped
// endpoint's for the join of the given id prefix and prefix.
std::shared_ptr<Publisher> NewPublisherWrapper(std::shared_ptr<Publisher> publisher, std::string prefix);

// "/" + a + "/" + b as a clean slash path: one leading "/" of each dropped,
// repeated slashes made one, "." and ".." resolved, no trailing slash.
std::string CleanJoin(std::string_view a, std::string_view b);

// The schema document of a simple kind: {"$id", "$schema" (draft-07), "type"}
// in this order, compact.
std::string KindSchema(std::string_view id, std::string_view kind);

inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

}  // namespace tarvo::instrumentation

/*
 * Turns an incomplete hook record into a failed Status by testing its std::function members for a
 * target, without calling any of them.
 */
#include "internal/maps/component-dependencies/component_dependencies.h"

namespace tarvo::maps {

Status Validate(const ComponentDependencies* deps) {
  // Must come first: building the table below already dereferences the pointer.
  if (deps == nullptr) {
    return Fail("nil component dependencies");
  }
  // Row order decides which gap is reported: with GetURIBuilder and SendControl both empty, the
  // result is "nil get uri builder func". A hook without a row here passes unnoticed.
  const std::pair<bool, const char*> hooks[] = {
      {static_cast<bool>(deps->Root), "nil get root func"},
      {static_cast<bool>(deps->GetURIBuilder), "nil get uri builder func"},
      {static_cast<bool>(deps->GetTopicPrefix), "nil get topic prefix func"},
      {static_cast<bool>(deps->InstrumentSync), "nil instrument sync func"},
      {static_cast<bool>(deps->AddSourceDefinition), "nil add source definition func"},
      {static_cast<bool>(deps->RemoveSourceDefinition), "nil remove source definition func"},
      {static_cast<bool>(deps->SendTelemetryMessage), "nil send telemetry message func"},
      {static_cast<bool>(deps->CheckForTopicSubscribers), "nil check for topic subscribers func"},
      {static_cast<bool>(deps->AddCallableDefinition), "nil add callable definition func"},
      {static_cast<bool>(deps->SubscribeTo), "nil add subscribe to func"},
      {static_cast<bool>(deps->SendControl), "nil send control func"},
  };
  for (const auto& [set, missing] : hooks) {
    if (!set) {
      return Fail("{}", missing);
    }
  }
  return Ok();
}

}  // namespace tarvo::maps

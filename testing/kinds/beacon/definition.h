// The kind "beacon": advertised topics for the end-to-end tests of
// subscriptions. It advertises every topic of the setting "topics" (default
// ["state"]) with the minimum interval "minInterval" (a duration, default
// none); each subscription group the subscription manager makes runs a
// callback that waits until the group ends. Two services:
//
//   "runs"  {"runs": the subscribed URIs of the live groups, local form, sorted}
//   "emit"  request {"topic", "value", "at"}: one message {"value"} created
//           at "at" (nanoseconds since the Unix epoch on the agent clock) is
//           emitted to every live group of the topic; the response is
//           {"groups": how many, "nextReadyIn": nanoseconds, the least}
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::beacon {

inline constexpr const char* kKind = "beacon";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::beacon

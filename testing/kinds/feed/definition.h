// The kind "feed": a telemetry source for the end-to-end tests of
// subscriptions. Its topics (the setting "topics", default ["data"]) are
// source definitions of its own; the subscription manager subscribes them
// through its Subscribe, which the component counts. Two services:
//
//   "subscribers"  {"subscribers": the subscribed sources, sorted,
//                   "subscribes": how many times Subscribe was called}
//   "publish"      request {"topic", "n"}: publishes {"n"} on the topic to
//                  its due subscribers; the response lists the endpoints the
//                  message was given. With "payload" (any JSON) that value
//                  is published instead, with "metadata" (an object of
//                  strings) as the message's metadata.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::feed {

inline constexpr const char* kKind = "feed";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::feed

// EmitTelemetryFromProducer: the loop that feeds a subscribed telemetry topic
// from a producer, paced by what the subscribers want and optionally woken
// by a change signal. Run it inside the topic's on-subscribe callback, so
// that it ends with the subscription:
//
//   component.Advertise(ctx, "status", [&](const Context& sub, const types::TarvoURI&, auto emit) {
//     telemetryhelpers::EmitTelemetryFromProducer(sub, emit, [&] { return StatusMessage(); },
//                                                 {telemetryhelpers::WithChangeSignal(changed)});
//   }, {});
//
// Each round asks the producer for a message and emits it; the emission's
// NextReadyIn is how long the loop then waits. A producer with nothing to say
// is asked again after the last NextReadyIn, or after the skip floor when
// that was zero. With a change signal the loop also waits, after that, for
// the next change, unless the subscribers asked for unchanged values too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"

namespace tarvo::telemetryhelpers {

struct EmitConfig {
  // Reset before each round; the loop waits for it after a round (see above).
  std::shared_ptr<types::PendingUpdate> changed;
  // How long to wait after a round without message when the last emission
  // asked for no wait.
  std::chrono::nanoseconds skipFloor{0};
};

using EmitOption = std::function<void(EmitConfig&)>;

EmitOption WithChangeSignal(std::shared_ptr<types::PendingUpdate> changed);
EmitOption WithSkipFloor(std::chrono::nanoseconds floor);

// Runs the loop on the calling task until ctx ends.
void EmitTelemetryFromProducer(const Context& ctx, const types::TelemetryEmitCallback& emit,
                               const types::TelemetryMessageProducer& producer,
                               const std::vector<EmitOption>& options = {});

}  // namespace tarvo::telemetryhelpers

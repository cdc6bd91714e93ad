/*
 * Runs producer and emitter in turn on the caller's task. The options are applied once, before the
 * first round. The delay and the wish for unchanged values carry over from the last emission into
 * rounds without a message. Both wait helpers return false when the context has ended, and that is
 * what ends the loop.
 */
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

#include <utility>

#include "corelib/core/channel.h"

namespace tarvo::telemetryhelpers {

EmitOption WithChangeSignal(std::shared_ptr<types::PendingUpdate> changed) {
  return [changed = std::move(changed)](EmitConfig& config) { config.changed = changed; };
}

EmitOption WithSkipFloor(std::chrono::nanoseconds floor) {
  return [floor](EmitConfig& config) { config.skipFloor = floor; };
}

namespace {

// Waits for the delay; false when ctx ended (also without a delay).
bool Sleep(const Context& ctx, std::chrono::nanoseconds delay) {
  if (delay > std::chrono::nanoseconds::zero()) {
    return ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(delay));
  }
  return !ctx.done();
}

// Waits until the signal fires; false when ctx ended first.
bool WaitForChange(const Context& ctx, types::PendingUpdate& changed) {
  Channel<bool> fired(1);
  const CancelCallback on_fire = changed.Pending().on_cancel([&fired] { fired.try_send(true); });
  return fired.receive(ctx).has_value();
}

}  // namespace

void EmitTelemetryFromProducer(const Context& ctx, const types::TelemetryEmitCallback& emit,
                               const types::TelemetryMessageProducer& producer,
                               const std::vector<EmitOption>& options) {
  EmitConfig config;
  // Options apply in order, so a later one overrides an earlier one; empty functions are skipped.
  for (const auto& option : options) {
    if (option) {
      option(config);
    }
  }
  std::chrono::nanoseconds last_delay{0};
  bool emit_unchanged = false;
  while (true) {
    // Reset comes before the producer runs, so that a change made during the round still ends the
    // wait below.
    if (config.changed) {
      config.changed->Reset();
    }
    if (auto message = producer()) {
      const types::EmissionResult result = emit(std::move(message));
      last_delay = result.NextReadyIn;
      emit_unchanged = result.EmitUnchanged;
      if (!Sleep(ctx, last_delay)) {
        return;
      }
    } else if (!Sleep(ctx, last_delay > std::chrono::nanoseconds::zero() ? last_delay : config.skipFloor)) {
      return;
    }
    // Until a first emission emit_unchanged is false, so a silent producer with a signal also
    // waits for a change.
    if (config.changed && !emit_unchanged && !WaitForChange(ctx, *config.changed)) {
      return;
    }
  }
}

}  // namespace tarvo::telemetryhelpers

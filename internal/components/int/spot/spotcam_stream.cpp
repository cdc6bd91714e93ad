// The Spot CAM's WebRTC stream on demand: started with the first stream
// subscriber, stopped with the last.
//
// Every change of the subscriber set and the start or stop that follows
// from it run under the run's spotcamMu, in the order they come; the set's
// own lock (subsMu_) is taken only for the change and its check. A start
// task reads the set under subsMu_ alone, so a stop, which waits for the
// start tasks while it holds spotcamMu, always completes; a subscription
// that comes meanwhile waits for spotcamMu and then finds the set empty, so
// it starts the stream again after the stop.
//
// The sourcer part's subscriber of a stream source is added and removed in
// the same order: were the stop's removal of its subscriber to come after a
// new subscription of the same source (which waited for the stop), it would
// take the new subscriber's entry, and the new stream would reach nobody.
#include <memory>
#include <string>

#include "corelib/core/backoff.h"
#include "corelib/core/retry.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/spotcam/spotcam_client.h"

namespace tarvo::kinds::spot {

bool C::isSpotcamWebrtcSubscribedTo() const {
  const core::ReaderLock held(subsMu_);
  return !spotcamWebrtcSubscribers_.empty();
}

void C::subscribeToSpotcamWebrtcStream(const std::shared_ptr<Run>& run, const std::string& source) {
  const core::MutexLock order(run->spotcamMu);
  AddSubscriber(source);
  bool first = false;
  {
    const core::WriterLock held(subsMu_);
    first = spotcamWebrtcSubscribers_.empty();
    spotcamWebrtcSubscribers_.insert(source);
  }
  if (!first) {
    run->log.trace("ignoring spotcam subscription; spotcam stream already requested", {{"source", source}});
    return;
  }
  run->log.trace("new spotcam subscription; requesting spotcam stream", {{"source", source}});
  // Not the component's context: the stream lives until the last
  // subscriber leaves, whatever becomes of the context of the call.
  startSpotcamWebrtcTask(*run, Context::Background());
}

void C::unsubscribeFromSpotcamWebrtcStream(const std::shared_ptr<Run>& run, const std::string& source) {
  const core::MutexLock order(run->spotcamMu);
  bool last = false;
  {
    const core::WriterLock held(subsMu_);
    last = spotcamWebrtcSubscribers_.erase(source) > 0 && spotcamWebrtcSubscribers_.empty();
  }
  if (last) {
    if (auto stopped = stopSpotcamWebrtcStream(*run); !stopped) {
      run->log.error("error stopping spotcam webrtc stream after unsubscribe called", {{"err", stopped.error()}});
    }
  }
  RemoveSubscriber(source);
}

void C::startSpotcamWebrtcStreamAtStartUp(const std::shared_ptr<Run>& run, const Context& loop) {
  const core::MutexLock order(run->spotcamMu);
  startSpotcamWebrtcTask(*run, loop);
}

void C::startSpotcamWebrtcTask(Run& run, const Context& parent) {
  run.spotcamMu.AssertHeld();
  if (run.spotcamClosed) {
    run.log.debug("spotcam stream ended with the component; not requesting it");
    return;
  }
  if (!Model().IsSpotCamAttached) {
    // What the start task would do first, without a task for it. A robot
    // without the camera is a fact, not a fault: told once.
    if (!run.spotcamAbsenceTold) {
      run.spotcamAbsenceTold = true;
      run.log.info("spotcam not attached; invalid request to start spotcam webrtc stream");
    }
    return;
  }
  if (!isSpotcamWebrtcSubscribedTo()) {
    // The start-up's start with nobody watching yet: the task would find
    // the set empty and end at once, so none is made; the first subscriber,
    // which comes under spotcamMu after this, starts the stream itself.
    run.log.debug("no spotcam stream subscriber; not requesting the stream");
    return;
  }
  auto [ctx, cancel] = WithCancel(parent);
  run.spotcamCancels.push_back(std::move(cancel));
  // The run outlives its start tasks: every end of the run ends them first.
  run.spotcamStarts->spawn([this, owner = &run, ctx = ctx](const Context&) {
    tryStartSpotcamWebrtcStreamUntilSuccessful(*owner, ctx);
  });
}

void C::tryStartSpotcamWebrtcStreamUntilSuccessful(Run& run, const Context& ctx) {
  core::Backoff backoff(kSpotcamStartBackoffMin, kSpotcamStartBackoffMax);
  (void)core::Retry(
      ctx, backoff, [this, &run](const Context& c) { return attemptStartSpotcamWebrtcStream(run, c); },
      [&run](const Error& error, core::Backoff::Duration) {
        run.log.warn("error starting spotcam webrtc stream", {{"err", error}});
      });
}

Status C::attemptStartSpotcamWebrtcStream(Run& run, const Context& ctx) {
  // Nobody wants the stream any more.
  if (!isSpotcamWebrtcSubscribedTo()) {
    return Ok();
  }
  const auto set = run.Set();
  if (set == nullptr) {
    return Fail("spot client is nil");
  }
  const auto spotcam = set->Spotcam();
  if (spotcam == nullptr) {
    return Fail("spotcam client is nil");
  }
  // Retries by itself until a connection is up or ctx ends.
  if (auto started = spotcam->StartWebrtcStream(ctx); !started) {
    run.log.error("error starting spotcam webrtc stream", {{"err", started.error()}});
    return started;
  }
  return Ok();
}

Status C::stopSpotcamWebrtcStream(Run& run) {
  run.spotcamMu.AssertHeld();
  run.log.debug("requesting stop spotcam webrtc stream...");
  if (!Model().IsSpotCamAttached) {
    // No camera, so no stream to stop.
    if (!run.spotcamAbsenceTold) {
      run.spotcamAbsenceTold = true;
      run.log.info("spotcam not attached; invalid request to stop spotcam webrtc stream");
    }
    return Ok();
  }
  if (hooks_.spotcam_stopping) {
    hooks_.spotcam_stopping();
  }
  // Every start task ends before the stream stops, so none starts it again
  // behind the stop.
  run.EndSpotcamStarts();
  const auto set = run.Set();
  const auto spotcam = set != nullptr ? set->Spotcam() : nullptr;
  if (set == nullptr) {
    return Fail("spot client is nil");
  }
  if (spotcam == nullptr) {
    return Fail("spotcam client is nil");
  }
  if (auto stopped = spotcam->StopWebrtcStream(); !stopped) {
    run.log.error("error stopping spotcam webrtc stream", {{"err", stopped.error()}});
    return stopped;
  }
  run.log.debug("successfully requested stop spotcam webrtc stream main spot component");
  return Ok();
}

}  // namespace tarvo::kinds::spot

#include "internal/webrtc/webrtc-helpers/media_helper.h"

namespace tarvo::webrtchelpers {

DefaultWebRTCMediaHelper::DefaultWebRTCMediaHelper() : SessionHelper(/*media=*/true) {}

DefaultWebRTCMediaHelper::~DefaultWebRTCMediaHelper() {
  Close();
  work_.Finish();
}

void DefaultWebRTCMediaHelper::AddAddMediaCB(const std::shared_ptr<AddMediaCB>& callback) {
  core::MutexLock lock(cb_mu_);
  add_media_.emplace(callback.get(), callback);
}

void DefaultWebRTCMediaHelper::AddStopMediaCB(const std::shared_ptr<StopMediaCB>& callback) {
  core::MutexLock lock(cb_mu_);
  stop_media_.emplace(callback.get(), callback);
}

std::vector<std::shared_ptr<StopMediaCB>> DefaultWebRTCMediaHelper::StopCallbacks() const {
  core::MutexLock lock(cb_mu_);
  std::vector<std::shared_ptr<StopMediaCB>> out;
  for (const auto& [key, callback] : stop_media_) {
    out.push_back(callback);
  }
  return out;
}

void DefaultWebRTCMediaHelper::RunStopCallbacks() {
  for (const auto& callback : StopCallbacks()) {
    if (*callback) {
      (*callback)();
    }
  }
}

void DefaultWebRTCMediaHelper::StartStopCallbacks() {
  for (const auto& callback : StopCallbacks()) {
    (void)work_.Send([callback] {
      if (*callback) {
        (*callback)();
      }
    });
  }
}

void DefaultWebRTCMediaHelper::BeforeRemoteDescription(const ::kestrel::v1::OfferRequest& offer) {
  std::vector<std::shared_ptr<AddMediaCB>> callbacks;
  {
    core::MutexLock lock(cb_mu_);
    for (const auto& [key, callback] : add_media_) {
      callbacks.push_back(callback);
    }
  }
  for (const auto& callback : callbacks) {
    const ::kestrel::v1::OfferRequest copy = offer;
    if (*callback) {
      (*callback)(copy);
    }
  }
}

void DefaultWebRTCMediaHelper::OnStop() {
  Log().info("rx signalling message - stop", {{"stream", StreamID()}});
  StartStopCallbacks();
  CloseSession(Current());
}

void DefaultWebRTCMediaHelper::OnBoot() {
  Log().info("rx signalling message - boot", {{"stream", StreamID()}});
  RunStopCallbacks();
  CloseSession(Current());
}

void DefaultWebRTCMediaHelper::AfterSessionEnd() { StartStopCallbacks(); }

void DefaultWebRTCMediaHelper::StopStream() {
  RunStopCallbacks();
  CloseSession(Current());
  ResetRecords();
}

void DefaultWebRTCMediaHelper::Close() { CloseAll(); }

}  // namespace tarvo::webrtchelpers

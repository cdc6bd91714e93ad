// DefaultWebRTCMediaHelper: the answering side of one signalled WebRTC
// session that carries media tracks. Its user adds tracks from the
// add-media callbacks (called with the offer before the answer is made) and
// stops its media from the stop-media callbacks, which run whenever a stream
// ends (possibly more than once for one stream, and when none runs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corelib/core/serial.h"
#include "corelib/core/mutex.h"
#include "internal/webrtc/webrtc-helpers/session.h"

namespace tarvo::webrtchelpers {

using AddMediaCB = std::function<void(const ::kestrel::v1::OfferRequest&)>;
using StopMediaCB = std::function<void()>;

class DefaultWebRTCMediaHelper final : public SessionHelper {
 public:
  DefaultWebRTCMediaHelper();
  ~DefaultWebRTCMediaHelper() override;

  // "relay" restricts ICE to relayed candidates; any other text allows all.
  // Set before Open.
  std::string RTCIceTransportPolicy;

  // The current connection, or none; add-media callbacks add their tracks to it.
  std::shared_ptr<webrtc::PeerConnection> GetPeerConnection() const { return Current(); }
  // The callbacks are kept by reference: adding the same one twice keeps one.
  void AddAddMediaCB(const std::shared_ptr<AddMediaCB>& callback);
  void AddStopMediaCB(const std::shared_ptr<StopMediaCB>& callback);
  // Ends the current stream from the user's side: the stop-media callbacks
  // run on the caller's task, then the connection is closed.
  void StopStream();
  void Close();

 private:
  void RegisterHandlers(webrtc::PeerConnection&) override {}
  void BeforeRemoteDescription(const ::kestrel::v1::OfferRequest& offer) override;
  void OnStop() override;
  void OnBoot() override;
  bool RelayOnly() const override { return RTCIceTransportPolicy == "relay"; }
  void AfterSessionEnd() override;

  std::vector<std::shared_ptr<StopMediaCB>> StopCallbacks() const;
  void RunStopCallbacks();
  // Runs the stop-media callbacks on the helper's own task, not waiting.
  void StartStopCallbacks();

  mutable core::Mutex cb_mu_;
  std::map<const AddMediaCB*, std::shared_ptr<AddMediaCB>> add_media_ TARVO_GUARDED_BY(cb_mu_);
  std::map<const StopMediaCB*, std::shared_ptr<StopMediaCB>> stop_media_ TARVO_GUARDED_BY(cb_mu_);
  // The stop-media callbacks StartStopCallbacks hands on, run in order on a
  // task started for them.
  core::Serial work_{"webrtc-helpers"};
};

}  // namespace tarvo::webrtchelpers

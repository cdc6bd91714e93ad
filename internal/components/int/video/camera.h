// Camera: one accepter of the video component. A media session helper waits
// on the signalling service under one stream id; for every offer it accepts,
// the camera adds an H.264 track to the new connection and starts the
// pipeline the offer's video command names, whose RTP goes to that track.
// When the session ends the pipeline is stopped and the helper waits for
// the next offer on the same stream id; only stop ends the accepter.
//
// Tasks: the helper's Open, and one message watcher per pipeline (it reads
// the pipeline's one exit message and ends the session after a failure),
// owned by the camera and joined when it is destroyed.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/url/url.h"
#include "internal/components/int/video/gst/gst.h"
#include "internal/shared/networker/networker.h"
#include "internal/webrtc/server_def.h"
#include "internal/webrtc/webrtc-helpers/media_helper.h"

namespace tarvo::kinds::video {

class Camera {
 public:
  // Makes the camera and opens its helper on a task of its own; returns at
  // once. A helper that cannot open (no address, no servers, a signalling
  // failure) leaves the camera idle. stats (may be null) receives the
  // pipelines' byte counts and must outlive the camera.
  static std::unique_ptr<Camera> NewCameraConnection(const Context& ctx, std::optional<url::URL> address,
                                                     std::string stream_id, std::vector<webrtc::ServerDef> servers,
                                                     const logging::Logger& log, std::string policy,
                                                     networker::Provider* stats,
                                                     std::set<std::string> allowed_elements = {});
  // Ends the accepter and joins its tasks.
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::string& CameraID() const { return camera_id_; }
  // The video command of the last accepted offer, as received.
  std::string GetPipelineCmd() const;
  // The current pipeline's rates of the last period; 0 without one.
  std::uint64_t GetBitrateLastPeriod() const;
  std::uint32_t GetFramerateLastPeriod() const;
  // Ends the accepter: stops the pipeline and closes the helper.
  void stop();

  webrtchelpers::DefaultWebRTCMediaHelper& Helper() { return helper_; }
  const webrtchelpers::DefaultWebRTCMediaHelper& Helper() const { return helper_; }

  // The pipeline of the session in progress (for tests).
  std::shared_ptr<gst::Pipeline> CurrentPipeline() const;

 private:
  Camera(std::string stream_id, const logging::Logger& log, networker::Provider* stats);
  Status addMedia(const std::string& command);
  void stopPipeline();
  void watchMessages(const Context& ctx, const std::shared_ptr<gst::Pipeline>& pipeline);

  const std::string camera_id_;
  const logging::Logger log_;
  networker::Provider* const stats_;
  // What operators' commands may name beyond the default.
  std::set<std::string> allowed_elements_;

  mutable core::Mutex mu_;
  std::string pipeline_cmd_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<gst::Pipeline> pipeline_ TARVO_GUARDED_BY(mu_);

  std::shared_ptr<webrtchelpers::AddMediaCB> add_media_;
  std::shared_ptr<webrtchelpers::StopMediaCB> stop_media_;
  webrtchelpers::DefaultWebRTCMediaHelper helper_;  // after the fields its callbacks use
  core::TaskGroup tasks_;                           // last: joined before the rest goes
};

}  // namespace tarvo::kinds::video

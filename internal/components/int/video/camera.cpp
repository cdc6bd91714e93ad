#include "internal/components/int/video/camera.h"

#include "corelib/core/mutex.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::video {

namespace {

// A session's WebRTC track as the pipeline writes to it.
class TrackWriter final : public gst::RTPWriter {
 public:
  explicit TrackWriter(std::shared_ptr<webrtc::TrackLocalStaticRTP> track) : track_(std::move(track)) {}
  Status WriteRTP(std::string_view packet) override { return track_->WriteRTP(packet); }

 private:
  std::shared_ptr<webrtc::TrackLocalStaticRTP> track_;
};

// The agent's verbosity of the logger's own level.
logging::Level VerbosityOf(const logging::Logger& log) {
  return logging::ConvertLoggerLevelToLevel(log.level());
}

}  // namespace

Camera::Camera(std::string stream_id, const logging::Logger& log, networker::Provider* stats)
    : camera_id_(std::move(stream_id)), log_(log.with({{"camera", camera_id_}})), stats_(stats) {}

std::unique_ptr<Camera> Camera::NewCameraConnection(const Context& ctx, std::optional<url::URL> address,
                                                    std::string stream_id, std::vector<webrtc::ServerDef> servers,
                                                    const logging::Logger& log, std::string policy,
                                                    networker::Provider* stats,
                                                    std::set<std::string> allowed_elements) {
  std::unique_ptr<Camera> camera(new Camera(std::move(stream_id), log, stats));
  Camera* self = camera.get();
  self->allowed_elements_ = std::move(allowed_elements);
  self->helper_.RTCIceTransportPolicy = std::move(policy);
  self->helper_.SetLog(log, VerbosityOf(log));
  if (address) {
    self->helper_.SetSignallingServer(*address);
  }
  self->helper_.SetStunServers(std::move(servers));
  self->add_media_ = std::make_shared<webrtchelpers::AddMediaCB>([self](const ::kestrel::v1::OfferRequest& offer) {
    (void)self->addMedia(offer.videocommand());  // its outcome is logged there
  });
  // May run more than once for one session, and on several tasks at once.
  self->stop_media_ = std::make_shared<webrtchelpers::StopMediaCB>([self] { self->stopPipeline(); });
  self->helper_.AddAddMediaCB(self->add_media_);
  self->helper_.AddStopMediaCB(self->stop_media_);
  // The accepter's tasks end with the component's context or with stop.
  self->tasks_.spawn([self, ctx](const Context& own) {
    auto [open, cancel] = WithCancel(ctx);
    auto binding = own.on_cancel([cancel] { cancel(); });
    (void)self->helper_.Open(open, self->camera_id_);  // a failed Open leaves the accepter idle
  });
  return camera;
}

Camera::~Camera() {
  stop();
  tasks_.stop();
}

std::string Camera::GetPipelineCmd() const {
  core::MutexLock lock(mu_);
  return pipeline_cmd_;
}

std::uint64_t Camera::GetBitrateLastPeriod() const {
  core::MutexLock lock(mu_);
  return pipeline_ != nullptr ? pipeline_->GetBitrateLastPeriod() : 0;
}

std::uint32_t Camera::GetFramerateLastPeriod() const {
  core::MutexLock lock(mu_);
  return pipeline_ != nullptr ? pipeline_->GetFramerateLastPeriod() : 0;
}

std::shared_ptr<gst::Pipeline> Camera::CurrentPipeline() const {
  core::MutexLock lock(mu_);
  return pipeline_;
}

void Camera::stopPipeline() {
  std::shared_ptr<gst::Pipeline> pipeline;
  {
    core::MutexLock lock(mu_);
    pipeline = pipeline_;
  }
  if (pipeline != nullptr) {
    pipeline->Stop();
  }
}

void Camera::stop() {
  std::shared_ptr<gst::Pipeline> pipeline;
  {
    core::MutexLock lock(mu_);
    pipeline = pipeline_;
  }
  if (pipeline != nullptr) {
    log_.debug("stopping pipeline...");
    pipeline->Stop();
  }
  helper_.Close();
}

Status Camera::addMedia(const std::string& command) {
  auto pc = helper_.GetPeerConnection();
  if (pc == nullptr) {
    log_.error("failed to create transceiver", {{"error", "no peer connection"}});
    return Fail("failed to create transceiver: no peer connection");
  }
  // The track answers with the offer's H.264 payload type; its id and
  // stream id are the same for every camera and session.
  auto track = std::make_shared<webrtc::TrackLocalStaticRTP>("video", "video1");
  // The stack's add-track makes the send-only transceiver of the track.
  if (auto added = pc->AddTrack(track); !added) {
    log_.error("failed to add video track", {{"error", added.error()}, {"videotrack", track->ID()}});
    return Fail(added.error());
  }
  auto messages = std::make_shared<core::Channel<gst::StreamStatus>>(0);
  auto pipeline = std::make_shared<gst::Pipeline>(
      std::vector<std::shared_ptr<gst::RTPWriter>>{std::make_shared<TrackWriter>(track)}, command, log_, messages,
      stats_, allowed_elements_);
  {
    core::MutexLock lock(mu_);
    pipeline_ = pipeline;
  }
  // The watcher of a pipeline that never started ends with this context,
  // without touching a later session's pipeline.
  auto [watch, end_watch] = WithCancel(tasks_.context());
  tasks_.spawn([this, pipeline, watch](const Context&) { watchMessages(watch, pipeline); });
  {
    core::MutexLock lock(mu_);
    pipeline_cmd_ = command;
  }
  if (auto started = pipeline->Start(); !started) {
    log_.error("failed to start GST pipeline", {{"error", started.error()}});
    end_watch();
    helper_.StopStream();
    return started;
  }
  return Ok();
}

void Camera::watchMessages(const Context& ctx, const std::shared_ptr<gst::Pipeline>& pipeline) {
  const auto message = pipeline->Messages()->receive(ctx);
  if (!message) {
    if (!ctx.done()) {
      log_.error("GST message channel closed unexpectedly");
      helper_.StopStream();
    }
  } else if (*message == gst::StreamStatus::kFailed) {
    log_.error("GST pipeline ended unexpectedly");
    helper_.StopStream();
  } else if (*message != gst::StreamStatus::kEnded) {
    log_.error("unexpected message from GST pipeline");
    helper_.StopStream();
  }
  core::MutexLock lock(mu_);
  if (pipeline_ == pipeline) {
    pipeline_.reset();
  }
}

}  // namespace tarvo::kinds::video

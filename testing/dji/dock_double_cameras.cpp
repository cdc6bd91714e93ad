#include "testing/dji/dock_double_cameras.h"

#include <signal.h>

#include <functional>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/int/whip-sender/client.h"
#include "internal/components/int/whip-sender/track.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/process/process.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::dji::testing {

struct StreamPusher::Impl {
  struct Start {
    std::string url;
  };
  struct StopAll {};
  using Job = std::variant<Start, StopAll>;

  Channel<Job> jobs;
  mutable core::Mutex mu;
  std::vector<std::string> urls TARVO_GUARDED_BY(mu);
  std::vector<std::string> ids TARVO_GUARDED_BY(mu);
  std::vector<std::unique_ptr<process::Process>> running TARVO_GUARDED_BY(mu);
  // A WHIP push: the client's session and the feed of its track, on one
  // context that a stop ends.
  struct Whip {
    CancelFunc cancel;
    std::vector<std::jthread> threads;
  };
  std::vector<std::unique_ptr<Whip>> whips TARVO_GUARDED_BY(mu);
  // Forks every child, so that their parent-death signal follows the
  // pusher's life.
  std::jthread worker;

  void Run() {
    while (auto job = jobs.receive(Context::Background())) {
      if (const auto* start = std::get_if<Start>(&*job); start != nullptr && start->url.rfind("http", 0) == 0) {
        StartWhip(start->url);
      } else if (start != nullptr) {
        process::Options po;
        po.Argv = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                   "video/x-raw,width=320,height=240,framerate=15/1", "!", "x264enc", "tune=zerolatency",
                   "key-int-max=15", "!", "flvmux", "streamable=true", "!", "rtmp2sink",
                   "location=\"" + start->url + "\""};
        auto p = process::Process::Start(po);
        if (p) {
          const core::MutexLock lock(mu);
          running.push_back(std::move(*p));
        }
      } else {
        StopRunning();
      }
    }
    StopRunning();
  }

  // Publishes numbered RTP packets of one H.264 track with the project's
  // WHIP client to the URL: its scheme and authority are the client's
  // domain, the rest (path and query) the stream's output.
  void StartWhip(const std::string& url) {
    webrtc::UseLoopbackOnlyForTests(true);
    const auto authority = url.find('/', url.find("://") + 3);
    const std::string domain = url.substr(0, authority);
    const std::string output = authority == std::string::npos ? "/" : url.substr(authority);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto track = kinds::whip_sender::Track::New(ctx, logging::Nop(), "/dock/video", "video/H264");
    if (!track) {
      cancel();
      return;
    }
    auto whip = std::make_unique<Whip>();
    whip->cancel = std::move(cancel);
    auto client = kinds::whip_sender::NewClient(domain);
    const kinds::whip_sender::StreamRef stream{
        .Output = output, .MediaTrack = *track, .Log = logging::Nop(), .Suppression = types::NewSuppression()};
    whip->threads.emplace_back([client, stream, ctx = ctx] { (void)client->Start(ctx, stream); });
    whip->threads.emplace_back([track = *track, ctx = ctx] {
      std::uint32_t ts = 0;
      for (std::uint16_t seq = 0; ctx.wait_for(std::chrono::milliseconds(33)); ++seq) {
        auto p = std::make_shared<rtp::WirePacket>();
        p->header.version = 2;
        p->header.payload_type = 96;
        p->header.sequence_number = seq;
        p->header.timestamp = ts += 3000;
        p->payload = "frame";
        const std::vector<rtp::WirePacketPtr> packets{p};
        track->OnTelemetry(types::NewTelemetryMessage(
            types::NewValuePayload(
                std::shared_ptr<const types::PayloadObject>(std::make_shared<rtp::Payload>(packets))),
            {{"mimetype", std::string(rtp::kMimeType)}}));
      }
    });
    const core::MutexLock lock(mu);
    whips.push_back(std::move(whip));
  }

  void StopRunning() {
    std::vector<std::unique_ptr<process::Process>> stopping;
    std::vector<std::unique_ptr<Whip>> whip_stopping;
    {
      const core::MutexLock lock(mu);
      stopping.swap(running);
      whip_stopping.swap(whips);
    }
    for (auto& w : whip_stopping) {
      w->cancel();
      w->threads.clear();
    }
    for (auto& p : stopping) {
      (void)p->Signal(SIGINT);
      (void)p->Wait();
    }
  }
};

std::unique_ptr<StreamPusher> StreamPusher::Attach(DockDouble& dock) {
  std::unique_ptr<StreamPusher> pusher(new StreamPusher());
  auto impl = std::make_shared<Impl>();
  pusher->impl_ = impl;
  impl->worker = std::jthread([impl = impl.get()] { impl->Run(); });
  std::weak_ptr<Impl> weak = impl;
  dock.Script("live_start_push", {.OnCall = [weak](const nlohmann::json& data) {
                auto self = weak.lock();
                if (!self || !data.is_object()) {
                  return;
                }
                const std::string url = data.value("url", "");
                {
                  const core::MutexLock lock(self->mu);
                  self->urls.push_back(url);
                  self->ids.push_back(data.value("video_id", ""));
                }
                (void)self->jobs.try_send(Impl::Start{url});
              }});
  dock.Script("live_stop_push", {.OnCall = [weak](const nlohmann::json&) {
                if (auto self = weak.lock()) {
                  (void)self->jobs.try_send(Impl::StopAll{});
                }
              }});
  return pusher;
}

StreamPusher::~StreamPusher() {
  impl_->jobs.close();
  impl_->worker.join();
}

std::vector<std::string> StreamPusher::Urls() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->urls;
}

std::vector<std::string> StreamPusher::VideoIds() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->ids;
}

std::size_t StreamPusher::Running() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->running.size() + impl_->whips.size();
}

}  // namespace tarvo::dji::testing

/*
 * Turns the dock's push services into real streams. The OnCall scripts run on the double's message
 * thread, where they only record the start and queue a job; one worker thread takes the jobs and
 * starts or ends child processes and WHIP sessions. The lists of starts and of current pushes are
 * shared with the test's thread under one mutex. Closing the job channel ends the worker's loop,
 * which then stops whatever still runs, so the worker has to be joined before Impl goes away.
 */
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
  // A push is named by the video id the dock was asked to push; a stop ends
  // the pushes of its own video id only, as the dock stops the one stream it
  // names.
  struct Start {
    std::string url;
    std::string video_id;
  };
  struct Stop {
    std::string video_id;
  };
  using Job = std::variant<Start, Stop>;

  Channel<Job> jobs;
  mutable core::Mutex mu;
  std::vector<std::string> urls TARVO_GUARDED_BY(mu);
  std::vector<std::string> ids TARVO_GUARDED_BY(mu);
  // An RTMP push: the child process and the video id a stop finds it by.
  struct Pushing {
    std::string video_id;
    std::unique_ptr<process::Process> process;
  };
  std::vector<Pushing> running TARVO_GUARDED_BY(mu);
  // A WHIP push: the client's session and the feed of its track, on one
  // context that a stop ends.
  struct Whip {
    std::string video_id;
    CancelFunc cancel;
    std::vector<std::jthread> threads;
  };
  std::vector<std::unique_ptr<Whip>> whips TARVO_GUARDED_BY(mu);
  // Forks every child, so that their parent-death signal follows the
  // pusher's life.
  std::jthread worker;

  // Handles one job at a time on the worker thread, so a start and a stop can't overlap. A stop
  // holds up later jobs until its children have exited and its threads are joined.
  void Run() {
    while (auto job = jobs.receive(Context::Background())) {
      if (const auto* start = std::get_if<Start>(&*job); start != nullptr && start->url.rfind("http", 0) == 0) {
        StartWhip(start->url, start->video_id);
      } else if (start != nullptr) {
        process::Options po;
        // At 15 frames a second, key-int-max=15 puts key frames at most one second apart, so a
        // reader that joins late can soon decode the picture.
        po.Argv = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                   "video/x-raw,width=320,height=240,framerate=15/1", "!", "x264enc", "tune=zerolatency",
                   "key-int-max=15", "!", "flvmux", "streamable=true", "!", "rtmp2sink",
                   "location=\"" + start->url + "\""};
        auto p = process::Process::Start(po);
        // A child that fails to start is dropped without an error: Urls() still lists the start,
        // but Running() doesn't count it.
        if (p) {
          const core::MutexLock lock(mu);
          running.push_back({start->video_id, std::move(*p)});
        }
      } else {
        StopRunning(&std::get<Stop>(*job).video_id);
      }
    }
    // Reached once receive gives no more jobs; it ends the remaining pushes on the thread that
    // started them.
    StopRunning(nullptr);
  }

  // Publishes numbered RTP packets of one H.264 track with the project's
  // WHIP client to the URL: its scheme and authority are the client's
  // domain, the rest (path and query) the stream's output.
  void StartWhip(const std::string& url, const std::string& video_id) {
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
    whip->video_id = video_id;
    whip->cancel = std::move(cancel);
    auto client = kinds::whip_sender::NewClient(domain);
    const kinds::whip_sender::StreamRef stream{
        .Output = output, .MediaTrack = *track, .Log = logging::Nop(), .Suppression = types::NewSuppression()};
    // Both threads run on after this function returns, so they hold their own copies of the
    // client, stream, track and context rather than references.
    whip->threads.emplace_back([client, stream, ctx = ctx] { (void)client->Start(ctx, stream); });
    whip->threads.emplace_back([track = *track, ctx = ctx] {
      std::uint32_t ts = 0;
      // Sends a packet about every 33 ms until the context is cancelled. seq wraps from 65535 to
      // 0, as RTP sequence numbers do.
      for (std::uint16_t seq = 0; ctx.wait_for(std::chrono::milliseconds(33)); ++seq) {
        auto p = std::make_shared<rtp::WirePacket>();
        p->header.version = 2;
        p->header.payload_type = 96;
        p->header.sequence_number = seq;
        // H.264 runs on a 90 kHz RTP clock, so 3000 ticks are 1/30 s, close to the wait above. The
        // first packet carries 3000, the second 6000.
        p->header.timestamp = ts += 3000;
        p->payload = "frame";
        const std::vector<rtp::WirePacketPtr> packets{p};
        track->OnTelemetry(types::NewTelemetryMessage(
            types::NewValuePayload(
                std::shared_ptr<const types::PayloadObject>(std::make_shared<rtp::Payload>(packets))),
            {{"mimetype", std::string(rtp::kMimeType)}}));
      }
    });
    // Listing the push last can't let a stop miss it, since stops run on this same thread.
    const core::MutexLock lock(mu);
    whips.push_back(std::move(whip));
  }

  // Ends the pushes of the video id, or every push when it is null.
  void StopRunning(const std::string* video_id) {
    // Matching pushes are moved out under the lock and ended after it is released, so that the
    // dock's callbacks and the test's getters don't wait for a child to exit.
    std::vector<Pushing> stopping;
    std::vector<std::unique_ptr<Whip>> whip_stopping;
    {
      const core::MutexLock lock(mu);
      // Every push with the id matches, also when one id was started twice. A stop that named no
      // video id looks for the empty id, and so doesn't end them all.
      const auto named = [video_id](const std::string& id) { return video_id == nullptr || id == *video_id; };
      for (auto it = running.begin(); it != running.end();) {
        if (named(it->video_id)) {
          stopping.push_back(std::move(*it));
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = whips.begin(); it != whips.end();) {
        if (named((*it)->video_id)) {
          whip_stopping.push_back(std::move(*it));
          it = whips.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : whip_stopping) {
      // Cancel comes first: clearing the vector joins the threads, and the feed loop watches the
      // context, not the jthread's stop token, so the join would otherwise never return.
      w->cancel();
      w->threads.clear();
    }
    for (auto& p : stopping) {
      (void)p.process->Signal(SIGINT);
      (void)p.process->Wait();
    }
  }
};

std::unique_ptr<StreamPusher> StreamPusher::Attach(DockDouble& dock) {
  std::unique_ptr<StreamPusher> pusher(new StreamPusher());
  auto impl = std::make_shared<Impl>();
  pusher->impl_ = impl;
  // The worker gets a plain pointer, as a shared one would have Impl's own thread keep Impl alive.
  // The destructor's join keeps the pointer valid.
  impl->worker = std::jthread([impl = impl.get()] { impl->Run(); });
  // The scripts stay with the dock and may be called after the pusher is gone; the weak pointer
  // then fails to lock and the call does nothing.
  std::weak_ptr<Impl> weak = impl;
  dock.Script("live_start_push", {.OnCall = [weak](const nlohmann::json& data) {
                auto self = weak.lock();
                if (!self || !data.is_object()) {
                  return;
                }
                const std::string url = data.value("url", "");
                const std::string video_id = data.value("video_id", "");
                {
                  // Recorded here and not in the worker, so the start is listed before the reply
                  // goes out. One lock covers both lists, so the same index means the same start
                  // in each.
                  const core::MutexLock lock(self->mu);
                  self->urls.push_back(url);
                  self->ids.push_back(video_id);
                }
                (void)self->jobs.try_send(Impl::Start{url, video_id});
              }});
  dock.Script("live_stop_push", {.OnCall = [weak](const nlohmann::json& data) {
                auto self = weak.lock();
                if (self && data.is_object()) {
                  (void)self->jobs.try_send(Impl::Stop{data.value("video_id", "")});
                }
              }});
  return pusher;
}

StreamPusher::~StreamPusher() {
  // Closing the channel lets the worker leave its loop; the join then waits until it has ended
  // every push.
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
  // Follows the services with a delay, as the worker does the starting, so a test has to poll it.
  // A stopped push leaves the count before its process has exited.
  return impl_->running.size() + impl_->whips.size();
}

}  // namespace tarvo::dji::testing

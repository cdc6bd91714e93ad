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
#include "internal/shared/process/process.h"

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
  // Forks every child, so that their parent-death signal follows the
  // pusher's life.
  std::jthread worker;

  void Run() {
    while (auto job = jobs.receive(Context::Background())) {
      if (const auto* start = std::get_if<Start>(&*job)) {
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

  void StopRunning() {
    std::vector<std::unique_ptr<process::Process>> stopping;
    {
      const core::MutexLock lock(mu);
      stopping.swap(running);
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
  return impl_->running.size();
}

}  // namespace tarvo::dji::testing

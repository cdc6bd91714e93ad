#include "internal/dji/functions/cameras/settings.h"

#include <functional>
#include <thread>
#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/functions/cameras/manager_imp.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"

namespace tarvo::dji::cameras {

using properties::Lens;
using properties::LiveCapacity;
using properties::LiveCapacityElem;
using properties::LiveStatus;
using properties::LiveStatusElem;

namespace {

// Each slot's members of the live status and the live capacity.
struct Slot {
  LiveStatusElem LiveStatus::*status;
  LiveCapacityElem LiveCapacity::*capacity;
};
constexpr Slot kPayload{&LiveStatus::Payload, &LiveCapacity::Payload};
constexpr Slot kDock{&LiveStatus::Dock, &LiveCapacity::Dock};
constexpr Slot kFpv{&LiveStatus::Fpv, &LiveCapacity::Fpv};

}  // namespace

// Turns the live-status reports of one slot into stream-enabled reports of
// its setting: one worker, fed by a mailbox that holds the newest report.
class settingsImp::watcher : public std::enable_shared_from_this<watcher> {
 public:
  watcher(managerImp& m, Slot slot, StreamEnabledWaits waits) : m_(m), slot_(slot), waits_(waits) {}

  // Starts the worker on a watch scope under run and listens to the live
  // status under the name.
  Status Subscribe(const Context& run, const std::string& name, property::Callback report) {
    const core::MutexLock lock(mu_);
    if (worker_.joinable()) {
      return Fail("watcher already subscribed");
    }
    name_ = name;
    log_ = m_.logger().with({{"id", name}});
    report_ = std::move(report);
    std::tie(watch_, end_watch_) = WithCancel(run);
    wake_ = std::make_shared<Channel<int>>(1);
    auto weak = weak_from_this();
    if (auto s = m_.LiveStatusSubscribe(name, [weak](const property::Value& v) {
          if (auto self = weak.lock(); self != nullptr && v.Is<LiveStatus>()) {
            self->Post(*v.As<LiveStatus>());
          }
        });
        !s) {
      end_watch_();
      return s;
    }
    worker_ = std::jthread([self = shared_from_this(), watch = watch_, wake = wake_] { self->Run(watch, *wake); });
    return Ok();
  }

  // Ends the watch scope, stops listening and joins the worker.
  Status Unsubscribe(const std::string& name) {
    std::jthread worker;
    {
      const core::MutexLock lock(mu_);
      end_watch_();
      worker = std::move(worker_);
    }
    Status s = m_.LiveStatusUnsubscribe(name);
    if (worker.joinable()) {
      worker.join();
    }
    return s;
  }

 private:
  // A newer report replaces one not taken yet and ends the wait of the one
  // being handled.
  void Post(const LiveStatus& status) {
    std::shared_ptr<Channel<int>> wake;
    {
      const core::MutexLock lock(mu_);
      pending_ = status;
      pending_cancel_();
      wake = wake_;
    }
    if (wake) {
      (void)wake->try_send(0);
    }
  }

  void Run(const Context& watch, Channel<int>& wake) {
    while (wake.receive(watch)) {
      LiveStatus status;
      Context wait;
      CancelFunc end_wait;
      {
        const core::MutexLock lock(mu_);
        if (!pending_) {
          continue;
        }
        status = *pending_;
        pending_.reset();
        std::tie(wait, end_wait) = WithCancel(watch);
        pending_cancel_ = end_wait;
      }
      if (watch.done()) {
        log_.debug("context done before receiving update; abandoning callback");
        return;
      }
      Handle(watch, wait, status);
      end_wait();
    }
  }

  void Handle(const Context& watch, const Context& wait, const LiveStatus& status) {
    const LiveStatusElem& elem = status.*(slot_.status);
    if (elem.StreamError != 0) {
      log_.warn("stream has error; skipping callback",
                {{"code", elem.StreamError}, {"err", jobs::ResultString(static_cast<jobs::Result>(elem.StreamError))}});
      return;
    }
    if (elem.StreamIsEnabled) {
      log_.debug("stream is currently enabled; executing callback immediately");
      report_(property::Value::Of(true));
      return;
    }
    if (!waitForCameraToBeOn(watch, wait)) {
      return;
    }
    log_.debug("waiting for camera to be ready");
    if (!wait.wait_for(waits_.CameraReadyDelay)) {
      if (watch.done()) {
        log_.debug("context done while waiting for camera to be ready; abandoning callback");
      } else {
        log_.debug("received new isEnabled update before camera was ready; skipping callback");
      }
      return;
    }
    const bool enabled = (m_.LiveStatus().*(slot_.status)).StreamIsEnabled;
    log_.debug("camera is ready; executing callback now", {{"isEnabled", enabled}});
    report_(property::Value::Of(enabled));
  }

  bool waitForCameraToBeOn(const Context& watch, const Context& wait) {
    if ((m_.LiveCapacity().*(slot_.capacity)).IsOn) {
      return true;
    }
    auto uuid = randomid::NewUUID();
    const std::string wait_id = uuid ? *uuid : std::string();
    const logging::Logger log = log_.with({{"waitId", wait_id}});
    log.debug("waiting for camera to turn on");
    auto [on, end_on] = WithCancel(wait);
    if (auto s = m_.LiveCapacitySubscribe(wait_id,
                                          [end_on, capacity = slot_.capacity](const property::Value& v) {
                                            if (const auto* c = v.As<LiveCapacity>(); c != nullptr && (c->*capacity).IsOn) {
                                              end_on();
                                            }
                                          });
        !s) {
      log.error("failed to subscribe to camera is on; abandoning callback", {{"err", s.error()}});
      end_on();
      return false;
    }
    const bool timed_out = on.wait_for(waits_.CameraOnTimeout);
    (void)m_.LiveCapacityUnsubscribe(wait_id);
    end_on();
    if (timed_out) {
      log.debug("camera is not turning on after all; abandoning callback");
      return false;
    }
    if (watch.done()) {
      log.debug("context done while waiting for camera to turn on; abandoning callback");
      return false;
    }
    if (wait.done()) {
      log.debug("received new isEnabled update before camera was on; skipping callback");
      return false;
    }
    return true;
  }

  managerImp& m_;
  const Slot slot_;
  const StreamEnabledWaits waits_;

  core::Mutex mu_;
  std::string name_ TARVO_GUARDED_BY(mu_);
  logging::Logger log_ = logging::Nop();  // set before the worker starts
  property::Callback report_;             // set before the worker starts
  Context watch_ TARVO_GUARDED_BY(mu_);
  CancelFunc end_watch_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<Channel<int>> wake_ TARVO_GUARDED_BY(mu_);
  std::optional<LiveStatus> pending_ TARVO_GUARDED_BY(mu_);
  CancelFunc pending_cancel_ TARVO_GUARDED_BY(mu_);
  std::jthread worker_ TARVO_GUARDED_BY(mu_);
};

namespace {

using StreamIdOf = std::string (managerImp::*)();
using QualityOf = properties::StreamQuality (managerImp::*)();

// Starts or stops the slot's stream; the dock's refusals of a repeated start
// or stop and of a missing aircraft leave nothing to retry.
std::function<Status(const Context&, const bool&)> buildStreamEnabledSetter(managerImp& m, StreamIdOf stream_id,
                                                                            QualityOf quality, std::string url) {
  return [&m, stream_id, quality, url = std::move(url)](const Context& ctx, const bool& enabled) -> Status {
    const std::string id = (m.*stream_id)();
    const properties::StreamQuality q = (m.*quality)();
    const logging::Logger log = m.logger().with({{"enabled", enabled},
                                                 {"url", MaskStreamUrl(url)},
                                                 {"streamId", id},
                                                 {"quality", properties::String(q)}});
    Status s = enabled ? m.startStream(ctx, id, q, url) : m.stopStream(ctx, id);
    if (s) {
      return s;
    }
    if (s.error().is(ErrStreamAlreadyStarted)) {
      log.info("stream started already");
      return Ok();
    }
    if (s.error().is(ErrStreamAlreadyStopped)) {
      log.info("stream stopped already");
      return Ok();
    }
    if (s.error().is(ErrStreamAircraftIsNotAvailable)) {
      log.warn("cannot enable/disable stream now; will retry when aircraft is available");
      return Ok();
    }
    return s;
  };
}

template <class T>
using Setter = std::function<Status(const Context&, const T&)>;

std::optional<std::vector<Lens>> Listed(const std::vector<Lens>& configured) {
  if (configured.empty()) {
    return std::nullopt;
  }
  return configured;
}

}  // namespace

settingsImp::settingsImp(managerImp& m, StreamEnabledWaits waits) : log_(m.logger()) {
  const Config& cfg = m.config();
  managerImp* mp = &m;
  auto bind = [mp](auto method) {
    return [mp, method](const std::string& id, property::Callback cb) { return (mp->*method)(id, std::move(cb)); };
  };
  auto unbind = [mp](auto method) { return [mp, method](const std::string& id) { return (mp->*method)(id); }; };

  photoLenses_ = setting::NewSlice<Lens>(
      log_, "photoLenses",
      Setter<std::vector<Lens>>([mp](const Context& c, const std::vector<Lens>& l) { return mp->setPhotoLensesInternal(c, l); }),
      bind(&managerImp::PhotoLensesSubscribe), unbind(&managerImp::PhotoLensesUnsubscribe), Listed(cfg.PhotoLenses), {});
  videoLenses_ = setting::NewSlice<Lens>(
      log_, "videoLenses",
      Setter<std::vector<Lens>>([mp](const Context& c, const std::vector<Lens>& l) { return mp->setVideoLensesInternal(c, l); }),
      bind(&managerImp::VideoLensesSubscribe), unbind(&managerImp::VideoLensesUnsubscribe), Listed(cfg.VideoLenses), {});
  streamLensPayload_ = setting::NewSimple<Lens>(
      log_, "streamLensPayload",
      Setter<Lens>([mp](const Context& c, const Lens& l) { return mp->setStreamLensPayloadInternal(c, l); }),
      bind(&managerImp::PayloadStreamLensSubscribe), unbind(&managerImp::PayloadStreamLensUnsubscribe),
      cfg.StreamLenses.Payload, {});
  streamLensDock_ = setting::NewSimple<Lens>(
      log_, "streamLensDock",
      Setter<Lens>([mp](const Context& c, const Lens& l) { return mp->setStreamLensDockInternal(c, l); }),
      bind(&managerImp::DockStreamLensSubscribe), unbind(&managerImp::DockStreamLensUnsubscribe),
      cfg.StreamLenses.Dock, {});
  streamLensFpv_ = setting::NewSimple<Lens>(
      log_, "streamLensFpv",
      Setter<Lens>([mp](const Context& c, const Lens& l) { return mp->setStreamLensFpvInternal(c, l); }),
      bind(&managerImp::FpvStreamLensSubscribe), unbind(&managerImp::FpvStreamLensUnsubscribe), cfg.StreamLenses.Fpv,
      {});

  // A stream-enabled setting listens through its watcher.
  auto enabled = [this, mp, waits](const char* name, Slot slot, StreamIdOf id, QualityOf quality, std::string url,
                                   std::optional<bool> initial) {
    auto w = std::make_shared<watcher>(*mp, slot, waits);
    return setting::NewSimple<bool>(
        log_, name, buildStreamEnabledSetter(*mp, id, quality, std::move(url)),
        [this, w](const std::string& n, property::Callback cb) { return w->Subscribe(runContext(), n, std::move(cb)); },
        [w](const std::string& n) { return w->Unsubscribe(n); }, initial, {});
  };
  streamEnabledPayload_ = enabled("streamEnabledPayload", kPayload, &managerImp::payloadStreamId,
                                  &managerImp::PayloadStreamQuality, cfg.StreamUrls.Payload,
                                  cfg.StreamEnabledOverrides.Payload);
  streamEnabledDock_ = enabled("streamEnabledDock", kDock, &managerImp::dockStreamId, &managerImp::DockStreamQuality,
                               cfg.StreamUrls.Dock, cfg.StreamEnabledOverrides.Dock);
  streamEnabledFpv_ = enabled("streamEnabledFpv", kFpv, &managerImp::fpvStreamId, &managerImp::FpvStreamQuality,
                              cfg.StreamUrls.Fpv, cfg.StreamEnabledOverrides.Fpv);

  all_ = {photoLenses_,       videoLenses_,          streamLensPayload_, streamLensDock_,
          streamLensFpv_,     streamEnabledPayload_, streamEnabledDock_, streamEnabledFpv_};
  streamEnabled_ = {streamEnabledPayload_, streamEnabledDock_, streamEnabledFpv_};
}

settingsImp::~settingsImp() = default;

Context settingsImp::runContext() {
  const core::MutexLock lock(ctx_mu_);
  return ctx_;
}

void settingsImp::startSettings(const Context& ctx) {
  for (const auto& s : streamEnabled_) {
    (void)s->Reset(ctx);
  }
  {
    const core::MutexLock lock(ctx_mu_);
    ctx_ = ctx;
  }
  TaskGroup tasks(ctx, "camera-settings");
  for (const auto& s : all_) {
    tasks.spawn([s](const Context& c) { s->Start(c); });
  }
  tasks.wait();
}

Status settingsImp::SetPhotoLenses(const Context& ctx, std::optional<std::vector<Lens>> lenses) {
  return photoLenses_->Set(ctx, std::move(lenses));
}
Status settingsImp::SetVideoLenses(const Context& ctx, std::optional<std::vector<Lens>> lenses) {
  return videoLenses_->Set(ctx, std::move(lenses));
}
Status settingsImp::SetStreamEnabledDock(const Context& ctx, bool enabled) { return streamEnabledDock_->Set(ctx, enabled); }
Status settingsImp::SetStreamEnabledFpv(const Context& ctx, bool enabled) { return streamEnabledFpv_->Set(ctx, enabled); }
Status settingsImp::SetStreamEnabledPayload(const Context& ctx, bool enabled) {
  return streamEnabledPayload_->Set(ctx, enabled);
}
Status settingsImp::SetStreamLensDock(const Context& ctx, Lens lens) { return streamLensDock_->Set(ctx, lens); }
Status settingsImp::SetStreamLensFpv(const Context& ctx, Lens lens) { return streamLensFpv_->Set(ctx, lens); }
Status settingsImp::SetStreamLensPayload(const Context& ctx, Lens lens) { return streamLensPayload_->Set(ctx, lens); }

}  // namespace tarvo::dji::cameras

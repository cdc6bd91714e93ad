// The stream demands: a slot's stream runs while somebody on the platform
// subscribes to "cameras/streams/demand" with the slot's name as its "path",
// and stops when the last such subscriber has left (or 5 s after the start
// when nobody asks). Only the component's subscriber list is state; it is
// read again at every decision to stop.
//
// Threads: each demanded slot has one worker, the task that listens for it.
// The component's subscriber callback only hands the change to the worker,
// which decides in arrival order; a dock that is slow to answer a start or
// stop holds back that slot's later decisions, never the component's other
// subscriber callbacks or the other slots. The first check is a timer that
// posts into the same worker.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/dji/functions/cameras/manager_imp.h"

namespace tarvo::dji::cameras {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDemandTopic = "cameras/streams/demand";
constexpr const char* kAircraftModelWaitId = "dji-streams-demands-delay";
constexpr auto kAircraftModelTimeout = 5s;
constexpr auto kInitialCheckDelay = 5s;

using Enable = std::function<Status(const Context&, bool)>;

}  // namespace

// True when the source subscribes to the demand topic with exactly this
// "path" (its first value).
bool matchDemandPath(shared::Component& cmpt, const std::string& source, const std::string& path) {
  const auto topic = cmpt.TopicFromSource(source);
  if (!topic || *topic != kDemandTopic) {
    return false;
  }
  const auto query = cmpt.QueryFromSource(source);
  if (!query) {
    return false;
  }
  std::string value;
  if (auto it = query->find("path"); it != query->end() && !it->second.empty()) {
    value = it->second.front();
  }
  return value == path;
}

bool checkDemand(shared::Component& cmpt, const std::string& path) {
  for (const auto& source : cmpt.GetSubscribers()) {
    if (matchDemandPath(cmpt, source, path)) {
      return true;
    }
  }
  return false;
}

Status waitUntilAircraftModelInfo(const Context& ctx, const logging::Logger& log, system::Manager* sys,
                                  std::chrono::steady_clock::duration timeout) {
  if (sys != nullptr && !sys->AircraftModel().Key().empty()) {
    log.debug("aircraft model info already available; skipping wait");
    return Ok();
  }
  log.info("waiting for aircraft model info before listening to stream demands...");
  if (sys == nullptr) {
    return Fail(Error("no system manager"), "failed to subscribe to aircraft model info");
  }
  auto [child, cancel] = WithCancel(ctx);
  if (auto s = sys->SubscribeAircraftModel(kAircraftModelWaitId, [cancel](const property::Value&) { cancel(); }); !s) {
    cancel();
    return Fail(std::move(s.error()), "failed to subscribe to aircraft model info");
  }
  // A model that came between the first look and the subscription is not
  // reported to it.
  if (!sys->AircraftModel().Key().empty()) {
    cancel();
  }
  const bool timed_out = child.wait_for(timeout);
  (void)sys->UnsubscribeAircraftModel(kAircraftModelWaitId);
  cancel();
  if (timed_out) {
    log.warn("timed out waiting for aircraft model info; listening to stream demands anyway");
    return Ok();
  }
  if (ctx.done()) {
    return Fail(ctx.status().error(), "context done before receiving aircraft model info");
  }
  log.debug("received aircraft model info");
  return Ok();
}

namespace {

struct Change {
  std::string source;
  bool subscribed = false;
};
struct InitialCheck {};
using Job = std::variant<Change, InitialCheck>;

void listenForStreamDemands(const Context& ctx, const logging::Logger& base, shared::Component& cmpt,
                            const std::string& path, const Enable& enable,
                            std::chrono::steady_clock::duration delay) {
  const logging::Logger log = base.with({{"demandPath", path}});
  log.info("listening to stream demands");
  auto inbox = std::make_shared<Channel<Job>>();
  const std::string id = "stream-demand-" + path;
  // The listener's id owns its callback while the listener runs.
  cmpt.AddSubscribersCallback(
      &id, id, [inbox, log, ctx, path, cmpt = &cmpt](const std::string& source, bool subscribed) {
        const logging::Logger l = log.with({{"source", source}});
        if (!matchDemandPath(*cmpt, source, path)) {
          l.trace("not a demand; ignoring");
          return;
        }
        if (ctx.done()) {
          l.warn("context done; ignoring", {{"err", ctx.status().error()}});
          return;
        }
        (void)inbox->send(Change{source, subscribed});
      });
  {
    const Timer first(delay, [inbox] { (void)inbox->send(InitialCheck{}); });
    while (auto job = inbox->receive(ctx)) {
      if (std::holds_alternative<InitialCheck>(*job)) {
        if (!checkDemand(cmpt, path)) {
          log.info("no existing demand; stopping stream");
          (void)enable(ctx, false);
        }
        continue;
      }
      const Change& change = std::get<Change>(*job);
      const logging::Logger l = log.with({{"source", change.source}});
      if (change.subscribed) {
        l.info("new subscriber; try to enable stream now");
        if (auto s = enable(ctx, true); !s) {
          l.error("failed to enable stream at demand time", {{"err", s.error()}});
        }
      } else if (checkDemand(cmpt, path)) {
        l.trace("subscribers left; do nothing");
      } else {
        l.info("no subscribers left; disable stream now");
        if (auto s = enable(ctx, false); !s) {
          l.error("failed to disable stream at demand time", {{"err", s.error()}});
        }
      }
    }
  }
  log.info("stop listening to stream demands");
  cmpt.RemoveAll(&id);
}

}  // namespace

void managerImp::startStreamDemands(const Context& ctx) {
  const StreamEnabledOverrides& o = cfg_.StreamEnabledOverrides;
  if (o.Payload && o.Fpv && o.Dock) {
    log_.info("all stream enabled overrides are set; not listening to stream demands");
    return;
  }
  TaskGroup listeners(ctx, "camera-demands");
  auto listen = [&](const char* path, Status (managerImp::*op)(const Context&, bool)) {
    Enable enable = [this, op](const Context& c, bool on) { return (this->*op)(c, on); };
    listeners.spawn(std::string("demand-") + path, [this, path, enable = std::move(enable)](const Context& c) {
      listenForStreamDemands(c, log_, *cmpt_, path, enable, kInitialCheckDelay);
    });
  };
  if (!o.Dock) {
    listen("dock", &managerImp::SetStreamEnabledDock);
  }
  if (!o.Fpv || !o.Payload) {
    if (auto s = waitUntilAircraftModelInfo(ctx, log_, sys_.get(), kAircraftModelTimeout); !s) {
      log_.error("failed to wait for aircraft model info; cannot listen to stream demands", {{"err", s.error()}});
    } else {
      if (!o.Fpv) {
        listen("fpv", &managerImp::SetStreamEnabledFpv);
      }
      if (!o.Payload) {
        listen("payload", &managerImp::SetStreamEnabledPayload);
      }
    }
  }
  cmpt_->DefineTelemetry(kDemandTopic, false);
  listeners.wait();
  cmpt_->RemoveTelemetry(kDemandTopic);
}

}  // namespace tarvo::dji::cameras

#include "internal/dji/functions/network/network.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/messaging/v1/router/subscriptions.h"

namespace tarvo::dji::network {

const ErrorKind ErrNoData("no data received from Dock yet");

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectionTimeout = 4s;
constexpr auto kPeriod = 1s;

// Wakes the manager's one task. Wakes that arrive while one is pending
// merge: each leads to the same send.
struct Wake {
  Channel<int> ch{1};
  void Post() { (void)ch.try_send(0); }
};

// One device's signs of life.
class Monitor {
 public:
  explicit Monitor(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}

  // A sign of life now. The first one, and each after a silence of the
  // timeout or more, wakes the task at once; the timer, re-armed at each,
  // wakes it when the device goes silent.
  void RecordActivity() {
    bool was_connected = false;
    {
      const core::MutexLock lock(mu_);
      const time::TimePoint now = time::Now();
      was_connected = ConnectedAtLocked(now);
      last_ = now;
    }
    silence_.reset(kConnectionTimeout, [wake = wake_] { wake->Post(); });
    if (!was_connected) {
      wake_->Post();
    }
  }

  bool IsConnected() {
    const core::MutexLock lock(mu_);
    return ConnectedAtLocked(time::Now());
  }

  Result<time::TimePoint> LastConnected() {
    const core::MutexLock lock(mu_);
    if (!last_) {
      return Fail(Error(ErrNoData));
    }
    return *last_;
  }

  void Stop() { silence_.stop(); }

 private:
  bool ConnectedAtLocked(time::TimePoint now) const TARVO_REQUIRES(mu_) {
    return last_.has_value() && now - *last_ < kConnectionTimeout;
  }

  const std::shared_ptr<Wake> wake_;
  core::Mutex mu_;
  std::optional<time::TimePoint> last_ TARVO_GUARDED_BY(mu_);  // none until the first sign of life
  Timer silence_;
};

constexpr const char* kLastDock = "network/lastConnected/dock";
constexpr const char* kLastAircraft = "network/lastConnected/aircraft";
constexpr const char* kConnectedDock = "network/isConnected/dock";
constexpr const char* kConnectedAircraft = "network/isConnected/aircraft";

class ManagerImp final : public Manager {
 public:
  ManagerImp(logging::Logger log, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router)
      : log_(std::move(log)), cmpt_(std::move(cmpt)), router_(std::move(router)) {}

  void Start(const Context& ctx) override {
    log_.debug("starting manager...");
    auto wake = std::make_shared<Wake>();
    // Nothing survives a run: both devices start as never heard from.
    auto dock = std::make_shared<Monitor>(wake);
    auto aircraft = std::make_shared<Monitor>(wake);
    const std::string id = randomid::NewUUID().value_or("network");
    router::Subscriptions subscriptions(router_);
    (void)subscriptions.DockOsd(id, [dock](const messages::Data&) { dock->RecordActivity(); });
    (void)subscriptions.AircraftOsd(id, [aircraft](const messages::Data&) { aircraft->RecordActivity(); });
    log_.debug("manager started");

    // The telemetry runs on this task: a send at each wake, and one a
    // period after the last send when nothing else wakes it.
    // Each wait of a period is armed as the wait begins: before the
    // topics are defined, and at each wake before its send.
    log_.debug("starting telemetry");
    Timer period;
    period.reset(kPeriod, [wake] { wake->Post(); });
    for (const char* topic : {kLastDock, kLastAircraft, kConnectedDock, kConnectedAircraft}) {
      cmpt_->DefineTelemetry(topic, false);
    }
    while (wake->ch.receive(ctx)) {
      period.reset(kPeriod, [wake] { wake->Post(); });
      Send(*dock, *aircraft);
    }
    period.stop();
    for (const char* topic : {kLastDock, kLastAircraft, kConnectedDock, kConnectedAircraft}) {
      cmpt_->RemoveTelemetry(topic);
    }
    log_.debug("telemetry stopped");

    log_.debug("stopping manager...");
    dock->Stop();
    aircraft->Stop();
    log_.debug("manager stopped");
    subscriptions.UnsubscribeAll();
  }

 private:
  void Send(Monitor& dock, Monitor& aircraft) {
    auto nanos = [](time::TimePoint t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    if (auto last = dock.LastConnected()) {
      cmpt_->SendTelemetry(kLastDock, nlohmann::json(static_cast<std::int64_t>(nanos(*last))));
    }
    if (auto last = aircraft.LastConnected()) {
      cmpt_->SendTelemetry(kLastAircraft, nlohmann::json(static_cast<std::int64_t>(nanos(*last))));
    }
    cmpt_->SendTelemetry(kConnectedDock, nlohmann::json(dock.IsConnected()));
    cmpt_->SendTelemetry(kConnectedAircraft, nlohmann::json(aircraft.IsConnected()));
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
};

}  // namespace

std::shared_ptr<Manager> New(logging::Logger log, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router) {
  return std::make_shared<ManagerImp>(std::move(log), std::move(cmpt), std::move(router));
}

}  // namespace tarvo::dji::network

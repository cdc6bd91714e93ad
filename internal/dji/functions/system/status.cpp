#include "internal/dji/functions/system/status.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/weak.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::dji::system {

namespace {

constexpr const char* kDockSecret = "system/info/dock/secret";
constexpr const char* kDockNonce = "system/info/dock/nonce";
constexpr const char* kDockVersion = "system/info/dock/thingVersion";
constexpr const char* kAircraftSecret = "system/info/aircraft/secret";
constexpr const char* kAircraftNonce = "system/info/aircraft/nonce";
constexpr const char* kAircraftVersion = "system/info/aircraft/thingVersion";
constexpr const char* kAircraftChannel = "system/info/aircraft/dockControlChannel";
constexpr const char* kAircraftIsOn = "system/aircraft/isOn";

constexpr std::array<const char*, 8> kTopics = {kDockSecret,     kDockNonce,      kDockVersion,
                                                kAircraftSecret, kAircraftNonce,  kAircraftVersion,
                                                kAircraftChannel, kAircraftIsOn};

class StatusImp final : public StatusPart {
 public:
  StatusImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
            std::chrono::steady_clock::duration period)
      : cmpt_(std::move(cmpt)), router_(std::move(router)), publishPeriod_(period) {}
  // An announcement or a send under way ends before the status goes.
  ~StatusImp() override { weak_.Invalidate(); }
  StatusImp(const StatusImp&) = delete;
  StatusImp& operator=(const StatusImp&) = delete;

  system::DockInfo DockInfo() override {
    const core::ReaderLock lock(dockInfoLock_);
    return dockInfo_;
  }
  system::AircraftInfo AircraftInfo() override {
    const core::ReaderLock lock(aircraftInfoLock_);
    return aircraftInfo_;
  }
  bool AircraftIsOn() override {
    const core::ReaderLock lock(aircraftIsOnLock_);
    return aircraftIsOn_;
  }

  Status startStatus(const Context& ctx) override {
    auto run = beginStatus(ctx);
    if (!run) {
      return Fail(std::move(run.error()));
    }
    ctx.wait();
    return (*run)->End();
  }

  Result<std::unique_ptr<StatusRun>> beginStatus(const Context& ctx) override {
    const std::string id = randomid::NewUUID().value_or("system-status");
    const core::WeakRef<StatusImp> weak = weak_.GetWeak();
    if (auto s = router_->SubscribeStatus(id,
                                          [weak](const std::shared_ptr<const messages::StatusData>& data) {
                                            if (auto self = weak.lock()) {
                                              self->handleStatus(data);
                                            }
                                          });
        !s) {
      return Fail(std::move(s.error()));
    }
    auto run = std::make_unique<Run>(weak, id);
    // The subscription and the first period are in place before the topics
    // are defined: once they are, no announcement and no tick is missed.
    run->sends.emplace(ctx, "system-status", publishPeriod_, [weak](const Context&) {
      if (auto self = weak.lock()) {
        self->sendStatus();
      }
    });
    for (const char* topic : kTopics) {
      cmpt_->DefineTelemetry(topic, false);
    }
    {
      const core::MutexLock lock(runLock_);
      run_ = ctx;
    }
    return std::unique_ptr<StatusRun>(std::move(run));
  }

  void handleStatus(const std::shared_ptr<const messages::StatusData>& data) override {
    if (data == nullptr) {
      return;
    }
    const bool on = !data->SubDevices.empty();
    {
      const core::WriterLock lock(aircraftIsOnLock_);
      aircraftIsOn_ = on;
    }
    {
      const core::WriterLock lock(dockInfoLock_);
      dockInfo_ = system::DockInfo{.Secret = data->Secret, .Nonce = data->Nonce, .Version = data->Version};
    }
    if (on) {
      // Only the first sub-device is the aircraft.
      const messages::SubDeviceStatus& sub = data->SubDevices.front();
      system::AircraftInfo info;
      info.Secret = sub.Secret;
      info.Nonce = sub.Nonce;
      info.Version = sub.Version;
      info.DockControlChannel = sub.Index;
      const core::WriterLock lock(aircraftInfoLock_);
      aircraftInfo_ = std::move(info);
      aircraftInfoValid_ = true;
    }
    // Sent at once while a run lasts.
    std::optional<Context> run;
    {
      const core::MutexLock lock(runLock_);
      run = run_;
    }
    if (run && !run->done()) {
      sendStatus();
    }
  }

 private:
  class Run final : public StatusRun {
   public:
    Run(core::WeakRef<StatusImp> status, std::string id) : status_(std::move(status)), id_(std::move(id)) {}
    ~Run() override {
      if (!ended_) {
        (void)End();
      }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Status End() override {
      ended_ = true;
      sends.reset();  // waits for a send under way
      // The status' owner ends its run first; a run it outlived takes
      // nothing back, and its subscription reaches a status that is gone.
      auto status = status_.lock();
      if (!status) {
        return Ok();
      }
      {
        const core::MutexLock lock(status->runLock_);
        status->run_.reset();
      }
      if (auto s = status->router_->UnsubscribeStatus(id_); !s) {
        return s;
      }
      for (const char* topic : kTopics) {
        status->cmpt_->RemoveTelemetry(topic);
      }
      return Ok();
    }

    std::optional<core::PeriodicTask> sends;

   private:
    const core::WeakRef<StatusImp> status_;
    const std::string id_;
    bool ended_ = false;
  };

  void sendStatus() {
    sendAircraftIsOn();
    sendDockInfo();
    sendAircraftInfo();
  }
  void sendAircraftIsOn() { cmpt_->SendTelemetry(kAircraftIsOn, nlohmann::json(AircraftIsOn())); }
  void sendDockInfo() {
    const system::DockInfo info = DockInfo();
    cmpt_->SendTelemetry(kDockSecret, nlohmann::json(info.Secret));
    cmpt_->SendTelemetry(kDockNonce, nlohmann::json(info.Nonce));
    cmpt_->SendTelemetry(kDockVersion, nlohmann::json(info.Version));
  }
  void sendAircraftInfo() {
    system::AircraftInfo info;
    {
      const core::ReaderLock lock(aircraftInfoLock_);
      if (!aircraftInfoValid_) {
        return;
      }
      info = aircraftInfo_;
    }
    cmpt_->SendTelemetry(kAircraftSecret, nlohmann::json(info.Secret));
    cmpt_->SendTelemetry(kAircraftNonce, nlohmann::json(info.Nonce));
    cmpt_->SendTelemetry(kAircraftVersion, nlohmann::json(info.Version));
    cmpt_->SendTelemetry(kAircraftChannel, nlohmann::json(info.DockControlChannel));
  }

  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  core::SharedMutex dockInfoLock_;
  system::DockInfo dockInfo_ TARVO_GUARDED_BY(dockInfoLock_);
  core::SharedMutex aircraftInfoLock_;
  bool aircraftInfoValid_ TARVO_GUARDED_BY(aircraftInfoLock_) = false;
  system::AircraftInfo aircraftInfo_ TARVO_GUARDED_BY(aircraftInfoLock_);
  core::SharedMutex aircraftIsOnLock_;
  bool aircraftIsOn_ TARVO_GUARDED_BY(aircraftIsOnLock_) = false;
  const std::chrono::steady_clock::duration publishPeriod_;
  core::Mutex runLock_;
  // The context of the run under way.
  std::optional<Context> run_ TARVO_GUARDED_BY(runLock_);
  core::WeakFactory<StatusImp> weak_{this};  // last: invalidated first
};

}  // namespace

std::unique_ptr<StatusPart> newStatus(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                                      std::chrono::steady_clock::duration publish_period) {
  return std::make_unique<StatusImp>(std::move(cmpt), std::move(router), publish_period);
}

}  // namespace tarvo::dji::system

#include "internal/dji/functions/system/status.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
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

// Send passes waiting for the task; beyond it a request is dropped, as the
// passes already waiting will send the newest values.
constexpr std::size_t kInbox = 64;

class StatusImp final : public StatusPart, public std::enable_shared_from_this<StatusImp> {
 public:
  StatusImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
            std::chrono::steady_clock::duration period)
      : cmpt_(std::move(cmpt)), router_(std::move(router)), publishPeriod_(period) {}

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
    const std::string id = randomid::NewUUID().value_or("system-status");
    std::weak_ptr<StatusImp> weak = weak_from_this();
    if (auto s = router_->SubscribeStatus(id,
                                          [weak](const std::shared_ptr<const messages::StatusData>& data) {
                                            if (auto self = weak.lock()) {
                                              self->handleStatus(data);
                                            }
                                          });
        !s) {
      return s;
    }
    {
      // The subscription and the ticker are in place before the topics are
      // defined: once they are, no announcement and no tick is missed.
      const Ticker ticker(publishPeriod_, [inbox = inbox_] { (void)inbox->try_send(Pass{}); });
      for (const char* topic : kTopics) {
        cmpt_->DefineTelemetry(topic, false);
      }
      while (inbox_->receive(ctx)) {
        sendStatus();
      }
    }
    if (auto s = router_->UnsubscribeStatus(id); !s) {
      return s;
    }
    for (const char* topic : kTopics) {
      cmpt_->RemoveTelemetry(topic);
    }
    return Ok();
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
    (void)inbox_->try_send(Pass{});
  }

 private:
  struct Pass {};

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
  const std::shared_ptr<Channel<Pass>> inbox_ = std::make_shared<Channel<Pass>>(kInbox);
};

}  // namespace

std::shared_ptr<StatusPart> newStatus(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                                      std::chrono::steady_clock::duration publish_period) {
  return std::make_shared<StatusImp>(std::move(cmpt), std::move(router), publish_period);
}

}  // namespace tarvo::dji::system

// A dock broker socket without a broker, for the DJI layer's tests: the test
// delivers what the dock would send and reads what the router publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/channel.h"
#include "internal/dji/mqtt/socket.h"
#include "testing/support/gate.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::testing {

class FakeSocket final : public mqtt::Socket {
 public:
  explicit FakeSocket(std::string dock = "", std::string aircraft = "")
      : dock_(std::move(dock)), aircraft_(std::move(aircraft)) {}

  Status Connect(mqtt::MessageReceiver receiver) override {
    if (receiver_) {
      return Fail("receiver already set");
    }
    receiver_ = std::move(receiver);
    return Ok();
  }
  Result<std::string> GetAircraftSn() override {
    if (aircraft_.empty()) {
      return Fail(mqtt::ErrNoSetting);
    }
    return aircraft_;
  }
  Result<std::string> GetDockSn() override {
    if (dock_.empty()) {
      return Fail(mqtt::ErrNoSetting);
    }
    return dock_;
  }
  Status Publish(const Context&, const std::string& topic, const std::string& payload) override {
    if (fail_publish_) {
      return Fail("no MQTT connection");
    }
    published_.send({topic, payload});
    hold_.Pass();
    return Ok();
  }
  Status Start(const Context&) override { return Ok(); }

  void Deliver(const std::string& topic, const nlohmann::json& payload) { receiver_(topic, payload.dump()); }
  void DeliverText(const std::string& topic, const std::string& payload) { receiver_(topic, payload); }

  // The next published message within the wait, or nothing.
  std::optional<std::pair<std::string, nlohmann::json>> NextPublished(
      std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto got = NextPublishedText(within);
    if (!got) {
      return std::nullopt;
    }
    return std::make_pair(got->first, nlohmann::json::parse(got->second));
  }
  // The same with the payload as published.
  std::optional<std::pair<std::string, std::string>> NextPublishedText(
      std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::optional<std::pair<std::string, std::string>> got;
    if (!tarvo::testing::Eventually([&] { return (got = published_.try_receive()).has_value(); }, within)) {
      return std::nullopt;
    }
    return got;
  }
  std::size_t Pending() const { return published_.size(); }
  // From now on every publish fails as without a connection.
  void FailPublish() { fail_publish_ = true; }
  // While held, a publish is recorded but does not return.
  tarvo::testing::Gate& Hold() { return hold_; }

 private:
  std::string dock_;
  std::string aircraft_;
  mqtt::MessageReceiver receiver_;
  Channel<std::pair<std::string, std::string>> published_;
  std::atomic<bool> fail_publish_{false};
  tarvo::testing::Gate hold_;
};

}  // namespace tarvo::dji::testing

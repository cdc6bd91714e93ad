// A bare libmosquitto client for benchmarks: connect, subscribe, publish at
// QoS 1 and a callback per message on the library's network thread, with
// nothing of the agent's own. It is what the agent's layer is measured
// beside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::dji::testing {

class BareClient {
 public:
  // Called on the network thread with each message's topic and payload.
  using OnMessage = std::function<void(std::string_view topic, std::string_view payload)>;

  static Result<std::unique_ptr<BareClient>> Connect(int port, const std::string& client_id, OnMessage on_message);
  ~BareClient();
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // Returns once the broker has granted the subscription.
  Status Subscribe(const std::string& topic);
  Status Publish(const std::string& topic, std::string_view payload);

  struct Impl;

 private:
  BareClient() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::dji::testing

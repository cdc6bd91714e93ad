// Helpers of the bridge's tests: an outward control router that records
// what it is given, and numbered telemetry messages.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "testing/support/gate.h"

namespace tarvo::kinds::telemetry_control_bridge::testutil {

// Records every control message; while held, its caller waits inside
// RouteOutward (a busy route).
class RecordingControlRouter final : public types::OutwardControlRouter {
 public:
  struct Call {
    std::shared_ptr<types::ControlMessage> message;
    bool ack;
  };

  void RouteOutward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override {
    {
      const core::MutexLock lock(mu_);
      ++entered_;
    }
    gate_.Pass();
    const core::MutexLock lock(mu_);
    routed_.push_back({std::move(message), static_cast<bool>(ack)});
  }
  void Hold() { gate_.Close(); }
  void Release() { gate_.Open(); }
  std::size_t Entered() {
    const core::MutexLock lock(mu_);
    return entered_;
  }
  std::vector<Call> Calls() {
    const core::MutexLock lock(mu_);
    return routed_;
  }
  // The "n" of each routed payload, in order.
  std::vector<int> Numbers() {
    std::vector<int> out;
    for (const auto& r : Calls()) {
      out.push_back(nlohmann::json::parse(r.message->Payload()).at("n").get<int>());
    }
    return out;
  }

 private:
  core::Mutex mu_;
  testing::Gate gate_;
  std::size_t entered_ TARVO_GUARDED_BY(mu_) = 0;
  std::vector<Call> routed_ TARVO_GUARDED_BY(mu_);
};

// A message whose payload is {"n": n}, with the meta {"seq": n}.
inline types::TelemetryMessagePtr Message(int n) {
  return types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json{{"n", n}}), {{"seq", std::to_string(n)}});
}

}  // namespace tarvo::kinds::telemetry_control_bridge::testutil

// The "mobile" topic: one cellular modem of the router, read by one poller
// that all subscribers share. The first subscriber starts its polling task,
// the last one leaving cancels it, and every attempt is published to every
// subscriber, a failed one as "available" false with an error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/teltonika/rest/client.h"

namespace tarvo::schema {
class JsonType;
}

namespace tarvo::teltonika {

// The record of one attempt; absent values are null in its JSON form.
struct MobileStatus {
  bool available = false;
  std::string status = "unavailable";
  std::optional<std::string> errorCode;
  time::TimePoint attemptedAt{};
  std::optional<time::TimePoint> observedAt;
  std::optional<time::TimePoint> lastSuccessAt;
  std::optional<std::string> modemId, operator_, technology, connType, band, registration, state, simState, imei;
  std::optional<double> rssi, rsrp, rsrq, sinr, activeSim, temperature;
  std::optional<std::int64_t> rxBytes, txBytes;
};

// Every key in the record's order, times in UTC with up to nine fraction
// digits.
nlohmann::ordered_json toJSON(const MobileStatus& status);

// The code of a failed read: "request_timeout", "auth_failed",
// "invalid_response" or "transport_error".
std::string mobileErrorCode(const Error& err);

// One attempt: the modem list read and the modem selected (modemId, or the
// primary one, or the only one).
MobileStatus collectMobile(const Context& ctx, teltonika::statusReader& reader, const std::string& modemId,
                           std::optional<time::TimePoint> lastSuccess);

std::shared_ptr<const schema::JsonType> mobileSchema();

// The wait after an attempt: the poll interval after a success, n × 10 s
// after n failures in a row, at most 30 s.
std::chrono::nanoseconds mobileWait(std::chrono::nanoseconds pollInterval, unsigned failures);

class mobileHub : public std::enable_shared_from_this<mobileHub> {
 public:
  using Queue = core::Channel<MobileStatus>;
  // A signal that a polling task has ended.
  using Done = std::shared_ptr<core::Channel<bool>>;

  mobileHub(std::shared_ptr<teltonika::statusReader> reader, std::string modemId,
            std::chrono::nanoseconds pollInterval, const Context& ctx);
  ~mobileHub();

  // The producer of "mobile": returns when the subscription or the
  // component ends.
  void subscribe(const Context& sub, const types::TelemetryEmitCallback& emit);

  // Registers a queue, starting the polling task when none runs; refused
  // once stopped, or with the old task's signal while it is still ending.
  std::pair<Done, bool> add(const std::shared_ptr<Queue>& queue);
  void remove(const std::shared_ptr<Queue>& queue);
  void publish(const MobileStatus& status);
  // Marks the poller stopped, cancels its task and gives that task's signal.
  Done beginStop();
  void stop();
  // How many queues are registered.
  std::size_t subscriberCount();

 private:
  void run(const Context& ctx, Done done, std::optional<time::TimePoint> lastSuccess);

  std::shared_ptr<teltonika::statusReader> reader_;
  std::string modemId_;
  std::chrono::nanoseconds pollInterval_;
  Context ctx_;

  core::Mutex stateLock_;
  std::set<std::shared_ptr<Queue>> subscribers_ TARVO_GUARDED_BY(stateLock_);
  std::unique_ptr<core::TaskGroup> task_ TARVO_GUARDED_BY(stateLock_);
  Done done_ TARVO_GUARDED_BY(stateLock_);
  std::optional<time::TimePoint> lastSuccess_ TARVO_GUARDED_BY(stateLock_);
  bool stopped_ TARVO_GUARDED_BY(stateLock_) = false;
};

}  // namespace tarvo::teltonika

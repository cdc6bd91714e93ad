// The two gates of the Spot component that the host applies as the
// component will: which services the robot's software is new enough for,
// and which redial requests go ahead.
#pragma once

#include <chrono>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"

namespace bosdyn::api {
class SoftwareVersion;
}  // namespace bosdyn::api

namespace tarvo::kinds::spot_host {

// The one service with a minimum robot software version.
inline constexpr std::string_view kFanPowerService = "power/fan/setPower";

// True when the service has no minimum, or when current (absent: 0.0.0) is
// equal to or later than its minimum. A listed service logs its check at
// debug level.
bool ServiceMeetsMinimumVersion(std::string_view service, const bosdyn::api::SoftwareVersion* current,
                                const logging::Logger& log);

// A redial goes ahead only when at least 60 s (exactly 60 s counts) have
// passed since the start and since the last redial that went ahead. Not
// thread-safe: the host asks it from its one redial worker.
class RedialGate {
 public:
  static constexpr std::chrono::seconds kBackoff{60};

  // backoff replaces the 60 s for tests that run in real time.
  explicit RedialGate(time::TimePoint start, std::chrono::nanoseconds backoff = kBackoff)
      : start_(start), last_(start), backoff_(backoff) {}
  // True, and counted as the last redial, when a redial at now may go ahead.
  bool Accept(time::TimePoint now);

 private:
  time::TimePoint start_;
  time::TimePoint last_;
  std::chrono::nanoseconds backoff_;
};

}  // namespace tarvo::kinds::spot_host

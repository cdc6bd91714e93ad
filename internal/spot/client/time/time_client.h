// The robot's clock as the agent knows it: the time-sync exchange with the
// robot, the robot's identifier of this client's clock and the skew between
// the agent clock and the robot clock (robot time = agent time + skew).
//
// Readers never wait for a sync: TimeSync works on its own copy and records
// the robot's identifier and skew, briefly taking the readers' lock, only
// once the robot reports a valid estimate. While a sync runs, and after one
// failed or was cancelled, readers get the last good skew and identifier
// (none before the first success: conversions then use a zero skew). Syncs
// run one after the other.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace tarvo::spot {

// What "time to live" 0 means for GenerateTimestampInRobotTimeFromTTL.
inline constexpr std::chrono::milliseconds kDefaultTTL{500};
// The most exchanges a sync makes (not counting "not ready" answers).
inline constexpr int kMaxTimeSyncExchanges = 100;
// The service that runs a sync for the platform.
inline constexpr std::string_view kSyncTimeService = "time/syncTime";

class TimeClient {
 public:
  virtual ~TimeClient() = default;

  // Offers "time/syncTime": runs TimeSync with the call's context and answers
  // success, or failed with "unable to get time sync; err: " and the cause.
  virtual void OfferServices(integration::Face& face) = 0;

  virtual Status Dial() = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;

  // Runs the exchange until the robot reports a valid estimate, the robot
  // refuses, 100 exchanges gave none, or ctx ends.
  virtual Status TimeSync(const Context& ctx) = 0;

  virtual std::optional<std::chrono::nanoseconds> ClockSkew() const = 0;
  virtual bool ValidClockSync() const = 0;
  virtual std::string TimeClockID() const = 0;

  virtual google::protobuf::Timestamp GenerateTimestampInRobotTime(time::TimePoint agent_time) const = 0;
  virtual google::protobuf::Timestamp GenerateTimestampNowInRobotTime() const = 0;
  // The robot time of now + ttl (kDefaultTTL when ttl is 0).
  virtual google::protobuf::Timestamp GenerateTimestampInRobotTimeFromTTL(std::chrono::nanoseconds ttl) const = 0;
  virtual time::TimePoint ConvertRobotTimestampToRtime(const google::protobuf::Timestamp& robot_time) const = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<TimeClient>> NewTimeClient(DialFunc dial, logging::Logger log);

}  // namespace tarvo::spot

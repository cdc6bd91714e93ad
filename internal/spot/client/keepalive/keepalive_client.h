// Polls the robot's keepalive status once a second and publishes each answer
// on "keepalive/status", but only while that topic has a subscriber. After a
// failed call it waits 1, 1-2, 1-4, 1-8, then 1-10 s; a success resets that.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace tarvo::spot {

inline constexpr std::string_view kKeepaliveStatusTopic = "keepalive/status";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas KeepaliveTopics();

class KeepAliveClient {
 public:
  virtual ~KeepAliveClient() = default;
  virtual Status Dial() = 0;
  // Runs until ctx ends.
  virtual void PollStatus(const Context& ctx) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<KeepAliveClient>> NewKeepAliveClient(std::shared_ptr<SpotSourcer> sourcer, DialFunc dial,
                                                            logging::Logger log);

}  // namespace tarvo::spot

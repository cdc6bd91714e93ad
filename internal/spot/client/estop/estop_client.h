// The agent as a software E-Stop endpoint of the robot.
//
// The robot lets its motors run only while every endpoint of its active
// E-Stop configuration checks in in time and asks for no stop. The client
// registers the agent's endpoint under its role ("PDB_rooted" when none is
// given): into the robot's configuration when it holds the role (after
// deregistering an endpoint that holds the role now), or into a new
// configuration of the agent's endpoint alone (9 s timeout, 13 s power-cut
// timeout) when it may write one; without that permission it waits for the
// role to appear. A check-in task then answers the robot's challenge every
// 3 s at the target level; RegisterEndpoint returns once the second check-in
// (the first that answered a challenge) was accepted, about 6 s after the
// registration.
//
// A stop must never hang:
//  - every check-in and level change carries a deadline of one check-in
//    interval (3 s, well inside the endpoint's timeout), every other call
//    the per-call limit;
//  - Estop, ResetEstop, IsEndpointRegistered and the publisher never wait for
//    a registration (which may poll the robot's configuration for as long as
//    its caller lets it): they take only the endpoint's own locks, which a
//    check-in holds for at most its deadline;
//  - the deregistration that ends a check-in task runs on a context of its
//    own with the per-call limit, so it still reaches the robot when the main
//    loop has ended (at shutdown, or when a start-up fails after
//    registering); otherwise the robot would keep a dead endpoint and stay
//    stopped for every other operator.
// IsEndpointRegistered is true only while check-ins run. When the
// deregistration after a failed check-in itself fails, the endpoint is kept
// as stale: the next RegisterEndpoint registers afresh (replacing it on the
// robot) rather than reporting success while nothing checks in.
//
// It publishes "estop/config" and "estop/status" while subscribed,
// "estop/lastRegistrationTimestamp" after a confirmed registration and
// "estop/registered" every second, and offers "ESTOP", "estop/reset",
// "estop/register" and "estop/deregister".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace tarvo::spot {

inline constexpr std::string_view kDefaultEstopRole = "PDB_rooted";
inline constexpr std::chrono::seconds kEstopCheckInInterval{3};
inline constexpr std::chrono::seconds kEstopStartupRetryInterval{10};
inline constexpr std::chrono::seconds kEstopPublishInterval{1};
inline constexpr std::chrono::milliseconds kMinAwaitAgentEndpointBackoff{100};
inline constexpr std::chrono::seconds kMaxAwaitAgentEndpointBackoff{5};
// The retries of a deregistration that failed when the check-ins ended.
inline constexpr std::chrono::seconds kMinStaleDeregisterBackoff{1};
inline constexpr std::chrono::seconds kMaxStaleDeregisterBackoff{30};
// The timeouts of the endpoint the agent writes into a new configuration.
inline constexpr std::chrono::seconds kEstopEndpointTimeout{9};
inline constexpr std::chrono::seconds kEstopCutPowerTimeout{13};

inline constexpr std::string_view kEstopConfigTopic = "estop/config";
inline constexpr std::string_view kEstopStatusTopic = "estop/status";
inline constexpr std::string_view kEstopLastRegistrationTopic = "estop/lastRegistrationTimestamp";
inline constexpr std::string_view kEstopRegisteredTopic = "estop/registered";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas EstopTopics();

inline constexpr std::string_view kEstopService = "ESTOP";
inline constexpr std::string_view kEstopResetService = "estop/reset";
inline constexpr std::string_view kEstopRegisterService = "estop/register";
inline constexpr std::string_view kEstopDeregisterService = "estop/deregister";

extern const ErrorKind ErrNoValidEndpoint;
extern const ErrorKind ErrEndpointAlreadyRegistered;
extern const ErrorKind ErrAttemptedRegisterEndpointWithMotorsOn;
extern const ErrorKind ErrSettingEstopConfigDisallowed;

class EstopClient {
 public:
  virtual ~EstopClient() = default;

  // Offers "ESTOP", "estop/reset", "estop/register", "estop/deregister".
  virtual void OfferServices(integration::Face& face) = 0;
  // Ends the check-ins and removes the endpoint from the robot; nothing is
  // sent without an endpoint.
  virtual Status DeregisterEndpoint(const Context& ctx) = 0;
  virtual Status Dial() = 0;
  // Asks the robot to cut motor power ("estop/reset" releases the cut); ErrNoValidEndpoint at once without a
  // registered endpoint. The periodic check-ins keep asking for the cut.
  virtual Status Estop(const Context& ctx) = 0;
  virtual bool IsEndpointRegistered() const = 0;
  virtual void PublishEstopInfo(const Context& ctx) = 0;
  virtual Status RegisterEndpoint(const Context& ctx) = 0;
  // Registers, trying again every 10 s until it succeeds or ctx ends; a
  // refusal because the motors are on hands the retry to a background task
  // and returns at once.
  virtual Status RegisterEndpointAtStartup(const Context& ctx) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client. Check-in tasks run on
// main_loop and end with it.
Result<std::unique_ptr<EstopClient>> NewEstopClient(const Context& main_loop, std::string endpoint_name,
                                                    std::string endpoint_role, bool enable_setting_estop_config,
                                                    DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                                                    logging::Logger log);

}  // namespace tarvo::spot

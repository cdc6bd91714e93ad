// The login to the robot and the one way every Spot connection is made.
//
// AuthClient holds the robot's address and the current user token. Dial gives
// a TLS connection to one robot service: the robot root (by default the CA
// built into the program, see spot.pem) is its only trusted root, the
// service's authority is both the TLS name checked on the robot's
// certificate and the request authority the robot routes by, and every call
// carries "authorization: Bearer <token>" with the token current when the
// connection was dialled, sent only over TLS. The login and robot-id
// connections are made once, at construction, before any login, and are
// never redialled.
//
// Authenticate retries a login that fails on the way 20 s later and a
// lock-out after 60 s, then 60 to 120 s; any other refusal ends it at once.
// All waits are on the agent's steady clock and end with the context.
//
// Neither the token nor the password is ever written to a log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace bosdyn::api {
class RobotId;
}  // namespace bosdyn::api

namespace grpc {
class Channel;
}  // namespace grpc

namespace tarvo::spot {

// The largest answer a Spot connection accepts: 20 MiB.
inline constexpr int kMaxReceiveMessageBytes = 20 * 1024 * 1024;

// The robot CA built into the program ("spot.pem"): a deployment build names
// the real file with the CMake option TARVO_SPOT_ROBOT_CA.
std::string_view EmbeddedRobotCA();

using Channel = std::shared_ptr<grpc::Channel>;
// Dials one robot service by its authority.
using DialFunc = std::function<Result<Channel>(std::string_view authority)>;

// The connection dial makes for the authority, as every sub-client dials:
// "nil dialFunc" without a dial function, its own error when it fails, and
// "nil connection" when it gives none.
inline Result<Channel> DialConnection(const DialFunc& dial, std::string_view authority) {
  if (!dial) {
    return Fail("nil dialFunc");
  }
  auto channel = dial(authority);
  if (channel && *channel == nullptr) {
    return Fail("nil connection");
  }
  return channel;
}

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  // Returns once a token is held, the robot refused the login or ctx ended.
  virtual Status Authenticate(const Context& ctx, std::string_view user, std::string_view password) = 0;
  virtual Result<Channel> Dial(std::string_view authority) = 0;
  // The current token, empty before the first login.
  virtual std::string GetToken() const = 0;
  virtual Result<bosdyn::api::RobotId> ID(const Context& ctx) = 0;
};

// address: the robot's host and optional port (443 when none). root_pem: the
// only trusted root of every connection. The connections it dials do not
// refer to it; a dial function that calls it must end before it.
Result<std::unique_ptr<AuthClient>> NewAuthClient(std::string address, logging::Logger log,
                                                  std::string root_pem = std::string(EmbeddedRobotCA()));

}  // namespace tarvo::spot

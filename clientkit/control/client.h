// The robot-control client: sends one control message to another robot
// through the platform ("/quoits.v1.RobotControl/ControlRobotCallWithAckStream")
// and hands each acknowledgement the platform returns to a callback.
//
//   auto client = control::NewControlClient(auth, "gateway:443", log);
//   (*client)->SendControlMsg(WithTimeout(ctx, 1s).first, request, [](const Ack* ack, const Error* err) { ... });
//
// The target robot is named by the call metadata ("r-cs" and "r-p" of the
// request); the robot's bearer token goes on the call only over TLS (gRPC
// refuses a call whose credentials would cross plain text).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientkit/common/client.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::clientkit::control {

// One message as it goes on the wire, with the robot it is for.
struct ControlMessage {
  std::string Destination;  // the destination's local form
  std::string Payload;
  std::string Txid;
  std::map<std::string, std::string> Meta;
  std::string ProjectID;  // "r-p" of the call
  std::string Callsign;   // "r-cs" of the call
};

// A wire acknowledgement.
struct Ack {
  bool Success = false;
  std::string Stage;
  std::string Message;
  std::string Txid;
  int Seq = 0;

  bool operator==(const Ack&) const = default;
};

// One receive: an acknowledgement, or the error that ended the stream.
using ControlCallback = std::function<void(const Ack* ack, const Error* error)>;

class ControlClient {
 public:
  virtual ~ControlClient() = default;
  // One call. Returns when an acknowledgement of stage "final" arrived
  // (success), the stream failed (its error; "EOF" when it ended without a
  // final acknowledgement), or ctx ended (success: acknowledgements after
  // that are not delivered). The callback runs in the caller's task.
  virtual Status SendControlMsg(const Context& ctx, const ControlMessage& request, const ControlCallback& cb) = 0;
};

// A client on a connection to address (dialled at once, without waiting
// for it): plain text when the identity has no token or the host is a
// literal private IP address, TLS otherwise. Fails with "invalid auth
// provided" when auth is missing or yields no identity, or with the dial's
// error.
Result<std::shared_ptr<ControlClient>> NewControlClient(common::AuthFunc auth, std::string address,
                                                        logging::Logger log,
                                                        std::vector<common::DialOption> options = {});

}  // namespace tarvo::clientkit::control

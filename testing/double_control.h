// The control interface of the platform double: what an operator does
// through the platform's portal, as HTTP routes on the double's REST server
// (127.0.0.1 only), for driving an agent that runs against the double.
//
//   POST /ctl/push/{group}          body: a group document ({"configitems": {...},
//                                   "profile", "version"}) or only its items;
//                                   pushed down the configuration stream, answers
//                                   the agent's acknowledgement
//   POST /ctl/call/{component}/{service}
//                                   body: the payload; a call down the service
//                                   stream, answers every response of the call
//   POST /ctl/command/{id}          body: the parameters, a JSON object; the
//                                   command down the command stream (to the
//                                   agent's "commands-v2" definition {id}),
//                                   answers every response of the command
//   POST /ctl/control/{component}/{topic}[?key=value...]
//                                   body: the payload; a control message down
//                                   the robot-control stream to this robot,
//                                   the query's parameters as its metadata
//                                   ("ros.type", "mqtt.retain", ...), answers
//                                   its acknowledgements
//   POST /ctl/subscribe             body: a topic ("/tarvo/agent/proc"); subscribes
//                                   the telemetry senders to it (what arrives is
//                                   shown by the double program)
//   GET  /ctl/streams               the open streams, per method
//
// Every request bears "Authorization: Bearer <token>", the token the double
// was started with; other requests get 401 and change nothing, so that other
// users of the host cannot drive the agent through the double. Answers are
// JSON: {"ok": true, ...} or {"ok": false, "error": "..."}.
#pragma once

#include <chrono>
#include <string>

#include "testing/platform_double.h"

namespace tarvo::testing {

class DoubleControl {
 public:
  // How long a route waits for the agent's answer.
  static constexpr std::chrono::seconds kAnswerWait{10};

  // Routes "/ctl/*" of the double's REST server. The double outlives the
  // routes' use (they run on its server threads).
  static void Mount(PlatformDouble& platform, std::string token);
};

}  // namespace tarvo::testing

#pragma once
// The agent's log service for one plug-in: the plug-in sends each of its log
// records as one JSON object in one Log call, and the agent writes it into
// the plug-in component's logger at the record's own level, with its message
// and its other keys as typed fields.
//
// The reserved keys: "level" (text: a level number 0 to 6 or a name, any
// other text reads as info; a record without a text level is announced by a
// warning "missing log level" with all its keys and written at info),
// "msg" (the message when it is text, else the empty message), "time" and
// "component" (dropped: the agent's logger writes its own). Numbers become
// floating-point fields, texts text fields, everything else JSON fields. A
// record at fatal or panic is written at that level and ends nothing.

#include <cstdint>
#include <memory>
#include <string_view>

#include "agentkit/common/brokered_server.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"

namespace tarvo::logspb {

// Decodes one record and writes it into log. A payload that is not a JSON
// object fails with the decoder's error and writes nothing; the literal null
// is an empty record.
Status Log(std::string_view payload, const logging::Logger& log);

// Builds a server (no listening ports, no options) that serves the log
// service into log, takes the broker's next connection id and has the broker
// serve the server on that connection. The caller keeps the server, to stop
// it, and passes the id to the plug-in.
common::BrokeredServer RegisterLoggingServerWithBroker(logging::Logger log, common::ConnectionBroker& broker);

}  // namespace tarvo::logspb

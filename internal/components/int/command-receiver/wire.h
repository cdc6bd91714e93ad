// The command messages as the agent reads and writes them (tusker.v1):
// a request becomes the executor's command, and each CommandResponse of the
// executor becomes the response message its request's level lets through.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "corelib-shared/v2/types/control.h"
#include "tusker/tusker.v1.pb.h"

namespace tarvo::kinds::command_receiver {

// What a request gives the executor, and the level that stays with the
// receiver.
struct Command {
  std::string tx;
  types::TarvoURI uri;  // scheme "cmd", whatever the wire's scheme
  std::map<std::string, std::string> params;
  types::TimePoint deadline;  // deadlineMs after the epoch; far-off ones held at the latest time point
  int level = 0;              // resLevel, compared as a signed number
};

// Absent fields read as empty or zero.
Command ReadRequest(const ::tusker::v1::CommandRequest& request);

// The response message of the response, or nothing when the level does not
// let it through: ALL (or below) sends everything, RETURN_AND_RESULT returns
// and results, RESULT_ONLY results, NONE (or above) nothing.
std::optional<::tusker::v1::ResponseChannelMessage> ResponseToTuskerResponse(const types::CommandResponse& response,
                                                                              int level);

// The level's name, or its number outside the enumeration.
std::string LevelName(int level);

}  // namespace tarvo::kinds::command_receiver

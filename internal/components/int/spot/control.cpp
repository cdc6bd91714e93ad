// The control handler of the Spot component: every control message to the
// component is one robot command in protobuf's JSON form, sent with the
// command client of the current run and answered by one final
// acknowledgement.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "bosdyn/api/robot_command.pb.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::kinds::spot {

namespace {

embedded_types::ControllableResult Refused(const std::shared_ptr<types::ControlMessage>& message, Error error) {
  embedded_types::ControllableResult result;
  result.ack = std::make_shared<types::ControlAck>(types::ControlAck{message->TxID(), error.what(), false, "final"});
  result.error = std::move(error);
  return result;
}

}  // namespace

embedded_types::ControllableResult C::handleControl(const std::shared_ptr<types::ControlMessage>& message) {
  bosdyn::api::RobotCommandRequest request;
  if (auto decoded = ts::UnmarshalProtoJSON(message->Payload(), request); !decoded) {
    return Refused(message, decoded.error().wrap(kErrUnmarshalControl));
  }
  const auto run = currentRun();
  const logging::Logger& log = run != nullptr ? run->log : Log;
  std::chrono::nanoseconds ttl = kDefaultCommandTTL;
  const auto meta = message->Meta();
  if (const auto it = meta.find(std::string(kTTLMetadataKey)); it != meta.end()) {
    if (auto parsed = duration::Parse(it->second); parsed) {
      ttl = *parsed;
    } else {
      log.warn("failed to parse ttl duration in command", {{"ttl", it->second}});
    }
  }
  // The command runs under the run's own context: it outlives the control
  // message's and ends only when the component stops.
  const auto set = run != nullptr ? run->Set() : nullptr;
  const auto commands = set != nullptr ? set->Command() : nullptr;
  if (commands == nullptr) {
    return Refused(message, Error("spot clients not created").wrap(kErrSendCommand));
  }
  if (auto sent = commands->SendCommand(run->startCtx, &request, ttl); !sent) {
    return Refused(message, sent.error().wrap(kErrSendCommand));
  }
  embedded_types::ControllableResult result;
  result.ack = std::make_shared<types::ControlAck>(types::ControlAck{message->TxID(), "ok", true, "final"});
  return result;
}

}  // namespace tarvo::kinds::spot

/*
 * Sets up the service and source parts, offers one service and one topic on them, and then uses
 * the run's own thread as the ticker.
 */
#include "testing/kinds/echo/component.h"

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "testing/kinds/echo/services.h"
#include "testing/kinds/echo/topics.h"

namespace tarvo::kinds::echo {

Status Echo::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  AddCallableDefinition(kEchoService, EchoService(settings_.prefix));
  AddSourceDefinition(kTicksTopic, kTicksSchema);
  // The wait comes before the send, so n = 0 goes out after one full interval, and the loop ends
  // without another tick once ctx ends. n grows with each send, whether or not anyone is
  // subscribed.
  for (std::int64_t n = 0; ctx.wait_for(settings_.interval); ++n) {
    SendTelemetryMessage(kTicksTopic, types::NewTelemetryMessage(types::NewValuePayload(
                                          nlohmann::json{{"n", n}, {"prefix", settings_.prefix}})));
  }
  return ctx.status();
}

Status Echo::Subscribe(const std::string& source) {
  AddSubscriber(source);
  return Ok();
}

void Echo::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

}  // namespace tarvo::kinds::echo

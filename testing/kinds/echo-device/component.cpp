/*
 * Ties the echo feature to the component's own service and topic parts and to the lifetime of one
 * run.
 */
#include "testing/kinds/echo-device/component.h"

#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"

namespace tarvo::kinds::echo_device {

// face_ is declared before feature_ and so is built first, which the feature's constructor relies
// on when it takes the face.
EchoDevice::EchoDevice(const echo::Settings& settings, std::string project, std::string callsign)
    : face_(*this, nullptr, std::move(project), std::move(callsign)),
      feature_(face_, echo::Client(settings.address, settings.timeout)) {}

Status EchoDevice::Run(const Context& ctx) {
  if (auto log = dependency::Get<logging::Logger>(ctx)) {
    face_.SetLogger(*log);
  }
  // Both parts are set up before the feature starts, because it offers its service and topic
  // through them.
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  feature_.Start();
  ctx.wait();
  feature_.Stop();
  return ctx.status();
}

Status EchoDevice::Subscribe(const std::string& source) {
  // The sourcer part records the change before the face passes it on; Unsubscribe keeps the same
  // order.
  AddSubscriber(source);
  face_.Subscribed(source, true);
  return Ok();
}

void EchoDevice::Unsubscribe(const std::string& source) {
  RemoveSubscriber(source);
  face_.Subscribed(source, false);
}

}  // namespace tarvo::kinds::echo_device

// The "echo-device" component: the wiring of the echo device's integration
// (internal/echo). It reads the settings section, makes the client and
// hands the feature the face over its own parts; the feature offers the
// service and the topic while the run lasts.
#pragma once

#include <string>

#include "corelib-shared/v2/types/component.h"
#include "internal/echo/feature.h"
#include "internal/echo/settings.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/sourcer_face.h"

namespace tarvo::kinds::echo_device {

// The factory registry stops the parts (and the calls in flight) before the
// component goes, so the feature's handlers never outlive it.
class EchoDevice final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  EchoDevice(const echo::Settings& settings, std::string project, std::string callsign);

  // Offers the feature until ctx ends.
  Status Run(const Context& ctx) override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

 private:
  integration::SourcerFace face_;
  echo::Feature feature_;
};

}  // namespace tarvo::kinds::echo_device

// The "echo" component: the service "echo" and the topic "ticks", both
// offered while it runs and withdrawn when its run ends.
#pragma once

#include <string>

#include "corelib-shared/v2/types/component.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "testing/kinds/echo/settings.h"

namespace tarvo::kinds::echo {

// The source part embeds the service part, so one base gives both. The
// factory registry stops the parts (their call handlers read settings_)
// before the component goes; the component does not stop them itself.
class Echo : public types::Component, public embedded_types::DefaultSourcer {
 public:
  explicit Echo(Settings settings) : settings_(std::move(settings)) {}

  // Adds the service and the topic, then publishes a tick every interval
  // until ctx ends.
  Status Run(const Context& ctx) override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  const Settings& settings() const { return settings_; }

 private:
  const Settings settings_;
};

}  // namespace tarvo::kinds::echo

#pragma once

#include <memory>
#include <string>

#include "corelib-shared/v2/types/component.h"
#include "internal/flow/loader/loader.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::flowhost {

class FlowHost : public types::Component,
                 public embedded_types::DefaultSourcer,
                 public embedded_types::DefaultPlatformer {
 public:
  // Makes the loader with its native runtime and the services, then waits for ctx; at the end the
  // instance's topics and services are withdrawn.
  Status Run(const Context& ctx) override;
  // Every source may be subscribed: the flow's log topics have no
  // definitions.
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
};

}  // namespace tarvo::kinds::flowhost

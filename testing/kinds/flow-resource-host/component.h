#pragma once

#include <string>

#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::flow_resource_host {

class FlowResourceHost : public types::Component, public embedded_types::DefaultSourcer {
 public:
  // Reads the definitions, makes the resource manager, gives it the
  // definitions and runs its loop until ctx ends; then stops it.
  Status Run(const Context& ctx) override;
  // Every source may be subscribed: status topics appear with their
  // definitions.
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
};

}  // namespace tarvo::kinds::flow_resource_host

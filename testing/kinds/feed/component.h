// The "feed" component (definition.h describes the kind).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/component.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::feed {

class Feed : public types::Component, public embedded_types::DefaultSourcer {
 public:
  // The topics are defined at once, before the component can join the
  // registry: a listener that registers later finds them there and is never
  // told of them again, so the number of subscribes a test counts does not
  // depend on when the subscription manager first looked.
  explicit Feed(std::vector<std::string> topics);

  // Adds the services, then waits for ctx.
  Status Run(const Context& ctx) override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

 private:
  std::atomic<int> subscribes_{0};
};

}  // namespace tarvo::kinds::feed

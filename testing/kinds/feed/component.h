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
  explicit Feed(std::vector<std::string> topics) : topics_(std::move(topics)) {}

  // Adds the services and the topics' definitions, then waits for ctx.
  Status Run(const Context& ctx) override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

 private:
  const std::vector<std::string> topics_;
  std::atomic<int> subscribes_{0};
};

}  // namespace tarvo::kinds::feed

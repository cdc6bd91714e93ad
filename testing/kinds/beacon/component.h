// The "beacon" component (definition.h describes the kind).
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/component.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"

namespace tarvo::kinds::beacon {

class Beacon : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  Beacon(std::vector<std::string> topics, std::chrono::nanoseconds min_interval)
      : topics_(std::move(topics)), minInterval_(min_interval) {}

  // Adds the services, advertises the topics for the run and waits for ctx.
  Status Run(const Context& ctx) override;

 private:
  // One live group of a topic.
  struct Group {
    std::string topic;
    std::string uri;
    types::TelemetryEmitCallback emit;
  };
  // The live groups. The groups' callbacks run on the subscription
  // manager's tasks and may outlive the component: they hold this, not the
  // component.
  struct Groups {
    core::Mutex mu;
    std::list<Group> list TARVO_GUARDED_BY(mu);
  };

  std::string Runs();
  std::string Emit(const std::string& payload);

  const std::vector<std::string> topics_;
  const std::chrono::nanoseconds minInterval_;
  const std::shared_ptr<Groups> groups_ = std::make_shared<Groups>();
};

}  // namespace tarvo::kinds::beacon

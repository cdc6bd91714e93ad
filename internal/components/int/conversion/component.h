// The "conversion" component: telemetry of other components (ROS tf
// messages, the Spot robot's state, the agent's heartbeat, or anything a
// JavaScript rule reads) turned into 3D transform topics, one per frame.
//
// An older-generation component driven through the factory's adaptor
// (SetConfig, Start, Stop). It holds no thread: each enabled rule subscribes
// to its source at the inward telemetry router, whose tasks run the rule's
// handler for every message. A frame's topic is defined at its first output,
// so the platform can subscribe to it only after that.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/mutex.h"
#include "corelib/js/js.h"
#include "internal/components/int/conversion/settings.h"
#include "internal/components/int/conversion/transforms.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::conversion {

inline constexpr const char* kKind = "conversion";

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  // Subscribes name to the telemetry of the pattern until ctx ends.
  using SubscribeFunction = std::function<Status(const Context& ctx, const std::string& name,
                                                 const types::TarvoURI& pattern, types::TelemetryCallback cb)>;

  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // Subscriptions made through subscribe instead of the inward telemetry
  // router of the start context's registry (set before Start).
  void SetSubscribeFunction(SubscribeFunction subscribe);
  // The rules read so far, by id.
  std::map<std::string, Rule> Rules();

 private:
  // A rule and, for a custom rule, its interpreter: made at the rule's first
  // message and used by one evaluation at a time.
  struct RuleState {
    explicit RuleState(Rule r) : rule(std::move(r)) {}
    const Rule rule;
    core::Mutex mu;
    std::unique_ptr<js::JSHelper> helper TARVO_GUARDED_BY(mu);
  };
  using RulePtr = std::shared_ptr<RuleState>;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  void handle(const RulePtr& rule, const types::TelemetryMessagePtr& message);
  void handleCustom(RuleState& rule, const types::TelemetryMessagePtr& message);
  void handleROS(const RuleState& rule, const types::TelemetryMessagePtr& message);
  void handleSpot(const RuleState& rule, const types::TelemetryMessagePtr& message);
  void handleStatic(const RuleState& rule);
  // Logs what was skipped, then publishes each output on its frame's topic.
  void sendTransforms(const RuleState& rule, const std::vector<TransformOutput>& outputs,
                      const std::vector<Skipped>& skipped);
  // Defines the topic at its first output; sends the payload (JSON text;
  // none: an empty payload) when the topic has a subscriber.
  void sendMessageIfSubscribed(const RuleState& rule, const std::function<Result<std::string>()>& payload,
                               std::string topic, std::optional<types::Metadata> meta);

  core::Mutex mu_;
  Config config_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, RulePtr> rules_ TARVO_GUARDED_BY(mu_);
  SubscribeFunction subscribe_ TARVO_GUARDED_BY(mu_);
  // Ends the rules' subscriptions.
  CancelFunc cancel_ TARVO_GUARDED_BY(mu_);
  std::function<void()> unsubscribe_ TARVO_GUARDED_BY(mu_);
  // What the deliveries of one run reach the component through: each holds
  // it shared while it runs, and the run's end takes it whole and clears the
  // owner, so that no delivery is under way once the run's state is dropped
  // and a late one (or one after the component is gone) does nothing.
  struct Gate {
    core::SharedMutex mu;
    C* owner TARVO_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<Gate> gate_ TARVO_GUARDED_BY(mu_);
  // Closes the run's gate, once the deliveries under way are over.
  void closeGate();
};

}  // namespace tarvo::kinds::conversion

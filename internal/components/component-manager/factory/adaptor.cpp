#include <memory>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::factory {
namespace {

// Runs an older-generation component as a current-generation one and
// forwards every older-generation operation to it unchanged.
class adaptor final : public types::Component, public virtual types::v1::Component, public Adaptor {
 public:
  explicit adaptor(V1ComponentPtr component) : component_(std::move(component)) {}

  Status Run(const Context& ctx) override {
    if (auto started = component_->Start(ctx); !started) {
      return started;
    }
    ctx.wait();
    (void)component_->Stop();  // the run ended with its context; how the stop went changes nothing
    return Ok();
  }

  V1ComponentPtr Unwrap() override { return component_; }

  std::string ComponentID() override { return component_->ComponentID(); }
  logging::Logger GetLog() override { return component_->GetLog(); }
  std::string InstanceName() override { return component_->InstanceName(); }
  void RegisterStateCB(const std::string& key, types::v1::StateCallback cb) override {
    component_->RegisterStateCB(key, std::move(cb));
  }
  void SetLog(logging::Logger log) override { component_->SetLog(std::move(log)); }
  Status Start(const Context& ctx) override { return component_->Start(ctx); }
  types::v1::ComponentState State() override { return component_->State(); }
  Status Stop() override { return component_->Stop(); }

 private:
  V1ComponentPtr component_;
};

}  // namespace

Result<ComponentPtr> NewAdaptor(const Context& ctx, V1ComponentPtr component) {
  auto config = dependency::Get<types::ComponentConfig>(ctx);
  types::v1::ComponentConfig older;
  older.ID = config->ID;
  older.Enabled = config->Enabled;
  older.Settings = config->Settings;  // shared, not copied
  older.AgentVersion = config->AgentVersion;
  older.Hash = config->Hash;

  component->SetLog(*dependency::Get<logging::Logger>(ctx));
  if (auto configurable = std::dynamic_pointer_cast<types::v1::Configurable>(component)) {
    if (auto set = configurable->SetConfig(older); !set) {
      return Fail(set.error(), "could not set configuration for component");
    }
  }
  return std::make_shared<adaptor>(std::move(component));
}

}  // namespace tarvo::factory

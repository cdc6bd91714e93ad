// The tenant diagnostics component: the diagnostics base and nothing more.
// It is the robot status manager of the tenant's registry (the tenant
// component watches its status and forwards the readiness to the host),
// runs the status polling rules of its "status" section and republishes the
// tenant registry's instrumentation; it adds no control, service, topic or
// instrumentation of its own.
#pragma once

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/diag/base/base.h"
#include "internal/diag/robot-status/robot_status.h"

namespace tarvo::kinds::diag_tenant {

struct Settings {
  diag::StatusConfig status;
};
// The settings object: "status" only; a value of the wrong form fails
// "failed to unmarshal settings: …".
Result<Settings> ReadSettings(const nlohmann::json& settings);
// The settings schema document ("$id" "diag-tenant").
nlohmann::json SettingsSchema();

class C final : public types::Component, public diag::BaseComponent, public diag::ComponentBehavior {
 public:
  explicit C(const Context& ctx) : diag::BaseComponent(ctx) {}
  ~C() override;

  Status Run(const Context& ctx) override;

  void BootstrapControls(diag::BaseComponent&) override {}
  void BootstrapInstrumentation(diag::BaseComponent&) override {}
  void BootstrapServices(diag::BaseComponent&) override {}
  void BootstrapTelemetry(diag::BaseComponent&) override {}
};

}  // namespace tarvo::kinds::diag_tenant

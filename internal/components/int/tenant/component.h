// The tenant component: one further robot identity, a tenant, served beside
// the agent's own.
//
// Each run registers the tenant robot on the platform with the personal
// access token of the settings (overriding an earlier registration of the
// callsign) and builds a runtime of its own for it in a tenant context: a
// fresh registry holding its own static configuration "agent" (a file in the
// tenant's directory, never managed remotely), configuration managers,
// identity with token refresh, URI builder, directories, loggers (their
// lines carry "tenant": "<callsign>.<project>") and instrumentation hub,
// whose values reach the host's publishers under
// "tenant/<name>/instrumentation". Only the host's Host and PlatformURI are
// shared. A child component manager then runs the tenant's components there
// ("diag-tenant" as its diagnostics; never "tenant" or "diag-host"), and the
// tenant robot's readiness is contributed to the host's robot status as
// "tenant:<name>".
//
// The tenant context ends with the component's. The run then lets the child
// manager stop its components (each within the manager's stop limit) before
// it removes the tenant directory and returns, so that a tenant started again
// at once never runs beside the previous run's components and no component
// writes into a directory that is gone.
//
// Threads: the child manager's and its components', the identity's token
// refresh and the hub's; the lifecycle watch and the readiness forwarding
// hold none.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/tenant/settings.h"
#include "internal/shared/networker/networker.h"

namespace tarvo::kinds::tenant {

class C final : public types::Component, public networker::Networker {
 public:
  // ctx: the creation context, the component's lifetime in the host.
  explicit C(const Context& ctx);
  ~C() override;

  // Reads the settings of the instance's configuration and takes the
  // component's logger; fails "failed to unmarshal settings: …".
  Status SetConfig(const Context& ctx);
  Status Run(const Context& ctx) override;

  // The tenant component's name in the host's registry.
  std::shared_ptr<types::ComponentName> ComponentName() override;
  // Zero before the tenant context exists and after the run; otherwise the
  // sums over the tenant registry's network clients.
  networker::NetworkerStats Stats(time::TimePoint now) override;

  const Settings& settings() const { return settings_; }

 private:
  struct Tenant;

  Status setupTenant(const Context& ctx, Tenant& tenant, const std::string& directory);
  Status registerOnPlatform(Tenant& tenant);
  void cutTenantRegistry(Tenant& tenant);

  const Context parentCtx_;
  logging::Logger log_ = logging::Nop();
  Settings settings_;

  core::Mutex mu_;
  std::optional<Context> tenantCtx_ TARVO_GUARDED_BY(mu_);
  core::DoneWatchers watchers_;
};

}  // namespace tarvo::kinds::tenant

#include "internal/components/int/tenant/component.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/platform/platform.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/component-manager/component_manager.h"
#include "internal/components/component-manager/factory/settings.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tenant/definition.h"
#include "internal/components/int/tenant/directory.h"
#include "internal/config/group/config_manager.h"
#include "internal/instrumentation/hub.h"
#include "internal/setup/robots/robots.h"
#include "internal/setup/tenant/tenant.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::kinds::tenant {

using nlohmann::json;

// What one run of the tenant holds besides its registry.
struct C::Tenant {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<logging::Logger> registryLog;
  // The configuration managers live here; the registry holds weak handles,
  // since each manager keeps the context that carries the registry.
  std::vector<std::shared_ptr<config::ConfigManager>> managers;
  std::shared_ptr<config::ConfigGroup> agentGroup;
  std::shared_ptr<auth::RobotAuth> auth;
  std::shared_ptr<auth::RobotIdentity> identity;

  ~Tenant() { cancel(); }
};

namespace {

std::set<std::string> HostKinds(const Context& ctx) {
  std::set<std::string> kinds;
  for (const auto& [kind, info] : dependency::Get<types::ComponentManager>(ctx)->GetSchemas()) {
    kinds.insert(kind);
  }
  return kinds;
}

// The static group's defaults: the host's platform addresses and the tenant
// directory as configuration and cache directory.
json AgentDefaults(types::Config& host, const std::string& directory) {
  json defaults = json::object();
  for (const char* key : {"accountsaddress", "configaddress", "portaladdress", "redirecturl", "robotsaddress"}) {
    defaults[key] = host.String(key);
  }
  defaults["verbosity"] = 4;
  defaults["local"] = false;
  defaults["time-sync-disable"] = false;
  defaults["time-sync-period"] = "6h";
  defaults["path-config"] = directory;
  defaults["path-cache"] = directory;
  defaults["path-log"] = platform::GetBinPath();
  defaults["path-bin"] = platform::GetBinPath();
  defaults["path-res-static"] = platform::GetStaticResourcePath();
  defaults["path-res"] = platform::GetResourcePath();
  return defaults;
}

}  // namespace

C::C(const Context& ctx) : parentCtx_(ctx) {}

C::~C() = default;

Status C::SetConfig(const Context& ctx) {
  auto read = factory::ReadSettingsOrFail(ctx, SettingsSpec());
  if (!read) {
    return Fail(std::move(read.error()));
  }
  settings_ = std::move(*read);
  log_ = *dependency::Get<logging::Logger>(ctx);
  return Ok();
}

std::shared_ptr<types::ComponentName> C::ComponentName() { return dependency::Get<types::ComponentName>(parentCtx_); }

networker::NetworkerStats C::Stats(time::TimePoint now) {
  std::optional<Context> tenant;
  {
    core::MutexLock lock(mu_);
    tenant = tenantCtx_;
  }
  networker::NetworkerStats sum;
  if (!tenant) {
    return sum;
  }
  dependency::group::GetAll<networker::Networker>(*tenant)([&](const std::shared_ptr<networker::Networker>& member) {
    const networker::NetworkerStats stats = member->Stats(now);
    sum.Sent.Total += stats.Sent.Total;
    sum.Sent.Rate += stats.Sent.Rate;
    sum.Received.Total += stats.Received.Total;
    sum.Received.Rate += stats.Received.Rate;
    return true;
  });
  return sum;
}

Status C::setupTenant(const Context& ctx, Tenant& tenant, const std::string& directory) {
  // A context of its own, so that the tenant's values never reach the host
  // through a shared parent; it ends with the component's.
  auto [base, cancel] = WithCancel(Context::Background());
  tenant.cancel = cancel;
  tenant.registryLog = std::make_shared<logging::Logger>(log_);
  tenant.ctx = registry::ContextWithRegistry(base, tenant.registryLog);
  watchers_.Watch(parentCtx_, [cancel] { cancel(); });
  watchers_.Watch(ctx, [cancel] { cancel(); });
  const Context& tctx = tenant.ctx;

  auto host_publishers = instrumentation::NewFanoutPublisher(parentCtx_);
  auto hub = instrumentation::New(
      tctx, {instrumentation::WithPublisher({instrumentation::NewPublisherWrapper(
                host_publishers, "tenant/" + settings_.name + "/instrumentation")})});
  registry::Register(tctx, hub);

  registry::Register(tctx, dependency::Get<types::Host>(parentCtx_));
  registry::Register(tctx, dependency::Get<types::PlatformURI>(parentCtx_));
  registry::Register(tctx, types::NewComponentName(kKind, ComponentName()->Name()));

  auto paths = types::NewPaths(directory, directory, dependency::Get<types::Paths>(parentCtx_)->Temp());
  registry::Register(tctx, paths);

  auto first_logger = tenant_logger::NewTenantLogger(settings_.callsign, settings_.name);
  registry::Register(tctx, std::make_shared<logging::Logger>(first_logger->Root()));

  auto first_manager = ::tarvo::tenant::SetupTenant(tctx, first_logger->Root(), false);
  tenant.managers.push_back(first_manager);
  registry::Register(tctx, config::NewWeakManager(first_manager));

  // An empty group file of the tenant's own: made by the group, it would
  // start from the release's built-in configuration, whose platform
  // addresses would hide the host's below it.
  if (auto written = WriteNewFile(directory + "/agent.json", "{}\n"); !written) {
    return Fail(written.error(), "failed to setup config group");
  }
  auto group = first_manager->NewConfigGroup(
      tctx, "agent",
      {config::WithManagement(config::ManagementNever), config::WithFilePath(directory),
       config::WithDefaults(AgentDefaults(*dependency::Get<types::Config>(parentCtx_), directory))});
  if (!group) {
    return Fail(group.error(), "failed to setup config group");
  }
  tenant.agentGroup = *group;
  auto config = (*group)->Config();
  registry::Register(tctx, config);

  if (auto registered = registerOnPlatform(tenant); !registered) {
    return registered;
  }
  const auto& identity = *tenant.identity;

  // The hub is the proxy's provider since before the registration; it is
  // not registered twice.
  ::tarvo::tenant::registerAgentEntries(
      tctx, {.project = identity.ProjectID(),
             .callsign = identity.Callsign(),
             .subsystem = identity.Subsystem(),
             .instrumentation = nullptr,
             .robotAuth = tenant.auth,
             .paths = paths,
             .config = config,
             .configManager = [&tenant](const Context& c, const logging::Logger& tenant_log) {
               auto manager = ::tarvo::tenant::SetupTenant(c, tenant_log, false);
               tenant.managers.push_back(manager);
               return config::NewWeakManager(manager);
             }});
  log_.info("registered tenant", {{"callsign", identity.Callsign()}, {"projectID", identity.ProjectID()}});
  return Ok();
}

Status C::registerOnPlatform(Tenant& tenant) {
  const Context& tctx = tenant.ctx;
  const std::string name = robots::CallsignToName(settings_.callsign);
  if (auto registered = robots::RegisterRobotWithPAT(tctx, settings_.pat, name, settings_.callsign, true, "");
      !registered) {
    return Fail(registered.error(), "failed to register with PAT");
  }
  // The registration puts addresses of its own into the registry: the
  // tenant keeps talking to the host's platform addresses.
  registry::Register(tctx, dependency::Get<types::PlatformURI>(parentCtx_));

  tenant.auth = auth::NewRobotAuth(tctx);
  auto id = tenant.auth->GetID();
  if (!id) {
    return Fail(id.error(), "failed to get robotID");
  }
  if (*id == nullptr) {
    return Fail("failed to get robotID: robotID is nil");
  }
  tenant.identity = *id;
  return Ok();
}

// The registry holds values that keep the tenant context, which carries the
// registry: once the run is over their places are taken by inert ones, so
// that the registry and everything in it goes with the run.
void C::cutTenantRegistry(Tenant& tenant) {
  auto inert = registry::ContextWithRegistry(Context::Background(), nullptr);
  registry::Register(inert, std::make_shared<logging::Logger>(logging::Nop()));
  registry::Register(tenant.ctx, auth::NewRobotAuth(inert));
  registry::Register(tenant.ctx, config::NewWeakManager(std::weak_ptr<config::ConfigManager>()));
}

Status C::Run(const Context& ctx) {
  auto directory = MakeTenantDirectory(platform::GetTmpPath(), settings_.name);
  if (!directory) {
    return Fail(std::move(directory.error()));
  }
  const std::set<std::string> host_kinds = HostKinds(parentCtx_);

  // Whatever way the run ends, the tenant context ends with it, the
  // registry lets go of the run and the directory goes.
  struct Cleanup {
    C& c;
    std::shared_ptr<Tenant> run;
    std::string directory;
    ~Cleanup() {
      run->cancel();
      {
        core::MutexLock lock(c.mu_);
        c.tenantCtx_.reset();
      }
      if (run->ctx.value<dependency::Registry>() != nullptr) {
        c.cutTenantRegistry(*run);
      }
      run.reset();
      if (auto removed = RemoveTree(directory); !removed) {
        c.log_.warn("failed to remove the tenant directory", {{logging::kErrorFieldName, removed.error()}});
      }
    }
  } cleanup{*this, std::make_shared<Tenant>(), *directory};
  Tenant& run = *cleanup.run;

  if (auto set_up = setupTenant(ctx, run, *directory); !set_up) {
    return set_up;
  }
  {
    core::MutexLock lock(mu_);
    tenantCtx_ = run.ctx;
  }

  auto manager = component_manager::New(
      run.ctx, {component_manager::WithRegistryOptions(TenantRegistryOptions(host_kinds, settings_))});
  if (!manager) {
    logging::Root().error("component creation failed", {{logging::kErrorFieldName, manager.error()}});
    return Fail(std::move(manager.error()));
  }
  (*manager)->Start(run.ctx);

  auto set_readiness = dependency::Get<types::RobotStatusManager>(parentCtx_)
                           ->ContributeReadiness(run.ctx, ReadinessContributor(settings_.name));
  auto statuses = dependency::Get<types::RobotStatusManager>(run.ctx)->WatchRobotStatus(run.ctx);
  statuses->serve(
      [set_readiness, name = settings_.name](const std::shared_ptr<types::RobotStatus>& status) {
        if (status != nullptr) {
          set_readiness(status->Readiness(), ReadinessReason(name, status->Readiness()));
        }
        return true;
      },
      [] {});

  run.ctx.wait();
  // Each component stops within the manager's stop limit; the directory
  // goes only after the last has stopped.
  manager->reset();
  return Ok();
}

}  // namespace tarvo::kinds::tenant

/*
 * Looks from inside a component at the dependency registry it was started with and publishes the
 * result through process-wide state. Run gathers a Finding, stores it under the instance's own
 * mutex, and only then adds the instance to the shared list that Running() reads, so a listed
 * probe already has its Finding. After the context ends it drops its credentials and records
 * whether the configuration directory still exists. Run does not hold the two mutexes together.
 */
#include "testing/kinds/registry-probe/definition.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "internal/auth/robot_auth.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/helpers/credentials.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::kinds::registry_probe {
namespace {

struct Shared {
  core::Mutex mu;
  // Weak, so the list does not keep a stopped probe alive; expired entries stay and Running()
  // skips them.
  std::vector<std::weak_ptr<Probe>> running TARVO_GUARDED_BY(mu);
  std::vector<std::string> lines TARVO_GUARDED_BY(mu);
  std::map<std::string, bool> directoryAtStop TARVO_GUARDED_BY(mu);
};

// How long a probe takes to stop once its context has ended: a component
// that finishes its work first.
constexpr std::chrono::milliseconds kStopping{100};

// Allocated once and not deleted, so a log hook or a probe that runs late in process exit still
// finds the state.
Shared& State() {
  static Shared* shared = new Shared();
  return *shared;
}

// The address serves for comparison only: the shared pointer that gave it is gone on return, so
// the result must not be dereferenced.
template <class T>
const void* Entry(const dependency::Registry& registry) {
  return dependency::GetFromRegistry<T>(registry).get();
}

class C final : public types::Component, public Probe, public std::enable_shared_from_this<C> {
 public:
  Status Run(const Context& ctx) override {
    auto registry = dependency::FromContext(ctx);
    Finding found;
    if (auto tenant = dependency::GetFromRegistry<types::Tenant>(*registry)) {
      found.callsign = tenant->Callsign();
      found.project = tenant->Project();
    }
    found.entries = {{"RobotAuth", Entry<auth::RobotAuth>(*registry)},
                     {"Config", Entry<types::Config>(*registry)},
                     {"Paths", Entry<types::Paths>(*registry)},
                     {"TenantLogger", Entry<tenant_logger::TenantLogger>(*registry)},
                     {"ConfigManager", Entry<config::ConfigManager>(*registry)},
                     {"Tenant", Entry<types::Tenant>(*registry)},
                     {"TarvoURIBuilder", Entry<types::TarvoURIBuilder>(*registry)},
                     {"Host", Entry<types::Host>(*registry)},
                     {"PlatformURI", Entry<types::PlatformURI>(*registry)}};
    if (auto paths = dependency::GetFromRegistry<types::Paths>(*registry)) {
      found.configDirectory = paths->Config();
      found.cacheDirectory = paths->Cache();
      found.tempDirectory = paths->Temp();
    }
    if (auto auther = dependency::GetFromRegistry<auth::Auther>(*registry)) {
      // Both a failed lookup and a null identity leave the token empty.
      if (auto id = auther->GetID(); id && *id != nullptr) {
        found.token = (*id)->Token();
      }
    }
    if (auto tenant_log = dependency::GetFromRegistry<tenant_logger::TenantLogger>(*registry)) {
      // The hook captures nothing and goes through State(), so it can still run after this
      // instance is gone.
      tenant_log->AddRootHook([](const logging::Event& event, logging::Severity, std::string_view message) {
        auto& shared = State();
        core::MutexLock lock(shared.mu);
        shared.lines.push_back(fmt::format("{} \"msg\":\"{}\"", event.field_text(), message));
      });
    }
    auto read = config::helpers::ReadCredentials(ctx, "probe");
    {
      core::MutexLock lock(mu_);
      found_ = std::move(found);
      credentials_ = read.credentials;
    }
    {
      auto& shared = State();
      core::MutexLock lock(shared.mu);
      // weak_from_this needs a shared owner, which make_shared in Definition provides.
      shared.running.push_back(weak_from_this());
    }
    ctx.wait();
    std::this_thread::sleep_for(kStopping);
    std::string callsign;
    std::string directory;
    {
      core::MutexLock lock(mu_);
      // From here on CredentialKey() gives an empty string, while Found() still answers.
      credentials_.reset();
      callsign = found_.callsign;
      directory = found_.configDirectory;
    }
    std::error_code ec;
    // An empty path counts as not there without asking the disk; an error from the check also
    // gives false.
    const bool there = !directory.empty() && std::filesystem::is_directory(directory, ec);
    auto& shared = State();
    core::MutexLock lock(shared.mu);
    // Keyed by callsign: a second probe stopping with the same callsign overwrites the first
    // result.
    shared.directoryAtStop[callsign] = there;
    return Ok();
  }

  Finding Found() const override {
    core::MutexLock lock(mu_);
    return found_;
  }
  std::string CredentialKey() const override {
    core::MutexLock lock(mu_);
    return credentials_ == nullptr ? "" : credentials_->Key();
  }

 private:
  mutable core::Mutex mu_;
  Finding found_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<config::helpers::Credentials> credentials_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind, [](const Context&) -> Result<factory::ComponentPtr> { return std::make_shared<C>(); },
      {factory::WithMandatory(true), factory::WithName(kKind)});
}

std::vector<std::shared_ptr<Probe>> Running() {
  auto& shared = State();
  core::MutexLock lock(shared.mu);
  std::vector<std::shared_ptr<Probe>> out;
  for (const auto& weak : shared.running) {
    // lock() yields an owning pointer, so a returned probe stays alive for the caller even if it
    // stops meanwhile.
    if (auto probe = weak.lock()) {
      out.push_back(probe);
    }
  }
  return out;
}

std::map<std::string, bool> DirectoryAtStop() {
  auto& shared = State();
  core::MutexLock lock(shared.mu);
  return shared.directoryAtStop;
}

std::vector<std::string> TenantLines() {
  auto& shared = State();
  core::MutexLock lock(shared.mu);
  return shared.lines;
}

}  // namespace tarvo::kinds::registry_probe

#include "internal/shared/tenant-logger/tenant_logger.h"

#include <utility>
#include <vector>

#include "corelib/core/mutex.h"

namespace tarvo::tenant_logger {
namespace {

// The hook list. The root logger's own hook holds it, not the tenant logger,
// so that the root logger kept inside the tenant logger forms no cycle.
struct Hooks {
  core::SharedMutex hooksLock;
  std::vector<logging::Hook> hooks TARVO_GUARDED_BY(hooksLock);

  void Run(const logging::Event& event, logging::Severity severity, std::string_view message) {
    core::ReaderLock lock(hooksLock);
    for (const auto& hook : hooks) {
      hook(event, severity, message);
    }
  }
};

class tenantLogger final : public TenantLogger {
 public:
  tenantLogger(const std::string& callsign, const std::string& project) {
    root_ = logging::Root()
                .with({{"tenant", callsign + "." + project}})
                .with_hook([hooks = hooks_](const logging::Event& event, logging::Severity severity,
                                            std::string_view message) { hooks->Run(event, severity, message); });
  }

  void AddRootHook(logging::Hook hook) override {
    if (!hook) {
      return;
    }
    core::WriterLock lock(hooks_->hooksLock);
    hooks_->hooks.push_back(std::move(hook));
  }

  logging::Logger Root() override { return root_; }

 private:
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  logging::Logger root_;
};

}  // namespace

std::shared_ptr<TenantLogger> NewTenantLogger(const std::string& callsign, const std::string& project) {
  return std::make_shared<tenantLogger>(callsign, project);
}

}  // namespace tarvo::tenant_logger

// Helpers shared by the proxy tests; the bounded wait for a condition is
// tarvo::testing::Eventually.
#pragma once

#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "testing/support/temp_dir.h"

namespace tarvo::proxies::testutil {

// A context carrying a store whose component scope holds a component's name
// and logger, the logger writing into lines.
struct ComponentScope {
  explicit ComponentScope(const std::string& kind, const std::string& name, const Context& parent = Context())
      : lines(std::make_shared<logging::MemoryOutput>()), name_record(types::NewComponentName(kind, name)) {
    auto registry = std::make_shared<dependency::Registry>(std::make_shared<logging::Logger>());
    dependency::Register<types::ComponentName>(*registry, name_record, dependency::ComponentScope);
    dependency::Register<logging::Logger>(
        *registry,
        std::make_shared<logging::Logger>(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace)),
        dependency::ComponentScope);
    ctx = dependency::WithRegistry(parent, registry);
  }

  std::shared_ptr<logging::MemoryOutput> lines;
  std::shared_ptr<types::ComponentName> name_record;
  Context ctx;
};

}  // namespace tarvo::proxies::testutil

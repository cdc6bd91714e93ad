#include "internal/components/int/plugin/definition.h"

#include <memory>

#include "internal/components/int/plugin/component.h"

namespace tarvo::kinds::plugin {

factory::DefinitionPtr Definition() {
  return factory::PluginDefinition(kKind, [] { return std::make_shared<C>(); });
}

}  // namespace tarvo::kinds::plugin

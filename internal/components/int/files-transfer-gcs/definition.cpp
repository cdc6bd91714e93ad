#include "internal/components/int/files-transfer-gcs/definition.h"

#include "internal/components/int/files-transfer-gcs/component.h"

namespace tarvo::kinds::files_transfer_gcs {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>());
  });
}

}  // namespace tarvo::kinds::files_transfer_gcs

/*
 * Registers the component kind under kKind with a factory that builds a new C for each instance.
 */
#include "internal/components/int/file-transfer/definition.h"

#include "internal/components/int/file-transfer/component.h"

namespace tarvo::kinds::file_transfer {

factory::DefinitionPtr Definition() {
  return factory::BaseV1Definition(kKind, [] { return std::make_shared<C>(); });
}

}  // namespace tarvo::kinds::file_transfer

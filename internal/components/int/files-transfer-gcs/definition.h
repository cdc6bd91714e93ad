// The kind "files-transfer-gcs": uploads and downloads through pre-signed
// cloud-storage URLs, as transfers of the transfer manager.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::files_transfer_gcs {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::files_transfer_gcs

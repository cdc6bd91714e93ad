#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::transfer_manager {

const ErrorKind ErrTransferPreempted("transfer preempted");
const ErrorKind ErrTransferCancelled("transfer cancelled");

}  // namespace tarvo::transfer_manager

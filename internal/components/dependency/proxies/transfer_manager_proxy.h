// The transfer manager's proxy. While a transfer manager is live, Enqueue is
// forwarded to it unchanged. While none is live the transfer is not refused:
// the proxy runs it at once by itself, once, with no queue, no limits, no
// retries and no progress reporting, logs at error level that it did so, and
// returns an item that follows the run. Such a transfer stays with the proxy
// even when a transfer manager registers while it runs.
//
// Without a live manager, Enqueue looks the calling component's logger and
// name up in the context's registry: the context must carry a component's
// scope.
#pragma once

#include <memory>

#include "internal/components/dependency/proxies/proxy_base.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::proxies {

class TransferManager : public transfer_manager::TransferManager, public Proxy<transfer_manager::TransferManager> {};

std::shared_ptr<TransferManager> NewTransferManager();

}  // namespace tarvo::proxies

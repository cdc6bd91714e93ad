// The robot status manager's proxy. It keeps every health and readiness
// contribution and every watcher for as long as its context lasts, attaches
// each to whichever provider registers, replays to a new provider the last
// value each contributor set, and gives each watcher one channel that stays
// the same across changes of provider.
//
// With no live provider: contributions are accepted and their values kept,
// watchers receive nothing, and GetRobotStatus reads "unknown" health and
// readiness.
//
// The provider's ContributeHealth, ContributeReadiness and WatchRobotStatus
// are called with the proxy's list lock held: they must not call back into
// this proxy.
#pragma once

#include <memory>

#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/proxies/proxy_base.h"

namespace tarvo::proxies {

class RobotStatusManager : public types::RobotStatusManager, public Proxy<types::RobotStatusManager> {};

std::shared_ptr<RobotStatusManager> NewRobotStatusManager();

}  // namespace tarvo::proxies

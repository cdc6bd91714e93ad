// The one message-definition context of the process, which every dynamic
// message, service and action type uses, and the package path it is made
// from.
//
// The context is made by the first type built (the path's roots, split at
// ":"; while the path is empty it is first set from ROS_PACKAGE_PATH), once
// even when several threads build their first types together. Setting the
// path drops the context: the next type built discovers the packages of
// the new path, while builds already under way keep the context they hold.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "roswire/msgdefs/context.h"

namespace tarvo::ros {

// The shared context, made on first use.
std::shared_ptr<msgdefs::PkgContext> SharedPkgContext();

// Sets the package path and drops the shared context (the ROS bridge does
// this when it starts). An empty path is read from ROS_PACKAGE_PATH again
// at the next use; tests start each case this way.
void SetRosPkgPath(std::string path);

// Changes the package path in one step against concurrent changes: change
// is given the current path (read from ROS_PACKAGE_PATH first while it is
// empty) and gives the new one, or nothing to keep it. A new path drops the
// shared context as SetRosPkgPath does. Gives whether the path changed.
bool UpdateRosPkgPath(const std::function<std::optional<std::string>(const std::string& current)>& change);

}  // namespace tarvo::ros

// The tasks of the remembering proxies: DoneWatchers (corelib/core) lets go
// of what a caller's context bounds; the proxies' threads are TaskGroups
// (corelib/core/task.h).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "corelib/core/done_watchers.h"

namespace tarvo::proxies {

using core::DoneWatchers;

// Takes the element that is key itself out of the list, keeping the order of
// the others; null when it is not there. Release the result after any lock
// that guards the list: it may hold the last reference to a caller's context.
template <class T>
std::shared_ptr<T> TakeByIdentity(std::vector<std::shared_ptr<T>>& list, const T* key) {
  auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<T>& e) { return e.get() == key; });
  if (it == list.end()) {
    return nullptr;
  }
  auto taken = std::move(*it);
  list.erase(it);
  return taken;
}

}  // namespace tarvo::proxies

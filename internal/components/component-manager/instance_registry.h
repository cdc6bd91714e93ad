// The component manager's instances, by key (kind and instance name).
//
// Removing an instance cancels it and remembers its end signal until it has
// finished; adding an instance under the key of one still stopping waits for
// it, so a replacement never runs beside the instance it replaces.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/component-manager/configurator/configurator.h"
#include "internal/components/component-manager/managed_config.h"

namespace tarvo::component_manager {

class Registry {
 public:
  Registry() = default;
  // Joins the tasks that wait for removed instances to finish.
  ~Registry() { waiters_.stop(); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the instance under its key, first waiting (with the lock held)
  // for an instance of that key that is still stopping.
  void Add(std::shared_ptr<ManagedConfig> item);
  // Cancels the instance of that key and forgets it; does not wait for it.
  void Remove(const types::ComponentName& name);
  std::shared_ptr<ManagedConfig> Get(const types::ComponentName& name);
  // Every instance, by the text of its key in ascending byte order.
  std::vector<std::shared_ptr<ManagedConfig>> GetAll();

 private:
  core::SharedMutex itemsLock_;
  std::map<configurator::ComponentNameKey, std::shared_ptr<ManagedConfig>> items_ TARVO_GUARDED_BY(itemsLock_);
  std::map<configurator::ComponentNameKey, Context> removing_ TARVO_GUARDED_BY(itemsLock_);
  TaskGroup waiters_;
};

}  // namespace tarvo::component_manager

#include "internal/components/component-manager/instance_registry.h"

#include <algorithm>

namespace tarvo::component_manager {

using configurator::KeyFromComponentName;

void Registry::Add(std::shared_ptr<ManagedConfig> item) {
  const auto key = KeyFromComponentName(*item->Name());
  core::WriterLock lock(itemsLock_);
  if (auto stopping = removing_.find(key); stopping != removing_.end()) {
    stopping->second.wait();
  }
  items_.insert_or_assign(key, std::move(item));
}

void Registry::Remove(const types::ComponentName& name) {
  const auto key = KeyFromComponentName(name);
  core::WriterLock lock(itemsLock_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    return;
  }
  it->second->Cancel();
  const Context done = it->second->Done();
  removing_.insert_or_assign(key, done);
  waiters_.spawn("mgr-removal", [this, key, done](const Context&) {
    done.wait();
    core::WriterLock waiter_lock(itemsLock_);
    auto entry = removing_.find(key);
    // Only this instance's entry: a later removal of the key has its own.
    if (entry != removing_.end() && entry->second.stop_token() == done.stop_token()) {
      removing_.erase(entry);
    }
  });
  items_.erase(it);
}

std::shared_ptr<ManagedConfig> Registry::Get(const types::ComponentName& name) {
  core::ReaderLock lock(itemsLock_);
  auto it = items_.find(KeyFromComponentName(name));
  return it == items_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ManagedConfig>> Registry::GetAll() {
  std::vector<std::pair<std::string, std::shared_ptr<ManagedConfig>>> keyed;
  {
    core::ReaderLock lock(itemsLock_);
    for (const auto& [key, item] : items_) {
      keyed.emplace_back(key.String(), item);
    }
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<ManagedConfig>> all;
  all.reserve(keyed.size());
  for (auto& [text, item] : keyed) {
    all.push_back(std::move(item));
  }
  return all;
}

}  // namespace tarvo::component_manager

#include "internal/maps/adapters/registry.h"

#include <map>
#include <string>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::maps::adapters {
namespace {

// Made on first use, so that registrations from other libraries' static
// initialisers find it whatever their order. The lock costs nothing next to
// building an adapter, and keeps a late registration from racing a look-up.
struct Table {
  core::Mutex mu;
  std::map<std::string, AdapterConstructor, std::less<>> constructors TARVO_GUARDED_BY(mu);
};

Table& table() {
  static Table* const t = new Table();  // never destroyed: look-ups may come from static destructors
  return *t;
}

}  // namespace

void RegisterAdapter(std::string type, AdapterConstructor constructor) {
  Table& t = table();
  const core::MutexLock lock(t.mu);
  t.constructors.insert_or_assign(std::move(type), std::move(constructor));
}

std::optional<AdapterConstructor> GetAdapter(std::string_view type) {
  Table& t = table();
  const core::MutexLock lock(t.mu);
  auto it = t.constructors.find(type);
  if (it == t.constructors.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace tarvo::maps::adapters

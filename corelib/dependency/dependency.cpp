/*
 * Keeps type-keyed shared values in two separately locked maps and builds the contexts that carry
 * them. Find and Set choose the scope and leave the locking to its Register. Inherit gives the new
 * context a store of its own over the same tenant map, while Share passes on the very same store.
 */
#include "corelib/dependency/dependency.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace tarvo::dependency {

std::string TypeName(std::type_index type) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence std::free as the deleter; the text is copied
  // into the result before the buffer goes.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  if (status == 0 && demangled != nullptr) {
    return demangled.get();
  }
  return type.name();
}

std::shared_ptr<void> Registry::Register::get(std::type_index key) const {
  const core::ReaderLock lock(cLock);
  auto it = c.find(key);
  // The pointer is copied under the lock, so a value replaced later lives on while the caller
  // holds it.
  return it == c.end() ? nullptr : it->second;
}

void Registry::Register::set(std::type_index key, std::shared_ptr<void> value) {
  const core::WriterLock lock(cLock);
  c.insert_or_assign(key, std::move(value));
}

Registry::Registry(std::shared_ptr<logging::Logger> logger)
    : Registry(Key{}, logger != nullptr ? std::move(logger) : std::make_shared<logging::Logger>(logging::Nop()),
               std::make_shared<Register>(), std::make_shared<Register>()) {}

Registry::Registry(Key, std::shared_ptr<logging::Logger> logger, std::shared_ptr<Register> tenant,
                   std::shared_ptr<Register> component)
    : logger_(std::move(logger)), tenant_(std::move(tenant)), component_(std::move(component)) {}

std::shared_ptr<void> Registry::Find(std::type_index key) const {
  if (auto value = component_->get(key)) {
    return value;
  }
  if (auto value = tenant_->get(key)) {
    return value;
  }
  logger_->error("item not in registry", {{"type", TypeName(key)}});
  return nullptr;
}

void Registry::Set(std::type_index key, std::shared_ptr<void> value, Scope scope) {
  // Keeps null out of the maps, so Find can read null as absent; an entry already there stays.
  if (value == nullptr) {
    return;
  }
  switch (scope) {
    case TenantScope:
      tenant_->set(key, std::move(value));
      break;
    case ComponentScope:
      component_->set(key, std::move(value));
      break;
  }
}

Context Inherit(const Context& ctx) {
  auto parent = FromContext(ctx);
  if (parent == nullptr) {
    core::Fatal(kInheritFailure);
  }
  auto component = std::make_shared<Registry::Register>();
  {
    const core::ReaderLock lock(parent->component_->cLock);
    const core::WriterLock fresh(component->cLock);  // not shared yet: never contended
    // Copies pointers, not values: parent and child share each object, but a later component
    // registration in one does not reach the other.
    component->c = parent->component_->c;
  }
  return WithRegistry(ctx, std::make_shared<Registry>(Registry::Key{}, parent->logger_, parent->tenant_,
                                                     std::move(component)));
}

Context Share(const Context& ctx, const Context& source) {
  auto registry = FromContext(source);
  if (registry == nullptr) {
    core::Fatal(kShareFailure);
  }
  return WithRegistry(ctx, std::move(registry));
}

}  // namespace tarvo::dependency

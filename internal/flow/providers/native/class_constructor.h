// The constructor of a package's class nodes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers::native {

// A native function that builds one object of a package's class: make gives
// the object, which is registered under the call's scope and name, then each
// of its callables() on it. The trace names entry; failures name tag.
template <class ObjectT>
NativeFunction ClassConstructor(const std::shared_ptr<DefaultNativeEntrypointDefinition>& def, const char* entry,
                                const char* tag, std::function<std::shared_ptr<ObjectT>()> make) {
  return Native([def, entry, tag, make](const Context&, SymbolPtr scope, std::string name) -> Result<SymbolPtr> {
    def->Log.trace("constructing", {{"native-entry", entry}});
    std::shared_ptr<ObjectT> object = make();
    if (auto r = def->Register(scope, name, object); !r) {
      return Fail(r.error(), "{} node registration", tag);
    }
    for (auto& [method, fn] : object->callables()) {
      if (auto r = def->RegisterCallable(object, method, std::move(fn)); !r) {
        return Fail(r.error(), "{} callable registration {}", tag, method);
      }
    }
    return SymbolPtr(object);
  });
}

}  // namespace tarvo::flow::providers::native

// The operation handler of an object with a single owner, for a service it
// offers while it runs:
//
//   cmpt_->DefineService(kName, false, schema, nullptr,
//       integration::OperationService(log_, "list logs", shared::WhileAlive(weak_.GetWeak(),
//           [](ManagerImp& self, const integration::OperationCall& op) { ... })));
//
// A call pins the object for as long as it runs, so the owner's destructor
// (which invalidates the object's WeakFactory first) waits for it; a call
// that comes once the object is gone fails at once with "<desc> ...; err:
// stopped" and touches nothing.
#pragma once

#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/operation.h"

namespace tarvo::dji::shared {

template <class T, class Handler>
integration::OperationHandler WhileAlive(core::WeakRef<T> weak, Handler handler) {
  return [weak = std::move(weak), handler = std::move(handler)](const integration::OperationCall& op) {
    auto self = weak.lock();
    if (!self) {
      op.Run([](const Context&) -> Status { return Fail("stopped"); });
      return;
    }
    handler(*self, op);
  };
}

}  // namespace tarvo::dji::shared

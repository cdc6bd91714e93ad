// For the set's own tests: a hook that runs before each construction step of
// CreateSpotClients, named by the sub-client the step makes ("TimeClient",
// "ControlClient", ...). An error from the hook ends CreateSpotClients as a
// failed construction of that step would; the hook may also change the
// sub-clients made so far (take back a lent function, say).
#pragma once

#include <functional>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/spot/client/set/client_set.h"

namespace tarvo::spot {

struct ClientSetTesting {
  using StepHook = std::function<Status(std::string_view step)>;
  static void SetStepHook(Client& set, StepHook hook);
  // The names of the construction steps, in their order.
  static const std::vector<std::string_view>& StepNames();
};

}  // namespace tarvo::spot

// The login of a device a component connects to (a radio, a router): the
// live credentials of the component's device entry with the manufacturer's
// login as defaults, and the lines and the stop that their reloads cause.
//
// With no stored entry the defaults are used after the warning "device
// credentials not found; using manufacturer defaults"; any other failure to
// read them is recoverable: "failed to read <device> credentials: ...". A
// reload that changes the entry logs "<device> credentials updated from
// device store"; one that fails logs "failed to reload <device> credentials"
// and then "<device> credentials became unavailable; stopping component for
// restart", and hands stop the recoverable error "<device> credentials became
// unavailable: ...". A reload that falls back to the defaults (the entry
// removed) says nothing and stops nothing. The password is never logged.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/helpers/credentials.h"

namespace tarvo::config::helpers {

// stop is called on the store's change task: it must only end the run.
Result<std::shared_ptr<Credentials>> ReadDeviceLogin(const Context& ctx, std::string_view device,
                                                     staticCredentials defaults, const logging::Logger& log,
                                                     std::function<void(Error)> stop);

}  // namespace tarvo::config::helpers

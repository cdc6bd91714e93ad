// The instrumentation's proxy. With no live provider, Endpoint gives the
// no-op instrumentation's endpoint of the topic. Such an endpoint stays a
// no-op endpoint for good: it is not rebound when an instrumentation
// registers later, and values given to it are discarded.
#pragma once

#include <memory>

#include "internal/components/dependency/proxies/proxy_base.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::proxies {

class Instrumentation : public instrumentation::Instrumentation, public Proxy<instrumentation::Instrumentation> {};

// noop answers while no instrumentation is live (instrumentation's
// NoopInstrumentation()).
std::shared_ptr<Instrumentation> NewInstrumentation(std::shared_ptr<instrumentation::Instrumentation> noop);

}  // namespace tarvo::proxies

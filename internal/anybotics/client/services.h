// The robot's services as callables: each runs one client operation and
// reports through the call's response helper ("<progress text>" every 1 s
// while it runs, then the result, or the failure wrapper wrapping the
// operation's error).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/v2/types/control.h"
#include "internal/anybotics/client/client.h"

namespace tarvo::anybotics {

// Hands add each service's relative name and callable, in catalogue order;
// instance_name is asked once and gives the services' id prefix. The
// callables keep the client: they stay installed after its run has ended.
using AddCallable = std::function<void(const std::string& name, types::CallableImp callable)>;
void BootstrapAnymalServiceDefinitions(std::shared_ptr<AnymalClient> client, const std::function<std::string()>& instance_name,
                                       const AddCallable& add);

}  // namespace tarvo::anybotics

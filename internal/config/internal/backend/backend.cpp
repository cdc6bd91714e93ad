/*
 * Makes the backend options: each captures its argument and, when later called with a backend,
 * hands it to the matching capability. Making an option therefore never fails; a missing
 * capability shows only in the Status of that later call.
 */
#include "internal/config/internal/backend/backend.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::config::backend {

namespace {

// The option that calls fn on the backend's capability C, or fails naming the
// option when the backend lacks it.
template <class C, class Fn>
ConfigBackendOption Capability(std::string_view option, Fn fn) {
  // option stays a view inside the returned function, so it must refer to text that outlives it,
  // as the string literals passed below do.
  return [option, fn = std::move(fn)](ConfigBackend& backend) -> Status {
    // The capability interfaces do not derive from ConfigBackend, so only the backend's dynamic
    // type can tell whether it has C.
    auto* capable = dynamic_cast<C*>(&backend);
    if (capable == nullptr) {
      return Fail("config group backend does not support {}()", option);
    }
    return fn(*capable);
  };
}

}  // namespace

ConfigBackendOption BackendWithCallback(ChangeCallback callback) {
  return Capability<OptionWithCallback>("WithCallback", [callback = std::move(callback)](OptionWithCallback& b) {
    // Passed as a copy, so the same option can be applied again.
    return b.ApplyOptionWithCallback(callback);
  });
}

ConfigBackendOption BackendWithDefaults(const nlohmann::json& object) {
  return Capability<OptionWithDefaults>(
      "WithDefaults", [object](OptionWithDefaults& b) { return b.ApplyOptionWithDefaults(object); });
}

ConfigBackendOption BackendWithEnvvars(std::string prefix) {
  return Capability<OptionWithEnvvars>(
      "WithEnvvars", [prefix = std::move(prefix)](OptionWithEnvvars& b) { return b.ApplyOptionWithEnvvars(prefix); });
}

ConfigBackendOption BackendWithFilePath(std::string directory) {
  return Capability<OptionWithFilePath>("WithFilePath", [directory = std::move(directory)](OptionWithFilePath& b) {
    return b.ApplyOptionWithFilePath(directory);
  });
}

// The option shares ownership of the flags, which keeps them alive until it is applied.
ConfigBackendOption BackendWithPflags(std::shared_ptr<const FlagSet> flags) {
  return Capability<OptionWithPflags>(
      "WithPflags", [flags = std::move(flags)](OptionWithPflags& b) { return b.ApplyOptionWithPflags(flags); });
}

ConfigBackendOption BackendWithReadOnly() {
  return Capability<OptionWithReadOnly>("WithReadOnly",
                                        [](OptionWithReadOnly& b) { return b.ApplyOptionWithReadOnly(); });
}

}  // namespace tarvo::config::backend

// "time.unix_nano": the agent clock (the host clock corrected by time sync).
#include <chrono>
#include <cstdint>
#include <memory>

#include "corelib-shared/time/clock.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {

// Describes the entry without creating it: the definition is made when the factory runs, and the
// callable when the definition's own builder runs.
NativePackage TimePackage() {
  return NativePackage{"unix_nano", [] {
                         return std::make_shared<SingleEntryDefinition>(
                             "unix_nano", "time.unix_nano", [](SingleEntryDefinition& d) {
                               // The logger is copied out of the definition, so the function below
                               // does not refer to d when a flow calls it later.
                               logging::Logger log = d.Log;
                               return Native([log](const Context& /*ctx*/) -> std::int64_t {
                                 log.trace("get unix nano timestamp called", {{"native-entry", "unix_nano"}});
                                 // The cast fixes the unit whatever the tick of the clock: 1.5 s
                                 // since the epoch gives 1500000000.
                                 return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            time::Now().time_since_epoch())
                                     .count();
                               });
                             });
                       }};
}

}  // namespace tarvo::flow::providers::native

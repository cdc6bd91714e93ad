// "strings.generate_uuid": a random (version 4) UUID.
#include <memory>
#include <string>

#include "corelib/randomid/randomid.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {

NativePackage StringsPackage() {
  return NativePackage{"generate_uuid", [] {
                         return std::make_shared<SingleEntryDefinition>(
                             "generate_uuid", "strings.generate_uuid", [](SingleEntryDefinition& d) {
                               logging::Logger log = d.Log;
                               return Native([log](const Context& /*ctx*/) -> std::string {
                                 log.trace("generate uuid called", {{"native-entry", "generate_uuid"}});
                                 auto id = randomid::NewUUID();
                                 if (!id) {
                                   // The function has no error result: the failure is logged and
                                   // the empty text returned rather than an id that is not random.
                                   log.error("failed to generate uuid", {{"error", id.error()}});
                                   return std::string();
                                 }
                                 return std::move(*id);
                               });
                             });
                       }};
}

}  // namespace tarvo::flow::providers::native

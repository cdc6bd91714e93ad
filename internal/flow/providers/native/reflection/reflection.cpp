// "reflection.read_source_content": a source file of the flow's definition.
#include <memory>
#include <string>

#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {

// The factory wraps one callable, reflection.read_source_content, in a SingleEntryDefinition
// instead of declaring a class of its own. The path from the script goes to the loader as it came,
// with no check or rewriting here, so which paths resolve is up to
// GetSourceContentFromFlowDefinition.
NativePackage ReflectionPackage() {
  return NativePackage{"read_source_content", [] {
                         return std::make_shared<SingleEntryDefinition>(
                             "read_source_content", "reflection.read_source_content", [](SingleEntryDefinition& d) {
                               // Both are copied out of the definition so that the handler below
                               // captures no reference to d. The loader is a plain pointer the
                               // handler does not own, so it has to outlive the callable.
                               FlowLoader* loader = d.Ld;
                               logging::Logger log = d.Log;
                               return Native([loader, log](const Context& ctx,
                                                           std::string path) -> Result<std::string> {
                                 log.trace("reflecting source file content...",
                                           {{"native-entry", "read_source_content"}});
                                 auto content = loader->GetSourceContentFromFlowDefinition(ctx, path);
                                 if (!content) {
                                   return Fail(content.error(), "failed to reflect source file");
                                 }
                                 return std::move(*content);  // the bytes as they are, whatever their encoding
                               });
                             });
                       }};
}

}  // namespace tarvo::flow::providers::native

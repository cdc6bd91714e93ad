// "flow-information.*": the robot's identity and the flow's own ids.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/services.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {
namespace {

using Read = std::function<Result<std::string>(FlowLoader& loader)>;

// The host's platformer, or why there is none.
Result<std::shared_ptr<tarvo::types::Platformer>> Platformer(FlowLoader& loader) {
  // Both steps may yield null, and each has its own text, so a caller can tell a missing host from
  // a host that is no platformer.
  auto host = loader.GetHostAccessor();
  if (host == nullptr) {
    return Fail("no valid host-accessor");
  }
  auto platformer = host->GetHostAsPlatformer();
  if (platformer == nullptr) {
    return Fail("no valid platformer");
  }
  return platformer;
}

// Builds a reader for one platformer getter. The platformer is looked up on each call, not when
// the reader is built. A null empty_error means that an empty value is a valid result.
Read Identity(std::string (tarvo::types::Platformer::*get)(), const char* empty_error) {
  return [get, empty_error](FlowLoader& loader) -> Result<std::string> {
    auto platformer = Platformer(loader);
    if (!platformer) {
      return Fail(platformer.error());
    }
    // The first star opens the Result, the second the shared pointer.
    std::string value = ((**platformer).*get)();
    if (value.empty() && empty_error != nullptr) {
      return Fail(Error(empty_error));
    }
    return value;
  };
}

// Reads from the loader itself, so no host is needed. Empty is an error in each case here, so
// empty_error must not be null.
Read FlowID(std::string (FlowLoader::*get)(), const char* empty_error) {
  return [get, empty_error](FlowLoader& loader) -> Result<std::string> {
    std::string value = (loader.*get)();
    if (value.empty()) {
      return Fail(Error(empty_error));
    }
    return value;
  };
}

// Work is nested in three stages: the package makes a definition, the definition makes the
// callable, and the callable logs and reads on each call.
NativePackage Entry(std::string name, std::string registered, std::string trace, Read read) {
  return NativePackage{
      name, [name, registered, trace, read] {
        return std::make_shared<SingleEntryDefinition>(name, registered, [name, trace, read](SingleEntryDefinition& d) {
          // The loader and logger are taken from the definition at this point, so the callable
          // does not refer to d afterwards. The loader is a plain pointer and must outlive the
          // callable.
          FlowLoader* loader = d.Ld;
          logging::Logger log = d.Log;
          return Native([loader, log, name, trace, read](const Context& /*ctx*/) -> Result<std::string> {
            log.trace(trace, {{"native-entry", name}});
            return read(*loader);
          });
        });
      }};
}

}  // namespace

// Each entry pairs a getter with the text for an empty value; the callables take no script
// arguments.
std::vector<NativePackage> FlowInformationPackages() {
  using P = tarvo::types::Platformer;
  return {
      Entry("get_callsign", "flow-information.get_callsign", "get callsign",
            Identity(&P::GetCallsign, "unable to find valid callsign")),
      Entry("get_flow_id", "flow-information.get_flow_id", "getting flow ID...",
            FlowID(&FlowLoader::GetFlowId, "unable to get valid flow ID")),
      Entry("get_flow_instance_id", "flow-information.get_flow_instance_id", "getting flow instance ID...",
            FlowID(&FlowLoader::GetFlowInstanceId, "unable to get valid flow instance ID")),
      Entry("get_project_id", "flow-information.get_project_id", "getting project ID...",
            Identity(&P::GetProjectID, "unable to find valid project ID")),
      // A robot without a subsystem is no error.
      Entry("get_subsystem", "flow-information.get_subsystem", "getting subsystem...",
            Identity(&P::GetSubsystem, nullptr)),
  };
}

}  // namespace tarvo::flow::providers::native

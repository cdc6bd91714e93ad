// The native packages of the agent, in load order: the one place a package
// joins (a package that registered itself from a static object would be
// dropped by the linker with its library's unused object file).
#include <vector>

#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/packages.h"

namespace tarvo::flow::providers::native {

std::vector<NativePackage> BuiltinPackages() {
  std::vector<NativePackage> packages = FlowInformationPackages();
  packages.push_back(ReflectionPackage());
  packages.push_back(TimePackage());
  packages.push_back(StringsPackage());
  packages.push_back(ReportingPackage());
  packages.push_back(GlobalsPackage());
  for (NativePackage (*node)() : {AwaitPackage, CallCommandPackage, CallServicePackage, DelayPackage, ForPackage,
                                  PublishPackage, SendControlPackage, SubscribePackage, SubscribeChannelledPackage,
                                  NotificationPackage, WhilePackage}) {
    packages.push_back(node());
  }
  packages.push_back(VisualScriptPackage());
  packages.push_back(FlowBuilderPackage());
  return packages;
}

}  // namespace tarvo::flow::providers::native

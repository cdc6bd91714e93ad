// The native packages of each folder, for the one list in packages.cpp.
#pragma once

#include <vector>

#include "internal/flow/providers/native/native.h"

namespace tarvo::flow::providers::native {

// get_callsign, get_flow_id, get_flow_instance_id, get_project_id, get_subsystem.
std::vector<NativePackage> FlowInformationPackages();
// read_source_content.
NativePackage ReflectionPackage();
// unix_nano.
NativePackage TimePackage();
// generate_uuid.
NativePackage StringsPackage();
// mission_reporter.
NativePackage ReportingPackage();
// blackboard: the globals class and the wait node.
NativePackage GlobalsPackage();
// The flow nodes: waiting, loops, commands, services, messaging,
// subscriptions and notifications.
NativePackage AwaitPackage();
NativePackage CallCommandPackage();
NativePackage CallServicePackage();
NativePackage DelayPackage();
NativePackage ForPackage();
NativePackage PublishPackage();
NativePackage SendControlPackage();
NativePackage SubscribePackage();
NativePackage SubscribeChannelledPackage();
NativePackage NotificationPackage();
NativePackage WhilePackage();
// The script classes that build visual-script documents and whole flows.
NativePackage VisualScriptPackage();
NativePackage FlowBuilderPackage();

}  // namespace tarvo::flow::providers::native

// The kind "flowhost": a component for the flow runtime's end-to-end tests,
// never in the agent's kind table. It hosts one flow loader (flow "f1",
// instance "i1") the way the flow engine does, and offers two services:
// "act" makes the flow log a line, a marker and a bare transform, add the
// instance topic "temperature" and advertise the dynamic service "report";
// "withdraw" removes the instance's topics and dynamic services. The
// loader has its native runtime: "identity" calls the identity entries and
// logs what they return ("identity", fields "callsign" and "project");
// "identity-misused" calls one with an argument it does not take.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::flowhost {

inline constexpr const char* kKind = "flowhost";
inline constexpr const char* kFlowID = "f1";
inline constexpr const char* kInstanceID = "i1";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::flowhost

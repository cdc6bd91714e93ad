// The kind "echo": a component for the tests of the agent harness. It
// answers the service "echo" with its request prefixed by the setting
// "prefix" and publishes the topic "ticks" every "interval".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::echo {

inline constexpr const char* kKind = "echo";

// The definition of the kind: a base factory whose create function reads the
// instance's settings from the creation context.
factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::echo

// The services an "echo" instance offers.
#pragma once

#include <string>

#include "corelib-shared/v2/types/control.h"

namespace tarvo::kinds::echo {

// "echo": one success response whose payload is the prefix followed by the
// request's payload.
inline constexpr const char* kEchoService = "echo";

types::CallableImp EchoService(std::string prefix);

}  // namespace tarvo::kinds::echo

// The error a flow run ends with, cut to a length a log line or an answer can
// carry: a cycle of nodes that fails wraps the failure once at every level it
// passes, so the chain can hold thousands of errors, nearly all the same.
#pragma once

#include <cstddef>

#include "corelib/core/error.h"

namespace tarvo::flow::types {

// The chain of error with at most kChainHead errors from its outside and
// kChainTail from its inside (where the failure was found); the errors
// between are one error telling how many were left out. Errors of a kind are
// kept wherever they stand, so is() answers as before. A shorter chain comes
// back unchanged.
inline constexpr std::size_t kChainHead = 8;
inline constexpr std::size_t kChainTail = 8;
Error AbridgedError(const Error& error);

}  // namespace tarvo::flow::types

// Turns the errors of Spot calls into redial requests. Every Spot call hands
// its error here (through the call helper); an Unauthenticated error (the
// robot no longer accepts the token) starts the component's redial function
// on a task of its own, so the call that saw it returns at once. The redial
// function decides whether to act (the component accepts at most one redial
// a minute); other errors are left to the caller.
#pragma once

#include <functional>
#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/spot/common/grpc_call.h"

namespace tarvo::spot {

class RedialClient : public ErrorHandler {
 public:
  // Replaces the redial function; an empty one starts nothing.
  virtual void SetRedialFunc(std::function<void()> redial) = 0;
};

// The redial tasks it starts are waited for when the last reference goes.
std::shared_ptr<RedialClient> NewRedialClient(std::function<void()> redial, logging::Logger log);

// What every sub-client's VerifyCallbacks checks: a redial client and a dial
// function have been given ("nil redialClient", "nil dialFunc").
inline Status VerifySubClientCallbacks(const std::shared_ptr<RedialClient>& redial, bool has_dial) {
  if (redial == nullptr) {
    return Fail("nil redialClient");
  }
  if (!has_dial) {
    return Fail("nil dialFunc");
  }
  return Ok();
}

}  // namespace tarvo::spot

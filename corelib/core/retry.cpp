/*
 * Holds the untemplated half of the retries: marking and unwrapping final failures, formatting
 * waits, and arming the timer with the back-off's next wait.
 */
#include "corelib/core/retry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarvo::core {

const ErrorKind ErrPermanent("permanent failure");

Error Permanent(Error error) { return Error(ErrPermanent, "", std::move(error)); }

std::string WaitText(std::chrono::nanoseconds wait) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

Backoff::Duration RetryTimer::Arm(std::function<void()> fire) {
  const Backoff::Duration wait = backoff_.Next();
  timer_.reset(wait, std::move(fire));
  return wait;
}

namespace detail {

std::optional<Error> PermanentCause(const Error& error) {
  // Kinds are compared by address, and only the outermost one: a mark buried deeper does not
  // count.
  if (error.kind() != &ErrPermanent || error.cause() == nullptr) {
    return std::nullopt;
  }
  return *error.cause();
}

}  // namespace detail

}  // namespace tarvo::core

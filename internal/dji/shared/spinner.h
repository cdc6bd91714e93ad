// Runs a work function on a fixed period until its context ends, and at once
// on request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::dji::shared {

class Spinner {
 public:
  virtual ~Spinner() = default;
  // Calls the work one period after the start and every period after, until
  // ctx ends; then returns Ok. "spinner is already running" while another
  // Start of this spinner runs.
  virtual Status Start(const Context& ctx) = 0;
  // Restarts the period from now when running, then calls the work with ctx
  // in the caller's task (also when not running). The work may then run in
  // two tasks at once.
  virtual void Tick(const Context& ctx) = 0;
};

std::shared_ptr<Spinner> NewSpinner(std::chrono::steady_clock::duration period,
                                    std::function<void(const Context&)> work);

}  // namespace tarvo::dji::shared

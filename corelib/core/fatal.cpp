/*
 * Ends the process through a reporter slot shared by all threads: SetFatalReporter stores into it,
 * and Fatal loads it once.
 */
#include "corelib/core/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarvo::core {
namespace {

constinit std::atomic<FatalReporter> reporter{nullptr};

}  // namespace

void SetFatalReporter(FatalReporter r) noexcept { reporter.store(r, std::memory_order_release); }

void Fatal(std::string_view message) noexcept {
  // Written by length, since a string_view need not be null-terminated.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (FatalReporter r = reporter.load(std::memory_order_acquire)) {
    r(message);
  }
  std::abort();
}

}  // namespace tarvo::core

// The end of the process after a fault.
//
// A fault is a state the program must never reach when it is correct (a
// wiring mistake, an engine that cannot start, a test helper misused); going
// on would only spread the damage. Fatal is the one way such a fault ends the
// process: it writes the message as a line of its own to standard error
// (which no logger's level can hide), hands it to the fatal reporter, and
// aborts, so that a core dump and the crash handlers see the fault.
//
// Errors that a caller can handle are values (Result, Status), never Fatal.
#pragma once

#include <string_view>

namespace tarvo::core {

[[noreturn]] void Fatal(std::string_view message) noexcept;

// Called by Fatal with the message after it reached standard error and
// before the abort. The logging library installs one that writes the message
// as a fatal line on the root logger; without one, standard error is all.
using FatalReporter = void (*)(std::string_view message) noexcept;
void SetFatalReporter(FatalReporter reporter) noexcept;

}  // namespace tarvo::core

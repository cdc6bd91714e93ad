// The panic watcher (`--watcher`): a second process that watches the agent
// and records how it died.
//
// StartPanicWatcher starts this same program again, with the agent's
// arguments followed by "--panic-watcher" and a marker in its environment,
// and sends the agent's standard error through it: the watcher passes every
// byte on, unchanged, to the standard error the agent had, and keeps the
// latest part of it. When the agent dies of a fatal signal or an uncaught
// exception, its crash handlers write a panic record with a stack trace to
// standard error; once the agent has ended, the watcher finds the last such
// record and writes a report of it to "panic-report.log" in the resources
// directory. The next start with the watcher reads that report, removes the
// file, and LogPanicReport logs it once the daemon starts.
//
//   panicwatcher::StartPanicWatcher(log, static_config::getPath("path-res"));
//   ...
//   panicwatcher::LogPanicReport(log);
//
// When the watcher process dies while the agent runs, the agent's standard
// error is restored and the agent ends with exit status 2.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"

namespace tarvo::panicwatcher {

inline constexpr std::string_view kReportFileName = "panic-report.log";
// The argument that the watcher process is started with, after the agent's own.
inline constexpr std::string_view kWatcherArgument = "--panic-watcher";
// The environment variable that makes the program, run again, the watcher;
// its value is the agent's process name, which the watcher takes, so that the
// daemon's instance check counts the watcher as the second agent process.
inline constexpr std::string_view kWatcherMarker = "TARVOAGENT_PANICWATCHER";

// Starts the watcher (in the watcher process itself it never returns), then,
// once per process, takes the report of an earlier run from the directory
// ("." when empty) and removes its file. A watcher that cannot be started
// ends the process with exit status 1.
void StartPanicWatcher(const logging::Logger& log, const std::string& directory);

// Logs the report found at start, if there was one.
void LogPanicReport(const logging::Logger& log);

// The report found at start; nothing when the last run left none.
std::optional<std::string> LastRunPanicReport();

namespace internal {

using TimePoint = std::chrono::system_clock::time_point;

// One panic as the watcher saw it in the agent's standard error.
struct Panic {
  std::string kind;  // "panic"
  std::string message;
  std::string stack;
  bool operator==(const Panic&) const = default;
};

// The record the crash handlers write: "panic: " + message, a blank line,
// "stack trace:" and the frames, one per line.
std::string FormatPanic(std::string_view message, std::string_view stack);

// The last panic record in the text, if any.
std::optional<Panic> FindLastPanic(std::string_view text);

// A report record: "PANIC: Local time:[<system time>], rtime:[<agent time>]\n"
// then the message, the stack and a blank line.
std::string FormatReport(TimePoint local, TimePoint agent, std::string_view message, std::string_view stack);

// The reporter's handlers: writes the report of a panic (watcher process);
// ends the agent when its watcher died.
void panicHandler(const std::string& kind, const std::string& message, const std::string& stack);
[[noreturn]] void deadWatcherHandler(const std::string& error);

// Writes a panic record to standard error when the process dies of a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an uncaught exception,
// then lets it die as it would have.
void InstallCrashHandlers();

}  // namespace internal

}  // namespace tarvo::panicwatcher

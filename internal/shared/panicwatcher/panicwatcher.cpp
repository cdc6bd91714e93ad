/*
 * Runs the program in one of two roles, chosen by an environment marker in StartPanicWatcher. The
 * agent role spawns a copy of itself joined by two pipes, installs its crash handlers and then
 * collects an old report. The watcher role copies its input through until end of file, looks for
 * the last panic record in what it kept and appends a report. Crash handlers and parser depend on
 * the same record format, and both roles take the log and the path from one process-wide state
 * behind a mutex.
 */
#include "internal/shared/panicwatcher/panicwatcher.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/diagnostics/symbols.h"
#include "internal/shared/filehelpers/filehelpers.h"

extern char** environ;

namespace tarvo::panicwatcher {

namespace {

// FatalSignal hands the raw data of this prefix and of the header below to WriteText, which needs
// a terminating zero; both must stay string literals.
constexpr std::string_view kPanicPrefix = "panic: ";
constexpr std::string_view kStackHeader = "\n\nstack trace:\n";
// How much of the agent's standard error the watcher keeps to find the last
// panic in.
constexpr std::size_t kKeptOutput = 1 << 20;
// The descriptor that keeps the watcher's end of its lifeline open.
constexpr int kLifelineFd = 3;
constexpr int kMaxFrames = 64;

struct panicReporter {
  logging::Logger log;
  std::string logFilePath;
  std::once_flag checkPanicReportFileOnce;
};

// Process-wide; never destroyed, since the task that waits for the watcher
// lives as long as the process.
struct State {
  core::Mutex mu;
  std::unique_ptr<panicReporter> reporter TARVO_GUARDED_BY(mu);
  std::optional<std::string> report TARVO_GUARDED_BY(mu);  // found at start
  std::thread watcher_waiter TARVO_GUARDED_BY(mu);
};

State& Global() {
  static State* state = new State();
  return *state;
}

// A logger without a level counts as absent: callers then skip logging or, when the report file
// cannot be opened, write plain text to standard error.
bool Usable(const logging::Logger& log) { return log.level() != logging::Severity::kNoLevel; }

// Copies the logger out under the lock, so that the logging itself happens with the lock released.
// Before a reporter is set, the result is the no-op logger.
logging::Logger ReporterLog() {
  auto& state = Global();
  core::MutexLock lock(state.mu);
  return state.reporter ? state.reporter->log : logging::Nop();
}

std::string ReporterPath() {
  auto& state = Global();
  core::MutexLock lock(state.mu);
  return state.reporter ? state.reporter->logFilePath : std::string();
}

// --- Crash handlers (agent process) ---------------------------------------

void WriteText(const char* text) {
  // write may accept just part of the text, so the loop advances by what was taken. An interrupted
  // call is retried; any other failure gives up silently, as standard error is the last place to
  // report to.
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes the number without allocating (signal handlers).
void WriteNumber(unsigned long long value, unsigned base) {
  // Digits are filled from the end backwards: 11 in base 10 puts a 1 at index 30 and another at
  // 29, and the text starts there. The do loop makes zero print as "0", and the 31 places exceed
  // the 20 digits of the largest 64-bit value in base 10.
  char digits[32];
  int i = sizeof digits - 1;
  digits[i] = '\0';
  do {
    digits[--i] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && i > 0);
  WriteText(&digits[i]);
}

// One line per frame; maps the program's symbol table to name its frames
// and allocates nothing.
void WriteStack() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  const diagnostics::ProgramSymbols program;
  char line[1024];
  for (int i = 0; i < n; ++i) {
    diagnostics::FormatFrame(program, frames[i], line, sizeof line);
    WriteText(line);
    WriteText("\n");
  }
}

std::atomic<bool> crashing{false};

// Writes the record piece by piece with calls that do not allocate, since the heap may be damaged
// or locked at this point. The signal is then raised again; it is blocked while its handler runs,
// so it takes effect on return, and the parent sees a death by that very signal.
void FatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  if (crashing.exchange(true)) {
    ::raise(sig);  // a second fault while reporting: die at once (SA_RESETHAND restored the default)
    return;
  }
  WriteText(kPanicPrefix.data());
  WriteText("fatal signal ");
  WriteNumber(static_cast<unsigned>(sig), 10);
  // The name comes without its prefix, such as SEGV for 11, and is null for a number the library
  // does not know; the number alone is then printed.
  if (const char* name = ::sigabbrev_np(sig)) {
    WriteText(" (SIG");
    WriteText(name);
    WriteText(")");
  }
  // For these two signals si_addr is the memory address whose access failed, so a read through a
  // null pointer ends the line with "at address 0x0".
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
    WriteText(" at address 0x");
    WriteNumber(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  }
  WriteText(kStackHeader.data());
  WriteStack();
  ::raise(sig);
}

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns a buffer from malloc, hence free as the deleter. A name it cannot decode
  // is passed back as it came.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

[[noreturn]] void UncaughtException() {
  std::string message = "terminate called without an active exception";
  // Rethrowing is the way to the exception's text: a std::exception adds what(), another type
  // gives its name alone. Without a current exception, as when a joinable thread is destroyed, the
  // first message stays.
  if (std::exception_ptr current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string type_name = type != nullptr ? Demangle(type->name()) : "unknown";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = "uncaught exception of type " + type_name + ": " + e.what();
    } catch (...) {
      message = "uncaught exception of type " + type_name;
    }
  }
  std::string stack;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  for (const std::string& line : diagnostics::FrameLines(frames, n)) {
    stack.append(line).push_back('\n');
  }
  // Set before the write, so that a fault during it dies by its own signal without a second
  // record.
  crashing = true;
  WriteText(internal::FormatPanic(message, stack).c_str());
  ::signal(SIGABRT, SIG_DFL);  // the exception was the panic: no second record for the abort
  std::abort();
}

// --- The watcher process ---------------------------------------------------

// The process name of the agent, as the process directory shows it.
std::string OwnProcessName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// name: the agent's process name, which the watcher takes over. Started
// through /proc/self/exe, the watcher would otherwise be named "exe", and the
// daemon's instance check, which allows the agent and its watcher, would then
// let a second agent with a watcher run beside the first.
[[noreturn]] void RunWatcher(const std::string& name) {
  if (!name.empty()) {
    (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  }
  // The watcher outlives the agent: it ends when the agent's standard error
  // closes, whatever signal the terminal sends to both.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    ::signal(sig, SIG_IGN);
  }
  std::string kept;
  std::vector<char> buf(64 * 1024);
  while (true) {
    // Zero means that the last writing end of the pipe has closed: the agent's own and that of any
    // process which inherited its standard error. Until then the read blocks.
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    (void)filehelpers::WriteAll(STDERR_FILENO, std::string_view(buf.data(), static_cast<std::size_t>(n)), "stderr");
    kept.append(buf.data(), static_cast<std::size_t>(n));
    // Trimming waits for twice the limit, so the tail is moved about once per MiB of output and
    // not at each read: just over 2097152 bytes are cut to the last 1048576.
    if (kept.size() > 2 * kKeptOutput) {
      kept.erase(0, kept.size() - kKeptOutput);
    }
  }
  // Searched after end of file, when a record that arrived over several reads is whole in kept.
  // Without a record no report is written.
  if (auto panic = internal::FindLastPanic(kept)) {
    internal::panicHandler(panic->kind, panic->message, panic->stack);
  }
  // Ends here without static destructors or exit handlers, so that the copy does not go on into
  // the agent's own start-up.
  std::_Exit(0);
}

std::vector<std::string> OwnArguments() {
  // The kernel ends each argument with a zero byte, so splitting there keeps spaces, newlines and
  // empty arguments intact.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    args.push_back(arg);
  }
  return args;
}

// Starts the watcher on the agent's standard error and a task that notices
// when it dies.
Status StartWatcherProcess(std::vector<std::string> args) {
  // The first pipe carries the agent's standard error to the watcher's standard input. Nothing is
  // written to the second: once the agent closes its copy, the watcher holds the writing end, and
  // its death shows as end of file on the reading end.
  int output[2];
  int lifeline[2];
  // Close-on-exec keeps these descriptors out of the new program; the dup2 actions below pass on
  // the two it needs, as their copies lack the flag. A watcher that inherited output[1] would hold
  // its own input open and miss the agent's end.
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return Fail("failed to create the output pipe: {}", std::strerror(errno));
  }
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    // Saved first, since the closes may overwrite errno.
    const int err = errno;
    ::close(output[0]);
    ::close(output[1]);
    return Fail("failed to create the lifeline pipe: {}", std::strerror(err));
  }
  if (lifeline[1] == kLifelineFd) {  // dup2 onto itself would keep its close-on-exec flag
    const int moved = ::fcntl(lifeline[1], F_DUPFD_CLOEXEC, kLifelineFd + 1);
    ::close(lifeline[1]);
    lifeline[1] = moved;
  }
  auto close_all = [&] {
    for (int fd : {output[0], output[1], lifeline[0], lifeline[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  };

  // The pointers in argv lead into args, and those in envp into env_text, so neither vector may
  // change once its pointers are taken, and both must live until the spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // The marker's value is the name the watcher takes (none when it is empty).
  const std::string marker = std::string(kWatcherMarker) + "=" + OwnProcessName();
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Leaves out an inherited marker, so that the child finds exactly one, appended after the
    // loop.
    if (!std::string_view(*e).starts_with(std::string(kWatcherMarker) + "=")) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back(marker);
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, output[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, lifeline[1], kLifelineFd);
  pid_t pid = 0;
  // The path names the running binary whatever the first argument says. posix_spawn returns its
  // error number directly, hence strerror of the result and not of errno.
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close_all();
    return Fail("failed to start the watcher process: {}", std::strerror(spawned));
  }

  // Standard error is replaced after the spawn, so that the watcher inherits the original one; the
  // other way round it would write into its own input. The closes then leave descriptor 2 as the
  // agent's writing end of the output pipe and the watcher as holder of the lifeline's. A copy of
  // lifeline[1] left open here would hide the watcher's death.
  const int saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(output[1], STDERR_FILENO);
  ::close(output[0]);
  ::close(output[1]);
  ::close(lifeline[1]);
  const int lifeline_end = lifeline[0];

  auto& state = Global();
  core::MutexLock lock(state.mu);
  state.watcher_waiter = std::thread([lifeline_end, saved_stderr, pid] {
    char c;
    while (true) {
      const ssize_t n = ::read(lifeline_end, &c, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;  // the watcher's end closed: it has died
    }
    // Restored before anything is logged, so that later output does not go into a pipe that has
    // lost its reader.
    if (saved_stderr >= 0) {
      ::dup2(saved_stderr, STDERR_FILENO);
    }
    int status = 0;
    pid_t reaped;
    // Collects the status for the log text: a watcher killed with SIGKILL gives "signal: SIGKILL",
    // one that returned 0 gives "exit status 0".
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    std::string error = "watcher process ended";
    if (reaped == pid && WIFEXITED(status)) {
      error = fmt::format("exit status {}", WEXITSTATUS(status));
    } else if (reaped == pid && WIFSIGNALED(status)) {
      const char* name = ::sigabbrev_np(WTERMSIG(status));
      error = fmt::format("signal: {}", name != nullptr ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
    }
    internal::deadWatcherHandler(error);
  });
  return Ok();
}

// Takes the report an earlier run left, and removes its file.
void CheckPanicReportFile(panicReporter& reporter) {
  const std::string& path = reporter.logFilePath;
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as present: opening it
  // fails, which is logged, and the link is removed. When nothing is there, the function ends
  // silently.
  if (::lstat(path.c_str(), &st) != 0) {
    return;
  }
  std::optional<std::string> text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string read;
    Status status = Ok();
    if (fd < 0) {
      status = Fail("open {}: {}", path, std::strerror(errno));
    } else {
      char buf[8192];
      while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          status = Fail("read {}: {}", path, std::strerror(errno));
          break;
        }
        if (n == 0) {
          break;
        }
        read.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    // The text is taken over only after a read up to end of file; a report that failed halfway is
    // dropped as a whole.
    if (status) {
      text = std::move(read);
    } else if (Usable(reporter.log)) {
      reporter.log.error("failed to read panic report file", {{logging::kErrorFieldName, status.error()}});
    }
  }
  if (text) {
    auto& state = Global();
    core::MutexLock lock(state.mu);
    state.report = std::move(text);
  }
  if (Usable(reporter.log)) {
    reporter.log.trace("removing panic report file", {{"path", path}});
  }
  // Removal follows a failed read too, so an unreadable entry does not come up again at the next
  // start. The error_code form reports failure without throwing, and start-up goes on.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && Usable(reporter.log)) {
    reporter.log.error("failed to remove panic report file",
                       {{logging::kErrorFieldName, fmt::format("remove {}: {}", path, ec.message())}});
  }
}

}  // namespace

namespace internal {

std::string FormatPanic(std::string_view message, std::string_view stack) {
  std::string out;
  out.append(kPanicPrefix).append(message).append(kStackHeader).append(stack);
  // The prefix makes out non-empty, so back() is valid. The closing newline lets whatever is
  // written next begin on its own line, which FindLastPanic relies on.
  if (out.back() != '\n') {
    out.push_back('\n');
  }
  return out;
}

std::optional<Panic> FindLastPanic(std::string_view text) {
  // Steps back from the last match until one begins a line. In "panic: a\nlog: panic: b" the match
  // at 14 follows a space and is passed over, and the one at 0 is taken.
  std::size_t at = text.rfind(kPanicPrefix);
  while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') {
    at = text.rfind(kPanicPrefix, at - 1);
  }
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(at + kPanicPrefix.size());
  Panic panic{"panic", "", ""};
  // A message may span lines, so it runs up to the stack header. A record cut off before its
  // header ends at the first newline or, without one, at the end of the text, and has an empty
  // stack.
  if (const std::size_t header = rest.find(kStackHeader); header != std::string_view::npos) {
    panic.message = std::string(rest.substr(0, header));
    std::string_view stack = rest.substr(header + kStackHeader.size());
    // FormatReport adds its own line ends after the stack, so the record's are dropped here.
    while (!stack.empty() && (stack.back() == '\n' || stack.back() == '\r')) {
      stack.remove_suffix(1);
    }
    panic.stack = std::string(stack);
  } else {
    panic.message = std::string(rest.substr(0, rest.find('\n')));
  }
  return panic;
}

std::string FormatReport(TimePoint local, TimePoint agent, std::string_view message, std::string_view stack) {
  return fmt::format("PANIC: Local time:[{}], rtime:[{}]\n{}\n{}\n\n", time::FormatRFC3339Nano(local),
                     time::FormatRFC3339Nano(agent), message, stack);
}

void panicHandler(const std::string& /*kind*/, const std::string& message, const std::string& stack) {
  const logging::Logger log = ReporterLog();
  // Logged before the file is opened, so that a failed open does not lose the panic.
  if (Usable(log)) {
    log.error("panicwatch detected panic", {{"panic", message}, {"stack", stack}});
  }
  const std::string path = ReporterPath();
  // Appended: an earlier report that nobody collected stays whole before it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const std::string error = fmt::format("open {}: {}", path, std::strerror(errno));
    if (Usable(log)) {
      log.error("panicwatch failed to open panic log file", {{logging::kErrorFieldName, error}});
    } else {
      WriteText(fmt::format("panicwatch failed to open panic log file: {}\n", error).c_str());
    }
    return;
  }
  (void)filehelpers::WriteAll(fd, FormatReport(std::chrono::system_clock::now(), time::Now(), message, stack), path);
  ::close(fd);
}

void deadWatcherHandler(const std::string& error) {
  const logging::Logger log = ReporterLog();
  if (Usable(log)) {
    log.error("panicwatch watcher process died", {{logging::kErrorFieldName, error}});
  }
  // Ends the agent from the waiting thread at once, running no destructors under threads that are
  // still at work.
  std::_Exit(2);
}

void InstallCrashHandlers() {
  // backtrace() loads its unwinder on first use; do that now, not in a
  // signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);

  // Its own stack, so that a stack overflow can still be reported.
  static std::vector<char> alternate(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  // The buffer is static because the kernel uses it after this function has returned. sigaltstack
  // sets it for the calling thread alone.
  stack_t ss{};
  ss.ss_sp = alternate.data();
  ss.ss_size = alternate.size();
  (void)::sigaltstack(&ss, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &FatalSignal;
  // SA_SIGINFO supplies the fault address, SA_RESETHAND puts the default action back on entry so
  // that raising the signal again kills, and SA_ONSTACK selects the buffer above.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    (void)::sigaction(sig, &action, nullptr);
  }
  std::set_terminate(&UncaughtException);
}

}  // namespace internal

void StartPanicWatcher(const logging::Logger& log, const std::string& directory) {
  const std::string dir = directory.empty() ? "." : directory;
  panicReporter* reporter = nullptr;
  {
    auto& state = Global();
    core::MutexLock lock(state.mu);
    // Created once, since its once_flag must survive later calls; the log and the path are
    // replaced by each call.
    if (!state.reporter) {
      state.reporter = std::make_unique<panicReporter>();
    }
    state.reporter->log = log;
    state.reporter->logFilePath = dir + "/" + std::string(kReportFileName);
    reporter = state.reporter.get();
  }
  std::vector<std::string> args = OwnArguments();
  // The reporter is filled before this branch because the watcher's panicHandler reads it. A
  // marker with an empty value still yields a non-null pointer and so selects the watcher.
  if (const char* name = std::getenv(std::string(kWatcherMarker).c_str()); name != nullptr) {
    RunWatcher(name);
  }
  args.emplace_back(kWatcherArgument);
  if (auto started = StartWatcherProcess(std::move(args)); !started) {
    if (Usable(log)) {
      log.error("panicwatch failed to start", {{logging::kErrorFieldName, started.error()}});
    }
    std::_Exit(1);
  }
  // Installed once standard error leads to the watcher, so that the records the handlers write
  // reach it.
  internal::InstallCrashHandlers();
  std::call_once(reporter->checkPanicReportFileOnce, [reporter] { CheckPanicReportFile(*reporter); });
}

std::optional<std::string> LastRunPanicReport() {
  auto& state = Global();
  core::MutexLock lock(state.mu);
  return state.report;
}

void LogPanicReport(const logging::Logger& log) {
  // Copied under the lock and logged after its release.
  std::optional<std::string> report;
  {
    auto& state = Global();
    core::MutexLock lock(state.mu);
    report = state.report;
  }
  if (report && Usable(log)) {
    log.error("found panic report from last run", {{"panic-report", *report}});
  }
}

}  // namespace tarvo::panicwatcher

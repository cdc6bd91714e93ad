// Child processes: a program started from an argument vector (never a shell
// line), optionally on a new pseudo-terminal, signalled, waited for and
// reaped exactly once.
//
//   auto child = process::Process::Start({.Argv = {"/usr/bin/env", "bash"}, .Pty = process::WindowSize{24, 80}});
//   (*child)->Signal(SIGHUP);
//   auto status = (*child)->Wait();            // "exit status 0", "signal: hangup"
//
// Each child has one owner thread that forks it, then waits for it and reaps
// it. The thread lives exactly as long as the child, which matters for the
// parent-death signal: the kernel sends it when the *thread* that forked the
// child ends, not only when the agent ends, so forking from a short-lived
// task would kill the child with that task. The child is reached through a
// pidfd, so a signal never lands on another process that reuses the pid
// after the reap, and signals are refused once the child has been reaped.
//
// The program's path, its argument vector and its environment (the agent's
// own, copied) are made before the fork. In the child, between fork and
// exec, only async-signal-safe calls run: the
// signal mask is emptied and every disposition reset to the default, the
// parent-death signal is set (with a check that the parent has not already
// gone), a pseudo-terminal child gets a new session with the slave as its
// controlling terminal and as standard input, output and error, and every
// other descriptor of the agent is closed, so that no socket, cache file or
// pipe of the agent reaches the child.
//
// Destroying a Process whose child still runs kills it (SIGKILL) and waits
// for the reap, so no child outlives its handle and none is left a zombie.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::process {

// A signal or a wait on a child that has already been reaped.
extern const ErrorKind ErrProcessDone;  // "process already finished"
// The program is not found in the search path.
extern const ErrorKind ErrNotFound;     // "executable file not found in $PATH"

// An owned file descriptor, closed when the owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A terminal's size in character cells.
struct WindowSize {
  std::uint16_t Rows = 0;
  std::uint16_t Cols = 0;
};

// Sets the window size of the terminal whose master (or slave) is fd. Only
// the low 16 bits of rows and cols count, as the terminal's fields are 16
// bits wide; the pixel sizes are 0.
Status SetWindowSize(int fd, std::uint64_t rows, std::uint64_t cols);
// The window size of the terminal fd.
Result<WindowSize> GetWindowSize(int fd);

// Where a standard stream of a child without a pseudo-terminal goes.
enum class Stream {
  kNull,     // /dev/null: reads nothing, writes are dropped
  kPipe,     // a pipe whose other end the Process hands out
  kInherit,  // the agent's own
};

struct Options {
  // The program, then its arguments. A program without a slash is looked up
  // in the search path ($PATH, else the default path).
  std::vector<std::string> Argv = {};
  // The working directory; the agent's when empty.
  std::string Dir = {};
  // When set, the child runs in a new session on a new pseudo-terminal of
  // this size: the slave is its controlling terminal and its standard
  // input, output and error, and the Process holds the master.
  std::optional<WindowSize> Pty = {};
  // The standard streams without a pseudo-terminal.
  Stream Stdin = Stream::kNull;
  Stream Stdout = Stream::kNull;
  Stream Stderr = Stream::kNull;
  // Without a pseudo-terminal: the child leads a process group of its own,
  // and a kill on the end of a bound context (BindContext) goes to the whole
  // group, so that commands the child started do not outlive it.
  bool NewProcessGroup = false;
  // Sent to the child when its owner thread (and so the agent) ends; 0 for
  // none.
  int ParentDeathSignal = 9;  // SIGKILL
  // "NAME=value" entries added to the agent's environment; an entry replaces
  // an inherited one of the same name (and a later entry an earlier one).
  std::vector<std::string> Env = {};
};

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // by exit (Code) rather than by a signal (Signal)
  int Code = 0;
  int Signal = 0;

  // The exit code, or -1 when the child ended by a signal.
  int ExitCode() const { return Exited ? Code : -1; }
  bool Success() const { return Exited && Code == 0; }
  // "exit status 3", "signal: hangup".
  std::string String() const;
};

// The error of a child that did not end with status 0: its text is the
// status's String().
extern const ErrorKind ErrExit;
// ErrExit with the status's text, or Ok for status 0.
Status ToStatus(const ExitStatus& status);

// The program's path: file itself when it holds a slash, else the first
// executable file of that name in the search path.
Result<std::string> LookPath(std::string_view file);

class Process {
 public:
  // Starts the child; returns once it has executed the program, or with the
  // failure (an unknown program, a failed exec, no pseudo-terminal).
  static Result<std::unique_ptr<Process>> Start(Options options);

  // Kills a child that still runs, then waits until it has been reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends the signal to the child. ErrProcessDone once it has been reaped.
  Status Signal(int signal);
  // Kills the child (its group, for a child with a process group of its
  // own) when ctx ends. One binding at a time; a new one replaces the last.
  void BindContext(const Context& ctx);

  // Blocks until the child has ended and has been reaped.
  ExitStatus Wait();
  // The same, or ctx's error when ctx ends first (the child is untouched).
  Result<ExitStatus> Wait(const Context& ctx);
  // The status once reaped.
  std::optional<ExitStatus> Exited() const;

  // The pseudo-terminal's master, handed over once (invalid afterwards and
  // for a child without a pseudo-terminal).
  Fd TakeMaster();
  // The agent's ends of the pipes, handed over once.
  Fd TakeStdin();
  Fd TakeStdout();
  Fd TakeStderr();

 private:
  Process() = default;
  void Own(std::shared_ptr<struct Launch> launch);
  Status SignalLocked(int signal, bool group) TARVO_REQUIRES(mu_);

  pid_t pid_ = -1;
  bool group_ = false;
  Fd pidfd_;
  Fd master_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;

  mutable core::Mutex mu_;
  std::condition_variable_any reaped_cv_;
  std::optional<ExitStatus> status_ TARVO_GUARDED_BY(mu_);  // set by the owner thread once reaped

  std::jthread owner_;
  CancelCallback binding_;  // last: unregistered before the rest goes
};

}  // namespace tarvo::process

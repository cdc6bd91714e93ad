#include "internal/shared/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "corelib/strings/strings.h"

extern char** environ;

namespace tarvo::process {

const ErrorKind ErrProcessDone("process already finished");
const ErrorKind ErrNotFound("executable file not found in $PATH");
const ErrorKind ErrExit("exit status");

namespace {

constexpr int kPidfdWait = 3;  // P_PIDFD of waitid(2)

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Error Errno(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, ::strerror(err))); }

// A descriptor of the child's side, moved above the standard streams so that
// the child's dup2 onto 0, 1 and 2 never overwrites one it still needs.
Result<Fd> AboveStandardStreams(Fd fd) {
  if (fd.get() > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return Fail(Errno("failed to move a descriptor", errno));
  }
  return Fd(moved);
}

struct PipePair {
  Fd read;
  Fd write;
};

Result<PipePair> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Errno("failed to make a pipe", errno));
  }
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

struct Terminal {
  Fd master;
  Fd slave;
};

// A pseudo-terminal pair of the size, both ends close-on-exec from the
// start (no other child started meanwhile inherits them) and the slave
// opened without becoming the agent's controlling terminal.
Result<Terminal> OpenTerminal(WindowSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) {
    return Fail(Errno("failed to open a pseudo-terminal", errno));
  }
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return Fail(Errno("failed to unlock the pseudo-terminal", errno));
  }
  char name[128];
  if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return Fail(Errno("failed to name the pseudo-terminal", rc));
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) {
    return Fail(Errno("failed to open the pseudo-terminal's slave", errno));
  }
  if (auto set = SetWindowSize(master.get(), size.Rows, size.Cols); !set) {
    return Fail(set.error());
  }
  return Terminal{std::move(master), std::move(slave)};
}

// What the child needs, all prepared before the fork so that the child
// allocates nothing.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  // The agent's environment as it was when the child was planned: the
  // child never reads the process's live table, which another thread may
  // be changing while the fork happens.
  std::vector<std::string> envp_text;
  std::vector<char*> envp;
  std::string dir;
  int fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2
  int error_write = -1;       // close-on-exec: the exec's failure, as an errno
  bool session = false;       // setsid and the slave as controlling terminal
  bool group = false;         // setpgid(0, 0)
  int death_signal = 0;
  pid_t parent = 0;
};

// The child between vfork and exec: async-signal-safe calls only, and no
// write to memory it shares with the agent (locals of its own stack frames
// and errno aside). It starts with every signal blocked.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  auto fail = [&](int err) {
    // A short write of four bytes to a pipe does not happen.
    [[maybe_unused]] const auto n = ::write(plan.error_write, &err, sizeof err);
    ::_exit(127);
  };
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for the reserved real-time signals
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) {
      fail(errno);
    }
    // The owner may have ended between the fork and the prctl: the signal
    // would then never come.
    if (::getppid() != plan.parent) {
      ::_exit(127);
    }
  }
  if (plan.session) {
    if (::setsid() < 0 || ::ioctl(plan.fds[0], TIOCSCTTY, 0) != 0) {
      fail(errno);
    }
  } else if (plan.group && ::setpgid(0, 0) != 0) {
    fail(errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.fds[target] >= 0 && ::dup2(plan.fds[target], target) < 0) {
      fail(errno);
    }
  }
  // The error pipe moves to 3 (still close-on-exec); every other descriptor
  // of the agent is closed.
  int error_fd = plan.error_write;
  if (error_fd != 3) {
    if (::dup3(error_fd, 3, O_CLOEXEC) < 0) {
      fail(errno);
    }
    error_fd = 3;
  }
  ::close_range(4, ~0U, 0);
  auto fail_on = [&](int err) {
    [[maybe_unused]] const auto n = ::write(error_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) {
    fail_on(errno);
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  fail_on(errno);
  ::_exit(127);
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Status SetWindowSize(int fd, std::uint64_t rows, std::uint64_t cols) {
  struct winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows & 0xFFFFU);
  ws.ws_col = static_cast<unsigned short>(cols & 0xFFFFU);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) {
    return Fail(Errno("failed to set the terminal size", errno));
  }
  return Ok();
}

Result<WindowSize> GetWindowSize(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    return Fail(Errno("failed to read the terminal size", errno));
  }
  return WindowSize{.Rows = ws.ws_row, .Cols = ws.ws_col};
}

std::string ExitStatus::String() const {
  if (Exited) {
    return fmt::format("exit status {}", Code);
  }
  const char* description = ::sigdescr_np(Signal);
  std::string text = description != nullptr ? description : fmt::format("signal {}", Signal);
  if (!text.empty()) {
    text[0] = strings::ToLower(text[0]);
  }
  return "signal: " + text;
}

Status ToStatus(const ExitStatus& status) {
  if (status.Success()) {
    return Ok();
  }
  return Fail(Error(ErrExit, status.String()));
}

Result<std::string> LookPath(std::string_view file) {
  if (file.empty()) {
    return Fail(Error(ErrNotFound, "exec: no command"));
  }
  if (file.find('/') != std::string_view::npos) {
    return std::string(file);
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) {
      dir = "./";
    } else {
      dir += '/';
    }
    std::string candidate = dir;
    candidate += file;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    path.remove_prefix(colon + 1);
  }
  return Fail(Error(ErrNotFound, fmt::format("exec: \"{}\": executable file not found in $PATH", file)));
}

Result<std::unique_ptr<Process>> Process::Start(Options options) {
  if (options.Argv.empty()) {
    return Fail(Error(ErrNotFound, "exec: no command"));
  }
  auto path = LookPath(options.Argv.front());
  if (!path) {
    return Fail(path.error());
  }
  auto plan = std::make_shared<ChildPlan>();
  plan->path = *path;
  plan->argv_text = std::move(options.Argv);
  for (auto& arg : plan->argv_text) {
    plan->argv.push_back(arg.data());
  }
  plan->argv.push_back(nullptr);
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](std::string_view entry) {
    const auto name = name_of(entry);
    return std::any_of(options.Env.begin(), options.Env.end(),
                       [&](const std::string& extra) { return name_of(extra) == name; });
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(*entry)) {
      plan->envp_text.emplace_back(*entry);
    }
  }
  for (std::size_t i = 0; i < options.Env.size(); ++i) {
    const auto name = name_of(options.Env[i]);
    const bool later = std::any_of(options.Env.begin() + static_cast<std::ptrdiff_t>(i) + 1, options.Env.end(),
                                   [&](const std::string& extra) { return name_of(extra) == name; });
    if (!later) {
      plan->envp_text.push_back(options.Env[i]);
    }
  }
  for (auto& entry : plan->envp_text) {
    plan->envp.push_back(entry.data());
  }
  plan->envp.push_back(nullptr);
  plan->dir = options.Dir;
  plan->death_signal = options.ParentDeathSignal;
  plan->parent = ::getpid();

  std::unique_ptr<Process> self(new Process());
  std::vector<Fd> child_side;  // closed in the agent once the child has them
  auto give = [&](Fd fd, int target) -> Status {
    auto moved = AboveStandardStreams(std::move(fd));
    if (!moved) {
      return Fail(moved.error());
    }
    plan->fds[target] = moved->get();
    child_side.push_back(std::move(*moved));
    return Ok();
  };
  if (options.Pty) {
    auto terminal = OpenTerminal(*options.Pty);
    if (!terminal) {
      return Fail(terminal.error());
    }
    auto slave = AboveStandardStreams(std::move(terminal->slave));
    if (!slave) {
      return Fail(slave.error());
    }
    for (int target = 0; target < 3; ++target) {
      plan->fds[target] = slave->get();
    }
    child_side.push_back(std::move(*slave));
    self->master_ = std::move(terminal->master);
    plan->session = true;
  } else {
    Fd* mine[3] = {&self->stdin_, &self->stdout_, &self->stderr_};
    const Stream streams[3] = {options.Stdin, options.Stdout, options.Stderr};
    for (int target = 0; target < 3; ++target) {
      if (streams[target] == Stream::kInherit) {
        continue;
      }
      Status given = Ok();
      if (streams[target] == Stream::kNull) {
        Fd null(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null.valid()) {
          return Fail(Errno("failed to open /dev/null", errno));
        }
        given = give(std::move(null), target);
      } else {
        auto pipe = MakePipe();
        if (!pipe) {
          return Fail(pipe.error());
        }
        *mine[target] = std::move(target == 0 ? pipe->write : pipe->read);
        given = give(std::move(target == 0 ? pipe->read : pipe->write), target);
      }
      if (!given) {
        return Fail(given.error());
      }
    }
    plan->group = options.NewProcessGroup;
    self->group_ = options.NewProcessGroup;
  }
  auto errors = MakePipe();
  if (!errors) {
    return Fail(errors.error());
  }
  auto error_write = AboveStandardStreams(std::move(errors->write));
  if (!error_write) {
    return Fail(error_write.error());
  }
  plan->error_write = error_write->get();

  // The owner thread forks, hands back the pid (or the fork's failure) and
  // then waits for the child and reaps it.
  std::promise<Result<std::pair<pid_t, int>>> forked;
  auto forked_result = forked.get_future();
  Process* owner = self.get();
  auto own = [owner, plan, promise = std::move(forked)]() mutable {
    // vfork: the child borrows this process's memory until it execs, where
    // fork would copy the page tables of the whole agent and leave every
    // page it writes next to fault once more (with a shootdown on every core
    // running one of its threads). The child runs only RunChild, which
    // writes no memory of ours; this thread waits until it has exec'd.
    // Every signal is blocked across it, so that no handler of the agent
    // runs in the child before RunChild has reset them.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::vfork();
    if (pid == 0) {
      RunChild(*plan);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
      promise.set_value(Fail(Errno("failed to fork", fork_errno)));
      return;
    }
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      // Cannot happen for an unreaped child of ours; reap it the old way.
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      promise.set_value(Fail(Errno("failed to open a pidfd", errno)));
      return;
    }
    promise.set_value(std::pair{pid, pidfd});
    siginfo_t info{};
    // Wait for the end without reaping, then reap under the lock: while the
    // lock is held and no status is recorded, the pid (and the group it
    // leads) cannot be anybody else's.
    while (::waitid(static_cast<idtype_t>(kPidfdWait), static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    core::MutexLock lock(owner->mu_);
    info = {};
    while (::waitid(static_cast<idtype_t>(kPidfdWait), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
      status.Exited = true;
      status.Code = info.si_status;
    } else {
      status.Signal = info.si_status;
    }
    owner->status_ = status;
    owner->reaped_cv_.notify_all();
  };
  // A thread the system refuses (a limit on threads or memory) fails the
  // start; nothing was forked.
  try {
    self->owner_ = std::jthread(std::move(own));
  } catch (const std::system_error& refused) {
    return Fail(Errno("failed to start the thread that forks", refused.code().value()));
  }
  auto started = forked_result.get();
  child_side.clear();
  error_write->reset();
  if (!started) {
    self->owner_.join();
    return Fail(started.error());
  }
  self->pid_ = started->first;
  self->pidfd_.reset(started->second);
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(errors->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    self->Wait();  // the child has exited with 127
    return Fail(Errno(fmt::format("failed to start {}", plan->path), child_errno));
  }
  return self;
}

Process::~Process() {
  binding_.reset();
  {
    core::MutexLock lock(mu_);
    if (!status_ && pidfd_.valid()) {
      (void)SignalLocked(SIGKILL, group_);
    }
  }
  if (owner_.joinable()) {
    owner_.join();
  }
}

Status Process::SignalLocked(int signal, bool group) {
  if (status_ || !pidfd_.valid()) {
    return Fail(ErrProcessDone);
  }
  if (group) {
    // The unreaped leader holds the group's id, so it is still this group.
    if (::kill(-pid_, signal) == 0) {
      return Ok();
    }
  }
  if (PidfdSendSignal(pidfd_.get(), signal) != 0) {
    return Fail(Errno("failed to signal the process", errno));
  }
  return Ok();
}

Status Process::Signal(int signal) {
  core::MutexLock lock(mu_);
  return SignalLocked(signal, false);
}

void Process::BindContext(const Context& ctx) {
  binding_.reset();
  binding_ = ctx.on_cancel([this] {
    core::MutexLock lock(mu_);
    (void)SignalLocked(SIGKILL, group_);
  });
}

ExitStatus Process::Wait() {
  core::UniqueLock lock(mu_);
  lock.Wait(reaped_cv_, [&]() TARVO_REQUIRES(mu_) { return status_.has_value(); });
  return *status_;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  core::UniqueLock lock(mu_);
  if (!lock.Wait(reaped_cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return status_.has_value(); })) {
    return Fail(ctx.status().error());
  }
  return *status_;
}

std::optional<ExitStatus> Process::Exited() const {
  core::MutexLock lock(mu_);
  return status_;
}

Fd Process::TakeMaster() { return std::move(master_); }
Fd Process::TakeStdin() { return std::move(stdin_); }
Fd Process::TakeStdout() { return std::move(stdout_); }
Fd Process::TakeStderr() { return std::move(stderr_); }

}  // namespace tarvo::process

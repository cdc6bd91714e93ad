#include "internal/components/int/gstreamer/executor/executor.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::gstreamer::executor {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a process has to exit after SIGINT, and its output to drain
// after it exited.
constexpr auto kGrace = 5s;
constexpr int kPollMillis = 100;

// One process with its output copiers and its stop watcher. Destroying it
// waits for all three, killing a process that still runs.
class Run {
 public:
  explicit Run(std::unique_ptr<process::Process> proc) : proc_(std::move(proc)) {}
  ~Run() {
    // A process still running here (the ended context's SIGINT ignored and
    // the grace not over) is killed by the Process itself.
    watcher_.reset();
    out_.reset();
    err_.reset();
    proc_.reset();
  }

  // Each start fails with the system's refusal of the thread.
  Status StartCopying(process::Fd fd, gst_logging::IOWriterPtr writer, std::optional<Task>& slot) {
    slot.emplace(Context::Background(), "gst-copy",
                 [this, fd = std::make_shared<process::Fd>(std::move(fd)), writer = std::move(writer)](const Context&) {
                   Copy(*fd, *writer);
                 });
    return slot->status();
  }
  Status StartCopyingOut(process::Fd fd, gst_logging::IOWriterPtr writer) {
    return StartCopying(std::move(fd), std::move(writer), out_);
  }
  Status StartCopyingErr(process::Fd fd, gst_logging::IOWriterPtr writer) {
    return StartCopying(std::move(fd), std::move(writer), err_);
  }

  // Signals the process when ctx ends: SIGINT, then SIGKILL after the grace.
  Status Watch(const Context& ctx) {
    watcher_.emplace(Context::Background(), "gst-watch", [this, ctx](const Context&) {
      if (proc_->Wait(ctx)) {
        return;  // ended by itself
      }
      (void)proc_->Signal(SIGINT);  // a process already gone is the same as one that stops
      auto [grace, cancel] = WithTimeout(Context::Background(), kGrace);
      const bool exited = proc_->Wait(grace).has_value();
      cancel();
      if (!exited) {
        (void)proc_->Signal(SIGKILL);
      }
    });
    return watcher_->status();
  }

  void Kill() { (void)proc_->Signal(SIGKILL); }

  // Waits for the process to end, then for its output (at most the grace).
  process::ExitStatus Wait() {
    auto status = proc_->Wait();
    {
      core::MutexLock lock(mu_);
      exited_at_ = Clock::now();
    }
    for (auto* task : {&out_, &err_, &watcher_}) {
      if (*task) {
        (*task)->wait();
      }
    }
    return status;
  }

 private:
  bool DrainOver() {
    core::MutexLock lock(mu_);
    return exited_at_ && Clock::now() - *exited_at_ >= kGrace;
  }

  void Copy(const process::Fd& fd, gst_logging::IOWriter& writer) {
    std::string buffer(64 * 1024, '\0');
    while (!DrainOver()) {
      pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, kPollMillis);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        return;
      }
      if (ready == 0) {
        continue;
      }
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return;  // the end of the stream, or a broken pipe
      }
      writer.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }

  std::unique_ptr<process::Process> proc_;
  core::Mutex mu_;
  std::optional<Clock::time_point> exited_at_ TARVO_GUARDED_BY(mu_);
  std::optional<Task> out_;
  std::optional<Task> err_;
  std::optional<Task> watcher_;
};

// Keeps the runs whose caller stopped waiting (a failed running
// notification) until their process has ended, and reaps them. At the
// agent's exit the processes still running are killed.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }
  void Adopt(std::shared_ptr<Run> run) {
    core::UniqueLock lock(mu_);
    // Started with the first run it adopts, or again after the system
    // refused its thread; without one the run is killed and reaped here.
    if (!task_ || !task_->status()) {
      task_.emplace(Context::Background(), "gst-reaper", [this](const Context&) { Reap(); });
    }
    if (!task_->status()) {
      lock.Unlock();
      run->Kill();
      (void)run->Wait();
      return;
    }
    pending_.push_back(run);
    lock.Unlock();
    (void)runs_.send(Context::Background(), std::move(run));
  }
  ~Reaper() {
    {
      core::MutexLock lock(mu_);
      for (const auto& run : pending_) {
        run->Kill();
      }
    }
    runs_.close();
    task_.reset();
  }

 private:
  Reaper() = default;
  void Reap() {
    while (auto run = runs_.receive(Context::Background())) {
      (*run)->Wait();
      core::MutexLock lock(mu_);
      std::erase(pending_, *run);
    }
  }
  core::Mutex mu_;
  std::vector<std::shared_ptr<Run>> pending_ TARVO_GUARDED_BY(mu_);
  core::Channel<std::shared_ptr<Run>> runs_{core::Channel<std::shared_ptr<Run>>::kUnbounded};
  // Made under mu_ by Adopt; reset by the destructor without it, since the
  // task takes mu_ itself (no Adopt runs by then: the reaper lives until exit).
  std::optional<Task> task_;
};

}  // namespace

std::string FormatValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double v = value.get<double>();
      if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e21) {
        return fmt::format("{:.0f}", v);
      }
      if (std::isnan(v)) {
        return "NaN";
      }
      if (std::isinf(v)) {
        return v > 0 ? "+Inf" : "-Inf";
      }
      const double magnitude = std::fabs(v);
      if (magnitude >= 1e21 || magnitude < 1e-4) {
        // The shortest digits that read back as v, in exponent form with a
        // signed exponent of at least two digits.
        std::string text = fmt::format("{:e}", v);
        for (int precision = 0; precision <= 17; ++precision) {
          text = fmt::format("{:.{}e}", v, precision);
          if (std::strtod(text.c_str(), nullptr) == v) {
            break;
          }
        }
        return text;
      }
      return fmt::format("{}", v);
    }
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      return value.dump();
  }
}

Status Execute(const Context& ctx, const std::vector<std::string>& tokens, const EnvVariables& env,
               RunningFunc running, EndedFunc ended, const gst_logging::IOWriterPtr& out,
               const gst_logging::IOWriterPtr& err) {
  if (tokens.empty()) {
    return Fail("error starting gstreamer pipeline: empty command");
  }
  const std::string path = process::LookPath(tokens.front()).value_or(tokens.front());
  std::vector<std::string> extra;
  extra.reserve(env.size());
  for (const auto& [name, value] : env) {
    extra.push_back(name + "=" + FormatValue(value));
  }
  auto started = process::Process::Start({.Argv = tokens,
                                          .Stdin = process::Stream::kNull,
                                          .Stdout = process::Stream::kPipe,
                                          .Stderr = process::Stream::kPipe,
                                          .ParentDeathSignal = SIGTERM,
                                          .Env = std::move(extra)});
  if (!started) {
    return Fail(started.error(), "error starting gstreamer pipeline: {}", path);
  }
  auto out_fd = (*started)->TakeStdout();
  auto err_fd = (*started)->TakeStderr();
  auto run = std::make_shared<Run>(std::move(*started));
  Status watched = run->StartCopyingOut(std::move(out_fd), out);
  if (watched) {
    watched = run->StartCopyingErr(std::move(err_fd), err);
  }
  if (watched) {
    watched = run->Watch(ctx);
  }
  if (!watched) {
    // A pipeline nobody reads or stops does not run.
    run->Kill();
    (void)run->Wait();
    return Fail(watched.error(), "error starting gstreamer pipeline: {}", path);
  }

  if (running) {
    if (auto notified = running(path); !notified) {
      Reaper::Get().Adopt(std::move(run));
      return Fail(notified.error().wrap("error notifying running state"));
    }
  }
  const auto status = run->Wait();
  run.reset();
  if (ended) {
    if (auto notified = ended(); !notified) {
      return Fail(notified.error().wrap("error notifying ended state"));
    }
  }
  if (status.Success() || (!status.Exited && status.Signal == SIGINT)) {
    return Ok();
  }
  return process::ToStatus(status);
}

}  // namespace tarvo::kinds::gstreamer::executor

// The frame both relay streams share: a callback-API bidirectional stream
// whose one main loop (a task of the service's group, for the life of the
// call) takes events from one inbox: each message read (the next read starts
// only once the loop has taken the last), the heartbeat and watchdog timers,
// and the items other streams hand over. Writes are bounded through the
// call's own completion: the loop waits at most the write limit for it.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

namespace tarvo::placemat::service_gateway {

inline constexpr std::chrono::milliseconds kWriteLimit{500};
inline constexpr std::chrono::seconds kHeartbeatPeriod{2};
inline constexpr std::chrono::seconds kWatchdogLimit{5};

// One item handed from another task to a stream's loop: taken only while
// the loop takes it within the giver's limit; once the giver has given up
// the loop drops it.
template <class T>
struct Handoff {
  explicit Handoff(T v) : item(std::move(v)) {}
  T item;
  std::atomic<int> state{0};  // 0 offered, 1 taken, 2 withdrawn
  Channel<bool> taken{1};

  // The loop's side: true when the item is the loop's to handle.
  bool Take() {
    int offered = 0;
    if (!state.compare_exchange_strong(offered, 1)) {
      return false;
    }
    (void)taken.try_send(true);
    return true;
  }
  // The giver's side, after posting: waits at most limit for the loop.
  bool Await(std::chrono::milliseconds limit) {
    auto [bounded, cancel] = WithTimeout(Context::Background(), limit);
    const bool got = taken.receive(bounded).has_value();
    cancel();
    if (got) {
      return true;
    }
    int offered = 0;
    if (state.compare_exchange_strong(offered, 2)) {
      return false;
    }
    return taken.receive().has_value();
  }
};

enum class WriteOutcome { kWritten, kFailed, kTimedOut };

template <class In, class Out, class Extra>
class StreamLoop : public grpc::ServerBidiReactor<In, Out> {
 public:
  struct Read {
    std::optional<In> message;  // none: the read side ended
  };
  struct Heartbeat {
    std::uint64_t generation;
  };
  struct Watchdog {
    std::uint64_t generation;
  };
  using Event = std::variant<Read, Heartbeat, Watchdog, Extra>;
  using Reactor = grpc::ServerBidiReactor<In, Out>;

  explicit StreamLoop(Context ctx) {
    auto [stream, cancel] = WithCancel(ctx);
    ctx_ = std::move(stream);
    cancel_ = std::move(cancel);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      (void)inbox_->send(Read{std::move(in_)});
    } else {
      (void)inbox_->send(Read{std::nullopt});
    }
  }
  void OnWriteDone(bool ok) override { (void)written_.send(ok); }
  void OnCancel() override { cancel_(); }
  void OnDone() override { delete this; }

 protected:
  // Posts an event for the loop; never waits.
  void Post(Event event) { (void)inbox_->send(std::move(event)); }
  std::optional<Event> Next() { return inbox_->receive(ctx_); }
  // For givers that may outlive the stream: posts fail once it has ended.
  const std::shared_ptr<Channel<Event>>& inbox() const { return inbox_; }
  void ReadNext() { this->StartRead(&in_); }

  WriteOutcome Write(Out message) {
    out_ = std::move(message);
    this->StartWrite(&out_);
    auto [bounded, cancel] = WithTimeout(Context::Background(), kWriteLimit);
    std::optional<bool> done = written_.receive(bounded);
    cancel();
    if (!done) {
      return WriteOutcome::kTimedOut;
    }
    return *done ? WriteOutcome::kWritten : WriteOutcome::kFailed;
  }

  void RestartHeartbeat() {
    const std::uint64_t generation = ++heartbeatGeneration_;
    heartbeat_.reset(kHeartbeatPeriod, [this, generation] { Post(Heartbeat{generation}); });
  }
  void RestartWatchdog() {
    const std::uint64_t generation = ++watchdogGeneration_;
    watchdog_.reset(kWatchdogLimit, [this, generation] { Post(Watchdog{generation}); });
  }
  bool Current(const Heartbeat& tick) const { return tick.generation == heartbeatGeneration_; }

  // Writes the heartbeat of a current tick and arms the next one; the
  // stream's end when the write fails or times out.
  std::optional<grpc::Status> SendHeartbeat(const Heartbeat& tick, const logging::Logger& log) {
    if (!Current(tick)) {
      return std::nullopt;
    }
    Out heartbeat;
    heartbeat.mutable_heartbeat();
    switch (Write(std::move(heartbeat))) {
      case WriteOutcome::kWritten:
        RestartHeartbeat();
        return std::nullopt;
      case WriteOutcome::kFailed:
        log.warn("failed to send heartbeat", {{"error", "EOF"}});
        return grpc::Status(grpc::StatusCode::ABORTED, "failed to send heartbeat: EOF");
      case WriteOutcome::kTimedOut:
        break;
    }
    log.warn("timed out sending heartbeat");
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending heartbeat");
  }
  bool Current(const Watchdog& tick) const { return tick.generation == watchdogGeneration_; }

  // The loop's last act: no member is touched after it.
  void End(grpc::Status status) {
    heartbeat_.stop();
    watchdog_.stop();
    inbox_->close_discarding();
    cancel_();
    this->Finish(std::move(status));
  }

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Channel<Event>> inbox_ = std::make_shared<Channel<Event>>();
  Channel<bool> written_;
  In in_;
  Out out_;
  std::uint64_t heartbeatGeneration_ = 0;
  std::uint64_t watchdogGeneration_ = 0;
  // Last, so that they stop before the channels their callbacks post to go.
  core::Timer heartbeat_;
  core::Timer watchdog_;
};

// The reactor of a call: a new Stream(ctx, args...) whose Run loop is a task
// of loops, or, for a refused call, a reactor that finishes it at once.
template <class Stream, class... Args>
typename Stream::Reactor* StartStream(TaskGroup& loops, std::expected<Context, grpc::Status> admitted,
                                      std::string_view name, const Args&... args) {
  class Refused final : public Stream::Reactor {
   public:
    explicit Refused(grpc::Status status) { this->Finish(std::move(status)); }
    void OnDone() override { delete this; }
  };
  loops.reap();
  if (!admitted) {
    return new Refused(std::move(admitted.error()));
  }
  auto* stream = new Stream(std::move(*admitted), args...);
  if (auto started = loops.spawn(name, [stream](const Context&) { stream->Run(); }); !started) {
    stream->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, started.error().what()));
  }
  return stream;
}

}  // namespace tarvo::placemat::service_gateway

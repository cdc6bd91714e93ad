// What the control and command relays' calls share: each call is one task of
// its service's group for its whole life, reads and writes are the callback
// API's own completions awaited on that task, and a stream whose reads need
// a task of their own (a robot's acknowledgements, a receiver's responses)
// keeps that task until the call has ended.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::gateway {

// The first value of a metadata key of the call (gRPC keys are lower case).
inline std::optional<std::string> FirstMetadata(const grpc::ServerContextBase& call, std::string_view key) {
  auto range = call.client_metadata().equal_range(grpc::string_ref(key.data(), key.size()));
  if (range.first == range.second) {
    return std::nullopt;
  }
  return std::string(range.first->second.data(), range.first->second.size());
}

// A call's context: its base, ended also by the call's cancellation.
struct CallContext {
  explicit CallContext(const Context& base) {
    auto [c, stop] = WithCancel(base);
    ctx = std::move(c);
    cancel = std::move(stop);
  }
  Context ctx;
  CancelFunc cancel;
};

// A write through the call's own completion; the completion comes also when
// the call is cancelled, so the wait ends with the call.
template <class Reactor, class Message>
class CallWriter {
 public:
  bool Write(Reactor& reactor, Message message) {
    out_ = std::move(message);
    reactor.StartWrite(&out_);
    return written_.receive().value_or(false);
  }
  void Done(bool ok) { (void)written_.send(ok); }

 private:
  Message out_;
  core::Channel<bool> written_;
};

// A call whose steps all run on its one task: the status Serve returns ends it.
template <class Reactor>
class TaskCall : public Reactor {
 public:
  explicit TaskCall(const Context& base) : cc_(base) {}

  void OnCancel() override { cc_.cancel(); }
  void OnDone() override { delete this; }

  // The call task's whole run; no member is touched after the Finish.
  void Run() {
    grpc::Status status = Serve();
    cc_.cancel();
    this->Finish(std::move(status));
  }

 protected:
  virtual grpc::Status Serve() = 0;
  const Context& ctx() const { return cc_.ctx; }

 private:
  CallContext cc_;
};

// A bidirectional stream whose reads run on a task of their own beside the
// call's task. The call's task ends it with End, which returns once gRPC is
// done with the call and the reader has ended; then it deletes the stream.
template <class In, class Out>
class ReadingStream : public grpc::ServerBidiReactor<In, Out> {
 public:
  explicit ReadingStream(const Context& base) : cc_(base) {}

  void OnReadDone(bool ok) override { (void)readDone_.send(ok); }
  void OnWriteDone(bool ok) override { writer_.Done(ok); }
  void OnCancel() override {
    cancelled_.store(true);
    cc_.cancel();
  }
  void OnDone() override {
    // The call's task may delete the stream as soon as the send lands: the
    // channel is held here until the send has returned.
    std::shared_ptr<core::Channel<bool>> done = done_;
    (void)done->send(true);
  }

 protected:
  const Context& ctx() const { return cc_.ctx; }
  void Cancel() { cc_.cancel(); }
  // Whether gRPC cancelled the call (the client, its deadline or the
  // server's shutdown). The reader asks this rather than the call's server
  // context, which is gone once the call is done.
  bool Cancelled() const { return cancelled_.load(); }
  bool Write(Out message) { return writer_.Write(*this, std::move(message)); }

  // Starts fn as the reader task; false when it could not start.
  template <class Fn>
  bool StartReader(TaskGroup& group, std::string_view name, Fn fn) {
    auto started = group.spawn(name, [this, fn = std::move(fn), ended = readerEnded_](const Context&) {
      fn();
      Cancel();
      // The last act: the stream may be gone once the send lands.
      (void)ended->send(true);
    });
    readerStarted_ = started.has_value();
    return readerStarted_;
  }
  // The reader's next message; none once the read side or the call has ended.
  std::optional<In> Read() {
    {
      core::MutexLock lock(mu_);
      if (!reading_) {
        return std::nullopt;
      }
      this->StartRead(&in_);
    }
    if (!readDone_.receive().value_or(false)) {
      return std::nullopt;
    }
    return std::move(in_);
  }

  // The call task's last act: no member is touched after it.
  void End(grpc::Status status) {
    {
      core::MutexLock lock(mu_);
      reading_ = false;
    }
    cc_.cancel();
    this->Finish(std::move(status));
    (void)done_->receive();
    if (readerStarted_) {
      (void)readerEnded_->receive();
    }
    delete this;
  }

 private:
  CallContext cc_;
  CallWriter<ReadingStream, Out> writer_;
  core::Mutex mu_;
  bool reading_ TARVO_GUARDED_BY(mu_) = true;
  bool readerStarted_ = false;
  std::atomic<bool> cancelled_{false};
  In in_;
  core::Channel<bool> readDone_;
  std::shared_ptr<core::Channel<bool>> readerEnded_ = std::make_shared<core::Channel<bool>>();
  std::shared_ptr<core::Channel<bool>> done_ = std::make_shared<core::Channel<bool>>();
};

// The reactor of a call: a new Call(args...) whose Run is a task of group.
template <class Reactor, class Call>
Reactor* SpawnCall(TaskGroup& group, std::string_view name, Call* call) {
  group.reap();
  if (auto started = group.spawn(name, [call](const Context&) { call->Run(); }); !started) {
    call->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, started.error().what()));
  }
  return call;
}

// The same for an admitted call (make(ctx) builds it on the admitted
// context); a refused one gets a reactor that finishes it at once.
template <class Reactor, class Make>
Reactor* SpawnCall(TaskGroup& group, std::string_view name, std::expected<Context, grpc::Status> admitted, Make make) {
  class Refused final : public Reactor {
   public:
    explicit Refused(grpc::Status status) { this->Finish(std::move(status)); }
    void OnDone() override { delete this; }
  };
  if (!admitted) {
    return new Refused(std::move(admitted.error()));
  }
  return SpawnCall<Reactor>(group, name, make(*admitted));
}

}  // namespace tarvo::gateway

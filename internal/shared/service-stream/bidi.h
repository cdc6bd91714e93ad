// One open bidirectional stream to the platform, as the command, control and
// service receivers and the service sender hold it: opened once the connection is usable, read by one
// reader task, written by the sending task itself, every send serialised and
// bounded in time (on real time: a wait on the transport).
//
//   auto [ctx, cancel] = service_stream::StreamContext(working, callsign, project, subsystem);
//   auto session = std::make_shared<BidiSession<Up, Down>>(ctx, cancel);
//   if (auto opened = session->Open(channel, creds, [&](grpc::ClientContext* call) {
//         return stub.Method(call); }); !opened) { ... }
//   session->Run([](Down message) { ... }, [](std::optional<grpc::Status> end) { ... });
//   session->Send(up, 1s);  // fails (and cancels the stream) when not on the socket in time
//   session->Close();       // ends the tasks and takes the stream's status
//
// The reader hands each message to on_message in its own task; when the
// stream ends it calls on_end once, with the stream's status, or with nothing
// when the session's context was cancelled first.
//
// A send writes on the caller's own task, so an answer reaches the socket
// without a hand-off to another thread. The process's write watch bounds it
// (write_watch.h: one thread for every stream): a write still under way when
// its limit passes cancels the stream (which ends the write) and fails as
// timed out.
//
// A stream whose peer expects other failure texts says so with its
// SessionFailures (the service receiver's and sender's streams).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/shared/networker/grpc_networker.h"
#include "internal/shared/service-stream/stream.h"
#include "internal/shared/service-stream/write_watch.h"

namespace tarvo::service_stream {

// "EOF": the stream was closed before a write could be made.
extern const ErrorKind ErrStreamEnded;
// "send timed out waiting for stream": a write took longer than its limit.
extern const ErrorKind ErrStreamSendTimedOut;

// How a session's sends and its opening fail.
struct SessionFailures {
  // A send the stream could not write (it had ended).
  const ErrorKind* ended = &ErrStreamEnded;
  // A send not written within its limit.
  const ErrorKind* timedOut = &ErrStreamSendTimedOut;
  // A send the session ended (its context or its writer) before it was
  // written: this text when not empty, else ended.
  std::string endedBeforeWritten = {};
  // Only a send that timed out cancels the session; a send that failed
  // otherwise leaves it to end by itself (its reader then takes the
  // stream's status).
  bool cancelOnTimeOutOnly = false;
  // Open's failures: the connection's wrapped in this text and, for no
  // stream, this text; when empty the connection's as it is and "stream not
  // opened".
  std::string notOpened = {};
  // When not zero, the end of the session's context ends the stream
  // gracefully: the stream stays open until Close, which closes the sending
  // side and waits this long (on real time) for the peer, having read
  // everything sent before, to end the stream, and only then cancels it.
  // A failed or timed-out send, or Cancel, still cancels it at once.
  std::chrono::milliseconds endGracefully{0};
};

template <class Up, class Down>
class BidiSession {
 public:
  using Stream = grpc::ClientReaderWriter<Up, Down>;
  using Opener = std::function<std::unique_ptr<Stream>(grpc::ClientContext*)>;

  BidiSession(Context ctx, CancelFunc cancel, SessionFailures failures = {})
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), failures_(std::move(failures)), tasks_(ctx_) {
    auto [transport, end] = WithCancel(Context());
    transport_ = std::move(transport);
    endTransport_ = std::move(end);
  }
  ~BidiSession() { Close(); }
  BidiSession(const BidiSession&) = delete;
  BidiSession& operator=(const BidiSession&) = delete;

  const Context& ctx() const { return ctx_; }
  // Ends the session and cancels the stream at once.
  void Cancel() {
    cancel_();
    endTransport_();
  }
  // The stream was opened (Open succeeded).
  bool Opened() const { return stream_ != nullptr; }

  // Waits while the connection is connecting, then opens the stream with the
  // context's outgoing metadata and the per-call credentials.
  Status Open(grpc::Channel& channel, const std::vector<std::shared_ptr<grpc::CallCredentials>>& creds,
              const Opener& open) {
    if (auto ready = WaitUntilReady(ctx_, channel); !ready) {
      if (!failures_.notOpened.empty()) {
        return Fail(std::move(ready.error()), "{}", failures_.notOpened);
      }
      return ready;
    }
    PrepareCall(ctx_, creds, call_, cancelCall_);
    if (failures_.endGracefully.count() > 0) {
      // Cancelled by Close, a failed send or Cancel, not by the context.
      cancelCall_ = transport_.on_cancel([raw = call_.get()] { raw->TryCancel(); });
    }
    stream_ = open(call_.get());
    if (stream_ == nullptr) {
      return Fail(Error(failures_.notOpened.empty() ? "stream not opened" : failures_.notOpened));
    }
    return Ok();
  }

  // Starts the reader and the watch over the sends. Sends are watched from
  // before the reader starts: a message it hands on at once may be answered
  // before this returns, and that answer's write must be bounded, not
  // refused as unwatched. The watch lasts until Close (a graceful end's
  // half-close comes after the context's end).
  void Run(std::function<void(Down)> on_message, std::function<void(std::optional<grpc::Status>)> on_end) {
    {
      const core::MutexLock lock(watchLock_);
      watch_ = WriteWatch::Join();
    }
    tasks_.spawn([this, on_message = std::move(on_message), on_end = std::move(on_end)](const Context&) {
      Read(on_message, on_end);
      readerEnded_.Set(Ok());
    });
  }

  // Writes one message, one send at a time, taking at most limit for it to
  // be written. A failure cancels the session (only a time-out, when the
  // failures say so). Before Run nothing bounds a write, and a send fails
  // as timed out after limit without writing.
  Status Send(Up message, std::chrono::steady_clock::duration limit) {
    const core::MutexLock one_at_a_time(sendLock_);
    std::optional<Status> outcome;
    bool timed_out = false;
    if (stream_ != nullptr && !ctx_.done()) {
      const std::optional<std::uint64_t> write = BeginWrite(limit);
      if (!write) {
        // No watch yet: the write could not be bounded.
        Outcome never;
        (void)never.Wait(ctx_, limit);
      } else {
        bool written = false;
        {
          const core::MutexLock lock(txLock_);
          // Written through to the socket: a message that passed only flow
          // control is still in the transport's buffer, and a close that
          // follows at once (a reset of the very component whose stream
          // carries the answer) would cancel the stream and drop it.
          written = !finished_ && !writesEnded_ && stream_->Write(message, grpc::WriteOptions().set_write_through());
        }
        timed_out = EndWrite(*write);
        if (!timed_out) {
          outcome = written ? Ok() : Fail(*failures_.ended);
        }
      }
    }
    if (!outcome) {
      if (!timed_out && (ctx_.done() || stream_ == nullptr)) {
        outcome = failures_.endedBeforeWritten.empty() ? Fail(*failures_.ended)
                                                       : Fail(Error(failures_.endedBeforeWritten));
      } else {
        outcome = Fail(*failures_.timedOut);
        timed_out = true;
      }
    }
    if (!*outcome && (timed_out || !failures_.cancelOnTimeOutOnly)) {
      Cancel();
    }
    return *outcome;
  }

  // Cancels the stream (after a graceful end, when the failures ask for
  // one), ends both tasks and takes the stream's status.
  void Close() {
    if (failures_.endGracefully.count() > 0) {
      EndGracefully();
    }
    Cancel();
    tasks_.stop();
    std::unique_ptr<WriteWatch::Member> watch;
    {
      const core::MutexLock lock(watchLock_);
      watch = std::move(watch_);
    }
    watch.reset();  // waits for an expiry of this session's in progress
    const core::MutexLock lock(txLock_);
    if (stream_ != nullptr && !finished_) {
      (void)stream_->Finish();
      finished_ = true;
    }
  }

 private:
  using WatchClock = std::chrono::steady_clock;  // real time: the transport's

  // Closes the sending side once the send under way is written, and waits
  // for the peer to end the stream; the whole bounded by endGracefully. The
  // half-close is watched as a write is: past the limit the watch cancels
  // the stream, which ends it.
  void EndGracefully() {
    const WatchClock::time_point until = WatchClock::now() + failures_.endGracefully;
    {
      const core::MutexLock one_at_a_time(sendLock_);
      const std::optional<std::uint64_t> write = BeginWrite(failures_.endGracefully);
      if (!write) {
        return;  // never run: no watch, and no reader to see the end
      }
      {
        const core::MutexLock lock(txLock_);
        if (stream_ != nullptr && !finished_ && !writesEnded_) {
          writesEnded_ = true;
          (void)stream_->WritesDone();
        }
      }
      (void)EndWrite(*write);
    }
    (void)readerEnded_.Wait(Context(), std::max(WatchClock::duration::zero(), until - WatchClock::now()));
  }
  void Read(const std::function<void(Down)>& on_message,
            const std::function<void(std::optional<grpc::Status>)>& on_end) {
    while (true) {
      Down message;
      if (!stream_->Read(&message)) {
        break;
      }
      if (ctx_.done()) {
        if (failures_.endGracefully.count() > 0) {
          continue;  // read until the peer ends the stream
        }
        on_end(std::nullopt);
        return;
      }
      on_message(std::move(message));
    }
    if (ctx_.done()) {
      on_end(std::nullopt);
      return;
    }
    grpc::Status status;
    {
      const core::MutexLock lock(txLock_);
      status = stream_->Finish();
      finished_ = true;
    }
    on_end(status);
  }

  // Marks a write under way, due by now + limit; its number, or nothing
  // while no watch runs.
  std::optional<std::uint64_t> BeginWrite(std::chrono::steady_clock::duration limit) {
    const core::MutexLock lock(watchLock_);
    if (watch_ == nullptr) {
      return std::nullopt;
    }
    const std::uint64_t write = writing_ = ++writes_;
    watch_->Arm(WatchClock::now() + limit, [this, write] { Expire(write); });
    return write;
  }

  // Marks the write done; true when its limit had passed first.
  bool EndWrite(std::uint64_t write) {
    const core::MutexLock lock(watchLock_);
    writing_ = 0;
    if (watch_ != nullptr) {
      watch_->Disarm();
    }
    return expired_ == write;
  }

  // On the watch's thread, once a write's limit has passed: cancels the
  // stream, which ends the write, unless it has ended by now.
  void Expire(std::uint64_t write) {
    {
      const core::MutexLock lock(watchLock_);
      if (writing_ != write) {
        return;
      }
      expired_ = write;
    }
    Cancel();
  }

  Context ctx_;
  CancelFunc cancel_;
  SessionFailures failures_;
  Context transport_;  // its end cancels the stream
  CancelFunc endTransport_;
  std::unique_ptr<grpc::ClientContext> call_;
  std::unique_ptr<Stream> stream_;
  CancelCallback cancelCall_;
  core::Mutex sendLock_;  // one send at a time, held until its outcome is known
  core::Mutex txLock_;    // around every write and the finish
  bool finished_ TARVO_GUARDED_BY(txLock_) = false;
  bool writesEnded_ TARVO_GUARDED_BY(txLock_) = false;  // the sending side is closed
  Outcome readerEnded_;                                 // set once the reader is done
  core::Mutex watchLock_;  // the write under way, as the watch sees it
  std::unique_ptr<WriteWatch::Member> watch_ TARVO_GUARDED_BY(watchLock_);  // from Run to Close
  std::uint64_t writes_ TARVO_GUARDED_BY(watchLock_) = 0;   // writes begun
  std::uint64_t writing_ TARVO_GUARDED_BY(watchLock_) = 0;  // the one under way; 0: none
  std::uint64_t expired_ TARVO_GUARDED_BY(watchLock_) = 0;  // the last one that outlasted its limit
  TaskGroup tasks_;  // the reader; last
};

// Hands messages from a reader task to the task that handles them: the
// reader offers each for at most a bounded time, and one not taken by then
// is dropped (the handler will never see it).
class HandOver {
 public:
  // Marks the offer taken; false when the reader gave up on it.
  bool Take() {
    int pending = kPending;
    const bool taken = state_.compare_exchange_strong(pending, kTaken);
    if (taken) {
      outcome_.Set(Ok());
    }
    return taken;
  }
  // The reader's wait; true when taken in time.
  bool WaitTaken(const Context& ctx, std::chrono::steady_clock::duration limit) {
    if (outcome_.Wait(ctx, limit)) {
      return true;
    }
    int pending = kPending;
    return !state_.compare_exchange_strong(pending, kDropped);
  }

 private:
  static constexpr int kPending = 0;
  static constexpr int kTaken = 1;
  static constexpr int kDropped = 2;
  std::atomic<int> state_{kPending};
  Outcome outcome_;
};

}  // namespace tarvo::service_stream

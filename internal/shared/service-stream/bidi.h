// One open bidirectional stream to the platform, as the command, control and
// service receivers and the service sender hold it: opened once the
// connection is usable, read and written through the process's one stream
// queue (stream_queue.h), so that an open stream costs no thread of its own;
// every send serialised and bounded in time (on real time: a wait on the
// transport).
//
//   auto [ctx, cancel] = service_stream::StreamContext(working, callsign, project, subsystem);
//   auto session = std::make_shared<BidiSession<Up, Down>>(ctx, cancel);
//   if (auto opened = session->Open(channel, creds, [&](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
//         return stub.PrepareAsyncMethod(call, cq); }); !opened) { ... }
//   session->Run([](Down message) { ...; return true; }, [](std::optional<grpc::Status> end) { ... });
//   session->Send(up, 1s);  // fails (and cancels the stream) when not on the socket in time
//   session->Post(up, 1s, [](Status written) { ... });  // written in its turn; told on the queue's thread
//   session->Close();       // ends the stream and waits for what it had under way
//
// Each message read goes to on_message on the queue's thread, which must
// return at once (hand the message on, never wait for a send): true reads
// the next message at once, false holds the reads until ReadOn, so that a
// handler that takes its time keeps the peer's messages waiting as a reader
// busy with one would. When the stream ends, on_end runs once on the
// queue's thread, with the stream's status, or with nothing when the
// session's context was cancelled first.
//
// A send starts its write from the caller's own task and waits there for it
// to complete, so an answer reaches the socket without a hand-off to another
// task; a write still under way when its limit passes cancels the stream
// (which ends the write) and fails as timed out. A post is written in its
// turn without anybody waiting: the write starts from the caller's task when
// the stream writes nothing else, else from the queue's thread as soon as the
// writes before it are done, and its outcome is told on the queue's thread,
// so that a task with several messages to write (an answer's
// acknowledgement, return and result) waits for no wake-up of the queue's
// thread between them. A beat (a heartbeat) is a post that is refused while
// the last beat is still in turn: started from a timer's step, so that a
// stream's heartbeats wake no task of the component's.
//
// A stream whose peer expects other failure texts says so with its
// SessionFailures (the service receiver's and sender's streams).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_stream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "internal/shared/networker/grpc_networker.h"
#include "internal/shared/service-stream/stream.h"
#include "internal/shared/networker/stream_queue.h"

namespace tarvo::service_stream {

using networker::QueueAlarm;
using networker::StreamQueue;

// How late a stream component's heartbeat timer may fire (Timer::reset and
// Ticker with a slack): the receivers' heartbeats keep their own phases, and
// with it they and other timers due close by wake the timer thread once
// between them. The platform allows a stream 10 s of silence.
inline constexpr std::chrono::milliseconds kHeartbeatSlack{50};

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
  // The most posts and beats waiting for their turn behind the write under
  // way; a post beyond it waits for room.
  static constexpr std::size_t kMaxWaiting = 64;

  using Stream = grpc::ClientAsyncReaderWriter<Up, Down>;
  using Opener = std::function<std::unique_ptr<Stream>(grpc::ClientContext*, grpc::CompletionQueue*)>;
  using OnMessage = std::function<bool(Down)>;
  using OnEnd = std::function<void(std::optional<grpc::Status>)>;

  BidiSession(Context ctx, CancelFunc cancel, SessionFailures failures = {})
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), failures_(std::move(failures)) {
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
  // context's outgoing metadata and the per-call credentials, and waits for
  // the call to start.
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
    auto member = StreamQueue::Join();
    if (!member) {
      return Fail(std::move(member.error()), "{}", failures_.notOpened.empty() ? "stream not opened" : failures_.notOpened);
    }
    member_ = std::move(*member);
    auto stream = open(call_.get(), member_->cq());
    if (stream == nullptr) {
      return Fail(Error(failures_.notOpened.empty() ? "stream not opened" : failures_.notOpened));
    }
    {
      const core::MutexLock lock(mu_);
      stream_ = std::move(stream);
      starting_ = true;
      startOp_.Then([this](bool) {
        const core::MutexLock done(mu_);
        starting_ = false;
        changed_.notify_all();
      });
      stream_->StartCall(startOp_.tag());
    }
    // A call that does not start (the context ended, the connection broke)
    // fails its first read, which tells why.
    WaitFor([&]() TARVO_REQUIRES(mu_) { return !starting_; });
    return Ok();
  }

  // Starts reading. Sends may come before it: each waits for its own write.
  void Run(OnMessage on_message, OnEnd on_end) {
    const core::MutexLock lock(mu_);
    if (stream_ == nullptr || running_) {
      return;
    }
    onMessage_ = std::move(on_message);
    onEnd_ = std::move(on_end);
    running_ = true;
    ReadLocked();
  }

  // Reads the next message after an on_message that returned false; once
  // per such message, from any task. Does nothing otherwise.
  void ReadOn() {
    const core::MutexLock lock(mu_);
    if (held_) {
      held_ = false;
      ReadLocked();
    }
  }

  // Writes one message, one send at a time, taking at most limit for it to
  // be written. A failure cancels the session (only a time-out, when the
  // failures say so). Never on the queue's thread, which completes it.
  Status Send(Up message, std::chrono::steady_clock::duration limit) {
    if (StreamQueue::OnQueueThread()) {
      return Fail(*failures_.ended);  // its completion could never run
    }
    const core::MutexLock one_at_a_time(sendLock_);
    std::optional<Status> outcome;
    bool timed_out = false;
    if (stream_ != nullptr && !ctx_.done()) {
      const auto until = WatchClock::now() + limit;
      bool started = false;
      {
        core::UniqueLock lock(mu_);
        // The posts and beats under way or waiting for their turn go first.
        timed_out = !lock.WaitUntil(changed_, until, [&]() TARVO_REQUIRES(mu_) { return !writing_; });
        if (!timed_out && !finished_ && !writesEnded_) {
          started = writing_ = sending_ = issuing_ = true;
          writeOk_ = false;
          writeOp_.Then([this](bool ok) {
            {
              const core::MutexLock done(mu_);
              writeOk_ = ok;
              sending_ = false;
            }
            FreeWriteSlot();
          });
        }
      }
      if (started) {
        // Started without the lock, as a post's is (StartWrite): the slot
        // is this send's until the completion. Written through to the
        // socket: a message that passed only flow control is still in the
        // transport's buffer, and a close that follows at once (a reset of
        // the very component whose stream carries the answer) would cancel
        // the stream and drop it.
        stream_->Write(message, grpc::WriteOptions().set_write_through(), writeOp_.tag());
        Issued();
      }
      if (!started && !timed_out) {
        outcome = Fail(*failures_.ended);
      } else if (started) {
        bool written = false;
        {
          core::UniqueLock lock(mu_);
          timed_out = !lock.WaitUntil(changed_, until, [&]() TARVO_REQUIRES(mu_) { return !sending_; });
          written = !timed_out && writeOk_;
        }
        if (timed_out) {
          // Cancelling ends the write; it completes before the next one.
          Cancel();
          WaitFor([&]() TARVO_REQUIRES(mu_) { return !sending_; });
        } else {
          outcome = written ? Ok() : Fail(*failures_.ended);
        }
      }
    }
    return Settle(std::move(outcome), timed_out);
  }

  // Writes one message in its turn without waiting for it, from any task but
  // the queue's: its write starts at once when the stream writes nothing
  // else, else as soon as the writes before it are done (on the queue's
  // thread), in the order of the posts, sends and beats. When kMaxWaiting
  // writes already wait, the post waits for room first. Its outcome is told
  // once to done (which may be empty) on the queue's thread, failed as a
  // send's would be (which cancels the session as a send's does): a write
  // not done within limit (on real time, counted from this call) times out,
  // checked on the timer thread as a beat's is. A post that could not be
  // queued (the session's context ended, the stream ended or closes, no room
  // within limit) fails here, and done is not called.
  Status Post(Up message, std::chrono::steady_clock::duration limit, std::function<void(Status)> done) {
    if (StreamQueue::OnQueueThread()) {
      return Fail(*failures_.ended);  // a wait for room could never end
    }
    const auto until = WatchClock::now() + limit;
    std::optional<Status> outcome;
    bool timed_out = false;
    bool queued = false;
    bool arm = false;
    const Up* start = nullptr;
    {
      core::UniqueLock lock(mu_);
      if (stream_ != nullptr && !ctx_.done()) {
        timed_out = !lock.WaitUntil(changed_, until, [&]() TARVO_REQUIRES(mu_) {
          return waiting_.size() < kMaxWaiting || finished_ || writesEnded_ || closing_;
        });
        if (!timed_out && (finished_ || writesEnded_ || closing_)) {
          outcome = Fail(*failures_.ended);
        } else if (!timed_out) {
          queued = true;
          arm = QueueLocked(std::make_unique<PendingWrite>(
                                PendingWrite{std::move(message), std::move(done), until, false, false}),
                            start);
        }
      }
    }
    if (!queued) {
      return Settle(std::move(outcome), timed_out);
    }
    StartWrite(start);
    if (arm) {
      ArmCheck(limit);
    }
    return Ok();
  }

  // Writes one message without waiting for it, from any task but the
  // queue's (a timer's step), as a post, and done runs once with its
  // outcome: on the queue's thread, or on the caller's when the write could
  // not start. Its limit is checked on the timer thread, at the next moment
  // of the process's shared phase of that period that lies one limit on (so
  // that the check falls together with the other timers of that phase), or
  // later when the limit has not yet passed then. Nothing is written, and
  // done is not called, when the session's context has ended or the last
  // beat is under way (its write not yet completed) or waits for its turn;
  // false then. A beat asked for while the last one's done runs is taken,
  // and written once that done has returned.
  bool Beat(Up message, std::chrono::steady_clock::duration limit, std::function<void(Status)> done) {
    std::optional<Status> refused;
    bool arm = false;
    const Up* start = nullptr;
    {
      const core::MutexLock lock(mu_);
      if (ctx_.done() || closing_ || beatPending_) {
        return false;
      }
      if (stream_ == nullptr || finished_ || writesEnded_) {
        refused = Fail(*failures_.ended);
      } else {
        beatPending_ = true;
        arm = QueueLocked(std::make_unique<PendingWrite>(
                              PendingWrite{std::move(message), std::move(done), WatchClock::now() + limit, true, false}),
                          start);
      }
    }
    if (refused) {
      done(Settle(std::move(refused), false));
      return true;
    }
    StartWrite(start);
    if (arm) {
      ArmCheck(limit);
    }
    return true;
  }

  // Cancels the stream (after a graceful end, when the failures ask for
  // one), waits for the reads to end (on_end has returned) and for the
  // send under way, and takes the stream's status. Never on the queue's
  // thread.
  void Close() {
    {
      const core::MutexLock lock(mu_);
      closing_ = true;  // no beat starts from now on
    }
    if (failures_.endGracefully.count() > 0) {
      EndGracefully();
    }
    Cancel();
    {
      const core::MutexLock lock(mu_);
      if (held_) {
        // The cancelled stream's read fails at once and ends the reads.
        held_ = false;
        ReadLocked();
      }
    }
    WaitFor([&]() TARVO_REQUIRES(mu_) { return !running_ || readsEnded_; });
    {
      const core::MutexLock one_at_a_time(sendLock_);  // the send under way is done
      core::UniqueLock lock(mu_);
      // A write whose slot was taken before the close is handed to gRPC
      // before the finish.
      lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return !issuing_; });
      if (stream_ != nullptr && !finished_ && !finishing_) {
        finishing_ = true;
        finishOp_.Then([this](bool) {
          const core::MutexLock done(mu_);
          finishing_ = false;
          finished_ = true;
          changed_.notify_all();
        });
        stream_->Finish(&status_, finishOp_.tag());
      }
    }
    WaitFor([&]() TARVO_REQUIRES(mu_) { return !finishing_ && !writing_ && !ending_ && !starting_ && arming_ == 0; });
    beatCheck_.stop();  // no post or beat is left, and none re-arms it
    member_.reset();  // nothing of this session is left on the queue
  }

 private:
  using WatchClock = std::chrono::steady_clock;  // real time: the transport's

  // Waits, on real time, until done holds.
  template <class Pred>
  void WaitFor(Pred done) {
    core::UniqueLock lock(mu_);
    lock.Wait(changed_, done);
  }

  // A post or a beat from its call to its outcome.
  struct PendingWrite {
    Up message;
    std::function<void(Status)> done;
    WatchClock::time_point until;  // its limit
    bool beat;
    bool timedOut;
  };

  // The failure of a send or a beat that was not written (none: it ended
  // before it was, or timed out), and the session cancelled as the failures
  // say.
  Status Settle(std::optional<Status> outcome, bool timed_out) {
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

  // Queues a post or a beat and, when nothing is being written, gives it
  // the write slot: start is then its message, for StartWrite once the lock
  // is given up. True when the check of the limits is to be armed
  // (ArmCheck).
  bool QueueLocked(std::unique_ptr<PendingWrite> write, const Up*& start) TARVO_REQUIRES(mu_) {
    waiting_.push_back(std::move(write));
    if (!writing_) {
      start = TakeSlotLocked();
    }
    if (checkArmed_) {
      return false;
    }
    checkArmed_ = true;
    ++arming_;  // Close waits for the check to be armed before it stops it
    return true;
  }

  // Gives the write slot to the first waiting post or beat and returns its
  // message, whose write StartWrite starts after the lock is given up: the
  // slot keeps every other write, the sending side's close and the session's
  // close waiting until the write's completion, and the message stays in
  // place until then (gRPC copies it before Write returns). Started without
  // the lock, the write's send to the socket does not hold up the queue's
  // thread, which takes the lock for every completion and read.
  const Up* TakeSlotLocked() TARVO_REQUIRES(mu_) {
    writing_ = issuing_ = true;
    current_ = std::move(waiting_.front());
    waiting_.pop_front();
    writeOp_.Then([this](bool ok) { Written(ok); });
    return &current_->message;
  }

  // Starts the write of the message TakeSlotLocked gave (nothing for none),
  // written through to the socket as a send's is.
  void StartWrite(const Up* message) {
    if (message != nullptr) {
      stream_->Write(*message, grpc::WriteOptions().set_write_through(), writeOp_.tag());
      Issued();
    }
  }

  // A write started without the lock has been handed to gRPC: the
  // session's close, which waits for that before it takes the stream's
  // status, may go on.
  void Issued() {
    const core::MutexLock lock(mu_);
    issuing_ = false;
    if (closing_) {
      changed_.notify_all();
    }
  }

  // Arms the check of the limits of the writes nobody waits for.
  void ArmCheck(std::chrono::steady_clock::duration limit) {
    const auto now = core::Timer::Clock::now();
    const auto limit_core = std::chrono::duration_cast<core::Timer::Clock::duration>(limit);
    beatCheck_.reset_at(core::Scheduler::Instance().shared_due(limit_core, now), [this] { CheckWrites(); });
    ArmedCheck();
  }

  // The check of the limits is armed (or it re-armed itself).
  void ArmedCheck() {
    const core::MutexLock lock(mu_);
    --arming_;
    changed_.notify_all();
  }

  // On the queue's thread, once a write's completion has been handled: the
  // first post or beat that waits for its turn starts, else the write slot
  // is free. The check and the freeing are one step under the lock, so that
  // a beat asked for while the write before was being handled (the outcome
  // of a beat being told) cannot be left waiting for a slot nobody hands on.
  // A beat does not start once the session's context has ended or it
  // closes; a post does, for as long as the stream can write (an ending that
  // waits for the peer writes what was posted before it).
  void FreeWriteSlot() {
    while (true) {
      std::unique_ptr<PendingWrite> failed;
      const Up* start = nullptr;
      {
        const core::MutexLock lock(mu_);
        if (waiting_.empty()) {
          writing_ = false;
          changed_.notify_all();
          return;
        }
        const PendingWrite& next = *waiting_.front();
        if (!finished_ && !writesEnded_ && (!next.beat || (!ctx_.done() && !closing_))) {
          start = TakeSlotLocked();
          changed_.notify_all();  // room for a waiting post
        } else {
          failed = std::move(waiting_.front());
          waiting_.pop_front();
          changed_.notify_all();
          if (failed->beat) {
            beatPending_ = false;
            if (ctx_.done() || writesEnded_ || closing_) {
              failed->done = nullptr;  // the session is going: nothing to tell
            }
          }
        }
      }
      if (start != nullptr) {
        StartWrite(start);
        return;
      }
      // Told while the slot is still taken, so that Close waits for it; a
      // beat asked for meanwhile is seen on the next round.
      if (failed->done) {
        failed->done(Settle(Fail(*failures_.ended), failed->timedOut));
      }
    }
  }

  // On the queue's thread: a post's or a beat's write completed. Its outcome
  // is told while the write slot is still taken, so that Close waits for it.
  void Written(bool ok) {
    std::unique_ptr<PendingWrite> write;
    {
      const core::MutexLock lock(mu_);
      write = std::move(current_);
      if (write->beat) {
        beatPending_ = false;
      }
    }
    std::optional<Status> outcome;
    if (ok) {
      outcome = Ok();
    } else if (!write->timedOut) {
      outcome = Fail(*failures_.ended);
    }
    const Status settled = Settle(std::move(outcome), write->timedOut);
    if (write->done) {
      write->done(settled);
    }
    FreeWriteSlot();
  }

  // On the timer thread: a post or beat still under way or waiting past its
  // limit times out, which cancels the stream and so ends its write.
  void CheckWrites() {
    WatchClock::duration left{0};
    {
      const core::MutexLock lock(mu_);
      std::optional<WatchClock::time_point> earliest;
      auto note = [&earliest](const PendingWrite& w) {
        earliest = earliest ? std::min(*earliest, w.until) : w.until;
      };
      if (current_ != nullptr) {
        note(*current_);
      }
      for (const auto& w : waiting_) {
        note(*w);
      }
      if (!earliest) {
        checkArmed_ = false;
        return;
      }
      const auto now = WatchClock::now();
      left = *earliest - now;
      if (left <= WatchClock::duration::zero()) {
        checkArmed_ = false;
        if (current_ != nullptr && current_->until <= now) {
          current_->timedOut = true;
        }
        for (auto& w : waiting_) {
          if (w->until <= now) {
            w->timedOut = true;
          }
        }
      } else {
        ++arming_;
      }
    }
    if (left > WatchClock::duration::zero()) {
      beatCheck_.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(left), [this] { CheckWrites(); });
      ArmedCheck();
      return;
    }
    Cancel();
  }

  // Closes the sending side once the send under way is written, and waits
  // for the peer to end the stream; the whole bounded by endGracefully. Past
  // the limit the stream is cancelled, which ends it.
  void EndGracefully() {
    const WatchClock::time_point until = WatchClock::now() + failures_.endGracefully;
    {
      const core::MutexLock one_at_a_time(sendLock_);
      core::UniqueLock lock(mu_);
      if (!running_) {
        return;  // never run: nobody reads the end
      }
      if (stream_ != nullptr && !finished_ && !writesEnded_) {
        // What was posted before goes out first; a beat waiting for its turn
        // is given up.
        if (!lock.WaitUntil(changed_, until, [&]() TARVO_REQUIRES(mu_) { return !writing_; })) {
          writesEnded_ = true;
          lock.Unlock();
          Cancel();
          return;
        }
        writesEnded_ = true;
        ending_ = true;
        endOp_.Then([this](bool) {
          const core::MutexLock done(mu_);
          ending_ = false;
          changed_.notify_all();
        });
        stream_->WritesDone(endOp_.tag());
        if (!lock.WaitUntil(changed_, until, [&]() TARVO_REQUIRES(mu_) { return !ending_; })) {
          lock.Unlock();
          Cancel();
          lock.Lock();
          lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return !ending_; });
        }
      }
      (void)lock.WaitUntil(changed_, until, [&]() TARVO_REQUIRES(mu_) { return readsEnded_; });
    }
  }

  void ReadLocked() TARVO_REQUIRES(mu_) {
    if (finished_ || readsEnded_) {
      return;
    }
    readOp_.Then([this](bool ok) { OnRead(ok); });
    stream_->Read(&read_, readOp_.tag());
  }

  // On the queue's thread: one read completed.
  void OnRead(bool ok) {
    if (ok && ctx_.done() && failures_.endGracefully.count() > 0) {
      const core::MutexLock lock(mu_);
      ReadLocked();  // read until the peer ends the stream
      return;
    }
    if (ok && !ctx_.done()) {
      {
        const core::MutexLock lock(mu_);
        held_ = true;
      }
      if (onMessage_(std::move(read_))) {
        ReadOn();
      }
      return;
    }
    if (ctx_.done()) {
      EndReads(std::nullopt);
      return;
    }
    // The stream ended: its status tells how.
    const core::MutexLock lock(mu_);
    finishing_ = true;
    finishOp_.Then([this](bool) {
      grpc::Status status;
      {
        const core::MutexLock done(mu_);
        finishing_ = false;
        finished_ = true;
        status = status_;
      }
      EndReads(status);
    });
    stream_->Finish(&status_, finishOp_.tag());
  }

  // On the queue's thread: tells the end and marks the reads over, the
  // session's last use by its reads.
  void EndReads(std::optional<grpc::Status> end) {
    onEnd_(std::move(end));
    const core::MutexLock lock(mu_);
    readsEnded_ = true;
    changed_.notify_all();
  }

  Context ctx_;
  CancelFunc cancel_;
  SessionFailures failures_;
  Context transport_;  // its end cancels the stream
  CancelFunc endTransport_;
  std::unique_ptr<grpc::ClientContext> call_;
  CancelCallback cancelCall_;
  std::unique_ptr<StreamQueue::Member> member_;  // from Open to Close
  OnMessage onMessage_;
  OnEnd onEnd_;
  core::Mutex sendLock_;  // one send at a time, held until its outcome is known
  core::Mutex mu_;        // the operations under way
  std::condition_variable changed_;
  std::unique_ptr<Stream> stream_;  // set once, under mu_, by Open
  Down read_;                       // the read under way's
  grpc::Status status_;             // the finish's
  bool running_ TARVO_GUARDED_BY(mu_) = false;     // Run began reading
  bool held_ TARVO_GUARDED_BY(mu_) = false;        // reads wait for ReadOn
  bool readsEnded_ TARVO_GUARDED_BY(mu_) = false;  // on_end has returned
  bool starting_ TARVO_GUARDED_BY(mu_) = false;
  bool writing_ TARVO_GUARDED_BY(mu_) = false;  // a write (a send's or a beat's) is under way
  bool issuing_ TARVO_GUARDED_BY(mu_) = false;  // its start, made without the lock, has not returned
  bool sending_ TARVO_GUARDED_BY(mu_) = false;  // a send's write is under way
  bool writeOk_ TARVO_GUARDED_BY(mu_) = false;
  bool closing_ TARVO_GUARDED_BY(mu_) = false;  // Close began
  int arming_ TARVO_GUARDED_BY(mu_) = 0;        // checks of the limits being armed
  bool checkArmed_ TARVO_GUARDED_BY(mu_) = false;  // the check of the limits will run
  std::unique_ptr<PendingWrite> current_ TARVO_GUARDED_BY(mu_);           // the post or beat being written
  std::deque<std::unique_ptr<PendingWrite>> waiting_ TARVO_GUARDED_BY(mu_);  // posts and beats, in turn
  bool beatPending_ TARVO_GUARDED_BY(mu_) = false;  // a beat is being written or waits
  bool ending_ TARVO_GUARDED_BY(mu_) = false;     // the sending side's close is under way
  bool finishing_ TARVO_GUARDED_BY(mu_) = false;
  bool finished_ TARVO_GUARDED_BY(mu_) = false;
  bool writesEnded_ TARVO_GUARDED_BY(mu_) = false;  // the sending side is closed
  StreamQueue::Op startOp_;
  StreamQueue::Op readOp_;
  StreamQueue::Op writeOp_;
  StreamQueue::Op endOp_;
  StreamQueue::Op finishOp_;
  core::Timer beatCheck_;  // the limits of posts and beats; stopped by Close
};

// Offers one message read from a stream to the task that handles it, for
// a bounded time on real time: Take marks it taken, or the limit passes and
// it is dropped (the handler will never see it). Either way `resolved` runs
// once, on the taker's task or on the stream queue's thread: the stream
// then reads its next message. The offer must be resolved before the
// session it came from goes; its end drops it.
class HandOver {
 public:
  static std::shared_ptr<HandOver> Offer(std::chrono::steady_clock::duration limit, std::function<void()> resolved) {
    auto offer = std::shared_ptr<HandOver>(new HandOver(std::move(resolved)));
    auto alarm = QueueAlarm::Arm(limit, [weak = std::weak_ptr<HandOver>(offer)](bool fired) {
      if (auto o = weak.lock(); o && fired) {
        (void)o->Resolve(kDropped);
      }
    });
    // Without an alarm (the queue's thread refused, which cannot happen on
    // that thread itself) the offer waits for its taker or its end.
    const core::MutexLock lock(offer->mu_);
    offer->alarm_ = alarm ? std::move(*alarm) : nullptr;
    return offer;
  }
  ~HandOver() { (void)Resolve(kDropped); }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Marks the offer taken; false when it was dropped.
  bool Take() { return Resolve(kTaken); }
  // Gives the offer up now, unless it was taken.
  void Drop() { (void)Resolve(kDropped); }

 private:
  explicit HandOver(std::function<void()> resolved) : resolved_(std::move(resolved)) {}
  bool Resolve(int to) {
    int pending = kPending;
    if (!state_.compare_exchange_strong(pending, to)) {
      return false;
    }
    {
      const core::MutexLock lock(mu_);
      if (alarm_ != nullptr) {
        alarm_->Cancel();
      }
    }
    std::function<void()> resolved = std::move(resolved_);
    if (resolved) {
      resolved();
    }
    return true;
  }

  static constexpr int kPending = 0;
  static constexpr int kTaken = 1;
  static constexpr int kDropped = 2;
  std::atomic<int> state_{kPending};
  std::function<void()> resolved_;  // taken by the one Resolve that wins
  core::Mutex mu_;
  std::shared_ptr<QueueAlarm> alarm_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::service_stream

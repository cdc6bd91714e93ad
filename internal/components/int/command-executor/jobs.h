// The jobs of the command executor: one started command each, run on its
// own task until its one final response.
//
//   service call      RouteOutward of the outward service router; each
//                     progress answer is PROGRESS, each success answer with
//                     a payload RETURN; the queue closing after a success is
//                     SUCCESS, without one ERROR; a failed or cancelled
//                     answer ERROR with its message; a refused call
//                     REJECTED_PARAMS "failed to call service: <error>"
//   control message   RouteOutward of the outward control router (no
//                     transaction id on the message); each successful
//                     non-final acknowledgement is PROGRESS, the "final" one
//                     SUCCESS or ERROR with its message
//   telemetry         Subscribe at the inward telemetry router (the target
//                     with scheme "msg"); each message is RETURN with its
//                     JSON payload and metadata, 1 s without one PROGRESS,
//                     and the end of the job SUCCESS
//
// Every kind ends TIMED_OUT when the deadline has passed before it begins
// or passes while it waits, and CANCELLED when stopped (StopCmd, or the
// executor's Stop); a stop that comes before the job has begun waiting is
// kept, and the job ends CANCELLED as soon as it looks.
//
// A service call to a local endpoint only starts the callee's handler, so
// the executor makes it on the thread that starts the command (Launch), and
// the callee hands its answers to the job on its own thread (a rendezvous
// queue, served): such a job has no task of its own. Its time to live, a
// stop and the executor's end reach it through its context, whose end hands
// the final response to a task. Every other job runs on a task (start).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/gate.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/command-executor/definitions.h"

namespace tarvo::kinds::command_executor {

class Executor;

// What lets a served job, on a callee's thread, use the executor: open
// while the executor runs. Its stop waits for the uses under way and lets
// none through after.
using Gate = core::Gate;

class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(Executor& c, types::CommandTransactionID tx, types::CommandResultCallback cb, types::TimePoint dl,
      types::TarvoURI endpoint, std::string payload, std::map<std::string, std::string> meta)
      : c_(c),
        tx_(std::move(tx)),
        cb_(std::move(cb)),
        dl_(dl),
        endpoint_(std::move(endpoint)),
        payload_(std::move(payload)),
        meta_(std::move(meta)) {}
  virtual ~Job() = default;

  const types::CommandTransactionID& getTxID() const { return tx_; }
  // Runs the job to its end in the calling task.
  virtual void start(const Context& ctx) = 0;
  // Starts the job on the thread of StartCmd, which holds the executor's
  // jobs lock: every response given meanwhile goes through the executor's
  // responder. True when the job goes on by itself (and its end removes it
  // from the running jobs); false when it ended here. Only for a job that
  // Launches().
  virtual bool Launch(const Context& /*ctx*/, std::shared_ptr<Gate> /*gate*/) { return false; }
  // Whether the job is started with Launch rather than on a task.
  virtual bool Launches(const types::TarvoURIBuilder& /*builder*/) const { return false; }
  // Ends the job with CANCELLED, now or as soon as it begins waiting.
  void stop();

 protected:
  void Respond(std::uint32_t status, std::string msg = {}, std::string payload = {},
               std::map<std::string, std::string> meta = {});
  // The job's context, with the time to live as its time-out. Nothing, once
  // answered, when the time to live is spent (TIMED_OUT, logged as expired)
  // or the job was stopped already (CANCELLED).
  std::optional<Context> Begin(const Context& ctx, std::chrono::nanoseconds ttl, const char* expired);
  // How the job context ended: CANCELLED when stopped, TIMED_OUT at the
  // deadline.
  void RespondEnd(const Context& job, const char* timed_out);
  // Ends the job context.
  void EndContext();
  void done();

  // Responses go through the executor's responder rather than straight to
  // the callback: set while the job is launched, and kept once a response
  // went that way, so that none overtakes another.
  std::atomic<bool> queued_{false};
  std::atomic<bool> sentQueued_{false};  // a response went through the responder

  Executor& c_;
  const types::CommandTransactionID tx_;
  const types::CommandResultCallback cb_;
  const types::TimePoint dl_;
  const types::TarvoURI endpoint_;
  const std::string payload_;
  const std::map<std::string, std::string> meta_;

 private:
  core::Mutex cancelLock_;
  bool stopped_ TARVO_GUARDED_BY(cancelLock_) = false;
  CancelFunc cancel_ TARVO_GUARDED_BY(cancelLock_);  // set once Begin made the job context
};

std::shared_ptr<Job> NewJob(CommandAction action, Executor& c, types::CommandTransactionID tx,
                            types::CommandResultCallback cb, types::TimePoint dl, const CommandDefinition& def,
                            std::string payload);

}  // namespace tarvo::kinds::command_executor

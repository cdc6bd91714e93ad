// The dispatch of the operation batches that one stream's reader reads.
//
// As over a rendezvous: the batches are dispatched one at a time, in the
// order they were handed over; a batch waits for the dispatch of the one
// before it at most the hand-over limit, and is dropped when that passes or
// the run ends first. No batch is dispatched once the run has ended.
//
// The dispatch runs on a task started when a batch is handed over and
// ended once no batch waits, so that a stream with nothing to do holds only
// its reader's thread. Every hand-over comes from that one reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "lacework/lacework.pb.h"

namespace tarvo::kinds::file_transfer {

class BatchDispatch {
 public:
  using Dispatch = std::function<void(const ::lacework::v1::OpRequests& batch)>;

  // run: the context the batches are dispatched for.
  BatchDispatch(const Context& run, Dispatch dispatch);
  // Waits for the dispatch under way.
  ~BatchDispatch() = default;
  BatchDispatch(const BatchDispatch&) = delete;
  BatchDispatch& operator=(const BatchDispatch&) = delete;

  // Hands the batch over, waiting at most limit for the dispatch of the one
  // before; true once the dispatch has taken it, false when it was dropped.
  bool HandOver(::lacework::v1::OpRequests batch, std::chrono::nanoseconds limit);
  // Waits until every batch handed over has been dispatched.
  void Finish() { tasks_.wait(); }

 private:
  // The dispatch task: the batch it was started with, then each one handed
  // over meanwhile.
  void Drain(::lacework::v1::OpRequests batch);

  const Context run_;
  const Dispatch dispatch_;
  core::Mutex mu_;
  std::condition_variable_any taken_;
  bool running_ TARVO_GUARDED_BY(mu_) = false;  // a dispatch task runs
  // The batch waiting for the dispatch task to take it.
  std::optional<::lacework::v1::OpRequests> waiting_ TARVO_GUARDED_BY(mu_);
  TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace tarvo::kinds::file_transfer

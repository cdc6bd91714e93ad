// Strand: the steps of one stream, run one at a time in the order they were
// posted, on the thread that posts when no step of the strand runs (a gRPC
// reaction, a timer, another stream's step). A stream served this way holds
// no thread of its own: its steps must never wait, only start reads and
// writes and post to other strands.
//
//   strand.Post([self] { self->OnWrote(ok); });
#pragma once

#include <deque>
#include <functional>
#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::gateway {

class Strand {
 public:
  // Runs job after every job posted before it. When no job of the strand
  // runs, it (and every job posted meanwhile) runs here before Post
  // returns; otherwise it is left for the thread that runs them. The
  // strand must outlive the call: jobs that keep its owner alive do.
  void Post(std::function<void()> job) {
    {
      const core::MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
      if (running_) {
        return;
      }
      running_ = true;
    }
    while (true) {
      std::function<void()> next;
      {
        const core::MutexLock lock(mu_);
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      next();
    }
  }

 private:
  core::Mutex mu_;
  std::deque<std::function<void()>> jobs_ TARVO_GUARDED_BY(mu_);
  bool running_ TARVO_GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::gateway

#include "internal/components/int/file-transfer/batches.h"

#include <utility>

namespace tarvo::kinds::file_transfer {

BatchDispatch::BatchDispatch(const Context& run, Dispatch dispatch)
    : run_(run), dispatch_(std::move(dispatch)), tasks_(run, "ft-dispatch") {}

bool BatchDispatch::HandOver(::lacework::v1::OpRequests batch, std::chrono::nanoseconds limit) {
  if (run_.done()) {
    return false;
  }
  auto [limited, cancel] = WithTimeout(run_, limit);
  bool taken = true;
  {
    core::UniqueLock lock(mu_);
    if (!running_) {
      // Started under the lock, so that Finish joins it.
      running_ = true;
      tasks_.spawn([this, batch = std::move(batch)](const Context&) mutable { Drain(std::move(batch)); });
    } else {
      waiting_ = std::move(batch);
      lock.Wait(taken_, limited.stop_token(), [&]() TARVO_REQUIRES(mu_) { return !waiting_.has_value(); });
      if (waiting_.has_value()) {
        waiting_.reset();  // the dispatch did not take it in time
        taken = false;
      }
    }
  }
  cancel();
  return taken;
}

void BatchDispatch::Drain(::lacework::v1::OpRequests batch) {
  for (;;) {
    if (!run_.done()) {
      dispatch_(batch);
    }
    {
      const core::MutexLock lock(mu_);
      if (!waiting_.has_value() || run_.done()) {
        running_ = false;
        return;
      }
      batch = std::move(*waiting_);
      waiting_.reset();
    }
    taken_.notify_all();  // the reader waits until its batch is taken
  }
}

}  // namespace tarvo::kinds::file_transfer

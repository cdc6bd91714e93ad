/*
 * Counts admitted passes under the gate's mutex, so Close can bar new ones and then wait for the
 * count to reach zero.
 */
#include "corelib/core/gate.h"

namespace tarvo::core {

Gate::Pass::Pass(Gate& gate) : gate_(gate) {
  const MutexLock lock(gate_.mu_);
  open_ = gate_.open_;
  if (open_) {
    ++gate_.users_;
  }
}

Gate::Pass::~Pass() {
  // A refused pass was never counted.
  if (open_) {
    const MutexLock lock(gate_.mu_);
    if (--gate_.users_ == 0) {
      gate_.free_.notify_all();
    }
  }
}

void Gate::Close() {
  UniqueLock lock(mu_);
  open_ = false;
  lock.Wait(free_, [this]() TARVO_REQUIRES(mu_) { return users_ == 0; });
}

}  // namespace tarvo::core

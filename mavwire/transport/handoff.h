// The hand-off of one chunk of bytes from a producer task (a socket's reader)
// to a consumer's Read, without a queue: the producer offers a chunk that it
// keeps in its own buffer and waits until the consumer has copied all of it,
// over as many Reads as that takes (a Read that offers less room than the
// chunk gets the front of it and the next Read the rest, so the stream stays
// whole). Closing gives up a pending offer at once, so neither side can keep
// the other waiting after its connection has gone.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/devio.h"
#include "mavwire/transport/transport.h"

namespace tarvo::mavwire::transport::detail {

class Handoff {
 public:
  // Waits until every byte of chunk was copied by Take (true), or until the
  // hand-off is closed or ctx ends (false). chunk must stay valid until then.
  bool Give(const Context& ctx, std::span<const std::uint8_t> chunk) {
    core::UniqueLock lock(mu_);
    if (closed_) {
      return false;
    }
    pending_ = chunk;
    offered_ = true;
    changed_.notify_all();
    lock.Wait(changed_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return closed_ || !offered_; });
    const bool taken = !offered_;
    offered_ = false;
    pending_ = {};
    return taken;
  }

  // Copies what fits of the offered chunk into buffer, waiting for one until
  // deadline (kNoDeadline: no limit). timed_out tells a passed deadline
  // (0 bytes) from a read; errorTerminated once closed.
  Result<std::size_t> Take(std::span<std::uint8_t> buffer, devio::Deadline deadline, bool& timed_out) {
    timed_out = false;
    core::UniqueLock lock(mu_);
    const auto ready = [&]() TARVO_REQUIRES(mu_) { return closed_ || offered_; };
    if (deadline == devio::kNoDeadline) {
      lock.Wait(changed_, ready);
    } else if (!lock.WaitUntil(changed_, deadline, ready)) {
      timed_out = true;
      return 0;
    }
    if (closed_) {
      return Fail(errorTerminated);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    if (n > 0) {
      std::memcpy(buffer.data(), pending_.data(), n);
    }
    pending_ = pending_.subspan(n);
    if (pending_.empty()) {
      offered_ = false;
      changed_.notify_all();
    }
    return n;
  }

  // Every later Give and Take fails; a pending one returns at once.
  void Close() {
    core::MutexLock lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any changed_;
  std::span<const std::uint8_t> pending_ TARVO_GUARDED_BY(mu_);
  bool offered_ TARVO_GUARDED_BY(mu_) = false;
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::mavwire::transport::detail

// Handoff: one item handed from a task to a relay stream, which takes it
// only while the giver still waits for it; once the giver has given up, the
// stream drops it.
//
// The giver's limit counts only the stream's own wait: it starts once the
// stream's steps have come to the item and found it has to wait behind a
// write of the stream's still in flight. The wait before that (for a thread
// of the step pool to run the stream's steps, the steps queued before them,
// the giver's and the stream's threads waiting for a core) is the machine's,
// not the stream's. On a busy machine it alone can take longer than a limit
// of a few tens of milliseconds: a thread that has used its turn on a core
// waits until every other thread runnable there has had one. It has a bound
// of its own, kStepWaitLimit, past which the stream is taken to be stuck.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"

namespace tarvo::placemat::service_gateway {

// How long a giver waits for the stream's steps to come to its item.
inline constexpr std::chrono::milliseconds kStepWaitLimit{1000};

template <class T>
struct Handoff {
  explicit Handoff(T v) : item(std::move(v)) {}
  T item;

  // The stream's side, as its steps come to the item: true when the item is
  // the stream's to handle (the giver has not given up).
  bool Take() {
    int offered = kOffered;
    if (!state_.compare_exchange_strong(offered, kTaken)) {
      return false;
    }
    (void)news_.try_send(kTaken);
    return true;
  }
  // The stream's side: the item waits behind a write of the stream's; the
  // giver's limit runs from now. Told once.
  void Hold() {
    if (!held_.exchange(true)) {
      (void)news_.try_send(kHeld);
    }
  }
  // The stream's side: it has ended before taking the item; the giver
  // gives up at once.
  void Refuse() {
    int offered = kOffered;
    if (state_.compare_exchange_strong(offered, kGone)) {
      (void)news_.try_send(kGone);
    }
  }

  // The giver's side, once the item is on its way to the stream: waits at
  // most kStepWaitLimit for the stream's steps to come to it, then at most
  // limit while it waits there. True when the stream has taken it.
  bool Await(std::chrono::milliseconds limit) {
    std::optional<int> heard = Next(kStepWaitLimit);
    if (heard == kHeld) {
      heard = Next(limit);
    }
    if (heard == kTaken) {
      return true;
    }
    int offered = kOffered;
    if (state_.compare_exchange_strong(offered, kGone) || offered == kGone) {
      return false;
    }
    // Taken meanwhile: its news is on the way.
    while (heard != kTaken) {
      heard = news_.receive();
    }
    return true;
  }

 private:
  enum : int { kOffered, kTaken, kGone, kHeld };

  std::optional<int> Next(std::chrono::milliseconds limit) {
    auto [bounded, cancel] = WithTimeout(Context::Background(), limit);
    std::optional<int> heard = news_.receive(bounded);
    cancel();
    return heard;
  }

  std::atomic<int> state_{kOffered};  // kOffered, kTaken or kGone (withdrawn or refused)
  std::atomic<bool> held_{false};
  // Held at most once, then taken or refused at most once.
  Channel<int> news_{2};
};

}  // namespace tarvo::placemat::service_gateway

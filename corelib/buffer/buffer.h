// InfiniteBufferedChannel: an unbounded first-in-first-out queue for places
// where a producer must never wait on a slow consumer (configuration stream
// traffic, changesets, service-call chunks, status changes, sender work, ...).
//
// It is the project's one Channel<T>, unbounded and bound to a context:
//   In   -> send(item): never waits; false once the buffer has stopped.
//   Out  -> receive(ctx): waits for the oldest item; nothing once the buffer has
//           stopped and every item sent before has been taken.
//   Clear-> clear(): drops every item not yet taken.
// Closing the input end (close()) lets readers drain what was sent before;
// the end of the context stops the buffer and drops what it still holds.
#pragma once

#include <memory>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"

namespace tarvo::buffer {

template <class T>
using InfiniteBufferedChannel = Channel<T>;

// Makes an unbounded buffer that lives until ctx ends or its input is closed.
template <class T>
std::shared_ptr<InfiniteBufferedChannel<T>> NewInfiniteBufferedChannel(const Context& ctx) {
  auto ch = std::make_shared<InfiniteBufferedChannel<T>>();
  ch->bind(ctx);
  return ch;
}

}  // namespace tarvo::buffer

// Watches of gRPC channels' connectivity states, all served by the thread of
// the process's stream queue (stream_queue.h), which the watches keep
// running while a notification is armed.
//
//   auto watch = networker::WatchState(ctx, channel, channel->GetState(false),
//                                      [](grpc_connectivity_state from, grpc_connectivity_state to) { ... });
//   ...
//   watch.reset();  // or ctx ends: no callback starts after, a running one has returned
//
// gRPC cannot cancel a pending state watch, so a watch thread that looks at
// its context between waits must wake up every so often. Here every watched
// channel has one notification armed on the stream queue, with a long
// deadline (kIdleRearm): an idle connection costs one wake-up of that
// thread per kIdleRearm, however many components watch. Ending a watch drops
// its channel at once; the notification still armed for it is discarded when
// gRPC hands it back, which it does as soon as the channel is destroyed (a
// destroyed channel shuts down), or at the deadline.
//
// gRPC's deadlines are on real time: the watches follow the connection, not
// the agent's (in tests manual) clock.
#pragma once

#include <grpc/impl/codegen/connectivity_state.h>

#include <chrono>
#include <functional>
#include <memory>

#include "corelib/core/context.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tarvo::networker {

// The longest one armed notification waits before it is armed again.
inline constexpr std::chrono::seconds kIdleRearm{30};

// Called with the old and the new state of a watched connection.
using StateChangeCallback = std::function<void(grpc_connectivity_state from, grpc_connectivity_state to)>;

// One watch of a channel; ends when destroyed or when its context ends.
class StateWatch {
 public:
  struct Entry;

  StateWatch(std::shared_ptr<Entry> entry, const Context& ctx);
  ~StateWatch();
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // Ends the watch: its channel is let go, no callback starts any more, and
  // one running on another thread has returned (one running on this thread,
  // the queue's, is not waited for).
  void End();
  // True once the watch has ended.
  bool Ended() const;

 private:
  std::shared_ptr<Entry> entry_;
  CancelCallback onEnd_;  // last: unregistered first
};

// Follows channel's state from `from` until ctx ends or the watch is
// destroyed: each change calls on_change (when given) with the state seen
// before and the state now, on the stream queue's thread, one at a time per
// watch. A callback must be short and never wait for a stream: that thread
// serves every watch and every stream. Watching
// stops at SHUTDOWN, which never changes. Null for a null channel.
std::unique_ptr<StateWatch> WatchState(const Context& ctx, std::shared_ptr<grpc::Channel> channel,
                                       grpc_connectivity_state from, StateChangeCallback on_change);

// Waits until channel's state is no longer `from`, without waking up in the
// meantime: true when it changed, false when ctx ended first. Never on the
// stream queue's thread.
bool AwaitStateChange(const Context& ctx, grpc::Channel& channel, grpc_connectivity_state from);

// The number of notifications armed on the stream queue, for tests:
// ended watches' notifications count until gRPC hands them back.
std::size_t ArmedStateWatches();

}  // namespace tarvo::networker

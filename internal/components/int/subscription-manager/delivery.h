// Delivery of an advertised topic's messages to the senders of one group
// (the subscriptions that differ only in query keys the topic does not
// handle). The component emits each message once per group; every sender
// takes it or not by its own rate, change and heartbeat settings, and the
// message is routed once with one endpoint per sender that took it.
//
// Locks, outermost first: a group's sendersLock (only while a snapshot of
// the senders is taken), then one sender's mu. lastMsgLock is taken alone.
// Routing, onPoke and the message operations other than HashValue run with
// no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/components/int/subscription-manager/source.h"

namespace tarvo::kinds::subscription_manager {

// Hands a message to the outward telemetry router.
using RouteFunc = std::function<void(const types::TelemetryMessagePtr&)>;

// One sender in a group.
struct SenderRecord {
  std::string originalSource;      // the concrete source: the endpoint its messages carry
  std::string subscriptionSource;  // the source as the sender subscribed (a wildcard, perhaps)
  std::string subscriptionKey;     // the local form of the subscribed URI
  DeliverySettings settings;

  core::Mutex mu;  // guards the delivery state below
  time::TimePoint nextSendTime TARVO_GUARDED_BY(mu){};
  std::uint64_t lastValueID TARVO_GUARDED_BY(mu) = 0;
  bool haveLast TARVO_GUARDED_BY(mu) = false;
  time::TimePoint lastForwarded TARVO_GUARDED_BY(mu){};
};
using SenderRecordPtr = std::shared_ptr<SenderRecord>;

// Starts a task that runs fn; false when no task could be started.
using SpawnFunc = std::function<bool(std::function<void()> fn)>;

// One group of an advertised topic.
struct Group : std::enable_shared_from_this<Group> {
  Group(Context context, CancelFunc end, types::OnPokeCallback poke, RouteFunc route_func, SpawnFunc spawn_func)
      : ctx(std::move(context)),
        cancel(std::move(end)),
        onPoke(std::move(poke)),
        route(std::move(route_func)),
        spawn(std::move(spawn_func)) {}

  const Context ctx;     // ends with the group: its callback and its heartbeat passes watch it
  const CancelFunc cancel;
  const types::OnPokeCallback onPoke;  // the topic's, or empty
  const RouteFunc route;
  const SpawnFunc spawn;  // starts the heartbeat passes

  core::SharedMutex sendersLock;
  std::map<std::string, SenderRecordPtr> senders TARVO_GUARDED_BY(sendersLock);  // by exact sender id

  // The heartbeats: a pass runs on a task of its own when a sender with a
  // heartbeat joins or the earliest heartbeat is due, and arms the timer
  // for the next; between passes, and for a group whose senders have no
  // heartbeat, nothing runs.
  core::Mutex heartbeatMu;
  bool heartbeatRunning TARVO_GUARDED_BY(heartbeatMu) = false;  // a pass runs
  bool heartbeatAgain TARVO_GUARDED_BY(heartbeatMu) = false;    // woken during the pass: another follows
  Timer heartbeatTimer;  // armed only by the running pass

  core::Mutex lastMsgLock;
  // Kept while a sender latches, has a heartbeat or takes changes alone.
  types::TelemetryMessagePtr lastMsg TARVO_GUARDED_BY(lastMsgLock);
};
using GroupPtr = std::shared_ptr<Group>;

// The emit callback handed to the component: routes what the senders of the
// group take. Once the group is gone it routes nothing and returns zero.
types::TelemetryEmitCallback MakeEmit(const std::weak_ptr<Group>& group);

// One emission (the body of MakeEmit's callback); now is the message's
// creation time.
types::EmissionResult Emit(Group& group, const types::TelemetryMessagePtr& message);

// A sender added to an existing group: a latching sender, and one that takes
// every value (not changes alone), gets the kept value at once; a sender
// with a heartbeat wakes the heartbeats.
void Join(Group& group, const SenderRecordPtr& sender);

// Sends a heartbeat or latched value to one sender at instant now; with
// gated, nothing happens while the sender is not due.
void Poke(Group& group, const SenderRecordPtr& sender, time::TimePoint now, bool gated);

// Starts a heartbeat pass (or, while one runs, another after it): each
// sender whose heartbeat is due gets the kept value, and the group's timer
// is armed for the next one due. Nothing once the group's context has
// ended.
void WakeHeartbeat(Group& group);

// The rate gate and the cadence, for the tests of their arithmetic.
bool RateGateOpen(const SenderRecord& sender, time::TimePoint now) TARVO_REQUIRES(sender.mu);
void AdvanceCadence(SenderRecord& sender, time::TimePoint now) TARVO_REQUIRES(sender.mu);

}  // namespace tarvo::kinds::subscription_manager

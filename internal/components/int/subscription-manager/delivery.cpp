#include "internal/components/int/subscription-manager/delivery.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tarvo::kinds::subscription_manager {

using std::chrono::nanoseconds;

namespace {

std::vector<SenderRecordPtr> Snapshot(Group& group) {
  const core::ReaderLock lock(group.sendersLock);
  std::vector<SenderRecordPtr> senders;
  senders.reserve(group.senders.size());
  for (const auto& [id, sender] : group.senders) {
    senders.push_back(sender);
  }
  return senders;
}

// A new message of the kept one's payload and metadata, created now, or null
// when nothing was kept.
types::TelemetryMessagePtr LastMessage(Group& group) {
  const core::MutexLock lock(group.lastMsgLock);
  if (group.lastMsg == nullptr) {
    return nullptr;
  }
  return types::NewTelemetryMessage(group.lastMsg->Payload(), group.lastMsg->Meta());
}

// Routes a copy of x addressed to the sender alone.
void ForwardTo(Group& group, SenderRecord& sender, const types::TelemetryMessagePtr& x) {
  if (x == nullptr) {
    return;
  }
  auto clone = x->CloneWithoutEndpoints();
  clone->AddEndpoint(sender.originalSource);
  {
    const core::MutexLock lock(sender.mu);
    sender.lastValueID = clone->HashValue();
    sender.haveLast = true;
  }
  group.route(clone);
}

}  // namespace

bool RateGateOpen(const SenderRecord& sender, time::TimePoint now) {
  const nanoseconds interval = sender.settings.interval;
  return interval == nanoseconds(0) || sender.nextSendTime - now <= interval / 10;
}

void AdvanceCadence(SenderRecord& sender, time::TimePoint now) {
  const nanoseconds interval = sender.settings.interval;
  if (interval == nanoseconds(0)) {
    return;
  }
  if (sender.nextSendTime - now > -interval) {
    sender.nextSendTime += interval;
  } else {
    sender.nextSendTime = now + interval;
  }
}

types::EmissionResult Emit(Group& group, const types::TelemetryMessagePtr& message) {
  types::EmissionResult result;
  if (message == nullptr) {
    return result;
  }
  const time::TimePoint now = message->Created();
  std::optional<nanoseconds> next_ready;
  auto candidate = [&](nanoseconds d) { next_ready = next_ready ? std::min(*next_ready, d) : d; };
  bool keep = false;
  std::vector<std::string> endpoints;
  for (const auto& sender : Snapshot(group)) {
    const DeliverySettings& s = sender->settings;
    const core::MutexLock lock(sender->mu);
    // A subscriber for changes alone lets the producer wait for a change:
    // the value is kept for a later subscriber that asks for it now.
    if (s.latch || s.heartbeat > nanoseconds(0) || s.changesOnly) {
      keep = true;
    }
    if (RateGateOpen(*sender, now)) {
      std::optional<std::uint64_t> hash;
      if (s.changesOnly || s.heartbeat > nanoseconds(0)) {
        hash = message->HashValue();
      }
      if (s.changesOnly && sender->haveLast && *hash == sender->lastValueID) {
        if (s.interval > nanoseconds(0)) {
          candidate(s.interval);
        }
      } else {
        if (hash) {
          sender->lastValueID = *hash;
          sender->haveLast = true;
        }
        AdvanceCadence(*sender, now);
        sender->lastForwarded = now;
        endpoints.push_back(sender->originalSource);
      }
    } else {
      candidate((sender->nextSendTime - now) - s.interval / 10);
    }
    if (!s.changesOnly) {
      result.EmitUnchanged = true;
    }
  }
  result.NextReadyIn = next_ready.value_or(nanoseconds(0));
  if (keep) {
    const core::MutexLock lock(group.lastMsgLock);
    group.lastMsg = message;
  }
  if (!endpoints.empty()) {
    // A copy of the message: the component may hand the same message to the
    // emit callbacks of several groups, and each routes its own endpoints.
    auto routed = message->CloneWithoutEndpoints();
    for (auto& endpoint : endpoints) {
      routed->AddEndpoint(std::move(endpoint));
    }
    group.route(routed);
  }
  return result;
}

types::TelemetryEmitCallback MakeEmit(const std::weak_ptr<Group>& weak) {
  return [weak](types::TelemetryMessagePtr message) -> types::EmissionResult {
    const auto group = weak.lock();
    if (group == nullptr || group->ctx.done()) {
      return {};
    }
    return Emit(*group, message);
  };
}

void Poke(Group& group, const SenderRecordPtr& sender, time::TimePoint now, bool gated) {
  {
    const core::MutexLock lock(sender->mu);
    if (gated && !RateGateOpen(*sender, now)) {
      return;
    }
    AdvanceCadence(*sender, now);
    sender->lastForwarded = now;
  }
  if (group.onPoke) {
    group.onPoke([&group] { return LastMessage(group); },
                 [&group, sender](types::TelemetryMessagePtr message) -> types::EmissionResult {
                   ForwardTo(group, *sender, message);
                   return {};
                 });
    return;
  }
  ForwardTo(group, *sender, LastMessage(group));
}

void Join(Group& group, const SenderRecordPtr& sender) {
  // A latched subscriber gets the kept value at once; so does one for every
  // value, since the producer may be waiting for a change that the
  // subscribers before it asked for alone. Without a kept value the
  // producer's next emission is the first.
  bool kept = false;
  {
    const core::MutexLock lock(group.lastMsgLock);
    kept = group.lastMsg != nullptr;
  }
  if (sender->settings.latch || (!sender->settings.changesOnly && kept)) {
    Poke(group, sender, time::Now(), /*gated=*/false);
  }
  if (sender->settings.heartbeat > nanoseconds(0)) {
    WakeHeartbeat(group);
  }
}

namespace {

// One look at the senders with a heartbeat: each that is due gets the kept
// value. When the next one is due; nothing when no sender has a heartbeat.
std::optional<time::TimePoint> HeartbeatPass(Group& group) {
  for (;;) {
    const time::TimePoint now = time::Now();
    std::optional<time::TimePoint> wake_at;
    auto candidate = [&](time::TimePoint t) { wake_at = wake_at ? std::min(*wake_at, t) : t; };
    bool poked = false;
    for (const auto& sender : Snapshot(group)) {
      const nanoseconds heartbeat = sender->settings.heartbeat;
      if (heartbeat <= nanoseconds(0)) {
        continue;
      }
      bool have_last = false;
      time::TimePoint due;
      {
        const core::MutexLock lock(sender->mu);
        have_last = sender->haveLast;
        due = sender->lastForwarded + heartbeat;
        const nanoseconds interval = sender->settings.interval;
        if (interval > nanoseconds(0) && !RateGateOpen(*sender, now)) {
          due = std::max(due, sender->nextSendTime - interval / 10);
        }
      }
      if (!have_last) {
        candidate(now + heartbeat);
      } else if (now >= due) {
        Poke(group, sender, now, /*gated=*/true);
        poked = true;
      } else {
        candidate(due);
      }
    }
    // A poke moves its sender's next beat: look again.
    if (!poked || group.ctx.done()) {
      return wake_at;
    }
  }
}

void RunHeartbeat(const std::shared_ptr<Group>& group) {
  for (;;) {
    {
      const core::MutexLock lock(group->heartbeatMu);
      group->heartbeatAgain = false;
    }
    const auto next = HeartbeatPass(*group);
    // Armed by the running pass alone, with no lock held: the timer's
    // callback takes the lock, and a re-arming waits for a callback under
    // way.
    if (next && !group->ctx.done()) {
      const auto wait = std::chrono::duration_cast<Timer::Clock::duration>(*next - time::Now());
      group->heartbeatTimer.reset(std::max(wait, Timer::Clock::duration(1)),
                                  [weak = std::weak_ptr<Group>(group)] {
                                    if (const auto g = weak.lock()) {
                                      WakeHeartbeat(*g);
                                    }
                                  });
    }
    const core::MutexLock lock(group->heartbeatMu);
    if (!group->heartbeatAgain || group->ctx.done()) {
      group->heartbeatRunning = false;
      return;
    }
  }
}

}  // namespace

void WakeHeartbeat(Group& group) {
  if (group.ctx.done()) {
    return;
  }
  const core::MutexLock lock(group.heartbeatMu);
  if (group.heartbeatRunning) {
    group.heartbeatAgain = true;
    return;
  }
  group.heartbeatRunning = group.spawn([self = group.shared_from_this()] { RunHeartbeat(self); });
}

}  // namespace tarvo::kinds::subscription_manager

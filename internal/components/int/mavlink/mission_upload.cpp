// The mission upload: MISSION_COUNT, then each MISSION_ITEM, each sent again
// every 10 ms until the vehicle's answer comes (at most 10 s), then a wait of
// up to 3 s for the vehicle's MISSION_ACK. A vehicle may ask with
// MISSION_REQUEST or MISSION_REQUEST_INT; each item goes out in the form the
// request that asked for it names (MISSION_ITEM or MISSION_ITEM_INT). The answers arrive on the mission
// queue, which the event task offers to only while an upload waits there.
// Progress goes to the acknowledgement callback with the stage "component".
#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/mavlink/component.h"

namespace tarvo::kinds::mavlink {
namespace {

constexpr const char* kStopped = "mission upload ended: component stopped";
constexpr const char* kAckTimeout = "timed out waiting for mission ack";
// The target of every mission message while no vehicle's heartbeat came.
constexpr std::uint8_t kTargetSystem = 1;
constexpr std::uint8_t kTargetComponent = 1;

// x or y of an item as MISSION_ITEM_INT carries it: degrees × 10^7 in a
// global frame, metres × 10^4 in a local one, and in any other frame (a
// command's fifth or sixth parameter) the value itself, rounded. A value
// that does not fit 32 bits fails the item.
Result<std::int32_t> IntCoordinate(float value, std::uint8_t frame, std::string_view name) {
  double scale = 1;
  switch (frame) {
    case 0: case 3: case 5: case 6: case 10: case 11:  // MAV_FRAME_GLOBAL...
      scale = 1e7;
      break;
    case 1: case 4: case 7: case 8: case 9: case 12: case 20: case 21:  // local and body frames
      scale = 1e4;
      break;
    default:
      break;
  }
  const double scaled = std::round(static_cast<double>(value) * scale);
  if (!(scaled >= std::numeric_limits<std::int32_t>::min() && scaled <= std::numeric_limits<std::int32_t>::max())) {
    return Fail("{} {} does not fit MISSION_ITEM_INT in frame {}", name, value, frame);
  }
  return static_cast<std::int32_t>(scaled);
}

// A request for an item: MISSION_REQUEST or MISSION_REQUEST_INT.
bool IsRequest(const mavwire::DynamicMessage& m) {
  return m.GetId() == mavwire::kMissionRequest || m.GetId() == mavwire::kMissionRequestInt;
}

template <class T>
mavwire::Value Of(T v) {
  return mavwire::Value(std::in_place_type<T>, v);
}

// Sets each field in turn; the first refusal is the answer.
Status SetFields(mavwire::DynamicMessage& m, std::initializer_list<std::pair<std::string_view, mavwire::Value>> fields) {
  for (const auto& [name, value] : fields) {
    if (Status set = m.SetField(name, value); !set) {
      return set;
    }
  }
  return Ok();
}

}  // namespace

Status C::sendMission(const Link& link, const Context& ctx, std::string_view payload, const std::string& tx,
                      const types::ControlAckCallback& ack) {
  Log.trace("send mission received mission", {{"mission", payload}});
  auto items = mavwire::convertToMissionItems(payload, Log);
  if (!items) {
    Log.error("could not convert payload to mission items", {{"error", items.error()}});
    return Fail(std::move(items.error()));
  }
  const auto& conf = link.node->Conf();
  for (auto& item : *items) {
    item.TargetSystem = conf.OutSystemId;
    item.TargetComponent = conf.OutComponentId;
  }
  return sendMissionItems(link, ctx, *items, tx, ack);
}

Status C::sendMissionItems(const Link& link, const Context& ctx,
                           const std::vector<mavwire::MessageMissionItem>& items, const std::string& tx,
                           const types::ControlAckCallback& ack) {
  const auto progress = [&](std::string text, bool success) {
    if (ack) {
      const types::ControlAck a{.TxID = tx, .Message = std::move(text), .Success = success, .Stage = "component"};
      (void)ack(&a);
    }
  };
  Log.info("sending mission items", {{"count", items.size()}});
  // Addressed to the vehicle heard last, as it was when the upload began.
  const std::uint32_t vehicle = vehicle_.load(std::memory_order_relaxed);
  const bool known = (vehicle & kVehicleKnown) != 0;
  const auto target_system = known ? static_cast<std::uint8_t>(vehicle >> 8) : kTargetSystem;
  const auto target_component = known ? static_cast<std::uint8_t>(vehicle) : kTargetComponent;
  // The form of the request that asked for the next item.
  bool asks_int = false;
  auto count = link.dialect->CreateMessageByName("MISSION_COUNT");
  if (!count) {
    return Fail(std::move(count.error()));
  }
  if (Status set = SetFields(**count, {{"target_system", Of<std::uint8_t>(target_system)},
                                       {"target_component", Of<std::uint8_t>(target_component)},
                                       {"count", Of<std::uint16_t>(static_cast<std::uint16_t>(items.size()))}});
      !set) {
    return set;
  }
  if (Status sent = repeatEncode(link, ctx, std::move(*count),
                                 [&asks_int](const mavwire::DynamicMessage& m) {
                                   if (!IsRequest(m)) {
                                     return false;
                                   }
                                   asks_int = m.GetId() == mavwire::kMissionRequestInt;
                                   return true;
                                 },
                                 kRepeatInterval, kRepeatLimit);
      !sent) {
    Log.error("failed to send mission count", {{"error", sent.error()}});
    progress("failed to send initial mission count", false);
    return sent;
  }
  progress("sent initial mission count", true);

  for (const mavwire::MessageMissionItem& item : items) {
    auto m = link.dialect->CreateMessageByName(asks_int ? "MISSION_ITEM_INT" : "MISSION_ITEM");
    if (!m) {
      return Fail(std::move(m.error()));
    }
    mavwire::Value x = Of(mavwire::JsonFloat32(item.X));
    mavwire::Value y = Of(mavwire::JsonFloat32(item.Y));
    if (asks_int) {
      auto xi = IntCoordinate(item.X, item.Frame, "x");
      auto yi = IntCoordinate(item.Y, item.Frame, "y");
      if (!xi || !yi) {
        return Fail(std::move(!xi ? xi.error() : yi.error()));
      }
      x = Of<std::int32_t>(*xi);
      y = Of<std::int32_t>(*yi);
    }
    Status set = SetFields(**m, {{"target_system", Of<std::uint8_t>(target_system)},
                                 {"target_component", Of<std::uint8_t>(target_component)},
                                 {"seq", Of<std::uint16_t>(item.Seq)},
                                 {"frame", Of<std::uint8_t>(item.Frame)},
                                 {"command", Of<std::uint16_t>(item.Command)},
                                 {"current", Of<std::uint8_t>(item.Current)},
                                 {"autocontinue", Of<std::uint8_t>(item.Autocontinue)},
                                 {"param1", Of(mavwire::JsonFloat32(item.Param1))},
                                 {"param2", Of(mavwire::JsonFloat32(item.Param2))},
                                 {"param3", Of(mavwire::JsonFloat32(item.Param3))},
                                 {"param4", Of(mavwire::JsonFloat32(item.Param4))},
                                 {"x", x},
                                 {"y", y},
                                 {"z", Of(mavwire::JsonFloat32(item.Z))},
                                 {"mission_type", Of<std::uint8_t>(item.MissionType)}});
    if (!set) {
      return set;
    }
    const auto next = static_cast<std::uint16_t>(item.Seq + 1);
    const auto match = [this, next, &asks_int](const mavwire::DynamicMessage& r) {
      if (r.GetId() == mavwire::kMissionAck) {
        return true;
      }
      if (!IsRequest(r)) {
        return false;
      }
      const auto seq = r.Fields.find("seq");
      if (seq == r.Fields.end()) {
        Log.debug("no field 'seq' found in DynamicMessage");
        return false;
      }
      const auto* n = std::get_if<std::uint16_t>(&seq->second);
      if (n == nullptr) {
        Log.debug("not able to convert seq from interface to uint16");
        return false;
      }
      if (*n != next) {
        return false;
      }
      asks_int = r.GetId() == mavwire::kMissionRequestInt;
      return true;
    };
    if (Status sent = repeatEncode(link, ctx, std::move(*m), match, kRepeatInterval, kRepeatLimit); !sent) {
      Log.error("failed to send mission", {{"error", sent.error()}});
      progress(fmt::format("failed to send waypoint {}", next), false);
      return sent;
    }
    progress(fmt::format("successfully sent waypoint {} of {}", next, items.size()), true);
  }

  // The vehicle's last word.
  auto [wait, cancel] = WithTimeout(ctx, kMissionAckWait);
  auto last = link.missions->receive(wait);
  cancel();
  if (!last) {
    if (ctx.done() || !wait.done()) {
      return Fail(Error(kStopped));
    }
    progress(kAckTimeout, false);
    return Fail(Error(kAckTimeout));
  }
  if ((*last)->GetId() == mavwire::kMissionAck) {
    Log.info("successfully sent mission items", {{"count", items.size()}});
    progress(fmt::format("successfully sent {} mission items", items.size()), true);
  }
  return Ok();
}

Status C::repeatEncode(const Link& link, const Context& ctx, const std::shared_ptr<mavwire::DynamicMessage>& message,
                       const std::function<bool(const mavwire::DynamicMessage&)>& match,
                       std::chrono::nanoseconds interval, std::chrono::nanoseconds limit) {
  // The ticker and the timer end the current wait for the mission queue;
  // what woke it is kept here for the loop to read.
  struct Wake {
    core::Mutex mu;
    CancelFunc cancel TARVO_GUARDED_BY(mu);
    bool tick TARVO_GUARDED_BY(mu) = false;
    bool timedOut TARVO_GUARDED_BY(mu) = false;
  } wake;
  const auto rouse = [&wake](bool timeout) {
    const core::MutexLock lock(wake.mu);
    (timeout ? wake.timedOut : wake.tick) = true;
    wake.cancel();
  };
  // Declared after what they touch, so both stop before it goes.
  Timer timer(limit, [&rouse] { rouse(true); });
  Ticker ticker(interval, [&rouse] { rouse(false); }, Ticker::Phase::kOwn);
  Log.trace("repeat encode starting loop");
  while (true) {
    link.node->WriteMessageAll(message);
    while (true) {
      auto [waitCtx, cancel] = WithCancel(ctx);
      {
        const core::MutexLock lock(wake.mu);
        if (wake.timedOut) {
          return Fail("repeatencode timed out after {} trying to send message with ID: {}", duration::Format(limit),
                      message->GetId());
        }
        if (wake.tick) {
          wake.tick = false;
          break;  // send again
        }
        wake.cancel = cancel;
      }
      auto got = link.missions->receive(waitCtx);
      {
        const core::MutexLock lock(wake.mu);
        wake.cancel = CancelFunc();
      }
      if (got) {
        Log.trace("received packet on decodeCh", {{"pkt", mavwire::FieldsJSON((*got)->Fields)}});
        if (match(**got)) {
          return Ok();
        }
        break;  // not the answer: send again at once
      }
      if (ctx.done() || !waitCtx.done()) {
        return Fail(Error(kStopped));  // the queue closed, or the upload's task ended
      }
    }
  }
}

}  // namespace tarvo::kinds::mavlink

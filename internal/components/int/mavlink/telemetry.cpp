// The event task: every received message published under its name, and every
// frame forwarded to the node's other links.
#include <fmt/core.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/mavlink/component.h"
#include "mavwire/mission/mission.h"

namespace tarvo::kinds::mavlink {
namespace {

// A received message as a payload: its field map, encoded only when a
// subscriber's codec asks (the payload keeps each encoding). It holds the
// frame, and the dialect that the message's definition belongs to, for as
// long as the telemetry layer holds the payload.
class MessagePayload final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  // The static_cast is unchecked: a caller must already know that the frame holds a
  // DynamicMessage, as sendMessageToTelemetryRouter does from its dynamic_cast. message_ refers
  // into the object that frame_ keeps alive, and it is initialized from frame_ because the
  // parameter has been moved from by then. frame_ must therefore stay declared before message_.
  MessagePayload(std::shared_ptr<const mavwire::Frame> frame, std::shared_ptr<const mavwire::DialectRT> dialect)
      : frame_(std::move(frame)), dialect_(std::move(dialect)),
        message_(static_cast<const mavwire::DynamicMessage&>(*frame_->GetMessage())) {}

  Result<nlohmann::json> ToJSONValue() const override { return canonical_json::Parse(mavwire::FieldsJSON(message_.Fields)); }
  Result<types::Bytes> EncodeOrderedJSON() const override { return mavwire::FieldsJSON(message_.Fields); }
  // Goes through the JSON text and its parsed tree, so a parse failure is returned here before any
  // CBOR is made.
  Result<types::Bytes> EncodeOrderedCBOR() const override {
    auto tree = ToJSONValue();
    if (!tree) {
      return std::unexpected(std::move(tree.error()));
    }
    const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(*tree);
    return types::Bytes(cbor.begin(), cbor.end());
  }

 private:
  std::shared_ptr<const mavwire::Frame> frame_;
  std::shared_ptr<const mavwire::DialectRT> dialect_;
  const mavwire::DynamicMessage& message_;
};

// Two digits with a leading zero, for log lines: 1 gives "01" and 255 gives "ff". The metadata of
// a published message uses decimal numbers instead.
std::string Hex(std::uint8_t b) { return fmt::format("{:02x}", b); }

}  // namespace

// Blocks its caller until the context ends, handling one event at a time. onFrame and what it
// calls therefore run one after another on this task, and a slow step there delays every later
// event.
void C::doEvents(const Context& ctx) {
  SetState(types::v1::ComponentStarted);
  Log.debug("MAVLink node event handler running");
  while (true) {
    // The pointers taken from ev below point into this variant and are valid for this turn of the
    // loop only. Event types without a branch are dropped silently.
    auto ev = n_->Events().receive(ctx);
    if (!ev) {
      break;  // stopped (the node's queue closes only after this task ended)
    }
    if (auto* e = std::get_if<mavwire::node::EventChannelOpen>(&*ev)) {
      Log.debug("channel opened", {{"channel", e->Channel->String()}});
    } else if (auto* e = std::get_if<mavwire::node::EventChannelClose>(&*ev)) {
      Log.debug("channel closed", {{"channel", e->Channel->String()}});
    } else if (auto* e = std::get_if<mavwire::node::EventParseError>(&*ev)) {
      Log.debug("parse error", {{"channel", e->Channel->String()}, {"error", e->Error}});
    } else if (auto* e = std::get_if<mavwire::EventFrame>(&*ev)) {
      onFrame(*e);
    }
  }
  Log.debug("MAVLink node event handler stopped");
}

// Mission replies and heartbeats are looked at first, but they are still published and forwarded
// like other messages.
void C::onFrame(const mavwire::EventFrame& ev) {
  const std::uint32_t id = ev.Message()->GetId();
  if (id == mavwire::kMissionRequest || id == mavwire::kMissionRequestInt || id == mavwire::kMissionAck) {
    // A mission message that wasn't decoded to a DynamicMessage gives null here and isn't handed
    // over. The result of try_send is ignored so that this task doesn't wait for a mission upload
    // to take the message.
    if (auto dm = std::dynamic_pointer_cast<mavwire::DynamicMessage>(ev.Message())) {
      (void)incomingMissionMessage_->try_send(std::move(dm));
    }
  } else if (id == mavwire::kHeartbeat) {
    noteVehicle(ev);
  }
  sendMessageToTelemetryRouter(ev);
  // The channel the frame came from is left out so that it isn't echoed to its sender. This line
  // is also reached for unknown messages and after a failed schema, because those early returns
  // leave only the telemetry call.
  n_->WriteFrameExcept(ev.Channel, ev.Frame);
}

void C::noteVehicle(const mavwire::EventFrame& ev) {
  const auto* dm = dynamic_cast<const mavwire::DynamicMessage*>(ev.Message().get());
  if (dm == nullptr) {
    return;
  }
  // Gives nothing when the field is missing or isn't held as an eight-bit unsigned value, so a
  // dialect that defines it with another type yields no vehicle.
  const auto byte = [&](std::string_view name) -> std::optional<std::uint8_t> {
    const auto f = dm->Fields.find(name);
    if (f == dm->Fields.end()) {
      return std::nullopt;
    }
    const auto* v = std::get_if<std::uint8_t>(&f->second);
    return v != nullptr ? std::optional<std::uint8_t>(*v) : std::nullopt;
  };
  // A ground station (MAV_TYPE_GCS) or a peer without an autopilot
  // (MAV_AUTOPILOT_INVALID: cameras, gimbals, other agents) is no vehicle
  // to upload a mission to.
  constexpr std::uint8_t kTypeGcs = 6;
  constexpr std::uint8_t kAutopilotInvalid = 8;
  const auto type = byte("type");
  const auto autopilot = byte("autopilot");
  if (!type || !autopilot || *type == kTypeGcs || *autopilot == kAutopilotInvalid) {
    return;
  }
  // Flag, system id and component id share one atomic word, so a reader can't combine ids from two
  // heartbeats. System 1 with component 190 gives 1 * 256 + 190 = 446 below the flag. The latest
  // heartbeat that passes the checks replaces the earlier one.
  vehicle_.store(kVehicleKnown | (std::uint32_t{ev.SystemId()} << 8) | ev.ComponentId(), std::memory_order_relaxed);
}

void C::sendMessageToTelemetryRouter(const mavwire::EventFrame& ev) {
  const std::uint32_t id = ev.Message()->GetId();
  const auto* dm = dynamic_cast<const mavwire::DynamicMessage*>(ev.Message().get());
  if (dm != nullptr) {
    const std::string& topic = dm->GetName();
    // The schema is built by the callback, under a base of "/" and the instance name. A failure
    // ends the publishing of this message, since its topic would have no schema.
    auto defined = topics_.Define(topic, [&] {
      std::string base = "/";
      base += InstanceName();
      return dm->GenerateJSONSchema(base, topic);
    });
    if (!defined) {
      Log.error("failed to generate message schema",
                {{"channel", ev.Channel->String()}, {"cID", Hex(ev.ComponentId())}, {"sID", Hex(ev.SystemId())},
                 {"mID", id}, {"topic", topic}, {"error", defined.error()}});
      return;
    }
    if (*defined) {
      Log.info("found new MAVLink topic", {{"topic", topic}, {"mID", id}});
    }
    Log.trace("received message", {{"channel", ev.Channel->String()}, {"cID", Hex(ev.ComponentId())},
                                    {"sID", Hex(ev.SystemId())}, {"mID", id}, {"seq", Hex(ev.GetSeq())},
                                    {"topic", topic}});
    // The callback captures locals by reference, so it may run only during this call. What it
    // builds must own its data: the metadata are strings, and the payload shares ownership of the
    // frame and the dialect.
    face_.SendLazyTelemetryMessage(topic, [&]() -> types::TelemetryMessagePtr {
      types::Metadata meta = {
          {"mavlink.mID", std::to_string(id)},
          {"mavlink.cID", std::to_string(ev.ComponentId())},
          {"mavlink.sID", std::to_string(ev.SystemId())},
          {"mavlink.seq", std::to_string(ev.GetSeq())},
      };
      return types::NewTelemetryMessage(
          types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(std::make_shared<MessagePayload>(ev.Frame, dRT_))),
          std::move(meta));
    });
    return;
  }
  if (dynamic_cast<const mavwire::MessageRaw*>(ev.Message().get()) != nullptr) {
    // insert reports true only for an id not yet in the set, so each unknown id is logged once,
    // whichever channel or system sends it.
    if (unknownMessages_.insert(id).second) {
      Log.debug("received unknown MAVlink message", {{"channel", ev.Channel->String()},
                                                     {"cID", Hex(ev.ComponentId())},
                                                     {"sID", Hex(ev.SystemId())},
                                                     {"mID", id}});
    }
    return;
  }
  Log.error("decoded frame yielded a non-dynamic message", {{"channel", ev.Channel->String()},
                                                            {"cID", Hex(ev.ComponentId())},
                                                            {"sID", Hex(ev.SystemId())},
                                                            {"mID", id}});
}

}  // namespace tarvo::kinds::mavlink

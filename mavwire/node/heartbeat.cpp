// The node's periodic duties: its HEARTBEAT, and the data-stream requests to
// ArduPilot autopilots.
#include <array>
#include <memory>
#include <utility>

#include "mavwire/node/node.h"

namespace tarvo::mavwire::node {

namespace {

constexpr std::uint32_t kHeartbeatId = 0;
// In MAVLink, CRC_EXTRA is a checksum over a message's name and fields. Equal values mean that the
// dialect defines the message as this code expects it.
constexpr std::uint8_t kHeartbeatCRCExtra = 50;
constexpr std::uint32_t kRequestDataStreamId = 66;
constexpr std::uint8_t kRequestDataStreamCRCExtra = 148;
constexpr std::uint8_t kAutopilotArdupilotMega = 3;
constexpr std::uint8_t kStateActive = 4;
// Raw sensors, extended status, RC channels, position, extra 1 to 3.
constexpr std::array<std::uint8_t, 7> kStreamIds = {1, 2, 3, 6, 10, 11, 12};

// The dialect's message of the id when its CRC_EXTRA is the standard one.
const dialectMessage* standardMessage(const NodeConf& conf, std::uint32_t id, std::uint8_t crc_extra) {
  if (!conf.D) {
    return nullptr;
  }
  const dialectMessage* m = conf.D->getMsgById(id);
  // Null covers three cases alike: no dialect, no message of this id, or one defined differently.
  return m != nullptr && m->getCRCExtra() == crc_extra ? m : nullptr;
}

}  // namespace

// Returns null when the dialect has no standard HEARTBEAT, so the caller has to check before
// sending. A result from standardMessage also proves that conf.D is set, which the version lookup
// below relies on.
std::shared_ptr<Message> newHeartbeat(const NodeConf& conf) {
  const dialectMessage* def = standardMessage(conf, kHeartbeatId, kHeartbeatCRCExtra);
  if (def == nullptr) {
    return nullptr;
  }
  std::shared_ptr<DynamicMessage> m = def->newMsg();
  // A field the dialect shapes otherwise is left out, as the frame writer
  // then fills it with zero.
  (void)m->SetField("type", static_cast<std::uint8_t>(conf.HeartbeatSystemType));
  (void)m->SetField("autopilot", static_cast<std::uint8_t>(conf.HeartbeatAutopilotType));
  (void)m->SetField("base_mode", std::uint8_t{0});
  (void)m->SetField("custom_mode", std::uint32_t{0});
  (void)m->SetField("system_status", kStateActive);
  (void)m->SetField("mavlink_version", static_cast<std::uint8_t>(conf.D->getVersion()));
  return m;
}

// Returns null when requests are switched off or either message is not the standard one.
// onEventFrame uses the request's definition without a check, so objects should be made through
// here.
std::unique_ptr<nodeStreamRequest> nodeStreamRequest::New(Node& n) {
  const NodeConf& conf = n.Conf();
  if (!conf.StreamRequestEnable || standardMessage(conf, kHeartbeatId, kHeartbeatCRCExtra) == nullptr ||
      standardMessage(conf, kRequestDataStreamId, kRequestDataStreamCRCExtra) == nullptr) {
    return nullptr;
  }
  return std::make_unique<nodeStreamRequest>(n);
}

nodeStreamRequest::nodeStreamRequest(Node& n) : n_(n) {}

void nodeStreamRequest::onEventFrame(const EventFrame& ev, const std::shared_ptr<mavwire::Channel>& ch) {
  const auto* hb = dynamic_cast<const DynamicMessage*>(ev.Message().get());
  if (hb == nullptr || hb->GetId() != kHeartbeatId) {
    return;
  }
  const auto autopilot = hb->Fields.find("autopilot");
  if (autopilot == hb->Fields.end()) {
    return;
  }
  const auto* value = std::get_if<std::uint8_t>(&autopilot->second);
  if (value == nullptr || *value != kAutopilotArdupilotMega) {
    return;
  }
  // The channel is part of the key, so an autopilot heard over two channels is asked on each of
  // them.
  const streamNode key{ev.Channel, ev.SystemId(), ev.ComponentId()};
  {
    // The check and the new time stamp share one lock, so two heartbeats arriving together cannot
    // both pass. The block ends before anything is written or emitted, which keeps the mutex free
    // during those calls.
    core::MutexLock lock(lastRequestsMutex_);
    const auto now = SteadyClock::now();
    auto it = lastRequests_.find(key);
    if (it != lastRequests_.end() && now - it->second < kStreamRequestPeriod) {
      return;
    }
    // Only a heartbeat that leads to requests moves the time; those in between do not prolong the
    // wait.
    lastRequests_[key] = now;
  }
  const dialectMessage* def = standardMessage(n_.Conf(), kRequestDataStreamId, kRequestDataStreamCRCExtra);
  for (const std::uint8_t stream : kStreamIds) {
    std::shared_ptr<DynamicMessage> m = def->newMsg();
    (void)m->SetField("target_system", key.SystemId);
    (void)m->SetField("target_component", key.ComponentId);
    (void)m->SetField("req_stream_id", stream);
    (void)m->SetField("req_message_rate", static_cast<std::uint16_t>(n_.Conf().StreamRequestFrequency));
    (void)m->SetField("start_stop", std::uint8_t{1});
    n_.WriteMessageTo(ev.Channel, std::move(m));
  }
  // One event stands for the whole group of seven requests.
  n_.emit(EventStreamRequested{ev.Channel, key.SystemId, key.ComponentId, ch});
}

// Keys compare channels by address. Entries left behind would hold back a later channel that
// happened to get the same address.
void nodeStreamRequest::forget(mavwire::Channel* ch) {
  core::MutexLock lock(lastRequestsMutex_);
  std::erase_if(lastRequests_, [ch](const auto& entry) { return entry.first.Channel == ch; });
}

void nodeStreamRequest::run() {
  cleanup_ = std::make_unique<Ticker>(
      kStreamRequestPeriod,
      [this] {
        core::MutexLock lock(lastRequestsMutex_);
        const auto now = SteadyClock::now();
        // An entry this old no longer blocks a request in onEventFrame, so removing it changes no
        // decision and only keeps the map from growing.
        std::erase_if(lastRequests_, [now](const auto& entry) { return now - entry.second >= kStreamRequestPeriod; });
      },
      Ticker::Phase::kOwn);
}

// The ticker's callback uses this object, so the ticker has to go first. Without an earlier run
// there is nothing to reset and the call does nothing.
void nodeStreamRequest::stop() { cleanup_.reset(); }

}  // namespace tarvo::mavwire::node

// One stream of a configured pipeline: its description (the values a
// pipeline's command text reads as $channels), the topic it is published on,
// its subscriber count and the publisher of its RTP packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "internal/shared/message-types/rtp/publisher.h"

namespace tarvo::kinds::gstreamer::channel {

struct ChannelInfo {
  std::string Encoding;   // "encodingName"
  std::string Framerate;  // "framerate"
  std::uint32_t Height = 0;
  std::uint32_t Width = 0;
  std::uint32_t Bitrate = 0;
  std::uint32_t ClockRate = 0;
  std::uint32_t SSRC = 0;
  std::uint8_t PayloadType = 0;
  // Every further key of the channel's settings with its value.
  std::map<std::string, nlohmann::json> Other;

  // The template form: "height", "width", "bitrate", "clockRate", "SSRC",
  // "payloadType", "framerate", "encodingName", then the entries of Other
  // (which replace members of the same name).
  nlohmann::json ToTemplateValue() const;
};

class Channel {
 public:
  explicit Channel(ChannelInfo info) : Info(std::move(info)) {}

  const ChannelInfo Info;

  // The topic the channel was last subscribed through.
  std::string Topic() const;
  void SetTopic(std::string topic);

  // The publisher of the current run; null outside a run.
  std::shared_ptr<rtp::Publisher> Publisher() const;
  void SetPublisher(std::shared_ptr<rtp::Publisher> publisher);

  void AddSubscriber();
  void RemoveSubscriber();
  bool HasSubscribers() const;
  std::uint64_t NumSubscribers() const;

  // The measurement's memory, used by the one housekeeping task of a run.
  std::uint64_t LastBits = 0;
  std::chrono::steady_clock::time_point OneHzLastTime{};
  std::uint64_t LastAccessUnits = 0;

 private:
  mutable core::Mutex mu_;
  std::string topic_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<rtp::Publisher> publisher_ TARVO_GUARDED_BY(mu_);

  mutable core::SharedMutex numSubscribersLock_;
  std::uint64_t numSubscribers_ TARVO_GUARDED_BY(numSubscribersLock_) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;
using Channels = std::map<std::string, ChannelPtr>;

}  // namespace tarvo::kinds::gstreamer::channel

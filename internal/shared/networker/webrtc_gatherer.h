// The WebRTC gatherer: the byte counts of the data channels of one peer
// connection, reported to a component's byte counters.
//
// The signalling code makes one gatherer per peer connection, registers each
// data channel once it has an id and calls Update periodically; every update
// reports how many bytes the registered channels sent and received since the
// previous one (zero included), at the agent clock's time, and hands back the
// connection's statistics report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "internal/shared/networker/networker.h"

namespace tarvo::networker {

// One data channel, as the gatherer sees it.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // The channel's id; none until it is negotiated.
  virtual std::optional<std::uint16_t> ID() const = 0;
};

// The cumulative byte counts of one data channel.
struct DataChannelStats {
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesReceived = 0;

  bool operator==(const DataChannelStats&) const = default;
};

// A peer connection's statistics report: the data channels' counts by id.
struct WebRTCStatsReport {
  std::map<std::uint16_t, DataChannelStats> DataChannels;
};

// The peer connection, as the gatherer sees it.
class PeerConnectionStats {
 public:
  virtual ~PeerConnectionStats() = default;
  virtual WebRTCStatsReport GetStats() = 0;
};

class WebRTCGatherer {
 public:
  virtual ~WebRTCGatherer() = default;
  // Starts counting the channel from zero; a channel without id is ignored.
  virtual void RegisterDataChannel(const DataChannel& channel) = 0;
  virtual void UnregisterDataChannel(const DataChannel& channel) = 0;
  // Reads the report, reports the growth of the registered channels' counts
  // since the previous update, and returns the report.
  virtual WebRTCStatsReport Update() = 0;
};

// The provider must outlive the gatherer. Safe to use from several tasks.
std::unique_ptr<WebRTCGatherer> NewWebRTCGatherer(std::shared_ptr<PeerConnectionStats> connection,
                                                  Provider& provider);

}  // namespace tarvo::networker

#pragma once
// The access-unit rules of the publishing loop, apart from its task and its
// queue so that they can be driven packet by packet. Not for use outside this
// library, its tests and its fuzz target.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/message-types/rtp/publisher.h"
#include "internal/shared/message-types/rtp/wire.h"

namespace tarvo::types {
class Suppression;
}  // namespace tarvo::types

namespace tarvo::rtp::internal {

// The most packets an access unit without a marker may gather.
inline constexpr std::size_t kMaxAccessUnitPackets = 4096;

class AccessUnitAssembler {
 public:
  AccessUnitAssembler(std::string topic, std::string codec, SendTelemetryFunc send, logging::Logger log);

  // Takes the next packet of the stream; sends the access unit it completes.
  void Take(WirePacketPtr packet);
  // Drops the packets gathered so far.
  void Reset();
  void SetLogger(logging::Logger log) { log_ = std::move(log); }

  std::int64_t bytes() const { return bytes_.load(); }
  std::uint64_t access_units() const { return access_units_.load(); }
  std::uint64_t discarded_access_units() const { return discarded_access_units_.load(); }
  std::size_t pending() const { return unit_.size(); }

 private:
  const std::string topic_;
  const std::string codec_;
  const SendTelemetryFunc send_;
  logging::Logger log_;
  std::shared_ptr<types::Suppression> suppression_;

  std::vector<WirePacketPtr> unit_;
  bool previous_marker_ = false;
  std::uint32_t timestamp_ = 0;
  std::uint16_t sequence_number_ = 0;
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::uint64_t> access_units_{0};
  std::atomic<std::uint64_t> discarded_access_units_{0};
};

}  // namespace tarvo::rtp::internal

// Cutting a TCP client's byte stream into raw packets: by size, by silence
// after received bytes (the receive timeout) and by the time since the last
// packet (the transmit timeout, which also cuts empty packets).
//
// The packetizer holds one client's buffer and deadlines and no clock: its
// caller reads at most ReadSize() bytes, waits no later than Deadline(), and
// hands over the bytes read and the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corelib-shared/logging/logging.h"

namespace tarvo::tcp {

inline constexpr std::size_t kMaxRawRead = 1000;

struct RawOptions {
  std::uint64_t packet_bytes = 16;  // 0: packets are cut by the timeouts only
  std::chrono::nanoseconds tx_timeout = std::chrono::nanoseconds::max();  // max: never
  std::chrono::nanoseconds rx_timeout = std::chrono::nanoseconds::max();
};

class RawPacketizer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Packet = std::vector<std::uint8_t>;

  RawPacketizer(RawOptions options, TimePoint now, logging::Logger log = logging::Nop());

  // How much the next read may take: what completes the packet, at most
  // kMaxRawRead.
  std::size_t ReadSize() const;
  // The earliest armed deadline; none while neither timeout can fire.
  std::optional<TimePoint> Deadline() const;

  // Bytes read at now; gives the packets they complete.
  std::vector<Packet> OnBytes(std::span<const std::uint8_t> bytes, TimePoint now);
  // The time is now: gives the packet a timeout cuts, if one has passed.
  std::optional<Packet> OnTime(TimePoint now);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  static TimePoint After(TimePoint now, std::chrono::nanoseconds timeout);
  Packet Flush(TimePoint now);

  RawOptions options_;
  logging::Logger log_;
  Packet buffer_;
  TimePoint tx_deadline_;
  TimePoint rx_deadline_;  // TimePoint::max(): disarmed
};

}  // namespace tarvo::tcp

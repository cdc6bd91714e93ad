// The raw packetizer's buffer and its two deadlines.
#include "internal/tcp/raw.h"

#include <algorithm>
#include <utility>

namespace tarvo::tcp {

// A timeout that would pass the clock's last time point gives that point, which stands for
// disarmed; adding nanoseconds::max() to now would overflow.
RawPacketizer::TimePoint RawPacketizer::After(TimePoint now, std::chrono::nanoseconds timeout) {
  const auto room = TimePoint::max() - now;
  const auto step = std::chrono::duration_cast<TimePoint::duration>(timeout);
  return step >= room ? TimePoint::max() : now + step;
}

RawPacketizer::RawPacketizer(RawOptions options, TimePoint now, logging::Logger log)
    : options_(options),
      log_(std::move(log)),
      tx_deadline_(After(now, options.tx_timeout)),
      rx_deadline_(After(now, options.rx_timeout)) {}

std::size_t RawPacketizer::ReadSize() const {
  if (options_.packet_bytes == 0) return kMaxRawRead;
  // The min keeps the unsigned subtraction from wrapping. Since OnBytes flushes a full buffer at
  // once, there is at least 1 byte left to ask for between calls.
  const std::uint64_t left = options_.packet_bytes - std::min<std::uint64_t>(buffer_.size(), options_.packet_bytes);
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxRawRead));
}

std::optional<RawPacketizer::TimePoint> RawPacketizer::Deadline() const {
  const TimePoint earliest = std::min(tx_deadline_, rx_deadline_);
  if (earliest == TimePoint::max()) return std::nullopt;
  return earliest;
}

// Each cut comes through here, so the transmit timeout counts from the last packet, whether size,
// silence or time ended it.
RawPacketizer::Packet RawPacketizer::Flush(TimePoint now) {
  tx_deadline_ = After(now, options_.tx_timeout);
  return std::exchange(buffer_, {});
}

std::vector<RawPacketizer::Packet> RawPacketizer::OnBytes(std::span<const std::uint8_t> bytes, TimePoint now) {
  std::vector<Packet> packets;
  if (bytes.empty()) return packets;
  // An empty read has returned before this, so it does not prolong the wait. The timer is armed
  // even when the read completes a packet; OnTime then finds the buffer empty and cuts nothing for
  // it.
  rx_deadline_ = After(now, options_.rx_timeout);
  while (!bytes.empty()) {
    // More than ReadSize allows is cut at the packet size all the same.
    const std::size_t take = options_.packet_bytes == 0 ? bytes.size() : std::min(bytes.size(), ReadSize());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    log_.trace("read bytes into buffer", {{"read", static_cast<std::uint64_t>(take)},
                                          {"rx-count", static_cast<std::uint64_t>(buffer_.size())},
                                          {"raw-pkt-bytes", options_.packet_bytes}});
    if (options_.packet_bytes > 0 && buffer_.size() >= options_.packet_bytes) packets.push_back(Flush(now));
  }
  return packets;
}

std::optional<RawPacketizer::Packet> RawPacketizer::OnTime(TimePoint now) {
  bool flush = false;
  if (rx_deadline_ <= now) {
    if (!buffer_.empty()) {
      log_.trace("raw tcp rx timeout");
      flush = true;
    }
    // Left in the past, this would make Deadline() give a passed time again and again; the next
    // bytes arm it anew.
    rx_deadline_ = TimePoint::max();
  }
  if (tx_deadline_ <= now) {
    log_.trace("raw tcp tx timeout");
    flush = true;
    tx_deadline_ = TimePoint::max();
  }
  if (!flush) return std::nullopt;
  // Both timeouts at once give one packet; the transmit timeout alone may give an empty one.
  return Flush(now);
}

}  // namespace tarvo::tcp

/*
 * Checks when the packetizer cuts packets: by size, after silence and on the transmit timeout.
 * Time is passed in as offsets from one fixed start, so deadlines are compared exactly and nothing
 * sleeps. The steps within a test build on each other, since a read or a cut moves the deadlines
 * that later lines expect.
 */
#include "internal/tcp/raw.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tarvo::tcp {
namespace {

using namespace std::chrono_literals;
using Packet = RawPacketizer::Packet;

const RawPacketizer::TimePoint t0{1000s};

Packet Count(std::size_t n, std::uint8_t from = 0) {
  Packet p(n);
  std::iota(p.begin(), p.end(), from);
  return p;
}

// Hands stream over as reads of at most ReadSize() bytes, all at time at.
std::vector<Packet> ReadAll(RawPacketizer& raw, const Packet& stream, RawPacketizer::TimePoint at) {
  std::vector<Packet> packets;
  std::span<const std::uint8_t> rest(stream);
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), raw.ReadSize());
    // A read size of 0 would leave rest unchanged and loop for ever, hence the check and the
    // break.
    EXPECT_GT(n, 0u);
    if (n == 0) break;
    for (auto& p : raw.OnBytes(rest.first(n), at)) packets.push_back(std::move(p));
    rest = rest.subspan(n);
  }
  return packets;
}

TEST(TcpRaw, PacketsAreCutBySizeAndReadsNeverPassThePacket) {
  RawPacketizer raw({.packet_bytes = 16}, t0);
  EXPECT_EQ(raw.ReadSize(), 16u);
  EXPECT_FALSE(raw.Deadline()) << "no wake-ups while both timeouts are never";
  const Packet forty = Count(40);
  // 40 bytes are cut as 16 and 16 with 8 kept, and the next read may then take the 8 still
  // wanting.
  auto packets = ReadAll(raw, forty, t0);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], Packet(forty.begin(), forty.begin() + 16));
  EXPECT_EQ(packets[1], Packet(forty.begin() + 16, forty.begin() + 32));
  EXPECT_EQ(raw.buffered(), 8u);
  EXPECT_EQ(raw.ReadSize(), 8u);
  EXPECT_FALSE(raw.OnTime(t0 + 1000h)) << "a partial packet waits without timeouts";

  // Bytes handed over beyond the read size are still cut at the packet size.
  RawPacketizer greedy({.packet_bytes = 4}, t0);
  auto cut = greedy.OnBytes(Count(10), t0);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1], Count(4, 4));
  EXPECT_EQ(greedy.buffered(), 2u);

  RawPacketizer big({.packet_bytes = 5000}, t0);
  EXPECT_EQ(big.ReadSize(), kMaxRawRead);
  RawPacketizer unsized({.packet_bytes = 0}, t0);
  EXPECT_EQ(unsized.ReadSize(), kMaxRawRead);
  EXPECT_TRUE(unsized.OnBytes(Count(3000), t0).empty()) << "without a size only the timeouts cut";
}

TEST(TcpRaw, TheReceiveTimeoutCutsAShortPacketAfterSilence) {
  RawPacketizer raw({.packet_bytes = 16, .rx_timeout = 50ms}, t0);
  // The constructor arms the receive timer for t0 + 50ms; firing with nothing buffered turns it
  // off.
  EXPECT_FALSE(raw.OnTime(t0 + 50ms)) << "silence with an empty buffer publishes nothing";
  EXPECT_FALSE(raw.Deadline()) << "the receive timer stays off until bytes come";

  EXPECT_TRUE(raw.OnBytes(Count(5), t0 + 1s).empty());
  EXPECT_EQ(raw.Deadline(), t0 + 1s + 50ms);
  EXPECT_TRUE(raw.OnBytes(Count(2, 5), t0 + 1s + 40ms).empty());
  EXPECT_EQ(raw.Deadline(), t0 + 1s + 90ms) << "each read restarts the silence";
  // The second read moved the end of the silence from 1s + 50ms to 1s + 90ms. One millisecond
  // before that nothing is cut, and then both reads come as one packet.
  EXPECT_FALSE(raw.OnTime(t0 + 1s + 89ms));
  auto packet = raw.OnTime(t0 + 1s + 90ms);
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, Count(7));
  EXPECT_FALSE(raw.Deadline());
  EXPECT_FALSE(raw.OnTime(t0 + 10s));
}

TEST(TcpRaw, TheTransmitTimeoutCutsEvenEmptyPacketsAndRestartsAfterEach) {
  RawPacketizer raw({.packet_bytes = 4, .tx_timeout = 1s, .rx_timeout = 300ms}, t0);
  EXPECT_EQ(raw.Deadline(), t0 + 300ms);
  EXPECT_FALSE(raw.OnTime(t0 + 300ms));
  EXPECT_EQ(raw.Deadline(), t0 + 1s);
  // At 1s, 2s and 3s nothing is buffered, yet a packet is cut and the next one falls due a second
  // later.
  for (int i = 1; i <= 3; ++i) {
    auto empty = raw.OnTime(t0 + i * 1s);
    ASSERT_TRUE(empty) << i;
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(raw.Deadline(), t0 + (i + 1) * 1s);
  }
  // A packet cut by size restarts the transmit timeout too.
  ASSERT_EQ(raw.OnBytes(Count(4), t0 + 3s + 500ms).size(), 1u);
  EXPECT_EQ(raw.Deadline(), t0 + 3s + 800ms);  // the receive timer, armed by the read
  EXPECT_FALSE(raw.OnTime(t0 + 3s + 800ms));
  // The size cut at 3.5s moved the transmit deadline from 4s to 4.5s; the receive timer has just
  // gone off with nothing to cut.
  EXPECT_EQ(raw.Deadline(), t0 + 4s + 500ms);
  // This read arms the receive timer for 4.3s, so at 4.5s both deadlines have passed.
  ASSERT_TRUE(raw.OnBytes(Count(2), t0 + 4s).empty());
  auto both = raw.OnTime(t0 + 4s + 500ms);  // both timeouts at once: one packet
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, Count(2));
  EXPECT_EQ(raw.Deadline(), t0 + 5s + 500ms);
}

}  // namespace
}  // namespace tarvo::tcp

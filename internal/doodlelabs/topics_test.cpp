// The records the radio's topics carry, made from the device reader's cache.
#include "internal/doodlelabs/topics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvo::doodlelabs {
namespace {

using nlohmann::json;

// Uses entries that are out of order and repeated, so that the list, the sorting and the
// replacement each show in the result.
TEST(DoodleLabsTopics, TheLinkStatusRecord) {
  doodlelabs::linkStatus ls;
  ls.Noise = -95.5;
  ls.OperFreq = 5180;
  ls.CPULoad = {1, 2};
  ls.MeshStats = {{.OrigAddress = "00:30:1a:00:00:02", .TQ = 150, .HopStatus = "indirect", .LastSeenMsecs = 9},
                  {.OrigAddress = "00:30:1a:00:00:01", .TQ = 200, .HopStatus = "direct", .LastSeenMsecs = 40},
                  {.OrigAddress = "00:30:1a:00:00:02", .TQ = 120, .HopStatus = "direct", .LastSeenMsecs = 70}};
  ls.StaStats = {{.MAC = "AA:bb:cc:00:00:09", .RSSI = -60, .RSSIAnt = {-61, -62}, .PLRatio = 0.25, .MCS = 7}};
  const auto record = toTelemetry(ls);
  // The text is compared because key order is lost once a record is converted to json. The cut at
  // 81 characters falls inside the "lna_status" key, enough to fix the order of the leading
  // members.
  EXPECT_EQ(record.dump().substr(0, 81),
            R"({"noise":-95.5,"oper_freq":5180,"oper_chan":0,"chan_width":0,"activity":0,"lna_st)");
  EXPECT_EQ(json(record["mesh_peers"]), json({"00:30:1a:00:00:02", "00:30:1a:00:00:01", "00:30:1a:00:00:02"}))
      << "the list keeps every entry in the file's order";
  // Converting to json makes the comparison independent of key order. The first entry for 02, with
  // tq 150 and "indirect", must be gone.
  EXPECT_EQ(json(record["mesh_stats"]),
            json({{"00:30:1a:00:00:01", {{"tq", 200}, {"hop_status", "direct"}, {"last_seen_msecs", 40}}},
                  {"00:30:1a:00:00:02", {{"tq", 120}, {"hop_status", "direct"}, {"last_seen_msecs", 70}}}}))
      << "a later entry of an address replaces the earlier one";
  // Counters left out of the initializer above are expected as 0, not as missing keys.
  const json station = record["sta_stats"]["AA:bb:cc:00:00:09"];
  EXPECT_EQ(station, json({{"inactive", 0}, {"rssi", -60}, {"rssi_ant", {-61, -62}}, {"pl_ratio", 0.25},
                           {"tx_packets", 0}, {"tx_bytes", 0}, {"tx_retries", 0}, {"tx_failed", 0}, {"mcs", 7}}))
      << "stations keyed by the MAC as the radio wrote it";
  EXPECT_EQ(json(record["sysinfo"]), json({{"freemem", 0}, {"localtime", 0}, {"cpu_load", {1, 2}}}));

  // An empty reading keeps its containers as [] and {}, while the CPU load alone becomes null
  // through IntList.
  const auto empty = toTelemetry(doodlelabs::linkStatus{});
  EXPECT_EQ(json(empty["mesh_peers"]), json::array());
  EXPECT_EQ(json(empty["mesh_stats"]), json::object());
  EXPECT_EQ(json(empty["sta_stats"]), json::object());
  EXPECT_TRUE(empty["sysinfo"]["cpu_load"].is_null());
}

// Exact dumps also fix the key order inside each record; one entry per map keeps the map's own
// order out of the comparison.
TEST(DoodleLabsTopics, NeighboursHardInterfacesAndTheBoard) {
  EXPECT_EQ(neighborsTelemetry({}).dump(), "{}");
  EXPECT_EQ(neighborsTelemetry({{"00:30:1a:00:00:01", {.DirectTQ = 200, .LastSeenMsecs = 41, .OutgoingIF = "wlan0"}}})
                .dump(),
            R"({"00:30:1a:00:00:01":{"direct_tq":200,"last_seen_msecs":41,"outgoing_if":"wlan0"}})");
  EXPECT_EQ(hardInterfacesTelemetry({{"wlan0", "00:30:1a:4f:ab:cd"}}).dump(), R"({"wlan0":"00:30:1a:4f:ab:cd"})");
  // 12.08 goes in and comes out, so the voltage must already be scaled when it reaches this
  // function.
  EXPECT_EQ(boardStatusTelemetry({.Temperature = 41.5, .InputVoltage = 12.08}).dump(),
            R"({"temperature":41.5,"input_voltage":12.08})");
}

}  // namespace
}  // namespace tarvo::doodlelabs

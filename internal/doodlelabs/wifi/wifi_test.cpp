// The Wi-Fi link merge and the scan summary.
#include "internal/doodlelabs/wifi/wifi.h"

#include <gtest/gtest.h>

namespace tarvo::doodlelabs::wifi {
namespace {

using nlohmann::json;

// Compares the dumped text rather than the parsed objects, so a key that moves fails the test as
// well as a wrong value.
TEST(WifiLink, MergesTheStationAndItsFirstPeer) {
  wifiInfoRaw info{.ssid = "fleet", .channel = 36, .frequency = 5180, .txpower = 20, .quality = 50,
                   .quality_max = 70, .signal = -60, .noise = -95, .bitrate = 866000, .htmode = "VHT80"};
  // The second peer differs in address and average signal, so taking the wrong entry would show in
  // ap_mac and signal_avg_dbm.
  wifiAssocRaw peers{.results = {{.mac = "AA:BB:CC:00:00:01", .signal_avg = -61, .inactive = 10,
                                  .connected_time = 300, .rx = {.rate = 650000}, .tx = {.rate = 780000, .retries = 3, .failed = 1}},
                                 {.mac = "AA:BB:CC:00:00:02", .signal_avg = -80}}};
  const auto link = mergeWifiLink("wlan1", info, peers).toJSON();
  EXPECT_EQ(link.dump(), nlohmann::ordered_json::parse(R"({"device":"wlan1","associated":true,"ssid":"fleet",
      "ap_mac":"AA:BB:CC:00:00:01","signal_dbm":-60,"signal_avg_dbm":-61,"noise_dbm":-95,"snr_db":35,"quality":50,
      "quality_max":70,"bitrate_kbits":866000,"bitrate_rx_kbits":650000,"bitrate_tx_kbits":780000,"tx_retries":3,
      "tx_failed":1,"connected_time_s":300,"inactive_ms":10,"channel":36,"frequency_mhz":5180,"band":5,
      "htmode":"VHT80","txpower_dbm":20,"active_path":null})").dump())
      << "keys in order, the second peer ignored";
}

TEST(WifiLink, UnassociatedAndAbsentStations) {
  // The SSID is left empty while channel and frequency are set, which shows that the merge drops
  // those two on purpose and not for want of a value. The signal-to-noise difference still comes
  // out: -70 less -95 is 25.
  const auto open = mergeWifiLink("wlan0", wifiInfoRaw{.channel = 6, .frequency = 2437, .signal = -70, .noise = -95},
                                  std::nullopt);
  EXPECT_FALSE(open.associated);
  EXPECT_EQ(open.signal_dbm, -70);
  EXPECT_EQ(open.snr_db, 25);
  EXPECT_FALSE(open.ssid || open.channel || open.frequency_mhz || open.band || open.ap_mac);

  // A peer list is passed without station information; its address must not reach ap_mac.
  const auto none = mergeWifiLink("wlan0", std::nullopt, wifiAssocRaw{.results = {{.mac = "x"}}}).toJSON();
  EXPECT_EQ(none["device"], "wlan0");
  EXPECT_EQ(none["associated"], false);
  // Walks the keys instead of naming them, so a field added to the record is checked here too.
  for (const auto& [k, v] : none.items()) {
    if (k != "device" && k != "associated") {
      EXPECT_TRUE(v.is_null()) << k;
    }
  }
  // Holds both edges, 4000 and 2000, next to ordinary frequencies, then one below the ranges and
  // one absent.
  const struct {
    optInt mhz;
    optInt band;
  } bands[] = {{5180, 5}, {4000, 5}, {2412, 2}, {2000, 2}, {900, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& b : bands) {
    EXPECT_EQ(bandOf(b.mhz), b.band) << b.mhz.value_or(-1);
  }
}

// Seven entries, of which five count. The repeated address differs only in case and has the
// stronger signal, so a strongest value of -40 would mean that the duplicate got through.
TEST(WifiScan, CountsEachAccessPointOnce) {
  const std::vector<wifiScanEntry> scan = {
      {.ssid = "fleet", .bssid = "aa:bb:cc:00:00:01", .mhz = 5180, .signal = -70},
      {.ssid = "fleet", .bssid = "AA:BB:CC:00:00:01", .mhz = 5180, .signal = -40},  // the same AP again
      {.ssid = "fleet", .bssid = "aa:bb:cc:00:00:02", .mhz = 2412, .signal = -71},
      {.ssid = "fleet", .bssid = "aa:bb:cc:00:00:03", .band = 5},                    // no signal
      {.ssid = "guest", .bssid = "aa:bb:cc:00:00:04", .mhz = 900, .signal = -30},
      {.ssid = std::nullopt, .bssid = "aa:bb:cc:00:00:05", .mhz = 2462},
      {.ssid = "ghost", .bssid = "", .mhz = 2462, .signal = -20},                    // no BSSID: nowhere
  };
  // Two names remain, fleet and guest. Band 2 comes from 2412 and 2462, band 5 from 5180 and from
  // the entry that states its band; 900 falls in neither. Of the three fleet access points, -70
  // meets the threshold, -71 misses it and one has no signal.
  const auto summary = summariseScan(scan, "fleet", -70);
  EXPECT_EQ(summary.toJSON().dump(),
            R"({"ssid_count":2,"ap_count":5,"ap_count_by_band":{"2":2,"5":2},"same_ssid_ap_count":3,)"
            R"("same_ssid_strongest_dbm":-70,"same_ssid_fair_or_better_count":1,"duration_ms":0})");

  const auto noSSID = summariseScan(scan, "", -70).toJSON();
  EXPECT_TRUE(noSSID["same_ssid_ap_count"].is_null());
  EXPECT_TRUE(noSSID["same_ssid_strongest_dbm"].is_null());
  EXPECT_TRUE(noSSID["same_ssid_fair_or_better_count"].is_null());
  EXPECT_EQ(noSSID["ap_count"], 5);

  // A current SSID that the scan does not contain gives zeros, unlike the empty SSID above, which
  // gives nulls.
  const auto absent = summariseScan(scan, "elsewhere", -70);
  EXPECT_EQ(absent.same_ssid_ap_count, 0);
  EXPECT_EQ(absent.same_ssid_fair_or_better_count, 0);
  EXPECT_FALSE(absent.same_ssid_strongest_dbm.has_value());
}

}  // namespace
}  // namespace tarvo::doodlelabs::wifi

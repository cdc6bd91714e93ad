// The radio's Wi-Fi station as the agent reports it: the link record merged
// from the station information and its peer list, and the summary of a scan
// of the access points in range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::doodlelabs::wifi {

using optInt = std::optional<std::int64_t>;

// The station information ("iwinfo" "info").
struct wifiInfoRaw {
  std::string phy;
  std::string ssid;
  std::string bssid;
  std::string mode;
  optInt channel;
  optInt frequency;  // MHz
  optInt txpower;
  optInt quality;
  optInt quality_max;
  optInt signal;
  optInt noise;
  optInt bitrate;
  std::string htmode;
};

struct wifiRateInfo {
  optInt rate;
  optInt mcs;
  optInt mhz;
  optInt retries;
  optInt failed;
};

struct wifiAssocEntry {
  std::string mac;
  optInt signal;
  optInt signal_avg;
  optInt noise;
  optInt inactive;
  optInt connected_time;
  wifiRateInfo rx;
  wifiRateInfo tx;
};

// The peer list ("iwinfo" "assoclist").
struct wifiAssocRaw {
  std::vector<wifiAssocEntry> results;
};

struct wifiScanEntry {
  std::optional<std::string> ssid;
  std::string bssid;
  optInt channel;
  optInt mhz;
  optInt band;
  optInt signal;
  optInt quality;
  optInt quality_max;
};

struct wifiLink {
  std::string device;
  bool associated = false;
  std::optional<std::string> ssid;
  std::optional<std::string> ap_mac;
  optInt signal_dbm;
  optInt signal_avg_dbm;
  optInt noise_dbm;
  optInt snr_db;
  optInt quality;
  optInt quality_max;
  optInt bitrate_kbits;
  optInt bitrate_rx_kbits;
  optInt bitrate_tx_kbits;
  optInt tx_retries;
  optInt tx_failed;
  optInt connected_time_s;
  optInt inactive_ms;
  optInt channel;
  optInt frequency_mhz;
  optInt band;
  std::optional<std::string> htmode;
  optInt txpower_dbm;
  std::optional<std::string> active_path;

  // The record's keys in their order, null for each absent value.
  nlohmann::ordered_json toJSON() const;
};

struct wifiScanSummary {
  std::int64_t ssid_count = 0;
  std::int64_t ap_count = 0;
  std::map<std::string, std::int64_t> ap_count_by_band;
  optInt same_ssid_ap_count;
  optInt same_ssid_strongest_dbm;
  optInt same_ssid_fair_or_better_count;
  std::int64_t duration_ms = 0;

  nlohmann::ordered_json toJSON() const;
};

// 5 for 4000 MHz and above, 2 from 2000 MHz, none below or without one.
optInt bandOf(const optInt& frequencyMHz);

wifiLink mergeWifiLink(const std::string& device, const std::optional<wifiInfoRaw>& info,
                       const std::optional<wifiAssocRaw>& peers);

// The summary without its duration.
wifiScanSummary summariseScan(const std::vector<wifiScanEntry>& entries, const std::string& currentSSID,
                              std::int64_t fairSignalDbm);

}  // namespace tarvo::doodlelabs::wifi

/*
 * Turns raw radio readings into flat records and writes those out as ordered JSON. mergeWifiLink
 * lays the station information and one entry of its peer list over an empty link, while
 * summariseScan folds scan entries into counts; both use bandOf to get a band from a frequency.
 * Results depend on the arguments alone. A value that was not reported stays an empty optional up
 * to toJSON, which writes it as null.
 */
#include "internal/doodlelabs/wifi/wifi.h"

#include <set>

#include "corelib/strings/strings.h"

namespace tarvo::doodlelabs::wifi {

namespace {

// Gives null for an empty optional, so a record has the same keys whatever was reported. Both
// branches spell out the JSON type because the conditional needs one common type.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json wifiLink::toJSON() const {
  nlohmann::ordered_json out;
  out["device"] = device;
  out["associated"] = associated;
  out["ssid"] = OrNull(ssid);
  out["ap_mac"] = OrNull(ap_mac);
  out["signal_dbm"] = OrNull(signal_dbm);
  out["signal_avg_dbm"] = OrNull(signal_avg_dbm);
  out["noise_dbm"] = OrNull(noise_dbm);
  out["snr_db"] = OrNull(snr_db);
  out["quality"] = OrNull(quality);
  out["quality_max"] = OrNull(quality_max);
  out["bitrate_kbits"] = OrNull(bitrate_kbits);
  out["bitrate_rx_kbits"] = OrNull(bitrate_rx_kbits);
  out["bitrate_tx_kbits"] = OrNull(bitrate_tx_kbits);
  out["tx_retries"] = OrNull(tx_retries);
  out["tx_failed"] = OrNull(tx_failed);
  out["connected_time_s"] = OrNull(connected_time_s);
  out["inactive_ms"] = OrNull(inactive_ms);
  out["channel"] = OrNull(channel);
  out["frequency_mhz"] = OrNull(frequency_mhz);
  out["band"] = OrNull(band);
  out["htmode"] = OrNull(htmode);
  out["txpower_dbm"] = OrNull(txpower_dbm);
  out["active_path"] = OrNull(active_path);
  return out;
}

nlohmann::ordered_json wifiScanSummary::toJSON() const {
  nlohmann::ordered_json out;
  out["ssid_count"] = ssid_count;
  out["ap_count"] = ap_count;
  // Set to an object before the loop, so a scan without a known band gives {} here rather than
  // null.
  out["ap_count_by_band"] = nlohmann::ordered_json::object();
  for (const auto& [band, count] : ap_count_by_band) {
    out["ap_count_by_band"][band] = count;
  }
  out["same_ssid_ap_count"] = OrNull(same_ssid_ap_count);
  out["same_ssid_strongest_dbm"] = OrNull(same_ssid_strongest_dbm);
  out["same_ssid_fair_or_better_count"] = OrNull(same_ssid_fair_or_better_count);
  out["duration_ms"] = duration_ms;
  return out;
}

optInt bandOf(const optInt& frequencyMHz) {
  if (!frequencyMHz) {
    return std::nullopt;
  }
  if (*frequencyMHz >= 4000) {
    return 5;
  }
  if (*frequencyMHz >= 2000) {
    return 2;
  }
  return std::nullopt;
}

wifiLink mergeWifiLink(const std::string& device, const std::optional<wifiInfoRaw>& info,
                       const std::optional<wifiAssocRaw>& peers) {
  wifiLink link;
  link.device = device;
  // Without station information the peer list is not looked at either: the link carries the device
  // name alone.
  if (!info) {
    return link;
  }
  // An empty SSID is what counts as not associated. The channel, frequency, band and htmode are
  // then left out, but the signal, noise and bitrate below are still copied.
  link.associated = !info->ssid.empty();
  if (link.associated) {
    link.ssid = info->ssid;
    link.channel = info->channel;
    link.frequency_mhz = info->frequency;
    link.band = bandOf(info->frequency);
    if (!info->htmode.empty()) {
      link.htmode = info->htmode;
    }
  }
  link.signal_dbm = info->signal;
  link.noise_dbm = info->noise;
  link.quality = info->quality;
  link.quality_max = info->quality_max;
  link.bitrate_kbits = info->bitrate;
  link.txpower_dbm = info->txpower;
  // The difference needs both readings: -60 over a noise of -95 gives 35.
  if (info->signal && info->noise) {
    link.snr_db = *info->signal - *info->noise;
  }
  if (peers && !peers->results.empty()) {
    // The first peer is taken as the access point and the others are ignored. front() relies on
    // the check for an empty list above.
    const wifiAssocEntry& peer = peers->results.front();
    link.ap_mac = peer.mac;
    link.signal_avg_dbm = peer.signal_avg;
    link.connected_time_s = peer.connected_time;
    link.inactive_ms = peer.inactive;
    link.bitrate_rx_kbits = peer.rx.rate;
    link.bitrate_tx_kbits = peer.tx.rate;
    link.tx_retries = peer.tx.retries;
    link.tx_failed = peer.tx.failed;
  }
  return link;
}

wifiScanSummary summariseScan(const std::vector<wifiScanEntry>& entries, const std::string& currentSSID,
                              std::int64_t fairSignalDbm) {
  wifiScanSummary out;
  std::set<std::string> seen;
  std::set<std::string> ssids;
  std::set<std::string> sameSSID;
  std::int64_t fair = 0;
  optInt strongest;
  for (const auto& e : entries) {
    const std::string bssid = strings::ToUpper(e.bssid);
    // The address is compared in upper case, so two spellings of it count once. The first entry
    // wins: a later one for the same address changes nothing, even with a stronger signal.
    if (bssid.empty() || !seen.insert(bssid).second) {
      continue;  // counts nowhere
    }
    // The entry's own band goes before one worked out from its frequency. With neither, the access
    // point still counts in ap_count, so the bands can add up to less than that.
    const optInt band = e.band ? e.band : bandOf(e.mhz);
    if (band) {
      ++out.ap_count_by_band[std::to_string(*band)];
    }
    const std::string ssid = e.ssid.value_or("");
    if (!ssid.empty()) {
      ssids.insert(ssid);
    }
    if (!currentSSID.empty() && ssid == currentSSID) {
      sameSSID.insert(bssid);
      if (e.signal) {
        // The threshold itself counts as fair. An entry without a signal is in sameSSID but
        // touches neither fair nor strongest.
        fair += *e.signal >= fairSignalDbm ? 1 : 0;
        if (!strongest || *e.signal > *strongest) {
          strongest = e.signal;
        }
      }
    }
  }
  out.ssid_count = static_cast<std::int64_t>(ssids.size());
  out.ap_count = static_cast<std::int64_t>(seen.size());
  // Without a current SSID these three stay empty. With one that no entry carries, the two counts
  // are 0 and only the strongest signal is empty.
  if (!currentSSID.empty()) {
    out.same_ssid_ap_count = static_cast<std::int64_t>(sameSSID.size());
    out.same_ssid_fair_or_better_count = fair;
    out.same_ssid_strongest_dbm = strongest;
  }
  return out;
}

}  // namespace tarvo::doodlelabs::wifi

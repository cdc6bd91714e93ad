// The radio's Wi-Fi station through the ubus "iwinfo" object: the station
// information and its peer list, merged into the link record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/doodlelabs/ubus/client.h"
#include "internal/doodlelabs/wifi/wifi.h"

namespace tarvo::doodlelabs {

// The records of the "iwinfo" answers; an integer key absent or null stays
// absent, a value of another form fails.
Status decodeWifiInfo(const nlohmann::json& data, wifi::wifiInfoRaw& out);
Status decodeWifiAssoc(const nlohmann::json& data, wifi::wifiAssocRaw& out);
// The access points of a scan ("iwinfo" "scan"), in the radio's order.
Status decodeWifiScan(const nlohmann::json& data, std::vector<wifi::wifiScanEntry>& out);

// One scan: the access points and the time the radio call took, retries
// included, in whole milliseconds.
struct wifiScan {
  std::vector<wifi::wifiScanEntry> entries;
  std::int64_t DurationMs = 0;
};

// The component's Wi-Fi seam.
class wifiStationReader {
 public:
  virtual ~wifiStationReader() = default;
  virtual Result<wifi::wifiLink> readWifiLink(const Context& ctx, const std::string& device) = 0;
  virtual Result<wifiScan> readWifiScan(const Context& ctx, const std::string& device) = 0;
};

class wifiTransport final : public wifiStationReader {
 public:
  explicit wifiTransport(ubusClient& client) : client_(client) {}

  // One "iwinfo" call for the device with the given HTTP client, its data
  // handed to decode.
  Status callIwinfo(const Context& ctx, ubusHTTPClient& http, std::string_view method, const std::string& device,
                    const std::function<Status(const nlohmann::json&)>& decode);

  // The station information, then its peers; a failed peer list only leaves
  // the peer fields null.
  Result<wifi::wifiLink> readWifiLink(const Context& ctx, const std::string& device) override;
  // A scan on the scan client, bounded by ctx (the scan's own deadline) and
  // by the client's limit beyond it.
  Result<wifiScan> readWifiScan(const Context& ctx, const std::string& device) override;

 private:
  ubusClient& client_;
};

}  // namespace tarvo::doodlelabs

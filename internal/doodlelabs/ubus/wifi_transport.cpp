/*
 * Reads the radio's Wi-Fi state through the ubus "iwinfo" object and decodes the JSON into raw
 * records. callIwinfo is the common path: it makes one call, hands the data to a decoder and
 * labels a decoding failure with the method. readWifiLink runs it for the station and then for the
 * peers before merging both, and readWifiScan runs it once for a timed scan. The decoders fill or
 * append to the record they are given, so every attempt under the retry helper has to start from
 * an empty one.
 */
#include "internal/doodlelabs/ubus/wifi_transport.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "corelib/core/clock.h"

namespace tarvo::doodlelabs {

namespace {

using nlohmann::json;

// The name in what completes the error text: an array given as a scan fails with "cannot read JSON
// array as the scan".
Status Object(const json& v, std::string_view what) {
  if (!v.is_object()) {
    return Fail("cannot read JSON {} as {}", v.type_name(), what);
  }
  return Ok();
}

// An absent or null key leaves out untouched, so the caller passes a fresh field. A value that
// jsonInt64 does not accept is an error: "signal": "-60" gives "cannot read JSON string as integer
// "signal"".
Status Int(const json& object, const char* key, wifi::optInt& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (const auto i = jsonInt64(*it)) {
    out = *i;
    return Ok();
  }
  return Fail("cannot read JSON {} as integer \"{}\"", it->type_name(), key);
}

// Absent and null leave out as it was, so with a fresh string the caller cannot tell them from "".
Status String(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Fail("cannot read JSON {} as string \"{}\"", it->type_name(), key);
  }
  out = it->get<std::string>();
  return Ok();
}

// The reads have all run before this is entered, since the braced list is evaluated from left to
// right with no early stop. It only picks the failure to report, the leftmost one; fields read
// after it may already be filled.
Status First(std::initializer_list<Status> reads) {
  for (const auto& s : reads) {
    if (!s) {
      return s;
    }
  }
  return Ok();
}

Status Rate(const json& object, const char* key, wifi::wifiRateInfo& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  // The key is quoted into the text, so a number under "rx" fails with "cannot read JSON number as
  // "rx"".
  if (auto s = Object(*it, fmt::format("\"{}\"", key)); !s) {
    return s;
  }
  // The error names the inner key alone: a bad rate reads the same under "rx" and "tx".
  return First({Int(*it, "rate", out.rate), Int(*it, "mcs", out.mcs), Int(*it, "mhz", out.mhz),
                Int(*it, "retries", out.retries), Int(*it, "failed", out.failed)});
}

}  // namespace

Status decodeWifiInfo(const json& data, wifi::wifiInfoRaw& out) {
  if (auto s = Object(data, "the station information"); !s) {
    return s;
  }
  // The order decides which error is seen: with both "phy" and "signal" malformed, "phy" is
  // reported.
  return First({String(data, "phy", out.phy), String(data, "ssid", out.ssid), String(data, "bssid", out.bssid),
                String(data, "mode", out.mode), Int(data, "channel", out.channel),
                Int(data, "frequency", out.frequency), Int(data, "txpower", out.txpower),
                Int(data, "quality", out.quality), Int(data, "quality_max", out.quality_max),
                Int(data, "signal", out.signal), Int(data, "noise", out.noise), Int(data, "bitrate", out.bitrate),
                String(data, "htmode", out.htmode)});
}

Status decodeWifiAssoc(const json& data, wifi::wifiAssocRaw& out) {
  if (auto s = Object(data, "the peer list"); !s) {
    return s;
  }
  const auto results = data.find("results");
  // No "results" counts as an empty list and not as a failure.
  if (results == data.end() || results->is_null()) {
    return Ok();
  }
  if (!results->is_array()) {
    return Fail("cannot read JSON {} as array \"results\"", results->type_name());
  }
  for (const auto& e : *results) {
    wifi::wifiAssocEntry peer;
    // A null element still yields an entry with its defaults, which keeps the positions of the
    // peers after it.
    if (!e.is_null()) {
      // The other reads run even if e is not an object. That does no harm, as find on such a value
      // returns end() and they succeed, leaving the failure of Object to be reported.
      if (auto s = First({Object(e, "a peer"), String(e, "mac", peer.mac), Int(e, "signal", peer.signal),
                          Int(e, "signal_avg", peer.signal_avg), Int(e, "noise", peer.noise),
                          Int(e, "inactive", peer.inactive), Int(e, "connected_time", peer.connected_time),
                          Rate(e, "rx", peer.rx), Rate(e, "tx", peer.tx)});
          !s) {
        return s;
      }
    }
    // Peers before a malformed one have already been appended when the decoder fails, so out is
    // not to be used after an error.
    out.results.push_back(std::move(peer));
  }
  return Ok();
}

Status decodeWifiScan(const json& data, std::vector<wifi::wifiScanEntry>& out) {
  if (auto s = Object(data, "the scan"); !s) {
    return s;
  }
  const auto results = data.find("results");
  if (results == data.end() || results->is_null()) {
    return Ok();
  }
  if (!results->is_array()) {
    return Fail("cannot read JSON {} as array \"results\"", results->type_name());
  }
  for (const auto& e : *results) {
    wifi::wifiScanEntry ap;
    if (!e.is_null()) {
      std::string ssid;
      if (auto s = First({Object(e, "an access point"), String(e, "ssid", ssid), String(e, "bssid", ap.bssid),
                          Int(e, "channel", ap.channel), Int(e, "mhz", ap.mhz), Int(e, "band", ap.band),
                          Int(e, "signal", ap.signal), Int(e, "quality", ap.quality),
                          Int(e, "quality_max", ap.quality_max)});
          !s) {
        return s;
      }
      // String leaves "" for a missing name, so the key is looked up again to keep the two apart:
      // "ssid": "" gives a present, empty name, and a missing or null key leaves ap.ssid absent.
      if (const auto it = e.find("ssid"); it != e.end() && it->is_string()) {
        ap.ssid = std::move(ssid);
      }
    }
    out.push_back(std::move(ap));
  }
  return Ok();
}

// Errors of the call itself are passed on as they are, having been given the label through the
// call; only decoding failures get it added here.
Status wifiTransport::callIwinfo(const Context& ctx, ubusHTTPClient& http, std::string_view method,
                                 const std::string& device, const std::function<Status(const json&)>& decode) {
  const std::string label = fmt::format("iwinfo {}", method);
  nlohmann::ordered_json args;
  args["device"] = device;
  auto data = client_.call(ctx, http, "iwinfo", method, std::move(args), label);
  if (!data) {
    return Fail(std::move(data.error()));
  }
  // The decoder runs only when there is a data element. A JSON null counts as one here and is left
  // to the decoder to refuse.
  const Status decoded = *data ? decode(**data) : Fail(Error("no data object"));
  if (!decoded) {
    return Fail(decoded.error(), "{}: failed to parse result", label);
  }
  return Ok();
}

Result<wifi::wifiLink> wifiTransport::readWifiLink(const Context& ctx, const std::string& device) {
  wifi::wifiInfoRaw info;
  auto infoRead = client_.retryOnTokenExpiry(ctx, [&]() -> Status {
    // Clears what an earlier attempt may have left, since the decoder does not reset absent
    // fields.
    info = {};
    return callIwinfo(ctx, client_.httpClient(), "info", device,
                      [&](const json& d) { return decodeWifiInfo(d, info); });
  });
  if (!infoRead) {
    return Fail(std::move(infoRead.error()));
  }
  // Stays empty if the peer read fails, which keeps that case apart from a list read with no peers
  // in it. A half-filled assoc is dropped with it.
  std::optional<wifi::wifiAssocRaw> peers;
  wifi::wifiAssocRaw assoc;
  // Has its own retry, so a session refused here does not repeat the station read.
  auto assocRead = client_.retryOnTokenExpiry(ctx, [&]() -> Status {
    assoc = {};
    return callIwinfo(ctx, client_.httpClient(), "assoclist", device,
                      [&](const json& d) { return decodeWifiAssoc(d, assoc); });
  });
  if (assocRead) {
    peers = std::move(assoc);
  } else {
    client_.log().debug("assoclist read failed; peer fields will be null",
                        {{"device", device}, {"error", assocRead.error()}});
  }
  return wifi::mergeWifiLink(device, info, peers);
}

Result<wifiScan> wifiTransport::readWifiScan(const Context& ctx, const std::string& device) {
  // Taken outside the retry so that refused attempts and the waits between them count towards the
  // duration.
  const auto start = core::SteadyClock::now();
  std::vector<wifi::wifiScanEntry> entries;
  auto scanned = client_.retryOnTokenExpiry(ctx, [&]() -> Status {
    entries.clear();
    return callIwinfo(ctx, client_.scanHTTPClient(), "scan", device,
                      [&](const json& d) { return decodeWifiScan(d, entries); });
  });
  if (!scanned) {
    return Fail(std::move(scanned.error()));
  }
  // The cast truncates: 1500.9 ms becomes 1500.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyClock::now() - start);
  return wifiScan{.entries = std::move(entries), .DurationMs = took.count()};
}

}  // namespace tarvo::doodlelabs

/*
 * Builds the JSON schemas of the radio's topics and most of the records those topics carry. The
 * schema functions at namespace level are what the Topic constants in the header point to, and the
 * larger ones wrap a body composed from the small helpers at the top. The telemetry functions turn
 * the reader's structures into records. A record and its body are tied only by matching key names
 * and order, so a change to one needs the same change in the other. ordered_json is used
 * throughout because it keeps keys in insertion order, where plain json would sort them. No state
 * is kept between calls.
 */
#include "internal/doodlelabs/topics.h"

#include <map>
#include <utility>

#include "internal/shared/integration/documents.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::doodlelabs {

namespace {

using nlohmann::ordered_json;

ordered_json Type(const char* type) { return ordered_json{{"type", type}}; }
// ArrayOf("integer") gives {"type":"array","items":{"type":"integer"}}.
ordered_json ArrayOf(const char* type) { return ordered_json{{"type", "array"}, {"items", Type(type)}}; }
// No "required" list is written, so under JSON Schema a record that lacks a member still conforms.
ordered_json ObjectOf(ordered_json properties) {
  return ordered_json{{"type", "object"}, {"properties", std::move(properties)}};
}
// For objects whose keys are data, such as MAC addresses: the keys cannot be listed, so one schema
// describes every value.
ordered_json MapOf(ordered_json value) {
  return ordered_json{{"type", "object"}, {"additionalProperties", std::move(value)}};
}

// The members stand in the order in which toTelemetry writes them. "mesh_stats" and "sta_stats"
// are keyed by address and therefore maps, not objects with fixed properties.
ordered_json LinkStatusBody() {
  return ObjectOf({
      {"noise", Type("number")},
      {"oper_freq", Type("integer")},
      {"oper_chan", Type("integer")},
      {"chan_width", Type("integer")},
      {"activity", Type("integer")},
      {"lna_status", Type("integer")},
      {"mesh_peers", ArrayOf("string")},
      {"mesh_stats",
       MapOf(ObjectOf({{"tq", Type("integer")}, {"hop_status", Type("string")}, {"last_seen_msecs", Type("integer")}}))},
      {"sta_stats", MapOf(ObjectOf({{"inactive", Type("integer")},
                                    {"rssi", Type("integer")},
                                    {"rssi_ant", ArrayOf("integer")},
                                    {"pl_ratio", Type("number")},
                                    {"tx_packets", Type("integer")},
                                    {"tx_bytes", Type("integer")},
                                    {"tx_retries", Type("integer")},
                                    {"tx_failed", Type("integer")},
                                    {"mcs", Type("integer")}}))},
      {"sysinfo",
       ObjectOf({{"freemem", Type("integer")}, {"localtime", Type("integer")}, {"cpu_load", ArrayOf("integer")}})},
  });
}

ordered_json BoardStatusBody() { return ObjectOf({{"temperature", Type("number")}, {"input_voltage", Type("number")}}); }

// The outer keys are the addresses that neighborsTelemetry uses, hence a map.
ordered_json NeighborsBody() {
  return MapOf(ObjectOf(
      {{"direct_tq", Type("integer")}, {"last_seen_msecs", Type("integer")}, {"outgoing_if", Type("string")}}));
}

ordered_json WifiLinkBody() {
  // Gives a two-element type list: either("integer") is {"type":["integer","null"]}, so the key
  // can be present with a null value. Only "device" and "associated" do not allow null.
  const auto either = [](const char* type) { return ordered_json{{"type", {type, "null"}}}; };
  ordered_json p = {{"device", Type("string")}, {"associated", Type("boolean")}};
  // Assigning a new key appends it, so the order of these loops and of the lines after them is the
  // order of the published document.
  for (const char* key : {"ssid", "ap_mac"}) {
    p[key] = either("string");
  }
  for (const char* key : {"signal_dbm", "signal_avg_dbm", "noise_dbm", "snr_db", "quality", "quality_max",
                          "bitrate_kbits", "bitrate_rx_kbits", "bitrate_tx_kbits", "tx_retries", "tx_failed",
                          "connected_time_s", "inactive_ms", "channel", "frequency_mhz", "band"}) {
    p[key] = either("integer");
  }
  p["htmode"] = either("string");
  p["txpower_dbm"] = either("integer");
  p["active_path"] = either("string");
  return ObjectOf(std::move(p));
}

ordered_json IntList(const std::vector<std::int64_t>& values) {
  // An absent list (the radio wrote none) is null, as the radio's own
  // records have it.
  if (values.empty()) {
    return nullptr;
  }
  // The parentheses matter: braces would be taken as an initializer list and wrap the array in
  // another one, [[1,2]] instead of [1,2].
  return ordered_json(values);
}

}  // namespace

// The constexpr topics hold the address of this function, so the schema object is made when it is
// called and each call returns a new one.
std::shared_ptr<const schema::JsonType> onlineSchema() { return std::make_shared<const schema::JsonBool>(); }

std::shared_ptr<const schema::JsonType> textSchema() { return std::make_shared<const schema::JsonString>(); }

// Interface names differ between radios, so only the values are described, as strings.
std::shared_ptr<const schema::JsonType> hardInterfacesSchema() {
  return std::make_shared<const schema::JsonObject>(
      schema::JsonObject().WithAdditionalPropertiesSchema(schema::JsonString()));
}

std::shared_ptr<const schema::JsonType> linkStatusSchema() { return integration::OrderedSchema(LinkStatusBody()); }

std::shared_ptr<const schema::JsonType> boardStatusSchema() { return integration::OrderedSchema(BoardStatusBody()); }

std::shared_ptr<const schema::JsonType> neighborsSchema() { return integration::OrderedSchema(NeighborsBody()); }

std::shared_ptr<const schema::JsonType> wifiLinkSchema() { return integration::OrderedSchema(WifiLinkBody()); }

// Entries are first gathered in std::map, which removes duplicates and sorts by address, then
// moved into ordered objects. The output order of the statistics therefore does not depend on the
// order in which the radio listed them.
ordered_json toTelemetry(const doodlelabs::linkStatus& ls) {
  ordered_json peers = ordered_json::array();
  std::map<std::string, ordered_json> mesh;  // a later entry of an address replaces an earlier one
  for (const auto& m : ls.MeshStats) {
    // The list is filled for every entry, repeated or not: addresses 02, 01, 02 give three peers
    // but two records in "mesh_stats".
    peers.push_back(m.OrigAddress);
    mesh[m.OrigAddress] =
        ordered_json{{"tq", m.TQ}, {"hop_status", m.HopStatus}, {"last_seen_msecs", m.LastSeenMsecs}};
  }
  std::map<std::string, ordered_json> sta;
  for (const auto& s : ls.StaStats) {
    // Assignment through the key keeps the last entry of a repeated MAC. The key is used as
    // written, so the same address in another letter case would be a separate station.
    sta[s.MAC] = ordered_json{{"inactive", s.Inactive},     {"rssi", s.RSSI},
                              {"rssi_ant", IntList(s.RSSIAnt)}, {"pl_ratio", s.PLRatio},
                              {"tx_packets", s.TXPackets},  {"tx_bytes", s.TXBytes},
                              {"tx_retries", s.TXRetries},  {"tx_failed", s.TXFailed},
                              {"mcs", s.MCS}};
  }
  // Starting from object() makes an empty map come out as {}; a default-constructed value would
  // stay null.
  ordered_json meshStats = ordered_json::object();
  // The reference must not be const, or std::move would silently copy each record.
  for (auto& [address, record] : mesh) {
    meshStats[address] = std::move(record);
  }
  ordered_json staStats = ordered_json::object();
  for (auto& [mac, record] : sta) {
    staStats[mac] = std::move(record);
  }
  return ordered_json{
      {"noise", ls.Noise},
      {"oper_freq", ls.OperFreq},
      {"oper_chan", ls.OperChan},
      {"chan_width", ls.ChanWidth},
      {"activity", ls.Activity},
      {"lna_status", ls.LNAStatus},
      {"mesh_peers", std::move(peers)},
      {"mesh_stats", std::move(meshStats)},
      {"sta_stats", std::move(staStats)},
      {"sysinfo", ordered_json{{"freemem", ls.FreeMem}, {"localtime", ls.LocalTime}, {"cpu_load", IntList(ls.CPULoad)}}},
  };
}

// Both numbers are passed on as stored; no scaling takes place here.
ordered_json boardStatusTelemetry(const doodlelabs::boardStatus& bs) {
  return ordered_json{{"temperature", bs.Temperature}, {"input_voltage", bs.InputVoltage}};
}

// Keys follow the iteration order of the map, and no neighbours give {} and not null.
ordered_json neighborsTelemetry(const doodlelabs::neighborMap& neighbors) {
  ordered_json out = ordered_json::object();
  for (const auto& [address, n] : neighbors) {
    out[address] = ordered_json{{"direct_tq", n.DirectTQ}, {"last_seen_msecs", n.LastSeenMsecs}, {"outgoing_if", n.OutgoingIF}};
  }
  return out;
}

// The value is the bare MAC string, with no nested record as in "neighbors".
ordered_json hardInterfacesTelemetry(const doodlelabs::hardIfMap& interfaces) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, mac] : interfaces) {
    out[name] = mac;
  }
  return out;
}

}  // namespace tarvo::doodlelabs

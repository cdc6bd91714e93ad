// The radio's telemetry topics: their names in registration order, their
// schemas and the records made from the device reader's cache.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "internal/doodlelabs/reader/reader.h"
#include "internal/doodlelabs/ubus/readers.h"

namespace tarvo::kinds::doodlelabs_ubus {

inline constexpr std::string_view kTopicOnline = "online";
inline constexpr std::string_view kTopicRadioIP = "radio_ip";
inline constexpr std::string_view kTopicRadioMAC = "radio_mac";
inline constexpr std::string_view kTopicLinkStatus = "linkstatus";
inline constexpr std::string_view kTopicBoardStatus = "board_status";
inline constexpr std::string_view kTopicNeighbors = "neighbors";
inline constexpr std::string_view kTopicHardInterfaces = "hard_interfaces";
inline constexpr std::string_view kTopicMainIF = "main_if";
inline constexpr std::string_view kTopicWifiLink = "wifi_link";

// The topics in registration order; "wifi_link" only while the Wi-Fi
// settings name a device.
inline constexpr std::array<std::string_view, 9> kTopics = {
    kTopicOnline,    kTopicRadioIP,         kTopicRadioMAC, kTopicLinkStatus, kTopicBoardStatus,
    kTopicNeighbors, kTopicHardInterfaces, kTopicMainIF,   kTopicWifiLink};

// The JSON Schema document of a topic for the instance of ctx's registry:
// the built ones through the schema builders (draft-07, "hidden" false), the
// records' fixed texts in draft-04 without "hidden".
std::string topicSchema(const Context& ctx, std::string_view topic);

// The "linkstatus" record, its keys in order.
nlohmann::ordered_json toTelemetry(const doodlelabs::linkStatus& ls);
// The "board_status" record: the temperature and the scaled voltage.
nlohmann::ordered_json boardStatusTelemetry(const doodlelabs::boardStatus& bs);
// The "neighbors" record: originator to its direct link ({} when none).
nlohmann::ordered_json neighborsTelemetry(const doodlelabs::neighborMap& neighbors);
// The "hard_interfaces" record: interface to MAC address.
nlohmann::ordered_json hardInterfacesTelemetry(const doodlelabs::hardIfMap& interfaces);

}  // namespace tarvo::kinds::doodlelabs_ubus

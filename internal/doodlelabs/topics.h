// The radio's telemetry topics: their declarations in registration order,
// their schemas and the records made from the device reader's cache.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/doodlelabs/reader/reader.h"
#include "internal/doodlelabs/ubus/readers.h"
#include "internal/shared/integration/topic.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::doodlelabs {

// The bodies of the topics' documents: the built ones through the schema
// builders (draft-07, "hidden" false), the records' with their members in
// the Part's order (draft-04, without "hidden").
std::shared_ptr<const schema::JsonType> onlineSchema();
std::shared_ptr<const schema::JsonType> textSchema();
std::shared_ptr<const schema::JsonType> hardInterfacesSchema();
std::shared_ptr<const schema::JsonType> linkStatusSchema();
std::shared_ptr<const schema::JsonType> boardStatusSchema();
std::shared_ptr<const schema::JsonType> neighborsSchema();
std::shared_ptr<const schema::JsonType> wifiLinkSchema();

// The topics, each declared once with its document.
inline constexpr integration::Topic kOnline{.name = "online", .schema = onlineSchema};
inline constexpr integration::Topic kRadioIP{.name = "radio_ip", .schema = textSchema};
inline constexpr integration::Topic kRadioMAC{.name = "radio_mac", .schema = textSchema};
inline constexpr integration::Topic kLinkStatus{
    .name = "linkstatus", .schema = linkStatusSchema, .draft = integration::kDraft04};
inline constexpr integration::Topic kBoardStatus{
    .name = "board_status", .schema = boardStatusSchema, .draft = integration::kDraft04};
inline constexpr integration::Topic kNeighbors{
    .name = "neighbors", .schema = neighborsSchema, .draft = integration::kDraft04};
inline constexpr integration::Topic kHardInterfaces{.name = "hard_interfaces", .schema = hardInterfacesSchema};
inline constexpr integration::Topic kMainIF{.name = "main_if", .schema = textSchema};
inline constexpr integration::Topic kWifiLink{.name = "wifi_link", .schema = wifiLinkSchema, .draft = integration::kDraft04};

inline constexpr std::string_view kTopicOnline = kOnline.name;
inline constexpr std::string_view kTopicRadioIP = kRadioIP.name;
inline constexpr std::string_view kTopicRadioMAC = kRadioMAC.name;
inline constexpr std::string_view kTopicLinkStatus = kLinkStatus.name;
inline constexpr std::string_view kTopicBoardStatus = kBoardStatus.name;
inline constexpr std::string_view kTopicNeighbors = kNeighbors.name;
inline constexpr std::string_view kTopicHardInterfaces = kHardInterfaces.name;
inline constexpr std::string_view kTopicMainIF = kMainIF.name;
inline constexpr std::string_view kTopicWifiLink = kWifiLink.name;

// The topics in registration order; "wifi_link" only while the Wi-Fi
// settings name a device.
inline constexpr std::array<const integration::Topic*, 9> kTopics = {
    &kOnline,    &kRadioIP,         &kRadioMAC, &kLinkStatus, &kBoardStatus,
    &kNeighbors, &kHardInterfaces, &kMainIF,   &kWifiLink};

// The "linkstatus" record, its keys in order.
nlohmann::ordered_json toTelemetry(const doodlelabs::linkStatus& ls);
// The "board_status" record: the temperature and the scaled voltage.
nlohmann::ordered_json boardStatusTelemetry(const doodlelabs::boardStatus& bs);
// The "neighbors" record: originator to its direct link ({} when none).
nlohmann::ordered_json neighborsTelemetry(const doodlelabs::neighborMap& neighbors);
// The "hard_interfaces" record: interface to MAC address.
nlohmann::ordered_json hardInterfacesTelemetry(const doodlelabs::hardIfMap& interfaces);

}  // namespace tarvo::doodlelabs

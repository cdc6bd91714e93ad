// The shapes the radio's service catalogue builds its schemas from, the rule
// that puts "wifi/scan" in it, and how the setting services read a request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/error.h"

#include "internal/doodlelabs/settings.h"
#include "internal/doodlelabs/ubus/readers.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::doodlelabs_ubus {

inline constexpr char kNoRadio[] = "no radio configured";

// {"message": message} as the reply's JSON text.
std::string messageResult(const std::string& message);

// A request the handler does not read: the null type.
schema::AnyJsonType nullRequest();
// An object with no properties and no required keys.
schema::AnyJsonType emptyObjectRequest();
// The request of a setting service: the value under key and the optional
// "commit" flag; only key is required.
schema::AnyJsonType setterRequest(const std::string& key, schema::AnyJsonType value);
// The summary of a Wi-Fi scan.
schema::AnyJsonType wifiScanReply();
// {"value": string} and {"message": string}.
schema::AnyJsonType valueReply();
schema::AnyJsonType messageReply();
// {"distance_m": string, "message": string}
schema::AnyJsonType distanceReply();
// The board information's reply and its payload, members in that order.
schema::AnyJsonType boardInfoReply();
nlohmann::ordered_json boardInfoPayload(const doodlelabs::boardInfo& info);

// Whether the Wi-Fi station is configured with a device: "wifi/scan" is then
// in the catalogue and "wifi_link" among the topics. Only the settings
// count, not the radio address.
bool wifiDeviceConfigured(const doodlelabs::configSettings& settings);

// A setting service's request body as an object; JSON null reads as {}.
// Fails with the decoder's text for anything else.
Result<nlohmann::json> decodeRequestBody(std::string_view payload);
// The "commit" flag: its value when it is a JSON boolean, true otherwise.
bool commitFlag(const nlohmann::json& body);

// The declaration of a single UCI option's setter: the value under its key,
// as value declares it and required, and the optional "commit" flag (one
// that is not a boolean reads as absent). The body is an object, JSON null
// an empty one; a body refused as a whole reads "invalid request: <cause>",
// a value refused its declaration's own text (setterRefusals). Its document
// is the one setterRequest gives.
integration::Request setterDeclaration(integration::Param value);
integration::Refusals setterRefusals();
// The values of the setters: a JSON number with its fraction dropped, within
// [min, max] ("<key> must be an integer", "<key> must be between <min> and
// <max>, got <n>"); a non-empty JSON string ("<key> must be a non-empty
// string"); a JSON boolean ("<key> must be a boolean").
integration::Param intValue(const std::string& key, std::int64_t min, std::int64_t max);
integration::Param textValue(const std::string& key);
integration::Param boolValue(const std::string& key);
// The UCI text of a value its declaration decoded: an integer in decimal, a
// boolean as "1" or "0", a text unchanged once check (when given) passes it.
using textCheck = std::function<Status(std::string_view)>;
Result<std::string> uciText(const nlohmann::json& value, const textCheck& check = nullptr);
// The declarations of the requests of texts: "uci/get", "uci/delete" and
// "uci/revert" ("path"), "uci/set", "uci/add-list" and "uci/del-list"
// ("path", "value"), "uci/commit" ("config") and "traceroute/get" ("dest"),
// each text listed as required and read as "" when absent or null, for the
// handler's own check; "wifi/scan" ("device", not required). The body is an
// object, JSON null an empty one; a body or a member refused reads
// "invalid request: <cause>" (textsRefusals): "cannot read JSON array as the
// request object", "cannot read JSON number as string \"path\"".
const integration::Request& pathRequest();
const integration::Request& pathValueRequest();
const integration::Request& configRequest();
const integration::Request& destRequest();
const integration::Request& wifiScanRequest();
integration::Refusals textsRefusals();
// The declarations of "channel/set" and "bandwidth/set" (the value a whole
// number of at least 0, 0 when absent or null: "cannot read JSON number -1
// as unsigned integer \"channel\"") and of "band/set" (a text, "" when
// absent or null), each with the "commit" flag of the setters and refused
// as the requests of texts are (textsRefusals).
const integration::Request& channelRequest();
const integration::Request& bandwidthRequest();
const integration::Request& bandRequest();
// The declaration of "service/restart": "services", a list of texts, listed
// as required and empty when absent or null; refused as the requests of
// texts are ("cannot read JSON number as string in \"services\"").
const integration::Request& serviceRestartRequest();

// The "distance_m" of a request, a JSON number or a string holding one, as a
// decimal integer; fails with "parsing <text>: invalid syntax" (or "value
// out of range") for a fraction, another text or no value.
Result<std::int64_t> distanceInput(const nlohmann::json& body);

// The "nodes_in_network" of a request as the preset lookup takes it: a
// number as the decimal text of its integer part, a string unchanged.
Result<std::string> nodesInNetworkInput(const nlohmann::json& body);

// The check of the mesh id and key: none of space, tab, line feed, carriage
// return, a single or a double quote.
Status validateMeshString(std::string_view text);

}  // namespace tarvo::kinds::doodlelabs_ubus

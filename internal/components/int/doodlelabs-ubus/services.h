// The shapes the radio's service catalogue builds its schemas from, and the
// rule that puts "wifi/scan" in it.
#pragma once

#include <string>

#include "internal/components/int/doodlelabs-ubus/settings.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::doodlelabs_ubus {

// A request the handler does not read: the null type.
schema::AnyJsonType nullRequest();
// An object with no properties and no required keys.
schema::AnyJsonType emptyObjectRequest();
// The request of a setting service: the value under key and the optional
// "commit" flag; only key is required.
schema::AnyJsonType setterRequest(const std::string& key, schema::AnyJsonType value);
// {"value": string} and {"message": string}.
schema::AnyJsonType valueReply();
schema::AnyJsonType messageReply();

// Whether the Wi-Fi station is configured with a device: "wifi/scan" is then
// in the catalogue and "wifi_link" among the topics. Only the settings
// count, not the radio address.
bool wifiDeviceConfigured(const configSettings& settings);

}  // namespace tarvo::kinds::doodlelabs_ubus

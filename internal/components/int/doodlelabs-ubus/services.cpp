#include "internal/components/int/doodlelabs-ubus/services.h"

#include <nlohmann/json.hpp>

namespace tarvo::kinds::doodlelabs_ubus {

schema::AnyJsonType nullRequest() { return schema::JsonNil(); }

schema::AnyJsonType emptyObjectRequest() { return schema::JsonObject(); }

schema::AnyJsonType setterRequest(const std::string& key, schema::AnyJsonType value) {
  return schema::JsonObject()
      .WithProperty(key, std::move(value))
      .WithProperty("commit", schema::JsonBool())
      .WithKeyword("required", nlohmann::json::array({key}));
}

schema::AnyJsonType valueReply() { return schema::JsonObject().WithProperty("value", schema::JsonString()); }

schema::AnyJsonType messageReply() { return schema::JsonObject().WithProperty("message", schema::JsonString()); }

bool wifiDeviceConfigured(const configSettings& settings) {
  return settings.wifi.has_value() && !settings.wifi->device.empty();
}

}  // namespace tarvo::kinds::doodlelabs_ubus

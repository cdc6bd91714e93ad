// The shapes of the radio's service schemas as the catalogue renders them,
// and the rule that puts "wifi/scan" in the catalogue.
#include "internal/components/int/doodlelabs-ubus/services.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "internal/shared/schema/document.h"

namespace tarvo::kinds::doodlelabs_ubus {
namespace {

using nlohmann::json;

// The request and response documents of a service made from the shapes.
std::pair<json, json> Rendered(const std::string& service, schema::AnyJsonType request, schema::AnyJsonType response) {
  const auto imp = schema::NewCallableImp(*types::NewComponentName("doodlelabs-ubus", "radio"), service,
                                          std::move(request), std::move(response), nullptr);
  return {json::parse(imp.Definition->Schema.RequestSchema), json::parse(imp.Definition->Schema.ResponseSchema)};
}

TEST(DoodleLabsServices, TheShapesOfTheCatalogue) {
  const auto [setter, message] = Rendered(
      "txpower/set", setterRequest("txpower", schema::JsonInt().WithKeywords({{"minimum", 1}, {"maximum", 32}})),
      messageReply());
  EXPECT_EQ(setter["$id"], "/radio/txpower/set");
  EXPECT_EQ(setter["required"], json({"txpower"})) << "\"commit\" is never required";
  EXPECT_EQ(setter["properties"]["txpower"]["minimum"], 1);
  EXPECT_EQ(setter["properties"]["txpower"]["maximum"], 32);
  EXPECT_EQ(setter["properties"]["commit"], json({{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(message["properties"], json({{"message", {{"type", "string"}, {"default", ""}}}}));

  const auto [null, value] = Rendered("txpower/get", nullRequest(), valueReply());
  EXPECT_EQ(null["type"], "null");
  EXPECT_EQ(value["properties"], json({{"value", {{"type", "string"}, {"default", ""}}}}));

  const auto [empty, reply] = Rendered("reboot", emptyObjectRequest(), messageReply());
  EXPECT_EQ(empty["type"], "object");
  EXPECT_FALSE(empty.contains("properties"));
  EXPECT_FALSE(empty.contains("required"));
}

TEST(DoodleLabsServices, TheWifiScanRuleLooksAtTheSettingsAlone) {
  const struct {
    std::optional<wifiSettings> wifi;
    std::string radioIP;
    bool registered;
  } cases[] = {
      {std::nullopt, "10.0.0.5", false},
      {wifiSettings{.device = ""}, "10.0.0.5", false},
      {wifiSettings{.device = "wlan1"}, "10.0.0.5", true},
      {wifiSettings{.device = "wlan1"}, "", true},
  };
  for (const auto& c : cases) {
    configSettings settings;
    settings.wifi = c.wifi;
    settings.radioIP = c.radioIP;
    EXPECT_EQ(wifiDeviceConfigured(settings), c.registered) << (c.wifi ? c.wifi->device : "no wifi");
  }
}

}  // namespace
}  // namespace tarvo::kinds::doodlelabs_ubus
